#pragma once
// Geometry and vector paths for the application's drawing code, in the place of the platform's
// 2-D graphics types: points, sizes and rectangles in points (doubles), an affine transform and a
// mutable path of moves, lines, quadratic and cubic curves and closes. Plain values without Qt;
// the views turn a path into a QPainterPath when they draw it.
#include <array>
#include <cstddef>
#include <optional>
#include <vector>

namespace velko::platform::graphics {

struct Point {
    double x = 0;
    double y = 0;
    bool operator==(const Point&) const = default;
    Point operator+(Point o) const { return {x + o.x, y + o.y}; }
    Point operator-(Point o) const { return {x - o.x, y - o.y}; }
    Point operator*(double k) const { return {x * k, y * k}; }
};

struct Size {
    double width = 0;
    double height = 0;
    bool operator==(const Size&) const = default;
};

// Origin and size; a rectangle of negative size is read as its standardised form by the edge
// accessors, as the platform's rectangles are.
struct Rect {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;

    double minX() const { return width < 0 ? x + width : x; }
    double maxX() const { return width < 0 ? x : x + width; }
    double midX() const { return x + width / 2; }
    double minY() const { return height < 0 ? y + height : y; }
    double maxY() const { return height < 0 ? y : y + height; }
    double midY() const { return y + height / 2; }
    Rect standardized() const { return {minX(), minY(), maxX() - minX(), maxY() - minY()}; }
    // Equal when both standardised rectangles are equal.
    bool operator==(const Rect& o) const {
        const Rect a = standardized(), b = o.standardized();
        return a.x == b.x && a.y == b.y && a.width == b.width && a.height == b.height;
    }
};

// (a b c d tx ty): x' = a·x + c·y + tx, y' = b·x + d·y + ty.
struct AffineTransform {
    double a = 1, b = 0, c = 0, d = 1, tx = 0, ty = 0;
    Point apply(Point p) const { return {a * p.x + c * p.y + tx, b * p.x + d * p.y + ty}; }
    bool operator==(const AffineTransform&) const = default;
};

class Path {
public:
    enum class Op { move, line, quad, cubic, close };
    struct Element {
        Op op;
        std::array<Point, 3> points{};  // move/line: [0]; quad: control, end; cubic: c1, c2, end
        bool operator==(const Element&) const = default;
        // How many of `points` the element uses.
        std::size_t pointCount() const;
    };

    void moveTo(Point p);
    // Without a current point (nothing moved to yet) a line or curve is ignored.
    void lineTo(Point p);
    void quadTo(Point control, Point end);
    void cubicTo(Point control1, Point control2, Point end);
    // Closes the current subpath; the current point returns to its start.
    void closeSubpath();

    const std::vector<Element>& elements() const { return elements_; }
    bool empty() const { return elements_.empty(); }
    std::optional<Point> currentPoint() const { return current_; }
    Path transformed(const AffineTransform& t) const;
    // The smallest rectangle holding every point of the path, control points included.
    std::optional<Rect> boundingBoxOfPoints() const;
    bool operator==(const Path&) const = default;

private:
    std::vector<Element> elements_;
    std::optional<Point> current_;
    std::optional<Point> start_;
};

}  // namespace velko::platform::graphics
