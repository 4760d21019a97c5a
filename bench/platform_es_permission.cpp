// What the kernel's permission responder costs the processes of the computer: another process's
// open+close of a file on a tmpfs, and its fork+exec of a program there, without a permission
// group (the baseline), with every event decided in user space (allowed by the sink), and with
// the file answered once and then ignored by the kernel (an ignore mark, as for a file no rule can
// deny). Runs as root in a mount namespace of its own, marking only a tmpfs it mounts; without
// root it says so and measures nothing.
#include <fcntl.h>
#include <sched.h>
#include <sys/fanotify.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "BenchRatio.hpp"
#include "PermissionResponder.hpp"

namespace fs = std::filesystem;
using velko::platform::es::permission::HeldEvent;
using velko::platform::es::permission::PermissionResponder;

namespace {

std::string gRoot;  // the private tmpfs, empty when the benchmark cannot run

std::uint64_t nowNanos() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return std::uint64_t(ts.tv_sec) * 1'000'000'000ull + std::uint64_t(ts.tv_nsec);
}

// A helper process (not this one: our own opens are allowed before anything else) that runs a
// batch on request and answers with the batch's nanoseconds.
class Worker {
public:
    enum Job : char { openClose = 'o', execTrue = 'x', quit = 'q' };
    Worker() {
        int toWorker[2], fromWorker[2];
        if (::pipe(toWorker) != 0 || ::pipe(fromWorker) != 0) std::abort();
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(toWorker[1]);
            ::close(fromWorker[0]);
            serve(toWorker[0], fromWorker[1]);
            ::_exit(0);
        }
        ::close(toWorker[0]);
        ::close(fromWorker[1]);
        to_ = toWorker[1];
        from_ = fromWorker[0];
    }
    ~Worker() {
        const char q = quit;
        (void)!::write(to_, &q, 1);
        ::close(to_);
        ::close(from_);
        ::waitpid(pid_, nullptr, 0);
    }
    double run(Job job) {
        const char j = job;
        if (::write(to_, &j, 1) != 1) return 0;
        std::uint64_t nanos = 0;
        if (::read(from_, &nanos, sizeof nanos) != static_cast<ssize_t>(sizeof nanos)) return 0;
        return static_cast<double>(nanos) / 1e9;
    }
    static constexpr int kBatch = 200;

private:
    static void serve(int in, int out) {
        // The worker was forked before any group existed: it holds none of their descriptors.
        const std::string file = gRoot + "/work/file.txt";
        const std::string program = gRoot + "/bin/true";
        char job = 0;
        while (::read(in, &job, 1) == 1 && job != quit) {
            const std::uint64_t start = nowNanos();
            for (int i = 0; i < kBatch; ++i) {
                if (job == openClose) {
                    const int fd = ::open(file.c_str(), O_RDONLY);
                    if (fd >= 0) ::close(fd);
                } else {
                    const pid_t child = ::fork();
                    if (child == 0) {
                        ::execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
                        ::_exit(127);
                    }
                    ::waitpid(child, nullptr, 0);
                }
            }
            const std::uint64_t nanos = nowNanos() - start;
            if (::write(out, &nanos, sizeof nanos) != static_cast<ssize_t>(sizeof nanos)) return;
        }
    }
    pid_t pid_ = -1;
    int to_ = -1, from_ = -1;
};

Worker& worker() {
    static Worker w;
    return w;
}

enum class Arming { none, decided, ignored };

std::unique_ptr<PermissionResponder> arm(Arming arming) {
    if (arming == Arming::none) return nullptr;
    PermissionResponder::Options options;
    options.filesystems = {gRoot};
    options.opens = true;
    options.execs = true;
    const bool ignore = arming == Arming::ignored;
    auto responder = PermissionResponder::start(options, [ignore](std::shared_ptr<HeldEvent> e) { e->answer(true, ignore); });
    if (!responder) std::abort();
    return responder;
}

void measure(benchmark::State& state, Worker::Job job, Arming arming) {
    if (gRoot.empty()) {
        state.SkipWithError("needs root and fanotify permission events (a private tmpfs is marked)");
        return;
    }
    auto responder = arm(arming);
    for (auto _ : state) state.SetIterationTime(worker().run(job));
    state.SetItemsProcessed(state.iterations() * Worker::kBatch);
    if (responder) {
        const auto c = responder->counters();
        state.counters["decided"] = static_cast<double>(c.delivered);
        state.counters["ignored_files"] = static_cast<double>(c.ignoreMarks);
    }
}

void open_close_unarmed(benchmark::State& s) { measure(s, Worker::openClose, Arming::none); }
void open_close_decided(benchmark::State& s) { measure(s, Worker::openClose, Arming::decided); }
void open_close_ignored(benchmark::State& s) { measure(s, Worker::openClose, Arming::ignored); }
void exec_unarmed(benchmark::State& s) { measure(s, Worker::execTrue, Arming::none); }
void exec_decided(benchmark::State& s) { measure(s, Worker::execTrue, Arming::decided); }

BENCHMARK(open_close_unarmed)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(open_close_decided)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(open_close_ignored)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(exec_unarmed)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(exec_decided)->UseManualTime()->Unit(benchmark::kMicrosecond);

std::string prepare() {
    if (::geteuid() != 0) return "needs root";
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return std::string("no private mount namespace: ") + std::strerror(errno);
    const int probe = ::fanotify_init(FAN_CLASS_CONTENT, O_RDONLY);
    if (probe < 0) return std::string("no fanotify permission groups: ") + std::strerror(errno);
    ::close(probe);
    char tmpl[] = "/tmp/velko-permission-bench-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) return "no temporary folder";
    if (::mount("tmpfs", tmpl, "tmpfs", 0, "size=64m") != 0) return std::string("tmpfs: ") + std::strerror(errno);
    gRoot = tmpl;
    fs::create_directories(gRoot + "/work");
    fs::create_directories(gRoot + "/bin");
    std::ofstream(gRoot + "/work/file.txt") << "x\n";
    fs::copy_file(fs::canonical("/bin/true"), gRoot + "/bin/true");
    fs::permissions(gRoot + "/bin/true", fs::perms::owner_all | fs::perms::others_exec | fs::perms::others_read);
    return {};
}

}  // namespace

int main(int argc, char** argv) {
    const std::string why = prepare();  // before any thread: the mount namespace is ours alone
    if (!why.empty()) std::printf("permission benchmarks skipped: %s\n", why.c_str());
    if (!gRoot.empty()) worker();  // forked now, before any group exists
    const int rc = velko::bench::runWithRatios(argc, argv,
                                               {{"open_close_decided/manual_time", "open_close_unarmed/manual_time"},
                                                {"open_close_ignored/manual_time", "open_close_unarmed/manual_time"},
                                                {"exec_decided/manual_time", "exec_unarmed/manual_time"}});
    if (!gRoot.empty()) {
        ::umount2(gRoot.c_str(), MNT_DETACH);
        ::rmdir(gRoot.c_str());
    }
    return rc;
}
