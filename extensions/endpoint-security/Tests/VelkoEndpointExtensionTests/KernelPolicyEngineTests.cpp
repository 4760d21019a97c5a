#include "KernelPolicyEngine.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <atomic>
#include <functional>
#include <numeric>
#include <thread>

#include "KernelLockAudit.hpp"
#include "support/PolicyTestSupport.hpp"
#include "velko/test/Numbered.hpp"
#include "velko/test/TempDir.hpp"

using namespace velko::endpoint;
using namespace velko::endpoint::testing;
using Case = KernelDecision::Case;
using velko::test::numbered;

namespace {

constexpr std::uint64_t kT = 5'000'000'000'000;  // installation time
constexpr std::uint64_t kSecond = 1'000'000'000;
constexpr std::uint64_t kLongDeadline = 5 * kSecond;
constexpr std::int32_t kOwnPID = 77;
constexpr std::int32_t kAgent = 1000;        // legacy-tracked pid
constexpr std::int32_t kDeclared = 2000;     // in a daemon-declared root (tier 2)
constexpr std::int32_t kStranger = 3000;     // tracked nowhere

Json sshRules() {
    return Json::array({
        {{"id", "ssh"}, {"act", "deny"}, {"ev", {"open", "rename"}}, {"prefixes", {"/users/a/.ssh/"}}, {"tiers", 0}},
        {{"id", "pem"}, {"act", "deny"}, {"ev", {"open", "rename"}}, {"suffixes", {".pem"}}, {"tiers", 2}},
        {{"id", "hooked"}, {"act", "deny"}, {"ev", {"unlink"}}, {"prefixes", {"/h/"}}, {"tiers", 1}},
        {{"id", "pem-all"}, {"act", "deny"}, {"ev", {"open"}}, {"suffixes", {".pem"}}, {"tiers", 7}},
    });
}

struct Fixture {
    TrackedPIDSet tracked{8192};
    KernelPolicyEngine engine{tracked, {kOwnPID}};
    Fixture() {
        tracked.insert(kAgent);
        declareRoot(tracked, 1, kDeclared, 2);
    }
};

struct Request {
    KernelEvent event = KernelEvent::open;
    std::string path = "/Users/a/.ssh/id_rsa";
    std::optional<std::string> second{};
    std::int32_t pid = kAgent;
    std::int32_t ppid = 1;
    bool self = false;
    std::uint64_t now = kT + kSecond;
    std::uint64_t deadline = kLongDeadline;
    bool noPath = false;
};

KernelDecision decide(KernelPolicyEngine& e, const Request& r) {
    return e.decide(r.event, r.noPath ? nullptr : r.path.data(), r.noPath ? 0 : r.path.size(),
                    r.second ? r.second->data() : nullptr, r.second ? r.second->size() : 0, r.pid, r.ppid, r.self,
                    r.now, r.deadline, 0, 0, 0, 0);
}

KernelAuthCounters countersOf(KernelPolicyEngine& e) { return e.status().counters; }

KernelAuthCounters expectCounters(std::uint64_t decisions, std::uint64_t denies, std::uint64_t doubt,
                                  std::uint64_t untracked, std::uint64_t shadow) {
    KernelAuthCounters c;
    c.decisions = decisions;
    c.denies = denies;
    c.allowOnDoubt = doubt;
    c.allowUntracked = untracked;
    c.shadowWouldDeny = shadow;
    return c;
}

}  // namespace

// Every row of the decision, with the counters each one moves.
TEST(KernelPolicyEngine, DecisionTable) {
    struct Row {
        const char* name;
        std::function<void(Fixture&)> setup;
        Request request;
        KernelDecision expected;
        KernelAuthCounters counters;
    };
    auto install = [](Json body) { return [body](Fixture& f) { f.engine.install(compileBody(body, kT)); }; };
    auto enforce = install(policyBody(sshRules()));
    auto shadow = install(policyBody(sshRules(), "shadow"));
    auto then = [](std::function<void(Fixture&)> a, std::function<void(Fixture&)> b) {
        return [a, b](Fixture& f) { a(f); b(f); };
    };
    const std::string longPath = "/users/a/.ssh/" + std::string(4097 - 14, 'x');
    const std::vector<Row> rows = {
        {"own process flag", then(enforce, [](Fixture& f) { f.engine.setKilled(true); }), {.self = true},
         {true, Case::ownProcess, -1}, expectCounters(1, 0, 0, 0, 0)},
        {"own pid, even with the kill switch", then(enforce, [](Fixture& f) { f.engine.setKilled(true); }),
         {.pid = kOwnPID}, {true, Case::ownProcess, -1}, expectCounters(1, 0, 0, 0, 0)},
        {"kill switch", then(enforce, [](Fixture& f) { f.engine.setKilled(true); }), {},
         {true, Case::killSwitch, -1}, expectCounters(1, 0, 1, 0, 0)},
        {"external reason", then(enforce, [](Fixture& f) { f.engine.setExternalReason(KernelArmReason::subscribeFailed); }),
         {}, {true, Case::notArmed, -1}, expectCounters(1, 0, 1, 0, 0)},
        {"breaker tripped", then(enforce, [](Fixture& f) { for (int i = 0; i < 50; ++i) f.engine.recordLatency(2'000'000, kT); }),
         {}, {true, Case::notArmed, -1}, [] { auto c = expectCounters(1, 0, 1, 0, 0); c.slowDecisions = 50; c.maxDecisionNanos = 2'000'000; return c; }()},
        {"no policy", [](Fixture&) {}, {}, {true, Case::noPolicy, -1}, expectCounters(1, 0, 1, 0, 0)},
        {"no patterns", install(policyBody(Json::array({{{"id", "none"}, {"act", "deny"}, {"ev", {"open"}}}}))), {},
         {true, Case::noPatterns, -1}, expectCounters(1, 0, 1, 0, 0)},
        {"ttl reached exactly is enforced", enforce, {.now = kT + 60 * kSecond}, {false, Case::enforcedDeny, 0},
         expectCounters(1, 1, 0, 0, 0)},
        {"ttl passed by 1 ns is stale", enforce, {.now = kT + 60 * kSecond + 1}, {true, Case::stalePolicy, -1},
         expectCounters(1, 0, 1, 0, 0)},
        {"event not guarded", enforce, {.event = KernelEvent::truncate}, {true, Case::eventNotGuarded, -1},
         expectCounters(1, 0, 1, 0, 0)},
        {"150 ms left", enforce, {.deadline = 150'000'000}, {true, Case::deadlineTooClose, -1}, expectCounters(1, 0, 1, 0, 0)},
        {"200 ms left is enough", enforce, {.deadline = 200'000'000}, {false, Case::enforcedDeny, 0}, expectCounters(1, 1, 0, 0, 0)},
        {"no path", enforce, {.noPath = true}, {true, Case::noPath, -1}, expectCounters(1, 0, 1, 0, 0)},
        {"4097-byte path is unusable", enforce, {.path = longPath}, {true, Case::noPath, -1}, expectCounters(1, 0, 1, 0, 0)},
        {"rename matched by its destination", enforce,
         {.event = KernelEvent::rename, .path = longPath, .second = "/Users/A/.SSH/config"}, {false, Case::enforcedDeny, 0},
         expectCounters(1, 1, 0, 0, 0)},
        {"no match: the same for every process", enforce, {.path = "/tmp/x"}, {true, Case::noMatch, -1, true},
         expectCounters(1, 0, 0, 0, 0)},
        {"untracked", enforce, {.pid = kStranger}, {true, Case::untracked, 0}, expectCounters(1, 0, 0, 1, 0)},
        {"parent tracked counts as tracked", enforce, {.pid = kStranger, .ppid = kAgent}, {false, Case::enforcedDeny, 0},
         expectCounters(1, 1, 0, 0, 0)},
        {"tier mismatch falls through to an applying rule", enforce, {.path = "/x/id.pem"},
         {false, Case::enforcedDeny, 3}, expectCounters(1, 1, 0, 0, 0)},
        {"a rule of the process's tier is taken first", enforce, {.path = "/x/id.pem", .pid = kDeclared},
         {true, Case::shadowWouldDeny, 1}, expectCounters(1, 0, 0, 0, 1)},
        {"tier mismatch with no applying rule", enforce, {.event = KernelEvent::unlink, .path = "/h/x", .pid = kDeclared},
         {true, Case::noMatch, -1}, expectCounters(1, 0, 0, 0, 0)},
        {"declared root only: shadow even in enforce", enforce, {.pid = kDeclared}, {true, Case::shadowWouldDeny, 0},
         expectCounters(1, 0, 0, 0, 1)},
        {"parent in a declared root: shadow", enforce, {.pid = kStranger, .ppid = kDeclared},
         {true, Case::shadowWouldDeny, 0}, expectCounters(1, 0, 0, 0, 1)},
        {"legacy parent wins over a declared pid", enforce, {.pid = kDeclared, .ppid = kAgent},
         {false, Case::enforcedDeny, 0}, expectCounters(1, 1, 0, 0, 0)},
        {"shadow mode", shadow, {}, {true, Case::shadowWouldDeny, 0}, expectCounters(1, 0, 0, 0, 1)},
        {"enforce mode", enforce, {}, {false, Case::enforcedDeny, 0}, expectCounters(1, 1, 0, 0, 0)},
        {"capitals and backslashes in the path", enforce, {.path = "\\USERS\\A\\.SSH\\k"}, {false, Case::enforcedDeny, 0},
         expectCounters(1, 1, 0, 0, 0)},
        {"folder without its final slash is shorter than the pattern", enforce, {.path = "/users/a/.ssh"},
         {true, Case::noMatch, -1, true}, expectCounters(1, 0, 0, 0, 0)},
    };
    for (const auto& row : rows) {
        Fixture f;
        row.setup(f);
        EXPECT_EQ(decide(f.engine, row.request), row.expected) << row.name;
        EXPECT_EQ(countersOf(f.engine), row.counters) << row.name;
    }
}

TEST(KernelPolicyEngine, ExecArmedPolicyResolvesAndAdopts) {
    Fixture f;
    Json rules = sshRules();
    rules.push_back({{"id", "x"}, {"act", "deny"}, {"ev", {"exec"}}, {"bins", {"curl"}}});
    f.engine.install(compileBody(policyBody(rules, "enforce", 60, true), kT));
    // A child of the declared tier-2 root is adopted and decided with tier 2 in enforce mode: with
    // an armed exec section the declared-root shadow rule does not apply.
    Request r;
    r.pid = 4242;
    r.ppid = kDeclared;
    EXPECT_EQ(decide(f.engine, r), (KernelDecision{false, Case::enforcedDeny, 0}));
    EXPECT_EQ(f.tracked.adoptedCount(), 1u);
    EXPECT_TRUE(f.tracked.lookup(4242, 0, 0).has_value());
    // A legacy pid resolves to the legacy root, whose tier 128 keeps the tier-2 rule from
    // applying; the tier-7 one does.
    r.pid = kAgent;
    r.ppid = 1;
    r.path = "/x/a.pem";
    EXPECT_EQ(decide(f.engine, r), (KernelDecision{false, Case::enforcedDeny, 3}));
    r.pid = kStranger;
    EXPECT_EQ(decide(f.engine, r), (KernelDecision{true, Case::untracked, 1}));
}

TEST(KernelPolicyEngine, PerRuleCounters) {
    Fixture f;
    f.engine.install(compileBody(policyBody(sshRules()), kT));
    Request deny;
    Request untracked;
    untracked.pid = kStranger;
    untracked.path = "/x.pem";
    Request shadow;
    shadow.pid = kDeclared;
    for (int i = 0; i < 3; ++i) decide(f.engine, deny);
    for (int i = 0; i < 2; ++i) decide(f.engine, untracked);
    decide(f.engine, shadow);
    f.engine.withState([](const KernelPolicyEngine::State& s) {
        EXPECT_EQ(s.denyByRule, (std::vector<std::uint64_t>{3, 0, 0, 0}));
        EXPECT_EQ(s.untrackedByRule, (std::vector<std::uint64_t>{0, 2, 0, 0}));
        EXPECT_EQ(s.shadowByRule, (std::vector<std::uint64_t>{1, 0, 0, 0}));
    });
    // Clearing empties the arrays; the counters stay.
    f.engine.install(nullptr);
    f.engine.withState([](const KernelPolicyEngine::State& s) { EXPECT_TRUE(s.denyByRule.empty()); });
    EXPECT_EQ(countersOf(f.engine).denies, 3u);
}

TEST(KernelPolicyEngine, LatencyBreaker) {
    Fixture f;
    f.engine.install(compileBody(policyBody(sshRules(), "enforce", 60, false, "shadow", 3, 5), kT));
    const std::uint64_t slow = 1'000'001;
    EXPECT_FALSE(f.engine.recordLatency(1'000'000, kT));  // exactly 1 ms is not slow
    for (int i = 0; i < 49; ++i) EXPECT_FALSE(f.engine.recordLatency(slow, kT + 1));
    EXPECT_TRUE(f.engine.recordLatency(slow, kT + 2));
    for (int i = 0; i < 50; ++i) EXPECT_FALSE(f.engine.recordLatency(slow, kT + 3));
    auto st = f.engine.status(kT);
    EXPECT_EQ(st.reason, KernelArmReason::latencyBreaker);
    EXPECT_EQ(st.counters.slowDecisions, 100u);
    EXPECT_EQ(st.counters.maxDecisionNanos, slow);
    // The same stamp again does not reset it, nor does clearing and re-installing it.
    f.engine.install(compileBody(policyBody(sshRules(), "enforce", 60, false, "shadow", 3, 5), kT));
    f.engine.install(nullptr);
    f.engine.install(compileBody(policyBody(sshRules(), "enforce", 60, false, "shadow", 3, 5), kT));
    EXPECT_EQ(f.engine.status(kT).reason, KernelArmReason::latencyBreaker);
    // A newer one does.
    f.engine.install(compileBody(policyBody(sshRules(), "enforce", 60, false, "shadow", 3, 6), kT));
    EXPECT_EQ(f.engine.status(kT).reason, KernelArmReason::armed);
    // Slow decisions spread over windows longer than 10 s never trip it.
    for (int i = 0; i < 200; ++i) EXPECT_FALSE(f.engine.recordLatency(slow, kT + 100 * kSecond + i * 11 * kSecond / 49));
}

TEST(KernelPolicyEngine, StatusReasonsAndJson) {
    Fixture f;
    const auto before = KernelLockAudit::violationCount();
    auto fresh = f.engine.status();
    fresh.execJSON = ",\"exec_warden\":\"disarmed\"";
    EXPECT_EQ(fresh.json(),
              "{\"armed\":false,\"reason\":\"no_policy\",\"serial\":0,\"generation\":0,\"events\":[],\"selectors\":0,"
              "\"rules\":0,\"refused\":0,\"decisions\":0,\"denies\":0,\"allow_on_doubt\":0,\"allow_untracked\":0,"
              "\"mode\":\"none\",\"enforcing\":false,\"shadow_would_deny\":0,\"slow_decisions\":0,\"max_decision_us\":0,"
              "\"failed_responses\":0,\"lock_audit_violations\":" + std::to_string(before) +
              ",\"policy_frames_rejected\":0,\"exec_warden\":\"disarmed\"}");

    Json body = policyBody(sshRules(), "enforce", 60, false, "shadow", 4, 9);
    body["refused"] = Json::array({{{"id", "q"}, {"why", "w"}}});
    f.engine.install(compileBody(body, kT));
    f.engine.noteFailedResponse();
    f.engine.noteRejectedPolicyFrame();
    f.engine.recordLatency(2'500'999, kT);
    auto st = f.engine.status(kT + kSecond);
    EXPECT_TRUE(st.armed);
    EXPECT_TRUE(st.enforcing);
    EXPECT_EQ(st.json(),
              "{\"armed\":true,\"reason\":\"armed\",\"serial\":9,\"generation\":4,\"events\":[\"open\",\"unlink\",\"rename\"],"
              "\"selectors\":1,\"rules\":4,\"refused\":1,\"decisions\":0,\"denies\":0,\"allow_on_doubt\":0,"
              "\"allow_untracked\":0,\"mode\":\"enforce\",\"enforcing\":true,\"shadow_would_deny\":0,\"slow_decisions\":1,"
              "\"max_decision_us\":2500,\"failed_responses\":1,\"lock_audit_violations\":" + std::to_string(before) +
              ",\"policy_frames_rejected\":1}");
    // Building the status and installing did not allocate under the lock.
    EXPECT_EQ(KernelLockAudit::violationCount(), before);

    struct Reason {
        const char* name;
        std::function<void()> apply;
        std::optional<std::uint64_t> now;
        KernelArmReason expected;
    };
    const std::vector<Reason> reasons = {
        {"stale only when a time is given", [] {}, std::nullopt, KernelArmReason::armed},
        {"stale", [] {}, kT + 61 * kSecond, KernelArmReason::stalePolicy},
        {"external reason over stale", [&] { f.engine.setExternalReason(KernelArmReason::selectorApplyFailed); }, kT + 61 * kSecond, KernelArmReason::selectorApplyFailed},
        {"kill switch first", [&] { f.engine.setKilled(true); }, kT, KernelArmReason::killSwitch},
        {"kill switch off again", [&] { f.engine.setKilled(false); f.engine.setExternalReason(std::nullopt); }, kT, KernelArmReason::armed},
        {"all rules refused", [&] { f.engine.install(compileBody(policyBody(Json::array(), "shadow", 60, false, "shadow", 5, 0), kT)); }, kT, KernelArmReason::allRulesRefused},
        {"cleared", [&] { f.engine.install(nullptr); }, kT, KernelArmReason::noPolicy},
    };
    for (const auto& r : reasons) {
        r.apply();
        const auto s = f.engine.status(r.now);
        EXPECT_EQ(s.reason, r.expected) << r.name;
        EXPECT_EQ(s.armed, r.expected == KernelArmReason::armed) << r.name;
    }
    EXPECT_EQ(f.engine.status().mode, "none");
}

TEST(KernelArmReason, RawValuesRoundTrip) {
    const char* words[] = {"armed", "kill_switch", "no_policy", "all_rules_refused", "stale_policy", "subscribe_failed",
                           "mute_inversion_unavailable", "too_many_clients", "latency_breaker", "not_gated_on",
                           "selector_apply_failed", "es_unavailable"};
    for (std::size_t i = 0; i < std::size(words); ++i) {
        const auto reason = kernelArmReasonFromRaw(words[i]);
        ASSERT_TRUE(reason) << words[i];
        EXPECT_EQ(static_cast<std::size_t>(*reason), i);
        EXPECT_EQ(kernelArmReasonRaw(*reason), words[i]);
    }
    EXPECT_EQ(kernelArmReasonFromRaw("Armed"), std::nullopt);
}

TEST(KernelPolicyEngine, MakeRuleCountersIsAudited) {
    KernelStateLock<int> lock(0);
    const auto before = KernelLockAudit::violationCount();
    EXPECT_EQ(KernelPolicyEngine::makeRuleCounters(4), std::vector<std::uint64_t>(4, 0));
    EXPECT_EQ(KernelLockAudit::violationCount(), before);
    lock.withLock([](int&) { return KernelPolicyEngine::makeRuleCounters(2).size(); });
    EXPECT_EQ(KernelLockAudit::violationCount(), before + 1);
    EXPECT_EQ(KernelLockAudit::record().last, "makeRuleCounters");
}

TEST(OwnBinary, PathRules) {
    struct Case {
        const char* path;
        bool own;
    };
    const Case cases[] = {
        {"/usr/local/bin/velko", true},
        {"/USR/LOCAL/BIN/VELKO", true},
        {"/opt/velko/bin/velko-proxy", true},
        {"/opt/velko/bin/Velko-Hook", true},
        {"/usr/local/bin/velko-", true},
        {"/usr/local/bin/velkoX", false},
        {"/usr/local/bin/velkos", false},
        {"/usr/local/bin/sub/velko", false},
        {"/usr/local/bin/", false},
        {"/usr/local/bin/../bin/velko", false},
        {"/usr/bin/velko", false},
        {"/Applications/VelkoAgent.app/Contents/MacOS/VelkoAgent", true},
        {"/Applications/VelkoAgent.app../x", false},
        {"/Library/SystemExtensions/ABC/com.velko.security.extension.systemextension/x", true},
        {"/Library/SystemExtensions/ABC/com.other/x", false},
        {"", false},
        {"/", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(isVelkoOwnBinary(c.path), c.own) << c.path;
        EXPECT_EQ(isVelkoOwnBinaryBytes(c.path, std::strlen(c.path)), c.own) << c.path;
    }
    EXPECT_FALSE(isVelkoOwnBinaryBytes(nullptr, 0));
    const std::string tooLong = "/usr/local/bin/velko-" + std::string(4096, 'x');
    EXPECT_FALSE(isVelkoOwnBinaryBytes(tooLong.data(), tooLong.size()));
    // The string form lowers with Unicode rules: a Kelvin sign lowers to "k".
    EXPECT_TRUE(isVelkoOwnBinary("/usr/local/bin/vel\u212Ao"));
    EXPECT_FALSE(isVelkoOwnBinaryBytes("/usr/local/bin/vel\u212Ao", std::strlen("/usr/local/bin/vel\u212Ao")));
}

TEST(OwnBinary, OnlyARootOwnedSingleLinkFileIsTrusted) {
    struct Case {
        const char* name;
        ExecutableFileFacts facts;
        bool trusted;
    };
    const Case cases[] = {
        {"root, 0755, one link", {0, S_IFREG | 0755, 1}, true},
        {"root, 0555, one link", {0, S_IFREG | 0555, 1}, true},
        {"owned by a user", {501, S_IFREG | 0755, 1}, false},
        {"group writable", {0, S_IFREG | 0775, 1}, false},
        {"world writable", {0, S_IFREG | 0757, 1}, false},
        {"hard link", {0, S_IFREG | 0755, 2}, false},
        {"no links", {0, S_IFREG | 0755, 0}, false},
    };
    const char* path = "/usr/local/bin/velko";
    for (const auto& c : cases) {
        EXPECT_EQ(isTrustedExecutableFile(c.facts), c.trusted) << c.name;
        EXPECT_EQ(isVelkoOwnExecutable(path, std::strlen(path), c.facts, c.facts), c.trusted) << c.name;
    }
    EXPECT_FALSE(
        isVelkoOwnExecutable("/tmp/velko", 10, {0, S_IFREG | 0755, 1}, ExecutableFileFacts{0, S_IFREG | 0755, 1}));
}

// The running image must be the very file installed at the path here, by device and inode: a
// root-owned copy at that path in another mount namespace (or anywhere else) is not ours.
TEST(OwnBinary, OnlyTheInstalledFileItselfIsOurs) {
    const ExecutableFileFacts installed{0, S_IFREG | 0755, 1, 2049, 77};
    struct Case {
        const char* name;
        ExecutableFileFacts running;
        std::optional<ExecutableFileFacts> atPath;
        bool own;
    };
    const Case cases[] = {
        {"the installed file", installed, installed, true},
        {"another inode on the same filesystem", {0, S_IFREG | 0755, 1, 2049, 78}, installed, false},
        {"the same inode number on another filesystem", {0, S_IFREG | 0755, 1, 40, 77}, installed, false},
        {"nothing installed at the path here", installed, std::nullopt, false},
        {"the installed file is not trusted",
         {501, S_IFREG | 0755, 1, 2049, 77},
         ExecutableFileFacts{501, S_IFREG | 0755, 1, 2049, 77},
         false},
        {"unknown running image", {}, installed, false},
    };
    const char* path = "/opt/velko/bin/velko-proxy";
    for (const auto& c : cases)
        EXPECT_EQ(isVelkoOwnExecutable(path, std::strlen(path), c.running, c.atPath), c.own) << c.name;
    EXPECT_FALSE(isVelkoOwnExecutable("/usr/bin/velko", 14, installed, installed));
}

TEST(OwnBinary, TheInstalledFileIsLookedUpInThisNamespace) {
    // A file of ours exists nowhere on a test machine; a real file gives its own facts back.
    velko::test::TempDir dir("velko-own-installed");
    const std::string file = dir.file("tool");
    std::ofstream(file) << "#!/bin/sh\n";
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    const auto facts = installedFileFacts(file.data(), file.size());
    ASSERT_TRUE(facts);
    EXPECT_EQ(facts->dev, static_cast<std::uint64_t>(st.st_dev));
    EXPECT_EQ(facts->ino, static_cast<std::uint64_t>(st.st_ino));
    EXPECT_FALSE(installedFileFacts(dir.file("missing").data(), dir.file("missing").size()));
    EXPECT_FALSE(installedFileFacts(nullptr, 0));
    const std::string withNul("/usr/local/bin/velko\0x", 22);
    EXPECT_FALSE(installedFileFacts(withNul.data(), withNul.size()));
    // A running image that is this temporary file is not ours: the path is not one of ours.
    velko::endpoint::TrackedPIDSet tracked(8192);
    const KernelPolicyEngine engine(tracked, {});
    EXPECT_FALSE(engine.isVelkoRunningExecutable(file.data(), file.size(), executableFileFactsOf(st)));
}

TEST(OwnBinary, FactsOfRealFiles) {
    // A file this test creates belongs to the test's user and is trusted only when that is root.
    velko::test::TempDir dir("velko-own");
    const std::string file = dir.file("tool");
    std::ofstream(file) << "#!/bin/sh\n";
    ASSERT_EQ(chmod(file.c_str(), 0755), 0);
    auto facts = executableFileFacts(file);
    ASSERT_TRUE(facts);
    EXPECT_EQ(facts->uid, getuid());
    EXPECT_EQ(facts->nlink, 1u);
    EXPECT_EQ(isTrustedExecutableFile(*facts), getuid() == 0);
    const std::string link = dir.file("tool2");
    ASSERT_EQ(::link(file.c_str(), link.c_str()), 0);
    facts = executableFileFacts(file);
    EXPECT_EQ(facts->nlink, 2u);
    EXPECT_FALSE(isTrustedExecutableFile(*facts));
    EXPECT_FALSE(executableFileFacts(dir.file("missing")));
    // A real root-owned program with one link, where the system has one.
    if (auto sh = executableFileFacts("/usr/bin/env"); sh && sh->nlink == 1) {
        EXPECT_TRUE(isTrustedExecutableFile(*sh));
    }
    // Not on one of the product's paths: never own, whatever the file.
    EXPECT_FALSE(isVelkoOwnBinaryFile("/usr/bin/env"));
}

// Handler threads decide while the socket thread installs policies of different sizes: every
// decision is counted once, and per-rule counts never land in the arrays of another policy.
TEST(KernelPolicyEngine, DecisionsWhilePoliciesAreReplaced) {
    Fixture f;
    Json one = Json::array({{{"id", "only"}, {"act", "deny"}, {"ev", {"open"}}, {"prefixes", {"/users/a/.ssh/"}}}});
    Json many = Json::array();
    for (int i = 0; i < 40; ++i)
        many.push_back({{"id", numbered("r", i)}, {"act", "deny"}, {"ev", {"open"}}, {"prefixes", {numbered("/nomatch", i)}}});
    many.push_back({{"id", "last"}, {"act", "deny"}, {"ev", {"open"}}, {"prefixes", {"/users/a/.ssh/"}}});
    const auto small = compileBody(policyBody(one), kT);
    const auto large = compileBody(policyBody(many), kT);
    constexpr int kThreads = 4, kEach = 5000;
    std::atomic<bool> stop{false};
    std::thread installer([&] {
        bool flip = false;
        while (!stop.load()) {
            f.engine.install(flip ? small : large);
            flip = !flip;
        }
    });
    std::vector<std::thread> workers;
    std::atomic<int> denies{0};
    for (int t = 0; t < kThreads; ++t)
        workers.emplace_back([&] {
            Request r;
            for (int i = 0; i < kEach; ++i)
                if (!decide(f.engine, r).allow) ++denies;
        });
    for (auto& w : workers) w.join();
    stop = true;
    installer.join();
    const auto c = countersOf(f.engine);
    EXPECT_EQ(c.decisions, static_cast<std::uint64_t>(kThreads * kEach));
    EXPECT_EQ(c.denies + c.allowOnDoubt, c.decisions);  // no policy for an instant is a doubt
    EXPECT_EQ(c.denies, static_cast<std::uint64_t>(denies.load()));
    f.engine.withState([](const KernelPolicyEngine::State& s) {
        const std::uint64_t sum = std::accumulate(s.denyByRule.begin(), s.denyByRule.end(), std::uint64_t{0});
        EXPECT_LE(sum, s.counters.denies);
    });
}
