#pragma once
// The notch panel's small drawn pieces: the brand shape of an agent tool's mark, the tool's
// tile, the tab pill, the pulse dot and the blur-fade of the open panel's content.
#include "LocalAgents/BrandMarks.generated.hpp"
#include "Notch/NotchModel.hpp"
#include "Notch/NotchPieces.hpp"
#include "velko/platform/Graphics.hpp"

#include <velko/viewkit/Fonts.hpp>
#include <velko/viewkit/Motion.hpp>

#include <QAbstractButton>
#include <QColor>
#include <QImage>
#include <QPainterPath>
#include <QRegion>
#include <QRectF>
#include <QString>
#include <QWidget>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace velko::agent {

// A path of ours as Qt draws it, filled with the nonzero rule.
QPainterPath toPainterPath(const platform::graphics::Path& path);
// The whole pixels a filled path covers the centres of (for masks, which have no partial pixels).
QRegion pixelRegion(const QPainterPath& path);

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

// One clickable tab of the open panel's tab bar: a symbol, the title and an optional dot, on a
// capsule that shows only when the tab is the current one. The whole capsule takes clicks.
// Accessibility announces it as a button, and the current one as selected.
class TabPill : public QAbstractButton, public notch::AnnouncedButton {
    Q_OBJECT
public:
    TabPill(QString title, std::string icon, std::optional<QColor> dot, bool selected, std::function<void()> action,
            QWidget* parent = nullptr);
    QSize sizeHint() const override;
    bool selected() const { return selected_; }
    void setSelected(bool selected);
    const std::optional<QColor>& dotColour() const { return dot_; }
    void setDotColour(std::optional<QColor> dot);
    QColor foreground() const;
    bool selectable() const override { return true; }
    bool announcedSelected() const override { return selected_; }

    static constexpr double spacing = 5, horizontalPadding = 10, verticalPadding = 5, dotSide = 5;
    static viewkit::FontSpec iconFont() { return {10, viewkit::Weight::semibold}; }
    static viewkit::FontSpec titleFont() { return {11.5, viewkit::Weight::semibold}; }

protected:
    void paintEvent(QPaintEvent*) override;
    bool hitButton(const QPoint& pos) const override;

private:
    QPainterPath capsule() const;

    std::string icon_;
    std::optional<QColor> dot_;
    bool selected_;  // the parent says which tab is selected; a click alone changes nothing
};

// A dot in the accent colour that breathes for as long as it is shown: from 60 % size at half
// opacity to full size and opacity and back, 0.9 s each way. It takes the frame its parent gives.
class PulseDot : public QWidget {
    Q_OBJECT
public:
    explicit PulseDot(viewkit::FrameClock& clock, QWidget* parent = nullptr);
    bool on() const { return on_; }
    double scale() const { return 0.6 + 0.4 * progress_.value(); }
    double opacity() const { return 0.5 + 0.5 * progress_.value(); }

protected:
    void showEvent(QShowEvent*) override;
    void paintEvent(QPaintEvent*) override;

private:
    bool on_ = false;
    viewkit::Animated<double> progress_;
    platform::Subscription repaint_;
};

// Blurs, scales (towards the top centre) and fades a view's content; the open panel's content
// comes and goes between (8, 0.96, 0) and (0, 1, 1).
struct BlurFade {
    double blur = 0;
    double scale = 1;
    double opacity = 1;

    static constexpr BlurFade active() { return {8, 0.96, 0}; }
    static constexpr BlurFade identity() { return {0, 1, 1}; }
    // The content drawn as the modifier draws it, on an image of the same size.
    QImage apply(const QImage& content) const;
};

}  // namespace velko::agent
