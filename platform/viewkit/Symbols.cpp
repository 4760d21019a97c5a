#include <velko/viewkit/Symbols.hpp>

#include <QPainterPathStroker>
#include <QTransform>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <mutex>
#include <numbers>

namespace velko::viewkit::Symbols {
namespace {

// Builds one glyph on the 24-unit grid: strokes become outlines of the weight's width, fills are
// added as they are, cuts take shapes out of what is there so far.
class Glyph {
public:
    explicit Glyph(double width) : w(width) {}

    double w;

    void fill(const QPainterPath& p) { shape_ = shape_.united(p); }
    void stroke(const QPainterPath& p, double width = 0, Qt::PenCapStyle cap = Qt::RoundCap) {
        shape_ = shape_.united(outline(p, width > 0 ? width : w, cap));
    }
    void cut(const QPainterPath& p) { shape_ = shape_.subtracted(p); }
    void cutStroke(const QPainterPath& p, double width, Qt::PenCapStyle cap = Qt::RoundCap) {
        shape_ = shape_.subtracted(outline(p, width, cap));
    }
    // Qt's path operations leave holes wound like their outer contours (they mean the even-odd
    // rule); for the nonzero rule every contour is rewound by how deeply it is nested.
    QPainterPath result() const {
        constexpr double kFine = 100.0;  // flatten curves on a fine grid
        const QTransform up = QTransform::fromScale(kFine, kFine);
        const QList<QPolygonF> contours = up.map(shape_.simplified()).toSubpathPolygons();
        QPainterPath out;
        out.setFillRule(Qt::WindingFill);
        for (qsizetype i = 0; i < contours.size(); ++i) {
            QPolygonF contour = contours[i];
            if (contour.size() < 3) continue;
            int depth = 0;
            const QPointF probe = interiorProbe(contour);
            for (qsizetype j = 0; j < contours.size(); ++j)
                if (j != i && contours[j].containsPoint(probe, Qt::OddEvenFill)) ++depth;
            const bool clockwise = signedArea(contour) > 0;  // y grows downwards
            if (clockwise != (depth % 2 == 0)) std::reverse(contour.begin(), contour.end());
            out.addPolygon(contour);
            out.closeSubpath();
        }
        return QTransform::fromScale(1.0 / kFine, 1.0 / kFine).map(out);
    }

    static QPainterPath outline(const QPainterPath& p, double width, Qt::PenCapStyle cap) {
        QPainterPathStroker stroker;
        stroker.setWidth(width);
        stroker.setCapStyle(cap);
        stroker.setJoinStyle(Qt::RoundJoin);
        QPainterPath o = stroker.createStroke(p);
        o.setFillRule(Qt::WindingFill);
        return o.simplified();
    }

private:
    static double signedArea(const QPolygonF& p) {
        double a = 0;
        for (qsizetype i = 0; i < p.size(); ++i) {
            const QPointF& u = p[i];
            const QPointF& v = p[(i + 1) % p.size()];
            a += u.x() * v.y() - v.x() * u.y();
        }
        return a / 2.0;
    }
    // A point just inside the contour next to its first edge, off every vertex of the contours.
    static QPointF interiorProbe(const QPolygonF& p) {
        for (qsizetype i = 0; i + 1 < p.size(); ++i) {
            const QPointF a = p[i], b = p[i + 1];
            const QPointF mid = (a + b) / 2.0;
            QPointF normal(-(b.y() - a.y()), b.x() - a.x());
            const double len = std::hypot(normal.x(), normal.y());
            if (len < 1e-6) continue;
            normal /= len;
            for (double side : {1.0, -1.0}) {
                const QPointF probe = mid + normal * side * 0.5;
                if (p.containsPoint(probe, Qt::OddEvenFill)) return probe;
            }
        }
        return p.front();
    }

    QPainterPath shape_;
};

QPainterPath line(double x1, double y1, double x2, double y2) {
    QPainterPath p;
    p.moveTo(x1, y1);
    p.lineTo(x2, y2);
    return p;
}
QPainterPath poly(std::initializer_list<QPointF> points, bool close = false) {
    QPainterPath p;
    bool first = true;
    for (const auto& pt : points) {
        if (first)
            p.moveTo(pt);
        else
            p.lineTo(pt);
        first = false;
    }
    if (close) p.closeSubpath();
    return p;
}
QPainterPath ellipse(double cx, double cy, double rx, double ry) {
    QPainterPath p;
    p.addEllipse(QPointF(cx, cy), rx, ry);
    return p;
}
QPainterPath circle(double cx, double cy, double r) { return ellipse(cx, cy, r, r); }
QPainterPath roundRect(double x, double y, double w, double h, double r) {
    QPainterPath p;
    p.addRoundedRect(QRectF(x, y, w, h), r, r);
    return p;
}
QPainterPath rect(double x, double y, double w, double h) {
    QPainterPath p;
    p.addRect(QRectF(x, y, w, h));
    return p;
}
QPainterPath shieldOutline() {
    QPainterPath p;
    p.moveTo(12, 2.5);
    p.lineTo(19.5, 5.5);
    p.lineTo(19.5, 11);
    p.cubicTo(19.5, 16, 16.2, 19.6, 12, 21.5);
    p.cubicTo(7.8, 19.6, 4.5, 16, 4.5, 11);
    p.lineTo(4.5, 5.5);
    p.closeSubpath();
    return p;
}
// A four-pointed star with concave sides.
QPainterPath star4(double cx, double cy, double r) {
    const double k = r * 0.16;
    QPainterPath p;
    p.moveTo(cx, cy - r);
    p.quadTo(cx + k, cy - k, cx + r, cy);
    p.quadTo(cx + k, cy + k, cx, cy + r);
    p.quadTo(cx - k, cy + k, cx - r, cy);
    p.quadTo(cx - k, cy - k, cx, cy - r);
    p.closeSubpath();
    return p;
}
void chevron(Glyph& g, QPointF a, QPointF b, QPointF c) { g.stroke(poly({a, b, c})); }
void arrowHead(Glyph& g, const QPainterPath& along) {
    const QPointF end = along.pointAtPercent(1.0);
    const QPointF before = along.pointAtPercent(0.97);
    QPointF dir = end - before;
    const double len = std::hypot(dir.x(), dir.y());
    if (len <= 0) return;
    dir /= len;
    const QPointF perp(-dir.y(), dir.x());
    g.fill(poly({end + dir * 2.6, end + perp * 3.0 - dir * 0.6, end - perp * 3.0 - dir * 0.6}, true));
}

using Builder = std::function<void(Glyph&)>;

const std::map<std::string, Builder, std::less<>>& table() {
    static const std::map<std::string, Builder, std::less<>> glyphs = {
        {"circle", [](Glyph& g) { g.stroke(circle(12, 12, 9)); }},
        {"checkmark",
         [](Glyph& g) {
             g.stroke(poly({{5, 12.5}, {10, 17.5}, {19, 6.5}}));
         }},
        {"xmark",
         [](Glyph& g) {
             g.stroke(line(6, 6, 18, 18));
             g.stroke(line(18, 6, 6, 18));
         }},
        {"chevron.right",
         [](Glyph& g) {
             chevron(g, {9, 5}, {16, 12}, {9, 19});
         }},
        {"chevron.left",
         [](Glyph& g) {
             chevron(g, {15, 5}, {8, 12}, {15, 19});
         }},
        {"chevron.up",
         [](Glyph& g) {
             chevron(g, {5, 15.5}, {12, 8.5}, {19, 15.5});
         }},
        {"chevron.down",
         [](Glyph& g) {
             chevron(g, {5, 8.5}, {12, 15.5}, {19, 8.5});
         }},
        {"info.circle",
         [](Glyph& g) {
             g.stroke(circle(12, 12, 9.5));
             g.fill(circle(12, 7.6, 0.6 + g.w * 0.45));
             g.stroke(line(12, 11, 12, 17));
         }},
        {"ellipsis.circle",
         [](Glyph& g) {
             g.stroke(circle(12, 12, 9.5));
             for (double x : {7.5, 12.0, 16.5}) g.fill(circle(x, 12, 1.0 + g.w * 0.25));
         }},
        {"pause.circle",
         [](Glyph& g) {
             g.stroke(circle(12, 12, 9.5));
             g.stroke(line(9.7, 8.5, 9.7, 15.5));
             g.stroke(line(14.3, 8.5, 14.3, 15.5));
         }},
        {"checkmark.circle.fill",
         [](Glyph& g) {
             g.fill(circle(12, 12, 10.5));
             g.cutStroke(poly({{7.5, 12.3}, {10.8, 15.5}, {16.5, 8.7}}), g.w);
         }},
        {"arrow.clockwise.circle",
         [](Glyph& g) {
             g.stroke(circle(12, 12, 9.5));
             QPainterPath arc;
             arc.arcMoveTo(QRectF(7, 7, 10, 10), 110);
             arc.arcTo(QRectF(7, 7, 10, 10), 110, -300);
             g.stroke(arc, g.w * 0.9);
             arrowHead(g, arc);
         }},
        {"shield.slash",
         [](Glyph& g) {
             g.stroke(shieldOutline());
             g.cutStroke(line(3.5, 3.5, 20.5, 20.5), g.w * 3.2);
             g.stroke(line(3.5, 3.5, 20.5, 20.5));
         }},
        {"shield.lefthalf.filled",
         [](Glyph& g) {
             g.stroke(shieldOutline());
             g.fill(shieldOutline().intersected(rect(0, 0, 12, 24)));
         }},
        {"exclamationmark.triangle.fill",
         [](Glyph& g) {
             const auto tri = poly({{12, 3.5}, {21.5, 20}, {2.5, 20}}, true);
             g.fill(tri);
             g.stroke(tri, 2.4);
             g.cutStroke(line(12, 8.8, 12, 13.8), std::max(2.0, g.w));
             g.cut(circle(12, 17.0, std::max(1.15, g.w * 0.6)));
         }},
        {"hourglass",
         [](Glyph& g) {
             g.stroke(line(6, 3, 18, 3));
             g.stroke(line(6, 21, 18, 21));
             g.stroke(poly({{7.5, 3}, {7.5, 6.5}, {12, 12}, {7.5, 17.5}, {7.5, 21}}));
             g.stroke(poly({{16.5, 3}, {16.5, 6.5}, {12, 12}, {16.5, 17.5}, {16.5, 21}}));
             g.fill(poly({{9, 20}, {15, 20}, {12, 16.5}}, true));
         }},
        {"cpu",
         [](Glyph& g) {
             g.stroke(roundRect(6, 6, 12, 12, 2));
             g.fill(roundRect(9.5, 9.5, 5, 5, 1));
             for (double i : {9.0, 12.0, 15.0}) {
                 g.stroke(line(i, 2.5, i, 6), g.w * 0.8, Qt::FlatCap);
                 g.stroke(line(i, 18, i, 21.5), g.w * 0.8, Qt::FlatCap);
                 g.stroke(line(2.5, i, 6, i), g.w * 0.8, Qt::FlatCap);
                 g.stroke(line(18, i, 21.5, i), g.w * 0.8, Qt::FlatCap);
             }
         }},
        {"arrow.left.arrow.right",
         [](Glyph& g) {
             g.stroke(line(3, 8, 20, 8));
             g.stroke(poly({{16, 4}, {20, 8}, {16, 12}}));
             g.stroke(line(21, 16, 4, 16));
             g.stroke(poly({{8, 12}, {4, 16}, {8, 20}}));
         }},
        {"link",
         [](Glyph& g) {
             for (QPointF c : {QPointF(8.6, 15.4), QPointF(15.4, 8.6)}) {
                 QTransform t;
                 t.translate(c.x(), c.y());
                 t.rotate(-45);
                 g.stroke(t.map(roundRect(-6, -3.2, 12, 6.4, 3.2)));
             }
         }},
        {"network",
         [](Glyph& g) {
             g.stroke(circle(12, 12, 9.5));
             g.stroke(ellipse(12, 12, 4, 9.5));
             g.stroke(line(2.5, 12, 21.5, 12));
             const double half = std::sqrt(9.5 * 9.5 - 5.0 * 5.0);
             g.stroke(line(12 - half, 7, 12 + half, 7));
             g.stroke(line(12 - half, 17, 12 + half, 17));
         }},
        {"chart.bar",
         [](Glyph& g) {
             g.stroke(roundRect(4, 13, 4, 8, 1));
             g.stroke(roundRect(10, 8, 4, 13, 1));
             g.stroke(roundRect(16, 4, 4, 17, 1));
         }},
        {"icloud.and.arrow.up",
         [](Glyph& g) {
             QPainterPath cloud = circle(7.5, 14, 4.5)
                                      .united(circle(12.5, 10.5, 5.5))
                                      .united(circle(17.5, 14.5, 4))
                                      .united(rect(7.5, 14.5, 10, 4));
             g.stroke(cloud.simplified());
             g.cutStroke(line(12, 17.5, 12, 11.5), g.w * 2.6);
             g.stroke(line(12, 17.5, 12, 11.5));
             g.stroke(poly({{9.4, 14.1}, {12, 11.5}, {14.6, 14.1}}));
         }},
        {"scope",
         [](Glyph& g) {
             g.stroke(circle(12, 12, 7));
             g.fill(circle(12, 12, 1.6));
             g.stroke(line(12, 2, 12, 6.5));
             g.stroke(line(12, 17.5, 12, 22));
             g.stroke(line(2, 12, 6.5, 12));
             g.stroke(line(17.5, 12, 22, 12));
         }},
        {"checkmark.seal.fill",
         [](Glyph& g) {
             QPainterPath seal;
             for (int i = 0; i < 24; ++i) {
                 const double a = i * std::numbers::pi / 12.0;
                 const double r = (i % 2 == 0) ? 10.5 : 8.9;
                 const QPointF p(12 + r * std::sin(a), 12 - r * std::cos(a));
                 if (i == 0)
                     seal.moveTo(p);
                 else
                     seal.lineTo(p);
             }
             seal.closeSubpath();
             g.fill(seal);
             g.stroke(seal, 1.2);
             g.cutStroke(poly({{8, 12.2}, {11, 15.2}, {16.2, 9.2}}), g.w);
         }},
        {"hand.raised.fill",
         [](Glyph& g) {
             const double f = 2.4 + g.w * 0.15;
             g.fill(roundRect(6.2, 10.5, 11.8, 11, 4));
             g.stroke(line(7.6, 6.2, 7.6, 14), f);
             g.stroke(line(10.6, 3.6, 10.6, 14), f);
             g.stroke(line(13.6, 4.0, 13.6, 14), f);
             g.stroke(line(16.6, 6.4, 16.6, 14), f);
             g.stroke(line(6.8, 17, 3.9, 12.6), f);
         }},
        {"moon.zzz",
         [](Glyph& g) {
             g.stroke(circle(10, 13.5, 8).subtracted(circle(14, 10, 6.5)).simplified());
             g.stroke(poly({{14.5, 2.5}, {18.5, 2.5}, {14.5, 6.5}, {18.5, 6.5}}), g.w * 0.8);
             g.stroke(poly({{19.5, 9}, {22, 9}, {19.5, 11.5}, {22, 11.5}}), g.w * 0.7);
         }},
        {"terminal",
         [](Glyph& g) {
             g.stroke(roundRect(2.5, 4, 19, 16, 3));
             g.stroke(poly({{6.5, 9}, {9.5, 12}, {6.5, 15}}));
             g.stroke(line(11.5, 15.5, 16, 15.5));
         }},
        {"bolt.fill",
         [](Glyph& g) {
             const auto bolt = poly({{14, 2}, {5, 13.5}, {11, 13.5}, {9.5, 22}, {19, 10}, {13, 10}, {15, 2}}, true);
             g.fill(bolt);
             g.stroke(bolt, 1.0);
         }},
        {"arrow.up.forward.app",
         [](Glyph& g) {
             g.stroke(roundRect(3, 5, 16, 16, 3.5));
             g.cut(rect(11.5, 0, 13, 13.5));
             g.stroke(line(10, 14, 20, 4));
             g.stroke(poly({{13.5, 4}, {20, 4}, {20, 10.5}}));
         }},
        {"macwindow",
         [](Glyph& g) {
             g.stroke(roundRect(2.5, 4, 19, 16, 2.5));
             g.stroke(line(2.5, 8.5, 21.5, 8.5));
         }},
        {"menubar.rectangle",
         [](Glyph& g) {
             g.stroke(roundRect(2.5, 4, 19, 16, 2.5));
             g.fill(roundRect(2.5, 4, 19, 16, 2.5).intersected(rect(0, 0, 24, 8.5)));
         }},
        {"gearshape.fill",
         [](Glyph& g) {
             QPainterPath gear = circle(12, 12, 7.6);
             for (int i = 0; i < 8; ++i) {
                 QTransform t;
                 t.translate(12, 12);
                 t.rotate(i * 45.0);
                 gear = gear.united(t.map(roundRect(-1.9, -10.6, 3.8, 5, 1.1)));
             }
             g.fill(gear.simplified());
             g.cut(circle(12, 12, 3.1));
         }},
        {"sparkles",
         [](Glyph& g) {
             g.fill(star4(9.5, 13.5, 8));
             g.fill(star4(18.5, 5.5, 3.6));
             g.fill(star4(19, 18, 2.6));
         }},
        {"waveform.path.ecg",
         [](Glyph& g) {
             g.stroke(poly({{2, 12}, {7, 12}, {9, 7}, {12, 18}, {15, 4}, {17, 12}, {22, 12}}));
         }},
        {"velko.mark",
         [](Glyph& g) {
             g.stroke(shieldOutline());
             g.stroke(poly({{8.2, 8}, {12, 15.8}, {15.8, 8}}));
         }},
    };
    return glyphs;
}

QPainterPath buildGlyph(std::string_view name, Weight weight) {
    const auto& glyphs = table();
    auto it = glyphs.find(name);
    if (it == glyphs.end()) return {};
    Glyph g(strokeWidth(weight));
    it->second(g);
    return g.result();
}

// Building a glyph runs path operations; each (name, weight) is built once and kept.
QPainterPath gridGlyph(std::string_view name, Weight weight) {
    static std::mutex mutex;
    static std::map<std::pair<std::string, Weight>, QPainterPath> cache;
    std::lock_guard lock(mutex);
    auto key = std::make_pair(std::string(name), weight);
    auto it = cache.find(key);
    if (it == cache.end()) it = cache.emplace(std::move(key), buildGlyph(name, weight)).first;
    return it->second;
}

}  // namespace

const std::vector<std::string>& names() {
    static const std::vector<std::string> all = [] {
        std::vector<std::string> out;
        for (const auto& [name, _] : table()) out.push_back(name);
        return out;
    }();
    return all;
}

bool has(std::string_view name) { return table().count(name) > 0; }

double boxSize(double pointSize) { return 1.2 * pointSize; }

double strokeWidth(Weight weight) {
    switch (weight) {
        case Weight::ultraLight: return 0.9;
        case Weight::thin: return 1.1;
        case Weight::light: return 1.4;
        case Weight::regular: return 1.7;
        case Weight::medium: return 2.0;
        case Weight::semibold: return 2.3;
        case Weight::bold: return 2.6;
        case Weight::heavy: return 2.9;
        case Weight::black: return 3.2;
    }
    return 1.7;
}

QPainterPath path(std::string_view name, double pointSize, Weight weight) {
    QPainterPath grid = gridGlyph(name, weight);
    if (grid.isEmpty()) return grid;
    const double scale = boxSize(pointSize) / 24.0;
    QPainterPath out = QTransform::fromScale(scale, scale).map(grid);
    out.setFillRule(Qt::WindingFill);
    return out;
}

void draw(QPainter& painter, std::string_view name, QPointF centre, double pointSize, Weight weight,
          const QColor& colour) {
    QPainterPath glyph = path(name, pointSize, weight);
    if (glyph.isEmpty()) return;
    const double half = boxSize(pointSize) / 2.0;
    glyph.translate(centre.x() - half, centre.y() - half);
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.setPen(Qt::NoPen);
    painter.setBrush(colour);
    painter.drawPath(glyph);
    painter.restore();
}

QImage image(std::string_view name, double pointSize, Weight weight, const QColor& colour, double devicePixelRatio) {
    const double side = boxSize(pointSize);
    const int px = std::max(1, static_cast<int>(std::ceil(side * devicePixelRatio)));
    QImage img(px, px, QImage::Format_ARGB32_Premultiplied);
    img.setDevicePixelRatio(devicePixelRatio);
    img.fill(Qt::transparent);
    QPainter painter(&img);
    draw(painter, name, QPointF(side / 2.0, side / 2.0), pointSize, weight, colour);
    return img;
}

}  // namespace velko::viewkit::Symbols
