#include "velko/platform/Graphics.hpp"

#include <algorithm>

namespace velko::platform::graphics {

std::size_t Path::Element::pointCount() const {
    switch (op) {
        case Op::move:
        case Op::line: return 1;
        case Op::quad: return 2;
        case Op::cubic: return 3;
        case Op::close: return 0;
    }
    return 0;
}

void Path::moveTo(Point p) {
    elements_.push_back({Op::move, {p}});
    current_ = start_ = p;
}

void Path::lineTo(Point p) {
    if (!current_) return;
    elements_.push_back({Op::line, {p}});
    current_ = p;
}

void Path::quadTo(Point control, Point end) {
    if (!current_) return;
    elements_.push_back({Op::quad, {control, end}});
    current_ = end;
}

void Path::cubicTo(Point control1, Point control2, Point end) {
    if (!current_) return;
    elements_.push_back({Op::cubic, {control1, control2, end}});
    current_ = end;
}

void Path::closeSubpath() {
    if (!current_) return;
    elements_.push_back({Op::close, {}});
    current_ = start_;
}

Path Path::transformed(const AffineTransform& t) const {
    Path out = *this;
    for (auto& e : out.elements_) {
        for (std::size_t i = 0; i < e.pointCount(); ++i) e.points[i] = t.apply(e.points[i]);
    }
    if (out.current_) out.current_ = t.apply(*out.current_);
    if (out.start_) out.start_ = t.apply(*out.start_);
    return out;
}

std::optional<Rect> Path::boundingBoxOfPoints() const {
    std::optional<Point> lo, hi;
    for (const auto& e : elements_) {
        for (std::size_t i = 0; i < e.pointCount(); ++i) {
            const Point p = e.points[i];
            if (!lo) {
                lo = hi = p;
                continue;
            }
            lo = Point{std::min(lo->x, p.x), std::min(lo->y, p.y)};
            hi = Point{std::max(hi->x, p.x), std::max(hi->y, p.y)};
        }
    }
    if (!lo) return std::nullopt;
    return Rect{lo->x, lo->y, hi->x - lo->x, hi->y - lo->y};
}

}  // namespace velko::platform::graphics
