#include "ExecWarden.hpp"

#include <algorithm>
#include <string>

#include <gtest/gtest.h>

#include "support/GuardScenario.hpp"
#include "support/PolicyTestSupport.hpp"
#include "velko/platform/Log.hpp"

namespace velko::endpoint {
namespace {

using platform::json::Json;
using namespace platform::es;
using testsupport::GuardScenario;

constexpr std::int32_t kAgent = 4242;
const std::string kKey = "guard-scenario-key";

std::string execPolicy(std::uint64_t serial, const std::string& execMode) {
    const Json body{
        {"type", "kernel_policy"},
        {"v", 1},
        {"generation", 1},
        {"serial", serial},
        {"mode", "enforce"},
        {"ttl_sec", 30},
        {"exec_auth", true},
        {"exec_mode", execMode},
        {"selectors", Json::array({{{"t", "target_prefix"}, {"p", "/home/agent/.ssh/"}, {"ev", {"open"}}}})},
        {"rules", Json::array({{{"id", "ssh"}, {"act", "deny"}, {"ev", {"open"}}, {"prefixes", {"/home/agent/.ssh/"}}},
                               {{"id", "curl"}, {"act", "deny"}, {"ev", {"exec"}}, {"bins", {"curl"}}}})}};
    return testsupport::envelopeSignedHere(body.dump(), kKey);
}

ProcessSpec agent() { return ProcessSpec::make(kAgent, 9).exe("/usr/bin/node").uid(501); }
ProcessSpec image(std::int32_t pid, std::uint32_t version, const std::string& path) {
    return ProcessSpec::make(pid, version).exe(path).uid(501);
}

struct ExecScenario : GuardScenario {
    explicit ExecScenario(bool boundary = false) {
        testing::declareRoot(tracked, 1, kAgent, TrackTier::labelled);
        tracked.withLock([&](TrackedPIDSet::State& s) { s.roots[1].boundaryTalker = boundary; });
    }
    const HandledReport& report(const Delivery& d) {
        static const HandledReport none;
        const HandledReport* r = d.forClient(execClientId());
        return r ? *r : none;
    }
};

TEST(ExecWarden, EnforceDeniesShadowAllowsAndCounts) {
    ExecScenario s;
    platform::log::CaptureSink logs;
    ASSERT_TRUE(s.installFrame(execPolicy(1, "enforce")).ok());
    ASSERT_TRUE(s.execWarden->hasClient());
    EXPECT_TRUE(logs.contains("ExecWarden ARMED (shadow): AUTH_EXEC NOTIFY_FORK NOTIFY_EXIT"));
    const auto client = s.kernel.subscribersOf(ES_EVENT_TYPE_AUTH_EXEC).at(0);
    EXPECT_TRUE(client.subscriptions.test(ES_EVENT_TYPE_NOTIFY_FORK));
    EXPECT_TRUE(client.subscriptions.test(ES_EVENT_TYPE_NOTIFY_EXIT));

    const Delivery denied = s.kernel.deliver(msg::authExec(agent(), image(kAgent, 10, "/usr/bin/curl"), {"curl", "https://x"}));
    EXPECT_FALSE(denied.allowed());
    EXPECT_FALSE(s.report(denied).flagsAnswer);
    EXPECT_FALSE(s.report(denied).cacheRequested);
    EXPECT_EQ(s.execEngine.counters().denies, 1u);
    EXPECT_EQ(s.ring.written(), 1u);

    const Delivery other = s.kernel.deliver(msg::authExec(agent(), image(kAgent, 10, "/usr/bin/git"), {"git", "status"}));
    EXPECT_TRUE(other.allowed());

    // The same exec under a shadow policy: allowed, and the deny it would have given is counted.
    ASSERT_TRUE(s.installFrame(execPolicy(2, "shadow")).ok());
    const std::uint64_t before = s.execEngine.counters().denyShadow;
    // The allowed exec of git re-keyed the agent to its new image.
    const Delivery shadow =
        s.kernel.deliver(msg::authExec(image(kAgent, 10, "/usr/bin/git"), image(kAgent, 11, "/usr/bin/curl"), {"curl"}));
    EXPECT_TRUE(shadow.allowed());
    EXPECT_TRUE(s.report(shadow).answered);
    EXPECT_EQ(s.execEngine.counters().denyShadow, before + 1);
    EXPECT_EQ(s.kernel.liveClients().size(), 2u);  // the running exec client was kept
    EXPECT_TRUE(s.kernel.everyAuthorisationAnsweredInTime());
}

TEST(ExecWarden, ForksAndExitsKeepTheTableCurrent) {
    ExecScenario s;
    ASSERT_TRUE(s.installFrame(execPolicy(1, "enforce")).ok());
    const ProcessSpec child = image(5000, 21, "/usr/bin/node");
    s.kernel.deliver(msg::fork(agent(), child));
    ASSERT_TRUE(s.tracked.lookup(5000, 21, 0));
    EXPECT_EQ(s.tracked.lookup(5000, 21, 0)->rootIndex, 1);

    // The child's exec of curl is denied because it is in the tree.
    const Delivery denied = s.kernel.deliver(msg::authExec(child, image(5000, 22, "/usr/bin/curl"), {"curl"}));
    EXPECT_FALSE(denied.allowed());

    s.kernel.deliver(msg::exit(child));
    EXPECT_FALSE(s.tracked.lookup(5000, 0, 0));
    const Delivery after = s.kernel.deliver(msg::authExec(image(5000, 21, "/usr/bin/node"), image(5000, 22, "/usr/bin/curl"), {"curl"}));
    EXPECT_TRUE(after.allowed());
    EXPECT_TRUE(s.kernel.everyAuthorisationAnsweredInTime());
}

TEST(ExecWarden, AllowedExecRekeysToTheNewImage) {
    ExecScenario s;
    ASSERT_TRUE(s.installFrame(execPolicy(1, "enforce")).ok());
    s.kernel.deliver(msg::fork(agent(), image(5100, 30, "/usr/bin/node")));
    s.kernel.deliver(msg::authExec(image(5100, 30, "/usr/bin/node"), image(5100, 31, "/usr/bin/python3"), {"python3"}));
    s.tracked.withLock([](TrackedPIDSet::State& st) { EXPECT_EQ(st.table.get(5100)->pidVersion, 31u); });
    // The exit of the new image removes it.
    s.kernel.deliver(msg::exit(image(5100, 31, "/usr/bin/python3")));
    EXPECT_FALSE(s.tracked.lookup(5100, 0, 0));
}

TEST(ExecWarden, LoginShellOfABoundaryTalkerLeavesTheTree) {
    struct Case {
        const char* name;
        std::string path;
        bool terminal;
        bool sessionLeader;
        bool staysTracked;
    };
    const Case cases[] = {
        {"zsh, own session, terminal", "/bin/zsh", true, true, false},
        {"zsh without a terminal", "/bin/zsh", false, true, true},
        {"zsh in the agent's session", "/bin/zsh", true, false, true},
        {"vim, own session, terminal", "/usr/bin/vim", true, true, true},
    };
    for (const Case& c : cases) {
        ExecScenario s(/*boundary=*/true);
        ASSERT_TRUE(s.installFrame(execPolicy(1, "enforce")).ok());
        s.kernel.deliver(msg::fork(agent(), image(5200, 40, "/usr/bin/node")));
        ProcessSpec shell = image(5200, 41, c.path);
        shell.session(c.sessionLeader ? 5200 : kAgent,
                      c.terminal ? std::optional<std::string>("/dev/pts/3") : std::nullopt);
        const Delivery d = s.kernel.deliver(msg::authExec(image(5200, 40, "/usr/bin/node"), shell, {c.path}));
        EXPECT_TRUE(d.allowed()) << c.name;
        EXPECT_EQ(s.tracked.lookup(5200, 0, 0).has_value(), c.staysTracked) << c.name;
    }

    // Without the boundary flag the login shell stays.
    ExecScenario open(/*boundary=*/false);
    ASSERT_TRUE(open.installFrame(execPolicy(1, "enforce")).ok());
    open.kernel.deliver(msg::fork(agent(), image(5200, 40, "/usr/bin/node")));
    ProcessSpec shell = image(5200, 41, "/bin/zsh");
    shell.session(5200, "/dev/pts/3");
    open.kernel.deliver(msg::authExec(image(5200, 40, "/usr/bin/node"), shell, {"zsh"}));
    EXPECT_TRUE(open.tracked.lookup(5200, 0, 0));
}

TEST(ExecWarden, DeniedExecChangesNothingInTheTable) {
    ExecScenario s(/*boundary=*/true);
    ASSERT_TRUE(s.installFrame(execPolicy(1, "enforce")).ok());
    s.kernel.deliver(msg::fork(agent(), image(5300, 50, "/usr/bin/node")));
    ProcessSpec curl = image(5300, 51, "/usr/bin/curl");
    curl.session(5300, "/dev/pts/4");
    const Delivery d = s.kernel.deliver(msg::authExec(image(5300, 50, "/usr/bin/node"), curl, {"curl"}));
    EXPECT_FALSE(d.allowed());
    s.tracked.withLock([](TrackedPIDSet::State& st) { EXPECT_EQ(st.table.get(5300)->pidVersion, 50u); });
}

TEST(ExecWarden, OwnProcessesNeedTheirPathAndTheInstalledFileItself) {
    ExecScenario s;
    ASSERT_TRUE(s.installFrame(execPolicy(1, "enforce")).ok());
    ProcessSpec ours = image(kAgent, 9, "/usr/local/bin/velko");
    ours.executable.stat.st_uid = 0;
    ours.executable.stat.st_mode = S_IFREG | 0755;
    ours.executable.stat.st_nlink = 1;
    GuardScenario::runsInstalledFile(ours);
    EXPECT_TRUE(s.kernel.deliver(msg::authExec(ours, image(kAgent, 10, "/usr/bin/curl"), {"curl"})).allowed());
    // The same facts and path, but another file than the installed one (a file at that path in
    // a mount namespace of the agent's own): not ours.
    ProcessSpec elsewhere = ours;
    elsewhere.executable.stat.st_ino += 1;
    EXPECT_FALSE(s.kernel.deliver(msg::authExec(elsewhere, image(kAgent, 10, "/usr/bin/curl"), {"curl"})).allowed());
    ProcessSpec copy = ours;
    copy.executable.stat.st_uid = 501;
    EXPECT_FALSE(s.kernel.deliver(msg::authExec(copy, image(kAgent, 10, "/usr/bin/curl"), {"curl"})).allowed());
    ProcessSpec link = ours;
    link.executable.stat.st_nlink = 3;
    EXPECT_FALSE(s.kernel.deliver(msg::authExec(link, image(kAgent, 10, "/usr/bin/curl"), {"curl"})).allowed());
}

TEST(ExecWarden, DisarmsWithoutExecRulesAndStaysDownAfterStop) {
    ExecScenario s;
    ASSERT_TRUE(s.installFrame(execPolicy(1, "enforce")).ok());
    ASSERT_TRUE(s.execWarden->hasClient());
    const Json noExec{{"type", "kernel_policy"}, {"v", 1}, {"generation", 1}, {"serial", 2}, {"mode", "enforce"},
                      {"ttl_sec", 30}, {"exec_auth", true},
                      {"selectors", Json::array({{{"t", "target_prefix"}, {"p", "/x/"}}})},
                      {"rules", Json::array({{{"id", "x"}, {"act", "deny"}, {"ev", {"open"}}, {"prefixes", {"/x/"}}}})}};
    platform::log::CaptureSink logs;
    ASSERT_TRUE(s.installFrame(testsupport::envelopeSignedHere(noExec.dump(), kKey)).ok());
    EXPECT_FALSE(s.execWarden->hasClient());
    EXPECT_FALSE(s.execWarden->running());
    EXPECT_TRUE(logs.contains("ExecWarden DISARMED"));
    EXPECT_TRUE(s.kernel.subscribersOf(ES_EVENT_TYPE_AUTH_EXEC).empty());
}

// Execs the kernel cannot hold are stopped for the tracked trees while, and only while, an
// enforcing exec policy is armed (the simulation stops nothing, but keeps what it was asked).
TEST(ExecWarden, OnlyAnEnforcingExecPolicyStopsTheTreesUnheldExecs) {
    ExecScenario s;
    testing::declareRoot(s.tracked, 2, 5151, TrackTier::unlabelled);
    ASSERT_TRUE(s.installFrame(execPolicy(1, "enforce")).ok());
    auto asked = s.kernel.unheldStopRequests();
    EXPECT_TRUE(asked.armed);
    for (const std::int32_t root : {kAgent, 5151})
        EXPECT_NE(std::find(asked.watched.begin(), asked.watched.end(), root), asked.watched.end()) << root;

    ASSERT_TRUE(s.installFrame(execPolicy(2, "shadow")).ok());
    EXPECT_FALSE(s.kernel.unheldStopRequests().armed);
    ASSERT_TRUE(s.installFrame(execPolicy(3, "enforce")).ok());
    EXPECT_TRUE(s.kernel.unheldStopRequests().armed);
    // A heartbeat's reconcile keeps it as the policy stands.
    s.heartbeat();
    EXPECT_TRUE(s.kernel.unheldStopRequests().armed);

    const Json noExec{{"type", "kernel_policy"}, {"v", 1}, {"generation", 1}, {"serial", 4}, {"mode", "enforce"},
                      {"ttl_sec", 30}, {"exec_auth", true},
                      {"selectors", Json::array({{{"t", "target_prefix"}, {"p", "/x/"}}})},
                      {"rules", Json::array({{{"id", "x"}, {"act", "deny"}, {"ev", {"open"}}, {"prefixes", {"/x/"}}}})}};
    ASSERT_TRUE(s.installFrame(testsupport::envelopeSignedHere(noExec.dump(), kKey)).ok());
    EXPECT_FALSE(s.kernel.unheldStopRequests().armed);
}

// The breaker fails open: a tripped guard stops no unheld exec either, until a policy application
// resets the breaker.
TEST(ExecWarden, ATrippedBreakerNoLongerStopsUnheldExecsUntilTheNextPolicy) {
    ExecScenario s;
    ASSERT_TRUE(s.installFrame(execPolicy(1, "enforce")).ok());
    ASSERT_TRUE(s.kernel.unheldStopRequests().armed);

    // Fifty answers outside the tracked trees that the kernel refused as late trip the breaker.
    const ProcessSpec outsider = ProcessSpec::make(7000, 3).exe("/bin/sh").uid(501);
    for (std::int64_t i = 0; i < ExecPolicyEngine::kBreakerSlowCount; ++i)
        s.kernel.deliver(
            msg::authExec(outsider, image(7000, 4, "/usr/bin/git"), {"git"}).withDeadline(s.kernel.machAbsoluteTime()));
    ASSERT_EQ(s.execEngine.counters().breakerTrips, 1u);
    s.execWarden->drain();
    EXPECT_FALSE(s.kernel.unheldStopRequests().armed);
    EXPECT_EQ(s.execEngine.wardenState(), ExecWardenState::degraded);
    EXPECT_TRUE(s.execWarden->hasClient()) << "the breaker does not disarm the guard's client";

    // A heartbeat's reconcile does not reset the breaker, and leaves the stop off.
    s.heartbeat();
    EXPECT_FALSE(s.kernel.unheldStopRequests().armed);

    // The next policy resets the breaker: the stop is back, for the trees as they stand now.
    const std::uint64_t before = s.kernel.unheldStopRequests().watched.size();
    ASSERT_TRUE(s.installFrame(execPolicy(2, "enforce")).ok());
    const auto asked = s.kernel.unheldStopRequests();
    EXPECT_TRUE(asked.armed);
    EXPECT_EQ(s.execEngine.wardenState(), ExecWardenState::enforce);
    EXPECT_NE(std::find(asked.watched.begin() + static_cast<std::ptrdiff_t>(before), asked.watched.end(), kAgent),
              asked.watched.end());
}

TEST(ExecWarden, DeadlineInMachTicksDecidesTheThinPath) {
    // The scenario's time base is 125/3, so a mistaken tick count would be far from the budget.
    ExecScenario s;
    ASSERT_TRUE(s.installFrame(execPolicy(1, "enforce")).ok());
    const ProcessSpec curl = image(kAgent, 10, "/usr/bin/curl");
    const Delivery roomy = s.kernel.deliver(msg::authExec(agent(), curl, {"curl"}).withDeadlineBudget(300'000'000));
    EXPECT_FALSE(roomy.allowed());
    const Delivery thin = s.kernel.deliver(msg::authExec(agent(), curl, {"curl"}).withDeadlineBudget(150'000'000));
    EXPECT_TRUE(thin.allowed());
    EXPECT_EQ(s.execEngine.counters().thinDeadlineAllow, 1u);
    EXPECT_TRUE(s.kernel.everyAuthorisationAnsweredInTime());
}

TEST(ExecWarden, AnAnswerTheKernelRefusedAsLateCountsAsSlowAndIsLoggedOncePerStreak) {
    ExecScenario s;
    platform::log::CaptureSink logs;
    ASSERT_TRUE(s.installFrame(execPolicy(1, "enforce")).ok());
    const std::string refused = "ExecWarden answer refused by the kernel (after the deadline): the exec ran without it";
    auto refusals = [&] {
        const auto lines = logs.messages("execwarden");
        return std::count(lines.begin(), lines.end(), refused);
    };
    // The deadline has passed when the guard answers: the kernel let the exec run without it.
    auto late = [&](const ProcessSpec& performer, const ProcessSpec& target) {
        return s.kernel.deliver(msg::authExec(performer, target, {"git"}).withDeadline(s.kernel.machAbsoluteTime()));
    };
    // The agent runs git again and again; each allowed exec re-keys it to the new image.
    std::uint32_t version = 9;
    auto agentRunsGit = [&](bool inTime) {
        const ProcessSpec performer = version == 9 ? agent() : image(kAgent, version, "/usr/bin/git");
        const ProcessSpec git = image(kAgent, version + 1, "/usr/bin/git");
        ++version;
        return inTime ? s.kernel.deliver(msg::authExec(performer, git, {"git"})) : late(performer, git);
    };
    const Delivery first = agentRunsGit(false);
    EXPECT_TRUE(first.allowed());
    EXPECT_EQ(s.report(first).lateAnswers, 1u);
    EXPECT_EQ(s.execEngine.counters().slowTracked, 1u);
    EXPECT_EQ(refusals(), 1);
    agentRunsGit(false);
    EXPECT_EQ(s.execEngine.counters().slowTracked, 2u);
    EXPECT_EQ(refusals(), 1) << "once per streak";
    // An answer in time ends the streak and is not slow.
    EXPECT_TRUE(agentRunsGit(true).allowed());
    EXPECT_EQ(s.execEngine.counters().slowTracked, 2u);
    agentRunsGit(false);
    EXPECT_EQ(refusals(), 2);

    // Outside the tracked trees a late answer counts towards the latency breaker: the 50th trips it.
    const ProcessSpec outsider = ProcessSpec::make(7000, 3).exe("/bin/sh").uid(501);
    for (int i = 0; i < 49; ++i) late(outsider, image(7000, 4, "/usr/bin/git"));
    EXPECT_EQ(s.execEngine.counters().breakerTrips, 0u);
    late(outsider, image(7000, 4, "/usr/bin/git"));
    EXPECT_EQ(s.execEngine.counters().breakerTrips, 1u);
    EXPECT_TRUE(logs.contains("ExecWarden untracked-latency breaker tripped: degraded (file Warden untouched)"));
    EXPECT_EQ(s.execEngine.counters().slowTracked, 3u);
}

TEST(ExecWardenHelpers, SubscriptionsAndArguments) {
    EXPECT_EQ(execSubscriptionEventType(ExecSubscription::authExec), ES_EVENT_TYPE_AUTH_EXEC);
    EXPECT_EQ(execSubscriptionEventType(ExecSubscription::notifyFork), ES_EVENT_TYPE_NOTIFY_FORK);
    EXPECT_EQ(execSubscriptionEventType(ExecSubscription::notifyExit), ES_EVENT_TYPE_NOTIFY_EXIT);
    OwnedMessage m(msg::authExec(agent(), image(kAgent, 10, "/usr/bin/git"), {"git", TokenSpec("", false), "push"}));
    const ESExecArgv argv(m.message().event.exec);
    ASSERT_EQ(argv.argumentCount(), 3u);
    EXPECT_EQ(argv.argument(0), "git");
    EXPECT_EQ(argv.argument(1), "");
    EXPECT_EQ(argv.argument(2), "push");
    EXPECT_EQ(argv.argument(3), "");
}

}  // namespace
}  // namespace velko::endpoint
