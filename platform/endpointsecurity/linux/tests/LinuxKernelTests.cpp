// The backend over the real kernel, with real processes. Needs root (BPF, the process
// connector and fanotify all do); each test looks only at the processes it started itself.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "velko/platform/EsLinux.hpp"
#include "velko/platform/EsSimulation.hpp"
#include "velko/test/TempDir.hpp"
#include "velko/test/Tmpfs.hpp"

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
    std::string script;  // exec: the script a #! line ran, when there was one
    int status = 0;
    std::string file;        // file events: the file's path (rename: where it went)
    std::string sourceFile;  // rename: where it was
    bool modified = false;
    bool subjectPlatform = false;
    std::string subjectCdhash;
    std::string stopped;  // exec: why the new image was stopped before it ran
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

    std::vector<Seen> all() {
        std::lock_guard lock(mu_);
        return seen_;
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
            if (m.event.exec.script) s.script = std::string(m.event.exec.script->path.view());
            s.stopped = std::string(m.event.exec.stopped.view());
        } else if (m.event_type == ES_EVENT_TYPE_NOTIFY_FORK) {
            s.subjectPid = audit_token_to_pid(m.event.fork.child->audit_token);
            s.subjectVersion = m.event.fork.child->audit_token.val[7];
        } else if (m.event_type == ES_EVENT_TYPE_NOTIFY_EXIT) {
            s.status = m.event.exit.stat;
        } else {
            const es_events_t& e = m.event;
            auto joined = [](const es_file_t* dir, es_string_token_t name) {
                return std::string(dir->path.view()) + "/" + std::string(name.view());
            };
            switch (m.event_type) {
                case ES_EVENT_TYPE_NOTIFY_OPEN: s.file = e.open.file->path.view(); break;
                case ES_EVENT_TYPE_NOTIFY_WRITE: s.file = e.write.target->path.view(); break;
                case ES_EVENT_TYPE_NOTIFY_CLOSE:
                    s.file = e.close.target->path.view();
                    s.modified = e.close.modified;
                    break;
                case ES_EVENT_TYPE_NOTIFY_CREATE:
                    s.file = joined(e.create.destination.new_path.dir, e.create.destination.new_path.filename);
                    break;
                case ES_EVENT_TYPE_NOTIFY_RENAME:
                    s.sourceFile = e.rename.source->path.view();
                    s.file = joined(e.rename.destination.new_path.dir, e.rename.destination.new_path.filename);
                    break;
                case ES_EVENT_TYPE_NOTIFY_UNLINK: s.file = e.unlink.target->path.view(); break;
                default: break;
            }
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

// Runs `program` with `argv` (which may be empty) as a child of this process and reaps it;
// returns its pid.
pid_t runProgram(const std::string& program, const std::vector<std::string>& argv, const std::string& cwd = "/") {
    std::vector<char*> raw;
    for (const auto& a : argv) raw.push_back(const_cast<char*>(a.c_str()));
    raw.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::chdir(cwd.c_str()) != 0) ::_exit(126);
        ::execv(program.c_str(), raw.data());
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return pid;
}

// Starts `argv` as a child of this process and reaps it; returns its pid.
pid_t runToEnd(const std::vector<std::string>& argv, const std::string& cwd = "/") {
    return runProgram(argv.at(0), argv, cwd);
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
    // BPF reads the facts at the exec, so a program that exits at once is seen whole. The process
    // connector's facts come from /proc afterwards: its program lives a moment.
    const bool bpf = GetParam();
    const std::string program = bpf ? "/bin/true" : "/bin/sleep";
    const std::vector<std::string> argv =
        bpf ? std::vector<std::string>{"/bin/true", "first argument", "", "third"}
            : std::vector<std::string>{"/bin/sleep", "1"};
    const std::string truePath = std::filesystem::canonical(program).string();
    const pid_t pid = runToEnd(argv, "/tmp");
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
    EXPECT_EQ(exec.args, argv);
    EXPECT_EQ(exec.cwd, std::filesystem::canonical("/tmp").string());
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

// A copy of `program` in a memfd, opened read-only (an image open for writing cannot be run).
int memfdCopyOf(const std::string& program) {
    const int fd = ::memfd_create("copy", 0);
    if (fd < 0) return -1;
    std::ifstream in(program, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (std::size_t done = 0; done < bytes.size();) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0) return -1;
        done += static_cast<std::size_t>(n);
    }
    const int readOnly = ::open(("/proc/self/fd/" + std::to_string(fd)).c_str(), O_RDONLY | O_CLOEXEC);
    ::close(fd);
    return readOnly;
}

// A process that waits for a byte on `go`, then starts a child that runs `image` (a descriptor to
// run with fexecve, or -1: the program at `path`) with its output to `out`, and ends with that
// child's status: its exit code, or 100 + the signal that ended it.
pid_t startRunner(int go, int out, int image, const char* path, const char* word) {
    const pid_t runner = ::fork();
    if (runner != 0) return runner;
    char byte = 0;
    if (::read(go, &byte, 1) != 1) ::_exit(90);
    const pid_t child = ::fork();
    if (child == 0) {
        ::dup2(out, 1);
        char* const argv[] = {const_cast<char*>("curl"), const_cast<char*>(word), nullptr};
        char* const envp[] = {nullptr};
        if (image >= 0) {
            ::fexecve(image, argv, envp);
        } else {
            ::execve(path, argv, envp);
        }
        ::_exit(91);
    }
    int status = 0;
    if (::waitpid(child, &status, 0) != child) ::_exit(92);
    ::_exit(WIFSIGNALED(status) ? 100 + WTERMSIG(status) : WEXITSTATUS(status));
}

TEST_P(LinuxKernel, AWatchedProcesssExecOfAnImageNoMarkHoldsIsStoppedBeforeItRunsAndNoOneElses) {
    if (!GetParam()) {
        EXPECT_FALSE(api_->stopUnheldExecs(true, {::getpid()})) << "only BPF can stop an exec";
        return;
    }
    const std::string echo = std::filesystem::canonical("/bin/echo").string();
    const int image = memfdCopyOf(echo);
    ASSERT_GE(image, 0);
    // One run: whether the child of a runner ran, by its output and status. `watch`: the runner
    // is named to the backend, with the stop armed or not.
    auto run = [&](std::optional<bool> watch, bool fromMemfd, const char* word) -> std::pair<std::string, int> {
        int go[2], out[2];
        EXPECT_EQ(::pipe2(go, O_CLOEXEC), 0);
        EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
        const pid_t runner = startRunner(go[0], out[1], fromMemfd ? image : -1, echo.c_str(), word);
        ::close(go[0]);
        ::close(out[1]);
        if (watch) {
            EXPECT_TRUE(api_->stopUnheldExecs(*watch, {runner}));
        }
        EXPECT_EQ(::write(go[1], "g", 1), 1);
        ::close(go[1]);
        std::string printed;
        char buf[256];
        for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) printed.append(buf, static_cast<std::size_t>(n));
        ::close(out[0]);
        int status = 0;
        EXPECT_EQ(::waitpid(runner, &status, 0), runner);
        return {printed, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
    };
    ASSERT_TRUE(api_->stopUnheldExecs(true, {}));
    // The watched runner's child (watched by the kernel from its fork) is killed before its
    // first instruction: it printed nothing.
    EXPECT_EQ(run(true, true, "stopped-1"), std::make_pair(std::string(), 100 + SIGKILL));
    // No one else's, and no image on a filesystem of this mount namespace.
    EXPECT_EQ(run(std::nullopt, true, "runs-1"), std::make_pair(std::string("runs-1\n"), 0));
    EXPECT_EQ(run(true, false, "runs-2"), std::make_pair(std::string("runs-2\n"), 0));

    auto execOf = [](const std::vector<Seen>& seen, const std::string& word) -> std::optional<Seen> {
        for (const Seen& s : seen)
            if (s.type == ES_EVENT_TYPE_NOTIFY_EXEC && s.args == std::vector<std::string>{"curl", word}) return s;
        return std::nullopt;
    };
    ASSERT_TRUE(collector_.waitFor([&](const std::vector<Seen>& seen) {
        return execOf(seen, "stopped-1") && execOf(seen, "runs-1") && execOf(seen, "runs-2");
    }));
    const auto seen = collector_.all();
    EXPECT_EQ(execOf(seen, "stopped-1")->stopped, "unheld_image");
    EXPECT_EQ(execOf(seen, "stopped-1")->subjectExecutable, "/memfd:copy");
    EXPECT_EQ(execOf(seen, "runs-1")->stopped, "");
    EXPECT_EQ(execOf(seen, "runs-2")->stopped, "");
    std::uint64_t stops = 0;
    for (const auto& [name, n] : api_->lossCounts())
        if (name == "kernel_exec_unheld_stopped") stops = n;
    EXPECT_GE(stops, 1u);

    // Disarmed, the same exec runs.
    EXPECT_EQ(run(false, true, "runs-3"), std::make_pair(std::string("runs-3\n"), 0));
    ::close(image);
}

TEST_P(LinuxKernel, TargetPathMutesApplyBeforeDelivery) {
    // The connector names the new image only while it lives: it is given a moment.
    const std::vector<std::string> argv =
        GetParam() ? std::vector<std::string>{"/bin/true"} : std::vector<std::string>{"/bin/sleep", "1"};
    const std::string truePath = std::filesystem::canonical(argv[0]).string();
    const es_event_type_t exec[] = {ES_EVENT_TYPE_NOTIFY_EXEC};
    ASSERT_EQ(es_mute_path_events(client_, truePath.c_str(), ES_MUTE_PATH_TYPE_TARGET_LITERAL, exec, 1),
              ES_RETURN_SUCCESS);
    const pid_t pid = runToEnd(argv);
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

TEST_P(LinuxKernel, TheLossCountsNameTheProcessEventsLostByKindBesideTheTotal) {
    std::map<std::string, std::uint64_t> counts;
    for (const auto& [name, value] : api_->lossCounts()) counts[name] = value;
    for (const char* key : {"kernel_events_lost", "kernel_exec_unread", "kernel_process_events_lost", "kernel_fork_lost",
                            "kernel_exec_lost", "kernel_exit_lost"}) {
        EXPECT_EQ(counts.count(key), 1u) << key;
    }
    EXPECT_GE(counts["kernel_process_events_lost"],
              counts["kernel_fork_lost"] + counts["kernel_exec_lost"] + counts["kernel_exit_lost"]);
    EXPECT_GE(counts["kernel_events_lost"], counts["kernel_process_events_lost"]);
}

// An argument area of exactly `size` bytes: words of many lengths, each ending in a zero byte.
std::vector<std::string> argumentsOfSize(std::size_t size) {
    std::vector<std::string> argv;
    for (std::size_t left = size, i = 0; left > 0; ++i) {
        const std::size_t n = std::min(i % 40, left - 1);
        argv.emplace_back(n, static_cast<char>('A' + i % 26));
        left -= n + 1;
    }
    return argv;
}

// What a reader of the first `cut` bytes of that area gets: a word cut short is kept as far as it
// went.
std::vector<std::string> argumentsCutAt(const std::vector<std::string>& argv, std::size_t cut) {
    std::string area;
    for (const auto& a : argv) area.append(a).push_back('\0');
    if (area.size() <= cut) return argv;
    area.resize(cut);
    std::vector<std::string> out;
    std::size_t start = 0;
    for (std::size_t i = 0; i < area.size(); ++i) {
        if (area[i] == '\0') {
            out.push_back(area.substr(start, i - start));
            start = i + 1;
        }
    }
    if (start < area.size()) out.push_back(area.substr(start));
    return out;
}

std::optional<Seen> execOf(const std::vector<Seen>& seen) {
    for (const auto& s : seen) {
        if (s.type == ES_EVENT_TYPE_NOTIFY_EXEC) return s;
    }
    return std::nullopt;
}

TEST_P(LinuxKernel, ArgumentsOfEverySizeArriveAsTheyWereGivenUpToTheReadersCut) {
    if (!GetParam()) GTEST_SKIP() << "the process connector reads arguments from /proc afterwards";
    // The kernel's argument area is read whole up to 8,191 bytes; past that its first 8,191 bytes.
    constexpr std::size_t kCut = 8191;
    const std::string program = std::filesystem::canonical("/bin/true").string();
    const std::size_t sizes[] = {0,    1,    2,    3,    7,    8,    9,    15,   16,   17,    63,    64,    65,
                                 127,  128,  129,  255,  256,  257,  511,  512,  513,  1023,  1024,  1025,
                                 2047, 2048, 2049, 4095, 4096, 4097, 4098, 6000, 8190, 8191,  8192,  8193,
                                 8200, 12287, 16384, 65536, 200000};
    std::vector<std::pair<pid_t, std::vector<std::string>>> runs;
    for (std::size_t size : sizes) {
        const auto argv = argumentsOfSize(size);
        // No arguments at all: the kernel gives the program one empty argument.
        const auto expected = size == 0 ? std::vector<std::string>{""} : argumentsCutAt(argv, kCut);
        runs.emplace_back(runProgram(program, argv, "/tmp"), expected);
    }
    for (std::size_t i = 0; i < runs.size(); ++i) {
        const pid_t pid = runs[i].first;
        ASSERT_TRUE(collector_.waitFor([&](const auto& seen) { return hasExit(seen, pid); })) << sizes[i];
        const auto exec = execOf(collector_.about(pid));
        ASSERT_TRUE(exec) << sizes[i];
        EXPECT_EQ(exec->subjectExecutable, program) << sizes[i];
        EXPECT_EQ(exec->cwd, std::filesystem::canonical("/tmp").string()) << sizes[i];
        EXPECT_EQ(exec->args, runs[i].second) << "an argument area of " << sizes[i] << " bytes";
    }
}

TEST_P(LinuxKernel, LongPathsAndTheLongestArgumentsArriveTogetherWhole) {
    if (!GetParam()) GTEST_SKIP() << "the process connector reads what it reports from /proc afterwards";
    // A folder 3,500-odd bytes deep, a copy of true in it, run from there with arguments past the
    // cut: the longest record an exec makes. And a script named by a relative path of 400-odd
    // bytes, and one whose name is past the longest one read.
    test::TempDir tmp("velko-long");
    const std::string top = std::filesystem::canonical(tmp.path()).string();
    std::string deep = top;
    while (deep.size() + 201 < 3700) deep += "/" + std::string(200, 'd');
    std::filesystem::create_directories(deep);
    const std::string copy = deep + "/true";
    std::filesystem::copy_file("/bin/true", copy);
    std::string rel;
    while (rel.size() < 400) rel += std::string(100, 'e') + "/";
    std::filesystem::create_directories(top + "/" + rel);
    const std::string script = rel + "script";
    test::writeFile(top + "/" + script, "#!/bin/true\n");
    std::filesystem::permissions(top + "/" + script, std::filesystem::perms::owner_all);
    std::string longRel;
    while (longRel.size() < 700) longRel += std::string(100, 'g') + "/";
    std::filesystem::create_directories(top + "/" + longRel);
    const std::string longScript = longRel + "script";
    test::writeFile(top + "/" + longScript, "#!/bin/true\n");
    std::filesystem::permissions(top + "/" + longScript, std::filesystem::perms::owner_all);

    const auto argv = argumentsOfSize(9000);
    const auto expected = argumentsCutAt(argv, 8191);
    const pid_t deepRun = runProgram("./true", argv, deep);
    const pid_t scriptRun = runProgram(script, {script, "x"}, top);
    const pid_t longScriptRun = runProgram(longScript, {longScript, "y"}, top);
    const pid_t atRoot = runProgram("/bin/true", {"true"}, "/");
    for (pid_t pid : {deepRun, scriptRun, longScriptRun, atRoot}) {
        ASSERT_TRUE(collector_.waitFor([&](const auto& seen) { return hasExit(seen, pid); }));
    }
    auto exec = execOf(collector_.about(deepRun));
    ASSERT_TRUE(exec);
    EXPECT_EQ(exec->subjectExecutable, copy);
    EXPECT_EQ(exec->cwd, deep);
    EXPECT_EQ(exec->args, expected);

    const std::string interpreter = std::filesystem::canonical("/bin/true").string();
    exec = execOf(collector_.about(scriptRun));
    ASSERT_TRUE(exec);
    EXPECT_EQ(exec->subjectExecutable, interpreter);
    EXPECT_EQ(exec->script, top + "/" + script);
    EXPECT_EQ(exec->cwd, top);
    // The interpreter's own arguments: the interpreter, the script as given, then the rest.
    EXPECT_EQ(exec->args, (std::vector<std::string>{"/bin/true", script, "x"}));

    exec = execOf(collector_.about(longScriptRun));
    ASSERT_TRUE(exec);
    EXPECT_EQ(exec->subjectExecutable, interpreter);
    EXPECT_EQ(exec->args, (std::vector<std::string>{"/bin/true", longScript, "y"}));

    // The shortest path of all: the root folder is a folder too, not an unknown one.
    exec = execOf(collector_.about(atRoot));
    ASSERT_TRUE(exec);
    EXPECT_EQ(exec->cwd, "/");
}

// File events on a tmpfs of the test's own, the only filesystem marked.
class LinuxKernelFiles : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root: BPF, the process connector and fanotify are root's";
        tmpfs_ = std::make_unique<test::TmpfsDir>();
        if (tmpfs_->skipReason()) GTEST_SKIP() << *tmpfs_->skipReason();
        dir_ = tmpfs_->path().string();
        LinuxKernelOptions options;
        options.allowBpf = GetParam();
        options.filesystems = std::vector<std::string>{dir_};
        api_ = std::make_unique<LinuxKernelApi>(options);
        ASSERT_EQ(api_->newClient(&client_, collector_.handler()), ES_NEW_CLIENT_RESULT_SUCCESS);
        std::cout << "process events from: " << api_->processSourceName() << "\n";
        const es_event_type_t events[] = {ES_EVENT_TYPE_NOTIFY_EXEC,   ES_EVENT_TYPE_NOTIFY_FORK,
                                          ES_EVENT_TYPE_NOTIFY_EXIT,   ES_EVENT_TYPE_NOTIFY_OPEN,
                                          ES_EVENT_TYPE_NOTIFY_WRITE,  ES_EVENT_TYPE_NOTIFY_CLOSE,
                                          ES_EVENT_TYPE_NOTIFY_RENAME, ES_EVENT_TYPE_NOTIFY_UNLINK,
                                          ES_EVENT_TYPE_NOTIFY_CREATE};
        ASSERT_EQ(es_subscribe(client_, events, 9), ES_RETURN_SUCCESS);
    }
    void TearDown() override {
        if (client_ != nullptr) es_delete_client(client_);
        api_.reset();
        tmpfs_.reset();
    }

    // The events of the processes in `pids`, and file events in the test's folder only.
    std::vector<Seen> ofTree(const std::set<pid_t>& pids) {
        std::vector<Seen> out;
        for (const auto& s : collector_.all()) {
            const bool fileEvent = !s.file.empty();
            if (fileEvent && s.file.rfind(dir_ + "/", 0) != 0) continue;
            if (pids.count(s.pid) != 0 || (s.type == ES_EVENT_TYPE_NOTIFY_FORK && pids.count(s.subjectPid) != 0)) {
                out.push_back(s);
            }
        }
        return out;
    }

    Collector collector_;
    std::unique_ptr<test::TmpfsDir> tmpfs_;
    std::string dir_;
    std::unique_ptr<LinuxKernelApi> api_;
    es_client_t* client_ = nullptr;
};

TEST_P(LinuxKernelFiles, AShellsFileWorkArrivesBetweenItsForkAndItsExitWithEachActingProcess) {
    // The shell writes the file itself; mv and rm are processes of their own, forked by it.
    const pid_t shell = runToEnd({"/bin/sh", "-c", "echo hi > a.txt; mv a.txt b.txt; rm b.txt; cat /dev/null"}, dir_);
    ASSERT_TRUE(collector_.waitFor([&](const auto& seen) { return hasExit(seen, shell); }));
    // The shell's children: every fork it made.
    std::set<pid_t> tree{shell};
    for (const auto& s : collector_.all()) {
        if (s.type == ES_EVENT_TYPE_NOTIFY_FORK && s.pid == shell) tree.insert(s.subjectPid);
    }
    ASSERT_TRUE(collector_.waitFor([&](const auto& seen) {
        for (pid_t p : tree) {
            if (!hasExit(seen, p)) return false;
        }
        return true;
    }));
    const auto seen = ofTree(tree);
    const std::string a = dir_ + "/a.txt", b = dir_ + "/b.txt";
    auto find = [&](es_event_type_t type, const std::string& file) {
        for (std::size_t i = 0; i < seen.size(); ++i) {
            if (seen[i].type == type && seen[i].file == file) return static_cast<long>(i);
        }
        return -1L;
    };
    const long create = find(ES_EVENT_TYPE_NOTIFY_CREATE, a);
    const long open = find(ES_EVENT_TYPE_NOTIFY_OPEN, a);
    const long write = find(ES_EVENT_TYPE_NOTIFY_WRITE, a);
    const long close = find(ES_EVENT_TYPE_NOTIFY_CLOSE, a);
    const long rename = find(ES_EVENT_TYPE_NOTIFY_RENAME, b);
    const long unlink = find(ES_EVENT_TYPE_NOTIFY_UNLINK, b);
    ASSERT_GE(create, 0);
    ASSERT_GE(open, 0);
    ASSERT_GE(write, 0);
    ASSERT_GE(close, 0);
    ASSERT_GE(rename, 0);
    ASSERT_GE(unlink, 0);
    EXPECT_LT(create, open);
    EXPECT_LT(open, write);
    EXPECT_LT(write, close);
    EXPECT_LT(close, rename);
    EXPECT_LT(rename, unlink);
    EXPECT_EQ(seen[create].pid, shell);
    EXPECT_EQ(seen[write].pid, shell);
    EXPECT_TRUE(seen[close].modified);
    EXPECT_EQ(seen[rename].sourceFile, a);
    const pid_t mv = seen[rename].pid;
    const pid_t rm = seen[unlink].pid;
    EXPECT_NE(mv, shell);
    EXPECT_NE(rm, mv);
    // Each child's file event comes after its fork and before its exit.
    for (auto [child, at] : {std::pair{mv, rename}, std::pair{rm, unlink}}) {
        long fork = -1, exit = -1;
        for (std::size_t i = 0; i < seen.size(); ++i) {
            if (seen[i].type == ES_EVENT_TYPE_NOTIFY_FORK && seen[i].subjectPid == child) fork = static_cast<long>(i);
            if (seen[i].type == ES_EVENT_TYPE_NOTIFY_EXIT && seen[i].pid == child) exit = static_cast<long>(i);
        }
        EXPECT_GE(fork, 0);
        EXPECT_LT(fork, at);
        EXPECT_GT(exit, at);
    }
    EXPECT_EQ(api_->lostEvents(), 0u);
}

TEST_P(LinuxKernelFiles, ACloseWithoutAWriteIsUnmodifiedAndOurOwnFileWorkIsNeverSeen) {
    test::writeFile(dir_ + "/ours.txt", "written by the test process itself");
    // Opened for writing but not written: not modified.
    const pid_t pid = runToEnd({"/bin/sh", "-c", "exec 3>>ours.txt; exec 3>&-; cat ours.txt > /dev/null"}, dir_);
    ASSERT_TRUE(collector_.waitFor([&](const auto& seen) { return hasExit(seen, pid); }));
    int closes = 0;
    for (const auto& s : collector_.all()) {
        if (s.file.rfind(dir_ + "/", 0) != 0) continue;
        EXPECT_NE(s.pid, ::getpid()) << "our own event was delivered: " << s.file;
        if (s.type == ES_EVENT_TYPE_NOTIFY_CLOSE && s.pid == pid) {
            EXPECT_FALSE(s.modified);
            ++closes;
        }
    }
    EXPECT_GE(closes, 1);
}

TEST_P(LinuxKernelFiles, AFileWrittenByChildrenThroughTheShellsDescriptorIsModifiedAtTheShellsClose) {
    // The shell opens out.txt for the group; the two echo processes write through the descriptor
    // they inherit and exit; the shell's close is the file's. The second echo waits until the
    // shell's open has been seen: the kernel would otherwise merge the shell's close into its
    // still unread open, ahead of the children's writes.
    int go[2];
    ASSERT_EQ(::pipe(go), 0);
    const pid_t shell = ::fork();
    if (shell == 0) {
        ::dup2(go[0], 0);
        ::close(go[1]);
        if (::chdir(dir_.c_str()) != 0) ::_exit(126);
        ::execl("/bin/sh", "sh", "-c", "{ /bin/echo a; read go; /bin/echo b; } > out.txt", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(go[0]);
    const std::string out = dir_ + "/out.txt";
    auto seenOf = [&](const std::vector<Seen>& seen, es_event_type_t type, bool byShell) -> const Seen* {
        for (const auto& s : seen) {
            if (s.type == type && s.file == out && (s.pid == shell) == byShell) return &s;
        }
        return nullptr;
    };
    EXPECT_TRUE(collector_.waitFor([&](const auto& seen) {
        return seenOf(seen, ES_EVENT_TYPE_NOTIFY_OPEN, true) && seenOf(seen, ES_EVENT_TYPE_NOTIFY_WRITE, false);
    }));
    ASSERT_EQ(::write(go[1], "go\n", 3), 3);
    ::close(go[1]);
    int status = 0;
    ASSERT_EQ(::waitpid(shell, &status, 0), shell);
    ASSERT_EQ(status, 0);
    ASSERT_TRUE(collector_.waitFor([&](const auto& seen) { return seenOf(seen, ES_EVENT_TYPE_NOTIFY_CLOSE, true); }));
    const auto seen = collector_.all();
    EXPECT_EQ(seenOf(seen, ES_EVENT_TYPE_NOTIFY_WRITE, true), nullptr) << "the shell wrote out.txt itself";
    EXPECT_TRUE(seenOf(seen, ES_EVENT_TYPE_NOTIFY_CLOSE, true)->modified);
}

TEST_P(LinuxKernelFiles, AnExecsOpenOfItsImageIsTheExecAloneWhileARealOpenOfTheImageIsGiven) {
    const std::string prog = dir_ + "/prog";
    std::filesystem::copy_file(std::filesystem::canonical("/bin/true"), prog);
    std::filesystem::permissions(prog, std::filesystem::perms::owner_all | std::filesystem::perms::group_exec |
                                           std::filesystem::perms::others_exec);
    const pid_t ran = runToEnd({prog});
    const pid_t reader = runToEnd({"/bin/sh", "-c", "exec cat prog > /dev/null"}, dir_);
    ASSERT_TRUE(collector_.waitFor([&](const auto& seen) { return hasExit(seen, ran) && hasExit(seen, reader); }));
    bool execed = false, readerOpened = false;
    for (const auto& s : ofTree({ran, reader})) {
        if (s.type == ES_EVENT_TYPE_NOTIFY_EXEC && s.pid == ran && s.subjectExecutable == prog) execed = true;
        if (s.type != ES_EVENT_TYPE_NOTIFY_OPEN || s.file != prog) continue;
        EXPECT_NE(s.pid, ran) << "the exec's own open of its image was given as an open";
        if (s.pid == reader) readerOpened = true;
    }
    // The process connector names the new image from /proc, after a program this short is gone.
    if (GetParam()) {
        EXPECT_TRUE(execed);
    }
    EXPECT_TRUE(readerOpened);
}

// Whether this process's fanotify groups hold a mark on the file or folder at `path` that drops
// events (a folder's: of its entries), as the kernel lists its marks in /proc/self/fdinfo ("ino:"
// and "sdev:" in hex).
bool kernelDropsEventsOf(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return false;
    char wanted[96];
    std::snprintf(wanted, sizeof wanted, "ino:%llx sdev:%llx ", static_cast<unsigned long long>(st.st_ino),
                  static_cast<unsigned long long>((major(st.st_dev) << 20) | minor(st.st_dev)));
    for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        if (std::filesystem::read_symlink(fd.path(), ec).string() != "anon_inode:[fanotify]") continue;
        std::ifstream info("/proc/self/fdinfo/" + fd.path().filename().string());
        std::string line;
        while (std::getline(info, line)) {
            const auto at = line.find(wanted);
            const auto ignored = line.find("ignored_mask:");
            if (at != std::string::npos && ignored != std::string::npos &&
                std::stoull(line.substr(ignored + 13), nullptr, 16) != 0)
                return true;
        }
    }
    return false;
}

bool eventually(const std::function<bool()>& pred) {
    for (int i = 0; i < 500; ++i) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

const es_event_type_t kFileKinds[] = {ES_EVENT_TYPE_NOTIFY_OPEN,   ES_EVENT_TYPE_NOTIFY_WRITE,
                                      ES_EVENT_TYPE_NOTIFY_CLOSE,  ES_EVENT_TYPE_NOTIFY_CREATE,
                                      ES_EVENT_TYPE_NOTIFY_RENAME, ES_EVENT_TYPE_NOTIFY_UNLINK};

void muteEntriesOf(es_client_t* client, const std::string& folder) {
    ASSERT_EQ(es_mute_path_events(client, (folder + "/").c_str(), ES_MUTE_PATH_TYPE_TARGET_PREFIX, kFileKinds, 6),
              ES_RETURN_SUCCESS);
}

TEST_P(LinuxKernelFiles, AQuietFoldersOpensAreLeftToTheKernelWhileAnEntryMovedOrLinkedOutIsReportedThere) {
    const std::string lib = dir_ + "/lib", out = dir_ + "/out";
    std::filesystem::create_directories(lib);
    std::filesystem::create_directories(out);
    for (const char* name : {"a", "b", "c"}) test::writeFile(lib + "/" + name, name);
    muteEntriesOf(client_, lib);
    // Muted by every client that takes opens: after a process opens its entries, the kernel drops
    // their opens and read-only closes.
    runToEnd({"/bin/sh", "-c", "exec cat lib/a lib/b > /dev/null"}, dir_);
    ASSERT_TRUE(eventually([&] { return kernelDropsEventsOf(lib); }));
    EXPECT_GE(api_->quietFolderCounts().folders, 1u);

    // Moved and linked out by this process (whose own events are never read): opened there, they
    // are reported there.
    std::filesystem::rename(lib + "/a", out + "/a");
    std::filesystem::create_hard_link(lib + "/b", out + "/b");
    const pid_t reader = runToEnd({"/bin/sh", "-c", "exec cat out/a out/b lib/c > /dev/null"}, dir_);
    ASSERT_TRUE(collector_.waitFor([&](const auto& seen) { return hasExit(seen, reader); }));
    std::set<std::string> opened;
    for (const auto& s : ofTree({reader})) {
        if (s.type == ES_EVENT_TYPE_NOTIFY_OPEN) opened.insert(s.file);
    }
    EXPECT_EQ(opened, (std::set<std::string>{out + "/a", out + "/b"}));

    // A client that takes the folder's opens makes it loud at once, before its subscription returns.
    Collector second;
    es_client_t* client = nullptr;
    ASSERT_EQ(api_->newClient(&client, second.handler()), ES_NEW_CLIENT_RESULT_SUCCESS);
    const es_event_type_t open[] = {ES_EVENT_TYPE_NOTIFY_OPEN};
    ASSERT_EQ(es_subscribe(client, open, 1), ES_RETURN_SUCCESS);
    EXPECT_FALSE(kernelDropsEventsOf(lib));
    const pid_t again = runToEnd({"/bin/sh", "-c", "exec cat lib/c > /dev/null"}, dir_);
    EXPECT_TRUE(second.waitFor([&](const auto& seen) {
        return std::any_of(seen.begin(), seen.end(),
                           [&](const Seen& s) { return s.pid == again && s.file == lib + "/c"; });
    }));
    EXPECT_FALSE(kernelDropsEventsOf(lib));
    es_delete_client(client);
}

TEST_P(LinuxKernelFiles, AFolderIsNeverQuietWhenItsEntriesCouldGetOtherPathsOrItsMutesAreInverted) {
    // Each folder's entries are muted; the control's parent chain is root's alone.
    struct Case {
        const char* name;
        const char* folder;
        std::function<void(const std::string& parent)> parent;
        uid_t folderOwner = 0;
    };
    const Case cases[] = {
        {"its parent writable by all", "pub/lib", [](const std::string& p) { ::chmod(p.c_str(), 0777); }},
        {"its parent a user's", "home/lib", [](const std::string& p) { ASSERT_EQ(::chown(p.c_str(), 1000, 1000), 0); }},
        {"a sticky parent with the folder a user's", "shared/lib",
         [](const std::string& p) { ::chmod(p.c_str(), 01777); }, 1000},
        {"a folder above it writable by all", "open/deep/lib", [](const std::string& p) {
             ::chmod(std::filesystem::path(p).parent_path().c_str(), 0777);
         }},
    };
    const std::string control = dir_ + "/sys/lib";
    std::string cats = "cat sys/lib/x";
    std::filesystem::create_directories(control);
    test::writeFile(control + "/x", "x");
    muteEntriesOf(client_, control);
    for (const auto& c : cases) {
        const std::string folder = dir_ + "/" + c.folder;
        std::filesystem::create_directories(folder);
        test::writeFile(folder + "/x", "x");
        c.parent(std::filesystem::path(folder).parent_path().string());
        if (c.folderOwner != 0) {
            ASSERT_EQ(::chown(folder.c_str(), c.folderOwner, c.folderOwner), 0);
        }
        muteEntriesOf(client_, folder);
        cats += std::string(" ") + c.folder + "/x";
    }
    auto readAll = [&] {
        const pid_t reader = runToEnd({"/bin/sh", "-c", "exec " + cats + " > /dev/null"}, dir_);
        // Its exit comes after its file events were read, and with them the folders decided.
        ASSERT_TRUE(collector_.waitFor([&](const auto& seen) { return hasExit(seen, reader); }));
    };
    readAll();
    ASSERT_TRUE(eventually([&] { return kernelDropsEventsOf(control); }));
    for (const auto& c : cases) EXPECT_FALSE(kernelDropsEventsOf(dir_ + "/" + c.folder)) << c.name;

    // The filesystem mounted a second time: every folder is forgotten and none is quiet again.
    const std::string alias = dir_ + "/alias";
    std::filesystem::create_directories(alias);
    ASSERT_EQ(::mount(control.c_str(), alias.c_str(), nullptr, MS_BIND, nullptr), 0);
    EXPECT_TRUE(eventually([&] { return !kernelDropsEventsOf(control); }));
    readAll();
    EXPECT_FALSE(kernelDropsEventsOf(control)) << "quiet while mounted twice";
    ASSERT_EQ(::umount2(alias.c_str(), 0), 0);
    readAll();
    ASSERT_TRUE(eventually([&] { return kernelDropsEventsOf(control); }));

    // Target muting inverted: the muted folders are the only ones given.
    ASSERT_EQ(es_invert_muting(client_, ES_MUTE_INVERSION_TYPE_TARGET_PATH), ES_RETURN_SUCCESS);
    EXPECT_FALSE(kernelDropsEventsOf(control));
    readAll();
    EXPECT_FALSE(kernelDropsEventsOf(control)) << "quiet with target muting inverted";
}

TEST_P(LinuxKernelFiles, AQuietFileIsLeftToTheKernelUntilItIsMovedOrLinkedWhileFilesOthersCouldNameNeverAre) {
    const std::string etc = dir_ + "/etc", out = dir_ + "/out", pub = dir_ + "/pub";
    for (const auto& d : {etc, out, pub}) std::filesystem::create_directories(d);
    ::chmod(pub.c_str(), 0777);
    // Muted as the Recorder mutes the loader's cache (a target-path prefix), or by literal path.
    auto mute = [&](const std::string& path, es_mute_path_type_t type) {
        ASSERT_EQ(es_mute_path_events(client_, path.c_str(), type, kFileKinds, 6), ES_RETURN_SUCCESS);
    };
    for (const char* name : {"cache", "cache2"}) {
        test::writeFile(etc + "/" + name, name);
        mute(etc + "/" + name, ES_MUTE_PATH_TYPE_TARGET_PREFIX);
    }
    struct Case {
        const char* name;
        const char* file;
        std::function<void(const std::string&)> make;
    };
    const Case never[] = {
        {"two links", "etc/linked", [&](const std::string& f) { std::filesystem::create_hard_link(f, out + "/other"); }},
        {"a user's", "etc/users", [](const std::string& f) { ASSERT_EQ(::chown(f.c_str(), 1000, 1000), 0); }},
        {"writable by its group", "etc/group", [](const std::string& f) { ::chmod(f.c_str(), 0664); }},
        {"in a folder anyone can write in", "pub/cache", [](const std::string&) {}},
    };
    std::string cats = "cat etc/cache";
    for (const auto& c : never) {
        const std::string file = dir_ + "/" + c.file;
        test::writeFile(file, c.name);
        c.make(file);
        mute(file, ES_MUTE_PATH_TYPE_TARGET_LITERAL);
        cats += std::string(" ") + c.file;
    }
    auto read = [&](const std::string& command) {
        const pid_t pid = runToEnd({"/bin/sh", "-c", command}, dir_);
        // Its exit comes after its file events were read, and with them the files decided.
        EXPECT_TRUE(collector_.waitFor([&](const auto& seen) { return hasExit(seen, pid); }));
        return pid;
    };
    read("exec " + cats + " > /dev/null");
    ASSERT_TRUE(eventually([&] { return kernelDropsEventsOf(etc + "/cache"); }));
    EXPECT_GE(api_->quietFolderCounts().files, 1u);
    for (const auto& c : never) EXPECT_FALSE(kernelDropsEventsOf(dir_ + "/" + c.file)) << c.name;

    // Root moves it out: once the rename is read, it is reported where it went.
    read("exec mv etc/cache out/cache");
    EXPECT_TRUE(eventually([&] { return !kernelDropsEventsOf(out + "/cache"); }));
    const pid_t reader = read("exec cat out/cache > /dev/null");
    bool opened = false;
    for (const auto& s : ofTree({reader})) opened = opened || (s.type == ES_EVENT_TYPE_NOTIFY_OPEN && s.file == out + "/cache");
    EXPECT_TRUE(opened);

    // Root links one: the same, once the new name is read.
    read("exec cat etc/cache2 > /dev/null");
    ASSERT_TRUE(eventually([&] { return kernelDropsEventsOf(etc + "/cache2"); }));
    read("exec ln etc/cache2 out/cache2");
    EXPECT_TRUE(eventually([&] { return !kernelDropsEventsOf(etc + "/cache2"); }));
}

INSTANTIATE_TEST_SUITE_P(Sources, LinuxKernelFiles, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Bpf" : "ProcessConnector"; });

INSTANTIATE_TEST_SUITE_P(Sources, LinuxKernel, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Bpf" : "ProcessConnector"; });

}  // namespace
}  // namespace velko::platform::es
