#include "Notch/NotchHealthTab.hpp"

#include "Status/StatusPopoverView.hpp"
#include "Status/StatusPresentation.hpp"

#include <velko/viewkit/Symbols.hpp>
#include <velko/viewkit/Widgets.hpp>

#include <QGridLayout>
#include <QPainter>

#include <algorithm>

namespace velko::agent {

using viewkit::Weight;
using namespace notch;

namespace {

// A card: a tile-coloured rounded plate padded 11 on every side, its rows from the top.
Plate* card(const char* name, int spacing, QVBoxLayout** body) {
    auto* c = new Plate(Fill::rounded(tile(), 14));
    c->setObjectName(name);
    *body = vstack(c, spacing, QMargins(11, 11, 11, 11));
    return c;
}

QColor pillColour(bool on) { return on ? viewkit::Palette::green() : viewkit::Palette::red(); }

// A text that shows only at times: its view is made (and put in place by `make`) when the text
// appears, shows the text while it stays, and is retired when it leaves.
template <typename Make>
void optionalText(viewkit::TextView*& view, const std::optional<std::string>& text, Make make) {
    if (!text) {
        viewkit::retire(view);
        view = nullptr;
        return;
    }
    if (!view) {
        view = make();
        view->show();
    }
    view->setText(qs(*text));
}

}  // namespace

// The overall health's symbol on a circle of its colour at 16 %.
class HealthPanel::Mark : public QWidget {
public:
    Mark() {
        setFixedSize(28, 28);
        setAttribute(Qt::WA_TranslucentBackground);
    }
    void set(const std::string& symbol, const QColor& colour) {
        if (symbol == symbol_ && colour == colour_) return;
        symbol_ = symbol;
        colour_ = colour;
        setProperty("symbol", qs(symbol_));
        update();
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

// A metric row of the delivery card: the label, a spacer and the value in its colour.
class HealthPanel::Metric : public QWidget {
public:
    explicit Metric(const HealthMetric& m) : label_(m.label) {
        setObjectName(qs("metric:" + m.label));
        auto* r = hstack(this, 6);
        r->addWidget(text(m.label, sys(10.5), secondary()), 0, Qt::AlignVCenter);
        r->addStretch(1);
        value_ = text(m.value, digits(sys(10.5, Weight::medium)), tint(m.valueTint));
        r->addWidget(value_, 0, Qt::AlignVCenter);
    }
    const std::string& label() const { return label_; }
    void present(const HealthMetric& m) {
        value_->setText(qs(m.value));
        value_->setColour(tint(m.valueTint));
    }

private:
    std::string label_;
    viewkit::TextView* value_;
};

// MARK: lane cell

LaneCell::LaneCell(const LaneCellContent& cell, QWidget* parent) : QWidget(parent), cell_(cell) {
    setAttribute(Qt::WA_TranslucentBackground);
    setObjectName(qs("lane:" + cell.key));
    // The grid gives both columns the same width, whatever the names' lengths.
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    auto* h = hstack(this, 6);
    icon_ = new viewkit::SymbolView(cell.symbol, 9.5, Weight::medium, tint(cell.tone));
    icon_->setFrameWidth(12);
    auto* iconColumn = vstack(0);
    iconColumn->addSpacing(1);
    iconColumn->addWidget(icon_);
    iconColumn->addStretch(1);
    h->addLayout(iconColumn);
    auto* lines = vstack(0);
    auto* top = hstack(4);
    name_ = text(cell.displayName, sys(10.5), Qt::white);
    name_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    top->addWidget(name_, 1, Qt::AlignVCenter);
    top->addSpacing(2);
    count_ = text(cell.countText, monospaced(sys(10, Weight::medium)), tint(cell.countTint));
    top->addWidget(count_, 0, Qt::AlignVCenter);
    lines->addLayout(top);
    lines_ = lines;
    h->addLayout(lines, 1);
    fill();
}

void LaneCell::present(const LaneCellContent& cell) {
    if (cell == cell_) return;
    cell_ = cell;
    fill();
}

void LaneCell::fill() {
    icon_->setSymbol(cell_.symbol);
    icon_->setColour(tint(cell_.tone));
    name_->setText(qs(cell_.displayName));
    count_->setText(qs(cell_.countText));
    count_->setColour(tint(cell_.countTint));
    optionalText(caption_, cell_.lossCaption, [this] {
        auto* caption = text(QString(), sys(8.5), viewkit::Palette::red());
        caption->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
        lines_->addWidget(caption);
        return caption;
    });
    // Set only when it changes, so that a tool tip being shown stays as it is.
    if (const QString tip = viewkit::toolTip(qs(cell_.help)); tip != toolTip()) setToolTip(tip);
}

// MARK: flow pills

FlowPills::FlowPills(const std::vector<FlowPill>& items, QWidget* parent) : QWidget(parent), items_(items) {
    setAttribute(Qt::WA_TranslucentBackground);
    vstack(this, 4);
    build();
}

void FlowPills::present(const std::vector<FlowPill>& items) {
    if (items == items_) return;
    const bool sameLabels = std::equal(items.begin(), items.end(), items_.begin(), items_.end(),
                                       [](const FlowPill& a, const FlowPill& b) { return a.label == b.label; });
    items_ = items;
    if (sameLabels) {
        fill();
        return;
    }
    // Other components: their pills afresh, in rows afresh.
    for (const PillView& p : pills_) viewkit::retire(p.pill);
    pills_.clear();
    while (QLayoutItem* row = layout()->takeAt(0)) delete row;
    build();
}

void FlowPills::build() {
    auto* v = static_cast<QVBoxLayout*>(layout());
    for (const auto& row : rowsOf(items_, 3)) {
        auto* r = hstack(4);
        v->addLayout(r);
        for (const auto& item : row) {
            auto* pill = new Plate(Fill::rounded(white(0.07), 5));
            pill->setObjectName(qs("pill:" + item.label));
            auto* p = hstack(pill, 3, QMargins(5, 2, 5, 3));
            auto* dot = new Plate(Fill::circle(pillColour(item.on)));
            dot->setFixedSize(5, 5);
            p->addWidget(dot, 0, Qt::AlignVCenter);
            // Never cut: a pill is as wide as its label.
            auto* label = new viewkit::TextView(qs(item.label), sys(9.5), Qt::white);
            p->addWidget(label, 0, Qt::AlignVCenter);
            r->addWidget(pill);
            pill->show();
            pills_.push_back({pill, dot, label});
        }
        r->addStretch(1);
    }
    fill();
}

void FlowPills::fill() {
    for (std::size_t i = 0; i < pills_.size() && i < items_.size(); ++i) {
        const bool on = items_[i].on;
        pills_[i].pill->setProperty("on", on);
        pills_[i].dot->setFill(Fill::circle(pillColour(on)));
        pills_[i].label->setColour(on ? QColor(Qt::white) : viewkit::Palette::red());
    }
}

// MARK: panel

HealthPanel::HealthPanel(StatusPoller& poller, QWidget* parent) : QWidget(parent), poller_(poller) {
    setAttribute(Qt::WA_TranslucentBackground);
    auto* h = hstack(this, kSpacing);
    h->setSizeConstraint(QLayout::SetMinimumSize);
    content_ = healthContent(poller_);
    h->addWidget(statusCard());
    h->addWidget(captureCard(), 1);
    h->addWidget(deliveryCard());
    presentStatus();
    presentCapture();
    presentDelivery();
    observation_ = std::make_unique<viewkit::Observation>(this, [this] { refresh(); });
    // The poller announces each step that assigned its fields once, after all of them.
    observation_->on(poller_.changed);
}

HealthPanel::~HealthPanel() = default;

std::string HealthPanel::duration(std::int64_t seconds) { return formatDuration(seconds); }

QWidget* HealthPanel::header(const QString& title, const std::optional<QString>& trailing) {
    auto* w = new QWidget;
    w->setObjectName("header:" + title);
    auto* r = hstack(w, 6);
    r->addWidget(caps(title), 0, Qt::AlignVCenter);
    r->addStretch(1);
    if (trailing) {
        auto* t = text(*trailing, sys(9.5), secondary());
        t->setObjectName("trailing");
        r->addWidget(t, 0, Qt::AlignVCenter);
    }
    return w;
}

void HealthPanel::refresh() {
    HealthContent next = healthContent(poller_);
    if (next == content_) return;  // the same cells: nothing to redraw
    const HealthContent previous = std::exchange(content_, std::move(next));
    if (content_.status != previous.status) presentStatus();
    if (content_.captureTrailing != previous.captureTrailing ||
        content_.waitingForDaemon != previous.waitingForDaemon || content_.lanes != previous.lanes)
        presentCapture();
    if (content_.deliveryTrailing != previous.deliveryTrailing || content_.metrics != previous.metrics ||
        content_.pills != previous.pills)
        presentDelivery();
    updateGeometry();
}

QWidget* HealthPanel::statusCard() {
    QVBoxLayout* v = nullptr;
    auto* c = card("statusCard", 8, &v);
    c->setFixedWidth(kStatusWidth);

    auto* head = hstack(8);
    mark_ = new Mark;
    head->addWidget(mark_, 0, Qt::AlignVCenter);
    auto* names = vstack(0);
    names->addWidget(text(QStringLiteral("Velko"), sys(13, Weight::semibold), Qt::white));
    healthLabel_ = text(QString(), sys(10, Weight::medium), Qt::white);
    names->addWidget(healthLabel_);
    head->addLayout(names, 1);
    v->addLayout(head);

    sparkline_ = new Sparkline;
    sparkline_->setObjectName("sparkline");
    sparkline_->setMinimumWidth(0);
    sparkline_->setMaximumWidth(QWIDGETSIZE_MAX);
    sparkline_->setFixedHeight(22);
    sparkline_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    // The area under the line keeps its own colour whatever the health: the primary label
    // colour of the dark panel.
    sparkline_->setAreaColour(tint(Tint::primary));
    v->addWidget(sparkline_);

    counts_ = hstack(6);
    events_ = text(QString(), digits(sys(10)), secondary());
    counts_->addWidget(events_, 0, Qt::AlignVCenter);
    counts_->addStretch(1);
    v->addLayout(counts_);
    v->addStretch(1);
    status_ = v;
    return c;
}

void HealthPanel::presentStatus() {
    const HealthStatusCard& s = content_.status;
    const QColor colour = tint(s.colour);
    mark_->set(s.symbol, colour);
    healthLabel_->setText(qs(s.label));
    healthLabel_->setColour(colour);
    sparkline_->setLineColour(viewkit::Palette::withOpacity(colour, 0.85));
    sparkline_->setValues(s.throughput);
    events_->setText(qs(s.eventsText));
    optionalText(uptime_, s.uptimeText, [this] {
        auto* uptime = text(QString(), sys(10), secondary());
        counts_->addWidget(uptime, 0, Qt::AlignVCenter);
        return uptime;
    });
    optionalText(reason_, s.reason, [this] {
        auto* reason = new viewkit::TextView(QString(), sys(9.5), viewkit::Palette::orange());
        reason->setObjectName("reason");
        reason->setWraps(true);
        reason->setMaxLines(3);
        status_->insertWidget(status_->count() - 1, reason);  // above the closing stretch
        return reason;
    });
}

QWidget* HealthPanel::captureCard() {
    auto* c = card("captureCard", 6, &capture_);
    c->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    QWidget* head = header(QStringLiteral("Capture"), QString());
    captureTrailing_ = head->findChild<viewkit::TextView*>("trailing");
    capture_->addWidget(head);
    capture_->addStretch(1);
    return c;
}

void HealthPanel::presentCapture() {
    captureTrailing_->setText(qs(content_.captureTrailing));
    optionalText(
        waiting_,
        content_.waitingForDaemon ? std::optional<std::string>("Waiting for daemon\xE2\x80\xA6") : std::nullopt,
        [this] {
            auto* waiting = text(QString(), sys(10), secondary());
            capture_->insertWidget(1, waiting);  // under the header
            return waiting;
        });

    // Each lane keeps its cell; new lanes get theirs, and the cells of lanes gone leave.
    std::vector<LaneCell*> cells;
    bool moved = !grid_;
    for (std::size_t i = 0; i < content_.lanes.size(); ++i) {
        const LaneCellContent& lane = content_.lanes[i];
        const auto kept = std::find_if(cells_.begin(), cells_.end(),
                                       [&](const LaneCell* c) { return c && c->cell().key == lane.key; });
        if (kept != cells_.end()) {
            (*kept)->present(lane);
            moved |= kept != cells_.begin() + static_cast<std::ptrdiff_t>(i);
            cells.push_back(*kept);
            *kept = nullptr;
        } else {
            cells.push_back(new LaneCell(lane));
            moved = true;
        }
    }
    for (LaneCell* gone : cells_) {
        if (!gone) continue;
        viewkit::retire(gone);
        moved = true;
    }
    cells_ = std::move(cells);
    if (!moved) return;

    // The lanes, two to a row in their order, on a grid laid out afresh.
    if (grid_) {
        capture_->removeItem(grid_);
        delete grid_;  // its cells stay, children of the card
    }
    grid_ = new QGridLayout;
    grid_->setContentsMargins(0, 0, 0, 0);
    grid_->setHorizontalSpacing(8);
    grid_->setVerticalSpacing(5);
    grid_->setColumnStretch(0, 1);
    grid_->setColumnStretch(1, 1);
    capture_->insertLayout(capture_->count() - 1, grid_);  // above the closing stretch
    for (std::size_t i = 0; i < cells_.size(); ++i) {
        grid_->addWidget(cells_[i], static_cast<int>(i / 2), static_cast<int>(i % 2), Qt::AlignTop);
        cells_[i]->show();
    }
}

QWidget* HealthPanel::deliveryCard() {
    auto* c = card("deliveryCard", 6, &delivery_);
    c->setFixedWidth(kDeliveryWidth);
    QWidget* head = header(QStringLiteral("Delivery"), QString());
    deliveryTrailing_ = head->findChild<viewkit::TextView*>("trailing");
    delivery_->addWidget(head);
    delivery_->addSpacing(2);
    delivery_->addWidget(header(QStringLiteral("System"), std::nullopt));
    pills_ = new FlowPills(content_.pills);
    delivery_->addWidget(pills_);
    delivery_->addStretch(1);
    return c;
}

void HealthPanel::presentDelivery() {
    deliveryTrailing_->setText(qs(content_.deliveryTrailing));

    // Each row keeps its widget (by its label), between the header and the system section.
    std::vector<Metric*> rows;
    for (const auto& m : content_.metrics) {
        const auto kept =
            std::find_if(metrics_.begin(), metrics_.end(), [&](const Metric* r) { return r && r->label() == m.label; });
        Metric* row = nullptr;
        if (kept != metrics_.end()) {
            row = *kept;
            *kept = nullptr;
            row->present(m);
        } else {
            row = new Metric(m);
        }
        rows.push_back(row);
    }
    for (Metric* gone : metrics_) viewkit::retire(gone);
    metrics_ = std::move(rows);
    for (Metric* row : metrics_) delivery_->removeWidget(row);
    for (std::size_t i = 0; i < metrics_.size(); ++i) {
        delivery_->insertWidget(static_cast<int>(1 + i), metrics_[i]);
        metrics_[i]->show();
    }
    pills_->present(content_.pills);
}

}  // namespace velko::agent
