// The read filter's changing state: the liveness table, the gate and its counters, the control
// body and the heartbeat report.
#include "V1ReadFilter.hpp"

#include <gtest/gtest.h>

using namespace velko::endpoint;
using Dropped = V1ReadLiveness::Dropped;
using velko::platform::json::Json;

namespace {
constexpr std::uint64_t kSecond = 1'000'000'000ULL;
constexpr std::uint64_t T0 = 1000 * kSecond;
}  // namespace

TEST(V1ReadLiveness, OneTickPerIntervalAndKeptReadsTakeTheCount) {
    V1ReadLiveness live;
    const ProcessKey p{5, 1};
    EXPECT_EQ(live.admitDropped(p, T0), Dropped::tick(0, false));
    EXPECT_EQ(live.admitDropped(p, T0 + 1 * kSecond), Dropped::suppressed());
    EXPECT_EQ(live.admitDropped(p, T0 + 2 * kSecond), Dropped::suppressed());
    EXPECT_EQ(live.takeForKept(p, T0 + 3 * kSecond), 2);
    // The kept read restarted the window at 3 s, so 12.9 s is still inside it.
    EXPECT_EQ(live.admitDropped(p, T0 + 12 * kSecond), Dropped::suppressed());
    EXPECT_EQ(live.admitDropped(p, T0 + 13 * kSecond), Dropped::tick(1, false));
    EXPECT_EQ(live.admitDropped(p, T0 + 24 * kSecond), Dropped::tick(0, false));
    // A clock reading before the window's start also goes through.
    EXPECT_EQ(live.admitDropped(p, T0), Dropped::tick(0, false));
    // A process without an entry gets nothing from a kept read and gains no entry.
    EXPECT_EQ(live.takeForKept({6, 1}, T0), 0);
    EXPECT_FALSE(live.entry({6, 1}));
}

TEST(V1ReadLiveness, ExitAndExecHandOver) {
    V1ReadLiveness live;
    const ProcessKey a{5, 1}, b{5, 2};
    live.admitDropped(a, T0);
    for (int i = 0; i < 5; ++i) live.admitDropped(a, T0 + 1);
    live.execed(a, b);
    EXPECT_FALSE(live.entry(a));
    EXPECT_EQ(live.entry(b), (V1ReadLiveness::Entry{std::nullopt, 5}));
    // The handed-over entry lets the next dropped read through at once, carrying the count.
    EXPECT_EQ(live.admitDropped(b, T0 + 2), Dropped::tick(5, false));
    live.admitDropped(b, T0 + 3);
    EXPECT_EQ(live.exited(b), 1);
    EXPECT_EQ(live.exited(b), 0);
    // Nothing pending: the hand-over only removes the old entry.
    live.admitDropped(a, T0);
    live.execed(a, b);
    EXPECT_EQ(live.size(), 0u);
}

TEST(V1ReadLiveness, AFullTablePrunesStaleEntriesAndOtherwiseLetsReadsThrough) {
    V1ReadLiveness live;
    // 4,095 live entries plus one stale entry with 3 pending reads.
    live.admitDropped({1, 0}, T0);
    for (int i = 0; i < 3; ++i) live.admitDropped({1, 0}, T0 + 1);
    for (int pid = 2; pid <= 4096; ++pid) live.admitDropped({pid, 0}, T0 + 5 * kSecond);
    ASSERT_EQ(live.size(), 4096u);

    const std::uint64_t t = T0 + 11 * kSecond;  // entry 1 is stale, the rest are live until 15 s
    EXPECT_EQ(live.admitDropped({9000, 0}, t), Dropped::tick(0, false));
    EXPECT_EQ(live.prunes(), 1u);
    EXPECT_EQ(live.takeEvictedPending(), 3);
    EXPECT_EQ(live.takeEvictedPending(), 0);
    EXPECT_EQ(live.size(), 4096u);
    // Nothing can become stale before 15 s, so the next prune waits for it.
    EXPECT_EQ(live.nextPruneAt(), T0 + 15 * kSecond);
    EXPECT_EQ(live.admitDropped({9001, 0}, t + 1), Dropped::tick(0, true));
    EXPECT_EQ(live.admitDropped({9001, 0}, t + 2), Dropped::tick(0, true));  // never suppressed
    EXPECT_EQ(live.prunes(), 1u);
    EXPECT_FALSE(live.entry({9001, 0}));
}

TEST(V1ReadFilterGate, ControlsAndDisarmsWithTheirCounters) {
    V1ReadFilterState s;
    using O = V1ReadFilterGate::Outcome;
    EXPECT_FALSE(s.gate.armed);
    EXPECT_EQ(s.applyControl({1, true}), O::armed);
    EXPECT_TRUE(s.gate.armed);
    EXPECT_EQ(s.applyControl({2, true}), O::refused);
    EXPECT_FALSE(s.gate.armed);
    s.applyControl({1, true});
    EXPECT_EQ(s.applyControl({1, false}), O::disarmed);
    s.applyControl({1, true});
    s.reject();
    EXPECT_FALSE(s.gate.armed);
    s.applyControl({1, true});
    s.disarmUnauthenticated();
    EXPECT_FALSE(s.gate.armed);
    s.disarmOnDisconnect();  // counted even when already disarmed
    EXPECT_EQ(s.counts.gateArmed, 4u);
    EXPECT_EQ(s.counts.gateRefused, 2u);
    EXPECT_EQ(s.counts.gateDisarmed, 1u);
    EXPECT_EQ(s.counts.gateDisarmedUnauthenticated, 1u);
    EXPECT_EQ(s.counts.gateDisarmedOnDisconnect, 1u);
    EXPECT_EQ(v1ReadFilterAppliedLogLine(O::refused, {2, true}),
              "v1_read_filter: refused (armed=true rule_version=2, compiled 1)");
}

TEST(V1ReadFilterControl, ParsesTheBody) {
    using E = V1ReadFilterControl::ParseError;
    struct Case {
        const char* body;
        std::variant<V1ReadFilterControl, E> result;
    } cases[] = {
        {R"({"type":"v1_read_filter","v":1,"rule_version":1,"armed":true})", V1ReadFilterControl{1, true}},
        {R"({"v":1.0,"rule_version":2,"armed":false,"extra":[1]})", V1ReadFilterControl{2, false}},
        {R"({"v":1,"rule_version":2147483647,"armed":true})", V1ReadFilterControl{2147483647, true}},
        {R"({"v":1,"rule_version":0,"armed":true})", V1ReadFilterControl{0, true}},
        {R"({})", E::unsupportedVersion()},
        {R"({"v":true,"rule_version":1,"armed":true})", E::unsupportedVersion()},
        {R"({"v":2,"rule_version":1,"armed":true})", E::unsupportedVersion()},
        {R"({"v":1.5,"rule_version":1,"armed":true})", E::unsupportedVersion()},
        {R"({"v":"1","rule_version":1,"armed":true})", E::unsupportedVersion()},
        {R"({"v":1,"armed":true})", E::badBody("rule_version")},
        {R"({"v":1,"rule_version":true,"armed":true})", E::badBody("rule_version")},
        {R"({"v":1,"rule_version":1.5,"armed":true})", E::badBody("rule_version")},
        {R"({"v":1,"rule_version":-1,"armed":true})", E::badBody("rule_version")},
        {R"({"v":1,"rule_version":2147483648,"armed":true})", E::badBody("rule_version")},
        {R"({"v":1,"rule_version":18446744073709551615,"armed":true})", E::badBody("rule_version")},
        {R"({"v":1,"rule_version":1,"armed":1})", E::badBody("armed")},
        {R"({"v":1,"rule_version":1,"armed":"true"})", E::badBody("armed")},
        {R"({"v":1,"rule_version":1})", E::badBody("armed")},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(V1ReadFilterControl::parse(Json::parse(c.body)), c.result) << c.body;
    }
    EXPECT_EQ(E::badBody("armed").describe(), "badBody(\"armed\")");
    EXPECT_EQ(E::unsupportedVersion().describe(), "unsupportedVersion");
}

TEST(V1ReadFilterCounts, MergeWritesAllThirteenKeysClamped) {
    V1ReadFilterCounts counts;
    counts.noteDrop(V1ReadFilter::DropReason::pkgCache);
    counts.gateDisarmedUnauthenticated = UINT64_MAX;
    EventCountMap map{{"open", 4}};
    counts.merge(map);
    EXPECT_EQ(map.size(), 14u);
    EXPECT_EQ(map.at("open"), 4);
    EXPECT_EQ(map.at("v1_read_filtered_pkg_cache"), 1);
    EXPECT_EQ(map.at("v1_read_filtered_no_platform"), 0);
    EXPECT_EQ(map.at("v1_read_filter_disarmed_unauthenticated"), INT64_MAX);
    for (const char* key : {"v1_read_filtered_outside_workspace", "v1_read_filtered_noisy_path",
                            "v1_read_liveness_ticks", "v1_read_liveness_table_full",
                            "v1_read_elided_exit_unsent", "v1_read_elided_evicted",
                            "v1_read_filter_armed", "v1_read_filter_refused", "v1_read_filter_disarmed",
                            "v1_read_filter_disarmed_on_disconnect"}) {
        EXPECT_EQ(map.count(key), 1u) << key;
    }
}

TEST(V1ReadFilterGateReport, Json) {
    EXPECT_EQ(V1ReadFilterGateReport{}.json(), R"({"armed":false,"rule_version":1})");
    EXPECT_EQ((V1ReadFilterGateReport{true, 1}.json()), R"({"armed":true,"rule_version":1})");
}
