#include "velko/platform/Graphics.hpp"

#include <gtest/gtest.h>

namespace g = velko::platform::graphics;

TEST(Graphics, RectEdgesAndEquality) {
    const g::Rect r{10, 20, 30, 40};
    EXPECT_EQ(r.minX(), 10);
    EXPECT_EQ(r.maxX(), 40);
    EXPECT_EQ(r.midX(), 25);
    EXPECT_EQ(r.maxY(), 60);
    const g::Rect flipped{40, 60, -30, -40};
    EXPECT_EQ(flipped.minX(), 10);
    EXPECT_EQ(flipped, r);
    EXPECT_NE(r, (g::Rect{10, 20, 30, 41}));
}

TEST(Graphics, PathWithoutCurrentPointIgnoresDrawing) {
    g::Path p;
    p.lineTo({1, 1});
    p.cubicTo({1, 1}, {2, 2}, {3, 3});
    p.closeSubpath();
    EXPECT_TRUE(p.empty());
    p.moveTo({1, 2});
    p.lineTo({5, 2});
    p.closeSubpath();
    EXPECT_EQ(p.currentPoint(), (g::Point{1, 2}));
    EXPECT_EQ(p.elements().size(), 3u);
}

TEST(Graphics, TransformAndBounds) {
    g::Path p;
    p.moveTo({0, 0});
    p.quadTo({10, -5}, {4, 8});
    const auto moved = p.transformed({2, 0, 0, 2, 1, 1});
    EXPECT_EQ(moved.elements()[1].points[0], (g::Point{21, -9}));
    EXPECT_EQ(moved.currentPoint(), (g::Point{9, 17}));
    EXPECT_EQ(p.boundingBoxOfPoints(), (g::Rect{0, -5, 10, 13}));
    EXPECT_EQ(g::Path().boundingBoxOfPoints(), std::nullopt);
}
