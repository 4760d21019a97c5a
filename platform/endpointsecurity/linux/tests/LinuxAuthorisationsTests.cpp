// Open and exec authorisations of the real kernel's backend, as its clients see them: real
// processes opening and executing files on a tmpfs that this test process mounts in a mount
// namespace of its own (made in main, before any thread), the only filesystem it marks.
#include <fcntl.h>
#include <sched.h>
#include <sys/fanotify.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "velko/platform/EsLinux.hpp"
#include "velko/platform/Proc.hpp"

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
    std::uint64_t deadlineLeftNanos;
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

    es_handler_block_t handler() {
        return [this](es_client_t* c, const es_message_t* m) {
            Seen s{m->event_type, audit_token_to_pid(m->process->audit_token), m->process->audit_token.val[7], {}, {}, {},
                   0, ES_RESPOND_RESULT_SUCCESS};
            const std::uint64_t now = mach_absolute_time();
            s.deadlineLeftNanos = m->deadline > now ? machTicksToNanos(m->deadline - now) : 0;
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
                           ? es_respond_flags_result(c, m, allow ? 0xFFFFFFFFu : 0u, false)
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
    bool waitFor(std::size_t n, double seconds = 20.0) {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return seen_.size() >= n; });
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<Seen> seen_;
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
    // The backend marking only the tmpfs, and one client of it subscribed to `events`.
    void start(std::vector<es_event_type_t> events, std::uint64_t deadline = kAuthorisationDeadlineNanos) {
        LinuxKernelOptions options;
        options.filesystems = std::vector<std::string>{root_.string()};
        options.authorisationDeadlineNanos = deadline;
        api_ = std::make_unique<LinuxKernelApi>(options);
        ASSERT_EQ(api_->newClient(&client_, auth_.handler()), ES_NEW_CLIENT_RESULT_SUCCESS);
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
    const pid_t denied = spawnOpener(secret);
    EXPECT_EQ(waitChild(denied), EPERM);
    EXPECT_EQ(waitChild(spawnOpener((root_ / "work/ok.txt").string())), 0);

    const auto seen = auth_.seen();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].type, ES_EVENT_TYPE_AUTH_OPEN);
    EXPECT_EQ(seen[0].pid, denied);
    EXPECT_EQ(seen[0].path, secret);
    EXPECT_EQ(seen[0].answer, ES_RESPOND_RESULT_SUCCESS);
    // The deadline is the layer's own, counted from when the event was read.
    EXPECT_LE(seen[0].deadlineLeftNanos, kAuthorisationDeadlineNanos);
    EXPECT_GT(seen[0].deadlineLeftNanos, kAuthorisationDeadlineNanos / 2);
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
    // Long enough for the event to reach the client on a loaded machine (its process's facts are
    // read first), short enough for a test.
    start({ES_EVENT_TYPE_AUTH_OPEN}, 2'000'000'000ull);
    const auto begun = Clock::now();
    EXPECT_EQ(waitChild(spawnOpener((root_ / "work/denied/secret.txt").string())), 0);
    EXPECT_GE(Clock::now() - begun, std::chrono::milliseconds(2000));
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

}  // namespace
}  // namespace velko::platform::es

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    velko::platform::es::gCannot = velko::platform::es::isolate();
    return RUN_ALL_TESTS();
}
