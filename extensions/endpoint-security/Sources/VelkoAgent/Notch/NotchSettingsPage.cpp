#include "Notch/NotchSettingsPage.hpp"

#include <QAccessible>

#include "Status/StatusPopoverView.hpp"

#include <velko/viewkit/Symbols.hpp>

#include <QCoreApplication>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>

namespace velko::agent {

using viewkit::Weight;
using namespace notch;

// MARK: switch

NotchSwitch::NotchSwitch(bool isOn, viewkit::FrameClock& clock, QWidget* parent)
    : QWidget(parent), on_(isOn), position_(clock, isOn ? 1.0 : 0.0) {
    setAttribute(Qt::WA_TranslucentBackground);
    setFixedSize(kWidth, kHeight);
    repaint_ = position_.onChange([this] { update(); });
}

void NotchSwitch::setOn(bool on, std::optional<viewkit::Animation> animation) {
    on_ = on;
    const double target = on ? 1.0 : 0.0;
    if (position_.target() == target) return;  // there already, or on its way
    position_.set(target, animation);
}

QRectF NotchSwitch::knobRect() const {
    const double side = kHeight - 2.0 * kKnobInset;
    // A spring may overshoot a little; the knob stays inside the capsule.
    const double t = std::clamp(position(), 0.0, 1.0);
    const double x = kKnobInset + t * (kWidth - 2.0 * kKnobInset - side);
    return {x, double(kKnobInset), side, side};
}

QColor NotchSwitch::capsuleColour() const {
    const QColor off = white(0.18), on = accent();
    const double t = std::clamp(position(), 0.0, 1.0);
    const auto mix = [t](double a, double b) { return float(a + (b - a) * t); };
    return QColor::fromRgbF(mix(off.redF(), on.redF()), mix(off.greenF(), on.greenF()), mix(off.blueF(), on.blueF()),
                            mix(off.alphaF(), on.alphaF()));
}

void NotchSwitch::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing, true);
    p.setPen(Qt::NoPen);
    const QRectF r(0, 0, kWidth, kHeight);
    p.setBrush(capsuleColour());
    p.drawRoundedRect(r, r.height() / 2, r.height() / 2);
    const QRectF knob = knobRect();
    p.setBrush(QColor::fromRgbF(0, 0, 0, 0.25f));  // the shadow: radius 1, one point down
    p.drawEllipse(knob.translated(0, 1).adjusted(-0.5, -0.5, 0.5, 0.5));
    p.setBrush(Qt::white);
    p.drawEllipse(knob);
}

// MARK: row

SettingRow::SettingRow(const QString& title, const QString& detail, platform::Observable<bool>& isOn,
                       viewkit::FrameClock& clock, QWidget* parent)
    : PlainButton(
          [this] {
              // The switch moves with the spring; the assignment then finds it already on its way.
              const bool next = !isOn_.get();
              present(next, viewkit::Animation{NotchMotion::settle()});
              isOn_ = next;
          },
          std::nullopt, parent),
      isOn_(isOn) {
    announceAsButton();
    setCheckable(true);
    setAutoExclusive(false);
    auto* h = hstack(this, 12, QMargins(0, 7, 0, 7));
    auto* texts = vstack(1);
    texts->addWidget(notch::text(title, sys(12, Weight::medium), Qt::white));
    texts->addWidget(notch::text(detail, sys(10), secondary()));
    h->addLayout(texts, 1);
    h->addSpacing(8);
    switch_ = new NotchSwitch(isOn.get(), clock);
    h->addWidget(switch_, 0, Qt::AlignVCenter);
    setAccessibleName(title);
    present(isOn.get(), std::nullopt);
    // A change made elsewhere (another view, the preferences) shows at once.
    follow_ = isOn.subscribe([this](const bool& on) { present(on, std::nullopt); });
}

void SettingRow::present(bool on, std::optional<viewkit::Animation> animation) {
    // The row's own checked state mirrors the setting; a click never flips it by itself.
    QSignalBlocker quiet(this);
    setChecked(on);
    // Also as the description, which every screen reader on the desktop reads out.
    setAccessibleDescription(accessibilityValue());
    switch_->setOn(on, animation);
    QAccessibleValueChangeEvent changed(this, accessibilityValue());
    QAccessible::updateAccessibility(&changed);
}

// MARK: panel

const std::array<NotchSettingsPanel::Row, 3>& NotchSettingsPanel::rows() {
    static const std::array<Row, 3> table{{
        {"Show active agents in notch", "Platform logos and session counts under the camera while closed.",
         &NotchSettings::showAgents},
        {"Highlight working agents", "Counts under the camera turn orange while a session is working.",
         &NotchSettings::highlightWorking},
        {"Open on hover", "Hovering opens the notch. Off: hover peeks, click opens.", &NotchSettings::openOnHover},
    }};
    return table;
}

NotchSettingsPanel::NotchSettingsPanel(NotchSettings& settings, std::function<void()> exitToMenuBar,
                                       Environment environment, viewkit::FrameClock& clock, QWidget* parent)
    : QWidget(parent), exitToMenuBar_(std::move(exitToMenuBar)), env_(std::move(environment)) {
    setAttribute(Qt::WA_TranslucentBackground);
    auto* h = hstack(this, 10);
    h->addWidget(settingsCard(settings, clock), 1, Qt::AlignTop);
    h->addWidget(actionsCard(), 0, Qt::AlignTop);
}

QWidget* NotchSettingsPanel::settingsCard(NotchSettings& settings, viewkit::FrameClock& clock) {
    auto* card = new Plate(Fill::rounded(tile(), 14));
    card->setObjectName("settingsCard");
    auto* v = vstack(card, 2, QMargins(12, 6, 12, 6));
    for (std::size_t i = 0; i < rows().size(); ++i) {
        if (i > 0) v->addWidget(new viewkit::Divider(white(0.25 * 0.3)));
        const Row& r = rows()[i];
        rows_[i] =
            new SettingRow(QString::fromUtf8(r.title), QString::fromUtf8(r.detail), settings.*(r.setting), clock);
        v->addWidget(rows_[i]);
    }
    return card;
}

QWidget* NotchSettingsPanel::actionsCard() {
    auto* card = new Plate(Fill::rounded(tile(), 14));
    card->setObjectName("actionsCard");
    card->setFixedWidth(220);
    auto* v = vstack(card, 8, QMargins(12, 12, 12, 12));
    v->addWidget(caps(QStringLiteral("WHERE VELKO LIVES")));
    auto* where = new viewkit::TextView(
        QStringLiteral("In the notch. Approvals open here instead of as notifications."), sys(10.5), secondary());
    where->setWraps(true);
    v->addWidget(where);

    auto* move = new PlainButton(
        [this] {
            if (exitToMenuBar_) exitToMenuBar_();
        },
        Fill::capsule(accent()));
    move->setObjectName("moveToMenuBar");
    move->setText(QStringLiteral("Move to Menu Bar"));
    move->setFixedHeight(34);
    auto* m = hstack(move, 6);
    m->addStretch(1);
    m->addWidget(new viewkit::SymbolView("menubar.rectangle", 11, Weight::semibold, Qt::white), 0, Qt::AlignVCenter);
    m->addWidget(text(QStringLiteral("Move to Menu Bar"), sys(12, Weight::semibold), Qt::white), 0, Qt::AlignVCenter);
    m->addStretch(1);
    v->addWidget(move);

    auto* links = hstack(12);
    const auto link = [](const QString& title, std::function<void()> action) {
        auto* b = new PlainButton(std::move(action));
        b->setText(title);
        hstack(b, 0)->addWidget(text(title, sys(10.5, Weight::medium), secondary()));
        return b;
    };
    links->addWidget(link(QStringLiteral("Open Local Viewer"), [this] { openViewer(); }), 0, Qt::AlignVCenter);
    links->addStretch(1);
    links->addWidget(link(QStringLiteral("Quit"), [this] { quit(); }), 0, Qt::AlignVCenter);
    v->addLayout(links);
    return card;
}

void NotchSettingsPanel::openViewer() {
    if (env_.urls) env_.urls->open(StatusPopoverView::viewerURL);
}

void NotchSettingsPanel::quit() {
    if (env_.quit)
        env_.quit();
    else
        QCoreApplication::quit();
}

}  // namespace velko::agent
