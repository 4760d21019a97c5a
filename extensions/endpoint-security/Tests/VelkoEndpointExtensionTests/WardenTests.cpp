#include "Warden.hpp"

#include <fcntl.h>

#include <algorithm>
#include <string>

#include <gtest/gtest.h>

#include "support/GuardScenario.hpp"
#include "velko/platform/Log.hpp"

namespace velko::endpoint {
namespace {

using platform::json::Json;
using namespace platform::es;
using testsupport::GuardScenario;

constexpr std::int32_t kAgent = 4242;

Json policy(std::uint64_t serial, std::string mode = "enforce", std::int64_t ttl = 30) {
    return Json{{"type", "kernel_policy"},
                {"v", 1},
                {"generation", 1},
                {"serial", serial},
                {"mode", mode},
                {"ttl_sec", ttl},
                {"exec_auth", true},
                {"exec_mode", "enforce"},
                {"selectors", Json::array({{{"t", "target_prefix"}, {"p", "/home/agent/.ssh/"}, {"ev", {"open", "rename"}}},
                                           {{"t", "target_prefix"}, {"p", "/srv/deep/"}, {"ev", {"rename", "link"}}}})},
                {"rules", Json::array({{{"id", "ssh"},
                                        {"act", "deny"},
                                        {"ev", {"open", "rename"}},
                                        {"prefixes", {"/home/agent/.ssh/"}},
                                        {"tiers", 7}},
                                       {{"id", "deep"}, {"act", "deny"}, {"ev", {"rename", "link"}}, {"prefixes", {"/srv/deep/"}}},
                                       {{"id", "curl"}, {"act", "deny"}, {"ev", {"exec"}}, {"bins", {"curl"}}}})}};
}

// Declares the agent's tree through a tracking frame, as the daemon does.
void trackAgent(GuardScenario& s, std::uint64_t seq = 1) {
    const Json body{{"type", "track_root"}, {"v", 1}, {"seq", seq}, {"pid", kAgent}, {"tier", "labelled"}};
    const auto outcome = s.tracking.apply(testsupport::envelopeSignedHere(body.dump(), "guard-scenario-key"));
    ASSERT_EQ(outcome.kind, TrackControlApplier::Outcome::Kind::applied) << outcome.describe();
}

ProcessSpec agent() { return ProcessSpec::make(kAgent, 9).exe("/usr/bin/node").uid(501); }

const HandledReport& reportOf(const Delivery& d, std::uint64_t client) {
    const HandledReport* r = d.forClient(client);
    EXPECT_NE(r, nullptr);
    static const HandledReport none;
    return r ? *r : none;
}

TEST(Warden, PythonSignedPolicyArmsAndOpensGetTheRightFlags) {
    GuardScenario s;
    platform::log::CaptureSink logs;
    trackAgent(s);
    const std::string frame = testsupport::envelopeSignedByPython(policy(1).dump(), s.keyFile);
    ASSERT_FALSE(frame.empty());
    ASSERT_TRUE(s.installFrame(frame).ok());

    ASSERT_TRUE(s.warden->hasClient());
    EXPECT_EQ(s.warden->subscribedMask(), kernelEventBit(KernelEvent::open) | kernelEventBit(KernelEvent::rename) |
                                              kernelEventBit(KernelEvent::link));
    EXPECT_TRUE(s.engine.status(s.clock.monotonicRawNanos()).armed);
    EXPECT_TRUE(logs.contains("Warden ARMED: serial=1 generation=1 rules=2 selectors=2/2 events=open,rename,link"));
    const auto client = s.kernel.subscribersOf(ES_EVENT_TYPE_AUTH_OPEN).at(0);
    EXPECT_TRUE(client.targetPathMutingInverted);
    ASSERT_EQ(client.mutedPaths.size(), 2u);
    EXPECT_EQ(client.mutedPaths[0].path, "/home/agent/.ssh/");
    EXPECT_EQ(client.mutedPaths[0].type, ES_MUTE_PATH_TYPE_TARGET_PREFIX);
    ASSERT_EQ(client.mutedProcesses.size(), 1u);  // the extension itself

    const Delivery denied = s.kernel.deliver(msg::authOpen(agent(), "/home/agent/.ssh/id_rsa", O_RDONLY));
    EXPECT_TRUE(reportOf(denied, s.fileClientId()).flagsAnswer);
    EXPECT_EQ(reportOf(denied, s.fileClientId()).flags, 0u);
    EXPECT_FALSE(reportOf(denied, s.fileClientId()).cacheRequested);

    // Not tracked: allowed with every flag, and counted.
    const Delivery stranger =
        s.kernel.deliver(msg::authOpen(ProcessSpec::make(777, 3).exe("/usr/bin/cat"), "/home/agent/.ssh/id_rsa", O_RDONLY));
    EXPECT_EQ(reportOf(stranger, s.fileClientId()).flags, 0xFFFFFFFFu);

    // Outside every selector: never delivered to the guard.
    const Delivery outside = s.kernel.deliver(msg::authOpen(agent(), "/home/agent/project/main.c", O_RDONLY));
    EXPECT_FALSE(reportOf(outside, s.fileClientId()).delivered());

    const KernelAuthCounters c = s.engine.status().counters;
    EXPECT_EQ(c.denies, 1u);
    EXPECT_EQ(c.allowUntracked + c.allowOnDoubt, 1u);
    EXPECT_EQ(c.failedResponses, 0u);
    EXPECT_TRUE(s.kernel.everyAuthorisationAnsweredInTime());
}

TEST(Warden, SecondPathsUpToTheEnginesLongestPathAreJoined) {
    GuardScenario s;
    trackAgent(s);
    ASSERT_TRUE(s.installFrame(testsupport::envelopeSignedHere(policy(1).dump(), "guard-scenario-key")).ok());

    // A destination of about 2000 bytes: past the old 1024-byte buffer, within 4096.
    const std::string deepDir = "/srv/deep/" + std::string(1990, 'd');
    const Delivery renamed =
        s.kernel.deliver(msg::authRenameToNew(agent(), "/tmp/a.txt", FileSpec(deepDir), TokenSpec("b.txt")));
    ASSERT_TRUE(reportOf(renamed, s.fileClientId()).delivered());
    EXPECT_EQ(reportOf(renamed, s.fileClientId()).result, ES_AUTH_RESULT_DENY);

    const Delivery linked = s.kernel.deliver(msg::authLink(agent(), "/tmp/a.txt", FileSpec("/srv/deep/"), TokenSpec("x")));
    EXPECT_EQ(reportOf(linked, s.fileClientId()).result, ES_AUTH_RESULT_DENY);  // no doubled slash

    // Past 4096 bytes there is no second path: decided on the source alone.
    const std::string tooDeep = "/srv/deep/" + std::string(4090, 'd');
    const Delivery tooLong =
        s.kernel.deliver(msg::authRenameToNew(agent(), "/tmp/a.txt", FileSpec(tooDeep), TokenSpec("b.txt")));
    ASSERT_TRUE(reportOf(tooLong, s.fileClientId()).delivered());
    EXPECT_EQ(reportOf(tooLong, s.fileClientId()).result, ES_AUTH_RESULT_ALLOW);

    const Delivery existing = s.kernel.deliver(
        msg::authRenameToExisting(agent(), "/tmp/a.txt", FileSpec("/home/agent/.ssh/authorized_keys")));
    EXPECT_EQ(reportOf(existing, s.fileClientId()).result, ES_AUTH_RESULT_DENY);
    EXPECT_TRUE(s.kernel.everyAuthorisationAnsweredInTime());
}

TEST(Warden, OwnExecutableExemptionNeedsTheInstalledFileItself) {
    GuardScenario s;
    // Two processes of the tree run a program at one of the product's paths.
    ProcessSpec placed = ProcessSpec::make(5001, 4).exe("/usr/local/bin/velko-helper").uid(501);
    placed.executable.stat.st_uid = 501;  // a copy the agent put there
    placed.executable.stat.st_mode = S_IFREG | 0755;
    placed.executable.stat.st_nlink = 1;
    ProcessSpec linked = placed;
    linked.token = makeAuditToken(5002, 4, 501);
    linked.executable.stat.st_uid = 0;
    linked.executable.stat.st_nlink = 2;  // a hard link to it
    ProcessSpec writable = linked;
    writable.token = makeAuditToken(5003, 4, 501);
    writable.executable.stat.st_nlink = 1;
    writable.executable.stat.st_mode = S_IFREG | 0775;
    ProcessSpec real = linked;
    real.token = makeAuditToken(5004, 4, 0);
    real.executable.stat.st_nlink = 1;
    GuardScenario::runsInstalledFile(real);
    // Root's file with one link at the same path, but not the installed file (another mount
    // namespace's, say).
    ProcessSpec elsewhere = real;
    elsewhere.token = makeAuditToken(5005, 4, 0);
    elsewhere.executable.stat.st_dev += 1;

    trackAgent(s);
    s.tracked.withLock([&](TrackedPIDSet::State& st) {
        const TrackedEntry* root = st.table.get(kAgent);
        for (std::int32_t pid : {5001, 5002, 5003, 5004, 5005})
            st.table.set(pid, TrackedEntry{kUnknownPidVersion, 0, root->rootIndex, root->rootGen});
    });
    ASSERT_TRUE(s.installFrame(testsupport::envelopeSignedHere(policy(1).dump(), "guard-scenario-key")).ok());

    for (const ProcessSpec* p : {&placed, &linked, &writable, &elsewhere}) {
        const Delivery d = s.kernel.deliver(msg::authOpen(*p, "/home/agent/.ssh/id_rsa", O_RDONLY));
        EXPECT_EQ(reportOf(d, s.fileClientId()).flags, 0u) << p->pid();
    }
    const Delivery ours = s.kernel.deliver(msg::authOpen(real, "/home/agent/.ssh/id_rsa", O_RDONLY));
    EXPECT_EQ(reportOf(ours, s.fileClientId()).flags, 0xFFFFFFFFu);
    EXPECT_TRUE(s.kernel.everyAuthorisationAnsweredInTime());
}

TEST(Warden, KillSwitchDisarmsBothGuardsAtItsPollAndOnlyANewPolicyArmsAgain) {
    GuardScenario s;
    trackAgent(s);
    ASSERT_TRUE(s.installFrame(testsupport::envelopeSignedHere(policy(1).dump(), "guard-scenario-key")).ok());
    ASSERT_TRUE(s.warden->hasClient());
    ASSERT_TRUE(s.execWarden->hasClient());

    test::writeFile(s.killFile, "");
    s.heartbeat();
    EXPECT_FALSE(s.warden->hasClient());
    EXPECT_FALSE(s.execWarden->hasClient());
    EXPECT_EQ(s.engine.status().reason, KernelArmReason::killSwitch);
    EXPECT_EQ(s.warden->subscribedMask(), 0u);

    // A policy while the file exists keeps both down.
    ASSERT_TRUE(s.installFrame(testsupport::envelopeSignedHere(policy(2).dump(), "guard-scenario-key")).ok());
    EXPECT_FALSE(s.warden->hasClient());
    EXPECT_FALSE(s.execWarden->hasClient());

    std::remove(s.killFile.c_str());
    s.heartbeat();
    EXPECT_FALSE(s.warden->hasClient());
    EXPECT_EQ(s.engine.status().reason, KernelArmReason::killSwitch);  // recorded until the next policy

    ASSERT_TRUE(s.installFrame(testsupport::envelopeSignedHere(policy(3).dump(), "guard-scenario-key")).ok());
    EXPECT_TRUE(s.warden->hasClient());
    EXPECT_TRUE(s.execWarden->hasClient());
    EXPECT_TRUE(s.engine.status(s.clock.monotonicRawNanos()).armed);
}

TEST(Warden, StaleTimeToLiveDisarmsBothGuardsAtTheHeartbeat) {
    GuardScenario s;
    trackAgent(s);
    ASSERT_TRUE(s.installFrame(testsupport::envelopeSignedHere(policy(1).dump(), "guard-scenario-key")).ok());
    s.advance(29);
    s.heartbeat();
    EXPECT_TRUE(s.warden->hasClient());
    EXPECT_TRUE(s.execWarden->hasClient());

    s.advance(2);
    // Before the heartbeat notices, the stale policy already allows.
    const Delivery d = s.kernel.deliver(msg::authOpen(agent(), "/home/agent/.ssh/id_rsa", O_RDONLY));
    EXPECT_EQ(reportOf(d, s.fileClientId()).flags, 0xFFFFFFFFu);

    s.heartbeat();
    EXPECT_FALSE(s.warden->hasClient());
    EXPECT_FALSE(s.execWarden->hasClient());
    EXPECT_EQ(s.engine.status(s.clock.monotonicRawNanos()).reason, KernelArmReason::stalePolicy);
    EXPECT_EQ(s.engine.installedSet(), nullptr);
    EXPECT_TRUE(s.kernel.everyAuthorisationAnsweredInTime());
}

TEST(Warden, ArmingFailuresAreReportedAndTheNextPolicyTriesAgain) {
    GuardScenario s;
    s.kernel.refuseNewClients(ES_NEW_CLIENT_RESULT_ERR_TOO_MANY_CLIENTS, 2);
    ASSERT_TRUE(s.installFrame(testsupport::envelopeSignedHere(policy(1).dump(), "guard-scenario-key")).ok());
    EXPECT_FALSE(s.warden->hasClient());
    EXPECT_FALSE(s.execWarden->hasClient());
    EXPECT_EQ(s.engine.status().reason, KernelArmReason::tooManyClients);
    EXPECT_EQ(s.execWarden->startFailures(), 1u);

    // A policy without any patterns keeps the file guard down with its own reason.
    Json refused = policy(2);
    refused["rules"] = Json::array({{{"id", "curl"}, {"act", "deny"}, {"ev", {"exec"}}, {"bins", {"curl"}}}});
    ASSERT_TRUE(s.installFrame(testsupport::envelopeSignedHere(refused.dump(), "guard-scenario-key")).ok());
    EXPECT_FALSE(s.warden->hasClient());
    EXPECT_EQ(s.engine.status().reason, KernelArmReason::allRulesRefused);
    EXPECT_TRUE(s.execWarden->hasClient());  // its rules are there

    ASSERT_TRUE(s.installFrame(testsupport::envelopeSignedHere(policy(3).dump(), "guard-scenario-key")).ok());
    EXPECT_TRUE(s.warden->hasClient());
    EXPECT_EQ(s.kernel.liveClients().size(), 2u);  // each re-arm deleted the client before
}

// A kernel that holds only open and exec authorisations, as Linux's permission events do.
EventSet openAndExecOnly() {
    EventSet types;
    types.set();
    for (es_event_type_t t : {ES_EVENT_TYPE_AUTH_TRUNCATE, ES_EVENT_TYPE_AUTH_UNLINK, ES_EVENT_TYPE_AUTH_RENAME,
                              ES_EVENT_TYPE_AUTH_LINK, ES_EVENT_TYPE_AUTH_CLONE, ES_EVENT_TYPE_AUTH_COPYFILE})
        types.reset(t);
    return types;
}

TEST(Warden, ArmsOnTheKindsTheKernelCanHoldAndSaysOnceWhichItCannot) {
    GuardScenario s;
    platform::log::CaptureSink logs;
    s.kernel.setDeliverable(openAndExecOnly());
    trackAgent(s);
    ASSERT_TRUE(s.installFrame(testsupport::envelopeSignedHere(policy(1).dump(), "guard-scenario-key")).ok());

    ASSERT_TRUE(s.warden->hasClient());
    EXPECT_EQ(s.warden->subscribedMask(), kernelEventBit(KernelEvent::open));
    const auto client = s.kernel.subscribersOf(ES_EVENT_TYPE_AUTH_OPEN).at(0);
    EXPECT_FALSE(client.subscriptions.test(ES_EVENT_TYPE_AUTH_RENAME));
    // The selector of rename and link only holds nothing here.
    ASSERT_EQ(client.mutedPaths.size(), 1u);
    EXPECT_EQ(client.mutedPaths[0].path, "/home/agent/.ssh/");
    EXPECT_TRUE(logs.contains("Warden ARMED: serial=1 generation=1 rules=2 selectors=1/2 events=open"));
    EXPECT_TRUE(logs.contains("Warden cannot hold these authorisations on this system: rename,link"));
    const Delivery denied = s.kernel.deliver(msg::authOpen(agent(), "/home/agent/.ssh/id_rsa", O_RDONLY));
    EXPECT_EQ(reportOf(denied, s.fileClientId()).flags, 0u);

    // The next policy of the same kinds logs nothing more; a policy of none of them cannot arm.
    ASSERT_TRUE(s.installFrame(testsupport::envelopeSignedHere(policy(2).dump(), "guard-scenario-key")).ok());
    const auto lines = logs.messages("warden");
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& m) { return m.starts_with("Warden cannot hold"); }),
              1);
    Json renamesOnly = policy(3);
    renamesOnly["selectors"] = Json::array({{{"t", "target_prefix"}, {"p", "/srv/deep/"}, {"ev", {"rename"}}}});
    renamesOnly["rules"] = Json::array({{{"id", "deep"}, {"act", "deny"}, {"ev", {"rename"}}, {"prefixes", {"/srv/deep/"}}}});
    ASSERT_TRUE(s.installFrame(testsupport::envelopeSignedHere(renamesOnly.dump(), "guard-scenario-key")).ok());
    EXPECT_FALSE(s.warden->hasClient());
    EXPECT_EQ(s.engine.status().reason, KernelArmReason::subscribeFailed);
    EXPECT_TRUE(s.kernel.subscribersOf(ES_EVENT_TYPE_AUTH_OPEN).empty());
}

TEST(Warden, UnknownAuthorisationsAreAllowedAndOwnPidsExempt) {
    GuardScenario s;
    trackAgent(s);
    ASSERT_TRUE(s.installFrame(testsupport::envelopeSignedHere(policy(1).dump(), "guard-scenario-key")).ok());
    s.warden->publishOwnPIDs({kAgent});
    const Delivery d = s.kernel.deliver(msg::authOpen(agent(), "/home/agent/.ssh/id_rsa", O_RDONLY));
    EXPECT_EQ(reportOf(d, s.fileClientId()).flags, 0xFFFFFFFFu);
    s.warden->publishOwnPIDs({});
    const Delivery again = s.kernel.deliver(msg::authOpen(agent(), "/home/agent/.ssh/id_rsa", O_RDONLY));
    EXPECT_EQ(reportOf(again, s.fileClientId()).flags, 0u);
    EXPECT_TRUE(s.kernel.everyAuthorisationAnsweredInTime());
}

TEST(Warden, CloseDeadlinesAllowAndAreCounted) {
    GuardScenario s;  // mach time base 125/3
    trackAgent(s);
    ASSERT_TRUE(s.installFrame(testsupport::envelopeSignedHere(policy(1).dump(), "guard-scenario-key")).ok());
    const Delivery roomy =
        s.kernel.deliver(msg::authOpen(agent(), "/home/agent/.ssh/id_rsa", O_RDONLY).withDeadlineBudget(300'000'000));
    EXPECT_EQ(reportOf(roomy, s.fileClientId()).flags, 0u);
    const std::uint64_t doubtsBefore = s.engine.status().counters.allowOnDoubt;
    const Delivery close =
        s.kernel.deliver(msg::authOpen(agent(), "/home/agent/.ssh/id_rsa", O_RDONLY).withDeadlineBudget(150'000'000));
    EXPECT_EQ(reportOf(close, s.fileClientId()).flags, 0xFFFFFFFFu);
    EXPECT_EQ(s.engine.status().counters.allowOnDoubt, doubtsBefore + 1);
    EXPECT_TRUE(s.kernel.everyAuthorisationAnsweredInTime());
}

// A selector wider than the rules: most of what it delivers no rule names.
Json widePolicy(std::uint64_t serial, std::string mode) {
    Json p = policy(serial, std::move(mode));
    p["selectors"] = Json::array({{{"t", "target_prefix"}, {"p", "/home/agent/"}, {"ev", {"open"}}}});
    p["rules"] = Json::array({{{"id", "ssh"}, {"act", "deny"}, {"ev", {"open"}}, {"prefixes", {"/home/agent/.ssh/"}}, {"tiers", 7}},
                              {{"id", "pem"}, {"act", "deny"}, {"ev", {"open"}}, {"suffixes", {".pem"}}, {"tiers", 1}},
                              {{"id", "curl"}, {"act", "deny"}, {"ev", {"exec"}}, {"bins", {"curl"}}}});
    return p;
}

TEST(Warden, OnlyOpensNoRuleNamesAreAnsweredWithTheCacheAndEveryPolicyClearsIt) {
    GuardScenario s;
    trackAgent(s);
    ASSERT_TRUE(s.installFrame(testsupport::envelopeSignedHere(widePolicy(1, "enforce").dump(), "guard-scenario-key")).ok());
    const ProcessSpec stranger = ProcessSpec::make(777, 3).exe("/usr/bin/cat");
    struct Row {
        const char* what;
        ProcessSpec process;
        const char* path;
        std::uint32_t flags;
        bool cached;
    } rows[] = {
        {"no rule names it, the agent", agent(), "/home/agent/notes.txt", 0xFFFFFFFFu, true},
        {"no rule names it, anyone", stranger, "/home/agent/notes.txt", 0xFFFFFFFFu, true},
        {"denied", agent(), "/home/agent/.ssh/id_rsa", 0u, false},
        {"allowed only because the opener is not tracked", stranger, "/home/agent/.ssh/id_rsa", 0xFFFFFFFFu, false},
        {"named by a rule of another tier only", agent(), "/home/agent/key.pem", 0xFFFFFFFFu, false},
    };
    for (const Row& r : rows) {
        const Delivery d = s.kernel.deliver(msg::authOpen(r.process, r.path, O_RDONLY));
        const HandledReport& report = reportOf(d, s.fileClientId());
        EXPECT_EQ(report.flags, r.flags) << r.what;
        EXPECT_EQ(report.cacheRequested, r.cached) << r.what;
    }

    // Shadow mode allows what enforce denies: never cached either.
    const std::uint64_t firstClient = s.fileClientId();
    EXPECT_GE(s.kernel.subscribersOf(ES_EVENT_TYPE_AUTH_OPEN).at(0).cacheClears, 1u);  // when it armed
    ASSERT_TRUE(s.installFrame(testsupport::envelopeSignedHere(widePolicy(2, "shadow").dump(), "guard-scenario-key")).ok());
    const Delivery shadowed = s.kernel.deliver(msg::authOpen(agent(), "/home/agent/.ssh/id_rsa", O_RDONLY));
    const HandledReport& shadow = reportOf(shadowed, s.fileClientId());
    EXPECT_EQ(shadow.flags, 0xFFFFFFFFu);
    EXPECT_FALSE(shadow.cacheRequested);

    // The new policy cleared the cache through the old client (at once, and at its teardown) and
    // again through the new one once it armed.
    for (const ClientSnapshot& c : s.kernel.clients()) {
        if (c.id == firstClient) {
            EXPECT_GE(c.cacheClears, 3u);
        }
    }
    EXPECT_GE(s.kernel.subscribersOf(ES_EVENT_TYPE_AUTH_OPEN).at(0).cacheClears, 1u);
    EXPECT_TRUE(s.kernel.everyAuthorisationAnsweredInTime());
}

TEST(WardenHelpers, EventTypesOfAMaskInOrder) {
    EXPECT_EQ(esEventTypes(0), std::vector<es_event_type_t>{});
    EXPECT_EQ(esEventTypes(0x7F), (std::vector<es_event_type_t>{ES_EVENT_TYPE_AUTH_OPEN, ES_EVENT_TYPE_AUTH_TRUNCATE,
                                                                ES_EVENT_TYPE_AUTH_UNLINK, ES_EVENT_TYPE_AUTH_RENAME,
                                                                ES_EVENT_TYPE_AUTH_LINK, ES_EVENT_TYPE_AUTH_CLONE,
                                                                ES_EVENT_TYPE_AUTH_COPYFILE}));
    EXPECT_EQ(esEventTypes(kernelEventBit(KernelEvent::copyfile) | kernelEventBit(KernelEvent::open) | 0x80),
              (std::vector<es_event_type_t>{ES_EVENT_TYPE_AUTH_OPEN, ES_EVENT_TYPE_AUTH_COPYFILE}));
    audit_token_t own;
    wardenSelfAuditToken(&own);
    EXPECT_EQ(audit_token_to_pid(own), ::getpid());
}

}  // namespace
}  // namespace velko::endpoint
