#include "ColdStart.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>

#include <gtest/gtest.h>

#include "KernelPolicyEngine.hpp"
#include "TrackedPIDSet.hpp"
#include "velko/test/TempDir.hpp"
#include "velko/platform/Log.hpp"
#include "velko/platform/Proc.hpp"

namespace velko::endpoint {
namespace {

// A child running a copy of /bin/sleep at `path`.
class Sleeper {
public:
    explicit Sleeper(const std::string& path) {
        pid_ = ::fork();
        if (pid_ == 0) {
            ::execl(path.c_str(), path.c_str(), "600", static_cast<char*>(nullptr));
            ::_exit(127);
        }
    }
    ~Sleeper() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
};

std::string installSleep(const test::TempDir& dir, const std::string& relative) {
    const std::filesystem::path target = dir.file(relative);
    std::filesystem::create_directories(target.parent_path());
    std::filesystem::copy_file("/bin/sleep", target);
    std::filesystem::permissions(target, std::filesystem::perms::owner_all);
    return target.string();
}

// Waits until the child runs the new image (the exec has happened).
bool runsImage(pid_t pid, const std::string& path) {
    for (int i = 0; i < 30000; ++i) {  // a safety net: a loaded machine can take seconds
        std::error_code ec;
        if (std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).string() == path) return true;
        ::usleep(1000);
    }
    return false;
}

TEST(ColdStartRealProcesses, FindsARunningAgentByItsPathAndNotAnOrdinaryProcess) {
    test::TempDir dir;
    const std::string agentPath = installSleep(dir, "Cursor.app/Contents/MacOS/Cursor");
    const std::string plainPath = installSleep(dir, "bin/worker");
    Sleeper agent(agentPath), plain(plainPath);
    ASSERT_TRUE(runsImage(agent.pid(), agentPath));
    ASSERT_TRUE(runsImage(plain.pid(), plainPath));

    auto tracked = std::make_shared<TrackedPIDSet>(8192);
    ProcessTracker tracker;
    tracker.setMirror(tracked);
    platform::log::CaptureSink sink;
    EXPECT_GE(ColdStart::enumerate(tracker), 1);

    const ProcessKey key{agent.pid(), 0};
    ASSERT_TRUE(tracker.info(key));
    EXPECT_EQ(tracker.info(key)->platform, "cursor");
    EXPECT_EQ(tracker.info(key)->parentKey, key);
    EXPECT_TRUE(tracked->contains(agent.pid()));
    EXPECT_FALSE(tracker.isWatched(plain.pid()));
    EXPECT_TRUE(sink.contains("cold-start register pid=" + std::to_string(agent.pid()) + " platform=cursor path=" +
                              agentPath));

    // A second scan with the same processes running changes nothing. It reads the real process
    // table but looks at these two processes only: agent look-alikes of tests running beside this
    // one come and go on the host meanwhile.
    const std::size_t count = tracker.count();
    ColdStart::ProcessSource ours = ColdStart::ProcessSource::system();
    ours.listPIDs = [&] { return std::vector<std::int32_t>{agent.pid(), plain.pid()}; };
    EXPECT_EQ(ColdStart::enumerate(tracker, ours), 1);
    EXPECT_EQ(tracker.count(), count);
}

// A session started before the extension, as most agent command-line tools run on Linux: an
// interpreter running the agent's script. The scan reads the real /proc/PID/cmdline.
TEST(ColdStartRealProcesses, FindsAnAgentScriptUnderARealInterpreterByItsArguments) {
    if (::access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "no /usr/bin/python3";
    test::TempDir home("velko-home");
    // Started from the home folder by a relative path, so that the temporary folder's random name
    // (which could hold another row's name) is not among the arguments.
    const std::string script = ".local/share/uv/tools/aider-chat/bin/aider";
    std::filesystem::create_directories(std::filesystem::path(home.file(script)).parent_path());
    test::writeFile(home.file(script), "import time\ntime.sleep(600)\n");
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::chdir(home.str().c_str()) != 0) ::_exit(126);
        ::execl("/usr/bin/python3", "/usr/bin/python3", script.c_str(), "--yes-always", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    struct Reap {
        pid_t pid;
        ~Reap() {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    } reap{pid};
    // Until the new image runs with its arguments in place.
    bool started = false;
    for (int i = 0; i < 30000 && !started; ++i) {  // a safety net: a loaded machine can take seconds
        const auto args = platform::proc::arguments(pid);
        started = args && args->size() == 3 && (*args)[1] == script;
        if (!started) ::usleep(1000);
    }
    ASSERT_TRUE(started);

    ColdStart::ProcessSource ours = ColdStart::ProcessSource::system();
    ours.listPIDs = [&] { return std::vector<std::int32_t>{pid}; };
    ProcessTracker tracker;
    EXPECT_EQ(ColdStart::enumerate(tracker, ours), 1);
    EXPECT_EQ(tracker.platform(ProcessKey{pid, 0}), "aider");
    EXPECT_EQ(ours.arguments(pid), (std::vector<std::string>{"/usr/bin/python3", script, "--yes-always"}));
}

TEST(ColdStartRealProcesses, ListsThisProcessAndItsChildren) {
    const auto pids = ColdStart::listPIDs();
    EXPECT_NE(std::find(pids.begin(), pids.end(), ::getpid()), pids.end());
    EXPECT_NE(std::find(pids.begin(), pids.end(), 1), pids.end());
}

// A process table of our own making.
ColdStart::ProcessSource fakeSource(std::vector<std::int32_t> pids, std::map<std::int32_t, std::string> paths,
                                    std::set<std::int32_t> trustedFiles = {},
                                    std::map<std::int32_t, std::vector<std::string>> arguments = {}) {
    ColdStart::ProcessSource s;
    s.listPIDs = [pids] { return pids; };
    s.path = [paths](std::int32_t pid) -> std::optional<std::string> {
        const auto it = paths.find(pid);
        if (it == paths.end()) return std::nullopt;
        return it->second;
    };
    s.arguments = [arguments](std::int32_t pid) {
        const auto it = arguments.find(pid);
        return it == arguments.end() ? std::vector<std::string>{} : it->second;
    };
    s.isVelkoExecutable = [trustedFiles](std::int32_t pid, const std::string& path) {
        return isVelkoOwnBinary(path) && trustedFiles.contains(pid);
    };
    return s;
}

TEST(ColdStartScan, PathAndArgumentRulesAndSkippedPidsStillCounted) {
    ProcessTracker tracker;
    platform::log::CaptureSink sink;
    const auto source = fakeSource({0, -5, 10, 11, 12, 13, 14, 15, 16},
                                   {{10, "/Applications/Cursor.app/Contents/MacOS/Cursor"},
                                    {11, "/usr/local/bin/node"},
                                    {12, "/Applications/Vendor Tool.app/x"},  // signed by a vendor, unknown path
                                    {13, "/Users/u/.claude/local/claude"},
                                    {15, "/usr/bin/node"},  // 14 exited before its path was read
                                    {16, "/usr/bin/python3.11"}},
                                   {},
                                   {{11, {"node", "/home/u/p/server.js"}},  // an interpreter with a project's script
                                    {15, {"node", "/usr/local/bin/gemini"}},  // an agent's node script
                                    {16, {"/usr/bin/python3", "/home/u/.local/bin/aider", "--yes"}}});
    EXPECT_EQ(ColdStart::enumerate(tracker, source), 4);
    EXPECT_EQ(tracker.platform(ProcessKey{10, 0}), "cursor");
    EXPECT_EQ(tracker.platform(ProcessKey{13, 0}), "claude-code");
    EXPECT_EQ(tracker.platform(ProcessKey{15, 0}), "gemini-cli");
    EXPECT_EQ(tracker.platform(ProcessKey{16, 0}), "aider");
    EXPECT_FALSE(tracker.isWatched(11));
    EXPECT_FALSE(tracker.isWatched(12));
    EXPECT_TRUE(sink.contains("cold-start register pid=15 platform=gemini-cli path=/usr/bin/node"));
    EXPECT_TRUE(sink.contains("cold-start enumeration complete: 4 agent processes registered (scanned 9 pids)"));

    // A source that cannot give arguments judges by the path alone.
    ColdStart::ProcessSource pathsOnly = source;
    pathsOnly.arguments = nullptr;
    ProcessTracker byPath;
    EXPECT_EQ(ColdStart::enumerate(byPath, pathsOnly), 2);
    EXPECT_FALSE(byPath.isWatched(15));

    platform::log::CaptureSink empty;
    EXPECT_EQ(ColdStart::enumerate(tracker, fakeSource({}, {})), 0);
    EXPECT_TRUE(empty.contains("cold-start enumeration complete: 0 agent processes registered (scanned 0 pids)"));
}

TEST(ColdStartScan, OwnProgramsNeedTheirPathAndATrustedFile) {
    const auto source = fakeSource({20, 21, 22, 23},
                                   {{20, "/usr/local/bin/velko"},
                                    {21, "/usr/local/bin/velko-proxy"},  // a file an agent placed there
                                    {22, "/tmp/velko"},
                                    {23, "/usr/local/bin/node"}},
                                   {20, 22, 23});
    EXPECT_EQ(ColdStart::velkoPIDs(source), (std::set<std::int32_t>{20}));
    EXPECT_TRUE(ColdStart::velkoPIDs(fakeSource({}, {})).empty());
}

// The file a test installs as the product's program: whatever path of ours is asked for.
std::string gInstalledHere;
std::optional<ExecutableFileFacts> installedHere(const char*, std::size_t) {
    return executableFileFacts(gInstalledHere);
}

TEST(ColdStartRealProcesses, OwnProgramTestReadsTheRunningImagesFile) {
    // The path is given as the product's; the answer then rests on the file behind the running
    // image: a copy writable by others never counts, a root-owned, singly linked one does, and
    // only when it is the file installed at that path.
    test::TempDir dir;
    const std::string path = installSleep(dir, "bin/velko-copy");
    gInstalledHere = path;
    std::filesystem::permissions(path, std::filesystem::perms(0777));
    Sleeper loose(path);
    ASSERT_TRUE(runsImage(loose.pid(), path));
    const auto source = ColdStart::ProcessSource::system(installedHere);
    EXPECT_FALSE(source.isVelkoExecutable(loose.pid(), "/usr/local/bin/velko"));

    std::filesystem::permissions(path, std::filesystem::perms(0755));
    EXPECT_EQ(source.isVelkoExecutable(loose.pid(), "/usr/local/bin/velko"), ::geteuid() == 0);
    EXPECT_FALSE(source.isVelkoExecutable(loose.pid(), path));  // not one of our paths

    // Another file installed at the path (the running image is a copy elsewhere): not ours.
    const std::string other = installSleep(dir, "bin/velko-installed");
    gInstalledHere = other;
    EXPECT_FALSE(source.isVelkoExecutable(loose.pid(), "/usr/local/bin/velko"));
    gInstalledHere = path;

    std::filesystem::create_hard_link(path, dir.file("bin/second-link"));
    EXPECT_FALSE(source.isVelkoExecutable(loose.pid(), "/usr/local/bin/velko"));
}

}  // namespace
}  // namespace velko::endpoint
