#include "NotchView.hpp"

#include "SVGPath.hpp"

#include <velko/viewkit/Fonts.hpp>

#include <QPainter>
#include <QPen>
#include <QTextBoundaryFinder>

#include <algorithm>
#include <cmath>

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

// MARK: brand tile

namespace {

QColor toQColor(const BrandTileStyle::Rgba& c) { return QColor::fromRgbF(float(c.red), float(c.green), float(c.blue), float(c.opacity)); }

QString firstCharacter(const QString& text) {
    if (text.isEmpty()) return {};
    QTextBoundaryFinder graphemes(QTextBoundaryFinder::Grapheme, text);
    const qsizetype end = graphemes.toNextBoundary();
    return text.left(end > 0 ? end : 1);
}

}  // namespace

BrandTileStyle BrandTileStyle::of(std::string_view harness, const QString& name, double size) {
    constexpr Rgba lightPlate{0.98, 0.98, 0.98, 1}, darkPlate{0.055, 0.055, 0.067, 1};
    BrandTileStyle s;
    s.mark = BrandMarks::mark(harness);
    const bool light = s.mark && s.mark->plate == BrandMark::Plate::light;
    s.plate = light ? lightPlate : darkPlate;
    s.border = {0.45, 0.45, 0.45, 0.55};
    if (s.mark && s.mark->hex) {
        const std::uint32_t hex = *s.mark->hex;
        s.content = {((hex >> 16) & 0xFF) / 255.0, ((hex >> 8) & 0xFF) / 255.0, (hex & 0xFF) / 255.0, 1};
    } else if (s.mark) {
        s.content = light ? Rgba{0, 0, 0, 1} : Rgba{1, 1, 1, 1};
    } else {
        s.content = {1, 1, 1, 0.85};
        s.letter = firstCharacter(name);
    }
    s.cornerRadius = size * 0.27;
    s.markSide = size * 0.6;
    s.letterSize = size * 0.46;
    return s;
}

BrandTile::BrandTile(std::string harness, QString name, double size, QWidget* parent)
    : QWidget(parent), harness_(std::move(harness)), name_(std::move(name)),
      // Clamped before it becomes a widget size.
      size_(std::isfinite(size) ? std::clamp(size, 1.0, 512.0) : 14.0),
      style_(BrandTileStyle::of(harness_, name_, size_)) {
    setAttribute(Qt::WA_TranslucentBackground);
    setFixedSize(sizeHint());
    setAccessibleName(QString());  // decorative: the name is shown beside it
}

QSize BrandTile::sizeHint() const {
    const int side = static_cast<int>(std::ceil(size_));
    return {side, side};
}

void BrandTile::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF frame((width() - size_) / 2, (height() - size_) / 2, size_, size_);
    QPainterPath plate;
    plate.addRoundedRect(frame, style_.cornerRadius, style_.cornerRadius);
    p.fillPath(plate, toQColor(style_.plate));
    // The border lies inside the plate's bounds.
    QPainterPath border;
    const QRectF inner = frame.adjusted(0.5, 0.5, -0.5, -0.5);
    border.addRoundedRect(inner, std::max(0.0, style_.cornerRadius - 0.5), std::max(0.0, style_.cornerRadius - 0.5));
    p.setPen(QPen(toQColor(style_.border), 1.0));
    p.drawPath(border);
    p.setPen(Qt::NoPen);

    const QPointF centre = frame.center();
    if (style_.mark) {
        const double side = style_.markSide;
        const QRectF markFrame(centre.x() - side / 2, centre.y() - side / 2, side, side);
        p.fillPath(BrandShape{*style_.mark}.path(markFrame), toQColor(style_.content));
    } else if (!style_.letter.isEmpty()) {
        p.setFont(viewkit::Fonts::font({style_.letterSize, viewkit::Weight::semibold}));
        p.setPen(toQColor(style_.content));
        p.drawText(frame, Qt::AlignCenter | Qt::TextSingleLine, style_.letter);
    }
}

}  // namespace velko::agent
