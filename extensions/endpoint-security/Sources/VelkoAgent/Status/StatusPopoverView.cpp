#include "Status/StatusPopoverView.hpp"

#include <QCoreApplication>
#include <QHBoxLayout>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <mutex>
#include <optional>
#include <thread>

#include "velko/viewkit/Symbols.hpp"
#include "velko/viewkit/Widgets.hpp"

namespace velko::agent {

namespace vk = viewkit;
using vk::Palette::withOpacity;

// ---- tokens ----

const vk::FontSpec& Tok::label() {
    static const vk::FontSpec f{11, vk::Weight::regular};
    return f;
}
const vk::FontSpec& Tok::value() {
    static const vk::FontSpec f{11, vk::Weight::medium, vk::Design::monospaced};
    return f;
}
const vk::FontSpec& Tok::title() {
    static const vk::FontSpec f{13, vk::Weight::semibold};
    return f;
}
const vk::FontSpec& Tok::caption() {
    static const vk::FontSpec f{10, vk::Weight::regular};
    return f;
}
const vk::FontSpec& Tok::sectionHeader() {
    static const vk::FontSpec f{9, vk::Weight::semibold};
    return f;
}
QColor Tok::good() { return vk::Palette::green(); }
QColor Tok::warn() { return vk::Palette::orange(); }
QColor Tok::bad() { return vk::Palette::red(); }
QColor Tok::idle() { return withOpacity(vk::Palette::secondaryLabel(), 0.45); }
QColor Tok::ink(Ink ink) {
    switch (ink) {
        case Ink::primary: return vk::Palette::label();
        case Ink::secondary: return vk::Palette::secondaryLabel();
        case Ink::tertiary: return vk::Palette::tertiaryLabel();
        case Ink::good: return good();
        case Ink::warn: return warn();
        case Ink::bad: return bad();
        case Ink::idle: return idle();
    }
    return vk::Palette::label();
}

// ---- sparkline ----

Sparkline::Sparkline(QWidget* parent) : QWidget(parent), line_(vk::Palette::label()), area_(vk::Palette::label()) {
    setFixedSize(62, 16);
    setAttribute(Qt::WA_TranslucentBackground);
}

void Sparkline::setValues(std::vector<double> values) {
    if (values == values_) return;
    values_ = std::move(values);
    update();
}

void Sparkline::setLineColour(const QColor& colour) {
    if (colour == line_) return;
    line_ = colour;
    update();
}

void Sparkline::setAreaColour(const QColor& colour) {
    if (colour == area_) return;
    area_ = colour;
    update();
}

void Sparkline::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing, true);
    const double w = width(), h = height();
    const auto points = SparklineShape::points(values_, w, h);
    if (points.empty()) {
        QPen pen(line_, 1.0, Qt::CustomDashLine, Qt::FlatCap, Qt::MiterJoin);
        pen.setDashPattern({2.0, 2.0});  // in line widths, which are 1 here
        pen.setMiterLimit(10);
        p.setOpacity(0.35);
        p.setPen(pen);
        p.drawLine(QPointF(0, h - 1), QPointF(w, h - 1));
        return;
    }
    QPainterPath area;
    area.setFillRule(Qt::WindingFill);
    area.moveTo(0, h);
    for (const auto& pt : points) area.lineTo(pt.x, pt.y);
    area.lineTo(w, h);
    area.closeSubpath();
    QLinearGradient fill(0, 0, 0, h);
    fill.setColorAt(0, withOpacity(area_, 0.28));
    fill.setColorAt(1, withOpacity(area_, 0.02));
    p.fillPath(area, fill);
    QPainterPath line;
    line.moveTo(points.front().x, points.front().y);
    for (std::size_t i = 1; i < points.size(); ++i) line.lineTo(points[i].x, points[i].y);
    QPen pen(line_, 1.3, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    pen.setMiterLimit(10);
    p.setPen(pen);
    p.setBrush(Qt::NoBrush);
    p.drawPath(line);
}

// ---- small pieces ----

namespace {

const QString kEllipsisText = QString::fromUtf8("\xE2\x80\xA6");

QString qs(const std::string& s) { return QString::fromStdString(s); }

vk::TextView* text(const std::string& s, const vk::FontSpec& font, const QColor& colour) {
    return new vk::TextView(qs(s), font, colour);
}

vk::FontSpec digits(vk::FontSpec f) {
    f.monospacedDigits = true;
    return f;
}

QHBoxLayout* row(int spacing, const QMargins& margins = {}) {
    auto* r = new QHBoxLayout;
    r->setSpacing(spacing);
    r->setContentsMargins(margins);
    return r;
}

QVBoxLayout* column(int spacing, Qt::Alignment alignment = Qt::AlignLeft) {
    auto* c = new QVBoxLayout;
    c->setSpacing(spacing);
    c->setContentsMargins(0, 0, 0, 0);
    c->setAlignment(alignment);
    return c;
}

// Flexible space that never shrinks below `minimum`.
void flexible(QHBoxLayout* layout, int minimum) {
    if (minimum > 0) layout->addSpacing(minimum);
    layout->addStretch(1);
}

// A widget that paints a rounded rectangle (or circle) behind its layout.
class Backdrop : public QWidget {
public:
    Backdrop(QColor fill, double radius, bool circle = false) : fill_(fill), radius_(radius), circle_(circle) {
        setAttribute(Qt::WA_TranslucentBackground);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing, true);
        p.setPen(Qt::NoPen);
        p.setBrush(fill_);
        if (circle_)
            p.drawEllipse(QRectF(rect()));
        else
            p.drawRoundedRect(QRectF(rect()), radius_, radius_);
    }

private:
    QColor fill_;
    double radius_;
    bool circle_;
};

vk::Divider* divider() { return new vk::Divider(withOpacity(QColor(0, 0, 0, 51), 0.5)); }

// The health badge: a 26 × 26 circle of the overall colour at 0.15 with the symbol on it.
class HealthBadge : public QWidget {
public:
    HealthBadge() { setFixedSize(26, 26); }
    void set(const std::string& symbol, const QColor& colour) {
        if (symbol == symbol_ && colour == colour_) return;
        symbol_ = symbol;
        colour_ = colour;
        setProperty("symbol", qs(symbol));
        update();
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing, true);
        p.setPen(Qt::NoPen);
        p.setBrush(withOpacity(colour_, 0.15));
        p.drawEllipse(QRectF(rect()));
        vk::Symbols::draw(p, symbol_, QRectF(rect()).center(), 12, vk::Weight::semibold, colour_);
    }

private:
    std::string symbol_;
    QColor colour_;
};

class Dot : public QWidget {
public:
    explicit Dot(QColor c) : c_(c) { setFixedSize(5, 5); }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing, true);
        p.setPen(Qt::NoPen);
        p.setBrush(c_);
        p.drawEllipse(QRectF(rect()));
    }

private:
    QColor c_;
};

}  // namespace

// A lane row: its whole rectangle takes taps. It keeps its widgets and takes each poll's figures
// in place, so a press, a hover or a tip over it outlives the poll.
class StatusPopoverView::LaneRowView : public QWidget {
public:
    LaneRowView(const LaneRow& lane, std::function<void()> onTap) : onTap_(std::move(onTap)) {
        setCursor(Qt::PointingHandCursor);
        setObjectName(qs("lane:" + lane.key));
        auto* r = row(8);
        setLayout(r);
        icon_ = new vk::SymbolView(lane.symbol, 10, vk::Weight::medium, Tok::ink(lane.iconInk));
        icon_->setFrameWidth(14);
        r->addWidget(icon_, 0, Qt::AlignVCenter);
        auto* lines = column(1);
        name_ = text(lane.displayName, Tok::label(), vk::Palette::label());
        lines->addWidget(name_);
        sub_ = text("", Tok::caption(), vk::Palette::secondaryLabel());
        lines->addWidget(sub_);
        lifetime_ = text("", Tok::caption(), vk::Palette::secondaryLabel());
        lines->addWidget(lifetime_);
        r->addLayout(lines, 1);
        r->addSpacing(6);
        count_ = text("", Tok::value(), Tok::ink(lane.countInk));
        r->addWidget(count_, 0, Qt::AlignVCenter);
        last_ = text("", digits(Tok::caption()), vk::Palette::secondaryLabel());
        last_->setAlignment(Qt::AlignRight);
        last_->setFixedWidth(46);
        r->addWidget(last_, 0, Qt::AlignVCenter);
        chevron_ = new vk::SymbolView(lane.chevronSymbol, 8, vk::Weight::semibold, vk::Palette::tertiaryLabel());
        chevron_->setFrameWidth(8);
        r->addWidget(chevron_, 0, Qt::AlignVCenter);
        fill(lane);
    }
    const std::string& key() const { return lane_.key; }
    void present(const LaneRow& lane) {
        if (lane == lane_) return;
        fill(lane);
    }

protected:
    void mouseReleaseEvent(QMouseEvent* e) override {
        if (e->button() == Qt::LeftButton && rect().contains(e->position().toPoint()) && onTap_) onTap_();
    }

private:
    void fill(const LaneRow& lane) {
        lane_ = lane;
        icon_->setSymbol(lane.symbol);
        icon_->setColour(Tok::ink(lane.iconInk));
        name_->setText(qs(lane.displayName));
        // The caption wraps; the roll-up line is one line.
        if (lane.caption) {
            sub_->setText(qs(*lane.caption));
            sub_->setColour(Tok::ink(lane.captionInk));
            sub_->setWraps(true);
        } else if (lane.rolledUp) {
            sub_->setText(qs(*lane.rolledUp));
            sub_->setColour(vk::Palette::secondaryLabel());
            sub_->setWraps(false);
        }
        sub_->setVisible(lane.caption || lane.rolledUp);
        lifetime_->setText(lane.lifetimeDetail ? qs(*lane.lifetimeDetail) : QString());
        lifetime_->setVisible(lane.lifetimeDetail.has_value());
        count_->setText(qs(lane.countText));
        count_->setColour(Tok::ink(lane.countInk));
        last_->setText(qs(lane.lastEventText));
        chevron_->setSymbol(lane.chevronSymbol);
        chevron_->setOpacity(lane.expandable ? 1.0 : 0.0);
        // The section measures the row again now, shown or not (a lifetime line that appears
        // makes it taller).
        updateGeometry();
    }

    std::function<void()> onTap_;
    LaneRow lane_;
    vk::SymbolView* icon_;
    vk::TextView* name_;
    vk::TextView* sub_;
    vk::TextView* lifetime_;
    vk::TextView* count_;
    vk::TextView* last_;
    vk::SymbolView* chevron_;
};

namespace {

QWidget* sectionHeader(const std::string& title, const std::optional<std::string>& trailing) {
    auto* w = new QWidget;
    auto* r = row(6);
    w->setLayout(r);
    auto* t = text(title, Tok::sectionHeader(), vk::Palette::secondaryLabel());
    t->setUpperCase(true);
    t->setTracking(0.6);
    r->addWidget(t, 0, Qt::AlignVCenter);
    r->addStretch(1);
    if (trailing) r->addWidget(text(*trailing, Tok::caption(), vk::Palette::secondaryLabel()), 0, Qt::AlignVCenter);
    return w;
}

QWidget* section(const std::string& title, const std::optional<std::string>& trailing, QVBoxLayout** body) {
    auto* w = new QWidget;
    auto* c = column(7);
    w->setLayout(c);
    c->addWidget(sectionHeader(title, trailing));
    *body = c;
    return w;
}

QWidget* banner(const std::string& reason) {
    auto* box = new Backdrop(withOpacity(Tok::warn(), 0.11), 8);
    box->setObjectName("banner");
    auto* r = row(6, QMargins(8, 8, 8, 8));
    box->setLayout(r);
    auto* icon = new vk::SymbolView("exclamationmark.triangle.fill", 10, vk::Weight::regular, Tok::warn());
    r->addWidget(icon, 0, Qt::AlignTop);
    auto* t = text(reason, Tok::caption(), Tok::warn());
    t->setWraps(true);
    r->addWidget(t, 1, Qt::AlignTop);
    return box;
}

QWidget* metricRow(const MetricRow& m) {
    auto* w = new QWidget;
    auto* r = row(8);
    w->setLayout(r);
    r->addWidget(text(m.label, Tok::label(), vk::Palette::secondaryLabel()), 0, Qt::AlignVCenter);
    flexible(r, 6);
    r->addWidget(text(m.value, digits(Tok::value()), Tok::ink(m.valueInk)), 0, Qt::AlignVCenter);
    return w;
}

QWidget* pill(const Pill& p) {
    auto* box = new Backdrop(withOpacity(vk::Palette::label(), 0.055), 4);
    auto* r = row(4, QMargins(6, 3, 6, 3));
    box->setLayout(r);
    r->addWidget(new Dot(p.on ? Tok::good() : Tok::bad()), 0, Qt::AlignVCenter);
    r->addWidget(text(p.label, Tok::caption(), p.on ? vk::Palette::label() : Tok::bad()), 0, Qt::AlignVCenter);
    box->setProperty("on", p.on);
    return box;
}

QWidget* pillRow(const std::vector<Pill>& pills) {
    auto* w = new QWidget;
    auto* r = row(5);
    w->setLayout(r);
    for (const auto& p : pills) r->addWidget(pill(p));
    r->addStretch(1);
    return w;
}

}  // namespace

// ---- the popover ----

StatusPopoverView::StatusPopoverView(StatusPoller& poller, ApprovalBandFactory approvals,
                                     std::function<void()> onNotchify, platform::log::Logger log,
                                     StatusPopoverEnvironment environment, QWidget* parent)
    : QWidget(parent),
      poller_(poller),
      onNotchify_(std::move(onNotchify)),
      log_(std::move(log)),
      env_(std::move(environment)) {
    setFixedWidth(340);
    setAutoFillBackground(true);
    QPalette pal = palette();
    pal.setColor(QPalette::Window, vk::Palette::popoverBackground());
    setPalette(pal);
    buildFrame();
    panicCheck_ = new QTimer(this);
    panicCheck_->setInterval(50);
    connect(panicCheck_, &QTimer::timeout, this, [this] { finishPanic(); });
    if (approvals) {
        band_ = approvals(bandsHost_);
        if (band_) {
            band_->setObjectName("approvalBand");
            bands_->insertWidget(0, band_);
            band_->installEventFilter(this);
        }
    }
    observation_ = std::make_unique<vk::Observation>(this, [this] { refresh(); });
    auto& o = *observation_;
    o.on(poller_.changed).on(poller_.neAlive).on(poller_.esAlive).on(poller_.daemonAlive).on(poller_.channels);
    o.on(poller_.captureStatus).on(poller_.captureIssues).on(poller_.forwarderQueueDepth).on(poller_.pushErrors);
    o.on(poller_.pushErrorsDelta).on(poller_.overflowBytes).on(poller_.secondsSinceLastPush).on(poller_.cloudConnected);
    o.on(poller_.cloudLocalMode).on(poller_.eventsTotal).on(poller_.eventsBlocked).on(poller_.uptimeSeconds);
    o.on(poller_.daemonVersion).on(poller_.caTrusted).on(poller_.proxyListening).on(poller_.proxyPort);
    o.on(poller_.agentsDetected).on(poller_.lastPollDate).on(poller_.warning).on(poller_.throughput);
    refresh();
}

StatusPopoverView::~StatusPopoverView() = default;

void StatusPopoverView::buildFrame() {
    auto* frame = new QVBoxLayout(this);
    frame->setSpacing(0);
    frame->setContentsMargins(0, 0, 0, 0);
    frame->setSizeConstraint(QLayout::SetFixedSize);

    // Header.
    auto* header = new QWidget;
    header->setObjectName("header");
    auto* h = row(9, QMargins(14, 11, 14, 11));
    header->setLayout(h);
    auto* badge = new HealthBadge;
    badge_ = badge;
    h->addWidget(badge, 0, Qt::AlignVCenter);
    auto* names = column(1);
    names->addWidget(text("Velko", Tok::title(), vk::Palette::label()));
    auto* healthRow = row(4);
    healthLabel_ = text("", Tok::caption(), Tok::idle());
    uptime_ = text("", Tok::caption(), vk::Palette::secondaryLabel());
    healthRow->addWidget(healthLabel_, 0, Qt::AlignVCenter);
    healthRow->addWidget(uptime_, 0, Qt::AlignVCenter);
    healthRow->addStretch(1);
    names->addLayout(healthRow);
    h->addLayout(names);
    h->addStretch(1);
    auto* figures = column(2, Qt::AlignRight);
    sparkline_ = new Sparkline;
    figures->addWidget(sparkline_, 0, Qt::AlignRight);
    events_ = text("", digits(Tok::caption()), vk::Palette::secondaryLabel());
    events_->setAlignment(Qt::AlignRight);
    figures->addWidget(events_, 0, Qt::AlignRight);
    h->addLayout(figures);
    frame->addWidget(header);
    frame->addWidget(divider());

    // Bands, in a scroll area at most 460 tall.
    scroll_ = new QScrollArea;
    scroll_->setFrameShape(QFrame::NoFrame);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    scroll_->setWidgetResizable(true);
    scroll_->setFixedWidth(340);
    scroll_->viewport()->setAutoFillBackground(false);
    bandsHost_ = new QWidget;
    bandsHost_->setObjectName("bands");
    bands_ = new QVBoxLayout(bandsHost_);
    bands_->setSpacing(14);
    bands_->setContentsMargins(14, 12, 14, 12);
    panicNotice_ = text("", Tok::caption(), Tok::bad());
    panicNotice_->setObjectName("panicNotice");
    panicNotice_->setWraps(true);
    panicNotice_->hide();
    bands_->addWidget(panicNotice_);
    panicWaiting_ = text(panicWaitingText().toStdString(), Tok::caption(), Tok::warn());
    panicWaiting_->setObjectName("panicWaiting");
    panicWaiting_->setWraps(true);
    panicWaiting_->hide();
    bands_->addWidget(panicWaiting_);
    scroll_->setWidget(bandsHost_);
    frame->addWidget(scroll_);
    frame->addWidget(divider());

    // Action bar.
    auto* bar = new QWidget;
    auto* b = row(8, QMargins(14, 10, 14, 10));
    bar->setLayout(b);
    b->addStretch(1);
    auto* button = new QToolButton;
    button->setObjectName("actions");
    button->setAutoRaise(true);
    button->setPopupMode(QToolButton::InstantPopup);
    button->setToolButtonStyle(Qt::ToolButtonIconOnly);
    button->setStyleSheet("QToolButton { border: none; padding: 0; } QToolButton::menu-indicator { image: none; }");
    const QImage face =
        vk::Symbols::image("ellipsis.circle", 12, vk::Weight::regular, vk::Palette::secondaryLabel(), 2.0);
    button->setIcon(QIcon(QPixmap::fromImage(face)));
    button->setIconSize(QSize(15, 15));
    button->setToolTip(vk::toolTip("Actions"));
    menu_ = new QMenu(button);
    menu_->addAction("Open Local Viewer", this, [this] { openURL(viewerURL); });
    if (onNotchify_) menu_->addAction("Notchify", this, [this] { onNotchify_(); });
    menu_->addSeparator();
    QAction* panic = menu_->addAction("Panic: Turn Capture Off", this, [this] { panicOff(); });
    panic->setObjectName("panic");
    panic->setIcon(QIcon(QPixmap::fromImage(
        vk::Symbols::image("exclamationmark.triangle.fill", 12, vk::Weight::regular, Tok::bad(), 2.0))));
    menu_->addSeparator();
    menu_->addAction("Quit Velko Agent", this, [this] {
        if (env_.quit)
            env_.quit();
        else
            QCoreApplication::quit();
    });
    button->setMenu(menu_);
    b->addWidget(button);
    frame->addWidget(bar);
}

void StatusPopoverView::updateHeader() {
    const auto& c = content_;
    static_cast<HealthBadge*>(badge_)->set(c.overall.symbol, Tok::ink(c.overall.colour));
    healthLabel_->setText(qs(c.overall.label));
    healthLabel_->setColour(Tok::ink(c.overall.colour));
    uptime_->setText(c.uptime ? qs(*c.uptime) : QString());
    uptime_->setVisible(c.uptime.has_value());
    sparkline_->setValues(c.throughput);
    sparkline_->setLineColour(withOpacity(Tok::ink(c.overall.colour), 0.8));
    events_->setText(qs(c.eventsText));
}

void StatusPopoverView::presentBands() {
    const auto& c = content_;
    if (!sections_) {
        // Built once: the banner's place, the capture section with its lanes, and the place of
        // the delivery and system sections.
        sections_ = new QWidget;
        sections_->setObjectName("sections");
        sections_->setLayout(column(14));
        QVBoxLayout* body = nullptr;
        auto* capture = section("Capture", std::string(), &body);
        captureTrailing_ = capture->findChildren<vk::TextView*>().last();
        waiting_ = text("Waiting for daemon\xE2\x80\xA6", Tok::label(), vk::Palette::secondaryLabel());
        body->addWidget(waiting_);
        lanes_ = body;
        static_cast<QVBoxLayout*>(sections_->layout())->addWidget(capture);
        bands_->addWidget(sections_);
    }
    auto* s = static_cast<QVBoxLayout*>(sections_->layout());

    // The banner: made when a reason appears, its text changed in place, gone with the reason.
    if (!c.banner) {
        vk::retire(banner_);
        banner_ = nullptr;
    } else if (!banner_) {
        banner_ = banner(*c.banner);
        s->insertWidget(0, banner_);
    } else {
        banner_->findChild<vk::TextView*>()->setText(qs(*c.banner));
    }

    // Capture: each lane keeps its row by its channel's key; new lanes get a row, and the rows of
    // lanes gone leave (a tap's own row included: it is retired, not deleted).
    captureTrailing_->setText(qs(c.captureTrailing));
    waiting_->setVisible(c.waitingForDaemon);
    std::vector<LaneRowView*> rows;
    for (const auto& lane : c.lanes) {
        const auto kept =
            std::find_if(laneRows_.begin(), laneRows_.end(), [&](const LaneRowView* r) { return r && r->key() == lane.key; });
        if (kept != laneRows_.end()) {
            (*kept)->present(lane);
            rows.push_back(*kept);
            *kept = nullptr;
        } else {
            rows.push_back(new LaneRowView(lane, [this, key = lane.key] { tapLane(key); }));
        }
    }
    for (LaneRowView* gone : laneRows_) vk::retire(gone);
    // In the lanes' order, under the section's header and the waiting line.
    constexpr int kFirstLane = 2;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const int at = kFirstLane + static_cast<int>(i);
        if (lanes_->indexOf(rows[i]) != at) {
            lanes_->removeWidget(rows[i]);
            lanes_->insertWidget(at, rows[i]);
        }
        rows[i]->show();
    }
    laneRows_ = std::move(rows);
    lanes_->parentWidget()->updateGeometry();
    sections_->updateGeometry();

    // Delivery and system: rows without controls, drawn afresh when their figures change.
    if (!rest_ || c.deliveryTrailing != restShown_.deliveryTrailing || c.delivery != restShown_.delivery ||
        c.pillRows != restShown_.pillRows || c.agents != restShown_.agents || c.version != restShown_.version) {
        restShown_ = c;
        vk::retire(rest_);
        rest_ = new QWidget;
        rest_->setObjectName("deliveryAndSystem");
        auto* r = column(14);
        rest_->setLayout(r);
        QVBoxLayout* body = nullptr;
        r->addWidget(section("Cloud delivery", c.deliveryTrailing, &body));
        for (const auto& m : c.delivery) body->addWidget(metricRow(m));

        r->addWidget(section("System", std::nullopt, &body));
        for (const auto& pills : c.pillRows) body->addWidget(pillRow(pills));
        if (c.agents) {
            auto* w = new QWidget;
            auto* a = row(6);
            w->setLayout(a);
            a->addWidget(text("Agents", Tok::label(), vk::Palette::secondaryLabel()), 0, Qt::AlignTop);
            flexible(a, 6);
            auto* names = text(*c.agents, Tok::caption(), vk::Palette::label());
            names->setWraps(true);
            names->setAlignment(Qt::AlignRight);
            a->addWidget(names, 1, Qt::AlignTop);
            body->addWidget(w);
        }
        {
            auto* w = new QWidget;
            auto* v = row(6);
            w->setLayout(v);
            v->addWidget(text("Version", Tok::label(), vk::Palette::secondaryLabel()), 0, Qt::AlignVCenter);
            v->addStretch(1);
            auto* version = text(c.version, Tok::value(), vk::Palette::secondaryLabel());
            version->setMaxLines(1, Qt::ElideMiddle);
            v->addWidget(version, 0, Qt::AlignVCenter);
            body->addWidget(w);
        }
        s->addWidget(rest_);
    }
}

void StatusPopoverView::refresh() {
    PopoverContent next = popoverContent(poller_, expanded_, env_.clock.wallNow());
    if (built_ && next == content_) return;  // same figures: nothing to redraw
    const bool bandsChanged =
        !built_ || next.banner != content_.banner || next.captureTrailing != content_.captureTrailing ||
        next.waitingForDaemon != content_.waitingForDaemon || next.lanes != content_.lanes ||
        next.deliveryTrailing != content_.deliveryTrailing || next.delivery != content_.delivery ||
        next.pillRows != content_.pillRows || next.agents != content_.agents || next.version != content_.version;
    content_ = std::move(next);
    built_ = true;
    updateHeader();
    if (bandsChanged) presentBands();
    relayout();
}

void StatusPopoverView::relayout() {
    // The scroll area is as tall as the bands, at most 460.
    bands_->activate();
    const auto heightAt = [this](int width) {
        return bands_->hasHeightForWidth() ? bands_->heightForWidth(width) : bandsHost_->sizeHint().height();
    };
    // Taller than that, the scroll bar takes its width from the bands' right edge: the bands are
    // laid out beside it, not under it.
    int width = 340;
    int needed = heightAt(width);
    if (needed > 460) {
        width -= scroll_->verticalScrollBar()->sizeHint().width();
        needed = heightAt(width);
    }
    // Laid out at that size, nested rows with wrapping text can come out a little taller than
    // the estimate; the bands then get what they really use, bottom margin included. The layout
    // is set to the size at once: while the popover is hidden a resize is only recorded, and the
    // geometry read below would still be that of the host's default size, the surplus spread
    // over the bands.
    bandsHost_->resize(width, needed);
    bands_->setGeometry(QRect(0, 0, width, needed));
    if (sections_) needed = std::max(needed, sections_->geometry().bottom() + 1 + bands_->contentsMargins().bottom());
    scroll_->setFixedHeight(std::min(needed, 460));
    adjustSize();
}

bool StatusPopoverView::eventFilter(QObject* watched, QEvent* event) {
    const auto type = event->type();
    if (watched == band_ && !relayoutPending_ &&
        (type == QEvent::LayoutRequest || type == QEvent::Show || type == QEvent::Hide)) {
        // Once per turn of the event loop, after the band has settled.
        relayoutPending_ = true;
        QMetaObject::invokeMethod(
            this,
            [this] {
                relayoutPending_ = false;
                relayout();
            },
            Qt::QueuedConnection);
    }
    return QWidget::eventFilter(watched, event);
}

void StatusPopoverView::tapLane(const std::string& key) {
    for (const auto& ch : *poller_.channels) {
        if (ch.key != key) continue;
        expanded_ = afterLaneTap(std::move(expanded_), ch);
        refresh();
        return;
    }
}

QString StatusPopoverView::panicNotice() const { return panicNotice_->isHidden() ? QString() : panicNotice_->text(); }

struct StatusPopoverView::PanicRun {
    std::mutex mutex;
    bool done = false;  // the tool has returned and its outcome is logged
};

void StatusPopoverView::panicOff() {
    // One at a time: its prompt is up, or about to be.
    if (panicRun_) return;
    const std::string& tool = env_.panicTool;
    log_.info("Panic off requested \xE2\x80\x94 running " + tool + " off");
    // Run as root only what no one but root could have put there.
    if (auto problem = platform::desktop::rootOwnedProblem(tool)) {
        log_.error("Panic off refused: " + *problem);
        panicNotice_->setText(qs("Panic switch not run: " + *problem + ". Capture stays on."));
        panicNotice_->show();
        relayout();
        return;
    }
    if (!panicNotice_->isHidden()) {
        // An earlier refusal leaves, and takes its room with it.
        panicNotice_->hide();
        relayout();
    }
    // The tool waits for the person's answer to the authentication prompt: on a thread of its
    // own, holding only the run's shared state, a copy of the logger and the runner (which the
    // application keeps for its whole life). It logs the outcome itself, so that it is logged
    // even when the popover is gone by then; the main thread sees the end on a timer of the
    // popover's, so that nothing reaches the popover from that thread.
    auto run = std::make_shared<PanicRun>();
    panicRun_ = run;
    std::thread([run, log = log_, &admin = env_.admin, argv = std::vector<std::string>{tool, "off"}] {
        const auto result = admin.run(argv);
        if (!result.ok)
            log.error("Panic off failed: " + result.error);
        else
            log.info("Panic off succeeded");
        std::lock_guard lock(run->mutex);
        run->done = true;
    }).detach();
    panicWaiting_->show();
    relayout();
    panicCheck_->start();
}

QString StatusPopoverView::panicWaitingText() {
    return QStringLiteral("Waiting for the administrator's authentication to turn capture off…");
}

void StatusPopoverView::finishPanic() {
    if (!panicRun_) {
        panicCheck_->stop();
        return;
    }
    {
        std::lock_guard lock(panicRun_->mutex);
        if (!panicRun_->done) return;
    }
    panicCheck_->stop();
    panicRun_.reset();
    panicWaiting_->hide();
    relayout();
}

void StatusPopoverView::openURL(const std::string& address) {
    // Only web addresses are handed to the desktop's opener.
    if (address.rfind("http://", 0) != 0 && address.rfind("https://", 0) != 0) return;
    env_.urls.open(address);
}

}  // namespace velko::agent
