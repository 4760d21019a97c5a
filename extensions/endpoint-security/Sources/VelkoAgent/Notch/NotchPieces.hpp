#pragma once
// What the open notch panel's pages are built from: the colours of the dark surface, fonts,
// box layouts, plates (a rounded rectangle, capsule or circle painted behind a layout) and plain
// buttons whose whole plate takes clicks. Main thread.
#include "Notch/NotchContent.hpp"
#include "Notch/NotchModel.hpp"

#include <velko/viewkit/Fonts.hpp>
#include <velko/viewkit/Widgets.hpp>

#include <QAbstractButton>
#include <QBoxLayout>
#include <QColor>
#include <QString>
#include <QWidget>

#include <functional>
#include <optional>
#include <string>

namespace velko::agent::notch {

QColor colour(const NTok::Color& c);
QColor accent();     // NTok::accent
QColor tile();       // NTok::tile
QColor secondary();  // the secondary style on the dark surface
QColor white(double opacity = 1.0);
QColor tint(Tint tint);

viewkit::FontSpec sys(double size, viewkit::Weight weight = viewkit::Weight::regular);
viewkit::FontSpec digits(viewkit::FontSpec font);      // with monospaced digits
viewkit::FontSpec monospaced(viewkit::FontSpec font);  // the monospaced design

QString qs(const std::string& text);

// Data or fixed text on one line (with an ellipsis when it is cut), drawn as plain text.
viewkit::TextView* text(const QString& text, const viewkit::FontSpec& font, const QColor& colour);
inline viewkit::TextView* text(const std::string& t, const viewkit::FontSpec& font, const QColor& colour) {
    return text(qs(t), font, colour);
}
// The small header of a card: upper case, 8.5 pt semibold, tracking 0.5, secondary.
viewkit::TextView* caps(const QString& title);

QHBoxLayout* hstack(QWidget* owner, int spacing, const QMargins& padding = {});
QVBoxLayout* vstack(QWidget* owner, int spacing, const QMargins& padding = {});
QHBoxLayout* hstack(int spacing);
QVBoxLayout* vstack(int spacing);
// A spacer that never shrinks below `minimum`.
void spacer(QBoxLayout* layout, int minimum = 0);

// Puts `fresh` where `current` stands in the layout, or at `index` when there is none yet (-1:
// at the end); takes `current` out with viewkit::retire(), and shows `fresh`.
void swapIn(QBoxLayout* layout, QWidget* current, QWidget* fresh, int index, Qt::Alignment alignment = {});

// A shape filled behind whatever the widget holds, optionally with a hairline drawn inside its
// border.
struct Fill {
    enum class Shape { rounded, capsule, circle };
    Shape shape = Shape::rounded;
    QColor colour;
    double radius = 0;  // rounded only
    std::optional<QColor> stroke;

    static Fill rounded(QColor colour, double radius) { return {Shape::rounded, colour, radius, std::nullopt}; }
    static Fill capsule(QColor colour) { return {Shape::capsule, colour, 0, std::nullopt}; }
    static Fill circle(QColor colour) { return {Shape::circle, colour, 0, std::nullopt}; }
};
void paintFill(QWidget& widget, const Fill& fill);

class Plate : public QWidget {
    Q_OBJECT
public:
    explicit Plate(Fill fill, QWidget* parent = nullptr);
    const Fill& fill() const { return fill_; }
    void setFill(Fill fill);

protected:
    void paintEvent(QPaintEvent*) override;

private:
    Fill fill_;
};

// A button in the plain style: it draws only its plate (if any) and the widgets of its layout.
// Its children take no mouse events, so a click anywhere on its rectangle (on the spacing
// between its texts too) runs the action.
class PlainButton : public QAbstractButton {
    Q_OBJECT
public:
    explicit PlainButton(std::function<void()> action, std::optional<Fill> fill = std::nullopt,
                         QWidget* parent = nullptr);
    // Accessibility label and the escaped tool tip (help text); empty leaves them unset.
    void describe(const QString& label, const QString& help = {});
    const QString& help() const { return help_; }

protected:
    void paintEvent(QPaintEvent*) override;
    void childEvent(QChildEvent* event) override;
    bool hitButton(const QPoint& pos) const override;

private:
    std::optional<Fill> fill_;
    QString help_;
};

// What a drawn button tells accessibility beyond its name: a value (a switch row's "On" or
// "Off") and whether it is the selected one of its group (a tab). Such a button is announced as
// a plain button, never as a checked toggle, with that value and selected state; its children
// are not announced. The widget derives from this as well as from QAbstractButton, and calls
// announceAsButton() in its constructor.
class AnnouncedButton {
public:
    virtual ~AnnouncedButton() = default;
    virtual QString accessibleValue() const { return {}; }
    virtual bool selectable() const { return false; }
    virtual bool announcedSelected() const { return false; }

protected:
    static void announceAsButton();
};

}  // namespace velko::agent::notch
