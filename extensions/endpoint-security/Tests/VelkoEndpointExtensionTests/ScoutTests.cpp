// The agent detector on the simulated kernel.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/CaptureScenario.hpp"
#include "velko/platform/Crypto.hpp"
#include "velko/platform/Log.hpp"
#include "velko/test/TempDir.hpp"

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

// A file of a package's layout under `root`, with a small script as its content.
std::string installFixture(const velko::test::TempDir& root, const std::string& relative) {
    const std::string path = root.file(relative);
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path) << "#!/bin/sh\necho " << relative << "\n";
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    return path;
}

// sha256sum's digest of a file.
std::string sha256sum(const std::string& path) {
    FILE* p = popen(("sha256sum '" + path + "'").c_str(), "r");
    char line[256] = {};
    const bool read = p != nullptr && std::fgets(line, sizeof line, p) != nullptr;
    if (p) pclose(p);
    return read ? std::string(line, 64) : std::string();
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
    EXPECT_EQ(r["process"]["binary_hash"], sha256sum(exe));  // checked against sha256sum of the same file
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

// A person types the agent's command in a terminal: the shell performs the exec, and the agent is
// the new image. It is recognised at that exec, registered under its own pid version as a watched
// root, and what it then does from its own process is recorded.
TEST(Scout, AnAgentStartedFromAShellIsRecognisedAsTheNewImage) {
    CaptureScenario s;
    velko::test::TempDir prefix("velko-npm");
    const std::string launcher = installFixture(prefix, "lib/node_modules/@anthropic-ai/claude-code/bin/claude.exe");
    const ProcessSpec shell = ProcessSpec::make(3000, 1).exe("/usr/bin/bash").parent(2000, 1).uid(0);
    const ProcessSpec claude = ProcessSpec::make(3000, 2).exe(launcher).parent(2000, 1).uid(0);
    velko::platform::log::CaptureSink sink;
    s.kernel.deliver(msg::exec(shell, claude, {"claude", "-p", "fix the tests"}));

    auto records = scoutRecords(s);
    ASSERT_EQ(records.size(), 1u);
    const auto& r = records[0];
    EXPECT_EQ(r["type"], "exec");
    // The record's process is the image that performed the exec, its target the agent.
    EXPECT_EQ(r["pid"], 3000);
    EXPECT_EQ(r["pid_version"], 1);
    EXPECT_EQ(r["ppid"], 2000);
    EXPECT_EQ(r["process"]["path"], "/usr/bin/bash");
    EXPECT_EQ(r["process"]["args"], OrderedJson::array({"claude", "-p", "fix the tests"}));
    EXPECT_EQ(r["process"]["binary_hash"], sha256sum(launcher));  // the target's executable
    EXPECT_EQ(r["agent_match"], (OrderedJson{{"matched", true}, {"platform", "claude-code"}, {"match_reason", "process_path"}}));
    EXPECT_EQ(r["exec_target"]["path"], launcher);
    EXPECT_EQ(r["exec_target"]["token"]["pid_version"], 2);
    EXPECT_TRUE(sink.contains("Agent detected: pid=3000 pidver=2 platform=claude-code reason=process_path team= signing="));

    // The new image is the watched root; the shell's image is not registered.
    ASSERT_TRUE(s.tracker.info(ProcessKey{3000, 2}));
    EXPECT_EQ(s.tracker.info(ProcessKey{3000, 2})->platform, "claude-code");
    EXPECT_EQ(s.tracker.info(ProcessKey{3000, 2})->parentKey, (ProcessKey{2000, 1}));
    EXPECT_FALSE(s.tracker.info(ProcessKey{3000, 1}));

    // The agent's edit tools write from its own process: recorded.
    const std::string notes = prefix.file("project/notes.md");
    s.kernel.deliver(msg::open(claude, notes, 0x3));  // FREAD | FWRITE
    s.kernel.deliver(msg::close(claude, notes, true));
    records = s.drain();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0]["type"], "open");
    EXPECT_EQ(records[1]["type"], "close");
    for (const auto& rec : records) {
        EXPECT_EQ(rec["event"]["file"]["path"], notes);
        EXPECT_EQ(rec["agent_match"]["platform"], "claude-code");
        EXPECT_EQ(rec["pid_version"], 2);
    }
}

// The new image is judged by the same tables and rules as the performing process, with the exec's
// arguments: a node script started through "#!/usr/bin/env node" is recognised at env's exec of
// node, by the interpreter rule; its hash is that of the interpreter that matched.
TEST(Scout, AnAgentsNodeScriptIsRecognisedWhenEnvStartsNode) {
    CaptureScenario s;
    velko::test::TempDir root("velko-npm");
    const std::string node = installFixture(root, "usr/bin/node");
    const ProcessSpec shell = ProcessSpec::make(3100, 1).exe("/usr/bin/bash").parent(2000, 1);
    const ProcessSpec env = ProcessSpec::make(3100, 2).exe("/usr/bin/env").parent(2000, 1);
    const ProcessSpec interpreter = ProcessSpec::make(3100, 3).exe(node).parent(2000, 1);
    // The kernel runs the script's interpreter line: env, with the script as an argument.
    s.kernel.deliver(msg::exec(shell, env, {"/usr/bin/env", "node", "/usr/local/bin/gemini", "--version"},
                               FileSpec("/usr/local/lib/node_modules/@google/gemini-cli/bundle/gemini.js")));
    EXPECT_TRUE(scoutRecords(s).empty());
    EXPECT_EQ(s.tracker.count(), 0u);

    s.kernel.deliver(msg::exec(env, interpreter, {"node", "/usr/local/bin/gemini", "--version"}));
    auto records = scoutRecords(s);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]["process"]["path"], "/usr/bin/env");
    EXPECT_EQ(records[0]["agent_match"]["platform"], "gemini-cli");
    EXPECT_EQ(records[0]["agent_match"]["match_reason"], "arg_match");
    EXPECT_EQ(records[0]["process"]["binary_hash"], sha256sum(node));
    EXPECT_EQ(s.tracker.platform(ProcessKey{3100, 3}), "gemini-cli");
}

TEST(Scout, WhenTheNewImageIsJudged) {
    struct Case {
        const char* what;
        ProcessSpec performer;
        ProcessSpec target;
        std::vector<TokenSpec> args;
        const char* platform;  // nullptr: no Scout record and nothing registered
        const char* reason;
    };
    const ProcessSpec bash = ProcessSpec::make(4000, 1).exe("/usr/bin/bash").parent(3999, 1);
    auto image = [](const std::string& path) { return ProcessSpec::make(4000, 2).exe(path).parent(3999, 1); };
    const std::vector<Case> cases = {
        {"an ordinary tool", bash, image("/usr/bin/git"), {"git", "status"}, nullptr, nullptr},
        {"a project's node script", bash, image("/usr/bin/node"), {"node", "server.js"}, nullptr, nullptr},
        {"a native agent under the home folder", bash, image("/home/dev/.local/bin/droid"), {"droid"}, "factory-droid", "process_path"},
        {"the editor inside its AppImage, started by its AppRun script", bash, image("/tmp/.mount_CursorAbC12x/usr/share/cursor/cursor"), {"/tmp/.mount_CursorAbC12x/usr/share/cursor/cursor"}, "cursor", "process_path"},
        {"a python tool's environment", bash, image("/home/dev/.local/share/uv/tools/kimi-cli/bin/python3"),
         {"/home/dev/.local/share/uv/tools/kimi-cli/bin/python3", "/home/dev/.local/bin/kimi"}, "kimi-code", "process_path"},
        {"the new image's signing identity", bash,
         image("/opt/x/tool").signing("com.anthropic.claude-code", "Q6L2SF6YDW"), {"tool"}, "claude-code", "code_signing"},
        // The interpreter rule holds for the new image too: "code" inside "codex" is codex's.
        {"codex's node launcher", bash, image("/usr/bin/node"), {"node", "/usr/local/bin/codex"}, "codex", "arg_match"},
    };
    for (const Case& c : cases) {
        CaptureScenario s;
        s.kernel.deliver(msg::exec(c.performer, c.target, c.args));
        const auto records = scoutRecords(s);
        if (c.platform == nullptr) {
            EXPECT_TRUE(records.empty()) << c.what;
            EXPECT_EQ(s.tracker.count(), 0u) << c.what;
            continue;
        }
        ASSERT_EQ(records.size(), 1u) << c.what;
        EXPECT_EQ(records[0]["agent_match"]["platform"], c.platform) << c.what;
        EXPECT_EQ(records[0]["agent_match"]["match_reason"], c.reason) << c.what;
        EXPECT_EQ(records[0]["process"]["path"], c.performer.executable.path.bytes) << c.what;
        EXPECT_EQ(s.tracker.platform(ProcessKey{c.target.pid(), static_cast<std::int32_t>(c.target.pidVersion())}),
                  c.platform)
            << c.what;
    }
}

// A process the start-up scan found may perform an exec before the Scout has seen it start: its
// new image is judged all the same, so the agent's exec is reported whichever ran first.
TEST(Scout, TheNewImageOfAProcessTheScanFoundIsJudgedToo) {
    CaptureScenario s;
    s.tracker.add({4100, 0}, {4100, 0}, "claude-code");  // found by the start-up scan, after the exec
    const ProcessSpec child = ProcessSpec::make(4100, 1).exe("/usr/bin/bash").parent(4099, 1);
    s.kernel.deliver(msg::exec(child, ProcessSpec::make(4100, 2).exe("/home/dev/.local/bin/claude"), {"claude"}));
    const auto records = scoutRecords(s);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]["agent_match"]["platform"], "claude-code");
    EXPECT_EQ(records[0]["agent_match"]["match_reason"], "process_path");
    EXPECT_EQ(s.tracker.platform(ProcessKey{4100, 2}), "claude-code");
}
