// The permission responder on the real kernel: real processes opening and executing files on a
// tmpfs that this test process mounts in a mount namespace of its own, so that no mark ever
// reaches another filesystem. Every wait has a deadline; a responder that hangs fails the test
// (and ctest's time limit ends it).
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/fanotify.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "PermissionResponder.hpp"
#include "velko/test/Sanitizers.hpp"

namespace fs = std::filesystem;
using namespace velko::platform::es::permission;
using Clock = std::chrono::steady_clock;

namespace {

// Why this process cannot hold permission events, or empty when it can (decided in main, before
// any thread exists, because a mount namespace of our own can only be made then).
std::string gCannot;

std::string isolate() {
    if (::geteuid() != 0) return "needs root (fanotify permission events and a private tmpfs)";
    if (::unshare(CLONE_NEWNS) != 0) return std::string("unshare(CLONE_NEWNS): ") + std::strerror(errno);
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return std::string("making / private: ") + std::strerror(errno);
    const int probe = ::fanotify_init(FAN_CLASS_CONTENT, O_RDONLY);
    if (probe < 0) return std::string("fanotify permission groups refused: ") + std::strerror(errno);
    ::close(probe);
    return {};
}

void writeFile(const fs::path& path, const std::string& text, fs::perms mode = fs::perms::owner_read | fs::perms::owner_write) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
    fs::permissions(path, mode | fs::perms::group_read | fs::perms::others_read);
}

// Waits for a child; its exit status, or -1 (and the child killed) after `seconds`.
int waitChild(pid_t pid, double seconds = 20.0) {
    const auto until = Clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
        int status = 0;
        const pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        if (Clock::now() > until) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

// A child that opens `path` and exits 0, or with the open's errno. Children never keep what this
// process has open: a copy of a group's descriptor would keep the group (and its held events).
pid_t spawnOpener(const std::string& path) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::closefrom(3);  // a copy of the group's descriptor would keep the group alive
        const int fd = ::open(path.c_str(), O_RDONLY);
        ::_exit(fd >= 0 ? 0 : errno);
    }
    return pid;
}

// A child that runs `argv` and exits with its status, or with exec's errno when it cannot.
pid_t spawnExec(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::closefrom(3);
        ::execv(argv[0], argv.data());
        ::_exit(errno);
    }
    return pid;
}

// What the sink saw, and how it answers: deny under a "denied" folder, or hold everything.
struct Sink {
    struct Seen {
        HeldEvent::Kind kind;
        pid_t pid;
        std::string path;
        ino_t ino;
        std::optional<ExecRequest> exec;
    };
    std::mutex mu;
    std::condition_variable changed;
    std::vector<Seen> seen;
    std::vector<std::shared_ptr<HeldEvent>> holding;
    bool hold = false;

    PermissionResponder::Sink callback() {
        return [this](std::shared_ptr<HeldEvent> event) {
            std::lock_guard lock(mu);
            seen.push_back({event->kind(), event->pid(), event->path(), event->stat().st_ino, event->exec()});
            if (hold) holding.push_back(event);
            else event->answer(event->path().find("/denied/") == std::string::npos);
            changed.notify_all();
        };
    }
    void holdEverything() {
        std::lock_guard lock(mu);
        hold = true;
    }
    bool waitFor(std::size_t count, double seconds = 20.0) {
        std::unique_lock lock(mu);
        return changed.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return seen.size() >= count; });
    }
    std::vector<Seen> of(const std::string& path) {
        std::lock_guard lock(mu);
        std::vector<Seen> out;
        for (const auto& s : seen)
            if (s.path == path) out.push_back(s);
        return out;
    }
};

class PermissionResponderTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!gCannot.empty()) GTEST_SKIP() << gCannot;
        char tmpl[] = "/tmp/velko-permission-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        ASSERT_EQ(::mount("tmpfs", root_.c_str(), "tmpfs", 0, "size=64m,mode=0755"), 0) << std::strerror(errno);
        mounted_ = true;
        writeFile(root_ / "work/ok.txt", "fine\n");
        writeFile(root_ / "work/denied/secret.txt", "secret\n");
    }
    void TearDown() override {
        responder_.reset();
        if (mounted_) ::umount2(root_.c_str(), MNT_DETACH);
        if (!root_.empty()) ::rmdir(root_.c_str());
    }
    PermissionResponder& start(Sink& sink, bool opens, bool execs, std::uint64_t deadlineNanos = 5'000'000'000ull) {
        PermissionResponder::Options options;
        options.filesystems = {root_.string()};
        options.opens = opens;
        options.execs = execs;
        options.deadlineNanos = deadlineNanos;
        std::string error;
        responder_ = PermissionResponder::start(options, sink.callback(), &error);
        EXPECT_TRUE(responder_) << error;
        return *responder_;
    }
    // A copy of a system program on the tmpfs (symbolic links followed).
    fs::path copyProgram(const std::string& program, const fs::path& to) {
        fs::create_directories(to.parent_path());
        fs::copy_file(fs::canonical(program), to, fs::copy_options::overwrite_existing);
        fs::permissions(to, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec);
        return to;
    }

    // The responder's sink outlives the responder: its thread may call it until it is stopped.
    Sink sink;
    fs::path root_;
    bool mounted_ = false;
    std::unique_ptr<PermissionResponder> responder_;
};

TEST_F(PermissionResponderTest, DeniedOpensFailWithEpermAndOurOwnAreAllowedFirst) {
    start(sink, true, false);
    const std::string ok = (root_ / "work/ok.txt").string();
    const std::string secret = (root_ / "work/denied/secret.txt").string();

    EXPECT_EQ(waitChild(spawnOpener(ok)), 0);
    EXPECT_EQ(waitChild(spawnOpener(secret)), EPERM);

    // This process's own open is answered before the sink could see it.
    const int own = ::open(secret.c_str(), O_RDONLY);
    EXPECT_GE(own, 0);
    ::close(own);

    const auto seen = sink.of(secret);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_NE(seen[0].pid, ::getpid());
    struct stat st {};
    ASSERT_EQ(::stat(secret.c_str(), &st), 0);
    EXPECT_EQ(seen[0].ino, st.st_ino);  // the facts are the event's own file's
    const auto c = responder_->counters();
    EXPECT_EQ(c.ownProcess, 1u);
    EXPECT_EQ(c.denied, 1u);
    EXPECT_EQ(c.deadlineAllowed, 0u);
}

TEST_F(PermissionResponderTest, AnEventNobodyAnswersIsAllowedAtTheDeadlineAndALateAnswerChangesNothing) {
    sink.hold = true;
    start(sink, true, false, 300'000'000ull);
    const auto begun = Clock::now();
    EXPECT_EQ(waitChild(spawnOpener((root_ / "work/denied/secret.txt").string())), 0);
    EXPECT_GE(Clock::now() - begun, std::chrono::milliseconds(300));
    std::shared_ptr<HeldEvent> held;
    {
        std::lock_guard lock(sink.mu);
        ASSERT_EQ(sink.holding.size(), 1u);
        held = sink.holding[0];
    }
    EXPECT_TRUE(held->answered());
    EXPECT_FALSE(held->answer(false));  // late: the kernel already allowed it
    EXPECT_EQ(responder_->counters().deadlineAllowed, 1u);
    EXPECT_EQ(responder_->counters().denied, 0u);
}

TEST_F(PermissionResponderTest, DisarmingReleasesEveryHeldEventAtOnce) {
    sink.hold = true;
    start(sink, true, false, 60'000'000'000ull);  // far beyond this test's own waits
    std::vector<pid_t> openers;
    for (int i = 0; i < 20; ++i) openers.push_back(spawnOpener((root_ / "work/denied/secret.txt").string()));
    ASSERT_TRUE(sink.waitFor(20));
    responder_.reset();
    for (const pid_t pid : openers) EXPECT_EQ(waitChild(pid, 10.0), 0);
}

// While a group exists the process is not dumpable (a core would keep the group for the whole
// dump); a fatal signal's handler lets go of every group at once, before anything else.
TEST_F(PermissionResponderTest, NotDumpableWhileAGroupExistsAndAFatalSignalsReleaseLetsGoAtOnce) {
    const int before = ::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0);
    sink.hold = true;
    start(sink, true, false, 60'000'000'000ull);  // far beyond this test's own waits
    EXPECT_EQ(::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0), 0);
    std::vector<pid_t> openers;
    for (int i = 0; i < 5; ++i) openers.push_back(spawnOpener((root_ / "work/denied/secret.txt").string()));
    ASSERT_TRUE(sink.waitFor(5));
    PermissionResponder::releaseEveryGroupNow();
    for (const pid_t pid : openers) EXPECT_EQ(waitChild(pid, 10.0), 0);
    // The holder's late answers reach no file; the responder still ends cleanly.
    for (const auto& held : sink.holding) held->answer(false);
    responder_.reset();
    EXPECT_EQ(::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0), before);
}

TEST_F(PermissionResponderTest, AResponderThatDiesLeavesNothingWaiting) {
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const std::string secret = (root_ / "work/denied/secret.txt").string();
    const pid_t holder = ::fork();
    if (holder == 0) {
        // A responder that holds every event, in a process of its own that is about to be killed.
        PermissionResponder::Options options;
        options.filesystems = {root_.string()};
        options.opens = true;
        options.deadlineNanos = 60'000'000'000ull;
        std::vector<std::shared_ptr<HeldEvent>> kept;
        std::mutex mu;
        auto responder = PermissionResponder::start(options, [&](std::shared_ptr<HeldEvent> e) {
            std::lock_guard lock(mu);
            kept.push_back(std::move(e));
            const char got = 'e';
            if (::write(ready[1], &got, 1) < 0) ::_exit(3);
        });
        const char up = responder ? 'u' : 'x';
        if (::write(ready[1], &up, 1) < 0) ::_exit(3);
        for (;;) ::pause();
    }
    ::close(ready[1]);
    char c = 0;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ASSERT_EQ(c, 'u');
    const pid_t opener = spawnOpener(secret);
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ASSERT_EQ(c, 'e');  // held now
    ::kill(holder, SIGKILL);
    EXPECT_EQ(waitChild(holder, 10.0), 128 + SIGKILL);
    EXPECT_EQ(waitChild(opener, 10.0), 0);
    ::close(ready[0]);
}

TEST_F(PermissionResponderTest, AnExecIsHeldForTheNamedFileAndForTheInterpreterItsLineNames) {
    start(sink, true, true);
    const fs::path shell = copyProgram("/bin/sh", root_ / "bin/sh");
    const fs::path script = root_ / "bin/hello";
    const std::string ok = (root_ / "work/ok.txt").string();
    writeFile(script, "#!" + shell.string() + "\nread line < " + ok + "\nexit 7\n", fs::perms::owner_all);
    fs::permissions(script, fs::perms::others_exec | fs::perms::group_exec, fs::perm_options::add);

    EXPECT_EQ(waitChild(spawnExec({script.string(), "one", "two words"})), 7);

    std::vector<Sink::Seen> execs;
    {
        std::lock_guard lock(sink.mu);
        for (const auto& s : sink.seen)
            if (s.kind == HeldEvent::Kind::exec) execs.push_back(s);
    }
    ASSERT_EQ(execs.size(), 2u);  // the script's and its interpreter's, not the loader's
    EXPECT_EQ(execs[0].path, script.string());
    ASSERT_TRUE(execs[0].exec);
    EXPECT_EQ(execs[0].exec->argv, (std::vector<std::string>{script.string(), "one", "two words"}));
    EXPECT_FALSE(execs[0].exec->argvTruncated);
    EXPECT_EQ(execs[0].exec->interpreter, shell.string());
    EXPECT_EQ(execs[0].exec->tid, execs[0].pid);
    EXPECT_FALSE(execs[0].exec->chained);
    // The interpreter, as the kernel opened it, judged as a program of its own with the same
    // arguments.
    EXPECT_EQ(execs[1].path, shell.string());
    ASSERT_TRUE(execs[1].exec);
    EXPECT_TRUE(execs[1].exec->chained);
    EXPECT_EQ(execs[1].pid, execs[0].pid);
    EXPECT_EQ(execs[1].exec->argv, execs[0].exec->argv);

    // The kernel's own opens of the script and the shell are the exec's; the shell reading its
    // script afterwards, and the file the script reads, are opens like any other.
    EXPECT_EQ(sink.of(script.string()).size(), 2u);  // the exec, and the shell's read
    EXPECT_EQ(sink.of(shell.string()).size(), 1u);   // its exec alone
    EXPECT_EQ(sink.of(ok).size(), 1u);
    EXPECT_GE(responder_->counters().execOwnOpens, 2u);  // the kernel's opens of the script and the shell
}

// A program whose loader (PT_INTERP) is not the system's: the loader runs as a program of its
// own and is held as an exec of its own, after the program's.
TEST_F(PermissionResponderTest, AProgramsLoaderThatIsNotTheSystemsIsHeldAsAProgramOfItsOwn) {
    start(sink, true, true);
    const std::string systemLoader = "/lib64/ld-linux-x86-64.so.2";
    const fs::path loader = copyProgram(systemLoader, root_ / "lib/ld");
    // A short name for the copy, so that it fits where the system loader's name was.
    char tmpl[] = "/tmp/vlkldXXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const std::string shortDir = tmpl;
    const std::string named = shortDir + "/ld";
    ASSERT_EQ(::symlink(loader.c_str(), named.c_str()), 0);
    std::ifstream in(fs::canonical("/bin/true"), std::ios::binary);
    std::string image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto at = image.find(systemLoader + '\0');
    ASSERT_NE(at, std::string::npos);
    ASSERT_LE(named.size(), systemLoader.size());
    image.replace(at, systemLoader.size(), named + std::string(systemLoader.size() - named.size(), '\0'));
    const fs::path program = root_ / "bin/odd";
    fs::create_directories(program.parent_path());
    std::ofstream(program, std::ios::binary) << image;
    fs::permissions(program, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);

    EXPECT_EQ(waitChild(spawnExec({program.string()})), 0);
    ::unlink(named.c_str());
    ::rmdir(shortDir.c_str());

    std::vector<Sink::Seen> execs;
    {
        std::lock_guard lock(sink.mu);
        for (const auto& s : sink.seen)
            if (s.kind == HeldEvent::Kind::exec) execs.push_back(s);
    }
    ASSERT_EQ(execs.size(), 2u);
    EXPECT_EQ(execs[0].path, program.string());
    ASSERT_TRUE(execs[0].exec && execs[1].exec);
    EXPECT_FALSE(execs[0].exec->chained);
    EXPECT_EQ(execs[1].path, loader.string());
    EXPECT_TRUE(execs[1].exec->chained);
}

TEST_F(PermissionResponderTest, ADeniedExecDoesNotRunAndAShellSays126) {
    start(sink, true, true);
    const fs::path denied = copyProgram("/bin/true", root_ / "work/denied/true");
    const fs::path allowed = copyProgram("/bin/true", root_ / "work/true");
    // A folder rule on opens does not forbid an exec from that folder: only the exec decides.
    EXPECT_EQ(waitChild(spawnExec({denied.string()})), EPERM);
    EXPECT_EQ(waitChild(spawnExec({"/bin/sh", "-c", denied.string()})), 126);
    EXPECT_EQ(waitChild(spawnExec({allowed.string()})), 0);
    EXPECT_EQ(responder_->counters().deadlineAllowed, 0u);
}

TEST_F(PermissionResponderTest, AnExecFromASecondThreadIsReadFromThatThread) {
    start(sink, false, true);
    const std::string program = copyProgram("/bin/true", root_ / "work/true").string();
    // A caller of its own with a second thread that execs (Python's threads are real threads):
    // a child forked from this multi-threaded test may call nothing but exec, so it cannot start
    // a thread itself.
    const std::string caller =
        "import os, sys, threading\n"
        "def run():\n"
        "    os.execv(sys.argv[1], [sys.argv[1], 'from', 'the second thread'])\n"
        "t = threading.Thread(target=run)\n"
        "t.start()\n"
        "t.join()\n"
        "sys.exit(99)\n";
    const pid_t pid = spawnExec({"/usr/bin/python3", "-c", caller, program});
    EXPECT_EQ(waitChild(pid), 0);
    std::lock_guard lock(sink.mu);
    ASSERT_EQ(sink.seen.size(), 1u);
    ASSERT_TRUE(sink.seen[0].exec);
    EXPECT_NE(sink.seen[0].exec->tid, pid);
    EXPECT_EQ(sink.seen[0].exec->argv, (std::vector<std::string>{program, "from", "the second thread"}));
}

TEST_F(PermissionResponderTest, OpensPassUnseenWhileOnlyExecsAreHeld) {
    start(sink, false, true);
    EXPECT_EQ(waitChild(spawnOpener((root_ / "work/denied/secret.txt").string())), 0);
    const fs::path program = copyProgram("/bin/true", root_ / "work/true");
    EXPECT_EQ(waitChild(spawnExec({program.string()})), 0);
    std::lock_guard lock(sink.mu);
    ASSERT_EQ(sink.seen.size(), 1u);
    EXPECT_EQ(sink.seen[0].kind, HeldEvent::Kind::exec);
}

TEST_F(PermissionResponderTest, OpensJoinAndLeaveTheSameGroupWithoutLettingGoOfWhatItHolds) {
    PermissionResponder& responder = start(sink, false, true, 60'000'000'000ull);
    const std::string secret = (root_ / "work/denied/secret.txt").string();
    EXPECT_EQ(waitChild(spawnOpener(secret)), 0);  // not held yet
    ASSERT_TRUE(responder.setDelivery(true, true));
    EXPECT_EQ(waitChild(spawnOpener(secret)), EPERM);

    // An open held while opens leave again stays held until it is answered.
    sink.holdEverything();
    const pid_t held = spawnOpener(secret);
    ASSERT_TRUE(sink.waitFor(2));
    ASSERT_TRUE(responder.setDelivery(false, true));
    EXPECT_EQ(waitChild(spawnOpener(secret)), 0);
    {
        std::lock_guard lock(sink.mu);
        ASSERT_EQ(sink.holding.size(), 1u);
        EXPECT_FALSE(sink.holding[0]->answered());
        sink.holding[0]->answer(false);
    }
    EXPECT_EQ(waitChild(held), EPERM);
}

TEST_F(PermissionResponderTest, OnlyTheMarkedFilesystemIsHeld) {
    sink.hold = true;
    start(sink, true, true, 60'000'000'000ull);
    // /bin/true lives on another filesystem: nothing of its run reaches the sink.
    EXPECT_EQ(waitChild(spawnExec({"/bin/true"}), 10.0), 0);
    std::lock_guard lock(sink.mu);
    EXPECT_TRUE(sink.seen.empty());
}

TEST_F(PermissionResponderTest, AFlushVoidsTheCacheOfEveryAnswerToAnEventReadBeforeIt) {
    sink.hold = true;
    start(sink, true, false, 60'000'000'000ull);
    ASSERT_TRUE(responder_->cachesOpens());
    const std::string ok = (root_ / "work/ok.txt").string();
    auto openAndAnswer = [&](std::size_t nth, bool flushFirst) {
        const pid_t opener = spawnOpener(ok);
        ASSERT_TRUE(sink.waitFor(nth));
        if (flushFirst) responder_->flushIgnoreMarks();  // e.g. a rename while the answer was being made
        std::lock_guard lock(sink.mu);
        sink.holding.back()->answer(true, true);
        EXPECT_EQ(waitChild(opener), 0);
    };
    openAndAnswer(1, true);
    EXPECT_EQ(responder_->counters().ignoreMarks, 0u);
    openAndAnswer(2, false);
    EXPECT_EQ(responder_->counters().ignoreMarks, 1u);
    // Cached now: the kernel no longer asks.
    const std::uint64_t events = responder_->counters().events;
    EXPECT_EQ(waitChild(spawnOpener(ok)), 0);
    EXPECT_EQ(responder_->counters().events, events);
}

// ---------------------------------------------------------------------------------------------
// Reading an exec's request

// The soft limit of descriptors, set for one test and put back after it.
class SoftFileLimit {
public:
    explicit SoftFileLimit(rlim_t soft) {
        ::getrlimit(RLIMIT_NOFILE, &saved_);
        rlimit lowered = saved_;
        lowered.rlim_cur = soft;
        ok_ = ::setrlimit(RLIMIT_NOFILE, &lowered) == 0;
    }
    ~SoftFileLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
    bool ok() const { return ok_; }

private:
    rlimit saved_{};
    bool ok_ = false;
};

std::size_t openDescriptors() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

TEST_F(PermissionResponderTest, PastTheBoundOfHeldEventsOpensAreAllowedAtOnceAndAnsweredOnesCloseAtOnce) {
    sink.hold = true;  // nothing is answered: every event read stays held
    start(sink, true, false, 60'000'000'000ull);
    constexpr int kOpeners = 200;
    for (int i = 0; i < kOpeners; ++i) writeFile(root_ / ("work/many/f" + std::to_string(i)), "fine\n");
    SoftFileLimit limit(160);
    ASSERT_TRUE(limit.ok());
    const std::size_t bound = PermissionResponder::heldBound();
    EXPECT_EQ(bound, 80u);

    // Openers at once, many more than may be held: every one finishes, none refused.
    std::vector<pid_t> openers;
    for (int i = 0; i < kOpeners; ++i)
        openers.push_back(spawnOpener((root_ / ("work/many/f" + std::to_string(i))).string()));
    // Every opener past the bound finishes at once; only the held ones wait.
    std::map<pid_t, int> ended;
    auto reap = [&] {
        for (const pid_t pid : openers) {
            int status = 0;
            if (!ended.contains(pid) && ::waitpid(pid, &status, WNOHANG) == pid)
                ended[pid] = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
    };
    const auto until = Clock::now() + std::chrono::seconds(20);
    for (;;) {
        reap();
        std::size_t heldNow = 0;
        {
            std::lock_guard lock(sink.mu);
            heldNow = sink.holding.size();
        }
        if (ended.size() + heldNow >= openers.size() || Clock::now() > until) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    int refused = 0;
    for (const auto& [pid, rc] : ended) refused += rc != 0;
    // The held ones finish once they are answered, below.
    std::vector<std::shared_ptr<HeldEvent>> held;
    {
        std::lock_guard lock(sink.mu);
        held = sink.holding;
    }
    EXPECT_EQ(refused, 0);
    EXPECT_LE(held.size(), bound);
    EXPECT_EQ(ended.size() + held.size(), openers.size()) << "only the held openers wait";
    const auto c = responder_->counters();
    EXPECT_GE(c.unheldAllowed, static_cast<std::uint64_t>(kOpeners) - bound);
    EXPECT_EQ(c.readErrors, 0u);
    EXPECT_FALSE(responder_->released());

    // Answered while still held here: each descriptor is closed at once.
    const std::size_t before = openDescriptors();
    for (const auto& event : held) event->answer(true);
    EXPECT_EQ(before - openDescriptors(), held.size());
    for (const auto& event : held) EXPECT_EQ(event->fd(), -1);
    for (const pid_t pid : openers) {
        if (!ended.contains(pid)) {
            EXPECT_EQ(waitChild(pid), 0);
        }
    }
}

// A script's exec carries its interpreter's file as the caller's exec finds it; answering the
// exec closes that descriptor with the event's own, while the event is still held.
TEST_F(PermissionResponderTest, AScriptsInterpreterFileIsHeldWithItsExecAndClosedWhenItIsAnswered) {
    sink.hold = true;
    start(sink, false, true, 60'000'000'000ull);
    const fs::path shell = copyProgram("/bin/sh", root_ / "bin/sh");
    const fs::path script = root_ / "bin/hello";
    writeFile(script, "#!" + shell.string() + "\nexit 7\n", fs::perms::owner_all);

    const pid_t child = spawnExec({script.string()});
    ASSERT_TRUE(sink.waitFor(1));
    std::shared_ptr<HeldEvent> held;
    {
        std::lock_guard lock(sink.mu);
        ASSERT_EQ(sink.holding.size(), 1u);
        held = sink.holding.front();
    }
    ASSERT_EQ(held->kind(), HeldEvent::Kind::exec);
    ASSERT_TRUE(held->exec());
    EXPECT_EQ(held->exec()->interpreter, shell.string());
    ASSERT_GE(held->imageFd(), 0);
    struct stat st {};
    ASSERT_EQ(::fstat(held->imageFd(), &st), 0);
    struct stat shellStat {};
    ASSERT_EQ(::stat(shell.c_str(), &shellStat), 0);
    EXPECT_EQ(st.st_ino, shellStat.st_ino);
    EXPECT_EQ(held->imageStat().st_ino, shellStat.st_ino);

    // Refused: the exec fails and nothing else is asked, so only the two descriptors go. The
    // reader's thread may still borrow them for a moment after handing the event on; then its
    // return closes them.
    const std::size_t before = openDescriptors();
    EXPECT_TRUE(held->answer(false));
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while ((held->fd() != -1 || held->imageFd() != -1) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(held->fd(), -1);
    EXPECT_EQ(held->imageFd(), -1);
    EXPECT_EQ(before - openDescriptors(), 2u);
    EXPECT_EQ(waitChild(child), EPERM);
}

// The bound is on descriptors: a held script's exec holds two (its file and its interpreter's), so
// half the bound of such execs leaves no room, and the next open is allowed at once.
TEST_F(PermissionResponderTest, AHeldExecsInterpreterFileCountsTowardsTheBound) {
    sink.hold = true;
    start(sink, true, true, 60'000'000'000ull);
    const fs::path shell = copyProgram("/bin/sh", root_ / "bin/sh");
    const fs::path script = root_ / "bin/hello";
    writeFile(script, "#!" + shell.string() + "\nexit 7\n", fs::perms::owner_all);
    SoftFileLimit limit(160);
    ASSERT_TRUE(limit.ok());
    const std::size_t bound = PermissionResponder::heldBound();
    ASSERT_EQ(bound, 80u);

    std::vector<pid_t> scripts;
    for (std::size_t i = 0; i < bound / 2; ++i) scripts.push_back(spawnExec({script.string()}));
    ASSERT_TRUE(sink.waitFor(bound / 2));
    {
        std::lock_guard lock(sink.mu);
        ASSERT_EQ(sink.holding.size(), bound / 2);
        for (const auto& held : sink.holding) EXPECT_GE(held->imageFd(), 0);
    }
    const auto before = responder_->counters().unheldAllowed;
    EXPECT_EQ(waitChild(spawnOpener((root_ / "work/ok.txt").string())), 0);
    EXPECT_EQ(responder_->counters().unheldAllowed, before + 1);
    EXPECT_TRUE(sink.of((root_ / "work/ok.txt").string()).empty());

    std::vector<std::shared_ptr<HeldEvent>> held;
    {
        std::lock_guard lock(sink.mu);
        held = sink.holding;
    }
    for (const auto& event : held) event->answer(false);
    for (const pid_t pid : scripts) EXPECT_EQ(waitChild(pid), EPERM);
}

TEST_F(PermissionResponderTest, AReaderOutOfDescriptorsLetsGoOfTheGroupAndLeavesNothingWaiting) {
    if (velko::test::kAddressSanitizer) {
        GTEST_SKIP() << "the sanitizers' runtime needs descriptors of its own to check a call";
    }
    sink.hold = true;
    start(sink, true, false, 60'000'000'000ull);
    const std::string ok = (root_ / "work/ok.txt").string();
    {
        // No descriptor can be made: the lowest free number is the limit.
        const int lowest = ::dup(0);
        ASSERT_GE(lowest, 0);
        ::close(lowest);
        SoftFileLimit limit(static_cast<rlim_t>(lowest));
        ASSERT_TRUE(limit.ok());
        // The kernel refuses the events it cannot give a descriptor for; the reader lets go of
        // what it holds, reads again, and lets go of the group when that fails too.
        const pid_t first = spawnOpener(ok);
        const pid_t second = spawnOpener(ok);
        EXPECT_NE(waitChild(first), -1);
        EXPECT_NE(waitChild(second), -1);
        const auto until = Clock::now() + std::chrono::seconds(10);
        while (!responder_->released() && Clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(responder_->released());
    EXPECT_NE(responder_->released()->find("read: "), std::string::npos) << *responder_->released();
    EXPECT_GE(responder_->counters().readErrors, 2u);
    // The group is gone: nothing is held any more.
    EXPECT_EQ(waitChild(spawnOpener((root_ / "work/denied/secret.txt").string())), 0);
}

TEST(ExecRead, SyscallLines) {
    struct Row {
        std::string text;
        bool parsed;
        long number;
    } rows[] = {
        {"59 0x55d0c0a0 0x7ffd1000 0x7ffd2000 0x0 0x0 0x0 0x7ffd0ff8 0x7f12345678\n", true, 59},
        {"322 0x3 0x55d0c0a0 0x7ffd1000 0x7ffd2000 0x1000 0x0 0x7ffd0ff8 0x7f12345678\n", true, 322},
        {"running\n", false, 0},
        {"-1 0x7ffd0ff8 0x7f12345678\n", false, 0},
    };
    for (const Row& r : rows) {
        const auto line = execread::parseSyscallLine(r.text);
        ASSERT_EQ(line.has_value(), r.parsed) << r.text;
        if (!line) continue;
        EXPECT_EQ(line->number, r.number);
        EXPECT_TRUE(execread::isExecCall(line->number));
        EXPECT_EQ(line->text.back(), '8');
    }
    EXPECT_EQ(execread::parseSyscallLine(rows[1].text)->args[4], 0x1000u);
    EXPECT_FALSE(execread::isExecCall(0));
}

TEST(ExecRead, ArgumentsFromAProcesssMemoryWithinLimits) {
    // Our own memory stands in for a caller's: the same system call reads it.
    std::string big(5000, 'x');
    const char* args[] = {"/usr/bin/git", "push", "", big.c_str(), nullptr};
    bool truncated = false;
    const auto argv = execread::readArgv(::getpid(), reinterpret_cast<std::uint64_t>(args), &truncated);
    ASSERT_TRUE(argv);
    EXPECT_EQ(*argv, (std::vector<std::string>{"/usr/bin/git", "push", "", big}));
    EXPECT_FALSE(truncated);

    std::string huge(PermissionResponder::kMaxArgvBytes + 10, 'y');
    const char* many[] = {"a", huge.c_str(), "b", nullptr};
    const auto cut = execread::readArgv(::getpid(), reinterpret_cast<std::uint64_t>(many), &truncated);
    ASSERT_TRUE(cut);
    EXPECT_TRUE(truncated);
    EXPECT_EQ(cut->size(), 2u);
    EXPECT_EQ(execread::readString(::getpid(), 0, 10), std::nullopt);
}

TEST(ExecRead, InterpretersFromTheFilesOwnDescriptor) {
    char tmpl[] = "/tmp/velko-interp-XXXXXX";
    const int fd = ::mkstemp(tmpl);
    ASSERT_GE(fd, 0);
    ::unlink(tmpl);
    const std::string script = "#! /usr/bin/env  python3 -u\nprint(1)\n";
    ASSERT_EQ(::write(fd, script.data(), script.size()), static_cast<ssize_t>(script.size()));
    EXPECT_EQ(execread::scriptInterpreter(fd), "/usr/bin/env");
    EXPECT_EQ(execread::elfInterpreter(fd), std::nullopt);
    ::close(fd);

    // The real shell's program loader, as the kernel will open it.
    const int sh = ::open(fs::canonical("/bin/sh").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(sh, 0);
    const auto loader = execread::elfInterpreter(sh);
    ASSERT_TRUE(loader);
    EXPECT_TRUE(fs::exists(*loader)) << *loader;
    EXPECT_EQ(execread::scriptInterpreter(sh), std::nullopt);
    ::close(sh);
}

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    gCannot = isolate();
    return RUN_ALL_TESTS();
}
