// The read filter and the leased noise mutes working through the Recorder on the simulated
// kernel.
#include <gtest/gtest.h>

#include "KernelNoiseMutes.hpp"
#include "NoisePolicy.hpp"
#include "support/CaptureScenario.hpp"
#include "velko/platform/Log.hpp"
#include "velko/test/Golden.hpp"

using namespace velko::platform::es;
using namespace velko::endpoint;
using velko::platform::json::OrderedJson;
using velko::testsupport::CaptureScenario;
using Fate = HandledReport::Fate;

namespace {

constexpr std::int32_t FREAD = 0x1;
constexpr std::uint64_t kSecond = 1'000'000'000ULL;

ProcessSpec watchedAgent(CaptureScenario& s, std::string platform = "claude-code") {
    s.tracker.add({4242, 7}, {4000, 1}, platform);
    return ProcessSpec::make(4242, 7).exe("/Users/dev/.claude/local/claude").parent(4000, 1);
}

std::vector<std::string> openedPaths(const std::vector<OrderedJson>& records) {
    std::vector<std::string> out;
    for (const auto& r : records) out.push_back(r["event"]["file"]["path"]);
    return out;
}

}  // namespace

TEST(RecorderReadFilter, ArmedGateDropsReadsWithLivenessTicksAndElidedCounts) {
    CaptureScenario s(false);
    const ProcessSpec a = watchedAgent(s);
    velko::platform::log::CaptureSink sink;
    s.recorder->applyV1ReadFilter({1, true});
    EXPECT_TRUE(sink.contains("v1_read_filter: armed (armed=true rule_version=1, compiled 1)"));
    EXPECT_EQ(s.recorder->v1ReadFilterReport().json(), R"({"armed":true,"rule_version":1})");

    s.kernel.deliver(msg::open(a, "/opt/data/report.csv", FREAD));  // dropped, but the first is a tick
    s.advance(1);
    s.kernel.deliver(msg::open(a, "/opt/data/report.csv", FREAD));  // suppressed
    s.advance(1);
    s.kernel.deliver(msg::open(a, "/Users/dev/.yarn/cache/x.zip", FREAD));  // suppressed
    s.advance(1);
    s.kernel.deliver(msg::open(a, "/Users/dev/p/src/main.c", FREAD));  // kept, carries 2
    s.kernel.deliver(msg::open(a, "/Users/dev/.ssh/id_rsa", FREAD));   // sensitive: kept
    s.advance(11);
    s.kernel.deliver(msg::open(a, "/Users/dev/p/.git/objects/ab", FREAD));  // tick again after 10 s

    auto records = s.drain();
    EXPECT_EQ(openedPaths(records), (std::vector<std::string>{"/opt/data/report.csv", "/Users/dev/p/src/main.c",
                                                              "/Users/dev/.ssh/id_rsa", "/Users/dev/p/.git/objects/ab"}));
    ASSERT_EQ(records.size(), 4u);
    EXPECT_FALSE(records[0].contains("elided_reads"));
    EXPECT_EQ(records[1]["elided_reads"], 2);
    EXPECT_FALSE(records[2].contains("elided_reads"));
    EXPECT_FALSE(records[3].contains("elided_reads"));

    EventCountMap counts = s.recorder->eventCountsSnapshot();
    EXPECT_EQ(counts["open"], 6);
    EXPECT_EQ(counts["v1_read_filtered_outside_workspace"], 1);
    EXPECT_EQ(counts["v1_read_filtered_pkg_cache"], 1);
    EXPECT_EQ(counts["v1_read_liveness_ticks"], 2);
    EXPECT_EQ(counts["v1_read_filter_armed"], 1);

    // Disarmed: nothing is dropped, and counts left from the armed period still reach the next read.
    s.kernel.deliver(msg::open(a, "/opt/x", FREAD));  // suppressed while armed
    s.recorder->disarmV1ReadFilterOnDisconnect();
    s.kernel.deliver(msg::open(a, "/opt/x", FREAD));
    records = s.drain();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]["elided_reads"], 1);
    EXPECT_EQ(s.recorder->eventCountsSnapshot()["v1_read_filter_disarmed_on_disconnect"], 1);
    EXPECT_EQ(s.recorder->v1ReadFilterReport().json(), R"({"armed":false,"rule_version":1})");
}

TEST(RecorderReadFilter, ProcessesWithoutPlatformAndExitsWithSuppressedReads) {
    CaptureScenario s(false);
    const ProcessSpec a = watchedAgent(s, "");
    s.recorder->applyV1ReadFilter({1, true});
    s.kernel.deliver(msg::open(a, "/Users/dev/p/a.c", FREAD));  // tick
    for (int i = 0; i < 5; ++i) s.kernel.deliver(msg::open(a, "/Users/dev/p/a.c", FREAD));
    s.kernel.deliver(msg::open(a, "/Users/dev/.aws/credentials", FREAD));  // sensitive, kept
    for (int i = 0; i < 5; ++i) s.kernel.deliver(msg::open(a, "/Users/dev/p/a.c", FREAD));
    s.kernel.deliver(msg::exit(a));
    auto records = s.drain();
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[1]["elided_reads"], 5);
    EXPECT_EQ(records[1]["agent_match"]["platform"], "");
    EventCountMap counts = s.recorder->eventCountsSnapshot();
    EXPECT_EQ(counts["v1_read_filtered_no_platform"], 10);
    EXPECT_EQ(counts["v1_read_elided_exit_unsent"], 5);
}

TEST(RecorderReadFilter, RejectedFramesAndBadMacsDisarm) {
    CaptureScenario s(false);
    velko::platform::log::CaptureSink sink;
    s.recorder->applyV1ReadFilter({2, true});
    EXPECT_TRUE(sink.contains("v1_read_filter: refused (armed=true rule_version=2, compiled 1)"));
    s.recorder->applyV1ReadFilter({1, true});
    s.recorder->rejectV1ReadFilter(V1ReadFilterControl::ParseError::badBody("armed"));
    EXPECT_TRUE(sink.contains("v1_read_filter frame rejected: badBody(\"armed\")"));
    EXPECT_FALSE(s.recorder->v1ReadFilterReport().armed);
    s.recorder->applyV1ReadFilter({1, true});
    s.recorder->disarmV1ReadFilterUnauthenticated();
    EXPECT_FALSE(s.recorder->v1ReadFilterReport().armed);
    EventCountMap counts = s.recorder->eventCountsSnapshot();
    EXPECT_EQ(counts["v1_read_filter_refused"], 2);
    EXPECT_EQ(counts["v1_read_filter_armed"], 2);
    EXPECT_EQ(counts["v1_read_filter_disarmed_unauthenticated"], 1);
}

TEST(RecorderNoiseMutes, LeasedMutesReachTheKernelAndAreReadBack) {
    CaptureScenario s(false);
    const ProcessSpec a = watchedAgent(s);
    RecorderPathMuting muting(s.recorder->client());
    NoiseMuter muter(muting);
    const std::string cached = "/Users/dev/.claude/plugins/cache/plugin/index.js";

    auto d = s.kernel.deliver(msg::open(a, cached, FREAD));
    EXPECT_EQ(s.recorderFate(d), Fate::delivered);

    const std::uint64_t t0 = s.clock.monotonicRawNanos();
    muter.apply({1, 1, 60, "/Users/dev", {"claude_plugin_cache_open"}}, t0);
    d = s.kernel.deliver(msg::open(a, cached, FREAD));
    EXPECT_EQ(s.recorderFate(d), Fate::muted);
    d = s.kernel.deliver(msg::write(a, cached));  // only opens are muted
    EXPECT_EQ(s.recorderFate(d), Fate::delivered);

    auto status = velko::platform::json::Json::parse(muter.statusJSON(t0));
    EXPECT_EQ(status["state"], "active");
    EXPECT_EQ(status["readback"]["verified"], 1);
    EXPECT_EQ(status["readback"]["missing"], 0);
    // The noise prefixes of the Recorder plus the leased one.
    const std::size_t noisePrefixes = velko::endpoint::NoisePolicy::mutedFilePrefixes.size();
    EXPECT_EQ(status["readback"]["target_prefix_entries"], noisePrefixes + 1);

    // The lease runs out at the first heartbeat at or after its end; the opens come back.
    muter.expireLease(t0 + 59 * kSecond);
    EXPECT_EQ(s.recorderFate(s.kernel.deliver(msg::open(a, cached, FREAD))), Fate::muted);
    muter.expireLease(t0 + 60 * kSecond);
    EXPECT_EQ(s.recorderFate(s.kernel.deliver(msg::open(a, cached, FREAD))), Fate::delivered);
    status = velko::platform::json::Json::parse(muter.statusJSON(t0 + 60 * kSecond));
    EXPECT_EQ(status["lease_expiries"], 1);
    EXPECT_EQ(status["state"], "inactive");
    EXPECT_EQ(status["readback"]["target_prefix_entries"], noisePrefixes);
}

TEST(RecorderNoiseMutes, PathMutingImplementations) {
    CaptureScenario s(false);
    RecorderPathMuting muting(s.recorder->client());
    const std::size_t before = s.kernel.liveClients().at(0).mutedPaths.size();
    EXPECT_FALSE(muting.mutePrefix("/Users/dev/x/", {}));  // no events: no kernel call
    EXPECT_EQ(s.kernel.liveClients().at(0).mutedPaths.size(), before);
    const NoiseMuteEvent open[] = {NoiseMuteEvent::open};
    EXPECT_TRUE(muting.mutePrefix("/Users/dev/x/", open));
    auto readback = muting.targetPrefixReadback();
    ASSERT_TRUE(readback);
    const std::size_t noisePrefixes = velko::endpoint::NoisePolicy::mutedFilePrefixes.size();
    ASSERT_EQ(readback->size(), noisePrefixes + 1);
    EXPECT_EQ(readback->back(), (KernelMuteReadbackEntry{"/Users/dev/x/", {"open"}}));
    EXPECT_EQ(readback->front(),
              (KernelMuteReadbackEntry{"/usr/lib/", {"open", "write", "close", "create", "rename", "unlink"}}));
    EXPECT_TRUE(muting.unmutePrefix("/Users/dev/x/", open));
    EXPECT_EQ(muting.targetPrefixReadback()->size(), noisePrefixes);

    UnavailablePathMuting none;
    EXPECT_FALSE(none.mutePrefix("/x/", open));
    EXPECT_FALSE(none.unmutePrefix("/x/", open));
    EXPECT_FALSE(none.targetPrefixReadback());
    NoiseMuter muter(none);
    muter.apply({1, 1, 60, "/Users/dev", {"claude_plugin_cache_open"}}, 0);
    auto status = velko::platform::json::Json::parse(muter.statusJSON(0));
    EXPECT_EQ(status["mute_failures"], 1);
    EXPECT_EQ(status["applied"].size(), 0u);
    EXPECT_EQ(status["readback"]["reason"], "not_holding");
}

TEST(RecorderReadFilter, ReadsLostToAPruneOfAFullLivenessTableAreCounted) {
    CaptureScenario s(false);
    s.recorder->applyV1ReadFilter({1, true});
    auto openBy = [&](pid_t pid) {
        OwnedMessage m(msg::open(ProcessSpec::make(pid, 1).exe("/usr/local/bin/codex"), "/opt/data/x.csv", FREAD));
        s.recorder->handleMessageBody(m.message());
    };
    for (pid_t pid = 1; pid <= 4097; ++pid) s.tracker.add({pid, 1}, {1, 1}, "codex");
    for (pid_t pid = 1; pid <= 4096; ++pid) openBy(pid);  // one tick each fills the table
    for (int i = 0; i < 3; ++i) openBy(1);                 // three suppressed reads of pid 1
    s.advance(11);
    openBy(4097);  // a new process: the full table is pruned of its stale entries
    EventCountMap counts = s.recorder->eventCountsSnapshot();
    EXPECT_EQ(counts["v1_read_elided_evicted"], 3);
    EXPECT_EQ(counts["v1_read_liveness_ticks"], 4097);
    EXPECT_EQ(counts["v1_read_liveness_table_full"], 0);
    EXPECT_EQ(counts["v1_read_filtered_outside_workspace"], 3);
    EXPECT_EQ(s.ring.count(), 1000);  // the small test ring kept the newest records
}

TEST(RecorderRecords, AUidWithoutAnAccountHasNoUserName) {
    CaptureScenario s(false);
    s.tracker.add({4242, 7}, {4000, 1}, "claude-code");
    const ProcessSpec a = ProcessSpec::make(4242, 7).exe("/Users/dev/.claude/local/claude").uid(3999999);
    s.kernel.deliver(msg::open(a, "/Users/dev/p/a.c", FREAD));
    s.kernel.deliver(msg::open(ProcessSpec(a).uid(0), "/Users/dev/p/a.c", FREAD));
    auto records = s.drain();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_FALSE(records[0].contains("username"));
    EXPECT_EQ(records[0]["uid"], 3999999);
    EXPECT_EQ(records[1]["username"], "root");
}

// The Recorder's records byte for byte, one a line: every kind of kept event, paths that need
// escaping and repair, a message too old for responsible tokens, a process without an account,
// one watched only by its pid, and the coalescer's and the read filter's counts.
TEST(RecorderRecords, KeptEventsOfEveryKindMatchTheirGoldenRecords) {
    CaptureScenario s(false);
    std::uint64_t mach = 5'000'000'000ULL;
    auto at = [&mach](MessageSpec m) {
        mach += 1'000'003;
        return m.at(timespec{1'765'826'103 + static_cast<time_t>(mach % 7), static_cast<long>(mach % 1'000'000'000)},
                    mach);
    };
    ProcessSpec a = ProcessSpec::make(4242, 7)
                        .exe("/Users/dev/.claude/local/claude")
                        .parent(4000, 1)
                        .responsible(4000, 2)
                        .signing("com.anthropic.claude-code", "Q6L2SF6YDW");
    std::array<std::uint8_t, ES_CDHASH_LEN> cdhash{};
    for (std::size_t i = 0; i < cdhash.size(); ++i) cdhash[i] = static_cast<std::uint8_t>(i * 17 + 3);
    a.cdhashBytes(cdhash);
    s.tracker.add({4242, 7}, {4000, 1}, "claude-code");
    const std::string p = "/Users/dev/p";

    s.kernel.deliver(at(msg::open(a, p + "/src/main.c", FREAD)));
    s.kernel.deliver(at(msg::open(a, p + "/q\"uote\\back\x01" "ctl \xc3\xa9 \xff\xe2\x82 bad.txt", 0x3)));
    s.kernel.deliver(at(msg::close(a, p + "/notes.txt", true)));  // right after an open
    s.kernel.deliver(at(msg::write(a, p + "/out.txt")));
    s.advance(1);
    s.kernel.deliver(at(msg::write(a, p + "/out.txt")));  // coalesced
    s.advance(6);
    s.kernel.deliver(at(msg::write(a, p + "/out.txt")));  // carries 1
    s.kernel.deliver(at(msg::close(a, p + "/out.txt", true)));
    s.kernel.deliver(at(msg::close(a, p + "/src/main.c", false)));  // dropped
    s.kernel.deliver(at(msg::createNew(a, p, "new.txt")));
    s.kernel.deliver(at(msg::createNew(a, "/", "rootfile")));
    s.kernel.deliver(at(msg::createExisting(a, p + "/old.txt")));
    s.kernel.deliver(at(msg::renameToNew(a, p + "/out.txt.tmp", p + "/", "out.txt")));
    s.kernel.deliver(at(msg::renameToExisting(a, p + "/a.txt", p + "/b.txt")));
    s.kernel.deliver(at(msg::unlink(a, p + "/b.txt")));

    // The agent executes git with a script, and the new image forks a child.
    ProcessSpec git = ProcessSpec::make(4242, 8).exe("/usr/bin/git").parent(4000, 1).responsible(4000, 2);
    git.signing("com.apple.git", "", true);
    FileSpec script(p + "/run.sh");
    script.stat.st_dev = 16777231;
    script.stat.st_ino = 987654321;
    script.stat.st_mtim.tv_sec = 1'765'000'000;
    script.stat.st_size = 321;
    s.kernel.deliver(at(msg::write(a, p + "/pending.txt")));  // coalesced, moves to the new image
    s.kernel.deliver(at(msg::exec(a, git, {"git", "status", "--short", "caf\xc3\xa9 \"x\""}, script)));
    const ProcessSpec child = ProcessSpec::make(4300, 1).exe("/bin/zsh").uid(3999999).parent(4242, 8).responsible(4000, 2);
    s.kernel.deliver(at(msg::fork(git, child)));
    s.kernel.deliver(at(msg::open(child, p + "/README.md", FREAD).withVersion(3)));
    s.kernel.deliver(at(msg::write(child, p + "/log.txt")));
    s.advance(1);
    s.kernel.deliver(at(msg::write(child, p + "/log.txt")));  // coalesced, carried by the exit
    s.kernel.deliver(at(msg::exit(child)));

    // Watched only by its pid (another pid version is tracked): the pid's platform.
    s.tracker.add({5000, 1}, {1, 1}, "codex");
    s.kernel.deliver(at(msg::open(ProcessSpec::make(5000, 2).exe("/usr/local/bin/codex"), "/tmp/codex/x", FREAD)));

    // Reads elided while the read filter was armed reach the next kept open.
    s.recorder->applyV1ReadFilter({1, true});
    s.kernel.deliver(at(msg::open(a, "/opt/data/report.csv", FREAD)));  // a tick, kept
    s.kernel.deliver(at(msg::open(a, "/opt/data/report.csv", FREAD)));  // suppressed
    s.kernel.deliver(at(msg::open(a, "/opt/data/report.csv", FREAD)));  // suppressed
    s.kernel.deliver(at(msg::open(a, p + "/src/lib.c", FREAD)));       // kept, carries 2
    s.kernel.deliver(at(msg::open(a, p + "/src/lib.h", FREAD)));       // kept, carries none

    std::string all;
    for (const auto& frame : s.ring.drainLocked().frames) all += std::string(frame.begin(), frame.end()) + "\n";
    EXPECT_TRUE(velko::test::matchesGolden(
        all, "extensions/endpoint-security/Tests/VelkoEndpointExtensionTests/golden/recorder_records.jsonl"));
}
