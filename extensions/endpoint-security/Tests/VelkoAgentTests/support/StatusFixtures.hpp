#pragma once
// A StatusPoller driven through its real poll path for the status item and popover tests: a
// session that holds each request until the fixture answers it, the manual main queue, and a
// manual clock; plus the daemon documents of a few typical states.
#include <deque>
#include <memory>
#include <string>

#include "Status/StatusPoller.hpp"
#include "velko/platform/Clock.hpp"
#include "velko/platform/MainQueue.hpp"
#include "velko/platform/URLSession.hpp"

namespace velko::agent::statusfixtures {

class HeldSession final : public platform::url::Session {
public:
    void dataTask(platform::url::Request request, Completion completion) override {
        held.push_back({request.url, std::move(completion)});
    }
    // Answers every held request: the health document with `health` (none: refused), the
    // diagnostics document with `diag` (none: refused).
    void answerAll(const std::optional<std::string>& health, const std::optional<std::string>& diag) {
        while (!held.empty()) {
            auto task = std::move(held.front());
            held.pop_front();
            const bool isHealth = task.url == StatusPoller::healthURL;
            const auto& body = isHealth ? health : diag;
            if (body)
                task.completion(platform::url::Result{std::nullopt, 200, *body});
            else
                task.completion(platform::url::Result{
                    platform::url::TransportError{platform::url::ErrorCode::cannotConnect, "refused"},
                    std::nullopt,
                    {}});
        }
    }
    struct Task {
        std::string url;
        Completion completion;
    };
    std::deque<Task> held;
};

struct StatusFixture {
    platform::dispatch::ManualMainQueue queue;
    platform::clock::ManualClock clock;
    std::shared_ptr<HeldSession> session = std::make_shared<HeldSession>();
    StatusPoller poller{queue, session, clock};

    // One poll answered as given, applied on the main queue.
    void poll(const std::optional<std::string>& health, const std::optional<std::string>& diag) {
        poller.poll();
        session->answerAll(health, diag);
        queue.runUntilIdle();
    }
    WallTime now() const { return clock.wallNow(); }
};

// Health documents. `lanes` is the "checks" object's members, `extra` more top-level members.
inline std::string healthDoc(const std::string& lanes, const std::string& extra = "",
                             const std::string& captureStatus = "healthy", const std::string& issues = "[]") {
    return R"({"version":"2.4.1","uptime_seconds":3661,"ca":{"trusted":true},"proxy":{"listening":true,"port":9090},)"
           R"("cloud":{"connected":true},"stats":{"events_total":12840,"events_blocked":0},)"
           R"("forwarder":{"buffer_len":12,"push_errors_total":0,"overflow_file_bytes":0,"seconds_since_last_push":3},)"
           R"("agents_detected":["claude","codex"],"capture":{"status":")" +
           captureStatus + R"(","checks":{)" + lanes + R"(},"issues":)" + issues + "}" +
           (extra.empty() ? "" : "," + extra) + "}";
}

inline const std::string kAliveDiag = R"({"ne_alive":true,"es_alive":true})";

// Lanes whose last events lie shortly before the fixture clock's start (2023-11-14T22:13:20Z).
inline const std::string kLanes =
    R"("es":{"status":"healthy","events_total":9120,"last_event_at":"2023-11-14T22:13:15Z","events_dropped":12,"fidelity_pct":99.87},)"
    R"("proxy_llm":{"status":"healthy","events_total":311,"last_event_at":"2023-11-14T22:12:20Z"},)"
    R"("agent_hook":{"status":"idle","events_total":0},)"
    R"("ne_flow":{"status":"degraded","events_total":3400,"last_event_at":"2023-11-14T22:13:18Z","window_lost":30,"window_captured":970,)"
    R"("fidelity_window_pct":97.0,"window_span_seconds":300,"fidelity_window_source":"window"},)"
    R"("otel":{"status":"healthy","events_total":0,"events_suppressed":1500},)"
    R"("cloud_delivery":{"status":"healthy","events_total":5000,"events_dropped":12,"fidelity_pct":99.95})";

}  // namespace velko::agent::statusfixtures
