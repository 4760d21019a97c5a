#pragma once
// The application's one holder of the local daemon's health. It polls the daemon's health
// document ("/health") and diagnostics document ("/api/diag") on 127.0.0.1:8080, publishes what
// they say as observable fields, keeps a short throughput history, backs off while polls fail,
// and derives the overall health and the first reason for trouble.
//
// Threading: every field is read and written on the main thread. Network completions arrive on
// the URL session's own queue and are handed to the main queue before anything changes; the
// poll timer runs on the main queue too. Timer and completions hold the poller weakly, so it may
// be destroyed (on the main thread) while requests are still out.
//
// Views observe the published fields (`velko::platform::Observable`) or `changed`, which fires
// once after each step that assigned published fields (a poll result, a failure).
#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velko/platform/Clock.hpp"
#include "velko/platform/Json.hpp"
#include "velko/platform/Log.hpp"
#include "velko/platform/MainQueue.hpp"
#include "velko/platform/Observable.hpp"
#include "velko/platform/URLSession.hpp"

namespace velko::agent {

using WallTime = platform::clock::WallTime;

// One issue the daemon reports.
struct CaptureIssue {
    std::string severity;  // "error", "warn", ...
    std::string category;
    std::string message;  // never empty
    std::int64_t durationSeconds = 0;

    // category + "|" + severity + "|" + message; the duration is not part of it.
    std::string id() const;
    bool operator==(const CaptureIssue&) const = default;
};

// One capture lane of the health document.
struct CaptureChannel {
    enum class Tone { idle, healthy, degraded, failing };

    std::string key;
    std::string status = "unknown";
    std::int64_t eventsTotal = 0;
    std::optional<WallTime> lastEventAt;
    std::int64_t eventsDropped = 0;
    double fidelityPct = 100.0;
    double fidelityWindowPct = 100.0;
    std::string fidelityWindowSource = "cumulative";
    std::int64_t windowCaptured = 0;
    std::int64_t windowLost = 0;
    std::int64_t windowSpanSeconds = 0;
    std::int64_t eventsSuppressed = 0;

    // Two channels with the same key are the same lane to list views.
    const std::string& id() const { return key; }
    bool operator==(const CaptureChannel&) const = default;

    // Display values, pure functions of the record.
    std::string symbol() const;  // the lane icon's symbol name
    std::string displayName() const;
    std::optional<std::string> caption() const;
    Tone tone() const;
    std::string windowSpanLabel() const;
    std::optional<std::string> lifetimeDetail() const;
    // A last event after the start of 1970 and at least one event.
    bool hasSeenEvents() const;
};

// 999 -> "999", 1500 -> "1.5k", 2'000'000 -> "2.0M"; negative numbers as they are.
std::string formatCount(std::int64_t n);

class StatusPoller {
public:
    // `protected` is a C++ keyword, hence the trailing underscore.
    enum class OverallHealth { protected_, degraded, down, starting };

    static constexpr std::array<std::string_view, 6> channelOrder = {"es",      "proxy_llm", "agent_hook",
                                                                     "ne_flow", "otel",      "cloud_delivery"};
    static constexpr double baseInterval = 5.0;
    static constexpr double maxInterval = 15.0;
    static constexpr std::size_t throughputWindow = 40;
    static constexpr std::int64_t overflowCapBytes = 80LL * 1024 * 1024;
    static constexpr std::string_view healthURL = "http://127.0.0.1:8080/health";
    static constexpr std::string_view diagURL = "http://127.0.0.1:8080/api/diag";

    // The session's 4 s time-outs; what the application builds its session with.
    static platform::url::Configuration sessionConfiguration();

    // `mainQueue` must outlive the poller. Without a session, an ephemeral libcurl session with
    // sessionConfiguration() is built. Nothing is fetched until start() or poll().
    explicit StatusPoller(platform::dispatch::MainQueue& mainQueue,
                          std::shared_ptr<platform::url::Session> session = nullptr,
                          const platform::clock::Clock& clock = platform::clock::systemClock());
    ~StatusPoller();
    StatusPoller(const StatusPoller&) = delete;
    StatusPoller& operator=(const StatusPoller&) = delete;

    // Logs the start, polls at once and starts the poll timer. Once, at launch.
    void start();
    // Requests both documents and returns at once; results arrive later on the main queue.
    void poll();
    // Replaces the poll timer with one of period currentInterval().
    void scheduleTimer();

    OverallHealth overallHealth() const;
    std::optional<std::string> degradationReason() const;

    double currentInterval() const { return currentInterval_; }
    std::int64_t consecutiveFailures() const { return consecutiveFailures_; }

    // The two document decoders that poll()'s completions call; public for fuzzing and the
    // benchmark. A body that is not a JSON object changes nothing.
    void applyHealth(std::string_view body);
    void applyDiag(std::string_view body);

    static std::vector<CaptureChannel> parseChannels(const platform::json::Json& checks);
    static CaptureChannel makeChannel(std::string key, const platform::json::Json& raw);
    static std::vector<CaptureIssue> parseIssues(const platform::json::Json* issues);
    // ISO 8601 internet date-time, with or without fractional seconds; a zone is required.
    static std::optional<WallTime> parseDate(std::optional<std::string_view> text);

    // Published fields, in the order the views know them.
    platform::Observable<bool> neAlive{false};
    platform::Observable<bool> esAlive{false};
    platform::Observable<bool> daemonAlive{false};
    platform::Observable<std::vector<CaptureChannel>> channels;
    platform::Observable<std::string> captureStatus{"unknown"};
    platform::Observable<std::vector<CaptureIssue>> captureIssues;
    platform::Observable<std::int64_t> forwarderQueueDepth{0};
    platform::Observable<std::int64_t> pushErrors{0};
    platform::Observable<std::int64_t> pushErrorsDelta{0};
    platform::Observable<std::int64_t> overflowBytes{0};
    platform::Observable<std::int64_t> secondsSinceLastPush{0};
    platform::Observable<bool> cloudConnected{false};
    platform::Observable<bool> cloudLocalMode{false};
    platform::Observable<std::int64_t> eventsTotal{0};
    platform::Observable<std::int64_t> eventsBlocked{0};
    platform::Observable<std::int64_t> uptimeSeconds{0};
    platform::Observable<std::string> daemonVersion{"\xE2\x80\x94"};  // an em dash
    platform::Observable<bool> caTrusted{false};
    platform::Observable<bool> proxyListening{false};
    platform::Observable<std::int64_t> proxyPort{0};
    platform::Observable<std::vector<std::string>> agentsDetected;
    platform::Observable<std::optional<WallTime>> lastPollDate;
    platform::Observable<std::optional<std::string>> warning;
    platform::Observable<std::optional<std::string>> lastRawJSON;
    platform::Observable<std::vector<double>> throughput;
    platform::Signal<> changed;

private:
    using Body = std::optional<std::string>;
    void fetch(std::string_view url, void (StatusPoller::*completion)(Body));
    void healthCompleted(Body body);
    void diagCompleted(Body body);
    void noteSuccess(const std::string& body);
    void noteFailure(const std::string& message);
    void recordThroughput(std::int64_t newTotal);
    void recordPushErrors(std::int64_t newTotal);
    void armTimer(std::uint64_t generation);

    platform::dispatch::MainQueue& mainQueue_;
    std::shared_ptr<platform::url::Session> session_;
    const platform::clock::Clock& clock_;
    platform::log::Logger log_{"com.velko.security", "status-poller"};
    // Callbacks hold this weakly; it dies with the poller.
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);

    std::optional<std::int64_t> lastPushErrorsTotal_;
    std::optional<std::int64_t> lastEventsTotal_;
    double currentInterval_ = baseInterval;
    std::int64_t consecutiveFailures_ = 0;
    std::uint64_t timerGeneration_ = 0;
    bool timerArmed_ = false;
};

}  // namespace velko::agent
