// What holding the kernel's open and exec permission events costs the processes of the computer:
// another process's open+close of a file on a tmpfs, and its fork+exec of a program there,
//   - without a permission group (the baseline);
//   - with the responder alone: every event decided in user space (allowed by the sink), or the
//     file answered once and then ignored by the kernel (an ignore mark);
//   - through the whole real-kernel backend without any authorisation subscribed (its file
//     notification group alone, the capture's own cost): the baseline of the guard's cost;
//   - through the whole real-kernel backend with a guard-like client (its target-path muting
//     inverted on one folder, as the file guard's selectors are): an unwatched file's open (not
//     delivered, allowed by the backend, and from then on left to the kernel by the open cache:
//     the goal is at most 1.5x the baseline), a watched file's open (delivered and decided every
//     time, as the file guard's answers to a rule's path are), and an exec (delivered and
//     decided), each with its p50 and p99 per operation;
//   - the watched file's open through the whole backend while another process runs, over and over,
//     a 1 TiB executable and a 900 MiB one changed before each run (read whole each time, within
//     the identifier's bounds): the held open's p50 and p99 against the quiet run's (goal: the
//     p99 within 2x).
// Runs as root in a mount namespace of its own, marking only a tmpfs it mounts; without root it
// says so and measures nothing.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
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
#include <optional>
#include <string>

#include <algorithm>
#include <vector>

#include "BenchRatio.hpp"
#include "ForkedWorker.hpp"
#include "PermissionResponder.hpp"
#include "velko/platform/EsLinux.hpp"

namespace fs = std::filesystem;
using velko::bench::ForkedWorker;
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
    enum Job : char { openClose = 'o', openWatched = 'w', execTrue = 'x', quit = 'q' };
    // One batch: its seconds, and the p50 and p99 of its operations in nanoseconds.
    struct Batch {
        double seconds = 0;
        std::uint64_t p50 = 0, p99 = 0;
    };
    Batch run(Job job) {
        std::uint64_t r[3] = {};
        if (!process_.ask(job, r)) return {};
        return {static_cast<double>(r[0]) / 1e9, r[1], r[2]};
    }
    static constexpr int kBatch = 200;

private:
    static void serve(int in, int out) {
        // The worker was forked before any group existed: it holds none of their descriptors.
        const std::string file = gRoot + "/work/file.txt";
        const std::string watched = gRoot + "/watched/file.txt";
        const std::string program = gRoot + "/bin/true";
        std::vector<std::uint64_t> each(kBatch);
        char job = 0;
        while (::read(in, &job, 1) == 1 && job != quit) {
            const std::uint64_t start = nowNanos();
            for (int i = 0; i < kBatch; ++i) {
                const std::uint64_t t0 = nowNanos();
                if (job == openClose || job == openWatched) {
                    const int fd = ::open((job == openClose ? file : watched).c_str(), O_RDONLY);
                    if (fd >= 0) ::close(fd);
                } else {
                    const pid_t child = ::fork();
                    if (child == 0) {
                        ::execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
                        ::_exit(127);
                    }
                    ::waitpid(child, nullptr, 0);
                }
                each[static_cast<std::size_t>(i)] = nowNanos() - t0;
            }
            const std::uint64_t nanos = nowNanos() - start;
            std::sort(each.begin(), each.end());
            const std::uint64_t r[3] = {nanos, each[each.size() / 2], each[each.size() * 99 / 100]};
            if (::write(out, r, sizeof r) != static_cast<ssize_t>(sizeof r)) return;
        }
    }
    ForkedWorker process_{&serve, quit};
};

Worker& worker() {
    static Worker w;
    return w;
}

// Another process that, between a start and an end, runs the large executables over and over.
class Loader {
public:
    enum Job : char { start = 's', end = 'e', quit = 'q' };
    void begin() {
        std::uint64_t r[1] = {};
        process_.ask(start, r);
    }
    // How many runs it made.
    std::uint64_t finish() {
        std::uint64_t r[1] = {};
        process_.ask(end, r);
        return r[0];
    }

private:
    static void run(const std::string& program) {
        const pid_t child = ::fork();
        if (child == 0) {
            ::execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::waitpid(child, nullptr, 0);
    }
    static void serve(int in, int out) {
        const std::string huge = gRoot + "/bin/huge";
        const std::string big = gRoot + "/bin/big";
        char job = 0;
        while (::read(in, &job, 1) == 1 && job == start) {
            std::uint64_t runs = 0;
            const std::uint64_t ack[1] = {0};
            if (::write(out, ack, sizeof ack) != static_cast<ssize_t>(sizeof ack)) return;
            for (;;) {
                pollfd p{in, POLLIN, 0};
                if (::poll(&p, 1, 0) == 1) break;
                ::utimensat(AT_FDCWD, big.c_str(), nullptr, 0);  // a new version: read again
                run(big);
                run(huge);
                runs += 2;
            }
            if (::read(in, &job, 1) != 1) return;
            const std::uint64_t r[1] = {runs};
            if (::write(out, r, sizeof r) != static_cast<ssize_t>(sizeof r)) return;
        }
    }
    ForkedWorker process_{&serve, quit};
};

Loader& loader() {
    static Loader l;
    return l;
}

enum class Arming { none, decided, ignored, backendUnarmed, backend };

namespace es = velko::platform::es;

// The whole backend with one client that, as the file guard does, has only one folder delivered
// (target-path muting inverted) and allows what it is asked.
class GuardLike {
public:
    // Unarmed: the backend runs (its notification group, as the extension's recorder has it) with
    // the client subscribed to no authorisation, so that no permission group exists.
    explicit GuardLike(bool armed) {
        es::LinuxKernelOptions options;
        options.filesystems = std::vector<std::string>{gRoot};
        api_ = std::make_unique<es::LinuxKernelApi>(options);
        if (api_->newClient(&client_, [](es::es_client_t* c, const es::es_message_t* m) {
                if (m->event_type == es::ES_EVENT_TYPE_AUTH_OPEN) es::es_respond_flags_result(c, m, 0xFFFFFFFFu, false);
                else es::es_respond_auth_result(c, m, es::ES_AUTH_RESULT_ALLOW, false);
            }) != es::ES_NEW_CLIENT_RESULT_SUCCESS)
            std::abort();
        const es::es_event_type_t open[] = {es::ES_EVENT_TYPE_AUTH_OPEN};
        const std::string selector = gRoot + "/watched/";
        es::es_invert_muting(client_, es::ES_MUTE_INVERSION_TYPE_TARGET_PATH);
        es::es_mute_path_events(client_, selector.c_str(), es::ES_MUTE_PATH_TYPE_TARGET_PREFIX, open, 1);
        const es::es_event_type_t events[] = {es::ES_EVENT_TYPE_AUTH_OPEN, es::ES_EVENT_TYPE_AUTH_EXEC};
        if (armed && es::es_subscribe(client_, events, 2) != es::ES_RETURN_SUCCESS) std::abort();
    }
    ~GuardLike() {
        es::es_delete_client(client_);
        api_.reset();
    }
    std::optional<es::LinuxKernelApi::PermissionCounts> counts() const { return api_->permissionCounts(); }

private:
    std::unique_ptr<es::LinuxKernelApi> api_;
    es::es_client_t* client_ = nullptr;
};

std::unique_ptr<PermissionResponder> arm(Arming arming) {
    if (arming == Arming::none || arming == Arming::backend || arming == Arming::backendUnarmed) return nullptr;
    PermissionResponder::Options options;
    options.filesystems = {gRoot};
    options.opens = true;
    options.execs = true;
    const bool ignore = arming == Arming::ignored;
    auto responder = PermissionResponder::start(options, [ignore](std::shared_ptr<HeldEvent> e) { e->answer(true, ignore); });
    if (!responder) std::abort();
    return responder;
}

void measure(benchmark::State& state, Worker::Job job, Arming arming, bool loaded = false) {
    if (gRoot.empty()) {
        state.SkipWithError("needs root and fanotify permission events (a private tmpfs is marked)");
        return;
    }
    auto responder = arm(arming);
    std::unique_ptr<GuardLike> guard;
    if (arming == Arming::backend || arming == Arming::backendUnarmed)
        guard = std::make_unique<GuardLike>(arming == Arming::backend);
    std::vector<double> p50, p99;
    if (loaded) loader().begin();
    for (auto _ : state) {
        const Worker::Batch b = worker().run(job);
        state.SetIterationTime(b.seconds);
        p50.push_back(static_cast<double>(b.p50) / 1000.0);
        p99.push_back(static_cast<double>(b.p99) / 1000.0);
    }
    if (loaded) state.counters["large_runs"] = static_cast<double>(loader().finish());
    // The median batch's percentiles, in microseconds per operation.
    std::sort(p50.begin(), p50.end());
    std::sort(p99.begin(), p99.end());
    if (!p50.empty()) {
        state.counters["p50_us"] = p50[p50.size() / 2];
        state.counters["p99_us"] = p99[p99.size() / 2];
    }
    state.SetItemsProcessed(state.iterations() * Worker::kBatch);
    if (responder) {
        const auto c = responder->counters();
        state.counters["decided"] = static_cast<double>(c.delivered);
        state.counters["ignored_files"] = static_cast<double>(c.ignoreMarks);
    }
    if (guard) {
        if (const auto c = guard->counts()) {
            state.counters["held"] = static_cast<double>(c->eventsRead);
            state.counters["cached_files"] = static_cast<double>(c->cachedFiles);
        }
    }
}

void open_close_unarmed(benchmark::State& s) { measure(s, Worker::openClose, Arming::none); }
void open_close_decided(benchmark::State& s) { measure(s, Worker::openClose, Arming::decided); }
void open_close_ignored(benchmark::State& s) { measure(s, Worker::openClose, Arming::ignored); }
void exec_unarmed(benchmark::State& s) { measure(s, Worker::execTrue, Arming::none); }
void exec_decided(benchmark::State& s) { measure(s, Worker::execTrue, Arming::decided); }
void backend_unarmed_open(benchmark::State& s) { measure(s, Worker::openClose, Arming::backendUnarmed); }
void guard_unwatched_open(benchmark::State& s) { measure(s, Worker::openClose, Arming::backend); }
void guard_watched_open(benchmark::State& s) { measure(s, Worker::openWatched, Arming::backend); }
void guard_exec(benchmark::State& s) { measure(s, Worker::execTrue, Arming::backend); }
void guard_watched_open_while_identifying(benchmark::State& s) {
    measure(s, Worker::openWatched, Arming::backend, true);
}

BENCHMARK(open_close_unarmed)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(open_close_decided)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(open_close_ignored)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(exec_unarmed)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(exec_decided)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(backend_unarmed_open)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(guard_unwatched_open)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(guard_watched_open)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(guard_exec)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(guard_watched_open_while_identifying)->UseManualTime()->Unit(benchmark::kMicrosecond);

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
    fs::create_directories(gRoot + "/watched");
    std::ofstream(gRoot + "/work/file.txt") << "x\n";
    std::ofstream(gRoot + "/watched/file.txt") << "x\n";
    fs::copy_file(fs::canonical("/bin/true"), gRoot + "/bin/true");
    fs::permissions(gRoot + "/bin/true", fs::perms::owner_all | fs::perms::others_exec | fs::perms::others_read);
    // Sparse copies of true: an executable past the identifier's size bound, and one within it.
    for (const auto& [name, size] :
         {std::pair<const char*, std::uintmax_t>{"huge", 1ull << 40}, {"big", 900ull << 20}}) {
        fs::copy_file(gRoot + "/bin/true", gRoot + "/bin/" + name);
        fs::resize_file(gRoot + "/bin/" + name, size);
    }
    return {};
}

}  // namespace

int main(int argc, char** argv) {
    const std::string why = prepare();  // before any thread: the mount namespace is ours alone
    if (!why.empty()) std::printf("permission benchmarks skipped: %s\n", why.c_str());
    if (!gRoot.empty()) {
        worker();  // forked now, before any group exists
        loader();
    }
    const int rc = velko::bench::runWithRatios(
        argc, argv,
        {{"open_close_decided/manual_time", "open_close_unarmed/manual_time"},
         {"open_close_ignored/manual_time", "open_close_unarmed/manual_time"},
         {"exec_decided/manual_time", "exec_unarmed/manual_time"},
         {"backend_unarmed_open/manual_time", "open_close_unarmed/manual_time"},
         {"guard_unwatched_open/manual_time", "backend_unarmed_open/manual_time"},
         {"guard_unwatched_open/manual_time", "open_close_unarmed/manual_time"},
         {"guard_watched_open/manual_time", "open_close_unarmed/manual_time"},
         {"guard_exec/manual_time", "exec_unarmed/manual_time"},
         {"guard_watched_open_while_identifying/manual_time", "guard_watched_open/manual_time"},
         {"guard_watched_open_while_identifying/manual_time", "guard_watched_open/manual_time", false, "p50_us"},
         {"guard_watched_open_while_identifying/manual_time", "guard_watched_open/manual_time", false, "p99_us"}});
    if (!gRoot.empty()) {
        ::umount2(gRoot.c_str(), MNT_DETACH);
        ::rmdir(gRoot.c_str());
    }
    return rc;
}
