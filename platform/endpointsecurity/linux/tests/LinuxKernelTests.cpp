// The backend over the real kernel, with real processes. Needs root (BPF, the process
// connector and fanotify all do); each test looks only at the processes it started itself.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <string>
#include <vector>

#include "velko/platform/EsLinux.hpp"
#include "velko/platform/EsSimulation.hpp"

namespace velko::platform::es {
namespace {

// What a test keeps of a message: copied in the handler, since the message dies with it.
struct Seen {
    es_event_type_t type;
    pid_t pid;
    std::uint32_t version;
    std::string executable;
    // exec: the new image; fork: the child
    pid_t subjectPid = 0;
    std::uint32_t subjectVersion = 0;
    std::string subjectExecutable;
    std::vector<std::string> args;
    std::string cwd;
    int status = 0;
    bool subjectPlatform = false;
    std::string subjectCdhash;
};

std::string hex(const std::uint8_t* bytes, std::size_t n) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
        out.push_back(digits[bytes[i] >> 4]);
        out.push_back(digits[bytes[i] & 15]);
    }
    return out;
}

class Collector {
public:
    es_handler_block_t handler() {
        return [this](es_client_t*, const es_message_t* m) { keep(*m); };
    }

    // Waits until `pred` holds for what was seen about `pid`'s tree.
    template <typename Pred>
    bool waitFor(Pred pred, std::chrono::seconds deadline = std::chrono::seconds(10)) {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, deadline, [&] { return pred(seen_); });
    }

    std::vector<Seen> about(pid_t pid) {
        std::lock_guard lock(mu_);
        std::vector<Seen> out;
        for (const auto& s : seen_) {
            if (s.pid == pid || (s.type == ES_EVENT_TYPE_NOTIFY_FORK && s.subjectPid == pid)) out.push_back(s);
        }
        return out;
    }

private:
    void keep(const es_message_t& m) {
        Seen s;
        s.type = m.event_type;
        s.pid = audit_token_to_pid(m.process->audit_token);
        s.version = m.process->audit_token.val[7];
        s.executable = std::string(m.process->executable->path.view());
        if (m.event_type == ES_EVENT_TYPE_NOTIFY_EXEC) {
            const es_process_t* t = m.event.exec.target;
            s.subjectPid = audit_token_to_pid(t->audit_token);
            s.subjectVersion = t->audit_token.val[7];
            s.subjectExecutable = std::string(t->executable->path.view());
            s.subjectPlatform = t->is_platform_binary;
            s.subjectCdhash = hex(t->cdhash, ES_CDHASH_LEN);
            for (std::uint32_t i = 0; i < es_exec_arg_count(&m.event.exec); ++i) {
                s.args.emplace_back(es_exec_arg(&m.event.exec, i).view());
            }
            if (m.event.exec.cwd) s.cwd = std::string(m.event.exec.cwd->path.view());
        } else if (m.event_type == ES_EVENT_TYPE_NOTIFY_FORK) {
            s.subjectPid = audit_token_to_pid(m.event.fork.child->audit_token);
            s.subjectVersion = m.event.fork.child->audit_token.val[7];
        } else if (m.event_type == ES_EVENT_TYPE_NOTIFY_EXIT) {
            s.status = m.event.exit.stat;
        }
        {
            std::lock_guard lock(mu_);
            seen_.push_back(std::move(s));
        }
        cv_.notify_all();
    }

    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<Seen> seen_;
};

// Starts `argv` as a child of this process and reaps it; returns its pid.
pid_t runToEnd(const std::vector<std::string>& argv, const std::string& cwd = "/") {
    std::vector<char*> raw;
    for (const auto& a : argv) raw.push_back(const_cast<char*>(a.c_str()));
    raw.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::chdir(cwd.c_str()) != 0) ::_exit(126);
        ::execv(raw[0], raw.data());
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return pid;
}

bool hasExit(const std::vector<Seen>& seen, pid_t pid) {
    for (const auto& s : seen) {
        if (s.type == ES_EVENT_TYPE_NOTIFY_EXIT && s.pid == pid) return true;
    }
    return false;
}

class LinuxKernel : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root: BPF, the process connector and fanotify are root's";
        LinuxKernelOptions options;
        options.allowBpf = GetParam();
        options.filesystems = std::vector<std::string>{};  // no file events in these tests
        api_ = std::make_unique<LinuxKernelApi>(options);
        ASSERT_EQ(api_->newClient(&client_, collector_.handler()), ES_NEW_CLIENT_RESULT_SUCCESS)
            << (GetParam() ? "no process source at all" : "the process connector could not be joined");
        std::cout << "process events from: " << api_->processSourceName() << "\n";
        const es_event_type_t events[] = {ES_EVENT_TYPE_NOTIFY_EXEC, ES_EVENT_TYPE_NOTIFY_FORK,
                                          ES_EVENT_TYPE_NOTIFY_EXIT};
        ASSERT_EQ(es_subscribe(client_, events, 3), ES_RETURN_SUCCESS);
    }
    void TearDown() override {
        if (client_ != nullptr) es_delete_client(client_);
        api_.reset();
    }

    Collector collector_;
    std::unique_ptr<LinuxKernelApi> api_;
    es_client_t* client_ = nullptr;
};

TEST_P(LinuxKernel, AProcessThatExitsAtOnceIsSeenWholeForkExecExitInOrder) {
    const std::string truePath = std::filesystem::canonical("/bin/true").string();
    const pid_t pid = runToEnd({"/bin/true", "first argument", "", "third"}, "/tmp");
    ASSERT_TRUE(collector_.waitFor([&](const auto& seen) { return hasExit(seen, pid); }));
    const auto seen = collector_.about(pid);
    ASSERT_EQ(seen.size(), 3u);
    const Seen& fork = seen[0];
    const Seen& exec = seen[1];
    const Seen& exit = seen[2];
    ASSERT_EQ(fork.type, ES_EVENT_TYPE_NOTIFY_FORK);
    EXPECT_EQ(fork.pid, ::getpid());
    EXPECT_EQ(fork.subjectPid, pid);

    ASSERT_EQ(exec.type, ES_EVENT_TYPE_NOTIFY_EXEC);
    // The message's process is the image that performed the exec (a copy of this test), its
    // target the new one; the version moves on at the exec.
    EXPECT_EQ(exec.pid, pid);
    EXPECT_EQ(exec.version, fork.subjectVersion);
    EXPECT_EQ(exec.executable, std::filesystem::canonical("/proc/self/exe").string());
    EXPECT_EQ(exec.subjectPid, pid);
    EXPECT_NE(exec.subjectVersion, exec.version);
    EXPECT_EQ(exec.subjectExecutable, truePath);
    EXPECT_EQ(exec.args, (std::vector<std::string>{"/bin/true", "first argument", "", "third"}));
    if (GetParam()) {
        EXPECT_EQ(exec.cwd, std::filesystem::canonical("/tmp").string());
    }
    EXPECT_TRUE(exec.subjectPlatform);
    EXPECT_NE(exec.subjectCdhash, std::string(40, '0'));

    ASSERT_EQ(exit.type, ES_EVENT_TYPE_NOTIFY_EXIT);
    EXPECT_EQ(exit.version, exec.subjectVersion);
    EXPECT_EQ(exit.status, 0);
}

TEST_P(LinuxKernel, AnExitStatusIsTheWaitStatus) {
    const pid_t pid = runToEnd({"/bin/sh", "-c", "exit 3"});
    ASSERT_TRUE(collector_.waitFor([&](const auto& seen) { return hasExit(seen, pid); }));
    const auto seen = collector_.about(pid);
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back().status, 3 << 8);
}

TEST_P(LinuxKernel, TargetPathMutesApplyBeforeDelivery) {
    const std::string truePath = std::filesystem::canonical("/bin/true").string();
    const es_event_type_t exec[] = {ES_EVENT_TYPE_NOTIFY_EXEC};
    ASSERT_EQ(es_mute_path_events(client_, truePath.c_str(), ES_MUTE_PATH_TYPE_TARGET_LITERAL, exec, 1),
              ES_RETURN_SUCCESS);
    const pid_t pid = runToEnd({"/bin/true"});
    ASSERT_TRUE(collector_.waitFor([&](const auto& seen) { return hasExit(seen, pid); }));
    const auto seen = collector_.about(pid);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].type, ES_EVENT_TYPE_NOTIFY_FORK);
    EXPECT_EQ(seen[1].type, ES_EVENT_TYPE_NOTIFY_EXIT);
}

TEST_P(LinuxKernel, OnlyOpenAndExecAuthorisationsCanBeSubscribedTo) {
    for (es_event_type_t t : {ES_EVENT_TYPE_AUTH_UNLINK, ES_EVENT_TYPE_AUTH_RENAME, ES_EVENT_TYPE_AUTH_TRUNCATE,
                              ES_EVENT_TYPE_AUTH_LINK, ES_EVENT_TYPE_AUTH_CLONE, ES_EVENT_TYPE_AUTH_COPYFILE}) {
        EXPECT_FALSE(api_->canDeliver(t)) << es_event_type_name(t);
        EXPECT_EQ(es_subscribe(client_, &t, 1), ES_RETURN_ERROR) << es_event_type_name(t);
    }
    const es_event_type_t mixed[] = {ES_EVENT_TYPE_NOTIFY_OPEN, ES_EVENT_TYPE_AUTH_UNLINK};
    EXPECT_EQ(es_subscribe(client_, mixed, 2), ES_RETURN_ERROR);
    EXPECT_TRUE(api_->canDeliver(ES_EVENT_TYPE_AUTH_OPEN));
    EXPECT_TRUE(api_->canDeliver(ES_EVENT_TYPE_AUTH_EXEC));
}

INSTANTIATE_TEST_SUITE_P(Sources, LinuxKernel, ::testing::Values(true),
                         [](const auto& info) { return info.param ? "Bpf" : "ProcessConnector"; });

}  // namespace
}  // namespace velko::platform::es
