// What the real kernel backend (BPF process events, fanotify file events) costs the processes of
// the computer, and how fast it delivers. Every case is a ratio against its baseline in the same
// run; by default each is repeated and the repetitions of all cases run in a random order, so
// that the machine's drift falls on the baseline and the measured case alike (scripts/bench
// prints the median and the spread; run it pinned to the cores kept quiet, and say the load,
// which the context line gives at the start and the end). The measured process gets the last of
// the cores allowed to itself, the backend the others (see placeOnCores; --same_cores keeps
// them together).
//
// fork+exec+exit of /usr/bin/true by another process (a batch of 200). The child runs in a copy
// of the executable's image (itself, its loader, its libraries and the loader's cache) on a tmpfs
// of our own, chrooted there: every open its exec makes is on the marked filesystem, as it is on
// a machine the extension watches whole, while the rest of this machine stays unmarked.
//   - without the backend (the baseline);
//   - with it as the extension runs it: BPF process events and the fanotify group marking that
//     tmpfs, a Recorder-like client subscribed to the nine notifications and a Scout-like client
//     to exec, both muting this process; the child is watched by no one. The Recorder-like client
//     mutes the Recorder's noise prefixes as the Recorder does, both where they are and where the
//     child's image has them (its loader's and libraries' folders are then quiet, as on a machine
//     the extension watches whole);
//   - with the process events alone (no filesystem marked): the BPF programs' own share;
//   - the same with the stop of execs no authorisation holds armed, for no process: its share in
//     every unwatched exec;
//   - the kernel's fanotify alone: a group made as the backend makes it, marking that tmpfs,
//     read and discarded as often as the backend reads.
// Besides the times: the median exec of each batch, the worker's and its children's CPU time per
// exec (neither lengthened by waiting for a core on a loaded machine) and this process's, that is
// the backend's (for every process of the machine), per exec of the batch.
//
// That process creating and writing 100,000 files on the tmpfs (the only filesystem marked), one
// round per repetition; the round's files are removed after it, outside the measured time (a
// full tmpfs refuses writes with ENOSPC, whose closes are rightly unmodified and must never read
// as events lost). The cases measure the shares of the cost apart:
//   - without anything (the baseline);
//   - the kernel's fanotify alone, no reader: a group made as the backend makes it (same flags,
//     same marks), its unlimited queue filled and closed after the round;
//   - the kernel's fanotify alone, a reader that only reads and discards;
//   - the backend reading, rebuilding paths and building messages, with no client subscribed to
//     file events (only the Scout-like exec client);
//   - the backend delivering all nine to the counting Recorder-like client: the closes that
//     arrived, the events lost, and the events delivered per second from the round's first file
//     to the last event delivered.
// Besides the times: the worker's CPU time (cpu_s) and the backend's (backend_cpu_s).
//
// The process events' ring's room, a count: ordinary command lines (fork, exec, exit) run one
// after the other while nothing reads the ring, until the kernel counts the first record it could
// not take (execs_before_loss, to within 64; the machine's other processes fill the same ring).
// Runs as root in a mount namespace of its own; without root it says so and measures nothing.
#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/fanotify.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "BenchRatio.hpp"
#include "FileEvents.hpp"
#include "ForkedWorker.hpp"
#include "NoisePolicy.hpp"
#include "ProcessEvents.hpp"
#include "Recorder.hpp"
#include "velko/platform/EsLinux.hpp"

extern char** environ;

namespace fs = std::filesystem;
using velko::bench::ForkedWorker;
namespace es = velko::platform::es;

namespace {

std::string gRoot;   // the private tmpfs, empty when the benchmark cannot run
std::string gImage;  // the copy of /usr/bin/true's image on it, empty when it could not be made
std::string gImageWhy;
// The most ordinary commands the ring's room is measured with; a short run (the suite's, with a
// minimum time given) stops after 1,024 and measures nothing.
std::uint64_t gHeadroomCap = 4'000'000;
constexpr int kExecBatch = 200;
constexpr int kFiles = 100'000;
constexpr int kExecRepetitions = 15;
constexpr int kFileRepetitions = 5;

std::uint64_t nowNanos() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return std::uint64_t(ts.tv_sec) * 1'000'000'000ull + std::uint64_t(ts.tv_nsec);
}

std::string loadAverage() {
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen + " on " + std::to_string(std::thread::hardware_concurrency()) + " cores";
}

// A helper process (not this one: the backend drops its own file events) that runs a batch on
// request and answers with the batch's nanoseconds.
class Worker {
public:
    enum Job : char { forkExec = 'x', files = 'f', removeFiles = 'r', quit = 'q' };
    struct Result {
        double seconds = 0;
        std::uint64_t failures = 0;  // files: opens or writes that failed; execs: children that did not exit 0
        double cpuSeconds = 0;       // the worker's and its children's CPU time (user and system)
        double medianSeconds = 0;    // execs: the median of the batch's fork+exec+exit times
    };
    pid_t pid() const { return process_.pid(); }
    Result run(Job job) {
        std::uint64_t answer[4] = {0, 0, 0, 0};
        if (!process_.ask(job, answer)) return {0, 1, 0, 0};
        return {static_cast<double>(answer[0]) / 1e9, answer[1], static_cast<double>(answer[2]) / 1e9,
                static_cast<double>(answer[3]) / 1e9};
    }

private:
    static std::uint64_t cpuNanos() {
        std::uint64_t total = 0;
        for (int who : {RUSAGE_SELF, RUSAGE_CHILDREN}) {
            rusage u{};
            ::getrusage(who, &u);
            for (const timeval& t : {u.ru_utime, u.ru_stime})
                total += std::uint64_t(t.tv_sec) * 1'000'000'000ull + std::uint64_t(t.tv_usec) * 1000ull;
        }
        return total;
    }
    static void serve(int in, int out) {
        char job = 0;
        int round = 0;
        while (::read(in, &job, 1) == 1 && job != quit) {
            std::uint64_t nanos = 0, failures = 0, median = 0;
            const std::uint64_t cpuBefore = cpuNanos();
            if (job == forkExec) {
                std::uint64_t each[kExecBatch];
                const std::uint64_t start = nowNanos();
                for (int i = 0; i < kExecBatch; ++i) {
                    const std::uint64_t started = nowNanos();
                    const pid_t child = ::fork();
                    if (child == 0) {
                        if (::chroot(gImage.c_str()) != 0 || ::chdir("/") != 0) ::_exit(126);
                        ::execl("/usr/bin/true", "true", static_cast<char*>(nullptr));
                        ::_exit(127);
                    }
                    int status = 0;
                    if (::waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
                        ++failures;
                    }
                    each[i] = nowNanos() - started;
                }
                nanos = nowNanos() - start;
                std::nth_element(each, each + kExecBatch / 2, each + kExecBatch);
                median = each[kExecBatch / 2];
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
            const std::uint64_t answer[4] = {nanos, failures, cpuNanos() - cpuBefore, median};
            if (::write(out, answer, sizeof answer) != static_cast<ssize_t>(sizeof answer)) return;
        }
    }
    ForkedWorker process_{&serve, quit};
};

Worker& worker() {
    static Worker w;
    return w;
}

// What the Recorder-like client is given of the worker's tree.
struct Counting {
    std::atomic<std::uint64_t> events{0};
    std::atomic<std::uint64_t> fileEvents{0};
    std::atomic<std::uint64_t> modifiedCloses{0};
    std::atomic<std::uint64_t> closes{0};
    std::atomic<std::uint64_t> writes{0};
    std::atomic<std::uint64_t> unlinks{0};
    std::atomic<std::uint64_t> lastNanos{0};
};

// The backend with the extension's clients: a Scout-like client subscribed to exec and, unless
// left out, a Recorder-like one subscribed to the nine notifications; both mute this process.
struct Backend {
    std::unique_ptr<es::LinuxKernelApi> api;
    es::es_client_t* recorder = nullptr;
    es::es_client_t* scout = nullptr;
    std::shared_ptr<Counting> counts = std::make_shared<Counting>();
    ~Backend() {
        if (recorder) es::es_delete_client(recorder);
        if (scout) es::es_delete_client(scout);
    }
};

struct Setup {
    bool markFiles = true;     // the tmpfs is marked (else no filesystem is)
    bool fileClient = true;    // the Recorder-like client exists
};

std::unique_ptr<Backend> start(Setup setup) {
    auto b = std::make_unique<Backend>();
    es::LinuxKernelOptions options;
    options.filesystems = setup.markFiles ? std::vector<std::string>{gRoot} : std::vector<std::string>{};
    b->api = std::make_unique<es::LinuxKernelApi>(options);
    es::audit_token_t self;
    es::taskAuditToken(&self);
    const es::es_event_type_t exec[] = {es::ES_EVENT_TYPE_NOTIFY_EXEC};
    if (b->api->newClient(&b->scout, [](es::es_client_t*, const es::es_message_t*) {}) !=
            es::ES_NEW_CLIENT_RESULT_SUCCESS ||
        es::es_subscribe(b->scout, exec, 1) != es::ES_RETURN_SUCCESS) {
        return nullptr;
    }
    es::es_mute_process(b->scout, &self);
    if (!setup.fileClient) return b;
    auto counts = b->counts;
    if (b->api->newClient(&b->recorder, [counts](es::es_client_t*, const es::es_message_t* m) {
            if (m->event_type == es::ES_EVENT_TYPE_NOTIFY_UNLINK) {
                counts->unlinks.fetch_add(1, std::memory_order_relaxed);
                return;  // the removal after a round is not part of its delivery
            }
            counts->events.fetch_add(1, std::memory_order_relaxed);
            switch (m->event_type) {
                case es::ES_EVENT_TYPE_NOTIFY_EXEC:
                case es::ES_EVENT_TYPE_NOTIFY_FORK:
                case es::ES_EVENT_TYPE_NOTIFY_EXIT: break;
                case es::ES_EVENT_TYPE_NOTIFY_CLOSE:
                    counts->closes.fetch_add(1, std::memory_order_relaxed);
                    if (m->event.close.modified) counts->modifiedCloses.fetch_add(1, std::memory_order_relaxed);
                    [[fallthrough]];
                default:
                    counts->fileEvents.fetch_add(1, std::memory_order_relaxed);
                    if (m->event_type == es::ES_EVENT_TYPE_NOTIFY_WRITE)
                        counts->writes.fetch_add(1, std::memory_order_relaxed);
            }
            counts->lastNanos.store(nowNanos(), std::memory_order_relaxed);
        }) != es::ES_NEW_CLIENT_RESULT_SUCCESS) {
        return nullptr;
    }
    const es::es_event_type_t all[] = {es::ES_EVENT_TYPE_NOTIFY_EXEC,   es::ES_EVENT_TYPE_NOTIFY_FORK,
                                       es::ES_EVENT_TYPE_NOTIFY_EXIT,   es::ES_EVENT_TYPE_NOTIFY_OPEN,
                                       es::ES_EVENT_TYPE_NOTIFY_WRITE,  es::ES_EVENT_TYPE_NOTIFY_CLOSE,
                                       es::ES_EVENT_TYPE_NOTIFY_RENAME, es::ES_EVENT_TYPE_NOTIFY_UNLINK,
                                       es::ES_EVENT_TYPE_NOTIFY_CREATE};
    if (es::es_subscribe(b->recorder, all, 9) != es::ES_RETURN_SUCCESS) return nullptr;
    es::es_mute_process(b->recorder, &self);
    const auto& kinds = velko::endpoint::Recorder::noisePrefixMuteEvents;
    std::vector<std::string> roots = {""};
    if (!gImage.empty()) roots.push_back(gImage);
    for (std::string_view prefix : velko::endpoint::NoisePolicy::mutedFilePrefixes) {
        for (const auto& root : roots) {
            const std::string path = root + std::string(prefix);
            es::es_mute_path_events(b->recorder, path.c_str(), es::ES_MUTE_PATH_TYPE_TARGET_PREFIX, kinds.data(),
                                    kinds.size());
        }
    }
    return b;
}

// A fanotify group made exactly as the backend makes its own, marking the tmpfs, with no reader
// or with one that reads and discards as often as the backend reads: the kernel's share.
class KernelGroup {
public:
    explicit KernelGroup(bool reader) {
        namespace lk = es::linuxkernel;
        fd_ = ::fanotify_init(lk::kFanotifyGroupFlags, lk::kFanotifyEventFlags);
        if (fd_ < 0) return;
        if (::fanotify_mark(fd_, FAN_MARK_ADD | FAN_MARK_FILESYSTEM, lk::kFanotifyMarkedEvents, AT_FDCWD,
                            gRoot.c_str()) != 0) {
            ::close(fd_);
            fd_ = -1;
            return;
        }
        if (reader) thread_ = std::thread([this] { read(); });
    }
    ~KernelGroup() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (fd_ >= 0) ::close(fd_);  // the queue, when no one read it, goes with the group
    }
    bool ok() const { return fd_ >= 0; }
    std::uint64_t events() const { return events_.load(); }

private:
    void read() {
        alignas(8) static char buffer[256 * 1024];
        // As the backend reads: every 10 ms, never woken by the group.
        while (!stop_) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            for (;;) {
                const ssize_t n = ::read(fd_, buffer, sizeof buffer);
                if (n <= 0) break;
                std::uint64_t count = 0;
                for (ssize_t at = 0; at + static_cast<ssize_t>(FAN_EVENT_METADATA_LEN) <= n;) {
                    fanotify_event_metadata meta;
                    std::memcpy(&meta, buffer + at, sizeof meta);
                    if (meta.event_len < FAN_EVENT_METADATA_LEN) break;
                    ++count;
                    at += meta.event_len;
                }
                events_.fetch_add(count, std::memory_order_relaxed);
            }
        }
    }

    int fd_ = -1;
    std::atomic<bool> stop_{false};
    std::atomic<std::uint64_t> events_{0};
    std::thread thread_;
};

double ownCpuSeconds() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    double total = 0;
    for (const timeval& t : {u.ru_utime, u.ru_stime}) total += static_cast<double>(t.tv_sec) + t.tv_usec / 1e6;
    return total;
}

bool runnable(benchmark::State& state) {
    if (gRoot.empty()) {
        state.SkipWithError("needs root and a private tmpfs");
        return false;
    }
    return true;
}

enum class ExecCase { without, kernelReader, processEventsOnly, processEventsUnheldStop, backend };

void forkExec(benchmark::State& state, ExecCase c) {
    if (!runnable(state)) return;
    if (gImage.empty()) {
        state.SkipWithError(("no copy of /usr/bin/true's image: " + gImageWhy).c_str());
        return;
    }
    std::unique_ptr<Backend> backend;
    std::unique_ptr<KernelGroup> group;
    if (c == ExecCase::kernelReader) {
        group = std::make_unique<KernelGroup>(true);
        if (!group->ok()) {
            state.SkipWithError((std::string("no fanotify group: ") + std::strerror(errno)).c_str());
            return;
        }
    } else if (c != ExecCase::without && !(backend = start(Setup{c == ExecCase::backend, true}))) {
        state.SkipWithError("the real kernel backend could not start");
        return;
    }
    // The stop of execs no authorisation holds armed, for the processes of no tree: what it costs
    // every unwatched exec and fork (a look-up each).
    if (backend && c == ExecCase::processEventsUnheldStop && !backend->api->stopUnheldExecs(true, {})) {
        state.SkipWithError("the stop of unheld execs could not be armed");
        return;
    }
    if (backend) {
        // A new backend hashes each executable once, on its first message about it (this
        // machine's other processes' too): a batch and a moment first, unmeasured, as a backend
        // that has run a while would be.
        worker().run(Worker::forkExec);
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    std::uint64_t failures = 0;
    double cpuSeconds = 0, medianSeconds = 0;
    const double ownCpuBefore = ownCpuSeconds();
    const std::uint64_t eventsBefore = backend ? backend->counts->events.load() : 0;
    const std::uint64_t fileEventsBefore = backend ? backend->counts->fileEvents.load() : 0;
    for (auto _ : state) {
        const Worker::Result result = worker().run(Worker::forkExec);
        state.SetIterationTime(result.seconds);
        failures += result.failures;
        cpuSeconds += result.cpuSeconds;
        medianSeconds += result.medianSeconds;
    }
    const auto execs = static_cast<double>(state.iterations() * kExecBatch);
    state.SetItemsProcessed(state.iterations() * kExecBatch);
    // CPU time, which waiting for a core on a loaded machine does not lengthen.
    state.counters["cpu_us_per_exec"] = cpuSeconds * 1e6 / execs;
    // The median exec of each batch (averaged over the batches): another process taking the core
    // for a while lengthens a few execs, which the mean feels and the median does not.
    state.counters["median_exec_us"] = medianSeconds * 1e6 / static_cast<double>(state.iterations());
    // This process's threads: the backend's reader and clients (the benchmark's own thread waits).
    state.counters["backend_cpu_us_per_exec"] = (ownCpuSeconds() - ownCpuBefore) * 1e6 / execs;
    if (failures != 0) {
        state.SkipWithError("a child did not run /usr/bin/true in its image: the times mean nothing");
        return;
    }
    // Everything queued by the last batch, before the counts are read.
    if (backend || group) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (backend) {
        state.counters["events_per_exec"] = static_cast<double>(backend->counts->events.load() - eventsBefore) / execs;
        state.counters["file_events_per_exec"] =
            static_cast<double>(backend->counts->fileEvents.load() - fileEventsBefore) / execs;
        state.counters["lost"] = static_cast<double>(backend->api->lostEvents());
        // Folders and files whose opens and read-only closes the kernel was told to drop.
        state.counters["quiet_folders"] = static_cast<double>(backend->api->quietFolderCounts().folders);
        state.counters["quiet_files"] = static_cast<double>(backend->api->quietFolderCounts().files);
    }
    if (group) state.counters["kernel_events_per_exec"] = static_cast<double>(group->events()) / execs;
}

enum class BurstCase { without, kernelQueue, kernelReader, backendNoFileClient, backend };

void burst(benchmark::State& state, BurstCase c) {
    if (!runnable(state)) return;
    std::unique_ptr<Backend> backend;
    std::unique_ptr<KernelGroup> group;
    if (c == BurstCase::kernelQueue || c == BurstCase::kernelReader) {
        group = std::make_unique<KernelGroup>(c == BurstCase::kernelReader);
        if (!group->ok()) {
            state.SkipWithError((std::string("no fanotify group: ") + std::strerror(errno)).c_str());
            return;
        }
    } else if (c != BurstCase::without) {
        backend = start(Setup{true, c == BurstCase::backend});
        if (!backend) {
            state.SkipWithError("the real kernel backend could not start");
            return;
        }
    }
    const bool counting = c == BurstCase::backend;
    std::uint64_t rounds = 0;
    std::uint64_t failures = 0;
    for (auto _ : state) {
        const std::uint64_t before = counting ? backend->counts->modifiedCloses.load() : 0;
        const std::uint64_t eventsBefore = counting ? backend->counts->events.load() : 0;
        const std::uint64_t start = nowNanos();
        const double ownCpuBefore = ownCpuSeconds();
        const Worker::Result result = worker().run(Worker::files);
        state.SetIterationTime(result.seconds);
        state.counters["cpu_s"] = result.cpuSeconds;
        failures += result.failures;
        ++rounds;
        if (counting) {
            // Every close of the round delivered, or the deadline.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            // (A round with failed writes cannot deliver them all: no waiting for it.)
            while (result.failures == 0 && backend->counts->modifiedCloses.load() < before + kFiles &&
                   std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            const double seconds = static_cast<double>(backend->counts->lastNanos.load() - start) / 1e9;
            state.counters["backend_cpu_s"] = ownCpuSeconds() - ownCpuBefore;
            state.counters["events_per_s"] =
                static_cast<double>(backend->counts->events.load() - eventsBefore) / (seconds > 0 ? seconds : 1);
        }
        // Not measured: the round's files go, and their unlinks are delivered before the next.
        const std::uint64_t unlinksBefore = counting ? backend->counts->unlinks.load() : 0;
        failures += worker().run(Worker::removeFiles).failures;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (counting && backend->counts->unlinks.load() < unlinksBefore + kFiles + 1 &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    state.SetItemsProcessed(state.iterations() * kFiles);
    state.counters["write_failures"] = static_cast<double>(failures);
    if (failures != 0) {
        state.SkipWithError("files could not be created or written (is the tmpfs full?): the counts mean nothing");
        return;
    }
    if (group && c == BurstCase::kernelReader) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        state.counters["kernel_events_per_file"] = static_cast<double>(group->events()) / (rounds * kFiles);
    }
    if (counting) {
        state.counters["delivered"] = static_cast<double>(backend->counts->events.load());
        state.counters["lost"] = static_cast<double>(backend->api->lostEvents());
        state.counters["closes"] = static_cast<double>(backend->counts->closes.load());
        state.counters["writes"] = static_cast<double>(backend->counts->writes.load());
        state.counters["closes_missing"] =
            static_cast<double>(rounds * kFiles) - static_cast<double>(backend->counts->modifiedCloses.load());
    }
}

// The files /usr/bin/true's exec opens (itself, its loader and libraries as ldd names them, the
// loader's cache), copied under `image` at the same paths.
std::string buildImage(const std::string& image) {
    std::vector<std::string> files = {"/usr/bin/true"};
    if (fs::exists("/etc/ld.so.cache")) files.push_back("/etc/ld.so.cache");
    FILE* ldd = ::popen("ldd /usr/bin/true 2>/dev/null", "r");
    if (ldd == nullptr) return "ldd cannot run";
    char line[512];
    while (std::fgets(line, sizeof line, ldd) != nullptr) {
        std::istringstream words(line);
        std::string word;
        while (words >> word) {
            if (word.front() == '/') files.push_back(word);
        }
    }
    ::pclose(ldd);
    if (files.size() < 3) return "ldd named no loader";
    for (const auto& f : files) {
        std::error_code ec;
        fs::create_directories(fs::path(image + f).parent_path(), ec);
        if (!ec) fs::copy_file(f, image + f, fs::copy_options::overwrite_existing, ec);
        if (ec) return "cannot copy " + f + ": " + ec.message();
    }
    return {};
}

std::string prepare() {
    if (::geteuid() != 0) return "needs root";
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return std::string("no private mount namespace: ") + std::strerror(errno);
    char tmpl[] = "/tmp/velko-capture-bench-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) return "no temporary folder";
    if (::mount("tmpfs", tmpl, "tmpfs", 0, "size=1g,nr_inodes=2m") != 0) return std::string("tmpfs: ") + std::strerror(errno);
    gRoot = tmpl;
    gImageWhy = buildImage(gRoot + "/image");
    if (gImageWhy.empty()) gImage = gRoot + "/image";
    return {};
}

// The measured process (the worker and its children) on a core of its own, this process (the
// backend's threads) on the other cores allowed: on a real machine the extension's threads run
// wherever a core is free, and sharing the measured process's core would measure the
// scheduler's choices instead (with two cores, the reader's CPU time came straight out of the
// exec's). `apart` false, or a single core, keeps them together.
std::string placeOnCores(bool apart) {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (gRoot.empty() || ::sched_getaffinity(0, sizeof allowed, &allowed) != 0) return "as started";
    std::vector<int> cpus;
    for (int c = 0; c < CPU_SETSIZE; ++c) {
        if (CPU_ISSET(c, &allowed)) cpus.push_back(c);
    }
    if (!apart || cpus.size() < 2) return "measured process and backend together on " + std::to_string(cpus.size()) + " cores";
    cpu_set_t mine, measured;
    CPU_ZERO(&mine);
    CPU_ZERO(&measured);
    CPU_SET(cpus.back(), &measured);
    for (std::size_t i = 0; i + 1 < cpus.size(); ++i) CPU_SET(cpus[i], &mine);
    if (::sched_setaffinity(worker().pid(), sizeof measured, &measured) != 0 ||
        ::sched_setaffinity(0, sizeof mine, &mine) != 0) {
        return "as started (affinity refused)";
    }
    return "measured process on CPU " + std::to_string(cpus.back()) + ", backend on " +
           std::to_string(cpus.size() - 1) + " other core(s)";
}

bool given(int argc, char** argv, const char* flag) {
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], flag, std::strlen(flag)) == 0) return true;
    }
    return false;
}

void ringHeadroom(benchmark::State& state) {
    if (!runnable(state)) return;
    std::string why;
    auto source = velko::platform::es::linuxkernel::openBpfProcessSource(why);
    if (!source) {
        state.SkipWithError(("no BPF process events: " + why).c_str());
        return;
    }
    const std::vector<std::string> argv = {"/bin/true", "status", "--short", "--branch", "--", "src/main.cpp"};
    std::vector<char*> raw;
    for (const auto& a : argv) raw.push_back(const_cast<char*>(a.c_str()));
    raw.push_back(nullptr);
    constexpr std::uint64_t kStep = 64;
    const std::uint64_t kCap = gHeadroomCap;
    std::uint64_t held = 0;
    for (auto _ : state) {
        const std::uint64_t start = nowNanos();
        held = 0;
        while (held < kCap && source->losses().total == 0) {
            for (std::uint64_t i = 0; i < kStep; ++i) {
                pid_t pid = 0;
                if (::posix_spawn(&pid, raw[0], nullptr, nullptr, raw.data(), environ) != 0) {
                    state.SkipWithError("posix_spawn of /bin/true failed");
                    return;
                }
                int status = 0;
                ::waitpid(pid, &status, 0);
            }
            held += kStep;
        }
        state.SetIterationTime(static_cast<double>(nowNanos() - start) / 1e9);
    }
    const auto lost = source->losses();
    state.counters["execs_before_loss"] = static_cast<double>(held);
    state.counters["lost_forks"] = static_cast<double>(lost.forks);
    state.counters["lost_execs"] = static_cast<double>(lost.execs);
    state.counters["lost_exits"] = static_cast<double>(lost.exits);
}

void registerAll(bool defaultRepetitions) {
    auto add = [&](const char* name, auto fn, bool files) {
        auto* b = benchmark::RegisterBenchmark(name, fn)->UseManualTime();
        if (files) {
            b->Unit(benchmark::kMillisecond)->Iterations(1);
        } else {
            b->Unit(benchmark::kMicrosecond);
        }
        if (defaultRepetitions) b->Repetitions(files ? kFileRepetitions : kExecRepetitions);
    };
    add("fork_exec_exit_without_backend", [](benchmark::State& s) { forkExec(s, ExecCase::without); }, false);
    add("fork_exec_exit_with_backend", [](benchmark::State& s) { forkExec(s, ExecCase::backend); }, false);
    add("fork_exec_exit_process_events_only", [](benchmark::State& s) { forkExec(s, ExecCase::processEventsOnly); },
        false);
    add("fork_exec_exit_process_events_unheld_stop_armed",
        [](benchmark::State& s) { forkExec(s, ExecCase::processEventsUnheldStop); }, false);
    add("fork_exec_exit_kernel_file_events_only", [](benchmark::State& s) { forkExec(s, ExecCase::kernelReader); },
        false);
    add("create_write_100k_without", [](benchmark::State& s) { burst(s, BurstCase::without); }, true);
    add("create_write_100k_kernel_queue_only", [](benchmark::State& s) { burst(s, BurstCase::kernelQueue); }, true);
    add("create_write_100k_kernel_reader_discards", [](benchmark::State& s) { burst(s, BurstCase::kernelReader); },
        true);
    add("create_write_100k_backend_no_file_client",
        [](benchmark::State& s) { burst(s, BurstCase::backendNoFileClient); }, true);
    add("create_write_100k_with_backend", [](benchmark::State& s) { burst(s, BurstCase::backend); }, true);
    // A count, not a time: once.
    benchmark::RegisterBenchmark("process_ring_headroom_ordinary_execs", ringHeadroom)
        ->UseManualTime()
        ->Unit(benchmark::kSecond)
        ->Iterations(1)
        ->Repetitions(1);
}

}  // namespace

int main(int argc, char** argv) {
    const std::string why = prepare();  // before any thread: the mount namespace is ours alone
    if (!why.empty()) std::printf("capture benchmarks skipped: %s\n", why.c_str());
    if (!gRoot.empty()) worker();  // forked now, before any backend exists
    const std::string cores = placeOnCores(!given(argc, argv, "--same_cores"));
    // Repeated, in a random order, unless the command line says otherwise.
    const bool defaultRepetitions = !given(argc, argv, "--benchmark_repetitions");
    std::vector<char*> args;
    for (int i = 0; i < argc; ++i) {
        if (std::strcmp(argv[i], "--same_cores") != 0) args.push_back(argv[i]);
    }
    static char interleave[] = "--benchmark_enable_random_interleaving=true";
    if (!given(argc, argv, "--benchmark_enable_random_interleaving")) args.push_back(interleave);
    int count = static_cast<int>(args.size());
    if (given(argc, argv, "--benchmark_min_time")) gHeadroomCap = 1024;
    registerAll(defaultRepetitions);
    benchmark::AddCustomContext("load_at_start", loadAverage());
    benchmark::AddCustomContext("filesystem", "tmpfs (private, the only one marked)");
    benchmark::AddCustomContext("cores", cores);
    const std::string fork = "fork_exec_exit_", files = "create_write_100k_";
    const std::string t = "/manual_time", ft = "/iterations:1/manual_time";
    const int rc = velko::bench::runWithRatios(
        count, args.data(),
        {{fork + "with_backend" + t, fork + "without_backend" + t},
         {fork + "with_backend" + t, fork + "without_backend" + t, false, "cpu_us_per_exec"},
         {fork + "with_backend" + t, fork + "without_backend" + t, false, "median_exec_us"},
         {fork + "process_events_only" + t, fork + "without_backend" + t},
         {fork + "process_events_only" + t, fork + "without_backend" + t, false, "cpu_us_per_exec"},
         {fork + "process_events_only" + t, fork + "without_backend" + t, false, "median_exec_us"},
         {fork + "kernel_file_events_only" + t, fork + "without_backend" + t},
         {fork + "kernel_file_events_only" + t, fork + "without_backend" + t, false, "cpu_us_per_exec"},
         {fork + "kernel_file_events_only" + t, fork + "without_backend" + t, false, "median_exec_us"},
         {files + "kernel_queue_only" + ft, files + "without" + ft},
         {files + "kernel_reader_discards" + ft, files + "without" + ft},
         {files + "backend_no_file_client" + ft, files + "without" + ft},
         {files + "with_backend" + ft, files + "without" + ft},
         {files + "kernel_reader_discards" + ft, files + "without" + ft, false, "cpu_s"},
         {files + "backend_no_file_client" + ft, files + "without" + ft, false, "cpu_s"},
         {files + "with_backend" + ft, files + "without" + ft, false, "cpu_s"}});
    std::printf("load at the end: %s\n", loadAverage().c_str());
    if (!gRoot.empty()) {
        ::umount2(gRoot.c_str(), MNT_DETACH);
        ::rmdir(gRoot.c_str());
    }
    return rc;
}
