// The agent detector on the simulated kernel.
#include <gtest/gtest.h>

#include <fstream>

#include "support/CaptureScenario.hpp"
#include "velko/platform/Crypto.hpp"
#include "velko/platform/Log.hpp"

using namespace velko::platform::es;
using namespace velko::endpoint;
using velko::platform::json::OrderedJson;
using velko::testsupport::CaptureScenario;

namespace {

// An exec is recorded by the Scout, and possibly by the Recorder too (their clients run apart);
// this picks the Scout's records.
std::vector<OrderedJson> scoutRecords(CaptureScenario& s) {
    std::vector<OrderedJson> out;
    for (auto& r : s.drain()) {
        if (r["agent_match"]["match_reason"] != "watched") out.push_back(std::move(r));
    }
    return out;
}

}  // namespace

TEST(Scout, AnExecThatIsNoAgentsLeavesNoTrace) {
    CaptureScenario s;
    velko::platform::log::CaptureSink sink;
    const ProcessSpec shell = ProcessSpec::make(3000, 1).exe("/bin/bash").parent(2000, 1);
    ProcessSpec ls = ProcessSpec::make(3000, 2).exe("/bin/ls");
    s.kernel.deliver(msg::exec(shell, ls, {"ls", "-l"}));
    EXPECT_TRUE(s.drain().empty());
    EXPECT_EQ(s.tracker.count(), 0u);
    EXPECT_TRUE(sink.messages("scout").empty());
}

TEST(Scout, RecognisesTheProcessThatPerformedTheExecAndHashesIt) {
    CaptureScenario s;
    const std::string exe = ::testing::TempDir() + "codex";
    std::ofstream(exe) << "#!/bin/sh\necho agent\n";
    // The performing process is the agent; the new image is an ordinary tool.
    ProcessSpec codex = ProcessSpec::make(6000, 3).exe(exe).parent(5900, 2).responsible(5900, 2).uid(0);
    codex.cdhashBytes({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20});
    ProcessSpec git = ProcessSpec::make(6000, 4).exe("/usr/bin/git");
    velko::platform::log::CaptureSink sink;
    s.kernel.deliver(msg::exec(codex, git, {"git", "diff"}).at({1700000000, 5}, 777));

    auto records = scoutRecords(s);
    ASSERT_EQ(records.size(), 1u);
    const auto& r = records[0];
    EXPECT_EQ(r["type"], "exec");
    EXPECT_EQ(r["pid"], 6000);
    EXPECT_EQ(r["pid_version"], 3);
    EXPECT_EQ(r["ppid"], 5900);
    EXPECT_EQ(r["agent_match"]["platform"], "codex");
    EXPECT_EQ(r["process"]["path"], exe);
    EXPECT_EQ(r["process"]["args"], OrderedJson::array({"git", "diff"}));
    EXPECT_EQ(r["process"]["cwd"], "");
    EXPECT_EQ(r["process"]["cdhash"], "0102030405060708090a0b0c0d0e0f1011121314");
    // Checked against sha256sum of the same file.
    FILE* p = popen(("sha256sum " + exe).c_str(), "r");
    char line[256] = {};
    ASSERT_TRUE(std::fgets(line, sizeof line, p));
    pclose(p);
    EXPECT_EQ(r["process"]["binary_hash"], std::string(line, 64));
    EXPECT_EQ(r["exec_target"]["path"], "/usr/bin/git");
    EXPECT_EQ(r["responsible_token"]["pid"], 5900);
    EXPECT_EQ(r["kernel_time_ns"], 1700000000000000005LL);
    EXPECT_EQ(r["mach_time"], 777);
    EXPECT_EQ(r["timestamp"], velko::platform::clock::iso8601(s.clock.wallNow()));  // time of building
    EXPECT_EQ(r["event"], OrderedJson::object());
    EXPECT_EQ(s.tracker.platform(ProcessKey{6000, 3}), "codex");
    EXPECT_TRUE(sink.contains("Agent detected: pid=6000 pidver=3 platform=codex reason=process_path team= signing="));
}

TEST(Scout, AWatchedParentMakesAnAgentUnderAnyPidVersion) {
    CaptureScenario s;
    s.tracker.add({7000, 1}, {1, 1}, "cursor");
    // The parent token names pid version 2, the tracker holds version 1: still the agent's child.
    const ProcessSpec helper = ProcessSpec::make(7100, 1).exe("/usr/bin/env").parent(7000, 2);
    s.kernel.deliver(msg::exec(helper, ProcessSpec::make(7100, 2).exe("/usr/bin/make"), {"make"}));
    auto records = scoutRecords(s);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]["agent_match"]["match_reason"], "parent_is_agent");
    EXPECT_EQ(s.tracker.platform(ProcessKey{7100, 1}), "cursor");  // inherited from the parent

    // A table row beats the parent: its platform and reason are reported.
    const ProcessSpec claude = ProcessSpec::make(7200, 1).exe("/opt/claude-code/bin/claude").parent(7000, 1);
    s.kernel.deliver(msg::exec(claude, ProcessSpec::make(7200, 2).exe("/bin/sh"), {"sh"}));
    records = scoutRecords(s);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]["agent_match"]["platform"], "claude-code");
    EXPECT_NE(records[0]["agent_match"]["match_reason"], "parent_is_agent");
}

TEST(Scout, OldMessagesHaveNoResponsibleTokenAndOnlyTheParentPid) {
    CaptureScenario s;
    ProcessSpec codex = ProcessSpec::make(6100, 3).exe("/usr/local/bin/codex").parent(6050, 9);
    auto m = msg::exec(codex, ProcessSpec::make(6100, 4).exe("/bin/ls"), {"ls"});
    m.version = 3;
    s.kernel.deliver(m);
    auto records = scoutRecords(s);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_FALSE(records[0].contains("responsible_token"));
    EXPECT_EQ(records[0]["ppid"], 6050);
    EXPECT_FALSE(records[0]["process"].contains("binary_hash"));  // no such file here
}

TEST(Scout, RefusedClientGivesNoScout) {
    CaptureScenario s(false);
    s.kernel.refuseNewClients(ES_NEW_CLIENT_RESULT_ERR_TOO_MANY_CLIENTS, 1);
    velko::platform::log::CaptureSink sink;
    EXPECT_EQ(Scout::create(s.tracker, *s.recorder, s.ring, {}, s.clock), nullptr);
    EXPECT_TRUE(sink.contains("es_new_client failed for Scout: 6"));
    auto scout = Scout::create(s.tracker, *s.recorder, s.ring, {}, s.clock);
    ASSERT_NE(scout, nullptr);
    const auto clients = s.kernel.liveClients();
    EXPECT_EQ(clients.back().subscriptions.count(), 1u);
    EXPECT_TRUE(clients.back().subscriptions.test(ES_EVENT_TYPE_NOTIFY_EXEC));
}

TEST(Scout, TwoKernelsSideBySideEachWithItsOwnClients) {
    // Each capture pipeline is handed its own kernel; neither is the process's.
    struct Pipeline {
        SimKernel kernel{SimKernel::detached};
        velko::platform::clock::ManualClock clock;
        ProcessTracker tracker;
        Buffer ring{100};
        std::unique_ptr<Recorder> recorder;
        std::unique_ptr<Scout> scout;
        Pipeline() {
            auto user = [] { return std::optional<std::string>("dev"); };
            recorder = Recorder::create(tracker, ring, user, clock, kernel);
            if (recorder) scout = Scout::create(tracker, *recorder, ring, user, clock, kernel);
        }
        std::vector<OrderedJson> drain() {
            std::vector<OrderedJson> out;
            for (const auto& f : ring.drainLocked().frames) out.push_back(OrderedJson::parse(std::string(f.begin(), f.end())));
            return out;
        }
    };
    Pipeline a, b;
    ASSERT_TRUE(a.scout && b.scout);
    EXPECT_EQ(a.kernel.liveClients().size(), 2u);
    EXPECT_EQ(b.kernel.liveClients().size(), 2u);
    EXPECT_NE(a.scout->client(), b.scout->client());

    const ProcessSpec codex = ProcessSpec::make(6000, 3).exe("/usr/local/bin/codex").parent(5900, 2);
    a.kernel.deliver(msg::exec(codex, ProcessSpec::make(6000, 4).exe("/bin/ls"), {"ls"}));
    EXPECT_FALSE(a.drain().empty());
    EXPECT_TRUE(b.drain().empty());
    EXPECT_EQ(a.tracker.platform(ProcessKey{6000, 3}), "codex");
    EXPECT_FALSE(b.tracker.platform(ProcessKey{6000, 3}));

    // A refusal of one kernel is its own.
    b.kernel.refuseNewClients(ES_NEW_CLIENT_RESULT_ERR_NOT_PERMITTED, 1);
    EXPECT_EQ(Scout::create(b.tracker, *b.recorder, b.ring, {}, b.clock, b.kernel), nullptr);
    EXPECT_NE(Scout::create(a.tracker, *a.recorder, a.ring, {}, a.clock, a.kernel), nullptr);
}
