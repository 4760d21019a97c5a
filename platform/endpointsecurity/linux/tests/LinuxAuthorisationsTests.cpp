// Open and exec authorisations of the real kernel's backend, as its clients see them: real
// processes opening and executing files on a tmpfs that this test process mounts in a mount
// namespace of its own (made in main, before any thread), the only filesystem it marks.
#include <fcntl.h>
#include <sched.h>
#include <sys/fanotify.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <latch>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "velko/platform/EsLinux.hpp"
#include "velko/platform/Proc.hpp"
#include "velko/test/Sanitizers.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace velko::platform::es {
namespace {

std::string gCannot;

std::string isolate() {
    if (::geteuid() != 0) return "needs root (BPF, fanotify permission events and a private tmpfs)";
    if (::unshare(CLONE_NEWNS) != 0) return std::string("unshare(CLONE_NEWNS): ") + std::strerror(errno);
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return std::string("making / private: ") + std::strerror(errno);
    const int probe = ::fanotify_init(FAN_CLASS_CONTENT, O_RDONLY);
    if (probe < 0) return std::string("fanotify permission groups refused: ") + std::strerror(errno);
    ::close(probe);
    return {};
}

int waitChild(pid_t pid, double seconds = 20.0) {
    const auto until = Clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        if (Clock::now() > until) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

// Children keep nothing of ours open: a copy of the permission group would keep it alive.
pid_t spawn(const std::vector<std::string>& args) {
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

pid_t spawnOpener(const std::string& path) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::closefrom(3);
        const int fd = ::open(path.c_str(), O_RDONLY);
        ::_exit(fd >= 0 ? 0 : errno);
    }
    return pid;
}

struct Seen {
    es_event_type_t type;
    pid_t pid;
    std::uint32_t version;
    std::string path;  // open: the file; exec: the target's executable
    std::vector<std::string> args;
    std::string script;
    std::uint64_t deadline;  // the message's, mach time
    std::uint64_t handled;   // mach time when the handler was entered
    es_respond_result_t answer;
};

// An authorisation client answering with `decide` (deny under a "denied" folder by default).
class AuthClient {
public:
    std::function<bool(const es_message_t&)> decide = [](const es_message_t& m) {
        const es_file_t* f = m.event_type == ES_EVENT_TYPE_AUTH_OPEN ? m.event.open.file : m.event.exec.target->executable;
        return f->path.view().find("/denied/") == std::string_view::npos;
    };
    std::function<void()> beforeAnswer;
    bool cacheAllowedOpens = false;  // allowed opens answered with the cache
    std::atomic<bool> entered{false};  // a handler was entered

    es_handler_block_t handler() {
        return [this](es_client_t* c, const es_message_t* m) {
            Seen s{m->event_type, audit_token_to_pid(m->process->audit_token), m->process->audit_token.val[7], {}, {}, {},
                   m->deadline, mach_absolute_time(), ES_RESPOND_RESULT_SUCCESS};
            entered = true;
            if (m->event_type == ES_EVENT_TYPE_AUTH_OPEN) {
                s.path = std::string(m->event.open.file->path.view());
            } else {
                s.path = std::string(m->event.exec.target->executable->path.view());
                for (std::uint32_t i = 0; i < es_exec_arg_count(&m->event.exec); ++i)
                    s.args.emplace_back(es_exec_arg(&m->event.exec, i).view());
                if (m->event.exec.script) s.script = std::string(m->event.exec.script->path.view());
            }
            if (beforeAnswer) beforeAnswer();
            const bool allow = decide(*m);
            s.answer = m->event_type == ES_EVENT_TYPE_AUTH_OPEN
                           ? es_respond_flags_result(c, m, allow ? 0xFFFFFFFFu : 0u, allow && cacheAllowedOpens)
                           : es_respond_auth_result(c, m, allow ? ES_AUTH_RESULT_ALLOW : ES_AUTH_RESULT_DENY, false);
            {
                std::lock_guard lock(mu_);
                seen_.push_back(std::move(s));
            }
            cv_.notify_all();
        };
    }
    std::vector<Seen> seen() {
        std::lock_guard lock(mu_);
        return seen_;
    }
    std::size_t seenOpensOf(const fs::path& path) {
        std::lock_guard lock(mu_);
        return static_cast<std::size_t>(std::count_if(seen_.begin(), seen_.end(), [&](const Seen& s) {
            return s.type == ES_EVENT_TYPE_AUTH_OPEN && s.path == path.string();
        }));
    }
    bool waitFor(std::size_t n, double seconds = 20.0) {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return seen_.size() >= n; });
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<Seen> seen_;
};

// The devices of every filesystem mark of this process's fanotify groups, as their descriptors'
// fdinfo lists them (the kernel's own dev_t: major << 20 | minor), each as often as it is marked.
std::vector<dev_t> filesystemMarks() {
    std::vector<dev_t> out;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        if (fs::read_symlink(entry.path(), ec).string() != "anon_inode:[fanotify]") continue;
        std::ifstream info("/proc/self/fdinfo/" + entry.path().filename().string());
        std::string line;
        while (std::getline(info, line)) {
            if (line.rfind("fanotify sdev:", 0) != 0) continue;
            const unsigned long raw = std::stoul(line.substr(14), nullptr, 16);
            out.push_back(makedev(static_cast<unsigned>(raw >> 20), static_cast<unsigned>(raw & 0xfffff)));
        }
    }
    return out;
}

std::size_t timesMarked(dev_t device) {
    const auto marks = filesystemMarks();
    return static_cast<std::size_t>(std::count(marks.begin(), marks.end(), device));
}

bool waitUntil(const std::function<bool()>& done, double seconds = 20.0) {
    const auto until = Clock::now() + std::chrono::duration<double>(seconds);
    while (!done()) {
        if (Clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// The paths of the file notifications a client takes (writes and closes).
class FileClient {
public:
    es_handler_block_t handler() {
        return [this](es_client_t*, const es_message_t* m) {
            const es_file_t* f = m->event_type == ES_EVENT_TYPE_NOTIFY_WRITE   ? m->event.write.target
                                 : m->event_type == ES_EVENT_TYPE_NOTIFY_CLOSE ? m->event.close.target
                                                                               : nullptr;
            if (f == nullptr) return;
            std::lock_guard lock(mu_);
            paths_.emplace_back(f->path.view());
        };
    }
    bool saw(const std::string& path) {
        std::lock_guard lock(mu_);
        return std::find(paths_.begin(), paths_.end(), path) != paths_.end();
    }

private:
    std::mutex mu_;
    std::vector<std::string> paths_;
};

class LinuxAuthorisations : public ::testing::Test {
protected:
    void SetUp() override {
        if (!gCannot.empty()) GTEST_SKIP() << gCannot;
        char tmpl[] = "/tmp/velko-auth-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        ASSERT_EQ(::mount("tmpfs", root_.c_str(), "tmpfs", 0, "size=64m,mode=0755"), 0) << std::strerror(errno);
        mounted_ = true;
        fs::create_directories(root_ / "work/denied");
        std::ofstream(root_ / "work/ok.txt") << "fine\n";
        std::ofstream(root_ / "work/denied/secret.txt") << "secret\n";
    }
    void TearDown() override {
        if (client_) es_delete_client(client_);
        api_.reset();
        if (mounted_) ::umount2(root_.c_str(), MNT_DETACH);
        if (!root_.empty()) ::rmdir(root_.c_str());
    }
    // The backend marking only the tmpfs (and what is mounted later at `alsoMarked`), and one
    // client of it subscribed to `events`; with `selector`, as the file guard does, only opens
    // under that folder are delivered (target-path muting inverted).
    void start(std::vector<es_event_type_t> events, std::uint64_t deadline = kAuthorisationDeadlineNanos,
               std::optional<fs::path> selector = std::nullopt, std::vector<fs::path> alsoMarked = {}) {
        LinuxKernelOptions options;
        options.filesystems = std::vector<std::string>{root_.string()};
        for (const auto& p : alsoMarked) options.filesystems->push_back(p.string());
        options.authorisationDeadlineNanos = deadline;
        api_ = std::make_unique<LinuxKernelApi>(options);
        ASSERT_EQ(api_->newClient(&client_, auth_.handler()), ES_NEW_CLIENT_RESULT_SUCCESS);
        if (selector) {
            const es_event_type_t open[] = {ES_EVENT_TYPE_AUTH_OPEN};
            ASSERT_EQ(es_invert_muting(client_, ES_MUTE_INVERSION_TYPE_TARGET_PATH), ES_RETURN_SUCCESS);
            ASSERT_EQ(es_mute_path_events(client_, (selector->string() + "/").c_str(), ES_MUTE_PATH_TYPE_TARGET_PREFIX,
                                          open, 1),
                      ES_RETURN_SUCCESS);
        }
        ASSERT_EQ(es_subscribe(client_, events.data(), static_cast<std::uint32_t>(events.size())), ES_RETURN_SUCCESS);
    }
    fs::path copyProgram(const std::string& program, const fs::path& to) {
        fs::create_directories(to.parent_path());
        fs::copy_file(fs::canonical(program), to, fs::copy_options::overwrite_existing);
        fs::permissions(to, fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
        return to;
    }

    AuthClient auth_;  // outlives the client, whose handler it is
    fs::path root_;
    bool mounted_ = false;
    std::unique_ptr<LinuxKernelApi> api_;
    es_client_t* client_ = nullptr;
};

TEST_F(LinuxAuthorisations, ADeniedOpenFailsWithEpermInTheOpenersOwnProcess) {
    start({ES_EVENT_TYPE_AUTH_OPEN});
    const std::string secret = (root_ / "work/denied/secret.txt").string();
    const std::uint64_t beforeOpen = mach_absolute_time();
    const pid_t denied = spawnOpener(secret);
    EXPECT_EQ(waitChild(denied), EPERM);
    EXPECT_EQ(waitChild(spawnOpener((root_ / "work/ok.txt").string())), 0);

    const auto seen = auth_.seen();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].type, ES_EVENT_TYPE_AUTH_OPEN);
    EXPECT_EQ(seen[0].pid, denied);
    EXPECT_EQ(seen[0].path, secret);
    EXPECT_EQ(seen[0].answer, ES_RESPOND_RESULT_SUCCESS);
    // The deadline is the layer's own, counted from when the event was read: after the open
    // began and before the handler ran (a microsecond either side for the tick conversions).
    const std::uint64_t span = nanosToMachTicks(kAuthorisationDeadlineNanos);
    const std::uint64_t slack = nanosToMachTicks(1'000);
    EXPECT_GE(seen[0].deadline + slack, beforeOpen + span);
    EXPECT_LE(seen[0].deadline, seen[0].handled + span + slack);
}

TEST_F(LinuxAuthorisations, AnExecIsAskedOnceWithItsNewArgumentsAndADeniedOneDoesNotRun) {
    start({ES_EVENT_TYPE_AUTH_OPEN, ES_EVENT_TYPE_AUTH_EXEC});
    const fs::path denied = copyProgram("/bin/true", root_ / "work/denied/true");
    const fs::path allowed = copyProgram("/bin/true", root_ / "work/true");
    EXPECT_EQ(waitChild(spawn({"/bin/sh", "-c", denied.string() + " some arguments"})), 126);
    const pid_t ran = spawn({allowed.string(), "one", "two words"});
    EXPECT_EQ(waitChild(ran), 0);

    std::vector<Seen> execs;
    for (const auto& s : auth_.seen())
        if (s.type == ES_EVENT_TYPE_AUTH_EXEC) execs.push_back(s);
    ASSERT_EQ(execs.size(), 2u);  // no opens: an exec's own opens are the exec's
    EXPECT_EQ(auth_.seen().size(), 2u);
    EXPECT_EQ(execs[0].path, denied.string());
    EXPECT_EQ(execs[0].args, (std::vector<std::string>{denied.string(), "some", "arguments"}));
    EXPECT_EQ(execs[1].path, allowed.string());
    EXPECT_EQ(execs[1].pid, ran);
    EXPECT_EQ(execs[1].args, (std::vector<std::string>{allowed.string(), "one", "two words"}));
}

TEST_F(LinuxAuthorisations, AClientStuckPastTheDeadlineHoldsTheOpenerNoLongerAndItsAnswerIsLate) {
    std::mutex gate;
    gate.lock();
    auth_.beforeAnswer = [&] {
        std::lock_guard wait(gate);  // until the test lets it go
    };
    start({ES_EVENT_TYPE_AUTH_OPEN}, 2'000'000'000ull);
    // An event that reaches the client only after its deadline (its process's facts are read
    // first, which a loaded machine can stretch) is answered by the watchdog and never offered:
    // the opener is then let go without the handler being entered. Try again until it was.
    for (int attempt = 0; attempt < 5 && !auth_.entered; ++attempt) {
        const auto begun = Clock::now();
        EXPECT_EQ(waitChild(spawnOpener((root_ / "work/denied/secret.txt").string())), 0);
        EXPECT_GE(Clock::now() - begun, std::chrono::milliseconds(2000));
    }
    ASSERT_TRUE(auth_.entered) << "no open reached the client before its deadline in 5 tries";
    gate.unlock();
    ASSERT_TRUE(auth_.waitFor(1));
    EXPECT_EQ(auth_.seen()[0].answer, ES_RESPOND_RESULT_NOT_FOUND);
    es_delete_client(client_);  // its handler uses this test's gate
    client_ = nullptr;
}

TEST_F(LinuxAuthorisations, DeletingTheLastAuthorisationClientReleasesWhatItHeld) {
    std::mutex gate;
    gate.lock();
    std::atomic<bool> entered{false};
    auth_.beforeAnswer = [&] {
        entered = true;
        std::lock_guard wait(gate);
    };
    start({ES_EVENT_TYPE_AUTH_OPEN}, 60'000'000'000ull);
    const pid_t opener = spawnOpener((root_ / "work/denied/secret.txt").string());
    const auto until = Clock::now() + std::chrono::seconds(20);
    while (!entered && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(entered);
    // The client's handler is stuck; unsubscribing closes the group, and the opener goes on.
    EXPECT_EQ(es_unsubscribe_all(client_), ES_RETURN_SUCCESS);
    EXPECT_EQ(waitChild(opener, 10.0), 0);
    gate.unlock();
    EXPECT_TRUE(auth_.waitFor(1));
    es_delete_client(client_);  // its handler uses this test's gate
    client_ = nullptr;
}

// The file guard and the exec guard arm on threads of their own, at the same moment, while a
// third client changes its mutes (as the recorder's do at any time): whichever subscribes first,
// once both have subscribed the group holds opens and execs. What was found wanted before one of
// them asked must never be what the group is left holding. Many rounds, each with a new group, so
// that the three meet in every order.
TEST_F(LinuxAuthorisations, AnOpenClientAndAnExecClientSubscribingAtOnceAreBothHeld) {
    LinuxKernelOptions options;
    options.filesystems = std::vector<std::string>{root_.string()};
    api_ = std::make_unique<LinuxKernelApi>(options);
    const fs::path program = copyProgram("/bin/true", root_ / "work/denied/true");
    const std::string secret = (root_ / "work/denied/secret.txt").string();
    AuthClient other;
    es_client_t* muting = nullptr;
    ASSERT_EQ(api_->newClient(&muting, other.handler()), ES_NEW_CLIENT_RESULT_SUCCESS);
    const es_event_type_t writes[] = {ES_EVENT_TYPE_NOTIFY_WRITE};
    const std::string muted = (root_ / "work/muted.txt").string();
    constexpr int kRounds = 40;
    for (int round = 0; round < kRounds; ++round) {
        AuthClient opens, execs;
        es_client_t* openClient = nullptr;
        es_client_t* execClient = nullptr;
        ASSERT_EQ(api_->newClient(&openClient, opens.handler()), ES_NEW_CLIENT_RESULT_SUCCESS);
        ASSERT_EQ(api_->newClient(&execClient, execs.handler()), ES_NEW_CLIENT_RESULT_SUCCESS);
        std::latch ready(3);
        std::atomic<int> subscribed{0};
        es_return_t openSubscribed = ES_RETURN_ERROR, execSubscribed = ES_RETURN_ERROR;
        auto subscribe = [&](es_client_t* client, es_event_type_t type, es_return_t& result) {
            ready.arrive_and_wait();
            result = es_subscribe(client, &type, 1);
            subscribed.fetch_add(1);
        };
        std::thread openThread(subscribe, openClient, ES_EVENT_TYPE_AUTH_OPEN, std::ref(openSubscribed));
        std::thread execThread(subscribe, execClient, ES_EVENT_TYPE_AUTH_EXEC, std::ref(execSubscribed));
        ready.arrive_and_wait();
        while (subscribed.load() < 2) {
            es_mute_path_events(muting, muted.c_str(), ES_MUTE_PATH_TYPE_TARGET_LITERAL, writes, 1);
            es_unmute_all_target_paths(muting);
        }
        openThread.join();
        execThread.join();

        EXPECT_EQ(openSubscribed, ES_RETURN_SUCCESS) << "round " << round;
        EXPECT_EQ(execSubscribed, ES_RETURN_SUCCESS) << "round " << round;
        EXPECT_EQ(waitChild(spawnOpener(secret)), EPERM) << "round " << round << ": the open was not held";
        EXPECT_EQ(waitChild(spawn({program.string()})), EPERM) << "round " << round << ": the exec was not held";
        es_delete_client(openClient);
        es_delete_client(execClient);
        if (HasFailure()) break;
    }
    es_delete_client(muting);
}

TEST_F(LinuxAuthorisations, AGroupLetGoOfAndNotMadeAgainAtOnceIsTriedAgainUntilItHolds) {
    if (velko::test::kAddressSanitizer) {
        GTEST_SKIP() << "the sanitizers' runtime needs descriptors of its own to check a call";
    }
    // The tmpfs is marked through a folder that then goes: the mark stays, but a new group
    // could mark nothing until the folder is back.
    const fs::path through = root_ / "through";
    fs::create_directories(through);
    LinuxKernelOptions options;
    options.filesystems = std::vector<std::string>{through.string()};
    api_ = std::make_unique<LinuxKernelApi>(options);
    ASSERT_EQ(api_->newClient(&client_, auth_.handler()), ES_NEW_CLIENT_RESULT_SUCCESS);
    const es_event_type_t open[] = {ES_EVENT_TYPE_AUTH_OPEN};
    ASSERT_EQ(es_subscribe(client_, open, 1), ES_RETURN_SUCCESS);
    const std::string secret = (root_ / "work/denied/secret.txt").string();
    fs::remove(through);
    ASSERT_EQ(waitChild(spawnOpener(secret)), EPERM);

    {
        // No descriptor can be made: the group's reader cannot read its events and lets go of
        // the group, and the group made a second later can mark nothing.
        const int lowest = ::dup(0);
        ASSERT_GE(lowest, 0);
        ::close(lowest);
        rlimit saved{};
        ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
        rlimit lowered = saved;
        lowered.rlim_cur = static_cast<rlim_t>(lowest);
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
        for (int i = 0; i < 2; ++i) EXPECT_NE(waitChild(spawnOpener((root_ / "work/ok.txt").string())), -1);
        ::setrlimit(RLIMIT_NOFILE, &saved);
    }
    // Until the group is gone, the secret stays refused; then nothing holds it for a while.
    int result = EPERM;
    auto until = Clock::now() + std::chrono::seconds(20);
    while (result == EPERM && Clock::now() < until) {
        result = waitChild(spawnOpener(secret));
        if (result == EPERM) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_EQ(result, 0) << "the group was never let go of";
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // past the first new group
    EXPECT_EQ(waitChild(spawnOpener(secret)), 0);

    fs::create_directories(through);  // a new group can mark the tmpfs again
    until = Clock::now() + std::chrono::seconds(20);
    while (result != EPERM && Clock::now() < until) {
        result = waitChild(spawnOpener(secret));
        if (result != EPERM) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(result, EPERM) << "no group was made again once its filesystem could be marked";
}

// ---------------------------------------------------------------------------------------------
// The open cache: a file no client's answer can deny is asked about once, until a change that
// could make the answer differ.

// A process of a mount namespace of its own (as `unshare -m` makes) binds the denied folder
// elsewhere, mounts a tmpfs of its own where the selector is, and binds the host's root under the
// marked path: the bound file is judged by its name here, the namespace's own tmpfs is held (its
// files judged by the names they have there) and its writes reported, and no filesystem of this namespace (the root's
// above all) is marked through that namespace. Once the namespace is gone, its filesystem is let go of.
TEST_F(LinuxAuthorisations, AnotherMountNamespacesBindMountsAndFilesystemsAreJudgedByTheFilesThemselves) {
    FileClient files;
    es_client_t* fileClient = nullptr;
    // (Set before the client runs.) What is named "secret" is denied; the namespace's own file is written, then read by that name.
    auth_.decide = [](const es_message_t& m) {
        return m.event_type != ES_EVENT_TYPE_AUTH_OPEN ||
               m.event.open.file->path.view().find("/secret") == std::string_view::npos;
    };
    start({ES_EVENT_TYPE_AUTH_OPEN}, kAuthorisationDeadlineNanos, root_ / "work/denied");
    ASSERT_EQ(api_->newClient(&fileClient, files.handler()), ES_NEW_CLIENT_RESULT_SUCCESS);
    const es_event_type_t notes[] = {ES_EVENT_TYPE_NOTIFY_WRITE, ES_EVENT_TYPE_NOTIFY_CLOSE};
    ASSERT_EQ(es_subscribe(fileClient, notes, 2), ES_RETURN_SUCCESS);
    for (const char* d : {"work/view", "work/host", "work/denied/own"}) fs::create_directories(root_ / d);
    const std::string denied = (root_ / "work/denied").string(), view = (root_ / "work/view").string(),
                      own = (root_ / "work/denied/own").string(), host = (root_ / "work/host").string();
    const std::string script = "read x; cat " + view + "/secret.txt; a=$?; echo mine > " + own + "/mine.txt && ln " +
                               own + "/mine.txt " + own + "/secret.txt && cat " + own +
                               "/secret.txt; exit $((a * 10 + $?))";
    struct stat ours {
    }, hostRoot{};
    ASSERT_EQ(::stat(root_.c_str(), &ours), 0);
    ASSERT_EQ(::stat("/", &hostRoot), 0);

    int go[2];
    ASSERT_EQ(::pipe2(go, O_CLOEXEC), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        ::dup2(go[0], 0);
        ::closefrom(3);
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount(denied.c_str(), view.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
            ::mount("tmpfs", own.c_str(), "tmpfs", 0, "size=1m,mode=0777") != 0 ||
            ::mount("/", host.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0)
            ::_exit(100);
        ::execl("/bin/sh", "sh", "-c", script.c_str(), nullptr);
        ::_exit(101);
    }
    ::close(go[0]);
    // Its namespace is seen at its exec; its own tmpfs is marked by both groups then.
    struct stat mine {};
    const std::string mineInChild = "/proc/" + std::to_string(child) + "/root" + own;
    ASSERT_TRUE(waitUntil([&] { return ::stat(mineInChild.c_str(), &mine) == 0 && mine.st_dev != ours.st_dev; }));
    EXPECT_TRUE(waitUntil([&] { return timesMarked(mine.st_dev) == 2; })) << "the namespace's own tmpfs marked";
    EXPECT_EQ(timesMarked(hostRoot.st_dev), 0u);
    for (const dev_t marked : filesystemMarks())
        EXPECT_TRUE(marked == ours.st_dev || marked == mine.st_dev)
            << "marked: " << major(marked) << ":" << minor(marked);
    ASSERT_EQ(::write(go[1], "\n", 1), 1);
    ::close(go[1]);
    // Both reads refused (cat fails: 1 and 1).
    EXPECT_EQ(waitChild(child), 11);
    const auto seen = auth_.seen();
    auto judged = [&](const std::string& path) {
        return std::any_of(seen.begin(), seen.end(), [&](const Seen& s) {
            return s.type == ES_EVENT_TYPE_AUTH_OPEN && s.path == path && s.answer == ES_RESPOND_RESULT_SUCCESS;
        });
    };
    EXPECT_TRUE(judged(denied + "/secret.txt")) << "the bound file judged by its name here";
    EXPECT_TRUE(judged(own + "/secret.txt")) << "the namespace's own file judged by the name it has there";
    EXPECT_TRUE(waitUntil([&] { return files.saw(own + "/mine.txt"); })) << "its write reported";
    EXPECT_TRUE(waitUntil([&] { return timesMarked(mine.st_dev) == 0; })) << "let go of with its namespace";
    es_delete_client(fileClient);
}

class OpenCache : public LinuxAuthorisations {
protected:
    void SetUp() override {
        LinuxAuthorisations::SetUp();
        if (IsSkipped()) return;
        fs::create_directories(root_ / "free");
        for (const char* name : {"free/a.txt", "free/b.txt", "work/c.txt", "work/d.txt"}) std::ofstream(root_ / name) << "x\n";
        auth_.cacheAllowedOpens = true;
    }
    // Events the backend's permission group read so far.
    std::uint64_t eventsRead() const { return api_->permissionCounts().value().eventsRead; }
    std::uint64_t flushes() const { return api_->permissionCounts().value().cacheFlushes; }
    // Opens `path` in a child `times` times; every open must succeed.
    void openIn(const fs::path& path, int times = 1) {
        for (int i = 0; i < times; ++i) ASSERT_EQ(waitChild(spawnOpener(path.string())), 0) << path;
    }
    // Waits (a deadline, not a pause) until the cache was flushed more than `before` times.
    void awaitFlushAfter(std::uint64_t before) {
        const auto until = Clock::now() + std::chrono::seconds(10);
        while (flushes() <= before && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_GT(flushes(), before) << "no flush";
    }
};

TEST_F(OpenCache, RepeatedOpensThatNoAnswerCanDenyAreHeldOnceAndAFileWithTwoNamesAlways) {
    start({ES_EVENT_TYPE_AUTH_OPEN}, kAuthorisationDeadlineNanos, root_ / "work");
    // Outside the selector (muted whoever opens): the kernel stops asking after the first open.
    const std::uint64_t before = eventsRead();
    openIn(root_ / "free/a.txt", 5);
    EXPECT_EQ(eventsRead(), before + 1);
    // In the selector, allowed by the client with the cache: asked once.
    openIn(root_ / "work/c.txt", 5);
    EXPECT_EQ(auth_.seenOpensOf(root_ / "work/c.txt"), 1u);
    // Denied: asked every time.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(waitChild(spawnOpener((root_ / "work/denied/secret.txt").string())), EPERM);
    EXPECT_EQ(auth_.seenOpensOf(root_ / "work/denied/secret.txt"), 3u);
    // Two names: never cached, outside the selector or in it.
    ASSERT_EQ(::link((root_ / "free/b.txt").c_str(), (root_ / "free/b-too.txt").c_str()), 0);
    ASSERT_EQ(::link((root_ / "work/d.txt").c_str(), (root_ / "work/d-too.txt").c_str()), 0);
    const std::uint64_t linked = eventsRead();
    openIn(root_ / "free/b.txt", 3);
    EXPECT_EQ(eventsRead(), linked + 3);
    openIn(root_ / "work/d.txt", 3);
    EXPECT_EQ(auth_.seenOpensOf(root_ / "work/d.txt"), 3u);
    EXPECT_EQ(api_->permissionCounts()->cachedFiles, 2u);
}

TEST_F(OpenCache, AWriteARenameOrLinkIntoTheSelectorAPolicyAMuteOrAMountBringsTheNextOpenBack) {
    // Every file is made before the backend starts: a new name on a held filesystem flushes.
    struct Row {
        const char* what;
        // Makes the change; gives the path to open next.
        std::function<fs::path(const fs::path& file)> change;
        std::uint64_t flushesToAwait;  // the change reaches the backend through the kernel's notice of it
    } rows[] = {
        {"a write", [](const fs::path& f) { std::ofstream(f, std::ios::app) << "more\n"; return f; }, 0},
        {"a truncate", [](const fs::path& f) { EXPECT_EQ(::truncate(f.c_str(), 0), 0); return f; }, 0},
        {"the policy (the cache cleared)", [this](const fs::path& f) { es_clear_cache(client_); return f; }, 0},
        {"the client's mutes",
         [this](const fs::path& f) {
             const es_event_type_t open[] = {ES_EVENT_TYPE_AUTH_OPEN};
             es_mute_path_events(client_, (root_ / "elsewhere/").c_str(), ES_MUTE_PATH_TYPE_TARGET_PREFIX, open, 1);
             return f;
         },
         0},
        // A mount flushes, then looks again at which mounts may cache: two flushes.
        {"a mount",
         [this](const fs::path& f) {
             EXPECT_EQ(::mount("tmpfs", (root_ / "mnt").c_str(), "tmpfs", 0, "size=1m"), 0);
             return f;
         },
         2},
        {"an unmount",
         [this](const fs::path& f) {
             EXPECT_EQ(::umount2((root_ / "mnt").c_str(), MNT_DETACH), 0);
             return f;
         },
         2},
        {"a rename in the same folder",
         [](const fs::path& f) {
             const fs::path to = f.string() + ".moved";
             fs::rename(f, to);
             return to;
         },
         1},
    };
    fs::create_directories(root_ / "mnt");
    auto rowFile = [&](std::size_t i) { return root_ / "work" / ("row" + std::to_string(i) + ".txt"); };
    for (std::size_t i = 0; i < std::size(rows); ++i) std::ofstream(rowFile(i)) << "x\n";
    for (const char* name : {"moved.txt", "linked.txt"}) std::ofstream(root_ / "work" / name) << "x\n";
    start({ES_EVENT_TYPE_AUTH_OPEN}, kAuthorisationDeadlineNanos, root_ / "work");

    for (std::size_t i = 0; i < std::size(rows); ++i) {
        const Row& r = rows[i];
        const fs::path file = rowFile(i);
        openIn(file, 3);
        ASSERT_EQ(auth_.seenOpensOf(file), 1u) << r.what;
        const std::uint64_t before = flushes();
        const fs::path next = r.change(file);
        if (r.flushesToAwait > 0) awaitFlushAfter(before + r.flushesToAwait - 1);
        openIn(next);
        EXPECT_EQ(auth_.seenOpensOf(next), next == file ? 2u : 1u) << r.what;
    }

    // A cached file renamed, or linked, into the denied folder is refused there after the flush.
    for (const bool rename : {true, false}) {
        const fs::path file = root_ / "work" / (rename ? "moved.txt" : "linked.txt");
        const fs::path there = root_ / "work/denied" / file.filename();
        openIn(file, 2);
        ASSERT_EQ(auth_.seenOpensOf(file), 1u);
        const std::uint64_t before = flushes();
        ASSERT_EQ(rename ? ::rename(file.c_str(), there.c_str()) : ::link(file.c_str(), there.c_str()), 0);
        awaitFlushAfter(before);
        EXPECT_EQ(waitChild(spawnOpener(there.string())), EPERM) << there;
    }
}

TEST_F(OpenCache, NothingIsCachedOnAFilesystemMountedTwiceAndExecsAreAlwaysHeld) {
    const fs::path program = copyProgram("/bin/true", root_ / "work/true");
    fs::create_directories(root_ / "view");
    start({ES_EVENT_TYPE_AUTH_OPEN, ES_EVENT_TYPE_AUTH_EXEC}, kAuthorisationDeadlineNanos, root_ / "work");
    const es_event_type_t exec[] = {ES_EVENT_TYPE_AUTH_EXEC};
    ASSERT_EQ(es_mute_path_events(client_, (root_ / "work/").c_str(), ES_MUTE_PATH_TYPE_TARGET_PREFIX, exec, 1),
              ES_RETURN_SUCCESS);
    openIn(program, 2);
    ASSERT_EQ(auth_.seenOpensOf(program), 1u);
    EXPECT_EQ(waitChild(spawn({program.string()})), 0);
    std::size_t execs = 0;
    for (const auto& s : auth_.seen()) execs += s.type == ES_EVENT_TYPE_AUTH_EXEC && s.path == program.string();
    EXPECT_EQ(execs, 1u);

    // A bind mount makes a second path to every file: from then on nothing is cached there.
    const std::uint64_t before = flushes();
    ASSERT_EQ(::mount((root_ / "free").c_str(), (root_ / "view").c_str(), nullptr, MS_BIND, nullptr), 0);
    awaitFlushAfter(before + 1);  // the mount's flush, then the cacheable mounts looked at again
    openIn(root_ / "work/c.txt", 3);
    EXPECT_EQ(auth_.seenOpensOf(root_ / "work/c.txt"), 3u);
    ::umount2((root_ / "view").c_str(), MNT_DETACH);
}

TEST_F(OpenCache, AFilesystemMountedAfterArmingIsHeld) {
    fs::create_directories(root_ / "later");
    start({ES_EVENT_TYPE_AUTH_OPEN}, kAuthorisationDeadlineNanos, std::nullopt, {root_ / "later"});
    const std::uint64_t before = flushes();
    ASSERT_EQ(::mount("tmpfs", (root_ / "later").c_str(), "tmpfs", 0, "size=1m,mode=0755"), 0);
    awaitFlushAfter(before + 1);  // marked, then the cacheable mounts looked at again
    fs::create_directories(root_ / "later/denied");
    std::ofstream(root_ / "later/denied/secret.txt") << "secret\n";
    EXPECT_EQ(waitChild(spawnOpener((root_ / "later/denied/secret.txt").string())), EPERM);
    ::umount2((root_ / "later").c_str(), MNT_DETACH);
}

}  // namespace
}  // namespace velko::platform::es

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    velko::platform::es::gCannot = velko::platform::es::isolate();
    return RUN_ALL_TESTS();
}
