#include "Notch/NotchPieces.hpp"

#include "ApprovalViews/ApprovalPromptCard.hpp"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QChildEvent>
#include <QPainter>
#include <QPainterPath>

namespace velko::agent::notch {

QColor colour(const NTok::Color& c) {
    return QColor::fromRgbF(float(c.red), float(c.green), float(c.blue), float(c.opacity));
}
QColor accent() { return colour(NTok::accent); }
QColor tile() { return colour(NTok::tile); }
QColor secondary() { return ApprovalColours::darkSecondary(); }
QColor white(double opacity) { return QColor::fromRgbF(1, 1, 1, float(opacity)); }
QColor tint(Tint t) {
    switch (t) {
        case Tint::white:
        case Tint::primary: return Qt::white;
        case Tint::secondary: return secondary();
        case Tint::idle: return viewkit::Palette::withOpacity(secondary(), 0.45);
        case Tint::accent: return accent();
        case Tint::green: return viewkit::Palette::green();
        case Tint::orange: return viewkit::Palette::orange();
        case Tint::red: return viewkit::Palette::red();
        case Tint::gray: return viewkit::Palette::gray();
    }
    return Qt::white;
}

viewkit::FontSpec sys(double size, viewkit::Weight weight) { return {size, weight, viewkit::Design::standard, false}; }
viewkit::FontSpec digits(viewkit::FontSpec font) {
    font.monospacedDigits = true;
    return font;
}
viewkit::FontSpec monospaced(viewkit::FontSpec font) {
    font.design = viewkit::Design::monospaced;
    return font;
}

QString qs(const std::string& text) { return QString::fromStdString(text); }

viewkit::TextView* text(const QString& t, const viewkit::FontSpec& font, const QColor& c) {
    auto* v = new viewkit::TextView(t, font, c);
    v->setMaxLines(1);
    return v;
}

viewkit::TextView* caps(const QString& title) {
    auto* t = text(title, sys(8.5, viewkit::Weight::semibold), secondary());
    t->setUpperCase(true);
    t->setTracking(0.5);
    return t;
}

void swapIn(QBoxLayout* layout, QWidget* current, QWidget* fresh, int index, Qt::Alignment alignment) {
    if (current) {
        delete layout->replaceWidget(current, fresh);
        viewkit::retire(current);
    } else {
        layout->insertWidget(index, fresh, 0, alignment);
    }
    fresh->show();
}

namespace {
template <typename Layout>
Layout* stack(QWidget* owner, int spacing, const QMargins& padding) {
    auto* l = owner ? new Layout(owner) : new Layout;
    l->setSpacing(spacing);
    l->setContentsMargins(padding);
    return l;
}
}  // namespace

QHBoxLayout* hstack(QWidget* owner, int spacing, const QMargins& padding) {
    return stack<QHBoxLayout>(owner, spacing, padding);
}
QVBoxLayout* vstack(QWidget* owner, int spacing, const QMargins& padding) {
    return stack<QVBoxLayout>(owner, spacing, padding);
}
QHBoxLayout* hstack(int spacing) { return stack<QHBoxLayout>(nullptr, spacing, {}); }
QVBoxLayout* vstack(int spacing) { return stack<QVBoxLayout>(nullptr, spacing, {}); }

void spacer(QBoxLayout* layout, int minimum) {
    if (minimum > 0) layout->addSpacing(minimum);
    layout->addStretch(1);
}

namespace {
QPainterPath shapeOf(const Fill& fill, const QRectF& r) {
    QPainterPath path;
    path.setFillRule(Qt::WindingFill);
    switch (fill.shape) {
        case Fill::Shape::rounded: path.addRoundedRect(r, fill.radius, fill.radius); break;
        case Fill::Shape::capsule: path.addRoundedRect(r, r.height() / 2, r.height() / 2); break;
        case Fill::Shape::circle: path.addEllipse(r); break;
    }
    return path;
}
}  // namespace

void paintFill(QWidget& widget, const Fill& fill) {
    QPainter p(&widget);
    p.setRenderHint(QPainter::Antialiasing, true);
    const QRectF r = QRectF(widget.rect());
    p.fillPath(shapeOf(fill, r), fill.colour);
    if (fill.stroke) {
        Fill inner = fill;
        inner.radius = std::max(0.0, fill.radius - 0.5);
        p.setPen(QPen(*fill.stroke, 1.0));
        p.setBrush(Qt::NoBrush);
        p.drawPath(shapeOf(inner, r.adjusted(0.5, 0.5, -0.5, -0.5)));
    }
}

Plate::Plate(Fill fill, QWidget* parent) : QWidget(parent), fill_(std::move(fill)) {
    setAttribute(Qt::WA_TranslucentBackground);
}

void Plate::setFill(Fill fill) {
    fill_ = std::move(fill);
    update();
}

void Plate::paintEvent(QPaintEvent*) { paintFill(*this, fill_); }

PlainButton::PlainButton(std::function<void()> action, std::optional<Fill> fill, QWidget* parent)
    : QAbstractButton(parent), fill_(std::move(fill)) {
    setAttribute(Qt::WA_TranslucentBackground);
    setFocusPolicy(Qt::NoFocus);
    setCursor(Qt::PointingHandCursor);
    connect(this, &QAbstractButton::clicked, this, [action = std::move(action)] {
        if (action) action();
    });
}

void PlainButton::describe(const QString& label, const QString& help) {
    if (!label.isEmpty()) setAccessibleName(label);
    help_ = help;
    setToolTip(viewkit::toolTip(help));
}

void PlainButton::paintEvent(QPaintEvent*) {
    if (fill_) paintFill(*this, *fill_);
}

void PlainButton::childEvent(QChildEvent* event) {
    if (event->added())
        if (auto* w = qobject_cast<QWidget*>(event->child())) w->setAttribute(Qt::WA_TransparentForMouseEvents, true);
    QAbstractButton::childEvent(event);
}

bool PlainButton::hitButton(const QPoint& pos) const { return rect().contains(pos); }

namespace {

class AnnouncedButtonAccessible : public QAccessibleWidget {
public:
    AnnouncedButtonAccessible(QAbstractButton* button, const AnnouncedButton* announced)
        : QAccessibleWidget(button, QAccessible::Button), announced_(announced) {}

    QAccessible::State state() const override {
        QAccessible::State s = QAccessibleWidget::state();
        s.checkable = false;
        s.checked = false;
        s.selectable = announced_->selectable();
        s.selected = announced_->selectable() && announced_->announcedSelected();
        return s;
    }
    QString text(QAccessible::Text t) const override {
        if (t == QAccessible::Value) return announced_->accessibleValue();
        if (t == QAccessible::Name && widget()->accessibleName().isEmpty()) return button()->text();
        return QAccessibleWidget::text(t);
    }
    int childCount() const override { return 0; }
    QAccessibleInterface* child(int) const override { return nullptr; }
    int indexOfChild(const QAccessibleInterface*) const override { return -1; }
    QStringList actionNames() const override { return {pressAction()}; }
    void doAction(const QString& action) override {
        if (action == pressAction()) button()->click();
    }
    QStringList keyBindingsForAction(const QString&) const override { return {}; }

private:
    QAbstractButton* button() const { return static_cast<QAbstractButton*>(widget()); }
    const AnnouncedButton* announced_;
};

QAccessibleInterface* announcedButtonFactory(const QString&, QObject* object) {
    auto* button = qobject_cast<QAbstractButton*>(object);
    if (!button) return nullptr;
    if (const auto* announced = dynamic_cast<const AnnouncedButton*>(object))
        return new AnnouncedButtonAccessible(button, announced);
    return nullptr;
}

}  // namespace

void AnnouncedButton::announceAsButton() {
    static const bool installed = (QAccessible::installFactory(&announcedButtonFactory), true);
    (void)installed;
}

}  // namespace velko::agent::notch
