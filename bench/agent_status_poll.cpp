// One poll's work on the main thread (decode the health and diagnostics documents, apply them,
// derive the overall health, the reason and every lane's display values) against a plain JSON
// parse of the same two documents.
#include "BenchRatio.hpp"
#include "Status/StatusPoller.hpp"

#include <nlohmann/json.hpp>

#include <string>

using namespace velko::agent;

namespace {

struct NoSession final : velko::platform::url::Session {
    void dataTask(velko::platform::url::Request, Completion) override {}
};

std::string healthDocument() {
    nlohmann::json checks = nlohmann::json::object();
    for (const char* key : {"es", "proxy_llm", "agent_hook", "ne_flow", "otel", "cloud_delivery", "custom_a", "custom_b"}) {
        checks[key] = {{"status", "healthy"},
                       {"events_total", 1234567},
                       {"last_event_at", "2026-12-16T01:00:00.250Z"},
                       {"events_dropped", 12},
                       {"fidelity_pct", 99.98},
                       {"fidelity_window_pct", 97.5},
                       {"fidelity_window_source", "window"},
                       {"window_captured", 970},
                       {"window_lost", 30},
                       {"window_span_seconds", 300},
                       {"events_suppressed", 4}};
    }
    nlohmann::json issues = nlohmann::json::array();
    for (int i = 0; i < 4; ++i) issues.push_back({{"message", "issue " + std::to_string(i)}, {"severity", "warn"}});
    return nlohmann::json{{"version", "2.4.0"},
                          {"uptime_seconds", 3600},
                          {"ca", {{"trusted", true}}},
                          {"proxy", {{"listening", true}, {"port", 9090}}},
                          {"cloud", {{"connected", true}, {"local_mode", false}}},
                          {"stats", {{"events_total", 120000}, {"events_blocked", 4}}},
                          {"forwarder",
                           {{"buffer_len", 12}, {"push_errors_total", 3}, {"overflow_file_bytes", 1024},
                            {"seconds_since_last_push", 2}}},
                          {"agents_detected", {"claude", "codex", "cursor"}},
                          {"capture", {{"status", "healthy"}, {"checks", checks}, {"issues", issues}}}}
        .dump();
}

const std::string health = healthDocument();
const std::string diag = R"({"ne_alive":true,"es_alive":true,"tamper":{"ca_trusted":true}})";

void plain_json_parse(benchmark::State& state) {
    for (auto _ : state) {
        auto h = nlohmann::json::parse(health);
        auto d = nlohmann::json::parse(diag);
        benchmark::DoNotOptimize(h);
        benchmark::DoNotOptimize(d);
    }
}
BENCHMARK(plain_json_parse);

void poll_decode_and_derive(benchmark::State& state) {
    velko::platform::dispatch::ManualMainQueue queue;
    StatusPoller poller(queue, std::make_shared<NoSession>());
    for (auto _ : state) {
        poller.applyHealth(health);
        poller.applyDiag(diag);
        benchmark::DoNotOptimize(poller.overallHealth());
        benchmark::DoNotOptimize(poller.degradationReason());
        for (const auto& lane : poller.channels.get()) {
            benchmark::DoNotOptimize(lane.caption());
            benchmark::DoNotOptimize(lane.lifetimeDetail());
            benchmark::DoNotOptimize(lane.tone());
        }
    }
}
BENCHMARK(poll_decode_and_derive);

}  // namespace

int main(int argc, char** argv) {
    return velko::bench::runWithRatios(argc, argv, {{"poll_decode_and_derive", "plain_json_parse"}});
}
