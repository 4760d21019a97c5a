// The capture pipeline on the simulated kernel: an agent executes, forks, and its child works on
// files; the ring must hold exactly the records the filters let through, in order, and the
// counters must account for everything else.
#include <gtest/gtest.h>

#include <fcntl.h>

namespace {
constexpr std::int32_t FREAD = 0x1;  // the kernel's read flag in open events
}

#include <algorithm>
#include <map>

#include "NoisePolicy.hpp"
#include "support/CaptureScenario.hpp"

using namespace velko::platform::es;
using velko::endpoint::EventCountMap;
using velko::endpoint::Recorder;
using velko::platform::json::OrderedJson;
using Fate = HandledReport::Fate;

namespace {

ProcessSpec agent() {
    return ProcessSpec::make(4242, 7)
        .exe("/Users/dev/.claude/local/claude")
        .uid(0)
        .parent(4000, 1)
        .responsible(4000, 1);
}

ProcessSpec child() { return ProcessSpec::make(4300, 1).exe("/bin/zsh").uid(0).parent(4242, 8).responsible(4000, 1); }

std::vector<std::string> types(const std::vector<OrderedJson>& records) {
    std::vector<std::string> out;
    for (const auto& r : records) out.push_back(r["type"]);
    return out;
}

// The snapshot's non-zero entries, for comparing with an expected table.
std::map<std::string, std::int64_t> nonZero(const EventCountMap& counts) {
    std::map<std::string, std::int64_t> out;
    for (const auto& [k, v] : counts) {
        if (v != 0) out[k] = v;
    }
    return out;
}

}  // namespace

TEST(RecorderScenario, InitialisationSubscribesAndMutesInTheKernel) {
    velko::testsupport::CaptureScenario s(/*withScout=*/false);
    ASSERT_TRUE(s.recorder);
    const ClientSnapshot c = s.kernel.liveClients().at(0);
    for (auto type : Recorder::subscribedEvents) EXPECT_TRUE(c.subscriptions.test(type)) << type;
    EXPECT_EQ(c.subscriptions.count(), 9u);
    // The fifteen noise prefixes are target-prefix mutes for the six file events.
    ASSERT_EQ(c.mutedPaths.size(), velko::endpoint::NoisePolicy::mutedFilePrefixes.size());
    EventSet six;
    for (auto type : Recorder::noisePrefixMuteEvents) six.set(type);
    for (std::size_t i = 0; i < c.mutedPaths.size(); ++i) {
        EXPECT_EQ(c.mutedPaths[i].type, ES_MUTE_PATH_TYPE_TARGET_PREFIX);
        EXPECT_EQ(c.mutedPaths[i].path, velko::endpoint::NoisePolicy::mutedFilePrefixes[i]);
        EXPECT_EQ(c.mutedPaths[i].events, six);
    }
    // The extension's own process is muted for all nine events.
    ASSERT_EQ(c.mutedProcesses.size(), 1u);
    EXPECT_EQ(c.mutedProcesses[0].token, ProcessSpec::self().token);
    EXPECT_EQ(c.mutedProcesses[0].events.count(), 9u);
}

TEST(RecorderScenario, RefusedClientOrSubscriptionGivesNoRecorder) {
    SimKernel kernel;
    velko::endpoint::ProcessTracker tracker;
    velko::endpoint::Buffer ring(10);
    kernel.refuseNewClients(ES_NEW_CLIENT_RESULT_ERR_NOT_PERMITTED, 1);
    EXPECT_EQ(Recorder::create(tracker, ring, {}), nullptr);
    EXPECT_NE(Recorder::create(tracker, ring, {}), nullptr);
}

TEST(RecorderScenario, AnAgentSessionLeavesExactlyTheExpectedRecords) {
    velko::testsupport::CaptureScenario s;
    const ProcessSpec claude = agent();
    ProcessSpec claudeNext = agent();
    claudeNext.token = makeAuditToken(4242, 8, 0);
    claudeNext.exe("/usr/bin/git");

    // 1. The agent executes git. The Scout recognises the performing process by its path. The
    // Recorder sees the same message on its own thread; whether it ran before or after the Scout
    // registered the agent is not ordered, so its copy of this one exec may or may not be there.
    s.kernel.deliver(msg::exec(claude, claudeNext, {"git", "status"}));
    auto records = s.drain();
    ASSERT_GE(records.size(), 1u);
    auto scoutRecord = std::find_if(records.begin(), records.end(),
                                    [](const OrderedJson& r) { return r["agent_match"]["match_reason"] != "watched"; });
    ASSERT_NE(scoutRecord, records.end());
    EXPECT_EQ((*scoutRecord)["agent_match"]["platform"], "claude-code");
    EXPECT_EQ((*scoutRecord)["agent_match"]["match_reason"], "process_path");
    EXPECT_EQ((*scoutRecord)["process"]["path"], "/Users/dev/.claude/local/claude");
    EXPECT_EQ((*scoutRecord)["process"]["args"], OrderedJson::array({"git", "status"}));
    EXPECT_EQ((*scoutRecord)["exec_target"]["path"], "/usr/bin/git");
    EXPECT_EQ((*scoutRecord)["exec_target"]["token"]["pid_version"], 8);
    EXPECT_EQ((*scoutRecord)["console_user"], "dev");
    EXPECT_EQ((*scoutRecord)["username"], "root");
    const bool recorderSawFirstExec = records.size() == 2;
    EventCountMap before = s.recorder->eventCountsSnapshot();
    EXPECT_EQ(before["unwatched_process_filtered"] + (recorderSawFirstExec ? 1 : 0), 1);

    // 2. From here on everything is ordered: the new image forks a shell, which works on files.
    const ProcessSpec sh = child();
    const std::string p = "/Users/dev/p";
    auto d = s.kernel.deliver(msg::fork(claudeNext, sh));
    EXPECT_EQ(s.tracker.platform(velko::endpoint::ProcessKey{4300, 1}), "claude-code");
    s.kernel.deliver(msg::open(sh, p + "/src/main.c", FREAD));
    s.kernel.deliver(msg::write(sh, p + "/out.txt"));
    s.advance(1);
    s.kernel.deliver(msg::write(sh, p + "/out.txt"));  // coalesced
    s.advance(1);
    s.kernel.deliver(msg::write(sh, p + "/out.txt"));  // coalesced
    s.kernel.deliver(msg::close(sh, p + "/out.txt", true));
    s.kernel.deliver(msg::close(sh, p + "/src/main.c", false));  // no change: dropped
    s.kernel.deliver(msg::renameToNew(sh, p + "/out.txt", p, "final.txt"));
    s.kernel.deliver(msg::createNew(sh, "/", "rootfile"));
    s.kernel.deliver(msg::createNew(sh, p, "node_modules"));  // tested against the directory alone
    s.kernel.deliver(msg::unlink(sh, p + "/final.txt"));
    d = s.kernel.deliver(msg::open(sh, "/usr/lib/libz.dylib", FREAD));
    EXPECT_EQ(s.recorderFate(d), Fate::muted);  // the kernel never delivers it
    d = s.kernel.deliver(msg::open(sh, p + "/node_modules/x/index.js", FREAD));
    EXPECT_EQ(s.recorderFate(d), Fate::delivered);  // filtered in user space
    s.kernel.deliver(msg::renameToNew(sh, p + "/.venv/lib/x.py", p, "x.py"));  // noisy source
    s.advance(1);
    s.kernel.deliver(msg::write(sh, p + "/log.txt"));  // coalesced: 2 s after the last recorded write
    s.kernel.deliver(msg::exit(sh));
    // 3. Another process on the computer is only counted.
    const ProcessSpec stranger = ProcessSpec::make(5000, 1).exe("/usr/bin/vim");
    s.kernel.deliver(msg::open(stranger, "/Users/dev/p/src/main.c", FREAD));
    s.kernel.deliver(msg::write(stranger, "/Users/dev/p/src/main.c"));

    records = s.drain();
    EXPECT_EQ(types(records), (std::vector<std::string>{"fork", "open", "write", "close", "rename", "create", "create",
                                                        "unlink", "exit"}));
    ASSERT_EQ(records.size(), 9u);
    const auto& fork = records[0];
    EXPECT_EQ(fork["pid"], 4242);
    EXPECT_EQ(fork["pid_version"], 8);
    EXPECT_EQ(fork["fork_child"]["token"]["pid"], 4300);
    EXPECT_EQ(fork["fork_child"]["ppid"], 4242);
    EXPECT_EQ(fork["fork_child"]["responsible_token"]["pid"], 4000);
    EXPECT_EQ(fork["event"], OrderedJson::object());
    EXPECT_EQ(fork["agent_match"]["match_reason"], "watched");
    EXPECT_EQ(records[1]["event"]["file"]["path"], p + "/src/main.c");
    EXPECT_EQ(records[1]["event"]["file"]["open_flags"], FREAD);
    EXPECT_FALSE(records[1].contains("elided_reads"));
    EXPECT_FALSE(records[2]["event"].contains("file"));  // writes carry no path
    EXPECT_FALSE(records[2].contains("coalesced_writes"));
    EXPECT_EQ(records[3]["event"]["file"]["modified"], true);
    EXPECT_EQ(records[4]["event"]["file"]["path"], p + "/final.txt");
    EXPECT_EQ(records[4]["event"]["file"]["prev_path"], p + "/out.txt");
    EXPECT_EQ(records[5]["event"]["file"]["path"], "/rootfile");
    EXPECT_EQ(records[6]["event"]["file"]["path"], p + "/node_modules");
    EXPECT_EQ(records[7]["event"]["file"]["path"], p + "/final.txt");
    EXPECT_EQ(records[8]["coalesced_writes"], 3);
    for (const auto& r : records) {
        EXPECT_EQ(r["agent_match"]["platform"], "claude-code");
        EXPECT_EQ(r["console_user"], "dev");
    }
    EXPECT_FALSE(s.tracker.isWatched(4300));

    EventCountMap counts = s.recorder->eventCountsSnapshot();
    const std::int64_t firstExec = recorderSawFirstExec ? 1 : 0;
    std::map<std::string, std::int64_t> expected = {
        {"fork", 1}, {"open", 2}, {"write", 4}, {"close", 1}, {"close_unmodified_filtered", 1},
        {"rename", 2}, {"create", 2}, {"unlink", 1}, {"exit", 1}, {"noisy_path_filtered", 2},
        {"write_coalesced", 3}, {"unwatched_process_filtered", 2 + 1 - firstExec},
    };
    if (firstExec) expected["exec"] = 1;
    EXPECT_EQ(nonZero(counts), expected);
    // Counters that are always reported, zero included.
    for (const char* key : {"write_coalesce_evicted", "write_coalesce_exit_unsent", "v1_read_filter_armed",
                            "v1_read_filtered_no_platform"}) {
        EXPECT_EQ(counts.count(key), 1u) << key;
    }
}

TEST(RecorderScenario, ExecOfAWatchedProcessMovesItsPendingCounts) {
    velko::testsupport::CaptureScenario s(/*withScout=*/false);
    ProcessSpec a = agent();
    s.tracker.add({4242, 7}, {4000, 1}, "claude-code");
    s.kernel.deliver(msg::write(a, "/Users/dev/p/a"));
    s.kernel.deliver(msg::write(a, "/Users/dev/p/a"));
    s.kernel.deliver(msg::write(a, "/Users/dev/p/a"));
    ProcessSpec next = agent();
    next.token = makeAuditToken(4242, 8, 0);
    next.exe("/usr/bin/python3");
    FileSpec script("/Users/dev/p/run.py");
    script.stat.st_dev = 0x1000002;
    script.stat.st_ino = 77;
    script.stat.st_size = 321;
    script.stat.st_mtim.tv_sec = 1700000000;
    s.kernel.deliver(msg::exec(a, next, {"python3", "run.py"}, script));
    next.parent(4000, 1);
    s.kernel.deliver(msg::write(next, "/Users/dev/p/a"));  // the new image's first write carries 2

    auto records = s.drain();
    ASSERT_EQ(types(records), (std::vector<std::string>{"write", "exec", "write"}));
    const auto& exec = records[1];
    EXPECT_EQ(exec["process"]["path"], "/Users/dev/.claude/local/claude");  // the old image
    EXPECT_EQ(exec["process"]["args"], OrderedJson::array({"python3", "run.py"}));
    EXPECT_EQ(exec["exec_target"]["path"], "/usr/bin/python3");
    EXPECT_EQ(exec["event"]["exec"]["script_path"], "/Users/dev/p/run.py");
    EXPECT_EQ(exec["event"]["exec"]["script_stat"]["dev"], 0x1000002);
    EXPECT_EQ(exec["event"]["exec"]["script_stat"]["ino"], 77);
    EXPECT_EQ(exec["event"]["exec"]["script_stat"]["size"], 321);
    EXPECT_EQ(exec["event"]["exec"]["script_stat"]["mtime"], 1700000000);
    EXPECT_EQ(records[2]["coalesced_writes"], 2);
    EXPECT_EQ(records[2]["pid_version"], 8);
}

TEST(RecorderScenario, ExitsOfUnwatchedProcessesReportLostCounts) {
    velko::testsupport::CaptureScenario s(/*withScout=*/false);
    ProcessSpec a = agent();
    s.tracker.add({4242, 7}, {4000, 1}, "claude-code");
    for (int i = 0; i < 3; ++i) s.kernel.deliver(msg::write(a, "/Users/dev/p/a"));
    s.tracker.removeAll(4242);  // e.g. swept before its exit arrived
    s.kernel.deliver(msg::exit(a));
    EXPECT_TRUE(s.drain().size() == 1u);  // only the first write
    EventCountMap counts = s.recorder->eventCountsSnapshot();
    EXPECT_EQ(counts["write_coalesce_exit_unsent"], 2);
    EXPECT_EQ(counts["unwatched_process_filtered"], 1);
    EXPECT_EQ(counts.count("exit"), 0u);
}

TEST(RecorderScenario, OldMessagesCarryNoResponsibleTokens) {
    velko::testsupport::CaptureScenario s(/*withScout=*/false);
    s.tracker.add({4242, 7}, {4000, 1}, "claude-code");
    auto m = msg::fork(agent(), child());
    m.version = 3;
    s.kernel.deliver(m);
    auto records = s.drain();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_FALSE(records[0].contains("responsible_token"));
    EXPECT_FALSE(records[0]["fork_child"].contains("responsible_token"));
    EXPECT_EQ(records[0]["ppid"], 4000);  // from the process's parent pid
}
