#include "FlowHooks.hpp"

#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <fcntl.h>
#include <linux/types.h>
#include <netinet/in.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include "OpenerJoin.hpp"
#include "bpf/flow_hooks.h"
#include "flow_hooks.skel.h"
#include "velko/platform/Dispatch.hpp"
#include "velko/platform/Log.hpp"
#include "velko/platform/Proc.hpp"

namespace velko::platform::ne::linuxnet {

namespace {
const log::Logger& hooksLog() {
    static const log::Logger log("com.velko.platform.ne", "flow-hooks");
    return log;
}

std::uint32_t pidVersionOf(std::uint64_t startBoottimeNs) {
    const long hz = proc::clockTicksPerSecond();
    const std::uint64_t ticks = hz > 0 ? startBoottimeNs / (1'000'000'000ull / static_cast<std::uint64_t>(hz)) : 0;
    return proc::pidVersionFromStartTicks(ticks);
}
}  // namespace

constexpr std::chrono::milliseconds kLook{5};
constexpr std::chrono::milliseconds kLookIdle{50};

struct FlowHooks::State {
    std::shared_ptr<FilterDataProvider> provider;
    FlowHooksOptions options;
    flow_hooks* skel = nullptr;
    std::vector<bpf_link*> links;
    ring_buffer* ring = nullptr;
    int cgroupFd = -1;
    int stopFd = -1;
    std::thread reader;
    std::unique_ptr<FlowPump> pump;
    mutable std::mutex mutex;  // guards skel against stop while lost() reads
    bool countsSet = false;    // the provider's system counts are these hooks'

    static int onRecord(void* ctx, void* data, size_t size) {
        auto* self = static_cast<State*>(ctx);
        const auto now = FlowPump::Clock::now();
        if (size < sizeof(__u32)) return 0;
        __u32 kind;
        std::memcpy(&kind, data, sizeof kind);
        if (kind == VELKO_FLOW_CONNECT && size >= sizeof(velko_flow_connect)) {
            velko_flow_connect r;
            std::memcpy(&r, data, sizeof r);
            OpenedFlow f;
            f.cookie = r.cookie;
            f.pid = static_cast<pid_t>(r.pid);
            f.pidVersion = pidVersionOf(r.start_boottime_ns);
            f.family = r.family;
            std::memcpy(f.addr.data(), r.addr, sizeof r.addr);
            f.port = r.port;
            f.tcp = r.protocol == IPPROTO_TCP;
            f.peek = r.peek != 0;
            self->pump->opened(f, now);
        } else if (kind == VELKO_FLOW_DATA && size >= offsetof(velko_flow_data, bytes)) {
            const auto* r = static_cast<const velko_flow_data*>(data);
            const std::size_t length = std::min<std::size_t>(r->length, size - offsetof(velko_flow_data, bytes));
            self->pump->data(r->cookie, r->offset, ByteView(r->bytes, std::min<std::size_t>(length, VELKO_PEEK_WINDOW)),
                             now);
        } else if (kind == VELKO_FLOW_END && size >= sizeof(velko_flow_end)) {
            velko_flow_end r;
            std::memcpy(&r, data, sizeof r);
            self->pump->ended(r.cookie, r.lost ? std::optional<std::size_t>(r.captured) : std::nullopt);
        }
        return 0;
    }

    void run() {
        dispatch::setCurrentThreadName("ne.flowhooks");
        Lost reported;
        auto lastLossCheck = FlowPump::Clock::now();
        for (;;) {
            // The programs wake the reader only when records pile up; it looks every kLook while
            // peeked flows wait for their bytes, every kLookIdle otherwise.
            int timeout = static_cast<int>((pump->pending() ? kLook : kLookIdle).count());
            if (auto next = pump->nextDeadline()) {
                auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*next - FlowPump::Clock::now());
                timeout = static_cast<int>(std::clamp<std::int64_t>(left.count() + 1, 0, timeout));
            }
            int n = ring_buffer__poll(ring, timeout);
            // What came without a wake-up is read here (poll reads only rings that woke it).
            if (n >= 0) n = ring_buffer__consume(ring);
            if (n < 0 && n != -EINTR) {
                hooksLog().error(std::string("flow hooks: reading the ring buffer failed: ") + std::strerror(-n));
                return;
            }
            std::uint64_t stop = 0;
            if (::read(stopFd, &stop, sizeof stop) == sizeof stop) return;
            const auto now = FlowPump::Clock::now();
            pump->tick(now);
            if (now - lastLossCheck >= std::chrono::seconds(1)) {
                lastLossCheck = now;
                Lost l = lostNow();
                if (l.connects != reported.connects || l.data != reported.data || l.ends != reported.ends) {
                    hooksLog().error("flow hooks: ring buffer full, lost " + std::to_string(l.connects) +
                                     " flow openings, " + std::to_string(l.data) + " peeked segments, " +
                                     std::to_string(l.ends) + " flow ends so far");
                    reported = l;
                }
            }
        }
    }

    Lost lostNow() const {
        Lost sum;
        if (!skel) return sum;
        const int cpus = libbpf_num_possible_cpus();
        if (cpus <= 0) return sum;
        std::vector<velko_flow_stats> perCpu(static_cast<std::size_t>(cpus));
        __u32 zero = 0;
        if (bpf_map_lookup_elem(bpf_map__fd(skel->maps.stats), &zero, perCpu.data()) != 0) return sum;
        for (const auto& s : perCpu) {
            sum.connects += s.lost_connects;
            sum.data += s.lost_data;
            sum.ends += s.lost_ends;
        }
        return sum;
    }

    void teardown() {
        for (auto* link : links) bpf_link__destroy(link);
        links.clear();
        if (ring) ring_buffer__free(ring);
        ring = nullptr;
        std::lock_guard<std::mutex> lock(mutex);
        if (skel) flow_hooks__destroy(skel);
        skel = nullptr;
        if (cgroupFd >= 0) ::close(cgroupFd);
        cgroupFd = -1;
    }
};

FlowHooks::FlowHooks(std::shared_ptr<FilterDataProvider> provider, FlowHooksOptions options)
    : state_(std::make_shared<State>()) {
    state_->provider = std::move(provider);
    state_->options = std::move(options);
}

FlowHooks::~FlowHooks() { stop(); }

std::optional<Error> FlowHooks::start() {
    State& s = *state_;
    if (s.skel) return std::nullopt;
    auto fail = [&](const std::string& what, int err) -> std::optional<Error> {
        s.teardown();
        return Error{err, "flow hooks: " + what + ": " + std::strerror(err)};
    };
    std::string path = s.options.cgroupPath;
    if (path.empty()) {
        auto root = cgroup2Mount();
        if (!root) return fail("no cgroup2 hierarchy mounted", ENOENT);
        path = *root;
    }
    s.cgroupFd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (s.cgroupFd < 0) return fail("cgroup " + path, errno);

    s.skel = flow_hooks__open();
    if (!s.skel) return fail("open", errno ? errno : EINVAL);
    s.skel->rodata->own_tgid = static_cast<__u32>(::getpid());
    if (int err = flow_hooks__load(s.skel)) return fail("load", -err);
    for (std::uint16_t port : s.options.peekPorts) {
        __u8 one = 1;
        if (bpf_map_update_elem(bpf_map__fd(s.skel->maps.peek_ports), &port, &one, BPF_ANY) != 0)
            return fail("peek port " + std::to_string(port), errno);
    }
    const int capturesFd = bpf_map__fd(s.skel->maps.captures);
    s.pump = std::make_unique<FlowPump>(s.provider, s.options.pump, [capturesFd](std::uint64_t cookie) {
        (void)bpf_map_delete_elem(capturesFd, &cookie);
    });
    s.ring = ring_buffer__new(bpf_map__fd(s.skel->maps.records), &State::onRecord, &s, nullptr);
    if (!s.ring) return fail("ring buffer", errno ? errno : EINVAL);
    // The egress copy first, so that no flow reported by the connect hooks misses its first bytes.
    for (bpf_program* prog : {s.skel->progs.velko_egress, s.skel->progs.velko_connect4, s.skel->progs.velko_connect6,
                              s.skel->progs.velko_sendmsg4, s.skel->progs.velko_sendmsg6}) {
        bpf_link* link = bpf_program__attach_cgroup(prog, s.cgroupFd);
        if (!link) return fail(std::string("attach ") + bpf_program__name(prog) + " to " + path, errno);
        s.links.push_back(link);
    }
    s.stopFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (s.stopFd < 0) return fail("eventfd", errno);
    try {
        s.reader = std::thread([state = state_] { state->run(); });
    } catch (const std::system_error& e) {
        ::close(s.stopFd);
        s.stopFd = -1;
        return fail("reader thread", e.code().value() ? e.code().value() : EAGAIN);
    }
    // Said in the filter's heartbeat while the hooks are attached.
    s.provider->setSystemCounts([weak = std::weak_ptr<State>(state_)] {
        FilterDataProvider::SystemCounts out;
        auto state = weak.lock();
        if (!state) return out;
        Lost l;
        {
            std::lock_guard<std::mutex> lock(state->mutex);
            if (!state->skel) return out;
            l = state->lostNow();
        }
        out["hooks_attached"] = 1;
        out["records_lost_connects"] = l.connects;
        out["records_lost_peeks"] = l.data;
        out["records_lost_ends"] = l.ends;
        return out;
    });
    s.countsSet = true;
    hooksLog().info("flow hooks attached to " + path);
    return std::nullopt;
}

void FlowHooks::stop() {
    State& s = *state_;
    if (s.reader.joinable()) {
        std::uint64_t one = 1;
        (void)!::write(s.stopFd, &one, sizeof one);
        s.reader.join();
    }
    if (s.stopFd >= 0) ::close(s.stopFd);
    s.stopFd = -1;
    const bool attached = !s.links.empty();
    if (s.countsSet) s.provider->setSystemCounts(nullptr);
    s.countsSet = false;
    s.teardown();
    s.pump.reset();
    if (attached) hooksLog().info("flow hooks detached");
}

FlowHooks::Lost FlowHooks::lost() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->lostNow();
}

std::unique_ptr<KernelPath> makeFilterPath(std::shared_ptr<FilterDataProvider> provider) {
    FlowHooksOptions options;
    options.cgroupPath = hookCgroup();
    return std::make_unique<FlowHooks>(std::move(provider), std::move(options));
}

}  // namespace velko::platform::ne::linuxnet
