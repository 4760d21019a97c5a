#include <velko/viewkit/Motion.hpp>
#include <velko/viewkit/Observe.hpp>
#include <velko/viewkit/QtMotion.hpp>
#include <velko/viewkit/TestApp.hpp>

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QWidget>

#include <memory>
#include <string>

namespace vk = velko::viewkit;
using velko::platform::Observable;
using velko::platform::Signal;

class ObserveTest : public ::testing::Test {
protected:
    void SetUp() override { vk::testing::app(); }
};

TEST_F(ObserveTest, ManyAssignmentsRunTheWorkOnceOnTheNextTurn) {
    Observable<int> a;
    Observable<std::string> b;
    QWidget view;
    int runs = 0;
    vk::Observation obs(&view, [&] { ++runs; });
    obs.on(a).on(b);
    a = 1;
    b = std::string("x");  // not a literal: g++ 12 at -O3 reports a false -Wrestrict for one
    a = 2;
    EXPECT_EQ(runs, 0);
    EXPECT_TRUE(obs.pending());
    QCoreApplication::processEvents();
    EXPECT_EQ(runs, 1);
    QCoreApplication::processEvents();
    EXPECT_EQ(runs, 1);
    a = 3;
    obs.flush();
    EXPECT_EQ(runs, 2);
    QCoreApplication::processEvents();  // the queued run was taken by flush()
    EXPECT_EQ(runs, 2);
}

TEST_F(ObserveTest, OnlyWatchersOfTheChangedValueRun) {
    Observable<int> health, count;
    Signal<> bump;
    QWidget view;
    vk::Observation onHealth(&view, [] {}), onCount(&view, [] {});
    onHealth.on(health);
    onCount.on(count).on(bump);
    health = 1;
    QCoreApplication::processEvents();
    EXPECT_EQ(onHealth.runs(), 1u);
    EXPECT_EQ(onCount.runs(), 0u);
    bump.emit();
    QCoreApplication::processEvents();
    EXPECT_EQ(onCount.runs(), 1u);
}

TEST_F(ObserveTest, NothingRunsAfterTheViewOrTheObservationIsGone) {
    Observable<int> value;
    int runs = 0;
    auto view = std::make_unique<QWidget>();
    vk::Observation obs(view.get(), [&] { ++runs; });
    obs.on(value);
    value = 1;
    view.reset();  // queued run dropped with its context
    QCoreApplication::processEvents();
    value = 2;
    QCoreApplication::processEvents();
    EXPECT_EQ(runs, 0);

    QWidget other;
    auto obs2 = std::make_unique<vk::Observation>(&other, [&] { ++runs; });
    obs2->on(value);
    value = 3;
    obs2.reset();
    QCoreApplication::processEvents();
    EXPECT_EQ(runs, 0);
    value = 4;  // no subscriber left
}

TEST_F(ObserveTest, RepaintingObservationSchedulesAPaint) {
    Observable<int> level;
    QWidget view;
    view.resize(10, 10);
    auto obs = vk::Observation::repainting(&view);
    obs->on(level);
    level = 5;
    QCoreApplication::processEvents();
    EXPECT_EQ(obs->runs(), 1u);
}

// The application's clock: a precise Qt timer that runs only while something animates. The
// condition is waited for with a generous safety time-out; nothing here measures speed.
TEST_F(ObserveTest, QtFrameClockDrivesAnAnimationToItsEndAndStops) {
    vk::QtFrameClock clock;
    vk::Animated<QPointF> position(clock, QPointF(0, 0));
    EXPECT_FALSE(clock.running());
    position.set(QPointF(40, -20), vk::Spring{0.1, 1.0});
    EXPECT_TRUE(clock.running());
    QElapsedTimer safety;
    safety.start();
    while ((position.animating() || clock.running()) && safety.elapsed() < 30000)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    EXPECT_FALSE(position.animating());
    EXPECT_FALSE(clock.running());
    EXPECT_EQ(position.value(), QPointF(40, -20));
}

TEST_F(ObserveTest, ColoursAnimateComponentWise) {
    vk::ManualFrameClock clock;
    vk::Animated<QColor> colour(clock, QColor(0, 0, 0, 0));
    colour.set(QColor(255, 255, 255, 255), vk::Timed{1.0, vk::Curve::linear()});
    clock.advance(0.5);
    EXPECT_NEAR(colour.value().redF(), 0.5, 0.01);
    EXPECT_NEAR(colour.value().alphaF(), 0.5, 0.01);
}
