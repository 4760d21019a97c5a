#include "ExecWardenCore.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "support/ExecTestSupport.hpp"
#include "support/PolicyTestSupport.hpp"
#include "velko/test/Golden.hpp"

using namespace velko::endpoint;
using namespace velko::endpoint::testing;
using R = ExecAllowReason;

namespace {

constexpr std::uint64_t kT = 9'000'000'000'000;
constexpr std::uint64_t kSecond = 1'000'000'000;
constexpr std::uint64_t kLong = 5 * kSecond;
constexpr std::int32_t kOwnPID = 55;
constexpr std::int32_t kLegacy = 1000;  // legacy root (slot 0, tier 128)
constexpr std::int32_t kTier2 = 2000;   // declared root, tier 2
constexpr std::int32_t kTier4 = 4000;   // declared root, tier 4 (unlabelled)
constexpr std::int32_t kTier1 = 1500;   // declared root, tier 1
constexpr std::int32_t kStranger = 3000;

const std::uint8_t kHash[20] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20};

Json execRules() {
    return Json::array({
        {{"id", "curl"}, {"act", "deny"}, {"ev", {"exec"}}, {"bins", {"curl"}}, {"tiers", 6}},
        {{"id", "signed"}, {"act", "deny"}, {"ev", {"exec"}}, {"identities", Json::array({{{"cdhash", "0102030405060708090a0b0c0d0e0f1011121314"}}})}},
        {{"id", "push"}, {"act", "deny_grant"}, {"ev", {"exec"}}, {"bins", {"git"}}, {"argv", {"push"}}},
    });
}

struct Fixture {
    TrackedPIDSet tracked{8192};
    KernelPolicyEngine kernel{tracked, {kOwnPID}};
    DenyRing ring{256};
    ExecPolicyEngine engine{kernel, tracked, ring};
    Fixture() {
        tracked.insert(kLegacy);
        declareRoot(tracked, 1, kTier2, 2);
        declareRoot(tracked, 2, kTier4, 4);
        declareRoot(tracked, 3, kTier1, 1);
    }
    void install(const std::string& execMode, bool execAuth = true, std::int64_t ttl = 60) {
        Json rules = execRules();
        rules.push_back({{"id", "file"}, {"act", "deny"}, {"ev", {"open"}}, {"prefixes", {"/f/"}}});
        kernel.install(compileBody(policyBody(rules, "enforce", ttl, execAuth, execMode), kT));
    }
    void tripBreaker() {
        for (int i = 0; i < 50; ++i) engine.recordLatency(2'000'000, false, kT);
    }
    void overflowUnlabelled() {
        tracked.withLock([](TrackedPIDSet::State& s) { s.unlabelledOverflowed = true; });
    }
    ExecCounters raw() { return engine.withState([](const ExecPolicyEngine::State& s) { return s.counters; }); }
};

struct Exec {
    std::int32_t pid = kTier2;
    std::string path = "/usr/bin/curl";
    bool signedImage = false;
    std::vector<std::optional<std::string>> argv = {"curl", "https://x"};
    bool self = false;
    std::uint64_t now = kT + kSecond;
    std::uint64_t deadline = kLong;
};

ExecDecision run(Fixture& f, const Exec& e) {
    ExecProcess p;
    p.pid = e.pid;
    ExecTarget t = targetAt(e.path);
    if (e.signedImage) t.cdhash = kHash;
    return f.engine.decide(p, t, VectorArgv(e.argv), e.self, e.now, e.deadline);
}

ExecCounters counts(std::initializer_list<std::pair<std::uint64_t ExecCounters::*, std::uint64_t>> fields) {
    ExecCounters c;
    for (const auto& [field, value] : fields) c.*field = value;
    return c;
}

using C = ExecCounters;

}  // namespace

// Every row of the exec decision with the counters each one moves.
TEST(ExecPolicyEngine, DecisionTable) {
    struct Row {
        const char* name;
        std::function<void(Fixture&)> setup;
        Exec exec;
        ExecDecision expected;
        ExecCounters counters;
        std::uint64_t shadowRule0 = 0;
        std::uint64_t shadowRule1 = 0;
    };
    auto enforce = [](Fixture& f) { f.install("enforce"); };
    auto shadow = [](Fixture& f) { f.install("shadow"); };
    auto then = [](std::function<void(Fixture&)> a, std::function<void(Fixture&)> b) {
        return [a, b](Fixture& f) { a(f); b(f); };
    };
    auto killed = [](Fixture& f) { f.kernel.setKilled(true); };
    auto trip = [](Fixture& f) { f.tripBreaker(); };
    auto overflow = [](Fixture& f) { f.overflowUnlabelled(); };
    const C doubt = counts({{&C::decisions, 1}, {&C::allowOnDoubt, 1}});
    const std::uint64_t thin = 199'999'999;
    const std::vector<Row> rows = {
        {"own process flag", then(enforce, killed), {.self = true}, {true, R::ownProcess}, counts({{&C::decisions, 1}})},
        {"own pid", enforce, {.pid = kOwnPID}, {true, R::ownProcess}, counts({{&C::decisions, 1}})},
        {"kill switch", then(enforce, killed), {}, {true, R::killSwitch}, doubt},
        {"no policy", [](Fixture&) {}, {}, {true, R::noExecPolicy}, doubt},
        {"exec_auth false", [](Fixture& f) { f.install("enforce", false); }, {}, {true, R::noExecPolicy}, doubt},
        {"policy without exec rules",
         [](Fixture& f) { f.kernel.install(compileBody(policyBody(Json::array({{{"id", "f"}, {"act", "deny"}, {"ev", {"open"}}, {"prefixes", {"/f"}}}}), "enforce", 60, true), kT)); },
         {}, {true, R::noExecPolicy}, doubt},
        {"stale policy", enforce, {.now = kT + 61 * kSecond}, {true, R::stalePolicy}, doubt},
        {"ttl reached exactly is not stale", enforce, {.now = kT + 60 * kSecond}, {false, R::denied, 0, true, 2, kTier2}, counts({{&C::decisions, 1}, {&C::denies, 1}})},
        // Thin deadline.
        {"thin, untracked", enforce, {.pid = kStranger, .deadline = thin}, {true, R::thinDeadline},
         counts({{&C::decisions, 1}, {&C::allowOnDoubt, 1}, {&C::thinDeadlineAllow, 1}})},
        {"thin, tracked, no identity rule matches", enforce, {.deadline = thin}, {true, R::thinDeadline, -1, true, 2, kTier2},
         counts({{&C::decisions, 1}, {&C::allowOnDoubt, 1}, {&C::thinDeadlineAllow, 1}})},
        {"thin, deadline passed (0 left)", enforce, {.signedImage = true, .deadline = 0}, {false, R::thinDeadlineIdentity, 1, true, 2, kTier2},
         counts({{&C::decisions, 1}, {&C::denies, 1}, {&C::thinDeadlineIdentityDeny, 1}})},
        {"thin, enforce, identity rule", enforce, {.signedImage = true, .deadline = thin}, {false, R::thinDeadlineIdentity, 1, true, 2, kTier2},
         counts({{&C::decisions, 1}, {&C::denies, 1}, {&C::thinDeadlineIdentityDeny, 1}})},
        {"thin, enforce, breaker tripped", then(enforce, trip), {.signedImage = true, .deadline = thin}, {true, R::degraded, 1, true, 2, kTier2},
         counts({{&C::decisions, 1}, {&C::allowOnDoubt, 1}, {&C::degradedAllow, 1}, {&C::breakerTrips, 1}, {&C::maxDecisionNanos, 2'000'000}})},
        {"thin, shadow, identity rule", shadow, {.signedImage = true, .deadline = thin}, {true, R::thinDeadlineIdentity, 1, true, 2, kTier2},
         counts({{&C::decisions, 1}, {&C::allowOnDoubt, 1}, {&C::thinDeadlineIdentityDeny, 1}}), 0, 1},
        {"200 ms left is the normal path", enforce, {.signedImage = true, .deadline = 200'000'000}, {false, R::denied, 0, true, 2, kTier2},
         counts({{&C::decisions, 1}, {&C::denies, 1}})},
        // Outside the tracked trees.
        {"untracked", enforce, {.pid = kStranger}, {true, R::untracked}, counts({{&C::decisions, 1}})},
        {"untracked, unlabelled overflow, enforce", then(enforce, overflow), {.pid = kStranger}, {false, R::denied, 0, false, 4, 0},
         counts({{&C::decisions, 1}, {&C::denies, 1}})},
        {"untracked, unlabelled overflow, breaker does not soften", then(then(enforce, overflow), trip), {.pid = kStranger},
         {false, R::denied, 0, false, 4, 0}, counts({{&C::decisions, 1}, {&C::denies, 1}, {&C::breakerTrips, 1}, {&C::maxDecisionNanos, 2'000'000}})},
        {"untracked, unlabelled overflow, shadow", then(shadow, overflow), {.pid = kStranger}, {true, R::shadowWouldDeny, 0, false, 4, 0},
         counts({{&C::decisions, 1}, {&C::denyShadow, 1}}), 1},
        {"untracked, overflow, program not named", then(enforce, overflow), {.pid = kStranger, .path = "/bin/ls"}, {true, R::untracked},
         counts({{&C::decisions, 1}})},
        // Tracked processes.
        {"tracked, no match", enforce, {.path = "/bin/ls"}, {true, R::noMatch, -1, true, 2, kTier2}, counts({{&C::decisions, 1}})},
        {"tier mismatch", enforce, {.pid = kTier1}, {true, R::noMatch, -1, true, 1, kTier1}, counts({{&C::decisions, 1}})},
        {"legacy root: rootPID 0, tier 128 outside tiers 6", enforce, {.pid = kLegacy}, {true, R::noMatch, -1, true, 128, 0}, counts({{&C::decisions, 1}})},
        {"legacy root matched by an all-tier rule", enforce, {.pid = kLegacy, .path = "/usr/bin/git", .argv = {"git", "push"}},
         {false, R::denied, 2, true, 128, 0}, counts({{&C::decisions, 1}, {&C::denies, 1}})},
        {"enforce", enforce, {}, {false, R::denied, 0, true, 2, kTier2}, counts({{&C::decisions, 1}, {&C::denies, 1}})},
        {"enforce, breaker tripped, tier 2", then(enforce, trip), {}, {true, R::degraded, 0, true, 2, kTier2},
         counts({{&C::decisions, 1}, {&C::allowOnDoubt, 1}, {&C::degradedAllow, 1}, {&C::breakerTrips, 1}, {&C::maxDecisionNanos, 2'000'000}})},
        {"enforce, breaker tripped, tier 4", then(enforce, trip), {.pid = kTier4}, {false, R::denied, 0, true, 4, kTier4},
         counts({{&C::decisions, 1}, {&C::denies, 1}, {&C::breakerTrips, 1}, {&C::maxDecisionNanos, 2'000'000}})},
        {"shadow", shadow, {}, {true, R::shadowWouldDeny, 0, true, 2, kTier2}, counts({{&C::decisions, 1}, {&C::denyShadow, 1}}), 1},
        {"exec_mode other than enforce is shadow", [](Fixture& f) { f.install("Enforce"); }, {}, {true, R::shadowWouldDeny, 0, true, 2, kTier2},
         counts({{&C::decisions, 1}, {&C::denyShadow, 1}}), 1},
        {"argument line truncated", enforce, {.path = "/usr/bin/git", .argv = {"git", std::string(5000, 'p')}},
         {true, R::noMatch, -1, true, 2, kTier2, true}, counts({{&C::decisions, 1}, {&C::argvTruncated, 1}})},
    };
    for (const auto& row : rows) {
        Fixture f;
        row.setup(f);
        EXPECT_EQ(run(f, row.exec), row.expected) << row.name;
        EXPECT_EQ(f.raw(), row.counters) << row.name;
        f.engine.withState([&](const ExecPolicyEngine::State& s) {
            EXPECT_EQ(s.shadowByRule[0], row.shadowRule0) << row.name;
            EXPECT_EQ(s.shadowByRule[1], row.shadowRule1) << row.name;
        });
    }
}

TEST(ExecPolicyEngine, AdoptsChildrenOfTrackedProcesses) {
    Fixture f;
    f.install("enforce");
    ExecProcess child;
    child.pid = 7777;
    child.parentPID = kTier2;
    const auto d = f.engine.decide(child, targetAt("/usr/bin/curl"), VectorArgv{"curl"}, false, kT, kLong);
    EXPECT_EQ(d, (ExecDecision{false, R::denied, 0, true, 2, 7777}));
    EXPECT_EQ(f.engine.counters().ancestryAdopt, 1u);
}

TEST(ExecPolicyEngine, RuleCountersStopAt512) {
    Fixture f;
    std::vector<ExecRuleSpec> specs;
    for (int i = 0; i < 601; ++i) specs.push_back(execRule(velko::endpoint::testing::numbered("r", i), {velko::endpoint::testing::numbered("tool", i)}));
    auto set = std::make_shared<CompiledKernelRuleSet>();
    set->ttlNanos = 60 * kSecond;
    set->installedAtNanos = kT;
    set->execAuth = true;
    set->exec = std::make_shared<const CompiledExecRules>(std::move(specs));
    f.kernel.install(set);
    Exec e;
    e.path = "/bin/tool600";
    EXPECT_EQ(run(f, e), (ExecDecision{true, R::shadowWouldDeny, 600, true, 2, kTier2}));
    EXPECT_EQ(f.raw().denyShadow, 1u);
    f.engine.afterRespondUntracked(targetAt("/bin/tool600"));
    f.engine.afterRespondUntracked(targetAt("/bin/tool3"));
    f.engine.afterRespondUntracked(targetAt("/bin/none"));
    EXPECT_EQ(f.raw().untrackedMatch, 2u);
    f.engine.withState([](const ExecPolicyEngine::State& s) {
        std::uint64_t shadow = 0, untracked = 0;
        for (std::size_t i = 0; i < ExecPolicyEngine::kRuleCounters; ++i) {
            shadow += s.shadowByRule[i];
            untracked += s.untrackedByRule[i];
        }
        EXPECT_EQ(shadow, 0u);
        EXPECT_EQ(untracked, 1u);
        EXPECT_EQ(s.untrackedByRule[3], 1u);
    });
}

TEST(ExecPolicyEngine, DenyRingWrites) {
    Fixture f;
    f.install("enforce");
    ExecProcess p;
    p.pid = kTier2;
    p.pidVersion = 9;
    const std::string path300(300, 'p');
    struct Case {
        ExecDecision decision;
        bool written;
    };
    const Case cases[] = {
        {{false, R::denied, 0, true, 2, kTier2, true}, true},
        {{false, R::thinDeadlineIdentity, 1}, true},
        {{true, R::shadowWouldDeny, 0}, true},
        {{true, R::noMatch, -1}, false},
        {{true, R::thinDeadline, -1}, false},
        {{true, R::untracked, -1}, false},
        {{true, R::degraded, 0}, false},
        {{false, R::denied, -1}, false},
    };
    std::uint64_t expected = 0;
    for (const auto& c : cases) {
        f.engine.afterRespondMatched(c.decision, p, targetAt(path300), 1234);
        expected += c.written;
        EXPECT_EQ(f.ring.written(), expected);
    }
    f.ring.withState([&](const DenyRing::State& s) {
        const auto& first = s.slots[0];
        EXPECT_EQ(first.ruleIndex, 0);
        EXPECT_EQ(first.pid, kTier2);
        EXPECT_EQ(first.pidVersion, 9u);
        EXPECT_EQ(first.rootPID, kTier2);
        EXPECT_EQ(first.tier, 2);
        EXPECT_FALSE(first.shadow);
        EXPECT_TRUE(first.truncated);
        EXPECT_EQ(first.mono, 1234u);
        EXPECT_EQ(first.pathLen, 256);
        EXPECT_EQ(std::string(s.blob.begin(), s.blob.begin() + 256), path300.substr(0, 256));
        EXPECT_TRUE(s.slots[2].shadow);
    });
    EXPECT_EQ(f.engine.counters().denyRingWritten, 3u);
}

TEST(DenyRing, WrapsAndCountsOverwrites) {
    DenyRing ring(256);
    ExecProcess p;
    for (int i = 0; i < 257; ++i) {
        p.pid = i;
        ring.write({false, R::denied, 1}, p, i == 256 ? std::string_view("/last") : std::string_view("/a/longer/path"), i);
    }
    ring.withState([](const DenyRing::State& s) {
        EXPECT_EQ(s.written, 257u);
        EXPECT_EQ(s.held, 256u);
        EXPECT_EQ(s.overwritten, 1u);
        EXPECT_EQ(s.next, 1u);
        EXPECT_EQ(s.slots[0].pid, 256);
        EXPECT_EQ(s.slots[0].pathLen, 5);
        // Bytes past the new path keep what the earlier write left.
        EXPECT_EQ(std::string(s.blob.begin(), s.blob.begin() + 14), "/lastnger/path");
    });
    DenyRing tiny(0);  // at least one slot
    EXPECT_EQ(tiny.capacity(), 1u);
    tiny.write({false, R::denied, 1}, p, {}, 0);
    tiny.write({false, R::denied, 1}, p, {}, 0);
    tiny.withState([](const DenyRing::State& s) {
        EXPECT_EQ(s.overwritten, 1u);
        EXPECT_EQ(s.slots[0].pathLen, 0);
    });
}

TEST(ExecPolicyEngine, LatencyAndBreaker) {
    Fixture f;
    const std::uint64_t slow = 1'000'001;
    EXPECT_FALSE(f.engine.recordLatency(1'000'000, false, kT));  // exactly 1 ms is not slow
    for (int i = 0; i < 49; ++i) EXPECT_FALSE(f.engine.recordLatency(slow, false, kT + i));
    EXPECT_TRUE(f.engine.recordLatency(slow, false, kT + 100));
    for (int i = 0; i < 60; ++i) EXPECT_FALSE(f.engine.recordLatency(slow, false, kT + 200));
    EXPECT_EQ(f.raw().breakerTrips, 1u);
    // Tracked decisions only count as slow and never touch the window.
    EXPECT_FALSE(f.engine.recordLatency(5'000'000, true, kT));
    EXPECT_EQ(f.raw().slowTracked, 1u);
    EXPECT_EQ(f.raw().maxDecisionNanos, 5'000'000u);

    f.engine.resetBreaker();
    f.engine.withState([&](const ExecPolicyEngine::State& s) {
        EXPECT_FALSE(s.breakerTripped);
        EXPECT_EQ(s.windowSlow, 0);
        EXPECT_EQ(s.windowStart, kT);  // unchanged by the reset
    });
    // Still the window that began at kT, 10 s later; 10 s and 1 ns after it a new one begins.
    f.engine.recordLatency(slow, false, kT + 10 * kSecond);
    f.engine.withState([](const ExecPolicyEngine::State& s) { EXPECT_EQ(s.windowSlow, 1); });
    f.engine.recordLatency(slow, false, kT + 10 * kSecond + 1);
    f.engine.withState([&](const ExecPolicyEngine::State& s) {
        EXPECT_EQ(s.windowSlow, 1);
        EXPECT_EQ(s.windowStart, kT + 10 * kSecond + 1);
    });
}

// Byte-exact status fragments, beside the tests.
const std::string kGolden = "extensions/endpoint-security/Tests/VelkoEndpointExtensionTests/golden/";

TEST(ExecPolicyEngine, WardenStateAndFragment) {
    Fixture f;
    EXPECT_TRUE(velko::test::matchesGolden(f.engine.statusFragment(), kGolden + "exec_status_fragment_disarmed.txt"));
    struct Step {
        const char* name;
        std::function<void()> apply;
        ExecWardenState expected;
    };
    const std::vector<Step> steps = {
        {"enforce policy but not running", [&] { f.install("enforce"); }, ExecWardenState::disarmed},
        {"running with enforce", [&] { f.engine.setRunning(true); }, ExecWardenState::enforce},
        {"running with shadow", [&] { f.install("shadow"); }, ExecWardenState::shadow},
        {"breaker tripped", [&] { f.tripBreaker(); }, ExecWardenState::degraded},
        {"breaker tripped with enforce", [&] { f.install("enforce"); }, ExecWardenState::degraded},
        {"breaker reset", [&] { f.engine.resetBreaker(); }, ExecWardenState::enforce},
        {"no policy while running", [&] { f.kernel.install(nullptr); }, ExecWardenState::shadow},
        {"stopped", [&] { f.engine.setRunning(false); }, ExecWardenState::disarmed},
    };
    for (const auto& s : steps) {
        s.apply();
        EXPECT_EQ(f.engine.wardenState(), s.expected) << s.name;
    }
    f.install("enforce");
    f.engine.setRunning(true);
    run(f, {});                              // deny
    run(f, {.pid = kStranger});              // untracked
    ExecProcess child;
    child.pid = 8888;
    child.parentPID = kTier2;
    f.engine.decide(child, targetAt("/bin/ls"), VectorArgv{"ls"}, false, kT, kLong);  // adopted
    f.engine.noteSectionRefused();
    f.engine.afterRespondMatched({false, R::denied, 0}, child, targetAt("/usr/bin/curl"), kT);
    const std::string fragment = f.engine.statusFragment();
    EXPECT_TRUE(velko::test::matchesGolden(fragment, kGolden + "exec_status_fragment_enforce.txt"));
    // The fragment goes inside the file engine's auth object and keeps it valid JSON.
    auto status = f.kernel.status();
    status.execJSON = fragment;
    const auto parsed = velko::platform::json::parse(status.json());
    ASSERT_TRUE(parsed);
    EXPECT_EQ((*parsed)["exec_warden"], "enforce");
    EXPECT_EQ((*parsed)["policy_frames_rejected"], 0);
}

namespace {
struct FakeFactory final : ExecClientFactory {
    bool succeed = true;
    int starts = 0, stops = 0;
    std::vector<ExecSubscription> last;
    bool startClient(const std::vector<ExecSubscription>& subscriptions) override {
        ++starts;
        last = subscriptions;
        return succeed;
    }
    void stopClient() override { ++stops; }
};
}  // namespace

TEST(ExecWardenController, ArmsAndDisarms) {
    FakeFactory factory;
    ExecWardenController controller(factory);
    auto armable = compileBody(policyBody(execRules(), "enforce", 60, true), 0);
    auto unarmed = compileBody(policyBody(execRules(), "enforce", 60, false, "shadow", 2, 0), 0);
    struct Step {
        const char* name;
        KernelRuleSetRef set;
        bool killed;
        bool succeed;
        bool running;
        int starts, stops;
    };
    const std::vector<Step> steps = {
        {"nothing to arm", nullptr, false, true, false, 0, 0},
        {"start fails", armable, false, false, false, 1, 0},
        {"start again", armable, false, true, true, 2, 0},
        {"already running", armable, false, true, true, 2, 0},
        {"kill switch", armable, true, true, false, 2, 1},
        {"kill switch again", armable, true, true, false, 2, 1},
        {"re-armed", armable, false, true, true, 3, 1},
        {"exec_auth false", unarmed, false, true, false, 3, 2},
        {"re-armed again", armable, false, true, true, 4, 2},
        {"policy cleared", nullptr, false, true, false, 4, 3},
    };
    for (const auto& s : steps) {
        factory.succeed = s.succeed;
        EXPECT_EQ(controller.apply(s.set, s.killed), s.running) << s.name;
        EXPECT_EQ(controller.running(), s.running) << s.name;
        EXPECT_EQ(factory.starts, s.starts) << s.name;
        EXPECT_EQ(factory.stops, s.stops) << s.name;
    }
    EXPECT_EQ(controller.startFailures(), 1u);
    EXPECT_EQ(factory.last, (std::vector<ExecSubscription>{ExecSubscription::authExec, ExecSubscription::notifyFork,
                                                           ExecSubscription::notifyExit}));
    EXPECT_EQ(execSubscriptionFromRaw("NOTIFY_FORK"), ExecSubscription::notifyFork);
    EXPECT_EQ(execSubscriptionFromRaw("notify_fork"), std::nullopt);
    EXPECT_EQ(execSubscriptionRaw(ExecSubscription::notifyExit), "NOTIFY_EXIT");
}
