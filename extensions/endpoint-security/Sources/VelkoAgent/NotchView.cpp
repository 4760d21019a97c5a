#include "NotchView.hpp"

#include "SVGPath.hpp"

#include <algorithm>

namespace velko::agent {
namespace {

namespace g = platform::graphics;

QPointF qt(g::Point p) { return {p.x, p.y}; }

std::map<std::string, g::Path>& brandCache() {
    static std::map<std::string, g::Path> cache;
    return cache;
}

}  // namespace

QPainterPath toPainterPath(const g::Path& path) {
    QPainterPath out;
    out.setFillRule(Qt::WindingFill);
    for (const auto& e : path.elements()) {
        switch (e.op) {
            case g::Path::Op::move: out.moveTo(qt(e.points[0])); break;
            case g::Path::Op::line: out.lineTo(qt(e.points[0])); break;
            case g::Path::Op::quad: out.quadTo(qt(e.points[0]), qt(e.points[1])); break;
            case g::Path::Op::cubic: out.cubicTo(qt(e.points[0]), qt(e.points[1]), qt(e.points[2])); break;
            case g::Path::Op::close: out.closeSubpath(); break;
        }
    }
    return out;
}

const g::Path& BrandShape::parsed(const BrandMark& mark) {
    auto& cache = brandCache();
    auto it = cache.find(mark.title);
    if (it == cache.end()) it = cache.emplace(mark.title, SVGPath::parse(mark.path)).first;
    return it->second;
}

std::size_t BrandShape::cacheSize() { return brandCache().size(); }

QPainterPath BrandShape::path(const QRectF& rect) const {
    const g::Rect& box = mark.viewBox;
    if (!(box.width > 0) || !(box.height > 0)) return {};
    const double scale = std::min(rect.width() / box.width, rect.height() / box.height);
    const double tx = rect.left() + (rect.width() - box.width * scale) / 2 - scale * box.minX();
    const double ty = rect.top() + (rect.height() - box.height * scale) / 2 - scale * box.minY();
    return toPainterPath(parsed(mark).transformed({scale, 0, 0, scale, tx, ty}));
}

}  // namespace velko::agent
