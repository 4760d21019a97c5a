// The process table scan: its rules over a simulated table, then over real processes that the
// test starts, checked against what /proc and ps report, sessions in editors whose entries are
// installed as their packages install them, and sessions in a real terminal (xterm on Xvfb).
#include "LocalAgents/LocalAgents.hpp"
#include "support/SimulatedProcesses.hpp"
#include "support/XServerSupport.hpp"
#include "velko/platform/MainQueue.hpp"
#include "velko/platform/Workspace.hpp"
#include "velko/test/DebianLayout.hpp"
#include "velko/test/Golden.hpp"
#include "velko/test/Tmpfs.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <ostream>
#include <sstream>
#include <thread>
#include <vector>

using velko::agent::LocalAgent;
using velko::agent::ProcessTable;
using velko::agent::SessionHost;
using velko::agent::testing::SimulatedProcesses;
namespace fs = std::filesystem;

extern char** environ;

namespace velko::agent {
// Hosts as a reader of a failure wants them.
void PrintTo(const SessionHost& host, std::ostream* os) {
    *os << "{pid " << host.pid << ", \"" << host.name << "\", " << host.bundlePath.value_or("(no path)") << "}";
}
}  // namespace velko::agent

namespace {

const LocalAgent* find(const ProcessTable::Result& r, std::int32_t pid) {
    for (const auto& a : r.agents)
        if (a.pid == pid) return &a;
    return nullptr;
}

std::vector<std::int32_t> pids(const ProcessTable::Result& r) {
    std::vector<std::int32_t> out;
    for (const auto& a : r.agents) out.push_back(a.pid);
    return out;
}

// MARK: rules over a simulated table

class ScanRules : public ::testing::Test {
protected:
    SimulatedProcesses table;
    std::unordered_map<std::int32_t, SessionHost> hosts;

    ProcessTable::Result scan(const ProcessTable::CPUMap& previous = {}, double interval = 0,
                              const std::vector<ProcessTable::App>& apps = {}) {
        return ProcessTable::agents(previous, apps, hosts, interval, table);
    }
};

TEST_F(ScanRules, CpuFiguresFromSuccessiveSamples) {
    table.add(10, 1, 100, "/usr/bin/claude").usage = {{5'000'000'000, 1 << 20}};
    table.add(11, 1, 101, "/usr/bin/codex").usage = {{1'000, 2 << 20}};
    table.add(12, 1, 102, "/usr/bin/goose").usage = std::nullopt;  // usage unreadable
    table.add(13, 1, 103, "/usr/bin/aider").usage = {{900, 0}};    // restarted under a reused pid

    auto first = scan();
    for (const auto& a : first.agents) {
        EXPECT_FALSE(a.busy) << a.pid;
        EXPECT_EQ(a.cpuPercent, 0) << a.pid;
    }
    EXPECT_EQ(first.cpu, (ProcessTable::CPUMap{{10, 5'000'000'000}, {11, 1'000}, {13, 900}}));
    EXPECT_EQ(find(first, 10)->memoryBytes, 1u << 20);
    EXPECT_EQ(find(first, 12)->memoryBytes, 0u);

    const ProcessTable::CPUMap previous = {{10, 3'500'000'000}, {11, 1'000}, {13, 50'000'000}};
    table.processes[11].usage->cpuNanos = 1'000 + 20'000'000;  // exactly 20 ms more: not busy
    auto second = scan(previous, 3.0);
    EXPECT_TRUE(find(second, 10)->busy);
    EXPECT_DOUBLE_EQ(find(second, 10)->cpuPercent, 50.0);  // 1.5 s of CPU over 3 s
    EXPECT_FALSE(find(second, 11)->busy);
    table.processes[11].usage->cpuNanos += 1;  // one nanosecond more: busy
    EXPECT_TRUE(find(scan(previous, 3.0), 11)->busy);
    EXPECT_FALSE(find(second, 13)->busy);
    EXPECT_EQ(find(second, 13)->cpuPercent, 0);
    EXPECT_EQ(second.cpu.count(12), 0u);
}

TEST_F(ScanRules, NoPercentageWithoutAUsableInterval) {
    table.add(10, 1, 100, "/usr/bin/claude").usage = {{2'000'000'000, 0}};
    for (double interval :
         {0.0, -3.0, std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
        auto r = scan({{10, 1'000'000'000}}, interval);
        ASSERT_EQ(r.agents.size(), 1u);
        EXPECT_TRUE(r.agents[0].busy) << interval;  // the CPU did grow
        EXPECT_EQ(r.agents[0].cpuPercent, 0) << interval;
    }
}

TEST_F(ScanRules, ProjectAndDisplayFolder) {
    const struct {
        std::optional<std::string> cwd;
        std::string project, display;
    } cases[] = {
        {"/home/me", "~", "~"},
        {"/home/me/code/app", "app", "~/code/app"},
        {"/home/meadow/x", "x", "/home/meadow/x"},  // shares the prefix only
        {"/tmp/build", "build", "/tmp/build"},
        {"/tmp/build/", "build", "/tmp/build/"},
        {"/", "", "/"},
        {"/home/me/My Project é", "My Project é", "~/My Project é"},
        {std::string("/tmp/bad\xFFname"), "bad\xEF\xBF\xBDname", "/tmp/bad\xEF\xBF\xBDname"},
        {std::nullopt, "", ""},
    };
    for (const auto& c : cases) {
        table.processes.clear();
        table.add(10, 1, 100, "/usr/bin/claude").cwd = c.cwd;
        auto r = scan();
        ASSERT_EQ(r.agents.size(), 1u);
        EXPECT_EQ(r.agents[0].project, c.project) << c.cwd.value_or("(none)");
        EXPECT_EQ(r.agents[0].cwd, c.display) << c.cwd.value_or("(none)");
    }
}

TEST_F(ScanRules, HostIsTheNearestRegularApplicationAncestor) {
    hosts[50] = SessionHost{50, "Terminal", "/usr/share/applications/org.gnome.Terminal.desktop"};
    table.add(50, 1, 10, "/usr/libexec/gnome-terminal-server");
    table.add(51, 50, 11, "/usr/bin/bash");
    table.add(52, 51, 12, "/usr/bin/claude");  // terminal > shell > claude
    table.add(60, 1, 13, "/usr/bin/bash");
    table.add(61, 60, 14, "/usr/bin/codex");  // chain reaches pid 1 without a host
    // A chain of 40 shells under the terminal: the host lies beyond the 32 ancestors examined.
    std::int32_t parent = 50;
    for (std::int32_t pid = 100; pid < 140; ++pid) {
        table.add(pid, parent, 20, "/usr/bin/bash");
        parent = pid;
    }
    table.add(200, parent, 21, "/usr/bin/goose");
    table.add(300, 130, 22, "/usr/bin/aider");  // the terminal is the 32nd ancestor: found
    table.add(301, 131, 22, "/usr/bin/crush");  // the 33rd: not examined
    hosts[70] = SessionHost{70, "App", std::nullopt};
    table.add(70, 1, 15, "/opt/Claude/claude-desktop");

    auto r = scan({}, 0, {{70, "claude-desktop", "Claude"}});
    ASSERT_TRUE(find(r, 52));
    EXPECT_EQ(find(r, 52)->host, hosts[50]);
    EXPECT_EQ(find(r, 61)->host, std::nullopt);
    EXPECT_EQ(find(r, 200)->host, std::nullopt);
    EXPECT_EQ(find(r, 300)->host, hosts[50]);
    EXPECT_EQ(find(r, 301)->host, std::nullopt);
    EXPECT_EQ(find(r, 70)->host, std::nullopt);  // a desktop application has no host
    EXPECT_EQ(find(r, 70)->kind, LocalAgent::Kind::app);
}

TEST_F(ScanRules, ActivityIsTheCurrentCommandSummarised) {
    table.add(10, 1, 1000, "/usr/bin/claude");
    table.add(11, 10, 1001, "/usr/bin/bash", {"bash", "-c", "npm test"});  // start-up child
    table.add(12, 11, 1030, "/usr/bin/git", {"git", "--no-pager", "log"});
    table.add(13, 10, 1040, "/usr/bin/node", {"node", "/srv/app/server.js", "--port", "3000"});
    table.add(20, 1, 1000, "/Applications/Codex/codex-app");
    table.add(21, 20, 1100, "/usr/bin/make", {"make", "-j8"});
    auto r = scan({}, 0, {{20, "codex-app", "Codex"}});
    EXPECT_EQ(find(r, 10)->activity, "server.js");
    EXPECT_EQ(find(r, 20)->activity, std::nullopt);  // desktop applications have none

    table.processes[13].path = std::nullopt;  // newest child's path unreadable: no activity
    EXPECT_EQ(find(scan(), 10)->activity, std::nullopt);
    table.processes.erase(13);
    table.processes[12].argv = {};  // argument area unreadable: the executable's name alone
    EXPECT_EQ(find(scan(), 10)->activity, "git");
}

TEST_F(ScanRules, ArgumentsAreReadOnlyForInterpreters) {
    table.add(10, 1, 1, "/usr/bin/bash", {"bash"});
    table.add(11, 1, 2, "/usr/bin/node", {"node", "/x/@google/gemini-cli/index.js"});
    table.add(12, 1, 3, "/usr/bin/python3.12", {"python3.12", "-m", "aider"});
    table.add(13, 1, 4, "/usr/bin/node", {});  // argument area unreadable: not matched
    auto r = scan();
    EXPECT_EQ(pids(r), (std::vector<std::int32_t>{12, 11}));
    EXPECT_EQ(table.argumentReads, 3);
}

TEST_F(ScanRules, OrderCollapseAndVanishedProcesses) {
    table.add(10, 1, 100, "/usr/bin/claude");
    table.add(11, 10, 300, "/usr/bin/claude");                     // the tool's own child: folded into 10
    table.add(12, 10, 200, "/usr/bin/codex");                      // another tool under it: kept
    table.add(13, 1, 0, "/usr/bin/goose").lineage = std::nullopt;  // no start time: last
    table.add(14, 1, 200, "/usr/bin/aider");                       // same start as 12: input order
    table.add(15, 1, 400, "/usr/bin/droid").path = std::nullopt;   // path unreadable: skipped
    table.vanished = {16, 17};                                     // listed, gone before reading
    auto r = scan();
    EXPECT_EQ(pids(r), (std::vector<std::int32_t>{12, 14, 10, 13}));
    EXPECT_EQ(find(r, 13)->startedAt, std::nullopt);
    EXPECT_EQ(find(r, 10)->startedAt, velko::agent::Date(std::chrono::seconds(100)));
}

TEST_F(ScanRules, AListedApplicationIsNotAlsoACommandLineSession) {
    table.add(10, 1, 100, "/opt/Claude/claude");  // the desktop app's executable is named claude
    table.add(11, 1, 101, "/usr/bin/claude");
    auto r = scan({}, 0, {{10, "claude-desktop", "Claude"}, {10, "claude-desktop", "Claude"}});
    ASSERT_EQ(r.agents.size(), 2u);
    EXPECT_EQ(find(r, 10)->harness, "claude-desktop");
    EXPECT_EQ(find(r, 10)->kind, LocalAgent::Kind::app);
    EXPECT_EQ(find(r, 11)->harness, "claude-code");
    // A listed application that is not in the table still appears, without start or folder.
    auto gone = scan({}, 0, {{99, "windsurf", "Windsurf"}});
    ASSERT_TRUE(find(gone, 99));
    EXPECT_EQ(find(gone, 99)->startedAt, std::nullopt);
    EXPECT_EQ(find(gone, 99)->project, "");
}

TEST_F(ScanRules, EmptyTable) {
    auto r = scan({}, 3.0, {{5, "cursor", "Cursor"}});
    ASSERT_EQ(r.agents.size(), 1u);
    EXPECT_EQ(r.agents[0].kind, LocalAgent::Kind::app);
}

// MARK: real processes

class TempDir {
public:
    TempDir() {
        char tmpl[] = "/tmp/velko-proc-XXXXXX";
        if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp");
        path = tmpl;
    }
    ~TempDir() { fs::remove_all(path); }
    fs::path path;
};

class Child {
public:
    // With `ownGroup` the child leads a process group of its own, and what it starts ends with it.
    Child(const std::vector<std::string>& argv, const fs::path& cwd, bool ownGroup = false) : group_(ownGroup) {
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        if (ownGroup) {
            posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
            posix_spawnattr_setpgroup(&attributes, 0);
        }
        if (posix_spawn(&pid, argv[0].c_str(), &actions, &attributes, args.data(), environ) != 0) pid = -1;
        posix_spawnattr_destroy(&attributes);
        posix_spawn_file_actions_destroy(&actions);
    }
    ~Child() {
        if (pid > 0) {
            ::kill(group_ ? -pid : pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
    pid_t pid = -1;

private:
    bool group_;
};

// utime + stime from /proc/PID/stat, read here without the platform layer.
std::optional<std::uint64_t> cpuTicks(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto close = text.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream fields(text.substr(close + 2));
    std::vector<std::string> f;
    for (std::string s; fields >> s;) f.push_back(s);
    if (f.size() < 13) return std::nullopt;
    return std::stoull(f[11]) + std::stoull(f[12]);
}

std::string run(const std::string& command) {
    std::string out;
    if (FILE* p = ::popen(command.c_str(), "r")) {
        char buf[256];
        while (std::fgets(buf, sizeof buf, p)) out += buf;
        ::pclose(p);
    }
    return out;
}

double monotonicSeconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

TEST(ProcessTableLive, FindsRealChildrenWithTheirCpuUse) {
    TempDir dir;
    const fs::path bin = dir.path / "bin";
    const fs::path project = dir.path / "home" / "My Project é";
    fs::create_directories(bin);
    fs::create_directories(project);
    fs::copy_file("/usr/bin/yes", bin / "codex");  // burns a core writing to /dev/null
    {
        std::ofstream script(bin / "claude");
        // Tells the test once start-up is over; from then on it only sleeps.
        script << "import time\nopen('" << (dir.path / "ready").string() << "', 'w').close()\n"
               << "while True:\n    time.sleep(60)\n";
    }
    const std::string oldHome = std::getenv("HOME") ? std::getenv("HOME") : "";
    ::setenv("HOME", (dir.path / "home").c_str(), 1);

    Child busy({(bin / "codex").string(), "exec", "fix the tests"}, project);
    Child idle({"/usr/bin/python3", "-u", (bin / "claude").string(), "--resume", "ünïcode arg"}, dir.path);
    ASSERT_GT(busy.pid, 0);
    ASSERT_GT(idle.pid, 0);
    for (int i = 0; i < 3000 && !fs::exists(dir.path / "ready"); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(fs::exists(dir.path / "ready"));

    const std::unordered_map<std::int32_t, SessionHost> hosts = {
        {static_cast<std::int32_t>(getpid()), SessionHost{getpid(), "Test Runner", std::nullopt}}};

    const auto before = cpuTicks(busy.pid);
    const double t0 = monotonicSeconds();
    auto first = ProcessTable::agents({}, {}, hosts, 0);
    ASSERT_TRUE(before);

    // Let the busy child use some CPU; the wait ends on the condition, the limit is a safety net.
    for (int i = 0; i < 3000; ++i) {
        auto now = cpuTicks(busy.pid);
        if (now && *now >= *before + 50) break;  // half a second of CPU at 100 Hz
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const double t1 = monotonicSeconds();
    auto second = ProcessTable::agents(first.cpu, {}, hosts, t1 - t0);
    const auto after = cpuTicks(busy.pid);
    const double t2 = monotonicSeconds();

    const LocalAgent* codex = find(second, busy.pid);
    const LocalAgent* claude = find(second, idle.pid);
    ASSERT_TRUE(codex);
    ASSERT_TRUE(claude);
    EXPECT_EQ(codex->harness, "codex-cli");
    EXPECT_EQ(codex->project, "My Project é");
    EXPECT_EQ(codex->cwd, "~/My Project é");
    EXPECT_EQ(codex->host, hosts.begin()->second);
    EXPECT_TRUE(codex->busy);
    EXPECT_GT(codex->memoryBytes, 0u);
    ASSERT_TRUE(codex->startedAt);
    EXPECT_LT(std::chrono::abs(*codex->startedAt - std::chrono::system_clock::now()), std::chrono::minutes(5));

    EXPECT_EQ(claude->harness, "claude-code");
    EXPECT_EQ(claude->kind, LocalAgent::Kind::cli);
    EXPECT_FALSE(claude->busy);
    EXPECT_LT(claude->cpuPercent, 5.0);

    // Against /proc read independently around the same two samples: ours lies within the
    // figures of the bracketing reads, give or take a tick on each side.
    const double hz = static_cast<double>(sysconf(_SC_CLK_TCK));
    const double reference = static_cast<double>(*after - *before) / hz / (t2 - t0) * 100.0;
    const double tick = 2.0 / hz / (t1 - t0) * 100.0;
    EXPECT_GT(codex->cpuPercent, 0.0);
    EXPECT_LE(codex->cpuPercent, reference * (t2 - t0) / (t1 - t0) + tick);
    EXPECT_NEAR(codex->cpuPercent, reference, 0.15 * reference + tick);

    // Against ps: cumulative CPU time (whole seconds) and resident size (KiB).
    const auto psFields = run("ps -o cputimes=,rss= -p " + std::to_string(busy.pid));
    std::istringstream ps(psFields);
    double psSeconds = -1, psRssKiB = -1;
    ps >> psSeconds >> psRssKiB;
    ASSERT_GE(psSeconds, 0) << psFields;
    EXPECT_NEAR(static_cast<double>(second.cpu.at(busy.pid)) / 1e9, psSeconds, 1.01);
    EXPECT_NEAR(static_cast<double>(codex->memoryBytes) / 1024.0, psRssKiB, 0.1 * psRssKiB + 64);

    if (oldHome.empty()) {
        ::unsetenv("HOME");
    } else {
        ::setenv("HOME", oldHome.c_str(), 1);
    }
}

// /proc reports working folders with every symbolic link resolved; a home reached through a
// link (HOME=/tmp/x/link, the folder /tmp/x/home) still reads as "~".
TEST(ProcessTableLive, AHomeReachedThroughASymbolicLinkKeepsItsTilde) {
    TempDir dir;
    const fs::path real = dir.path / "home";
    fs::create_directories(real / "code" / "app");
    fs::create_symlink(real, dir.path / "link");
    fs::copy_file("/usr/bin/sleep", dir.path / "claude");
    const std::string oldHome = std::getenv("HOME") ? std::getenv("HOME") : "";

    struct Case {
        const char* what;
        std::string home;
        fs::path folder;
        std::string project, cwd;
    };
    const Case cases[] = {
        {"home through a link, session at home", (dir.path / "link").string(), real, "~", "~"},
        {"home through a link, session below it", (dir.path / "link").string(), real / "code" / "app", "app",
         "~/code/app"},
        {"home with a trailing slash and a dot", (dir.path / "link").string() + "/./", real / "code", "code", "~/code"},
        {"home written as it is", real.string(), real / "code" / "app", "app", "~/code/app"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ::setenv("HOME", c.home.c_str(), 1);
        Child session({(dir.path / "claude").string(), "60"}, c.folder);
        ASSERT_GT(session.pid, 0);
        const auto r = ProcessTable::agents({}, {}, {}, 0);
        const LocalAgent* agent = find(r, session.pid);
        ASSERT_TRUE(agent);
        EXPECT_EQ(agent->project, c.project);
        EXPECT_EQ(agent->cwd, c.cwd);
    }
    if (oldHome.empty()) {
        ::unsetenv("HOME");
    } else {
        ::setenv("HOME", oldHome.c_str(), 1);
    }
}

// A real terminal on a real X server: a session started in xterm has xterm as its host, read
// from the installed desktop entries and /proc by the scanner as the application runs it.
TEST(ProcessTableLive, ASessionStartedInARealTerminalHasTheTerminalAsHost) {
    if (!fs::exists("/usr/bin/xterm")) GTEST_SKIP() << "xterm is not installed (scripts/setup installs it)";
    if (const auto& skip = velko::agent::test::XServer::shared().skipReason()) GTEST_SKIP() << *skip;
    TempDir dir;
    fs::create_directories(dir.path / "applications");
    std::ofstream(dir.path / "applications" / "xterm.desktop")
        << "[Desktop Entry]\nType=Application\nName=XTerm\nExec=xterm\n";
    fs::copy_file("/usr/bin/sleep", dir.path / "claude");
    Child terminal({"/usr/bin/xterm", "-e", (dir.path / "claude").string(), "100"}, dir.path);
    ASSERT_GT(terminal.pid, 0);

    velko::platform::dispatch::ManualMainQueue main;
    velko::agent::LocalAgentScanner scanner(
        main, std::make_shared<velko::platform::workspace::LinuxWorkspace>(
                  velko::platform::workspace::LinuxWorkspace::Options{{(dir.path / "applications").string()}, {}}));
    // This test's session, by its folder: tests beside it run sessions of their own.
    const std::string project = dir.path.filename().string();
    const auto session = [&]() -> const LocalAgent* {
        for (const auto& a : scanner.agents.get())
            if (a.harness == "claude-code" && a.project == project) return &a;
        return nullptr;
    };
    // The terminal starts its command once it is up, and a scan can see the command before the
    // terminal is among the running applications it reads: scan until the session has its host
    // (the scans are a safety net's worth).
    for (int i = 0; i < 300 && !(session() && session()->host); ++i) {
        scanner.scan();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        main.runUntilIdle();
    }
    ASSERT_NE(session(), nullptr) << "no session under the terminal";
    ASSERT_TRUE(session()->host);
    EXPECT_EQ(session()->host->pid, terminal.pid);
    EXPECT_EQ(session()->host->name, "XTerm");
    EXPECT_EQ(session()->host->bundlePath, (dir.path / "applications" / "xterm.desktop").string());
}

// Scans until `done` holds for the published sessions (the scans are a safety net's worth: the
// processes a test starts need a moment before /proc shows them as they will run).
template <class Done>
bool scanUntil(velko::agent::LocalAgentScanner& scanner, velko::platform::dispatch::ManualMainQueue& main, Done done) {
    for (int i = 0; i < 300; ++i) {
        scanner.scan();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        main.runUntilIdle();
        if (done(scanner.agents.get())) return true;
    }
    return false;
}

const LocalAgent* sessionIn(const std::vector<LocalAgent>& agents, const std::string& project) {
    for (const auto& a : agents)
        if (a.harness == "claude-code" && a.project == project) return &a;
    return nullptr;
}

std::string shippedEntry(const std::string& file) {
    return velko::test::readFile(velko::test::sourceFile("platform/workspace/tests/fixtures/applications/" + file));
}

// Editors install a shown entry and a hidden URL handler for one program, as their packages do.
// Whichever of the two the folder lists first (on a tmpfs, by when they were made), a session in
// the editor's terminal has the editor as host, and Cursor is recognised as the agent
// application it is.
TEST(ProcessTableLive, ASessionInAnEditorsTerminalHasTheEditorAsHost) {
    velko::test::TmpfsDir tmpfs;  // before the scanner's queue, so that it reads the tmpfs
    if (const auto& skip = tmpfs.skipReason()) GTEST_SKIP() << *skip;
    TempDir dir;
    // The editors' programs as their entries name them (/usr/share/code/code): shells here, each
    // running a session in its project.
    fs::copy_file("/usr/bin/sleep", dir.path / "claude");
    const std::string claude = (dir.path / "claude").string();
    for (const char* editor : {"code", "cursor"}) {
        fs::copy_file("/usr/bin/bash", dir.path / editor);
        fs::create_directories(dir.path / (std::string(editor) + "-project"));
    }
    Child code({(dir.path / "code").string(), "-c", "\"$0\" 100; :", claude}, dir.path / "code-project", true);
    Child cursor({(dir.path / "cursor").string(), "-c", "\"$0\" 100; :", claude}, dir.path / "cursor-project", true);
    ASSERT_GT(code.pid, 0);
    ASSERT_GT(cursor.pid, 0);

    const std::vector<std::vector<std::string>> orders = {
        {"code.desktop", "code-url-handler.desktop", "cursor.desktop", "cursor-url-handler.desktop"},
        {"code-url-handler.desktop", "code.desktop", "cursor-url-handler.desktop", "cursor.desktop"},
    };
    int n = 0;
    for (const auto& order : orders) {
        SCOPED_TRACE("made first: " + order.front());
        const fs::path applications = tmpfs.path() / std::to_string(++n) / "applications";
        fs::create_directories(applications);
        for (const auto& file : order) velko::test::writeFile((applications / file).string(), shippedEntry(file));

        velko::platform::dispatch::ManualMainQueue main;
        velko::agent::LocalAgentScanner scanner(
            main, std::make_shared<velko::platform::workspace::LinuxWorkspace>(
                      velko::platform::workspace::LinuxWorkspace::Options{
                          {applications.string()}, velko::agent::LocalAgentScanner::linuxDesktopIdentifiers()}));
        const auto cursorApp = [&](const std::vector<LocalAgent>& agents) -> const LocalAgent* {
            for (const auto& a : agents)
                if (a.pid == cursor.pid) return &a;
            return nullptr;
        };
        ASSERT_TRUE(scanUntil(scanner, main, [&](const std::vector<LocalAgent>& agents) {
            const auto* inCode = sessionIn(agents, "code-project");
            const auto* inCursor = sessionIn(agents, "cursor-project");
            return inCode && inCode->host && inCursor && inCursor->host && cursorApp(agents);
        })) << "the sessions have no hosts, or Cursor is not recognised";
        const auto& agents = scanner.agents.get();
        const LocalAgent* inCode = sessionIn(agents, "code-project");
        EXPECT_EQ(inCode->host,
                  (SessionHost{code.pid, "Visual Studio Code", (applications / "code.desktop").string()}));
        const LocalAgent* inCursor = sessionIn(agents, "cursor-project");
        EXPECT_EQ(inCursor->host, (SessionHost{cursor.pid, "Cursor", (applications / "cursor.desktop").string()}));
        EXPECT_EQ(cursorApp(agents)->harness, "cursor");
        EXPECT_EQ(cursorApp(agents)->kind, LocalAgent::Kind::app);
    }
}

// A program run in the terminal (Terminal=true in its entry: Neovim, and Vim where it is
// installed with its entry) holds no windows of its own: a session started from it inside xterm
// has xterm as host, read from the entries the xterm and vim packages install.
TEST(ProcessTableLive, ASessionStartedFromAProgramInATerminalHasTheTerminalAsHost) {
    if (!fs::exists("/usr/bin/xterm")) GTEST_SKIP() << "xterm is not installed (scripts/setup installs it)";
    const fs::path systemEntries = "/usr/share/applications";
    const fs::path xtermEntry = systemEntries / "debian-xterm.desktop";
    if (!fs::exists(xtermEntry)) GTEST_SKIP() << "xterm's package installed no " << xtermEntry;
    if (const auto& skip = velko::agent::test::XServer::shared().skipReason()) GTEST_SKIP() << *skip;
    TempDir dir;
    fs::create_directories(dir.path / "applications");
    velko::test::writeFile((dir.path / "applications" / "nvim.desktop").string(), shippedEntry("nvim.desktop"));
    fs::copy_file("/usr/bin/sleep", dir.path / "claude");
    const std::string claude = (dir.path / "claude").string();
    // Neovim here is a shell named nvim that starts the session as Neovim's :terminal would.
    fs::copy_file("/usr/bin/bash", dir.path / "nvim");

    struct Case {
        std::string project;
        std::vector<std::string> editor;
    };
    std::vector<Case> cases = {{"in-nvim", {(dir.path / "nvim").string(), "-c", "\"$0\" 100; :", claude}}};
    if (fs::exists("/usr/bin/vim") && fs::exists(systemEntries / "vim.desktop"))
        cases.push_back({"in-vim", {"/usr/bin/vim", "-u", "NONE", "-N", "-c", "!" + claude + " 100"}});

    velko::platform::dispatch::ManualMainQueue main;
    velko::agent::LocalAgentScanner scanner(
        main, std::make_shared<velko::platform::workspace::LinuxWorkspace>(
                  velko::platform::workspace::LinuxWorkspace::Options{
                      {(dir.path / "applications").string(), systemEntries.string()}, {}}));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.editor.front());
        fs::create_directories(dir.path / c.project);
        // xterm -> bash -> the editor -> the session.
        std::vector<std::string> argv = {"/usr/bin/xterm", "-e", "/usr/bin/bash", "-c", "\"$@\"; :", "bash"};
        argv.insert(argv.end(), c.editor.begin(), c.editor.end());
        Child terminal(argv, dir.path / c.project);
        ASSERT_GT(terminal.pid, 0);
        // A scan can see the session before the terminal is among the running applications.
        ASSERT_TRUE(scanUntil(scanner, main, [&](const std::vector<LocalAgent>& agents) {
            const auto* session = sessionIn(agents, c.project);
            return session && session->host;
        })) << "no session with a host under the terminal";
        const LocalAgent* session = sessionIn(scanner.agents.get(), c.project);
        EXPECT_EQ(session->host, (SessionHost{terminal.pid, "XTerm", xtermEntry.string()}));
    }
}

// Real sessions under the programs a Debian desktop runs them from, with the entries and links
// of /usr/bin and /etc/alternatives laid out as the packages install them (programs are copies of
// bash and dash standing in under their names):
// - a session started through sh -c in a terminal (as npm runs scripts), while Emacs's client
//   entry runs sh -c too: the terminal is the host, not the shell (sh is dash on Debian);
// - a session started from vim in that terminal, with vim-gtk3's alternatives making vim and
//   gvim both vim.gtk3: the terminal is the host, not GVim;
// - a session started from GVim: GVim is the host;
// - a session in the editor a person once picked as a custom "Open With" command (the desktop's
//   hidden userapp entry in the user's folder): the editor's own entry is the host.
// The terminal has a settings entry beside its own, which is not the host either.
TEST(ProcessTableLive, SessionsHaveTheApplicationTheyRunInAsHostAsDebianInstallsThem) {
    TempDir dir;
    const velko::test::DebianLayout debian(dir.path / "root");
    const std::string bin = debian.bin().string();
    debian.program("usr/bin/dash", "/usr/bin/dash");
    debian.link("sh", "dash");
    debian.program("usr/bin/vim.gtk3", "/usr/bin/bash");
    for (const char* name : {"vim", "gvim"}) debian.alternative(name, "vim.gtk3");
    debian.program("usr/bin/xfce4-terminal", "/usr/bin/bash");
    const std::string code = debian.program("usr/share/code/code", "/usr/bin/bash").string();
    debian.link("code", "../share/code/code");
    for (const char* file : {"emacsclient.desktop", "gvim.desktop", "vim.desktop", "xfce4-terminal.desktop",
                             "xfce4-terminal-settings.desktop", "code.desktop", "code-url-handler.desktop"})
        debian.install(debian.applications(), file, shippedEntry(file));
    for (const char* file : {"userapp-code-IT9W03.desktop", "userapp-gvim-EHHX03.desktop"})
        debian.install(debian.userApplications(), file, shippedEntry(file));
    fs::copy_file("/usr/bin/sleep", dir.path / "claude");
    const std::string claude = (dir.path / "claude").string();

    // Each session in a project folder of its own, named after this test's folder: tests beside
    // it run sessions of their own.
    const std::string terminal = bin + "/xfce4-terminal";
    const std::vector<std::string> inTerminal = {terminal, "-c", "\"$@\"; :", "xfce4-terminal"};
    const auto then = [](std::vector<std::string> first, const std::vector<std::string>& rest) {
        first.insert(first.end(), rest.begin(), rest.end());
        return first;
    };
    struct Case {
        std::string what, project;
        std::vector<std::string> argv;
        std::string host;
        fs::path entry;
    };
    const std::string tag = dir.path.filename().string();
    const Case cases[] = {
        {"sh -c in a terminal", tag + "-shell", then(inTerminal, {bin + "/sh", "-c", claude + " 100; :"}),
         "Xfce Terminal", debian.applications() / "xfce4-terminal.desktop"},
        {"vim in a terminal", tag + "-vim", then(inTerminal, {bin + "/vim", "-c", "\"$0\" 100; :", claude}),
         "Xfce Terminal", debian.applications() / "xfce4-terminal.desktop"},
        {"GVim",
         tag + "-gvim",
         {bin + "/gvim", "-c", "\"$0\" 100; :", claude},
         "GVim",
         debian.applications() / "gvim.desktop"},
        {"the editor picked with Open With",
         tag + "-code",
         {code, "-c", "\"$0\" 100; :", claude},
         "Visual Studio Code",
         debian.applications() / "code.desktop"},
    };
    std::vector<std::unique_ptr<Child>> running;
    for (const Case& c : cases) {
        fs::create_directories(dir.path / c.project);
        running.push_back(std::make_unique<Child>(c.argv, dir.path / c.project, true));
        ASSERT_GT(running.back()->pid, 0) << c.what;
    }

    velko::platform::dispatch::ManualMainQueue main;
    velko::platform::workspace::LinuxWorkspace::Options options{
        {debian.userApplications().string(), debian.applications().string()},
        velko::agent::LocalAgentScanner::linuxDesktopIdentifiers()};
    options.programSearchPath = {bin};
    velko::agent::LocalAgentScanner scanner(
        main, std::make_shared<velko::platform::workspace::LinuxWorkspace>(std::move(options)));
    // A scan can see a session before the application around it is among the running ones.
    const bool hosted = scanUntil(scanner, main, [&](const std::vector<LocalAgent>& agents) {
        return std::all_of(std::begin(cases), std::end(cases), [&](const Case& c) {
            const auto* session = sessionIn(agents, c.project);
            return session && session->host;
        });
    });
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.what);
        const LocalAgent* session = sessionIn(scanner.agents.get(), c.project);
        ASSERT_NE(session, nullptr) << "no session";
        EXPECT_EQ(session->host, (SessionHost{running[i]->pid, c.host, c.entry.string()}));
    }
    EXPECT_TRUE(hosted) << "a session had no host";
}

TEST(ProcessTableLive, ProcessesExitingDuringScansAreSkipped) {
    TempDir dir;
    fs::copy_file("/usr/bin/true", dir.path / "claude");
    std::vector<pid_t> started;
    std::atomic<bool> stop{false};
    std::thread churn([&] {
        // Short-lived agent processes that come and go while the scans run.
        for (int i = 0; i < 200 && !stop; ++i) {
            Child c({(dir.path / "claude").string()}, dir.path);
            if (c.pid > 0) ::waitpid(c.pid, nullptr, 0);
            c.pid = -1;
        }
    });
    ProcessTable::CPUMap cpu;
    for (int i = 0; i < 20; ++i) {
        auto r = ProcessTable::agents(cpu, {}, {}, 0.1);
        cpu = r.cpu;
        for (const auto& a : r.agents) EXPECT_GE(a.pid, 1);
    }
    stop = true;
    churn.join();
}

TEST(ProcessTableLive, ListsAndReadsThisProcess) {
    const auto all = ProcessTable::allPIDs();
    EXPECT_NE(std::find(all.begin(), all.end(), getpid()), all.end());
    EXPECT_TRUE(std::all_of(all.begin(), all.end(), [](std::int32_t p) { return p > 0; }));
    auto args = ProcessTable::arguments(getpid());
    ASSERT_FALSE(args.empty());
    EXPECT_NE(args[0].find("ProcessTableTests"), std::string::npos);
    EXPECT_TRUE(ProcessTable::arguments(0x7FFFFFF0).empty());
}

}  // namespace
