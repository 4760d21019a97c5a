#include "NEEventPayload.hpp"

#include <gtest/gtest.h>

#include "velko/platform/Json.hpp"

using namespace velko::network;
using velko::platform::json::Json;
using namespace std::chrono_literals;

namespace {
Json parsed(const std::optional<std::string>& text) {
    EXPECT_TRUE(text.has_value());
    auto j = velko::platform::json::parse(text.value_or("null"));
    EXPECT_TRUE(j.has_value());
    return j.value_or(Json());
}
const WallTime kWhen = WallTime(1'765'000'000s) + 789ms;
}  // namespace

TEST(NEEventPayload, FlowRecordCarriesAllFourteenKeysInFieldOrder) {
    NEFlowEventPayload r;
    r.timestamp = kWhen;
    r.pid = 4242;
    r.remoteHost = "api.anthropic.com";
    r.remotePort = 443;
    r.provider = "anthropic";
    r.kind = "api";
    r.pidVersion = 7;
    auto text = NEEncoder::encode(r);
    ASSERT_TRUE(text);
    EXPECT_EQ(*text,
              R"({"v":1,"type":"ne_flow","timestamp":"2025-12-06T05:46:40Z","pid":4242,"ppid":0,"uid":0,)"
              R"("remote_host":"api.anthropic.com","remote_port":443,"provider":"anthropic","bytes_in":0,)"
              R"("bytes_out":0,"platform":"","kind":"api","pid_version":7})");
    EXPECT_EQ(parsed(text).size(), 14u);
}

TEST(NEEventPayload, FilterRecordWithIpOnlyRepeatsTheAddressAndEscapesSolidus) {
    NEFilterFlowEventPayload r;
    r.timestamp = kWhen;
    r.pid = 1;
    r.remoteHost = "203.0.113.9";
    r.remoteIP = "203.0.113.9";
    r.remotePort = 8443;
    r.source = "ip_only";
    auto j = parsed(NEEncoder::encode(r));
    EXPECT_EQ(j.size(), 9u);
    EXPECT_EQ(j["remote_host"], j["remote_ip"]);
    EXPECT_EQ(j["source"], "ip_only");
    EXPECT_EQ(j["timestamp"], "2025-12-06T05:46:40Z");

    r.remoteHost = "a/b\"c";
    auto text = NEEncoder::encode(r);
    ASSERT_TRUE(text);
    EXPECT_NE(text->find(R"("remote_host":"a\/b\"c")"), std::string::npos) << *text;
    EXPECT_EQ(parsed(text)["remote_host"], "a/b\"c");

    // Bytes that are not UTF-8 are replaced, never allowed to break the record.
    r.remoteHost = std::string("bad\xff");
    EXPECT_EQ(parsed(NEEncoder::encode(r))["remote_host"], "bad\xef\xbf\xbd");
}

TEST(NEEventPayload, HeartbeatsCarryTheirKeysAndMillisecondTimestamps) {
    NEHeartbeatValues h;
    h.timestamp = kWhen;
    h.extensionPid = 99;
    h.flowsStarted = 18446744073709551615ull;
    auto j = parsed(serializeHeartbeat(h));
    EXPECT_EQ(j.size(), 12u);
    for (const char* k : {"v", "type", "timestamp", "extension_pid", "flows_started", "flows_intercepted",
                          "flows_observed", "flows_completed", "active_flows", "uptime_seconds",
                          "flows_nil_token_recovered", "flows_nil_token_dropped"}) {
        EXPECT_TRUE(j.contains(k)) << k;
    }
    EXPECT_EQ(j["type"], "ne_heartbeat");
    EXPECT_EQ(j["timestamp"], "2025-12-06T05:46:40.789Z");
    EXPECT_EQ(j["flows_started"].get<std::uint64_t>(), 18446744073709551615ull);
    // The system's own counts go beside the twelve, never over one of them.
    h.systemCounts = {{"flows_past_bound", 3}, {"flows_started", 7}};
    auto withCounts = parsed(serializeHeartbeat(h));
    EXPECT_EQ(withCounts.size(), 13u);
    EXPECT_EQ(withCounts["flows_past_bound"], 3);
    EXPECT_EQ(withCounts["flows_started"].get<std::uint64_t>(), 18446744073709551615ull);

    NEFilterHeartbeatValues f;
    f.timestamp = kWhen;
    auto fj = parsed(serializeFilterHeartbeat(f));
    EXPECT_EQ(fj.size(), 13u);
    EXPECT_EQ(fj["type"], "ne_filter_heartbeat");
    EXPECT_TRUE(fj["give_ups"].is_object() && fj["give_ups"].empty());
    EXPECT_TRUE(fj["declined"].is_object() && fj["declined"].empty());
    EXPECT_EQ(fj["timestamp"], "2025-12-06T05:46:40.789Z");
    f.declined["loopback"] = 3;
    fj = parsed(serializeFilterHeartbeat(f));
    EXPECT_EQ(fj["declined"], Json({{"loopback", 3}}));
    // The kernel path's state goes beside the thirteen, never over one of them.
    f.flowsSeen = 5;
    f.systemCounts = {{"hooks_attached", 1}, {"records_lost_peeks", 2}, {"flows_seen", 9}};
    fj = parsed(serializeFilterHeartbeat(f));
    EXPECT_EQ(fj.size(), 15u);
    EXPECT_EQ(fj["hooks_attached"], 1);
    EXPECT_EQ(fj["records_lost_peeks"], 2);
    EXPECT_EQ(fj["flows_seen"], 5);
}
