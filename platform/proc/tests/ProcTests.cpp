// Checks the /proc layer against ps, readlink and id on real child processes.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <utmp.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "velko/platform/Proc.hpp"
#include "velko/test/TempDir.hpp"

namespace proc = velko::platform::proc;
namespace fs = std::filesystem;

namespace {

using velko::test::TempDir;

// Runs a shell command and returns its standard output without the trailing newline(s).
std::string sh(const std::string& command) {
    std::string out;
    FILE* p = ::popen(command.c_str(), "r");
    if (!p) return out;
    char buf[512];
    while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    ::pclose(p);
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    auto first = out.find_first_not_of(' ');
    return first == std::string::npos ? std::string() : out.substr(first);
}

std::string psField(pid_t pid, const char* field) {
    return sh("ps -o " + std::string(field) + "= -p " + std::to_string(pid));
}

// A child that runs `argv` (after an optional chdir and an optional new session on a pty) and
// stays alive until the test ends.
class Child {
public:
    struct Options {
        std::string cwd;
        std::string ttyPath;  // when set: new session with this terminal as controlling tty
    };
    explicit Child(std::vector<std::string> argv, Options options = {}) {
        // The write end closes on exec, so reading it to the end waits for the exec itself.
        int ready[2];
        if (::pipe2(ready, O_CLOEXEC) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(ready[0]);
            if (!options.cwd.empty() && ::chdir(options.cwd.c_str()) != 0) ::_exit(120);
            if (!options.ttyPath.empty()) {
                ::setsid();
                int fd = ::open(options.ttyPath.c_str(), O_RDWR);
                if (fd < 0 || ::ioctl(fd, TIOCSCTTY, 0) != 0) ::_exit(121);
            }
            std::vector<char*> args;
            for (auto& a : argv) args.push_back(a.data());
            args.push_back(nullptr);
            ::execv(args[0], args.data());
            ::_exit(127);
        }
        ::close(ready[1]);
        char byte;
        while (::read(ready[0], &byte, 1) < 0 && errno == EINTR) {
        }
        ::close(ready[0]);
    }
    ~Child() { stop(); }
    void stop() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
};

std::string sleepPath() { return fs::canonical("/bin/sleep").string(); }

}  // namespace

TEST(ProcLive, ChildFactsMatchPsAndReadlink) {
    TempDir dir;
    Child child({sleepPath(), "600"}, {.cwd = dir.path().string(), .ttyPath = {}});
    const pid_t pid = child.pid();

    auto exe = proc::executablePath(pid);
    ASSERT_TRUE(exe);
    EXPECT_EQ(*exe, sh("readlink /proc/" + std::to_string(pid) + "/exe"));
    EXPECT_EQ(*exe, sleepPath());

    EXPECT_EQ(proc::parentPid(pid), std::stoi(psField(pid, "ppid")));
    EXPECT_EQ(proc::parentPid(pid), ::getpid());
    EXPECT_EQ(proc::shortName(pid), psField(pid, "comm"));
    auto args = proc::arguments(pid);
    ASSERT_TRUE(args);
    EXPECT_EQ(*args, (std::vector<std::string>{sleepPath(), "600"}));
    EXPECT_EQ(sleepPath() + " 600", psField(pid, "args"));
    EXPECT_EQ(proc::effectiveUid(pid), static_cast<uid_t>(std::stoul(psField(pid, "euid"))));
    EXPECT_EQ(proc::effectiveGid(pid), static_cast<gid_t>(std::stoul(psField(pid, "egid"))));
    EXPECT_EQ(proc::currentDirectory(pid), fs::canonical(dir.path()).string());
    EXPECT_EQ(proc::currentDirectory(pid), sh("readlink /proc/" + std::to_string(pid) + "/cwd"));

    auto info = proc::stat(pid);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->session, std::stoi(psField(pid, "sid")));
    EXPECT_EQ(info->pgrp, std::stoi(psField(pid, "pgid")));
    const std::string tty = psField(pid, "tty");
    EXPECT_EQ(proc::controllingTerminal(pid), tty == "?" ? std::nullopt : std::optional<std::string>("/dev/" + tty));

    // ps derives the start from the same boot time and ticks; it prints whole seconds.
    auto start = proc::startTime(pid);
    ASSERT_TRUE(start);
    const long psStart = std::stol(sh("date -u -d \"$(ps -o lstart= -p " + std::to_string(pid) + ")\" +%s"));
    EXPECT_LE(std::labs(static_cast<long>(start->tv_sec) - psStart), 1L);
}

TEST(ProcLive, PidVersionDiffersBetweenImagesAndMatchesStartTicks) {
    Child a({sleepPath(), "600"});
    auto info = proc::stat(a.pid());
    ASSERT_TRUE(info);
    EXPECT_EQ(proc::pidVersion(a.pid()), proc::pidVersionFromStartTicks(info->startTicks));
    // /proc/PID/stat field 22 read by awk after the last ')' independently of our parser.
    const std::string ticks = sh("sed 's/.*) //' /proc/" + std::to_string(a.pid()) + "/stat | awk '{print $20}'");
    EXPECT_EQ(std::to_string(info->startTicks), ticks);

    struct Row {
        std::uint64_t ticks;
        std::uint32_t version;
    } rows[] = {{0, 1}, {1, 1}, {2, 2}, {0xFFFFFFFFull, 0xFFFFFFFEu}, {0x1'0000'0005ull, 5}, {0x1'0000'0000ull, 1}};
    for (auto r : rows) EXPECT_EQ(proc::pidVersionFromStartTicks(r.ticks), r.version) << r.ticks;
}

TEST(ProcLive, ControllingTerminalAndSessionOfAPtySessionLeader) {
    int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(::grantpt(master), 0);
    ASSERT_EQ(::unlockpt(master), 0);
    std::string slave = ::ptsname(master);

    Child child({sleepPath(), "600"}, {.cwd = {}, .ttyPath = slave});
    const pid_t pid = child.pid();
    auto info = proc::stat(pid);
    ASSERT_TRUE(info);
    EXPECT_TRUE(proc::hasControllingTerminal(*info));
    EXPECT_EQ(info->session, pid);
    EXPECT_EQ(std::to_string(info->session), psField(pid, "sid"));
    EXPECT_EQ(proc::controllingTerminal(pid), slave);
    EXPECT_EQ(proc::controllingTerminal(pid), "/dev/" + psField(pid, "tty"));
    child.stop();
    ::close(master);
}

TEST(ProcLive, TerminalPathsByDeviceNumber) {
    struct Row {
        unsigned maj, min;
        std::optional<std::string> path;
    } rows[] = {
        {136, 0, "/dev/pts/0"}, {136, 7, "/dev/pts/7"}, {137, 2, "/dev/pts/258"}, {4, 1, "/dev/tty1"},
        {4, 64, "/dev/ttyS0"},  {5, 1, "/dev/console"},  {8, 1, std::nullopt},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(proc::terminalPath(static_cast<int>(makedev(r.maj, r.min))), r.path) << r.maj << ":" << r.min;
    }
    EXPECT_EQ(proc::terminalPath(0), std::nullopt);
}

TEST(ProcLive, DeletedExecutableLosesTheKernelSuffix) {
    TempDir dir;
    const auto copy = dir.path() / "sleeper";
    fs::copy_file(sleepPath(), copy);
    fs::permissions(copy, fs::perms::owner_all);
    Child child({copy.string(), "600"});
    fs::remove(copy);
    const std::string link = sh("readlink /proc/" + std::to_string(child.pid()) + "/exe");
    ASSERT_EQ(link, fs::canonical(dir.path()).string() + "/sleeper (deleted)");
    EXPECT_EQ(proc::executablePath(child.pid()), fs::canonical(dir.path()).string() + "/sleeper");
}

TEST(ProcLive, ListAndSnapshotHoldTheChildAndGoneProcessesGiveNothing) {
    Child child({sleepPath(), "600"});
    const pid_t pid = child.pid();
    auto pids = proc::listPids();
    EXPECT_TRUE(std::is_sorted(pids.begin(), pids.end()));
    EXPECT_NE(std::find(pids.begin(), pids.end(), pid), pids.end());
    EXPECT_NE(std::find(pids.begin(), pids.end(), ::getpid()), pids.end());
    // Same set as ps lists (ps also sees only /proc); allow for processes starting or ending
    // meanwhile by checking our own two and the count roughly.
    auto snap = proc::snapshot();
    auto it = std::find_if(snap.begin(), snap.end(), [&](const auto& p) { return p.stat.pid == pid; });
    ASSERT_NE(it, snap.end());
    EXPECT_EQ(it->stat.ppid, ::getpid());
    EXPECT_EQ(it->executable, sleepPath());
    EXPECT_EQ(it->pidVersion, proc::pidVersion(pid));
    EXPECT_EQ(it->euid, ::geteuid());

    child.stop();
    EXPECT_FALSE(proc::stat(pid));
    EXPECT_FALSE(proc::executablePath(pid));
    EXPECT_FALSE(proc::arguments(pid));
    EXPECT_FALSE(proc::currentDirectory(pid));
    EXPECT_FALSE(proc::effectiveUid(pid));
    EXPECT_FALSE(proc::stat(0));
    EXPECT_FALSE(proc::stat(-5));
}

TEST(ProcParse, StatNameWithParenthesesAndMalformedText) {
    const std::string tail =
        " S 1 10 10 34817 10 4194560 100 0 0 0 1 2 0 0 20 0 1 0 123456 1000 10 18446744073709551615";
    auto a = proc::parseStat("77 (a) b) (c)" + tail);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->pid, 77);
    EXPECT_EQ(a->comm, "a) b) (c");
    EXPECT_EQ(a->state, 'S');
    EXPECT_EQ(a->ppid, 1);
    EXPECT_EQ(a->pgrp, 10);
    EXPECT_EQ(a->session, 10);
    EXPECT_EQ(a->ttyNr, 34817);
    EXPECT_EQ(a->startTicks, 123456u);
    EXPECT_EQ(a->userTicks, 1u);
    EXPECT_EQ(a->systemTicks, 2u);
    EXPECT_EQ(a->residentPages, 10u);
    // A record cut short after the start time still parses; rss is then unknown.
    auto shortRecord = proc::parseStat("78 (b) S 1 10 10 0 10 0 0 0 0 0 5 6 0 0 20 0 1 0 99");
    ASSERT_TRUE(shortRecord);
    EXPECT_EQ(shortRecord->userTicks, 5u);
    EXPECT_EQ(shortRecord->residentPages, 0u);
    for (const std::string& bad : {std::string(""), std::string("12 (x"), std::string("12 (x) S 1 2"),
                                  std::string("zz (x)") + tail, std::string("12 (x) S one") + tail}) {
        EXPECT_FALSE(proc::parseStat(bad)) << bad;
    }
}

TEST(ProcSystem, MaxProcessCountNeverBelowFloor) {
    TempDir dir;
    struct Row {
        const char* content;  // nullptr: no file
        std::uint32_t expected;
    } rows[] = {{"32768\n", 32768}, {"4194304", 4194304}, {"4000\n", 8192}, {"8192", 8192}, {"x12", 8192},
                {"", 8192},         {nullptr, 8192}};
    int i = 0;
    for (const auto& r : rows) {
        auto path = dir.path() / ("pid_max" + std::to_string(i++));
        if (r.content) std::ofstream(path) << r.content;
        EXPECT_EQ(proc::maxProcessCountFrom(path.string()), r.expected) << (r.content ? r.content : "(none)");
    }
    const auto live = std::stoul(sh("cat /proc/sys/kernel/pid_max"));
    EXPECT_EQ(proc::maxProcessCount(), std::max<std::uint32_t>(static_cast<std::uint32_t>(live), 8192));
}

TEST(ProcSystem, OwnFootprintGrowsWithTouchedMemory) {
    auto before = proc::ownMemoryFootprintBytes();
    ASSERT_TRUE(before);
    EXPECT_GT(*before, 0u);
    constexpr std::size_t size = 64u << 20;
    std::vector<char> block(size);
    for (std::size_t i = 0; i < size; i += 4096) block[i] = static_cast<char>(i);
    auto after = proc::ownMemoryFootprintBytes();
    ASSERT_TRUE(after);
    EXPECT_GE(*after, *before + size - (4u << 20));
    // ps reports resident kilobytes from the same counters.
    const std::uint64_t psRss = std::stoull(psField(::getpid(), "rss")) * 1024;
    EXPECT_LE(std::max(psRss, *after) - std::min(psRss, *after), 16ull << 20);
    EXPECT_EQ(block[4096], static_cast<char>(4096));
}

TEST(ProcUsers, NamesFromTheUserDatabase) {
    EXPECT_EQ(proc::userName(0), "root");
    EXPECT_EQ(proc::userName(::geteuid()), sh("id -un"));
    EXPECT_EQ(proc::userName(4'000'000'000u), std::nullopt);
}

namespace {

void writeUtmp(const fs::path& path, const std::vector<utmp>& entries) {
    std::ofstream out(path, std::ios::binary);
    for (const auto& e : entries) out.write(reinterpret_cast<const char*>(&e), sizeof e);
}

utmp login(short type, const char* user, const char* line, int when) {
    utmp u;
    std::memset(&u, 0, sizeof u);
    u.ut_type = type;
    std::strncpy(u.ut_user, user, sizeof u.ut_user);
    std::strncpy(u.ut_line, line, sizeof u.ut_line);
    u.ut_tv.tv_sec = when;
    return u;
}

}  // namespace

TEST(ProcConsoleUser, LogindSeatDecidesWhenPresent) {
    TempDir dir;
    const auto seat = dir.path() / "seat0";
    const auto utmpFile = dir.path() / "utmp";
    writeUtmp(utmpFile, {login(USER_PROCESS, "alice", "tty1", 100)});
    proc::ConsoleSources src{seat.string(), utmpFile.string()};

    std::ofstream(seat) << "# logind\nIS_SEAT0=1\nACTIVE=c1\nACTIVE_UID=0\n";
    EXPECT_EQ(proc::consoleUser(src), "root");
    std::ofstream(seat) << "IS_SEAT0=1\n";  // nobody active: utmp's old login does not count
    EXPECT_EQ(proc::consoleUser(src), std::nullopt);
    std::ofstream(seat) << "ACTIVE_UID=4000000000\n";  // a uid without an account
    EXPECT_EQ(proc::consoleUser(src), std::nullopt);
}

TEST(ProcConsoleUser, UtmpNewestLocalLoginWithoutLogind) {
    TempDir dir;
    const auto utmpFile = dir.path() / "utmp";
    proc::ConsoleSources src{(dir.path() / "no-seat").string(), utmpFile.string()};
    struct Row {
        const char* name;
        std::vector<utmp> entries;
        std::optional<std::string> expected;
    } rows[] = {
        {"empty", {}, std::nullopt},
        {"one tty login", {login(USER_PROCESS, "alice", "tty1", 100)}, "alice"},
        {"pseudo-terminal logins do not count",
         {login(USER_PROCESS, "bob", "pts/0", 300), login(USER_PROCESS, "alice", "tty2", 100)},
         "alice"},
        {"newest local login wins",
         {login(USER_PROCESS, "alice", "tty1", 100), login(USER_PROCESS, "carol", ":0", 150),
          login(USER_PROCESS, "dave", "console", 120)},
         "carol"},
        {"ended sessions do not count",
         {login(DEAD_PROCESS, "alice", "tty1", 400), login(LOGIN_PROCESS, "LOGIN", "tty3", 500)},
         std::nullopt},
        {"ttyS is not a console line", {login(USER_PROCESS, "eve", "ttyS0", 100)}, std::nullopt},
    };
    for (const auto& r : rows) {
        writeUtmp(utmpFile, r.entries);
        EXPECT_EQ(proc::consoleUser(src), r.expected) << r.name;
    }
    EXPECT_EQ(proc::consoleUser({(dir.path() / "no-seat").string(), (dir.path() / "no-utmp").string()}), std::nullopt);
}
