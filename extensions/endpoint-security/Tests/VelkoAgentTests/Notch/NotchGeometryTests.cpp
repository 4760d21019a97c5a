#include "Notch/NotchGeometry.hpp"
#include "Notch/NotchShape.hpp"
#include "Notch/NotchView.hpp"

#include <velko/viewkit/Motion.hpp>

#include <gtest/gtest.h>

using velko::agent::NotchGeometry;
using velko::agent::NotchShape;
using velko::agent::Screen;
using Rect = velko::platform::graphics::Rect;

namespace {

// A laptop screen of 1512 × 982 points with a notch of 185 × 32 in the middle of its top edge.
Screen notched(double x = 0) {
    Screen s;
    s.frame = {x, 0, 1512, 982};
    s.safeAreaTopInset = 32;
    s.auxiliaryTopLeftArea = Rect{x, 950, 663.5, 32};
    s.auxiliaryTopRightArea = Rect{x + 848.5, 950, 663.5, 32};
    s.visibleFrame = {x, 0, 1512, 950};
    return s;
}

Screen plain(double x, double width, double height, double menuBar) {
    Screen s;
    s.frame = {x, 0, width, height};
    s.visibleFrame = {x, 0, width, height - menuBar};
    return s;
}

TEST(NotchGeometry, OfAScreen) {
    const struct {
        const char* what;
        Screen screen;
        NotchGeometry expected;
    } cases[] = {
        {"camera notch", notched(), {{663.5, 950, 185, 32}, true}},
        {"external display", plain(1512, 2560, 1440, 25), {{1512 + 1280 - 80, 1415, 160, 25}, false}},
        {"menu bar hidden", plain(0, 1920, 1080, 0), {{880, 1056, 160, 24}, false}},
        {"visible frame above the top",
         [] {
             auto s = plain(0, 1920, 1080, 0);
             s.visibleFrame.height = 1100;
             return s;
         }(),
         {{880, 1056, 160, 24}, false}},
        {"inset without auxiliary areas",
         [] {
             auto s = notched();
             s.auxiliaryTopLeftArea.reset();
             return s;
         }(),
         {{676, 950, 160, 32}, false}},
        {"auxiliary areas touching",
         [] {
             auto s = notched();
             s.auxiliaryTopRightArea->x = 663.5;
             return s;
         }(),
         {{676, 950, 160, 32}, false}},
        {"auxiliary areas but no inset",
         [] {
             auto s = notched();
             s.safeAreaTopInset = 0;
             return s;
         }(),
         {{676, 950, 160, 32}, false}},
        {"screen below the primary one",
         [] {
             auto s = plain(0, 1000, 800, 24);
             s.frame.y = s.visibleFrame.y = -800;
             return s;
         }(),
         {{420, -24, 160, 24}, false}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(NotchGeometry::of(c.screen), c.expected) << c.what;
    }
}

TEST(NotchGeometry, PreferredScreen) {
    EXPECT_EQ(NotchGeometry::preferredScreen(std::vector<Screen>{}), std::nullopt);
    const auto external = plain(-2560, 2560, 1440, 25);
    auto chosen = NotchGeometry::preferredScreen({external, notched()});
    ASSERT_TRUE(chosen);
    EXPECT_TRUE(NotchGeometry::of(*chosen).hasNotch);
    chosen = NotchGeometry::preferredScreen({external, plain(0, 1920, 1080, 24)});
    ASSERT_TRUE(chosen);
    EXPECT_EQ(chosen->frame, external.frame);
    chosen = NotchGeometry::preferredScreen({notched(0), notched(1512)});
    EXPECT_EQ(chosen->frame.x, 0);
}

TEST(NotchGeometry, EqualityAndFlip) {
    NotchGeometry a{{1, 2, 3, 4}, false};
    EXPECT_EQ(a, (NotchGeometry{{1, 2, 3, 4}, false}));
    EXPECT_NE(a, (NotchGeometry{{1, 2, 3, 4}, true}));
    EXPECT_NE(a, (NotchGeometry{{1, 2, 3, 5}, false}));
    // A pseudo-notch on a 1080-point primary screen, back in Qt's top-left coordinates.
    EXPECT_EQ(velko::agent::toTopLeft({880, 1056, 160, 24}, 1080), (Rect{880, 0, 160, 24}));
    EXPECT_EQ(velko::agent::toTopLeft({0, -800, 1000, 800}, 1080), (Rect{0, 1080, 1000, 800}));
}

QPainterPath filled(const NotchShape& shape, const Rect& rect) { return velko::agent::toPainterPath(shape.path(rect)); }

TEST(NotchShape, Outline) {
    const Rect rect{0, 0, 200, 40};
    const NotchShape closed{6, 12};
    const auto outline = closed.path(rect);
    const auto& e = outline.elements();
    using Op = velko::platform::graphics::Path::Op;
    ASSERT_EQ(e.size(), 9u);
    const std::pair<Op, velko::platform::graphics::Point> expected[] = {
        {Op::move, {0, 0}},    {Op::quad, {6, 6}},   {Op::line, {6, 28}},  {Op::quad, {18, 40}}, {Op::line, {182, 40}},
        {Op::quad, {194, 28}}, {Op::line, {194, 6}}, {Op::quad, {200, 0}}, {Op::line, {0, 0}},
    };
    for (std::size_t i = 0; i < e.size(); ++i) {
        EXPECT_EQ(e[i].op, expected[i].first) << i;
        EXPECT_EQ(e[i].points[e[i].pointCount() - 1], expected[i].second) << i;
    }
    EXPECT_EQ(e[1].points[0], (velko::platform::graphics::Point{6, 0}));  // the left ear's control point

    // Inside and outside: the top edge spans the whole width, the body is inset by the ears.
    const auto path = filled(closed, rect);
    EXPECT_TRUE(path.contains(QPointF(1, 0.02)));  // the ear flares into the top edge
    EXPECT_FALSE(path.contains(QPointF(1, 0.2)));
    EXPECT_FALSE(path.contains(QPointF(1, 5)));  // under the ear: outside
    EXPECT_TRUE(path.contains(QPointF(100, 20)));
    EXPECT_FALSE(path.contains(QPointF(7, 39.5)));  // the rounded bottom-left corner
    EXPECT_TRUE(path.contains(QPointF(100, 39.5)));
    EXPECT_FALSE(path.contains(QPointF(197, 20)));
    EXPECT_EQ(path.boundingRect(), QRectF(0, 0, 200, 40));
}

TEST(NotchShape, ZeroRadiiIsThePlainRectangle) {
    const Rect rect{10, 5, 120, 30};
    const auto path = filled(NotchShape{0, 0}, rect);
    EXPECT_EQ(path.boundingRect(), QRectF(10, 5, 120, 30));
    for (QPointF p : {QPointF(10.5, 5.5), QPointF(129.5, 5.5), QPointF(10.5, 34.5), QPointF(129.5, 34.5)}) {
        EXPECT_TRUE(path.contains(p)) << p.x() << "," << p.y();
    }
    EXPECT_DOUBLE_EQ(path.toFillPolygon().boundingRect().width(), 120);
}

TEST(NotchShape, RadiiAnimateTogether) {
    velko::viewkit::ManualFrameClock clock;
    velko::viewkit::Animated<NotchShape> shape(clock, NotchShape{6, 12});
    shape.set(NotchShape{18, 28}, velko::viewkit::Spring{0.46, 0.8});
    clock.advance(0.1);
    const NotchShape mid = shape.value();
    EXPECT_GT(mid.topCornerRadius, 6);
    EXPECT_LT(mid.topCornerRadius, 18.5);
    EXPECT_GT(mid.bottomCornerRadius, 12);
    clock.runUntilIdle();
    EXPECT_EQ(shape.value(), (NotchShape{18, 28}));
}

}  // namespace
