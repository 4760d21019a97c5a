#include "Notch/NotchView.hpp"

#include "Notch/NotchPieces.hpp"
#include "LocalAgents/SVGPath.hpp"

#include <velko/viewkit/Fonts.hpp>
#include <velko/viewkit/Symbols.hpp>
#include <velko/viewkit/Widgets.hpp>

#include <QAccessible>
#include <QPainter>
#include <QPen>
#include <QTextBoundaryFinder>

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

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

QRegion pixelRegion(const QPainterPath& path) { return QRegion(path.toFillPolygon().toPolygon(), path.fillRule()); }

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

QColor toQColor(const BrandTileStyle::Rgba& c) {
    return QColor::fromRgbF(float(c.red), float(c.green), float(c.blue), float(c.opacity));
}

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
    : QWidget(parent),
      harness_(std::move(harness)),
      name_(std::move(name)),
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

// MARK: tab pill

TabPill::TabPill(QString title, std::string icon, std::optional<QColor> dot, bool selected,
                 std::function<void()> action, QWidget* parent)
    : QAbstractButton(parent), icon_(std::move(icon)), dot_(std::move(dot)), selected_(selected) {
    announceAsButton();
    setText(std::move(title));
    setAccessibleName(text());
    setAttribute(Qt::WA_TranslucentBackground);
    setFocusPolicy(Qt::NoFocus);
    connect(this, &QAbstractButton::clicked, this, [action = std::move(action)] {
        if (action) action();
    });
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

QColor TabPill::foreground() const { return selected_ ? QColor(Qt::white) : notch::secondary(); }

void TabPill::setSelected(bool selected) {
    if (selected == selected_) return;
    selected_ = selected;
    update();
    QAccessible::State changed;
    changed.selected = true;
    QAccessibleStateChangeEvent event(this, changed);
    QAccessible::updateAccessibility(&event);
}

void TabPill::setDotColour(std::optional<QColor> dot) {
    if (dot == dot_) return;
    const bool resized = dot.has_value() != dot_.has_value();
    dot_ = std::move(dot);
    if (resized) updateGeometry();
    update();
}

QSize TabPill::sizeHint() const {
    const double symbol = viewkit::Symbols::boxSize(iconFont().size);
    const double title = viewkit::TextMeasure::naturalWidth(text(), titleFont());
    double width = 2 * horizontalPadding + symbol + spacing + title;
    if (dot_) width += spacing + dotSide;
    const double height = 2 * verticalPadding + std::max(symbol, viewkit::TextMeasure::lineHeight(titleFont()));
    return {static_cast<int>(std::ceil(width)), static_cast<int>(std::ceil(height))};
}

QPainterPath TabPill::capsule() const {
    QPainterPath path;
    const QRectF r = rect();
    path.addRoundedRect(r, r.height() / 2, r.height() / 2);
    return path;
}

bool TabPill::hitButton(const QPoint& pos) const { return capsule().contains(QPointF(pos)); }

void TabPill::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::TextAntialiasing);
    p.fillPath(capsule(), QColor::fromRgbF(1, 1, 1, selected_ ? 0.14f : 0.0f));
    const QColor fg = foreground();
    const double symbol = viewkit::Symbols::boxSize(iconFont().size);
    const double midY = height() / 2.0;
    double x = horizontalPadding;
    viewkit::Symbols::draw(p, icon_, QPointF(x + symbol / 2, midY), iconFont().size, iconFont().weight, fg);
    x += symbol + spacing;
    const double titleWidth = viewkit::TextMeasure::naturalWidth(text(), titleFont());
    p.setFont(viewkit::Fonts::font(titleFont()));
    p.setPen(fg);
    p.drawText(QRectF(x, 0, titleWidth + 1, height()), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, text());
    x += titleWidth;
    if (dot_) {
        x += spacing;
        p.setPen(Qt::NoPen);
        p.setBrush(*dot_);
        p.drawEllipse(QRectF(x, midY - dotSide / 2, dotSide, dotSide));
    }
}

// MARK: pulse dot

PulseDot::PulseDot(viewkit::FrameClock& clock, QWidget* parent) : QWidget(parent), progress_(clock, 0.0) {
    setAttribute(Qt::WA_TranslucentBackground);
    repaint_ = progress_.onChange([this] { update(); });
}

void PulseDot::showEvent(QShowEvent*) {
    if (on_) return;
    on_ = true;
    progress_.set(1.0, viewkit::Timed{0.9, viewkit::Curve::easeInOut(), true, true});
}

void PulseDot::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const double side = std::min(width(), height()) * scale();
    const QPointF c = QRectF(rect()).center();
    p.setOpacity(opacity());
    p.setPen(Qt::NoPen);
    p.setBrush(QColor::fromRgbF(float(NTok::accent.red), float(NTok::accent.green), float(NTok::accent.blue),
                                float(NTok::accent.opacity)));
    p.drawEllipse(QRectF(c.x() - side / 2, c.y() - side / 2, side, side));
}

// MARK: blur fade

namespace {

// One box blur pass of the given radius along rows (horizontal) or columns, on premultiplied ARGB.
void boxPass(QImage& img, int radius, bool horizontal) {
    const int w = img.width(), h = img.height();
    const int lines = horizontal ? h : w, length = horizontal ? w : h;
    std::vector<std::array<int, 4>> line(static_cast<std::size_t>(length));
    for (int l = 0; l < lines; ++l) {
        const auto at = [&](int i) -> QRgb& {
            return horizontal ? reinterpret_cast<QRgb*>(img.scanLine(l))[i]
                              : reinterpret_cast<QRgb*>(img.scanLine(i))[l];
        };
        for (int i = 0; i < length; ++i) {
            const QRgb px = at(i);
            line[static_cast<std::size_t>(i)] = {qAlpha(px), qRed(px), qGreen(px), qBlue(px)};
        }
        std::array<long, 4> sum{};
        const int span = 2 * radius + 1;
        for (int i = -radius - 1; i < length; ++i) {
            // Slide the window [i - radius, i + radius]; outside the image counts as transparent.
            const int in = i + radius, out = i - radius - 1;
            if (in >= 0 && in < length)
                for (int k = 0; k < 4; ++k)
                    sum[static_cast<std::size_t>(k)] += line[static_cast<std::size_t>(in)][static_cast<std::size_t>(k)];
            if (out >= 0 && out < length)
                for (int k = 0; k < 4; ++k)
                    sum[static_cast<std::size_t>(k)] -=
                        line[static_cast<std::size_t>(out)][static_cast<std::size_t>(k)];
            if (i >= 0) {
                at(i) = qRgba(static_cast<int>(sum[1] / span), static_cast<int>(sum[2] / span),
                              static_cast<int>(sum[3] / span), static_cast<int>(sum[0] / span));
            }
        }
    }
}

}  // namespace

QImage BlurFade::apply(const QImage& content) const {
    QImage source = content.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    // Three box passes approximate a Gaussian; the radius is clamped before it becomes a count.
    const double pixels = std::isfinite(blur) ? std::clamp(blur * source.devicePixelRatio(), 0.0, 256.0) : 0.0;
    const int radius = static_cast<int>(std::lround(pixels / 3.0));
    if (radius > 0) {
        for (int pass = 0; pass < 3; ++pass) {
            boxPass(source, radius, true);
            boxPass(source, radius, false);
        }
    }
    QImage out(content.size(), QImage::Format_ARGB32_Premultiplied);
    out.setDevicePixelRatio(content.devicePixelRatio());
    out.fill(Qt::transparent);
    QPainter p(&out);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    p.setOpacity(std::isfinite(opacity) ? std::clamp(opacity, 0.0, 1.0) : 1.0);
    const double w = content.width() / content.devicePixelRatio();
    const double s = std::isfinite(scale) ? scale : 1.0;
    p.translate(w / 2, 0);  // anchored at the top centre
    p.scale(s, s);
    p.translate(-w / 2, 0);
    p.drawImage(QPointF(0, 0), source);
    p.end();
    return out;
}

}  // namespace velko::agent
