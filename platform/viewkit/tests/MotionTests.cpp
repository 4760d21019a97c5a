#include <velko/viewkit/Motion.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace vk = velko::viewkit;

TEST(Spring, StiffnessAndDampingFollowResponseAndFraction) {
    const vk::Spring s{0.5, 0.8};
    EXPECT_NEAR(s.stiffness(), std::pow(2 * M_PI / 0.5, 2), 1e-9);
    EXPECT_NEAR(s.damping(), 4 * M_PI * 0.8 / 0.5, 1e-9);
}

// Each regime's closed form checked against a small-step numerical integration of x'' = -kx - cv.
TEST(Spring, ClosedFormMatchesIntegrationInEveryRegime) {
    for (const vk::Spring s :
         {vk::Spring{0.46, 0.8}, vk::Spring{0.4, 1.0}, vk::Spring{0.3, 1.6}, vk::Spring{0.25, 0.0}}) {
        double x = 1.0, v = -2.0;
        const double dt = 1e-6;
        for (int i = 1; i <= 300000; ++i) {  // 0.3 s, semi-implicit Euler
            v += (-s.stiffness() * x - s.damping() * v) * dt;
            x += v * dt;
        }
        const auto closed = s.at(0.3, 1.0, -2.0);
        EXPECT_NEAR(closed.displacement, x, 1e-3) << s.response << "/" << s.dampingFraction;
        EXPECT_NEAR(closed.velocity, v, 1e-2) << s.response << "/" << s.dampingFraction;
    }
}

TEST(Spring, UnderdampedOvershootsCriticalDoesNot) {
    auto minimum = [](vk::Spring s) {
        double lowest = 1.0;
        for (int i = 0; i <= 2000; ++i) lowest = std::min(lowest, s.at(i * 0.001, 1.0, 0.0).displacement);
        return lowest;
    };
    EXPECT_LT(minimum({0.3, 0.7}), -0.01);
    EXPECT_GE(minimum({0.4, 1.0}), -1e-9);
}

TEST(Curve, EndsAndKnownPoints) {
    struct Case {
        vk::Curve curve;
        double p, expected;
    };
    const std::vector<Case> cases = {
        {vk::Curve::linear(), 0.25, 0.25},  {vk::Curve::easeInOut(), 0.5, 0.5},  // symmetric
        {vk::Curve::easeInOut(), 0.0, 0.0}, {vk::Curve::easeInOut(), 1.0, 1.0},
        {vk::Curve::easeIn(), -1.0, 0.0},   {vk::Curve::easeOut(), 2.0, 1.0},
    };
    for (const auto& c : cases) EXPECT_NEAR(c.curve(c.p), c.expected, 1e-6) << c.p;
    EXPECT_LT(vk::Curve::easeIn()(0.3), 0.3);
    EXPECT_GT(vk::Curve::easeOut()(0.3), 0.3);
    EXPECT_NEAR(vk::Curve::easeInOut()(0.2) + vk::Curve::easeInOut()(0.8), 1.0, 1e-6);
}

TEST(Timed, RepeatingAutoreversePingPongsAndNeverFinishes) {
    const vk::Timed pulse{0.9, vk::Curve::linear(), true, true};
    bool finished = true;
    EXPECT_NEAR(pulse.progress(0.45, &finished), 0.5, 1e-9);
    EXPECT_FALSE(finished);
    EXPECT_NEAR(pulse.progress(1.35, &finished), 0.5, 1e-9);  // on the way back
    EXPECT_NEAR(pulse.progress(1.8 + 0.09, &finished), 0.1, 1e-9);
    EXPECT_FALSE(finished);
    const vk::Timed once{0.2};
    once.progress(0.2, &finished);
    EXPECT_TRUE(finished);
}

TEST(Animated, SpringMovesOnFramesSettlesAndStopsAskingForFrames) {
    vk::ManualFrameClock clock;
    vk::Animated<double> scale(clock, 1.0);
    int changes = 0;
    auto sub = scale.onChange([&] { ++changes; });
    scale.set(0.96, vk::Spring{0.25, 0.7});
    EXPECT_DOUBLE_EQ(scale.value(), 1.0);  // no time has passed
    EXPECT_EQ(clock.activeRequests(), 1u);
    clock.advance(0.05);
    EXPECT_LT(scale.value(), 1.0);
    EXPECT_GT(scale.value(), 0.96);
    const int frames = clock.runUntilIdle();
    EXPECT_GT(frames, 10);
    EXPECT_LT(frames, 200);  // a 0.25 s spring settles within a few seconds of frames
    EXPECT_FALSE(scale.animating());
    EXPECT_DOUBLE_EQ(scale.value(), 0.96);
    EXPECT_EQ(clock.activeRequests(), 0u);
    EXPECT_GT(changes, frames - 1);
}

TEST(Animated, RetargetKeepsPositionAndVelocity) {
    vk::ManualFrameClock clock;
    vk::Animated<double> x(clock, 0.0);
    x.set(100.0, vk::Spring{0.4, 1.0});
    clock.step(1.0 / 60, 6);
    const double mid = x.value();
    ASSERT_GT(mid, 5.0);
    x.set(0.0, vk::Spring{0.4, 1.0});
    EXPECT_DOUBLE_EQ(x.value(), mid);  // no jump on retarget
    clock.advance(1.0 / 60);
    EXPECT_GT(x.value(), mid);  // still moving outwards: velocity carried over
    clock.runUntilIdle();
    EXPECT_DOUBLE_EQ(x.value(), 0.0);
}

TEST(Animated, TimedTransitionAndJump) {
    vk::ManualFrameClock clock;
    vk::Animated<double> opacity(clock, 0.0);
    opacity.set(1.0, vk::Timed{0.2, vk::Curve::linear()});
    clock.advance(0.1);
    EXPECT_NEAR(opacity.value(), 0.5, 1e-9);
    clock.advance(0.1);
    EXPECT_FALSE(opacity.animating());
    EXPECT_DOUBLE_EQ(opacity.value(), 1.0);
    opacity.set(0.3);
    EXPECT_DOUBLE_EQ(opacity.value(), 0.3);
    EXPECT_EQ(clock.activeRequests(), 0u);
}

TEST(Animated, RepeatingPulseKeepsAskingForFrames) {
    vk::ManualFrameClock clock;
    vk::Animated<double> size(clock, 0.6);
    size.set(1.0, vk::Timed{0.9, vk::Curve::easeInOut(), true, true});
    EXPECT_EQ(clock.runUntilIdle(1.0 / 60, 600), 600);
    EXPECT_TRUE(size.animating());
    clock.advance(0.0);
    EXPECT_GE(size.value(), 0.6 - 1e-9);
    EXPECT_LE(size.value(), 1.0 + 1e-9);
}
