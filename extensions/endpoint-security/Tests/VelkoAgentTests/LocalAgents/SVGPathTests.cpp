#include "LocalAgents/SVGPath.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>

using velko::agent::SVGPath;
using Op = velko::platform::graphics::Path::Op;

namespace {

// A path written out as text, coordinates rounded to 1e-6: "M0 0 L10 10 Z".
std::string describe(const velko::platform::graphics::Path& path) {
    std::ostringstream out;
    const auto num = [&](double v) {
        double r = std::round(v * 1e6) / 1e6;
        if (r == 0) r = 0;  // no "-0"
        out << r;
    };
    bool first = true;
    for (const auto& e : path.elements()) {
        if (!first) out << ' ';
        first = false;
        out << "MLQCZ"[static_cast<int>(e.op)];
        for (std::size_t i = 0; i < e.pointCount(); ++i) {
            if (i) out << ',';
            num(e.points[i].x);
            out << ' ';
            num(e.points[i].y);
        }
    }
    return out.str();
}

std::string parsed(std::string_view d) { return describe(SVGPath::parse(d)); }

TEST(SVGPath, Grammar) {
    const std::pair<std::string, std::string> cases[] = {
        // Separators and implicit commands.
        {"M0 0L10 10", "M0 0 L10 10"},
        {"M0,0 L10,10", "M0 0 L10 10"},
        {"M0 0 10 10", "M0 0 L10 10"},
        {"  \t\r\nM0,,0  L 10 , 10  ", "M0 0 L10 10"},
        {"m1 1 2 2", "M1 1 L3 3"},
        {"M1 1 L2 2 3 3 4 4", "M1 1 L2 2 L3 3 L4 4"},
        // Relative forms, every coordinate relative to the command's start.
        {"M10 10 h5 v5 H0 V0", "M10 10 L15 10 L15 15 L0 15 L0 0"},
        {"M10 10 l1 2 c1 1 2 2 3 3", "M10 10 L11 12 C12 13,13 14,14 15"},
        {"M10 10 q1 0 2 2 t2 2", "M10 10 Q11 10,12 12 Q13 14,14 14"},
        // Close and what follows it.
        {"M1 1Z 5 5", "M1 1 Z"},
        {"M1 1 Z m1 1", "M1 1 Z M2 2"},
        {"M1 1 L5 1 z l0 3", "M1 1 L5 1 Z L1 4"},
        {"M1 1 Z Z", "M1 1 Z Z"},
        // Smooth curves: reflection, or the current point without a previous curve.
        {"M0 0 s10 0 10 10", "M0 0 C0 0,10 0,10 10"},
        {"M0 0 c1 1 2 2 3 3 s1 1 2 2", "M0 0 C1 1,2 2,3 3 C4 4,4 4,5 5"},
        {"M0 0 Q5 5 10 0 T20 0", "M0 0 Q5 5,10 0 Q15 -5,20 0"},
        {"M0 0 L5 5 T10 0", "M0 0 L5 5 Q5 5,10 0"},
        {"M0 0 Q5 5 10 0 L12 0 S14 2 16 0", "M0 0 Q5 5,10 0 L12 0 C12 0,14 2,16 0"},
        {"M0 0 C1 1 2 2 3 3 T6 6", "M0 0 C1 1,2 2,3 3 Q3 3,6 6"},
        // Numbers.
        {"M-.5+3", "M-0.5 3"},
        {"M1e2 1E-2", "M100 0.01"},
        {"M4. 5", "M4 5"},
        {"M1.5.5", "M1.5 0.5"},
        {"M10-5", "M10 -5"},
        {"M1e+1-1e-1", "M10 -0.1"},
        {"M1e 2", ""},  // "e" without digits is left unread: the second coordinate is missing
        {"M0 0L1e", "M0 0"},
        {"M0 0 L1e999 0", "M0 0"},  // too large for a double: no number
        // Garbage tails and stops.
        {"M0 0 L", "M0 0"},
        {"M0 0 X1 2", "M0 0"},
        {"M0 0 L1 1 #", "M0 0 L1 1"},
        {"M0 0 L1", "M0 0"},
        {"5 5", ""},
        {"", ""},
        {"M0 0 L1 1 \xC3\xA9", "M0 0 L1 1"},
        {"M.", ""},
        {"M+-1 2", ""},
        // Arcs.
        {"M10 10 A5 5 0 1 1 10 10", "M10 10"},  // same end point: nothing
        {"M0 0 A0 5 0 0 1 20 20", "M0 0 L20 20"},
    };
    for (const auto& [data, expected] : cases) {
        EXPECT_EQ(parsed(data), expected) << '"' << data << '"';
    }
}

TEST(SVGPath, CompactArcFlags) {
    // "1110" reads as the flags 1 and 1 and the x coordinate 10; the arc ends at (10, 0).
    EXPECT_EQ(parsed("M0 0 a1 1 0 1110 0"), parsed("M0 0 a1 1 0 1 1 10 0"));
    EXPECT_EQ(SVGPath::parse("M0 0 a1 1 0 1110 0").currentPoint(), (velko::platform::graphics::Point{10, 0}));
    EXPECT_EQ(parsed("M0 0 a1 1 0 2 1 10 0"), "M0 0");  // a flag must be 0 or 1
}

TEST(SVGPath, HalfCircleIsTwoQuarterTurnsEndingExactly) {
    auto path = SVGPath::parse("M0 0 A5 5 0 0 1 10 0");
    const auto& e = path.elements();
    ASSERT_EQ(e.size(), 3u);
    EXPECT_EQ(e[1].op, Op::cubic);
    EXPECT_EQ(e[2].op, Op::cubic);
    EXPECT_EQ(e[2].points[2], (velko::platform::graphics::Point{10, 0}));  // exactly, not rounded
    // Sweep 1 in y-down coordinates runs through the top: the middle point is (5, -5).
    EXPECT_NEAR(e[1].points[2].x, 5, 1e-9);
    EXPECT_NEAR(e[1].points[2].y, -5, 1e-9);
    // The control distance of a quarter circle: 4/3·tan(π/8)·r.
    EXPECT_NEAR(e[1].points[0].y, -4.0 / 3.0 * std::tan(M_PI / 8) * 5, 1e-9);
}

TEST(SVGPath, ArcSegmentsAndRadiusCorrection) {
    // A nearly full turn: four segments, never more.
    for (const char* d : {"M0 0 A5 5 0 1 0 0.001 0", "M0 0 A5 5 0 1 1 0.001 0", "M0 0 A5 3 30 1 0 0.001 0.0001"}) {
        auto path = SVGPath::parse(d);
        EXPECT_EQ(path.elements().size(), 5u) << d;
    }
    // Radii too small for the distance are scaled up: the arc still ends at its end point and
    // passes through the middle as a half circle of radius 10.
    auto path = SVGPath::parse("M0 0 A1 1 0 0 0 20 0");
    ASSERT_EQ(path.elements().size(), 3u);
    EXPECT_EQ(path.currentPoint(), (velko::platform::graphics::Point{20, 0}));
    EXPECT_NEAR(path.elements()[1].points[2].x, 10, 1e-9);
    EXPECT_NEAR(path.elements()[1].points[2].y, 10, 1e-9);
    // Negative radii count as their absolute values.
    EXPECT_EQ(parsed("M0 0 A-5 -5 0 0 1 10 0"), parsed("M0 0 A5 5 0 0 1 10 0"));
    // Huge radii and coordinates: no non-finite point reaches the path.
    for (const char* d : {"M0 0 A1e300 1e300 0 0 1 1e300 1e300", "M1e308 0 A1e-300 1e-300 0 0 1 -1e308 0",
                          "M0 0 A1e200 1e-200 45 1 1 10 10"}) {
        const auto huge = SVGPath::parse(d);
        for (const auto& e : huge.elements()) {
            for (std::size_t i = 0; i < e.pointCount(); ++i) {
                EXPECT_TRUE(std::isfinite(e.points[i].x) && std::isfinite(e.points[i].y)) << d;
            }
        }
    }
}

TEST(SVGPath, ParserPieces) {
    SVGPath::Parser p(" ,12.5e1x");
    EXPECT_EQ(p.number(), 125.0);
    EXPECT_EQ(p.index, 8u);
    EXPECT_EQ(p.number(), std::nullopt);
    EXPECT_EQ(p.index, 8u);  // nothing consumed
    SVGPath::Parser f("1 0x");
    EXPECT_EQ(f.flag(), true);
    EXPECT_EQ(f.flag(), false);
    EXPECT_EQ(f.flag(), std::nullopt);
    EXPECT_TRUE(f.atEnd());  // the bad byte is consumed
    EXPECT_EQ(f.flag(), std::nullopt);
    SVGPath::Parser s("1 2");
    EXPECT_FALSE(s.step('X'));
    EXPECT_TRUE(s.step('M'));
    EXPECT_EQ(s.current, (velko::platform::graphics::Point{1, 2}));
}

}  // namespace
