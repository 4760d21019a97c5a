#include "Status/StatusPoller.hpp"

#include <gtest/gtest.h>

#include <deque>

using namespace velko::agent;
using velko::platform::clock::ManualClock;
using velko::platform::dispatch::ManualMainQueue;
using velko::platform::json::Json;
namespace url = velko::platform::url;
using Health = StatusPoller::OverallHealth;
using namespace std::chrono_literals;

namespace {

// Holds every data task until the test completes it, as the session's queue would.
class FakeSession final : public url::Session {
public:
    struct Task {
        std::string url;
        Completion completion;
    };
    void dataTask(url::Request request, Completion completion) override {
        tasks.push_back(Task{request.url, std::move(completion)});
    }
    std::size_t count(std::string_view url) const {
        std::size_t n = 0;
        for (const auto& t : tasks) n += t.url == url;
        return n;
    }
    // Completes the oldest task for `url`; false when there is none.
    bool complete(std::string_view url, url::Result result) {
        for (auto it = tasks.begin(); it != tasks.end(); ++it) {
            if (it->url != url) continue;
            auto completion = std::move(it->completion);
            tasks.erase(it);
            completion(std::move(result));
            return true;
        }
        return false;
    }
    std::deque<Task> tasks;
};

url::Result ok(std::string body) { return url::Result{std::nullopt, 200, std::move(body)}; }
url::Result status(long code, std::string body = "x") { return url::Result{std::nullopt, code, std::move(body)}; }
url::Result refused() {
    return url::Result{url::TransportError{url::ErrorCode::cannotConnect, "refused"}, std::nullopt, {}};
}

constexpr std::string_view healthy = R"({"version":"2.1.0","uptime_seconds":42,"ca":{"trusted":true},
  "proxy":{"listening":true,"port":9090},"cloud":{"connected":true},"stats":{"events_total":100,"events_blocked":3},
  "forwarder":{"buffer_len":7,"push_errors_total":0,"overflow_file_bytes":0,"seconds_since_last_push":2},
  "agents_detected":["claude","codex"],"capture":{"status":"healthy","checks":{},"issues":[]}})";
constexpr std::string_view bothAlive = R"({"ne_alive":true,"es_alive":true})";

struct Fixture {
    ManualMainQueue queue;
    ManualClock clock;
    std::shared_ptr<FakeSession> session = std::make_shared<FakeSession>();
    std::unique_ptr<StatusPoller> poller = std::make_unique<StatusPoller>(queue, session, clock);

    void answerHealth(url::Result r) {
        ASSERT_TRUE(session->complete(StatusPoller::healthURL, std::move(r)));
        queue.runUntilIdle();
    }
    void answerDiag(url::Result r) {
        ASSERT_TRUE(session->complete(StatusPoller::diagURL, std::move(r)));
        queue.runUntilIdle();
    }
    // One whole poll: both documents.
    void pollWith(std::string_view health, std::string_view diag = bothAlive) {
        poller->poll();
        answerHealth(ok(std::string(health)));
        answerDiag(ok(std::string(diag)));
    }
};

// The healthy document with one member replaced (a JSON Pointer to it) or added.
std::string healthWith(const std::string& pointer, const Json& value) {
    Json doc = Json::parse(healthy);
    doc[Json::json_pointer(pointer)] = value;
    return doc.dump();
}

}  // namespace

TEST(StatusPoller, BeforeAnyPollItIsStarting) {
    Fixture f;
    EXPECT_EQ(f.poller->overallHealth(), Health::starting);
    EXPECT_EQ(f.poller->degradationReason(), "Daemon not responding on :8080");
    EXPECT_EQ(f.poller->daemonVersion.get(), "\xE2\x80\x94");
    EXPECT_EQ(f.poller->captureStatus.get(), "unknown");
    EXPECT_EQ(f.session->tasks.size(), 0u);  // nothing fetched before start() or poll()
}

TEST(StatusPoller, StartPollsAtOnceThenOnTheTimer) {
    velko::platform::log::CaptureSink sink;
    Fixture f;
    f.poller->start();
    EXPECT_TRUE(sink.contains("StatusPoller starting (interval=5s)"));
    EXPECT_EQ(f.session->count(StatusPoller::healthURL), 1u);
    EXPECT_EQ(f.session->count(StatusPoller::diagURL), 1u);
    f.queue.advance(4999ms);
    EXPECT_EQ(f.session->count(StatusPoller::healthURL), 1u);
    f.queue.advance(1ms);
    EXPECT_EQ(f.session->count(StatusPoller::healthURL), 2u);  // polls do not wait for each other
    f.queue.advance(5s);
    EXPECT_EQ(f.session->count(StatusPoller::healthURL), 3u);
}

TEST(StatusPoller, BackoffDownAfterTheThirdFailureAndRecovery) {
    velko::platform::log::CaptureSink sink;
    Fixture f;
    f.poller->start();
    f.answerHealth(ok(std::string(healthy)));
    f.answerDiag(ok(std::string(bothAlive)));
    EXPECT_EQ(f.poller->overallHealth(), Health::protected_);
    EXPECT_EQ(f.poller->degradationReason(), std::nullopt);

    struct Step {
        std::int64_t failures;
        double interval;
        Health health;
        const char* reason;
    };
    const Step steps[] = {
        {1, 10, Health::protected_, nullptr},
        {2, 15, Health::degraded, "Daemon unreachable on :8080 \xE2\x80\x94 2 polls in a row, retrying"},
        {3, 15, Health::down, "Daemon not responding on :8080"},
        {4, 15, Health::down, "Daemon not responding on :8080"},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.failures);
        // The next poll comes one whole period after the last (re)schedule, not earlier.
        const auto period = std::chrono::duration_cast<std::chrono::nanoseconds>(
            std::chrono::duration<double>(f.poller->currentInterval()));
        f.queue.advance(period - 1ms);
        EXPECT_EQ(f.session->count(StatusPoller::healthURL), 0u);
        f.queue.advance(1ms);
        f.answerHealth(refused());
        f.answerDiag(status(500));  // silent, changes nothing
        EXPECT_EQ(f.poller->consecutiveFailures(), step.failures);
        EXPECT_EQ(f.poller->currentInterval(), step.interval);
        EXPECT_EQ(f.poller->overallHealth(), step.health);
        if (step.reason) {
            EXPECT_EQ(f.poller->degradationReason(), step.reason);
        }
        EXPECT_EQ(f.poller->warning.get(), "Daemon unreachable on :8080");
        EXPECT_EQ(f.poller->daemonAlive.get(), step.failures < 3);
        // The last known figures stay.
        EXPECT_EQ(f.poller->daemonVersion.get(), "2.1.0");
        EXPECT_EQ(f.poller->eventsTotal.get(), 100);
        EXPECT_TRUE(f.poller->esAlive.get());
    }
    EXPECT_TRUE(sink.contains("Poll failed (2 consecutive): Daemon unreachable on :8080"));

    f.queue.advance(15s);
    f.answerHealth(ok(std::string(healthy)));
    EXPECT_EQ(f.poller->consecutiveFailures(), 0);
    EXPECT_EQ(f.poller->currentInterval(), 5.0);
    EXPECT_EQ(f.poller->warning.get(), std::nullopt);
    EXPECT_TRUE(f.poller->daemonAlive.get());
    EXPECT_EQ(f.poller->overallHealth(), Health::protected_);
    f.answerDiag(refused());
    f.queue.advance(5s);
    EXPECT_EQ(f.session->count(StatusPoller::healthURL), 1u);
}

TEST(StatusPoller, FirstPollFailingIsDownAndComesBackInTenSeconds) {
    Fixture f;
    f.poller->start();
    f.answerHealth(refused());
    EXPECT_EQ(f.poller->overallHealth(), Health::down);
    EXPECT_EQ(f.poller->currentInterval(), 10.0);
    f.queue.advance(9999ms);
    EXPECT_EQ(f.session->count(StatusPoller::healthURL), 0u);
    f.queue.advance(1ms);
    EXPECT_EQ(f.session->count(StatusPoller::healthURL), 1u);
}

TEST(StatusPoller, AcceptanceOfHealthResponses) {
    struct Case {
        const char* name;
        url::Result result;
        bool success;
    };
    const Case cases[] = {
        {"200 with a body", ok(std::string(healthy)), true},
        {"200 with a body that is not JSON", ok("<html>"), true},
        {"200 with a JSON array", ok("[1,2]"), true},
        {"200 with an empty body", ok(""), false},
        {"500", status(500, std::string(healthy)), false},
        {"204", status(204, std::string(healthy)), false},
        {"refused", refused(), false},
        {"timed out", url::Result{url::TransportError{url::ErrorCode::timedOut, ""}, std::nullopt, {}}, false},
        {"error after a 200", url::Result{url::TransportError{url::ErrorCode::other, ""}, 200, std::string(healthy)},
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        velko::platform::log::CaptureSink sink;
        Fixture f;
        f.poller->poll();
        f.answerHealth(c.result);
        EXPECT_EQ(f.poller->consecutiveFailures(), c.success ? 0 : 1);
        EXPECT_EQ(f.poller->lastPollDate.get().has_value(), c.success);
        const bool decoded = c.success && c.result.body.front() == '{';
        EXPECT_EQ(f.poller->daemonVersion.get(), decoded ? "2.1.0" : "\xE2\x80\x94");
        EXPECT_EQ(sink.contains("Failed to parse /health JSON"), c.success && !decoded);
        if (c.success) {
            EXPECT_EQ(f.poller->lastRawJSON.get(), c.result.body);
        }
    }
}

TEST(StatusPoller, RawJsonIsKeptOnlyWhenItIsUtf8) {
    Fixture f;
    f.poller->poll();
    f.answerHealth(ok("{\"version\":\"\xff\"}"));
    EXPECT_EQ(f.poller->consecutiveFailures(), 0);
    EXPECT_EQ(f.poller->lastRawJSON.get(), std::nullopt);
}

TEST(StatusPoller, DiagnosticsAloneNeverCountsAndCanOnlyRaiseCaTrust) {
    Fixture f;
    f.pollWith(healthWith("/ca/trusted", false), R"({"ne_alive":true,"es_alive":true,"tamper":{"ca_trusted":true}})");
    EXPECT_TRUE(f.poller->caTrusted.get());
    f.pollWith(healthy, R"({"tamper":{"ca_trusted":false}})");
    EXPECT_TRUE(f.poller->caTrusted.get());  // never lowered by diagnostics
    EXPECT_TRUE(f.poller->esAlive.get());    // a missing member keeps its value
    f.poller->poll();
    f.answerDiag(ok(R"({"ne_alive":false})"));  // the diagnostics answer first: applied as it comes
    f.answerHealth(ok(healthWith("/ca/trusted", false)));
    EXPECT_FALSE(f.poller->caTrusted.get());  // the response applied last stands
    EXPECT_EQ(f.poller->degradationReason(), "Network extension is not running");
    f.poller->poll();
    f.poller->poll();
    f.answerHealth(ok(std::string(healthy)));
    f.answerHealth(ok(std::string(healthy)));
    f.answerDiag(ok("not json"));
    f.answerDiag(ok(""));  // the overlapping poll's answer is empty: silent
    EXPECT_FALSE(f.poller->neAlive.get());
    EXPECT_EQ(f.poller->consecutiveFailures(), 0);
}

TEST(StatusPoller, HealthWithoutDiagnosticsIsDown) {
    Fixture f;
    for (int i = 0; i < 3; ++i) {
        f.poller->poll();
        f.answerHealth(ok(std::string(healthy)));
        f.answerDiag(refused());
    }
    EXPECT_EQ(f.poller->overallHealth(), Health::down);
    EXPECT_EQ(f.poller->degradationReason(), "Endpoint Security extension is not running");
}

TEST(StatusPoller, OverallHealthAndReasonOverDocuments) {
    struct Case {
        const char* name;
        std::string health;
        std::string diag;
        Health overall;
        std::optional<std::string> reason;
    };
    const std::string dash = " \xE2\x80\x94 ";
    const Case cases[] = {
        {"all well", std::string(healthy), std::string(bothAlive), Health::protected_, std::nullopt},
        {"es down", std::string(healthy), R"({"ne_alive":true,"es_alive":false})", Health::down,
         "Endpoint Security extension is not running"},
        {"ne down", std::string(healthy), R"({"ne_alive":false,"es_alive":true})", Health::down,
         "Network extension is not running"},
        {"ca untrusted", healthWith("/ca/trusted", false), std::string(bothAlive), Health::degraded,
         "Velko CA is not trusted" + dash + "TLS capture will fail"},
        {"local mode", healthWith("/cloud", Json{{"connected", false}, {"local_mode", true}}), std::string(bothAlive),
         Health::protected_, "Local mode" + dash + "cloud sync disabled by configuration"},
        {"cloud away", healthWith("/cloud/connected", false), std::string(bothAlive), Health::degraded,
         "Not connected to Velko Cloud"},
        {"spill just below", healthWith("/forwarder/overflow_file_bytes", 83886079), std::string(bothAlive),
         Health::protected_, std::nullopt},
        {"spill at cap", healthWith("/forwarder/overflow_file_bytes", 83886080), std::string(bothAlive),
         Health::degraded, "Forwarder spill is near its cap" + dash + "events may be trimmed"},
        {"error issue wins over an earlier warn",
         healthWith("/capture/issues",
                    Json::parse(R"([{"message":"w","severity":"warn"},{"message":"e","severity":"error"}])")),
         std::string(bothAlive), Health::protected_, "e"},
        {"issue of another severity",
         healthWith("/capture/issues", Json::parse(R"([{"message":"i","severity":"info"}])")), std::string(bothAlive),
         Health::protected_, std::nullopt},
        {"capture failing", healthWith("/capture/status", "failing"), std::string(bothAlive), Health::degraded,
         "Capture pipeline reports failing"},
        {"capture degraded", healthWith("/capture/status", "degraded"), std::string(bothAlive), Health::degraded,
         "Capture pipeline reports degraded"},
        {"capture of another word", healthWith("/capture/status", "weird"), std::string(bothAlive), Health::protected_,
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        f.pollWith(c.health, c.diag);
        EXPECT_EQ(f.poller->overallHealth(), c.overall);
        EXPECT_EQ(f.poller->degradationReason(), c.reason);
    }
}

TEST(StatusPoller, PushErrorsDeltaAndReason) {
    Fixture f;
    f.pollWith(healthWith("/forwarder/push_errors_total", 10));
    EXPECT_EQ(f.poller->pushErrorsDelta.get(), 0);
    f.pollWith(healthWith("/forwarder/push_errors_total", 13));
    EXPECT_EQ(f.poller->pushErrorsDelta.get(), 3);
    EXPECT_EQ(f.poller->overallHealth(), Health::degraded);
    EXPECT_EQ(f.poller->degradationReason(), "3 failed cloud pushes in the last 5s");
    f.pollWith(healthWith("/forwarder/push_errors_total", 4));
    EXPECT_EQ(f.poller->pushErrorsDelta.get(), 0);
    EXPECT_EQ(f.poller->pushErrors.get(), 4);
    // Extreme totals saturate instead of overflowing.
    f.pollWith(healthWith("/forwarder/push_errors_total", std::numeric_limits<std::int64_t>::min()));
    f.pollWith(healthWith("/forwarder/push_errors_total", std::numeric_limits<std::int64_t>::max()));
    EXPECT_EQ(f.poller->pushErrorsDelta.get(), std::numeric_limits<std::int64_t>::max());
}

TEST(StatusPoller, ThroughputWindow) {
    Fixture f;
    for (std::int64_t total : {100, 150, 150}) f.pollWith(healthWith("/stats/events_total", total));
    EXPECT_EQ(f.poller->throughput.get(), (std::vector<double>{50, 0}));
    f.pollWith(healthWith("/stats/events_total", 40));
    EXPECT_TRUE(f.poller->throughput->empty());
    // A stats object without a total repeats the current total: a zero entry.
    f.pollWith(healthWith("/stats", Json::object()));
    EXPECT_EQ(f.poller->throughput.get(), (std::vector<double>{0}));
    for (std::int64_t i = 1; i <= 41; ++i) f.pollWith(healthWith("/stats/events_total", 40 + i * i));
    ASSERT_EQ(f.poller->throughput->size(), 40u);
    EXPECT_EQ(f.poller->throughput->front(), 2 * 2 - 1 * 1);  // the oldest entries were dropped
    EXPECT_EQ(f.poller->throughput->back(), 41 * 41 - 40 * 40);
}

TEST(StatusPoller, MembersOfOtherTypesKeepOrDefaultPerField) {
    Fixture f;
    f.pollWith(healthy);
    const std::string odd =
        R"({"version":7,"uptime_seconds":"x","ca":{"trusted":1},"proxy":{"listening":"yes","port":true},
      "cloud":{"connected":"no"},"stats":{"events_total":null,"events_blocked":false},
      "forwarder":{"buffer_len":1.9,"push_errors_total":-2.7,"overflow_file_bytes":1e30,"seconds_since_last_push":[]},
      "agents_detected":["a",1],"capture":{"status":false,"checks":[],"issues":{}}})";
    f.pollWith(odd);
    auto& p = *f.poller;
    EXPECT_EQ(p.daemonVersion.get(), "2.1.0");
    EXPECT_EQ(p.uptimeSeconds.get(), 42);
    EXPECT_TRUE(p.caTrusted.get());
    EXPECT_TRUE(p.proxyListening.get());
    EXPECT_EQ(p.proxyPort.get(), 9090);
    EXPECT_TRUE(p.cloudConnected.get());
    EXPECT_FALSE(p.cloudLocalMode.get());
    EXPECT_EQ(p.eventsTotal.get(), 100);
    EXPECT_EQ(p.eventsBlocked.get(), 3);
    EXPECT_EQ(p.forwarderQueueDepth.get(), 1);  // truncated toward zero
    EXPECT_EQ(p.pushErrors.get(), -2);
    EXPECT_EQ(p.overflowBytes.get(), 0);  // out of range: kept
    EXPECT_EQ(p.secondsSinceLastPush.get(), 2);
    EXPECT_TRUE(p.agentsDetected->empty());  // not every element a string
    EXPECT_EQ(p.captureStatus.get(), "healthy");
    EXPECT_TRUE(p.captureIssues->empty());
    // A document without "cloud" or "capture" keeps local mode and issues.
    f.pollWith(R"({"cloud":{"connected":true,"local_mode":true},"capture":{"issues":[{"message":"m"}]}})");
    f.pollWith(R"({"version":"3"})");
    EXPECT_TRUE(p.cloudLocalMode.get());
    ASSERT_EQ(p.captureIssues->size(), 1u);
    f.pollWith(R"({"cloud":{}})");
    EXPECT_FALSE(p.cloudLocalMode.get());
}

TEST(StatusPoller, EveryFieldOfAPresentObjectIsAnnounced) {
    Fixture f;
    f.pollWith(healthy);
    int caAnnouncements = 0, changes = 0;
    auto s1 = f.poller->caTrusted.subscribe([&](const bool&) { ++caAnnouncements; });
    auto s2 = f.poller->changed.subscribe([&] { ++changes; });
    f.pollWith(healthy);
    EXPECT_EQ(caAnnouncements, 1);  // same value, still announced
    EXPECT_EQ(changes, 2);          // once per applied response
    f.pollWith(R"({"version":"3"})");
    EXPECT_EQ(caAnnouncements, 1);  // no "ca" object: not touched
}

TEST(StatusPoller, CompletionsAfterTheEndDoNothing) {
    Fixture f;
    f.poller->start();
    f.poller.reset();
    EXPECT_TRUE(f.session->complete(StatusPoller::healthURL, ok(std::string(healthy))));
    EXPECT_TRUE(f.session->complete(StatusPoller::diagURL, ok(std::string(bothAlive))));
    f.queue.runUntilIdle();
    f.queue.advance(60s);
    EXPECT_TRUE(f.session->tasks.empty());
}

// ---- decoders ----

TEST(StatusPollerDecoders, IssuesAreAllOrNothingOverTheirElements) {
    EXPECT_TRUE(StatusPoller::parseIssues(nullptr).empty());
    const Json mixed = Json::parse(R"([{"message":"a"},7])");
    EXPECT_TRUE(StatusPoller::parseIssues(&mixed).empty());
    const Json list = Json::parse(R"([{"message":"only"},{"message":""},{"severity":"error"},{"message":3},
        {"message":"full","severity":"error","category":"proxy","duration_seconds":12.9}])");
    auto issues = StatusPoller::parseIssues(&list);
    ASSERT_EQ(issues.size(), 2u);
    EXPECT_EQ(issues[0], (CaptureIssue{"warn", "capture", "only", 0}));
    EXPECT_EQ(issues[0].id(), "capture|warn|only");
    EXPECT_EQ(issues[1], (CaptureIssue{"error", "proxy", "full", 12}));
}

TEST(StatusPollerDecoders, LanesKnownFirstThenOthers) {
    const Json checks = Json::parse(R"({"otel":{},"es":{"status":"healthy"},"zzz":{},"bad":7,"aaa":{}})");
    auto lanes = StatusPoller::parseChannels(checks);
    std::vector<std::string> keys;
    for (const auto& l : lanes) keys.push_back(l.key);
    EXPECT_EQ(keys, (std::vector<std::string>{"es", "otel", "aaa", "zzz"}));
}

TEST(StatusPollerDecoders, EmptyLaneTakesTheDefaults) {
    for (const char* key : {"es", "cloud_delivery"}) {
        SCOPED_TRACE(key);
        const CaptureChannel c = StatusPoller::makeChannel(key, Json::object());
        EXPECT_EQ(c.status, "unknown");
        EXPECT_EQ(c.eventsTotal, 0);
        EXPECT_EQ(c.windowCaptured, 0);
        EXPECT_EQ(c.fidelityPct, 100.0);
        EXPECT_EQ(c.fidelityWindowPct, 100.0);
        EXPECT_EQ(c.fidelityWindowSource, "cumulative");
        EXPECT_FALSE(c.lastEventAt);
        EXPECT_EQ(c.tone(), std::string_view(key) == "cloud_delivery" ? CaptureChannel::Tone::healthy
                                                                      : CaptureChannel::Tone::idle);
        EXPECT_EQ(c.caption(), std::nullopt);
        EXPECT_EQ(c.windowSpanLabel(), "lifetime");
        EXPECT_EQ(c.lifetimeDetail(), std::nullopt);
    }
}

TEST(StatusPollerDecoders, WindowFallbacks) {
    auto c =
        StatusPoller::makeChannel("es", Json::parse(R"({"events_total":90,"events_dropped":4,"fidelity_pct":97.5})"));
    EXPECT_EQ(c.windowCaptured, 90);
    EXPECT_EQ(c.windowLost, 4);
    EXPECT_EQ(c.fidelityWindowPct, 97.5);
    c = StatusPoller::makeChannel("es", Json::parse(R"({"events_total":90,"window_captured":"x","window_lost":null})"));
    EXPECT_EQ(c.windowCaptured, 0);  // present with another type: 0, not the fallback
    EXPECT_EQ(c.windowLost, 0);
}

TEST(StatusPollerDecoders, Dates) {
    using std::chrono::seconds;
    const auto noon = velko::agent::WallTime(seconds(1714564800));  // 2024-05-01T12:00:00Z
    struct Case {
        const char* text;
        std::optional<velko::agent::WallTime> expected;
    };
    const Case cases[] = {
        {"2024-05-01T12:00:00Z", noon},
        {"2024-05-01T12:00:00.250+02:00", noon - seconds(7200) + std::chrono::milliseconds(250)},
        {"2024-05-01T12:00:00.5-01:30", noon + seconds(5400) + std::chrono::milliseconds(500)},
        {"2024-02-29T00:00:00Z", velko::agent::WallTime(seconds(1709164800))},
        {"2024-05-01 12:00:00", std::nullopt},
        {"2024-05-01T12:00:00", std::nullopt},
        {"2024-05-01T12:00:00.Z", std::nullopt},
        {"2023-02-29T00:00:00Z", std::nullopt},
        {"2024-13-01T00:00:00Z", std::nullopt},
        {"2024-05-01T24:00:00Z", std::nullopt},
        {"2024-05-01T12:00:00+0200", std::nullopt},
        {"2024-05-01T12:00:00Zjunk", std::nullopt},
        {"", std::nullopt},
        // Only the years a WallTime's 64 bits of nanoseconds hold; nothing wraps around.
        {"2262-04-11T23:47:15.999999999Z",
         velko::agent::WallTime(seconds(9223372035) + std::chrono::nanoseconds(999999999))},
        {"1677-09-21T00:12:45Z", velko::agent::WallTime(seconds(-9223372035))},
        {"2262-04-11T23:47:16Z", std::nullopt},
        {"1677-09-21T00:12:44Z", std::nullopt},
        {"1013-12-16T01:00:00+02:00", std::nullopt},
        {"9999-12-31T23:59:59.999999999Z", std::nullopt},
        {"0000-01-01T00:00:00Z", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(StatusPoller::parseDate(std::string_view(c.text)), c.expected);
    }
    EXPECT_EQ(StatusPoller::parseDate(std::nullopt), std::nullopt);
}

TEST(CaptureChannel, ToneCaptionAndLabels) {
    auto lane = [](const std::string& extra) {
        return StatusPoller::makeChannel("es", Json::parse(R"({"status":"healthy","events_total":1000,
            "last_event_at":"2024-05-01T12:00:00Z","fidelity_window_source":"window")" +
                                                           extra + "}"));
    };
    auto lossy =
        lane(R"(,"window_lost":30,"window_captured":970,"fidelity_window_pct":97.0,"window_span_seconds":300)");
    EXPECT_EQ(lossy.caption(), "30 lost of 1.0k \xC2\xB7 97.0% \xC2\xB7 last 5 min");
    EXPECT_EQ(lossy.tone(), CaptureChannel::Tone::failing);
    auto fine = lane(R"(,"window_lost":30,"window_captured":970,"fidelity_window_pct":99.0,"window_span_seconds":300)");
    EXPECT_EQ(fine.tone(), CaptureChannel::Tone::healthy);

    struct Span {
        std::int64_t seconds;
        const char* label;
    };
    for (const Span s : {Span{45, "last 45 s"}, Span{0, "last 1 s"}, Span{119, "last 1 min"}, Span{-5, "last 1 s"}}) {
        auto c = lossy;
        c.windowSpanSeconds = s.seconds;
        EXPECT_EQ(c.windowSpanLabel(), s.label);
    }
    for (const char* source : {"cumulative", "idle"}) {
        auto c = lossy;
        c.fidelityWindowSource = source;
        EXPECT_EQ(c.windowSpanLabel(), "lifetime");
    }

    auto idle = lane(R"(,"status":"idle","window_span_seconds":30)");
    EXPECT_EQ(idle.caption(), "no events in the last 1 min");
    EXPECT_EQ(idle.tone(), CaptureChannel::Tone::idle);
    idle.windowSpanSeconds = 600;
    EXPECT_EQ(idle.caption(), "no events in the last 10 min");

    struct ToneCase {
        const char* status;
        bool seen;
        CaptureChannel::Tone tone;
    };
    for (const auto& t :
         {ToneCase{"healthy", true, CaptureChannel::Tone::healthy},
          ToneCase{"degraded", true, CaptureChannel::Tone::degraded},
          ToneCase{"failing", true, CaptureChannel::Tone::failing}, ToneCase{"other", true, CaptureChannel::Tone::idle},
          ToneCase{"healthy", false, CaptureChannel::Tone::idle}}) {
        SCOPED_TRACE(t.status);
        auto c = lane("");
        c.status = t.status;
        if (!t.seen) c.lastEventAt = velko::agent::WallTime{};  // 1970 itself does not count
        EXPECT_EQ(c.tone(), t.tone);
    }
}

TEST(CaptureChannel, LifetimeDetail) {
    auto cloud =
        StatusPoller::makeChannel("cloud_delivery", Json::parse(R"({"events_dropped":12,"fidelity_pct":99.95})"));
    EXPECT_EQ(cloud.lifetimeDetail(), "lifetime: 12 lost \xC2\xB7 99.95%");
    auto es = StatusPoller::makeChannel(
        "es", Json::parse(R"({"events_total":1500,"events_dropped":12,"fidelity_pct":99.95})"));
    EXPECT_EQ(es.lifetimeDetail(), "lifetime: 12 lost of 1.5k \xC2\xB7 99.95%");
    EXPECT_EQ(es.symbol(), "cpu");
    EXPECT_EQ(es.displayName(), "Endpoint Security");
    auto other = StatusPoller::makeChannel("custom_lane", Json::object());
    EXPECT_EQ(other.symbol(), "circle");
    EXPECT_EQ(other.displayName(), "custom_lane");
}

TEST(FormatCount, Table) {
    struct Case {
        std::int64_t n;
        const char* text;
    };
    for (const auto& c : {Case{999, "999"}, Case{1000, "1.0k"}, Case{999949, "999.9k"}, Case{999950, "1000.0k"},
                          Case{1000000, "1.0M"}, Case{-5, "-5"}, Case{0, "0"}, Case{1250000, "1.2M"},
                          Case{std::numeric_limits<std::int64_t>::max(), "9223372036854.8M"}}) {
        EXPECT_EQ(formatCount(c.n), c.text) << c.n;
    }
}
