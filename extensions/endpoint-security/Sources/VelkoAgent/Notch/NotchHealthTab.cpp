#include "Notch/NotchHealthTab.hpp"

#include "Notch/NotchPieces.hpp"
#include "Status/StatusPopoverView.hpp"
#include "Status/StatusPresentation.hpp"

#include <velko/viewkit/Symbols.hpp>
#include <velko/viewkit/Widgets.hpp>

#include <QGridLayout>
#include <QPainter>

namespace velko::agent {

using viewkit::Weight;
using namespace notch;

namespace {

// The overall health's symbol on a circle of its colour at 16 %.
class HealthMark : public QWidget {
public:
    HealthMark(std::string symbol, QColor colour) : symbol_(std::move(symbol)), colour_(colour) {
        setFixedSize(28, 28);
        setAttribute(Qt::WA_TranslucentBackground);
        setProperty("symbol", qs(symbol_));
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing, true);
        p.setPen(Qt::NoPen);
        p.setBrush(viewkit::Palette::withOpacity(colour_, 0.16));
        p.drawEllipse(QRectF(rect()));
        viewkit::Symbols::draw(p, symbol_, QRectF(rect()).center(), 12, Weight::semibold, colour_);
    }

private:
    std::string symbol_;
    QColor colour_;
};

// A card: a tile-coloured rounded plate padded 11 on every side, its rows from the top.
Plate* card(const char* name, int spacing, QVBoxLayout** body) {
    auto* c = new Plate(Fill::rounded(tile(), 14));
    c->setObjectName(name);
    *body = vstack(c, spacing, QMargins(11, 11, 11, 11));
    return c;
}

QWidget* metricRow(const HealthMetric& m) {
    auto* w = new QWidget;
    w->setObjectName(qs("metric:" + m.label));
    auto* r = hstack(w, 6);
    r->addWidget(text(m.label, sys(10.5), secondary()), 0, Qt::AlignVCenter);
    r->addStretch(1);
    r->addWidget(text(m.value, digits(sys(10.5, Weight::medium)), tint(m.valueTint)), 0, Qt::AlignVCenter);
    return w;
}

}  // namespace

// MARK: lane cell

LaneCell::LaneCell(const LaneCellContent& cell, QWidget* parent) : QWidget(parent), cell_(cell) {
    setAttribute(Qt::WA_TranslucentBackground);
    setObjectName(qs("lane:" + cell.key));
    // The grid gives both columns the same width, whatever the names' lengths.
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    auto* h = hstack(this, 6);
    auto* icon = new viewkit::SymbolView(cell.symbol, 9.5, Weight::medium, tint(cell.tone));
    icon->setFrameWidth(12);
    auto* iconColumn = vstack(0);
    iconColumn->addSpacing(1);
    iconColumn->addWidget(icon);
    iconColumn->addStretch(1);
    h->addLayout(iconColumn);
    auto* lines = vstack(0);
    auto* top = hstack(4);
    auto* name = text(cell.displayName, sys(10.5), Qt::white);
    name->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    top->addWidget(name, 1, Qt::AlignVCenter);
    top->addSpacing(2);
    top->addWidget(text(cell.countText, monospaced(sys(10, Weight::medium)), tint(cell.countTint)), 0,
                   Qt::AlignVCenter);
    lines->addLayout(top);
    if (cell.lossCaption) {
        auto* caption = text(*cell.lossCaption, sys(8.5), viewkit::Palette::red());
        caption->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
        lines->addWidget(caption);
    }
    h->addLayout(lines, 1);
    setToolTip(viewkit::toolTip(qs(cell.help)));
}

// MARK: flow pills

FlowPills::FlowPills(const std::vector<FlowPill>& items, QWidget* parent) : QWidget(parent) {
    setAttribute(Qt::WA_TranslucentBackground);
    auto* v = vstack(this, 4);
    for (const auto& row : rowsOf(items, 3)) {
        auto* r = hstack(4);
        for (const auto& item : row) {
            auto* pill = new Plate(Fill::rounded(white(0.07), 5));
            pill->setObjectName(qs("pill:" + item.label));
            pill->setProperty("on", item.on);
            auto* p = hstack(pill, 3, QMargins(5, 2, 5, 3));
            auto* dot = new Plate(Fill::circle(item.on ? viewkit::Palette::green() : viewkit::Palette::red()));
            dot->setFixedSize(5, 5);
            p->addWidget(dot, 0, Qt::AlignVCenter);
            // Never cut: a pill is as wide as its label.
            p->addWidget(
                new viewkit::TextView(qs(item.label), sys(9.5), item.on ? QColor(Qt::white) : viewkit::Palette::red()),
                0, Qt::AlignVCenter);
            r->addWidget(pill);
        }
        r->addStretch(1);
        v->addLayout(r);
    }
}

// MARK: panel

HealthPanel::HealthPanel(StatusPoller& poller, QWidget* parent) : QWidget(parent), poller_(poller) {
    setAttribute(Qt::WA_TranslucentBackground);
    auto* h = hstack(this, kSpacing);
    h->setSizeConstraint(QLayout::SetMinimumSize);
    observation_ = std::make_unique<viewkit::Observation>(this, [this] { refresh(); });
    // The poller announces each step that assigned its fields once, after all of them.
    observation_->on(poller_.changed);
    refresh();
}

HealthPanel::~HealthPanel() = default;

std::string HealthPanel::duration(std::int64_t seconds) { return formatDuration(seconds); }

QWidget* HealthPanel::header(const QString& title, const std::optional<QString>& trailing) {
    auto* w = new QWidget;
    w->setObjectName("header:" + title);
    auto* r = hstack(w, 6);
    r->addWidget(caps(title), 0, Qt::AlignVCenter);
    r->addStretch(1);
    if (trailing) r->addWidget(text(*trailing, sys(9.5), secondary()), 0, Qt::AlignVCenter);
    return w;
}

void HealthPanel::refresh() {
    HealthContent next = healthContent(poller_);
    if (built_ && next == content_) return;  // the same cells: nothing to redraw
    content_ = std::move(next);
    built_ = true;
    for (QWidget* c : cards_) delete c;
    cards_ = {statusCard(), captureCard(), deliveryCard()};
    auto* h = static_cast<QHBoxLayout*>(layout());
    h->addWidget(cards_[0]);
    h->addWidget(cards_[1], 1);
    h->addWidget(cards_[2]);
    updateGeometry();
}

QWidget* HealthPanel::statusCard() {
    const HealthStatusCard& s = content_.status;
    const QColor colour = tint(s.colour);
    QVBoxLayout* v = nullptr;
    auto* c = card("statusCard", 8, &v);
    c->setFixedWidth(kStatusWidth);

    auto* head = hstack(8);
    head->addWidget(new HealthMark(s.symbol, colour), 0, Qt::AlignVCenter);
    auto* names = vstack(0);
    names->addWidget(text(QStringLiteral("Velko"), sys(13, Weight::semibold), Qt::white));
    names->addWidget(text(s.label, sys(10, Weight::medium), colour));
    head->addLayout(names, 1);
    v->addLayout(head);

    auto* spark = new Sparkline;
    spark->setObjectName("sparkline");
    spark->setMinimumWidth(0);
    spark->setMaximumWidth(QWIDGETSIZE_MAX);
    spark->setFixedHeight(22);
    spark->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    spark->setLineColour(viewkit::Palette::withOpacity(colour, 0.85));
    // The area under the line keeps its own colour whatever the health: the primary label
    // colour of the dark panel.
    spark->setAreaColour(tint(Tint::primary));
    spark->setValues(s.throughput);
    v->addWidget(spark);

    auto* counts = hstack(6);
    counts->addWidget(text(s.eventsText, digits(sys(10)), secondary()), 0, Qt::AlignVCenter);
    counts->addStretch(1);
    if (s.uptimeText) counts->addWidget(text(*s.uptimeText, sys(10), secondary()), 0, Qt::AlignVCenter);
    v->addLayout(counts);

    if (s.reason) {
        auto* reason = new viewkit::TextView(qs(*s.reason), sys(9.5), viewkit::Palette::orange());
        reason->setObjectName("reason");
        reason->setWraps(true);
        reason->setMaxLines(3);
        v->addWidget(reason);
    }
    v->addStretch(1);
    return c;
}

QWidget* HealthPanel::captureCard() {
    QVBoxLayout* v = nullptr;
    auto* c = card("captureCard", 6, &v);
    c->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    v->addWidget(header(QStringLiteral("Capture"), qs(content_.captureTrailing)));
    if (content_.waitingForDaemon) {
        v->addWidget(text(QString::fromUtf8("Waiting for daemon\xE2\x80\xA6"), sys(10), secondary()));
    } else {
        auto* grid = new QGridLayout;
        grid->setContentsMargins(0, 0, 0, 0);
        grid->setHorizontalSpacing(8);
        grid->setVerticalSpacing(5);
        grid->setColumnStretch(0, 1);
        grid->setColumnStretch(1, 1);
        for (std::size_t i = 0; i < content_.lanes.size(); ++i)
            grid->addWidget(new LaneCell(content_.lanes[i]), static_cast<int>(i / 2), static_cast<int>(i % 2),
                            Qt::AlignTop);
        v->addLayout(grid);
    }
    v->addStretch(1);
    return c;
}

QWidget* HealthPanel::deliveryCard() {
    QVBoxLayout* v = nullptr;
    auto* c = card("deliveryCard", 6, &v);
    c->setFixedWidth(kDeliveryWidth);
    v->addWidget(header(QStringLiteral("Delivery"), qs(content_.deliveryTrailing)));
    for (const auto& m : content_.metrics) v->addWidget(metricRow(m));
    v->addSpacing(2);
    v->addWidget(header(QStringLiteral("System"), std::nullopt));
    v->addWidget(new FlowPills(content_.pills));
    v->addStretch(1);
    return c;
}

}  // namespace velko::agent
