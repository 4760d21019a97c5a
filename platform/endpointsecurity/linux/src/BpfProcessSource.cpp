// Process events from BPF programs on the scheduler's fork, exec and exit tracepoints, read from
// their ring buffer.
#include <linux/types.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <bpf/bpf.h>
#include <bpf/libbpf.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "ProcessEvents.hpp"
#include "process_events.h"
#include "process_events.skel.h"

namespace velko::platform::es::linuxkernel {
namespace {

// libbpf's own messages would go to stderr; the reason a load failed is returned instead.
thread_local std::string* gLibbpfSink = nullptr;

int libbpfPrint(enum libbpf_print_level level, const char* format, va_list args) {
    if (level == LIBBPF_DEBUG || gLibbpfSink == nullptr) return 0;
    char line[512];
    std::vsnprintf(line, sizeof line, format, args);
    if (gLibbpfSink->size() < 2048) gLibbpfSink->append(line);
    return 0;
}

// Path components leaf first, each ending in a zero byte, to an absolute path.
std::string pathFromComponents(const char* data, std::size_t length) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (std::size_t i = 0; i < length; ++i) {
        if (data[i] == '\0') {
            if (i > start) parts.emplace_back(data + start, i - start);
            start = i + 1;
        }
    }
    if (parts.empty()) return "/";
    std::string out;
    for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
        out.push_back('/');
        out.append(*it);
    }
    return out;
}

std::vector<std::string> argumentsFrom(const char* data, std::size_t length) {
    std::vector<std::string> args;
    std::size_t start = 0;
    for (std::size_t i = 0; i < length; ++i) {
        if (data[i] == '\0') {
            args.emplace_back(data + start, i - start);
            start = i + 1;
        }
    }
    if (start < length) args.emplace_back(data + start, length - start);  // cut off by the buffer
    return args;
}

Credentials credentialsOf(const velko_cred& c) { return Credentials{c.uid, c.gid, c.euid, c.egid}; }

bool readFork(const char* data, std::size_t size, const ProcessEventSink& sink) {
    if (size < sizeof(velko_fork_event)) return false;
    velko_fork_event e;
    std::memcpy(&e, data, sizeof e);
    ForkEvent f;
    f.parent = static_cast<pid_t>(e.parent_pid);
    f.child = static_cast<pid_t>(e.h.pid);
    f.childPpid = static_cast<pid_t>(e.child_ppid);
    f.childStartTicks = startTicksFromBootNanos(e.h.start_ns);
    f.cred = credentialsOf(e.h.cred);
    f.timeNs = e.h.time_ns;
    sink(std::move(f));
    return true;
}

// An exec record: its fixed part, then its strings packed at the lengths it gives. A record whose
// lengths exceed their bounds or do not add up to what was received is not read.
bool readExec(const char* data, std::size_t size, const ProcessEventSink& sink) {
    if (size < sizeof(velko_exec_event)) return false;
    velko_exec_event e;
    std::memcpy(&e, data, sizeof e);
    if (e.exe_len > VELKO_PATH_BUF || e.cwd_len > VELKO_PATH_BUF || e.filename_len > VELKO_FILENAME_BUF - 1 ||
        e.args_len > VELKO_ARGS_BUF - 1) {
        return false;
    }
    const std::size_t carried = std::size_t{e.exe_len} + e.cwd_len + e.filename_len + e.args_len;
    if (carried != size - sizeof e) return false;
    // Read in place: the ring buffer's pages stay mapped until the callback returns.
    const char* exe = data + sizeof e;
    const char* cwd = exe + e.exe_len;
    const char* filename = cwd + e.cwd_len;
    const char* args = filename + e.filename_len;
    ExecEvent x;
    x.pid = static_cast<pid_t>(e.h.pid);
    x.startTicks = startTicksFromBootNanos(e.h.start_ns);
    x.cred = credentialsOf(e.h.cred);
    x.ppid = static_cast<pid_t>(e.ppid);
    if (e.sid != 0) x.sessionId = static_cast<pid_t>(e.sid);
    if (e.exe_len > 0) x.executable = pathFromComponents(exe, e.exe_len);
    if (e.cwd_len > 0) x.cwd = pathFromComponents(cwd, e.cwd_len);
    if (e.flags & VELKO_EXEC_SCRIPT) x.script = std::string(filename, e.filename_len);
    x.args = argumentsFrom(args, e.args_len);
    x.truncated = (e.flags & (VELKO_TRUNC_EXE | VELKO_TRUNC_CWD | VELKO_TRUNC_ARGS | VELKO_TRUNC_FILENAME)) != 0;
    x.stopped = (e.flags & VELKO_EXEC_STOPPED) != 0;
    x.timeNs = e.h.time_ns;
    sink(std::move(x));
    return true;
}

bool readExit(const char* data, std::size_t size, const ProcessEventSink& sink) {
    if (size < sizeof(velko_exit_event)) return false;
    velko_exit_event e;
    std::memcpy(&e, data, sizeof e);
    ExitEvent x;
    x.pid = static_cast<pid_t>(e.h.pid);
    x.startTicks = startTicksFromBootNanos(e.h.start_ns);
    x.status = e.exit_code;
    x.timeNs = e.h.time_ns;
    sink(std::move(x));
    return true;
}

class BpfProcessSource final : public ProcessSource {
public:
    ~BpfProcessSource() override {
        if (ring_) ring_buffer__free(ring_);
        if (skel_) process_events__destroy(skel_);
    }

    bool open(std::string& why, std::uint32_t ringBytes) {
        why.clear();
        libbpf_set_print(libbpfPrint);
        gLibbpfSink = &why;
        skel_ = process_events__open();
        if (skel_ != nullptr && ringBytes != 0 && bpf_map__set_max_entries(skel_->maps.events, ringBytes) != 0) {
            why = "the BPF ring buffer's size " + std::to_string(ringBytes) + " was refused";
            gLibbpfSink = nullptr;
            return false;
        }
        if (skel_ != nullptr && process_events__load(skel_) != 0) {
            const int error = errno;
            process_events__destroy(skel_);
            skel_ = nullptr;
            errno = error;
        }
        if (skel_ == nullptr) {
            why = "BPF programs could not be loaded (" + std::string(std::strerror(errno)) + ") " + why;
            gLibbpfSink = nullptr;
            return false;
        }
        if (process_events__attach(skel_) != 0) {
            why = "BPF programs could not be attached (" + std::string(std::strerror(errno)) + ") " + why;
            gLibbpfSink = nullptr;
            return false;
        }
        gLibbpfSink = nullptr;
        ring_ = ring_buffer__new(bpf_map__fd(skel_->maps.events), &BpfProcessSource::onRecord, this, nullptr);
        if (ring_ == nullptr) {
            why = "BPF ring buffer could not be opened (" + std::string(std::strerror(errno)) + ")";
            return false;
        }
        return true;
    }

    const char* name() const override { return "BPF"; }
    int pollFd() const override { return ring_buffer__epoll_fd(ring_); }

    void drain(const ProcessEventSink& sink) override {
        sink_ = &sink;
        ring_buffer__consume(ring_);
        sink_ = nullptr;
    }

    std::uint64_t lost() const override { return losses().total; }

    // Records the ring could not take, counted in the kernel by kind, and records that could not
    // be read (of no kind one can trust), in the total alone.
    ProcessLosses losses() const override {
        ProcessLosses out;
        out.total = malformed_;
        const int cpus = libbpf_num_possible_cpus();
        if (cpus <= 0) return out;
        std::vector<std::uint64_t> values(static_cast<std::size_t>(cpus));
        const int fd = bpf_map__fd(skel_->maps.lost);
        for (__u32 kind : {VELKO_EV_FORK, VELKO_EV_EXEC, VELKO_EV_EXIT}) {
            if (bpf_map_lookup_elem(fd, &kind, values.data()) != 0) continue;
            std::uint64_t n = 0;
            for (auto v : values) n += v;
            (kind == VELKO_EV_FORK ? out.forks : kind == VELKO_EV_EXEC ? out.execs : out.exits) = n;
            out.total += n;
        }
        return out;
    }

    bool canStopUnheldExecs() const override { return true; }

    void stopUnheldExecs(bool armed) override {
        const __u32 zero = 0;
        velko_unheld_stop conf{armed ? 1u : 0u, 0};
        (void)bpf_map_update_elem(bpf_map__fd(skel_->maps.unheld_stop), &zero, &conf, BPF_ANY);
    }

    // The kernel compares start times in the ticks /proc gives.
    void watch(pid_t pid, std::uint64_t startTicks) override {
        const __u32 key = static_cast<__u32>(pid);
        const velko_watched w{startTicks};
        (void)bpf_map_update_elem(bpf_map__fd(skel_->maps.watched), &key, &w, BPF_ANY);
    }

    void setJudgedFilesystems(const std::vector<std::uint64_t>& devices) override {
        const int fd = bpf_map__fd(skel_->maps.judged_filesystems);
        std::vector<__u32> wanted;
        for (const std::uint64_t d : devices) wanted.push_back(kernelDevice(d));
        const __u8 one = 1;
        for (const __u32 d : wanted) (void)bpf_map_update_elem(fd, &d, &one, BPF_ANY);
        // Then those no longer mounted go (added first: a filesystem present throughout is never absent).
        std::vector<__u32> gone;
        __u32 key = 0, next = 0;
        const __u32* prev = nullptr;
        while (bpf_map_get_next_key(fd, prev, &next) == 0) {
            if (std::find(wanted.begin(), wanted.end(), next) == wanted.end()) gone.push_back(next);
            key = next;
            prev = &key;
        }
        for (const __u32 d : gone) (void)bpf_map_delete_elem(fd, &d);
    }

    UnheldCounts unheldCounts() const override {
        UnheldCounts out;
        const int cpus = libbpf_num_possible_cpus();
        if (cpus <= 0) return out;
        std::vector<std::uint64_t> values(static_cast<std::size_t>(cpus));
        const int fd = bpf_map__fd(skel_->maps.unheld_counts);
        for (__u32 index : {VELKO_UNHELD_STOPPED, VELKO_UNHELD_WATCH_FULL}) {
            if (bpf_map_lookup_elem(fd, &index, values.data()) != 0) continue;
            std::uint64_t n = 0;
            for (auto v : values) n += v;
            (index == VELKO_UNHELD_STOPPED ? out.stopped : out.unwatched) = n;
        }
        return out;
    }

private:
    // A device number as the kernel keeps it in a superblock (20 bits of minor).
    static __u32 kernelDevice(std::uint64_t d) {
        return static_cast<__u32>((static_cast<std::uint64_t>(major(d)) << 20) | minor(d));
    }

    static int onRecord(void* ctx, void* data, std::size_t size) {
        auto* self = static_cast<BpfProcessSource*>(ctx);
        if (self->sink_ == nullptr || !readBpfProcessRecord(data, size, *self->sink_)) ++self->malformed_;
        return 0;
    }

    process_events* skel_ = nullptr;
    ring_buffer* ring_ = nullptr;
    const ProcessEventSink* sink_ = nullptr;
    std::atomic<std::uint64_t> malformed_{0};
};

}  // namespace

std::uint64_t startTicksFromBootNanos(std::uint64_t nanos) {
    static const long ticks = [] {
        const long t = ::sysconf(_SC_CLK_TCK);
        return t > 0 ? t : 100;
    }();
    return nanos / (1'000'000'000ull / static_cast<std::uint64_t>(ticks));
}

bool readBpfProcessRecord(const void* record, std::size_t size, const ProcessEventSink& sink) {
    const auto* data = static_cast<const char*>(record);
    if (size < sizeof(velko_proc_header)) return false;
    velko_proc_header h;
    std::memcpy(&h, data, sizeof h);
    switch (h.kind) {
        case VELKO_EV_FORK: return readFork(data, size, sink);
        case VELKO_EV_EXEC: return readExec(data, size, sink);
        case VELKO_EV_EXIT: return readExit(data, size, sink);
        default: return false;
    }
}

std::unique_ptr<ProcessSource> openBpfProcessSource(std::string& why, std::uint32_t ringBytes) {
    auto source = std::make_unique<BpfProcessSource>();
    if (!source->open(why, ringBytes)) return nullptr;
    return source;
}

}  // namespace velko::platform::es::linuxkernel
