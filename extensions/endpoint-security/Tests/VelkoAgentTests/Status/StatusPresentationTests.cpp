#include "Status/StatusPresentation.hpp"

#include <gtest/gtest.h>

#include <clocale>
#include <cmath>

#include "support/StatusFixtures.hpp"

using namespace velko::agent;
using velko::agent::statusfixtures::StatusFixture;
namespace fx = velko::agent::statusfixtures;
using namespace std::chrono_literals;
using Health = StatusPoller::OverallHealth;

namespace {
const std::string kDash = "\xE2\x80\x94";
}

TEST(StatusFormat, BytesDurationsAndShortElapsedTimes) {
    struct B {
        std::int64_t n;
        const char* text;
    };
    for (const B& c :
         {B{0, "0 B"}, B{1023, "1023 B"}, B{1024, "1 KB"}, B{1535, "1 KB"}, B{1536, "2 KB"}, B{1'048'575, "1024 KB"},
          B{1'048'576, "1.0 MB"}, B{41'943'039, "40.0 MB"}, B{83'886'080, "80.0 MB"}, B{-5, "-5 B"}})
        EXPECT_EQ(formatBytes(c.n), c.text) << c.n;

    struct D {
        std::int64_t s;
        const char* text;
    };
    for (const D& c : {D{-3, "-3s"}, D{0, "0s"}, D{59, "59s"}, D{60, "1m"}, D{3'599, "59m"}, D{3'600, "1h 0m"},
                       D{3'661, "1h 1m"}, D{86'399, "23h 59m"}, D{86'400, "1d 0h"}, D{90'000, "1d 1h"}})
        EXPECT_EQ(formatDuration(c.s), c.text) << c.s;

    const WallTime now = WallTime(1'700'000'000s);
    EXPECT_EQ(relativeShort(std::nullopt, now), kDash);
    struct R {
        std::chrono::milliseconds ago;
        const char* text;
    };
    for (const R& c : {R{-10s, "now"}, R{0s, "now"}, R{1999ms, "now"}, R{2s, "2s"}, R{59s, "59s"}, R{60s, "1m"},
                       R{3'599s, "59m"}, R{3'600s, "1h"}, R{86'399s, "23h"}, R{86'400s, "1d"}, R{-1ms, "now"}})
        EXPECT_EQ(relativeShort(now - c.ago, now), c.text) << c.ago.count();
}

TEST(StatusFormat, DecimalsIgnoreTheUsersLocale) {
    const char* previous = std::setlocale(LC_NUMERIC, nullptr);
    const std::string saved = previous ? previous : "C";
    if (!std::setlocale(LC_NUMERIC, "de_DE.UTF-8") && !std::setlocale(LC_NUMERIC, "fr_FR.UTF-8"))
        GTEST_SKIP() << "no comma locale";
    EXPECT_EQ(formatBytes(83'886'080), "80.0 MB");
    std::setlocale(LC_NUMERIC, saved.c_str());
}

TEST(Sparkline, PointsAndScale) {
    using P = SparklineShape::Point;
    EXPECT_TRUE(SparklineShape::points({}, 62, 16).empty());
    EXPECT_TRUE(SparklineShape::points({5}, 62, 16).empty());
    EXPECT_EQ(SparklineShape::points({0, 0}, 62, 16), (std::vector<P>{{0, 15}, {62, 15}}));
    EXPECT_EQ(SparklineShape::points({0, 10, 5}, 62, 16), (std::vector<P>{{0, 15}, {31, 1}, {62, 8}}));
    const auto small = SparklineShape::points({0.2, 0.5}, 62, 16);  // scaled against 1.0
    ASSERT_EQ(small.size(), 2u);
    EXPECT_NEAR(small[0].y, 12.2, 1e-9);
    EXPECT_NEAR(small[1].y, 8.0, 1e-9);
    EXPECT_DOUBLE_EQ(SparklineShape::peak({0.2, 0.5}), 1.0);
    const auto odd = SparklineShape::points({NAN, 4, INFINITY}, 10, 10);  // never a NaN in the path
    for (const auto& p : odd) EXPECT_TRUE(std::isfinite(p.y));
}

TEST(StatusItemPresentation, IconKeyChangesOnlyAcrossDown) {
    EXPECT_EQ(statusIcon(Health::starting), (StatusIcon{"velko.mark", false, "velko.mark|down=false"}));
    EXPECT_EQ(statusIcon(Health::protected_).key, statusIcon(Health::degraded).key);
    EXPECT_EQ(statusIcon(Health::down), (StatusIcon{"shield.slash", true, "shield.slash|down=true"}));
    EXPECT_EQ(statusTooltip(std::nullopt), "Velko \xE2\x80\x94 capture healthy");
    EXPECT_EQ(statusTooltip("Daemon not responding on :8080"), "Velko \xE2\x80\x94 Daemon not responding on :8080");
}

TEST(PopoverContent, BeforeTheFirstPoll) {
    StatusFixture f;
    const auto c = popoverContent(f.poller, {}, f.now());
    EXPECT_EQ(c.overall, (OverallPresentation{Ink::idle, "Starting\xE2\x80\xA6", "hourglass"}));
    EXPECT_FALSE(c.uptime);
    EXPECT_EQ(c.eventsText, "0 events");
    EXPECT_EQ(c.banner, "Daemon not responding on :8080");
    EXPECT_EQ(c.captureTrailing, "Unknown");
    EXPECT_TRUE(c.waitingForDaemon);
    EXPECT_EQ(c.deliveryTrailing, "Offline");
    EXPECT_EQ(c.delivery,
              (std::vector<MetricRow>{{"Queue depth", "0", Ink::primary}, {"Last push", "just now", Ink::primary}}));
    ASSERT_EQ(c.pillRows.size(), 2u);
    for (const auto& row : c.pillRows)
        for (const auto& pill : row) EXPECT_FALSE(pill.on) << pill.label;
    EXPECT_EQ(c.pillRows[1][1].label, "Proxy :0");
    EXPECT_FALSE(c.agents);
    EXPECT_EQ(c.version, kDash);
}

TEST(PopoverContent, LanesRowsAndExpansion) {
    StatusFixture f;
    f.poll(fx::healthDoc(fx::kLanes), fx::kAliveDiag);
    auto c = popoverContent(f.poller, {}, f.now());
    EXPECT_EQ(c.overall.label, "Protected");
    EXPECT_EQ(c.uptime, "\xC2\xB7 up 1h 1m");
    EXPECT_EQ(c.eventsText, "12.8k events");
    EXPECT_EQ(c.agents, "claude, codex");
    ASSERT_EQ(c.lanes.size(), 6u);
    const auto& es = c.lanes[0];
    EXPECT_EQ(es.symbol, "cpu");
    EXPECT_EQ(es.iconInk, Ink::good);
    EXPECT_EQ(es.countText, "9.1k");
    EXPECT_EQ(es.countInk, Ink::primary);
    EXPECT_EQ(es.lastEventText, "5s");
    EXPECT_TRUE(es.expandable);
    EXPECT_FALSE(es.lifetimeDetail);
    EXPECT_EQ(es.chevronSymbol, "chevron.right");
    const auto& hook = c.lanes[2];  // never seen an event
    EXPECT_EQ(hook.countInk, Ink::secondary);
    EXPECT_EQ(hook.lastEventText, "never");
    EXPECT_FALSE(hook.expandable);
    const auto& flows = c.lanes[3];
    EXPECT_EQ(flows.caption, "30 lost of 1.0k \xC2\xB7 97.0% \xC2\xB7 last 5 min");
    EXPECT_EQ(flows.captionInk, Ink::bad);
    EXPECT_EQ(flows.iconInk, Ink::bad);
    EXPECT_EQ(c.lanes[4].rolledUp, "1.5k rolled up (build artifacts)");
    const auto& delivery = c.lanes[5];
    EXPECT_EQ(delivery.countText, kDash);
    EXPECT_EQ(delivery.lastEventText, kDash);

    // A tap toggles a lane with a lifetime detail and ignores one without.
    const auto& channels = *f.poller.channels;
    auto expanded = afterLaneTap({}, channels[0]);
    EXPECT_EQ(expanded, (std::set<std::string>{"es"}));
    EXPECT_EQ(afterLaneTap(expanded, channels[2]), expanded);
    c = popoverContent(f.poller, expanded, f.now());
    EXPECT_EQ(c.lanes[0].lifetimeDetail, "lifetime: 12 lost of 9.1k \xC2\xB7 99.87%");
    EXPECT_EQ(c.lanes[0].chevronSymbol, "chevron.down");
    EXPECT_TRUE(afterLaneTap(expanded, channels[0]).empty());
}

TEST(PopoverContent, DeliveryRowsAndTheirColours) {
    struct Case {
        std::string forwarder;
        std::vector<MetricRow> rows;
    };
    const std::vector<Case> cases = {
        {R"("buffer_len":15000,"seconds_since_last_push":120,"overflow_file_bytes":41943039)",
         {{"Queue depth", "15000", Ink::primary},
          {"Last push", "120s ago", Ink::primary},
          {"Disk spill", "40.0 MB", Ink::primary}}},
        {R"("buffer_len":15001,"seconds_since_last_push":121,"overflow_file_bytes":41943040,"push_errors_total":4)",
         {{"Queue depth", "15001", Ink::warn},
          {"Last push", "121s ago", Ink::warn},
          {"Push errors", "4", Ink::bad},
          {"Disk spill", "40.0 MB", Ink::warn}}},
        {R"("buffer_len":0,"seconds_since_last_push":0,"overflow_file_bytes":83886080)",
         {{"Queue depth", "0", Ink::primary},
          {"Last push", "just now", Ink::primary},
          {"Disk spill", "80.0 MB", Ink::bad}}},
    };
    for (const auto& c : cases) {
        StatusFixture f;
        const std::string doc =
            R"({"forwarder":{)" + c.forwarder + R"(},"stats":{"events_total":1,"events_blocked":7}})";
        f.poll(doc, fx::kAliveDiag);
        auto rows = c.rows;
        rows.push_back({"Blocked", "7", Ink::primary});
        EXPECT_EQ(popoverContent(f.poller, {}, f.now()).delivery, rows) << c.forwarder;
    }
}

TEST(PopoverContent, HealthStatesGiveTheirBadgeAndBanner) {
    StatusFixture f;
    f.poll(fx::healthDoc(fx::kLanes, R"("x":1)", "degraded",
                         R"([{"severity":"error","message":"Proxy lane lost 30 events"}])"),
           fx::kAliveDiag);
    auto c = popoverContent(f.poller, {}, f.now());
    EXPECT_EQ(c.overall.label, "Degraded");
    EXPECT_EQ(c.overall.colour, Ink::warn);
    EXPECT_EQ(c.banner, "Proxy lane lost 30 events");
    EXPECT_EQ(c.captureTrailing, "Degraded");
    for (int i = 0; i < 3; ++i) f.poll(std::nullopt, std::nullopt);
    c = popoverContent(f.poller, {}, f.now());
    EXPECT_EQ(c.overall, (OverallPresentation{Ink::bad, "Down", "shield.slash"}));
    EXPECT_EQ(c.banner, "Daemon not responding on :8080");
    EXPECT_EQ(c.lanes.size(), 6u);  // the last known figures stay
    EXPECT_FALSE(c.pillRows[0][0].on);
    EXPECT_EQ(capitalised("failing"), "Failing");
    EXPECT_EQ(capitalised("mIXED case words"), "Mixed Case Words");
}
