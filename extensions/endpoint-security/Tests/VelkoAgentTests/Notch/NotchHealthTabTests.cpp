// The notch's health tab: its cells decided from a table of poller states (no display), and its
// three cards rendered offscreen in the protected, degraded and down states.
#include "Notch/NotchHealthTab.hpp"
#include "Notch/NotchPieces.hpp"

#include "support/ApprovalViewTestSupport.hpp"
#include "support/StatusFixtures.hpp"

#include <velko/viewkit/Render.hpp>
#include <velko/viewkit/TestApp.hpp>

#include <gtest/gtest.h>

#include <QHelpEvent>
#include <QPointer>
#include <QToolTip>

#include <functional>
#include <map>

using namespace velko::agent;
namespace fx = velko::agent::statusfixtures;
namespace vk = velko::viewkit;

namespace {

const std::string kEllipsis = "\xE2\x80\xA6";
const std::string kEmDash = "\xE2\x80\x94";

const HealthMetric* metric(const HealthContent& c, const std::string& label) {
    for (const auto& m : c.metrics)
        if (m.label == label) return &m;
    return nullptr;
}

const LaneCellContent* lane(const HealthContent& c, const std::string& key) {
    for (const auto& l : c.lanes)
        if (l.key == key) return &l;
    return nullptr;
}

CaptureChannel channel(const std::string& key, std::int64_t lost, double windowPct) {
    CaptureChannel ch;
    ch.key = key;
    ch.status = "healthy";
    ch.eventsTotal = 900;
    ch.lastEventAt = WallTime(std::chrono::seconds(1'700'000'000));
    ch.windowLost = lost;
    ch.windowCaptured = 196;
    ch.fidelityWindowPct = windowPct;
    ch.windowSpanSeconds = 300;
    ch.fidelityWindowSource = "window";
    return ch;
}

}  // namespace

TEST(HealthPanelDuration, Boundaries) {
    const std::vector<std::pair<std::int64_t, std::string>> cases = {
        {0, "0s"},          {59, "59s"},      {60, "1m"},       {3599, "59m"},     {3600, "1h 0m"}, {3661, "1h 1m"},
        {86399, "23h 59m"}, {86400, "1d 0h"}, {90060, "1d 1h"}, {172800, "2d 0h"}, {-1, "-1s"},     {-5, "-5s"},
    };
    for (const auto& [seconds, text] : cases) EXPECT_EQ(HealthPanel::duration(seconds), text) << seconds;
}

TEST(HealthContent, BeforeTheFirstPoll) {
    fx::StatusFixture f;
    const HealthContent c = healthContent(f.poller);
    EXPECT_EQ(c.status.colour, Tint::gray);
    EXPECT_EQ(c.status.symbol, "hourglass");
    EXPECT_EQ(c.status.label, "Starting" + kEllipsis);
    EXPECT_EQ(c.status.eventsText, "0 events");
    EXPECT_FALSE(c.status.uptimeText);
    EXPECT_EQ(c.captureTrailing, "Unknown");
    EXPECT_TRUE(c.waitingForDaemon);
    EXPECT_EQ(c.deliveryTrailing, "Offline");
    EXPECT_EQ(c.metrics, (std::vector<HealthMetric>{{"Queue", "0", Tint::white}, {"Last push", "now", Tint::white}}));
    EXPECT_EQ(c.pills, (std::vector<FlowPill>{
                           {"Daemon", false}, {"ES", false}, {"NE", false}, {"CA", false}, {"Proxy", false}}));
}

TEST(HealthContent, AfterAHealthyPoll) {
    fx::StatusFixture f;
    f.poll(fx::healthDoc(fx::kLanes), fx::kAliveDiag);
    const HealthContent c = healthContent(f.poller);
    EXPECT_EQ(c.status.colour, Tint::green);
    EXPECT_EQ(c.status.symbol, "shield.lefthalf.filled");
    EXPECT_EQ(c.status.label, "Protected");
    EXPECT_EQ(c.status.eventsText, "12.8k events");
    EXPECT_EQ(c.status.uptimeText, "up 1h 1m");
    EXPECT_FALSE(c.status.reason);
    EXPECT_EQ(c.captureTrailing, "Healthy");
    EXPECT_FALSE(c.waitingForDaemon);
    ASSERT_EQ(c.lanes.size(), 6u);
    EXPECT_EQ(c.lanes[0].key, "es");  // in the poller's channel order
    EXPECT_EQ(lane(c, "es")->countText, "9.1k");
    EXPECT_EQ(lane(c, "es")->countTint, Tint::primary);
    EXPECT_EQ(lane(c, "es")->tone, Tint::green);
    EXPECT_EQ(lane(c, "agent_hook")->help, "Agent Hook");  // no caption: the name
    EXPECT_EQ(lane(c, "es")->help, "12 lost of 9.1k \xC2\xB7 99.9% \xC2\xB7 lifetime");
    EXPECT_FALSE(lane(c, "es")->lossCaption);  // 99.87 % is not below 99
    EXPECT_EQ(lane(c, "agent_hook")->countText, "0");
    EXPECT_EQ(lane(c, "agent_hook")->countTint, Tint::secondary);
    EXPECT_EQ(lane(c, "agent_hook")->tone, Tint::idle);
    EXPECT_EQ(lane(c, "cloud_delivery")->countText, kEmDash);
    // The lane that lost 30 of 1000 events in its window shows its caption in red.
    ASSERT_TRUE(lane(c, "ne_flow")->lossCaption);
    EXPECT_EQ(*lane(c, "ne_flow")->lossCaption, lane(c, "ne_flow")->help);
    EXPECT_EQ(lane(c, "ne_flow")->tone, Tint::red);
    EXPECT_EQ(c.deliveryTrailing, "Connected");
    EXPECT_EQ(*metric(c, "Queue"), (HealthMetric{"Queue", "12", Tint::white}));
    EXPECT_EQ(*metric(c, "Last push"), (HealthMetric{"Last push", "3s", Tint::white}));
    EXPECT_EQ(metric(c, "Errors"), nullptr);
    EXPECT_EQ(c.pills,
              (std::vector<FlowPill>{{"Daemon", true}, {"ES", true}, {"NE", true}, {"CA", true}, {"Proxy", true}}));
}

// Each row: a change to the poller's state after a healthy poll, and what the tab then shows.
TEST(HealthContent, CellsFromPollerStates) {
    struct Case {
        const char* name;
        std::function<void(StatusPoller&)> change;
        std::function<void(const HealthContent&)> check;
    };
    const std::vector<Case> cases = {
        {"queue at its limit", [](StatusPoller& p) { p.forwarderQueueDepth = 15000; },
         [](const HealthContent& c) {
             EXPECT_EQ(*metric(c, "Queue"), (HealthMetric{"Queue", "15000", Tint::white}));
         }},
        {"queue past its limit", [](StatusPoller& p) { p.forwarderQueueDepth = 15001; },
         [](const HealthContent& c) { EXPECT_EQ(metric(c, "Queue")->valueTint, Tint::orange); }},
        {"pushed just now", [](StatusPoller& p) { p.secondsSinceLastPush = 0; },
         [](const HealthContent& c) { EXPECT_EQ(metric(c, "Last push")->value, "now"); }},
        {"pushed 120 s ago", [](StatusPoller& p) { p.secondsSinceLastPush = 120; },
         [](const HealthContent& c) {
             EXPECT_EQ(*metric(c, "Last push"), (HealthMetric{"Last push", "120s", Tint::white}));
         }},
        {"pushed 121 s ago", [](StatusPoller& p) { p.secondsSinceLastPush = 121; },
         [](const HealthContent& c) {
             EXPECT_EQ(*metric(c, "Last push"), (HealthMetric{"Last push", "121s", Tint::orange}));
         }},
        {"three push errors", [](StatusPoller& p) { p.pushErrors = 3; },
         [](const HealthContent& c) {
             ASSERT_EQ(c.metrics.size(), 3u);
             EXPECT_EQ(c.metrics[2], (HealthMetric{"Errors", "3", Tint::red}));
         }},
        {"no uptime", [](StatusPoller& p) { p.uptimeSeconds = 0; },
         [](const HealthContent& c) { EXPECT_FALSE(c.status.uptimeText); }},
        {"one second up", [](StatusPoller& p) { p.uptimeSeconds = 1; },
         [](const HealthContent& c) { EXPECT_EQ(c.status.uptimeText, "up 1s"); }},
        {"the CA untrusted", [](StatusPoller& p) { p.caTrusted = false; },
         [](const HealthContent& c) {
             EXPECT_EQ(c.status.colour, Tint::orange);
             EXPECT_EQ(c.status.label, "Degraded");
             EXPECT_EQ(c.status.reason, "Velko CA is not trusted \xE2\x80\x94 TLS capture will fail");
             EXPECT_EQ(c.pills[3], (FlowPill{"CA", false}));
         }},
        {"the network extension gone", [](StatusPoller& p) { p.neAlive = false; },
         [](const HealthContent& c) {
             EXPECT_EQ(c.status.colour, Tint::red);
             EXPECT_EQ(c.status.symbol, "shield.slash");
             EXPECT_EQ(c.status.reason, "Network extension is not running");
         }},
        {"a lane losing 4 events at 98 %", [](StatusPoller& p) { p.channels = {channel("es", 4, 98.0)}; },
         [](const HealthContent& c) {
             ASSERT_EQ(c.lanes.size(), 1u);
             EXPECT_EQ(c.lanes[0].lossCaption, "4 lost of 200 \xC2\xB7 98.0% \xC2\xB7 last 5 min");
             EXPECT_EQ(c.lanes[0].help, *c.lanes[0].lossCaption);
         }},
        {"a lane losing 4 events at 99 %", [](StatusPoller& p) { p.channels = {channel("es", 4, 99.0)}; },
         [](const HealthContent& c) {
             EXPECT_FALSE(c.lanes[0].lossCaption);
             EXPECT_EQ(c.lanes[0].help, "4 lost of 200 \xC2\xB7 99.0% \xC2\xB7 last 5 min");  // still the tool tip
         }},
        {"no lanes", [](StatusPoller& p) { p.channels = std::vector<CaptureChannel>{}; },
         [](const HealthContent& c) {
             EXPECT_TRUE(c.waitingForDaemon);
             EXPECT_TRUE(c.lanes.empty());
         }},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        fx::StatusFixture f;
        f.poll(fx::healthDoc(fx::kLanes), fx::kAliveDiag);
        k.change(f.poller);
        k.check(healthContent(f.poller));
    }
}

TEST(FlowPillRows, CutIntoRowsOfThree) {
    const std::vector<int> five{1, 2, 3, 4, 5};
    EXPECT_EQ(rowsOf(five, 3), (std::vector<std::vector<int>>{{1, 2, 3}, {4, 5}}));
    EXPECT_EQ(rowsOf(five, 2), (std::vector<std::vector<int>>{{1, 2}, {3, 4}, {5}}));
    EXPECT_TRUE(rowsOf(std::vector<int>{}, 3).empty());
}

namespace {

struct PanelFixture {
    bool app = (vk::testing::app(), true);
    fx::StatusFixture status;

    // Lays the panel out at the pager's width, saves it over black and returns its texts.
    QStringList render(HealthPanel& panel, const char* name) {
        panel.refresh();
        test::layOut(panel, 688);
        EXPECT_FALSE(test::saveOver(panel, Qt::black, QString("notch-health-") + name).isEmpty());
        return vk::render::visibleTexts(panel);
    }
};

QWidget* child(QWidget& root, const char* name) { return root.findChild<QWidget*>(name); }

void expectCardGeometry(HealthPanel& panel) {
    QWidget* status = child(panel, "statusCard");
    QWidget* capture = child(panel, "captureCard");
    QWidget* delivery = child(panel, "deliveryCard");
    ASSERT_TRUE(status && capture && delivery);
    EXPECT_EQ(status->width(), 160);
    EXPECT_EQ(delivery->width(), 150);
    EXPECT_EQ(capture->width(), 688 - 160 - 150 - 20);
    EXPECT_EQ(capture->x(), 170);
    // All three as tall as the tallest.
    EXPECT_EQ(status->height(), capture->height());
    EXPECT_EQ(delivery->height(), capture->height());
}

}  // namespace

TEST(HealthPanel, ProtectedRender) {
    PanelFixture f;
    f.status.poll(fx::healthDoc(fx::kLanes), fx::kAliveDiag);
    HealthPanel panel(f.status.poller);
    const QStringList texts = f.render(panel, "protected");
    expectCardGeometry(panel);
    for (const char* t : {"Velko",
                          "Protected",
                          "12.8k events",
                          "up 1h 1m",
                          "Capture",
                          "Healthy",
                          "Endpoint Security",
                          "9.1k",
                          "LLM Proxy",
                          "Cloud Delivery",
                          "\xE2\x80\x94",
                          "Delivery",
                          "Connected",
                          "Queue",
                          "12",
                          "Last push",
                          "3s",
                          "System",
                          "Daemon",
                          "ES",
                          "NE",
                          "CA",
                          "Proxy"})
        EXPECT_TRUE(texts.contains(QString::fromUtf8(t))) << t;
    EXPECT_FALSE(texts.contains("Errors"));
    EXPECT_EQ(child(panel, "reason"), nullptr);
    // Six lanes in two equal columns, three rows.
    QWidget* es = child(panel, "lane:es");
    QWidget* proxy = child(panel, "lane:proxy_llm");
    QWidget* cloud = child(panel, "lane:cloud_delivery");
    ASSERT_TRUE(es && proxy && cloud);
    EXPECT_EQ(es->y(), proxy->y());
    EXPECT_LT(es->x(), proxy->x());
    EXPECT_EQ(es->width(), proxy->width());
    EXPECT_GT(cloud->y(), es->y());
    // Five pills: three in the first row, two in the second, all on.
    QWidget* daemon = child(panel, "pill:Daemon");
    QWidget* ne = child(panel, "pill:NE");
    QWidget* ca = child(panel, "pill:CA");
    ASSERT_TRUE(daemon && ne && ca);
    EXPECT_EQ(daemon->y(), ne->y());
    EXPECT_GT(ca->y(), daemon->y());
    EXPECT_EQ(ca->x(), daemon->x());
    for (const char* p : {"pill:Daemon", "pill:ES", "pill:NE", "pill:CA", "pill:Proxy"})
        EXPECT_TRUE(child(panel, p)->property("on").toBool()) << p;
    EXPECT_TRUE(child(panel, "lane:ne_flow")->toolTip().contains("lost of"));
}

// The sparkline's line takes the health colour; the area under it fades from the primary label
// colour (white on the dark panel) at 28 % at the top to 2 % at the bottom, whatever the health.
TEST(HealthPanel, SparklineAreaTakesItsOwnColours) {
    PanelFixture f;
    f.status.poll(fx::healthDoc(fx::kLanes), fx::kAliveDiag);
    ASSERT_EQ(f.status.poller.overallHealth(), StatusPoller::OverallHealth::protected_);
    f.status.poller.throughput = std::vector<double>{10, 10, 10, 10};  // a flat line at the top
    HealthPanel panel(f.status.poller);
    f.render(panel, "sparkline");
    QWidget* spark = child(panel, "sparkline");
    ASSERT_NE(spark, nullptr);
    const QImage shot = test::grabOver(panel, Qt::black);
    const double ratio = shot.devicePixelRatio();
    const auto at = [&](double fraction) {
        const QPoint p = spark->mapTo(&panel, QPoint(spark->width() / 2, int(spark->height() * fraction)));
        return shot.pixelColor(QPointF(p * ratio).toPoint());
    };
    for (double fraction : {0.3, 0.6}) {
        const QColor c = at(fraction);
        SCOPED_TRACE(fraction);
        // Grey over the black panel: no green in it.
        EXPECT_NEAR(c.red(), c.green(), 2);
        EXPECT_NEAR(c.blue(), c.green(), 2);
    }
    // White at 0.28 - 0.26 × 0.3 ≈ 20 % a third of the way down, over the card's tile (white at
    // 6 % on the black panel), fading further below.
    const double a = 0.28 - 0.26 * 0.3, tile = 0.06 * 255;
    EXPECT_NEAR(at(0.3).red(), 255 * a + tile * (1 - a), 8);
    EXPECT_LT(at(0.9).red(), at(0.3).red());
}

TEST(HealthPanel, DegradedRenderShowsTheReasonOnUpToThreeLines) {
    PanelFixture f;
    f.status.poll(
        fx::healthDoc(
            fx::kLanes, "", "degraded",
            R"([{"severity":"error","message":"Proxy lane lost 30 events in the last 5 minutes; the agent hook has been quiet since the last restart of the daemon and may need attention"}])"),
        fx::kAliveDiag);
    f.status.poller.pushErrors = 3;
    f.status.poller.forwarderQueueDepth = 15001;
    HealthPanel panel(f.status.poller);
    const QStringList texts = f.render(panel, "degraded");
    expectCardGeometry(panel);
    EXPECT_TRUE(texts.contains("Degraded"));
    EXPECT_TRUE(texts.contains("Errors"));
    EXPECT_TRUE(texts.contains("15001"));
    auto* reason = child(panel, "reason");
    ASSERT_NE(reason, nullptr);
    const double line = vk::TextMeasure::lineHeight(notch::sys(9.5));
    EXPECT_GT(reason->height(), 2 * line);                 // wraps
    EXPECT_LE(reason->height(), 3 * std::ceil(line) + 1);  // at most three lines
    EXPECT_LE(reason->geometry().right(), 160 - 11);
}

TEST(HealthPanel, DownRenderAndAWaitingCaptureCard) {
    PanelFixture f;
    for (int i = 0; i < 3; ++i) f.status.poll(std::nullopt, std::nullopt);
    HealthPanel panel(f.status.poller);
    const QStringList texts = f.render(panel, "down");
    expectCardGeometry(panel);
    for (const char* t : {"Down", "Daemon not responding on :8080", "Waiting for daemon\xE2\x80\xA6", "Offline", "now"})
        EXPECT_TRUE(texts.contains(QString::fromUtf8(t))) << t;
    EXPECT_FALSE(texts.contains("Endpoint Security"));
    for (const char* p : {"pill:Daemon", "pill:ES", "pill:NE", "pill:CA", "pill:Proxy"})
        EXPECT_FALSE(child(panel, p)->property("on").toBool()) << p;

    // A poll that brings the daemon back redraws the tab on the next turn.
    f.status.poll(fx::healthDoc(fx::kLanes), fx::kAliveDiag);
    QApplication::processEvents();
    EXPECT_EQ(panel.content().status.label, "Protected");
    test::layOut(panel, 688);
    EXPECT_TRUE(vk::render::visibleTexts(panel).contains("Endpoint Security"));
}

namespace {

// The lanes of kLanes with one change made to the text.
std::string lanesWith(const std::string& from, const std::string& to) {
    std::string lanes = fx::kLanes;
    const auto at = lanes.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) lanes.replace(at, from.size(), to);
    return lanes;
}

std::map<std::string, QPointer<LaneCell>> cellsOf(HealthPanel& panel) {
    std::map<std::string, QPointer<LaneCell>> cells;
    for (auto* cell : panel.findChildren<LaneCell*>())
        if (cell->isVisibleTo(&panel)) cells[cell->cell().key] = cell;
    return cells;
}

}  // namespace

// A poll moves the throughput history and the lanes' figures every 5 s while events flow. Each
// lane keeps its cell (by its channel's key), which takes the new figures in place: a tool tip
// showing over it stays up, with the new text. A lane that leaves takes only its own cell, and one
// that comes gets a new one. Whatever the way there, the tab looks as one built afresh.
TEST(HealthPanel, LanesKeepTheirCellsAcrossPolls) {
    PanelFixture f;
    f.status.poll(fx::healthDoc(fx::kLanes), fx::kAliveDiag);
    HealthPanel panel(f.status.poller);
    f.render(panel, "lanes-before");
    auto cells = cellsOf(panel);
    ASSERT_EQ(cells.size(), 6u);
    QPointer<QWidget> statusCard = child(panel, "statusCard");
    QPointer<QWidget> sparkline = child(panel, "sparkline");

    // The tool tip over the lane that loses events, as the desktop asks for it.
    LaneCell* flow = cells.at("ne_flow");
    const QPoint centre = flow->rect().center();
    QHelpEvent ask(QEvent::ToolTip, centre, flow->mapToGlobal(centre));
    QApplication::sendEvent(flow, &ask);
    ASSERT_TRUE(QToolTip::isVisible());
    ASSERT_TRUE(QToolTip::text().contains("30 lost of"));

    // More events and more lost in the window: new figures for the same lanes.
    const std::string moved =
        lanesWith(R"("window_lost":30,"window_captured":970)", R"("window_lost":40,"window_captured":960)");
    f.status.poll(fx::healthDoc(lanesWith(R"("events_total":9120)", R"("events_total":9320)")), fx::kAliveDiag);
    f.status.poll(fx::healthDoc(moved), fx::kAliveDiag);
    QApplication::processEvents();
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(QToolTip::isVisible()) << "the tool tip over the lane went with the poll";
    EXPECT_EQ(cellsOf(panel), cells);
    ASSERT_NE(cells.at("ne_flow"), nullptr);
    EXPECT_TRUE(cells.at("ne_flow")->toolTip().contains("40 lost of"));
    EXPECT_EQ(cells.at("ne_flow")->cell().lossCaption, laneCell(f.status.poller.channels->at(3)).lossCaption);
    EXPECT_EQ(statusCard, child(panel, "statusCard"));
    EXPECT_EQ(sparkline, child(panel, "sparkline"));
    test::layOut(panel, 688);
    ASSERT_TRUE(cells.at("ne_flow")->cell().lossCaption);
    EXPECT_TRUE(vk::render::visibleTexts(panel).contains(notch::qs(*cells.at("ne_flow")->cell().lossCaption)));
    QToolTip::hideText();

    // The OpenTelemetry lane leaves: its cell alone goes; it comes back in a cell of its own.
    const std::string otel = R"("otel":{"status":"healthy","events_total":0,"events_suppressed":1500},)";
    f.status.poll(fx::healthDoc(lanesWith(otel, "")), fx::kAliveDiag);
    QApplication::processEvents();
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(cells.at("otel"), nullptr);
    auto without = cells;
    without.erase("otel");
    EXPECT_EQ(cellsOf(panel), without);
    const auto expectLooksFresh = [&](const char* name) {
        // The cards' layouts pass a change of size up one turn at a time.
        for (int turn = 0; turn < 4; ++turn) QApplication::processEvents();
        test::layOut(panel, 688);
        HealthPanel fresh(f.status.poller);
        test::layOut(fresh, 688);
        EXPECT_EQ(panel.size(), fresh.size()) << name;
        EXPECT_EQ(vk::render::difference(test::grabOver(panel, Qt::black), test::grabOver(fresh, Qt::black)), 0.0)
            << name;
        test::saveOver(panel, Qt::black, QString("notch-health-") + name);
    };
    expectLooksFresh("lane-left");

    f.status.poll(fx::healthDoc(moved), fx::kAliveDiag);
    QApplication::processEvents();
    const auto back = cellsOf(panel);
    ASSERT_EQ(back.size(), 6u);
    for (const auto& [key, cell] : without) EXPECT_EQ(back.at(key), cell) << key;
    EXPECT_NE(back.at("otel"), nullptr);
    expectLooksFresh("lane-back");

    // Down with the lanes gone, the reason and an errors row; then back again.
    for (int i = 0; i < 3; ++i) f.status.poll(std::nullopt, std::nullopt);
    f.status.poller.channels = std::vector<CaptureChannel>{};
    f.status.poller.pushErrors = 3;
    QApplication::processEvents();
    EXPECT_TRUE(cellsOf(panel).empty());
    expectLooksFresh("down-after-protected");
    f.status.poll(fx::healthDoc(fx::kLanes), fx::kAliveDiag);
    QApplication::processEvents();
    EXPECT_EQ(statusCard, child(panel, "statusCard"));
    expectLooksFresh("protected-again");
}
