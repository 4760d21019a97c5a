#pragma once
// The notch panel's small drawn pieces: the brand shape of an agent tool's mark and the tool's
// tile.
#include "BrandMarks.generated.hpp"
#include "velko/platform/Graphics.hpp"

#include <QPainterPath>
#include <QRectF>
#include <QString>
#include <QWidget>

#include <map>
#include <string>
#include <string_view>

namespace velko::agent {

// A path of ours as Qt draws it, filled with the nonzero rule.
QPainterPath toPainterPath(const platform::graphics::Path& path);

// One mark scaled to fit a rectangle (aspect ratio kept, centred). Parsed paths are cached by
// the mark's title for the life of the process; the cache is used on the main thread only.
struct BrandShape {
    const BrandMark& mark;

    QPainterPath path(const QRectF& rect) const;
    // The parsed path of a mark in its own view box, parsed once.
    static const platform::graphics::Path& parsed(const BrandMark& mark);
    static std::size_t cacheSize();
};

// The look of a tool's tile, worked out without drawing (so it can be checked without a screen).
struct BrandTileStyle {
    struct Rgba {
        double red, green, blue, opacity;
        bool operator==(const Rgba&) const = default;
    };
    const BrandMark* mark = nullptr;  // nothing: the letter is drawn
    Rgba plate;
    Rgba border;
    Rgba content;         // the mark's fill, or the letter's colour
    QString letter;       // the first character of the name, case unchanged (without a mark)
    double cornerRadius;  // size × 0.27
    double markSide;      // size × 0.6
    double letterSize;    // size × 0.46

    static BrandTileStyle of(std::string_view harness, const QString& name, double size);
};

// The square tile of an agent tool: a rounded plate, a hairline border and the tool's mark or
// the first letter of its name.
class BrandTile : public QWidget {
    Q_OBJECT
public:
    BrandTile(std::string harness, QString name, double size, QWidget* parent = nullptr);
    QSize sizeHint() const override;
    const BrandTileStyle& style() const { return style_; }

protected:
    void paintEvent(QPaintEvent*) override;

private:
    std::string harness_;
    QString name_;
    double size_;
    BrandTileStyle style_;
};

}  // namespace velko::agent
