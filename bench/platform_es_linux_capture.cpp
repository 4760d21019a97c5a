// What the real kernel backend (BPF process events, fanotify file events) costs the processes of
// the computer, and how fast it delivers:
//   - fork+exec+exit of /usr/bin/true by another process, without the backend (the baseline) and
//     with it running, a client subscribed to exec, fork and exit;
//   - that process creating and writing 100,000 files on a tmpfs of our own (the only filesystem
//     marked), without the backend and with a client subscribed to all nine notifications; the
//     counters say how many of its closes arrived, how many events were lost, and the events
//     delivered per second from its first file to the last close delivered. A round's files are
//     removed after it (outside the measured time), and a create or write that fails is counted
//     and fails the benchmark: a full tmpfs (ENOSPC) makes unwritten files, whose closes are
//     rightly not "modified", and must never read as events lost.
// Runs as root in a mount namespace of its own; without root it says so and measures nothing.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "BenchRatio.hpp"
#include "ForkedWorker.hpp"
#include "velko/platform/EsLinux.hpp"

namespace fs = std::filesystem;
using velko::bench::ForkedWorker;
namespace es = velko::platform::es;

namespace {

std::string gRoot;  // the private tmpfs, empty when the benchmark cannot run
constexpr int kExecBatch = 200;
constexpr int kFiles = 100'000;

std::uint64_t nowNanos() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return std::uint64_t(ts.tv_sec) * 1'000'000'000ull + std::uint64_t(ts.tv_nsec);
}

// A helper process (not this one: the backend drops its own file events) that runs a batch on
// request and answers with the batch's nanoseconds.
class Worker {
public:
    enum Job : char { forkExec = 'x', files = 'f', removeFiles = 'r', quit = 'q' };
    struct Result {
        double seconds = 0;
        std::uint64_t failures = 0;  // files: opens or writes that failed
    };
    pid_t pid() const { return process_.pid(); }
    Result run(Job job) {
        std::uint64_t answer[2] = {0, 0};
        if (!process_.ask(job, answer)) return {};
        return {static_cast<double>(answer[0]) / 1e9, answer[1]};
    }

private:
    static void serve(int in, int out) {
        char job = 0;
        int round = 0;
        while (::read(in, &job, 1) == 1 && job != quit) {
            std::uint64_t nanos = 0, failures = 0;
            if (job == forkExec) {
                const std::uint64_t start = nowNanos();
                for (int i = 0; i < kExecBatch; ++i) {
                    const pid_t child = ::fork();
                    if (child == 0) {
                        ::execl("/usr/bin/true", "true", static_cast<char*>(nullptr));
                        ::_exit(127);
                    }
                    ::waitpid(child, nullptr, 0);
                }
                nanos = nowNanos() - start;
            } else if (job == removeFiles) {
                // The last round's files, so that rounds never fill the tmpfs.
                const std::string dir = gRoot + "/round-" + std::to_string(round - 1);
                std::error_code ec;
                fs::remove_all(dir, ec);
                if (ec) failures = 1;
            } else {
                const std::string dir = gRoot + "/round-" + std::to_string(round++);
                ::mkdir(dir.c_str(), 0755);
                const std::uint64_t start = nowNanos();
                char name[64];
                for (int i = 0; i < kFiles; ++i) {
                    std::snprintf(name, sizeof name, "/f%d", i);
                    const int fd = ::open((dir + name).c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0644);
                    if (fd < 0) {
                        ++failures;
                        continue;
                    }
                    if (::write(fd, "sixteen bytes..\n", 16) != 16) ++failures;
                    ::close(fd);
                }
                nanos = nowNanos() - start;
            }
            const std::uint64_t answer[2] = {nanos, failures};
            if (::write(out, answer, sizeof answer) != static_cast<ssize_t>(sizeof answer)) return;
        }
    }
    ForkedWorker process_{&serve, quit};
};

Worker& worker() {
    static Worker w;
    return w;
}

// A client that counts what it is given of the worker's tree.
struct Counting {
    std::atomic<std::uint64_t> events{0};
    std::atomic<std::uint64_t> modifiedCloses{0};
    std::atomic<std::uint64_t> closes{0};
    std::atomic<std::uint64_t> writes{0};
    std::atomic<std::uint64_t> unlinks{0};
    std::atomic<std::uint64_t> lastNanos{0};
};

struct Backend {
    std::unique_ptr<es::LinuxKernelApi> api;
    es::es_client_t* client = nullptr;
    std::shared_ptr<Counting> counts = std::make_shared<Counting>();
    ~Backend() {
        if (client) es::es_delete_client(client);
    }
};

std::unique_ptr<Backend> start(bool files) {
    auto b = std::make_unique<Backend>();
    es::LinuxKernelOptions options;
    options.filesystems = files ? std::vector<std::string>{gRoot} : std::vector<std::string>{};
    b->api = std::make_unique<es::LinuxKernelApi>(options);
    auto counts = b->counts;
    if (b->api->newClient(&b->client, [counts](es::es_client_t*, const es::es_message_t* m) {
            if (m->event_type == es::ES_EVENT_TYPE_NOTIFY_UNLINK) {
                counts->unlinks.fetch_add(1, std::memory_order_relaxed);
                return;  // the removal after a round is not part of its delivery
            }
            counts->events.fetch_add(1, std::memory_order_relaxed);
            if (m->event_type == es::ES_EVENT_TYPE_NOTIFY_CLOSE) {
                counts->closes.fetch_add(1, std::memory_order_relaxed);
                if (m->event.close.modified) counts->modifiedCloses.fetch_add(1, std::memory_order_relaxed);
            }
            if (m->event_type == es::ES_EVENT_TYPE_NOTIFY_WRITE) counts->writes.fetch_add(1, std::memory_order_relaxed);
            counts->lastNanos.store(nowNanos(), std::memory_order_relaxed);
        }) != es::ES_NEW_CLIENT_RESULT_SUCCESS) {
        return nullptr;
    }
    const es::es_event_type_t processEvents[] = {es::ES_EVENT_TYPE_NOTIFY_EXEC, es::ES_EVENT_TYPE_NOTIFY_FORK,
                                                 es::ES_EVENT_TYPE_NOTIFY_EXIT};
    const es::es_event_type_t all[] = {es::ES_EVENT_TYPE_NOTIFY_EXEC,   es::ES_EVENT_TYPE_NOTIFY_FORK,
                                       es::ES_EVENT_TYPE_NOTIFY_EXIT,   es::ES_EVENT_TYPE_NOTIFY_OPEN,
                                       es::ES_EVENT_TYPE_NOTIFY_WRITE,  es::ES_EVENT_TYPE_NOTIFY_CLOSE,
                                       es::ES_EVENT_TYPE_NOTIFY_RENAME, es::ES_EVENT_TYPE_NOTIFY_UNLINK,
                                       es::ES_EVENT_TYPE_NOTIFY_CREATE};
    if (files) {
        es::es_subscribe(b->client, all, 9);
    } else {
        es::es_subscribe(b->client, processEvents, 3);
    }
    // Only the worker's tree: this process's own events would be counted otherwise.
    es::audit_token_t self;
    es::taskAuditToken(&self);
    es::es_mute_process(b->client, &self);
    return b;
}

void measure(benchmark::State& state, Worker::Job job, bool withBackend) {
    if (gRoot.empty()) {
        state.SkipWithError("needs root and a private tmpfs");
        return;
    }
    std::unique_ptr<Backend> backend;
    if (withBackend) {
        backend = start(job == Worker::files);
        if (!backend) {
            state.SkipWithError("the real kernel backend could not start");
            return;
        }
    }
    std::uint64_t rounds = 0;
    std::uint64_t failures = 0;
    for (auto _ : state) {
        const std::uint64_t before = backend ? backend->counts->modifiedCloses.load() : 0;
        const std::uint64_t eventsBefore = backend ? backend->counts->events.load() : 0;
        const std::uint64_t start = nowNanos();
        const Worker::Result result = worker().run(job);
        state.SetIterationTime(result.seconds);
        failures += result.failures;
        ++rounds;
        if (backend && job == Worker::files) {
            // Every close of the round delivered, or the deadline.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            // (A round with failed writes cannot deliver them all: no waiting for it.)
            while (result.failures == 0 && backend->counts->modifiedCloses.load() < before + kFiles &&
                   std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            const double seconds = static_cast<double>(backend->counts->lastNanos.load() - start) / 1e9;
            state.counters["events_per_s"] =
                static_cast<double>(backend->counts->events.load() - eventsBefore) / (seconds > 0 ? seconds : 1);
        }
        if (job == Worker::files) {
            // Not measured: the round's files go, and their unlinks are delivered before the next.
            const std::uint64_t unlinksBefore = backend ? backend->counts->unlinks.load() : 0;
            failures += worker().run(Worker::removeFiles).failures;
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while (backend && backend->counts->unlinks.load() < unlinksBefore + kFiles + 1 &&
                   std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        }
    }
    state.SetItemsProcessed(state.iterations() * (job == Worker::files ? kFiles : kExecBatch));
    if (job == Worker::files) state.counters["write_failures"] = static_cast<double>(failures);
    if (failures != 0) {
        state.SkipWithError("files could not be created or written (is the tmpfs full?): the counts mean nothing");
        return;
    }
    if (backend) {
        state.counters["delivered"] = static_cast<double>(backend->counts->events.load());
        state.counters["lost"] = static_cast<double>(backend->api->lostEvents());
        if (job == Worker::files) {
            state.counters["closes"] = static_cast<double>(backend->counts->closes.load());
            state.counters["writes"] = static_cast<double>(backend->counts->writes.load());
            state.counters["closes_missing"] =
                static_cast<double>(rounds * kFiles) - static_cast<double>(backend->counts->modifiedCloses.load());
        }
    }
}

void fork_exec_exit_without_backend(benchmark::State& s) { measure(s, Worker::forkExec, false); }
void fork_exec_exit_with_backend(benchmark::State& s) { measure(s, Worker::forkExec, true); }
void create_write_100k_without_backend(benchmark::State& s) { measure(s, Worker::files, false); }
void create_write_100k_with_backend(benchmark::State& s) { measure(s, Worker::files, true); }

BENCHMARK(fork_exec_exit_without_backend)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(fork_exec_exit_with_backend)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(create_write_100k_without_backend)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(create_write_100k_with_backend)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

std::string prepare() {
    if (::geteuid() != 0) return "needs root";
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return std::string("no private mount namespace: ") + std::strerror(errno);
    char tmpl[] = "/tmp/velko-capture-bench-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) return "no temporary folder";
    if (::mount("tmpfs", tmpl, "tmpfs", 0, "size=1g,nr_inodes=2m") != 0) return std::string("tmpfs: ") + std::strerror(errno);
    gRoot = tmpl;
    return {};
}

}  // namespace

int main(int argc, char** argv) {
    const std::string why = prepare();  // before any thread: the mount namespace is ours alone
    if (!why.empty()) std::printf("capture benchmarks skipped: %s\n", why.c_str());
    if (!gRoot.empty()) worker();  // forked now, before any backend exists
    const int rc = velko::bench::runWithRatios(
        argc, argv,
        {{"fork_exec_exit_with_backend/iterations:1/manual_time", "fork_exec_exit_without_backend/manual_time"},
         {"fork_exec_exit_with_backend/manual_time", "fork_exec_exit_without_backend/manual_time"},
         {"create_write_100k_with_backend/iterations:1/manual_time",
          "create_write_100k_without_backend/iterations:1/manual_time"}});
    if (!gRoot.empty()) {
        ::umount2(gRoot.c_str(), MNT_DETACH);
        ::rmdir(gRoot.c_str());
    }
    return rc;
}
