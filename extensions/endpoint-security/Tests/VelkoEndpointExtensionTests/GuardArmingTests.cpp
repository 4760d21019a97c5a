// What each endpoint-security client does when the kernel refuses a call while it sets itself up:
// the guards stay down with the reason the heartbeat reports and try again with the next policy;
// the Recorder and the Scout are not created.
#include <gtest/gtest.h>

#include <atomic>

#include "support/CaptureScenario.hpp"
#include "support/GuardScenario.hpp"
#include "velko/platform/Log.hpp"

namespace velko::endpoint {
namespace {

using platform::json::Json;
using namespace platform::es;
using testsupport::CaptureScenario;
using testsupport::GuardScenario;

Json policy(std::uint64_t serial) {
    return Json{{"type", "kernel_policy"},
                {"v", 1},
                {"generation", 1},
                {"serial", serial},
                {"mode", "enforce"},
                {"ttl_sec", 30},
                {"exec_auth", true},
                {"exec_mode", "enforce"},
                {"selectors", Json::array({{{"t", "target_prefix"}, {"p", "/home/agent/.ssh/"}, {"ev", {"open"}}},
                                           {{"t", "target_prefix"}, {"p", "/srv/keys/"}, {"ev", {"open"}}}})},
                {"rules", Json::array({{{"id", "ssh"}, {"act", "deny"}, {"ev", {"open"}}, {"prefixes", {"/home/agent/.ssh/"}}, {"tiers", 7}},
                                       {{"id", "curl"}, {"act", "deny"}, {"ev", {"exec"}}, {"bins", {"curl"}}}})}};
}

std::string signedPolicy(std::uint64_t serial) {
    return testsupport::envelopeSignedHere(policy(serial).dump(), "guard-scenario-key");
}

// Installs a policy and hands it to one guard only, so a refusal counted out by the kernel goes
// to that guard and not to the other one arming on its own thread at the same time.
enum class Guard { file, exec };
void installFor(GuardScenario& s, Guard guard, std::uint64_t serial) {
    auto result = s.decoder.decode(signedPolicy(serial), s.clock.monotonicRawNanos());
    ASSERT_TRUE(result.ok() && result.value());
    s.engine.install(result.value());
    if (guard == Guard::file) s.warden->apply(result.value());
    else s.execWarden->apply(result.value());
    s.settle();
}

TEST(GuardArming, RefusedKernelCallsLeaveTheFileGuardDownWithItsReason) {
    struct Row {
        const char* name;
        RefusableCall call;
        int count;  // refusals in a row
        KernelArmReason reason;
        const char* raw;
        const char* logLine;
    } rows[] = {
        {"mute inversion refused", RefusableCall::invertMuting, 1, KernelArmReason::muteInversionUnavailable,
         "mute_inversion_unavailable", "Warden target-path mute inversion unverified \u2014 staying NOTIFY-only"},
        // Both selectors refused: nothing to watch. One of two refused still arms (below).
        {"every selector refused", RefusableCall::mutePath, 2, KernelArmReason::selectorApplyFailed,
         "selector_apply_failed", "Warden applied 0 of 2 selectors \u2014 not arming"},
        {"subscription refused", RefusableCall::subscribe, 1, KernelArmReason::subscribeFailed, "subscribe_failed",
         "Warden es_subscribe failed: 1"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        GuardScenario s;
        platform::log::CaptureSink logs;
        s.kernel.refuseCalls(r.call, r.count);
        installFor(s, Guard::file, 1);
        EXPECT_FALSE(s.warden->hasClient());
        EXPECT_EQ(s.warden->subscribedMask(), 0u);
        const auto status = s.engine.status(s.clock.monotonicRawNanos());
        EXPECT_FALSE(status.armed);
        EXPECT_EQ(status.reason, r.reason);
        EXPECT_EQ(kernelArmReasonRaw(status.reason), r.raw);
        EXPECT_TRUE(logs.contains(r.logLine));
        EXPECT_TRUE(s.kernel.subscribersOf(ES_EVENT_TYPE_AUTH_OPEN).empty());
        EXPECT_TRUE(s.kernel.liveClients().empty());  // the refused client was deleted

        // Unguarded means allowed: an open the policy would deny reaches no guard.
        const Delivery open = s.kernel.deliver(msg::authOpen(ProcessSpec::make(4242, 9).exe("/usr/bin/node"),
                                                             "/home/agent/.ssh/id_rsa", 0));
        EXPECT_TRUE(open.allowed());

        // The next policy tries again and arms.
        s.kernel.allowCalls(r.call);
        installFor(s, Guard::file, 2);
        EXPECT_TRUE(s.warden->hasClient());
        EXPECT_TRUE(s.engine.status(s.clock.monotonicRawNanos()).armed);
        EXPECT_EQ(s.engine.status().reason, KernelArmReason::armed);
    }
}

TEST(GuardArming, OneSelectorOfTwoIsEnoughToArm) {
    GuardScenario s;
    platform::log::CaptureSink logs;
    s.kernel.refuseCalls(RefusableCall::mutePath, 1);
    installFor(s, Guard::file, 1);
    ASSERT_TRUE(s.warden->hasClient());
    EXPECT_TRUE(logs.contains("Warden selector not applied: /home/agent/.ssh/"));
    EXPECT_TRUE(logs.contains("Warden ARMED: serial=1 generation=1 rules=1 selectors=1/2 events=open"));
    const auto client = s.kernel.subscribersOf(ES_EVENT_TYPE_AUTH_OPEN).at(0);
    ASSERT_EQ(client.mutedPaths.size(), 1u);
    EXPECT_EQ(client.mutedPaths[0].path, "/srv/keys/");
}

TEST(GuardArming, RefusedSubscriptionLeavesTheExecGuardDownAndCountsTheFailure) {
    GuardScenario s;
    platform::log::CaptureSink logs;
    s.kernel.refuseCalls(RefusableCall::subscribe);
    installFor(s, Guard::exec, 1);
    EXPECT_FALSE(s.execWarden->hasClient());
    EXPECT_FALSE(s.execWarden->running());
    EXPECT_EQ(s.execWarden->startFailures(), 1u);
    EXPECT_TRUE(logs.contains("ExecWarden es_subscribe failed: 1"));
    EXPECT_TRUE(s.kernel.subscribersOf(ES_EVENT_TYPE_AUTH_EXEC).empty());

    EXPECT_TRUE(s.kernel.liveClients().empty());  // the refused client was deleted

    // The heartbeat's reconciliation tries again once the kernel lets it.
    s.kernel.allowCalls(RefusableCall::subscribe);
    s.execWarden->reconcile();
    s.settle();
    EXPECT_TRUE(s.execWarden->hasClient());
    EXPECT_TRUE(s.execWarden->running());
}

// Mach time that moves on by a fixed step at every reading: every decision takes at least one
// step, measured by the guard itself, without waiting for real time to pass.
class SteppingClock final : public platform::clock::Clock {
public:
    explicit SteppingClock(std::uint64_t stepNanos) : step_(stepNanos) {}
    std::uint64_t monotonicRawNanos() const override { return now_.fetch_add(step_) + step_; }
    double uptimeSeconds() const override { return 1000.0; }
    platform::clock::WallTime wallNow() const override { return {}; }

private:
    const std::uint64_t step_;
    mutable std::atomic<std::uint64_t> now_{1'000'000'000};
};

TEST(GuardArming, FiftiethSlowDecisionTripsTheBreakerUntilANewerPolicy) {
    GuardScenario s;
    const Json track{{"type", "track_root"}, {"v", 1}, {"seq", 1}, {"pid", 4242}, {"tier", "labelled"}};
    ASSERT_EQ(s.tracking.apply(testsupport::envelopeSignedHere(track.dump(), "guard-scenario-key")).kind,
              TrackControlApplier::Outcome::Kind::applied);
    const ProcessSpec agent = ProcessSpec::make(4242, 9).exe("/usr/bin/node");
    installFor(s, Guard::file, 1);
    ASSERT_TRUE(s.warden->hasClient());
    ASSERT_FALSE(s.kernel.deliver(msg::authOpen(agent, "/home/agent/.ssh/id_rsa", 0)).allowed());
    const ProcessSpec cat = ProcessSpec::make(777, 3).exe("/usr/bin/cat");
    {
        SteppingClock slow(2 * KernelPolicyEngine::kSlowDecisionNanos);
        s.kernel.setMachClock(slow, {125, 3});
        for (std::int64_t i = 1; i < KernelPolicyEngine::kBreakerSlowCount; ++i) {
            s.kernel.deliver(msg::authOpen(cat, "/home/agent/.ssh/id_rsa", 0));
        }
        s.settle();
        EXPECT_TRUE(s.warden->hasClient());
        EXPECT_EQ(s.engine.status().counters.slowDecisions,
                  static_cast<std::uint64_t>(KernelPolicyEngine::kBreakerSlowCount - 1));
        s.kernel.deliver(msg::authOpen(cat, "/home/agent/.ssh/id_rsa", 0));
        s.settle();
        s.kernel.setMachClock(s.clock, {125, 3});
    }
    EXPECT_FALSE(s.warden->hasClient());
    EXPECT_EQ(s.engine.installedSet(), nullptr);  // the policy was cleared
    EXPECT_EQ(s.engine.status(s.clock.monotonicRawNanos()).reason, KernelArmReason::latencyBreaker);

    // The same generation and serial again: still the breaker, and nothing is denied.
    installFor(s, Guard::file, 1);
    const auto again = s.engine.status(s.clock.monotonicRawNanos());
    EXPECT_FALSE(again.armed);
    EXPECT_EQ(kernelArmReasonRaw(again.reason), "latency_breaker");
    EXPECT_TRUE(s.kernel.deliver(msg::authOpen(agent, "/home/agent/.ssh/id_rsa", 0)).allowed());

    // A newer serial resets it.
    installFor(s, Guard::file, 2);
    EXPECT_TRUE(s.warden->hasClient());
    EXPECT_EQ(s.engine.status(s.clock.monotonicRawNanos()).reason, KernelArmReason::armed);
    EXPECT_FALSE(s.kernel.deliver(msg::authOpen(agent, "/home/agent/.ssh/id_rsa", 0)).allowed());
}

TEST(CaptureClients, RefusedSubscriptionMeansNoRecorderAndNoScout) {
    {
        SimKernel kernel;
        platform::clock::ManualClock clock;
        ProcessTracker tracker;
        Buffer ring{16};
        platform::log::CaptureSink logs;
        kernel.refuseCalls(RefusableCall::subscribe, 1);
        EXPECT_EQ(Recorder::create(tracker, ring, [] { return std::optional<std::string>("dev"); }, clock), nullptr);
        EXPECT_TRUE(logs.contains("Recorder es_subscribe failed: 1"));
        EXPECT_TRUE(kernel.liveClients().empty());  // the client was deleted
        EXPECT_NE(Recorder::create(tracker, ring, [] { return std::optional<std::string>("dev"); }, clock), nullptr);
    }
    {
        CaptureScenario s(false);
        ASSERT_NE(s.recorder, nullptr);
        platform::log::CaptureSink logs;
        s.kernel.refuseCalls(RefusableCall::subscribe, 1);
        EXPECT_EQ(Scout::create(s.tracker, *s.recorder, s.ring, {}, s.clock), nullptr);
        EXPECT_TRUE(logs.contains("Scout es_subscribe failed: 1"));
        EXPECT_EQ(s.kernel.liveClients().size(), 1u);  // the Recorder's alone
        EXPECT_NE(Scout::create(s.tracker, *s.recorder, s.ring, {}, s.clock), nullptr);
    }
}

}  // namespace
}  // namespace velko::endpoint
