// The transparent proxy under load, on the real kernel inside a network namespace of the
// benchmark's own (as root; skipped otherwise). As in the redirect benchmark, two addresses on its
// loopback stand for remote hosts, one claimed, and the provider declines every flow, so a flow to
// the claimed address is carried through the proxy to its destination; the destination is a
// server in a child process (forked before the proxy exists), so that the figures are the proxy's.
//
//   - what 1,000 concurrent silent connections to the claimed address cost the proxy's process:
//     its resident memory, threads and descriptors with them held (once each has been passed on),
//     against the same process idle (counters per connection beside the totals);
//   - a carried flow's time to first byte (connect, ClientHello, the server's first byte back)
//     with 1,000 other silent flows open, against with none (goal <= 1.2), and with 1,000 other
//     connections open that the proxy does not carry;
//   - the nat chain's connection tracking: every connection of the namespace has an entry once
//     the table is in place; a short flow to an unclaimed address with 5,000 other connections
//     held, with the table and without, against none held; counters: the entries the held
//     connections made and their slab memory.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "BenchRatio.hpp"
#include "NetworkFixtures.hpp"
#include "RedirectFixtures.hpp"
#include "OpenerJoin.hpp"
#include "RedirectProxy.hpp"

namespace {
namespace ne = velko::platform::ne;
namespace lx = velko::platform::ne::linuxnet;
using Clock = std::chrono::steady_clock;

using velko::bench::kClaimed;
using velko::bench::kUnclaimed;
constexpr std::size_t kSilent = 1000;
constexpr std::size_t kHeldForTracking = 5000;
// Each silent flow takes up to 7 here (its two ends, the upstream connection, two pipes).
constexpr std::size_t kDescriptorsNeeded = 8 * kSilent + 2 * kHeldForTracking;
// Silent flows are passed on once their ClientHello has not come within this: the benchmark waits
// for that, not the default 5 s.
constexpr std::chrono::milliseconds kHelloDeadline{1000};

std::string& benchCgroup() {
    static std::string path;
    return path;
}

// The redirect in place, claiming kClaimed, with this benchmark's table, cgroup and hello deadline.
struct Redirect : velko::bench::Redirect {
    Redirect() : velko::bench::Redirect(options()) {
        if (!ok()) {
            std::fprintf(stderr, "%s\n", error.c_str());
            std::exit(1);
        }
    }
    static lx::RedirectProxyOptions options() {
        lx::RedirectProxyOptions o;
        o.tableName = "velko_bench_load";
        o.cgroupPath = benchCgroup();
        o.helloDeadline = kHelloDeadline;
        return o;
    }
};

// The destinations' server, in a child process: on port 443 of every address, one thread for all
// connections; it answers a connection's first bytes with one byte, reads on to the end, then
// closes. Forked at the start of main, before any thread.
pid_t& serverPid() {
    static pid_t pid = -1;
    return pid;
}

[[noreturn]] void serve(pid_t parent) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(0);
    const int l = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    int one = 1;
    ::setsockopt(l, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(443);
    if (::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(l, 4096) != 0) ::_exit(1);
    const int ep = ::epoll_create1(0);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = l;
    ::epoll_ctl(ep, EPOLL_CTL_ADD, l, &ev);
    std::vector<char> answered(1 << 20, 0);
    std::vector<char> buf(1 << 16);
    epoll_event events[256];
    for (;;) {
        const int n = ::epoll_wait(ep, events, 256, -1);
        for (int i = 0; i < n; ++i) {
            const int fd = events[i].data.fd;
            if (fd == l) {
                int c;
                while ((c = ::accept4(l, nullptr, nullptr, SOCK_NONBLOCK)) >= 0) {
                    if (static_cast<std::size_t>(c) >= answered.size()) {
                        ::close(c);
                        continue;
                    }
                    answered[static_cast<std::size_t>(c)] = 0;
                    epoll_event cev{};
                    cev.events = EPOLLIN;
                    cev.data.fd = c;
                    ::epoll_ctl(ep, EPOLL_CTL_ADD, c, &cev);
                }
                continue;
            }
            const ssize_t got = ::recv(fd, buf.data(), buf.size(), 0);
            if (got > 0 && !answered[static_cast<std::size_t>(fd)]) {
                answered[static_cast<std::size_t>(fd)] = 1;
                (void)!::send(fd, "!", 1, MSG_NOSIGNAL);
            } else if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) {
                ::close(fd);  // also leaves the epoll set
            }
        }
    }
}

// Figures of this process, from /proc.
long statusField(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    const std::string prefix = std::string(field) + ":";
    while (std::getline(in, line)) {
        if (line.rfind(prefix, 0) == 0) return std::strtol(line.c_str() + prefix.size(), nullptr, 10);
    }
    return -1;
}
double rssBytes() { return static_cast<double>(statusField("VmRSS")) * 1024; }
double threads() { return static_cast<double>(statusField("Threads")); }
double descriptors() {
    double n = 0;
    if (DIR* d = ::opendir("/proc/self/fd")) {
        while (const dirent* e = ::readdir(d))
            if (e->d_name[0] != '.') ++n;
        ::closedir(d);
    }
    return n - 1;  // the directory's own
}

// The namespace's connection tracking entries, and the slab size of one.
double conntrackEntries() {
    std::ifstream in("/proc/sys/net/netfilter/nf_conntrack_count");
    double n = 0;
    return in >> n ? n : 0;
}
double conntrackEntrySize() {
    std::ifstream in("/proc/slabinfo");
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string name;
        double active = 0, total = 0, size = 0;
        if (fields >> name >> active >> total >> size && name == "nf_conntrack") return size;
    }
    return 0;
}

// Waits until `done` holds, at most `limit`.
template <typename F>
bool waitFor(F done, std::chrono::milliseconds limit) {
    const auto until = Clock::now() + limit;
    while (!done()) {
        if (Clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// Until a figure has not changed for `still`, at most `limit`.
template <typename F>
void waitSteady(F figure, std::chrono::milliseconds still, std::chrono::milliseconds limit) {
    const auto until = Clock::now() + limit;
    double last = figure();
    auto since = Clock::now();
    while (Clock::now() < until && Clock::now() - since < still) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const double now = figure();
        if (now != last) {
            last = now;
            since = Clock::now();
        }
    }
}

// A connection to port 443 of `address` (-1 when it cannot be made).
int connectTo(const char* address, bool wait = true) {
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (wait ? 0 : SOCK_NONBLOCK), 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(443);
    ::inet_pton(AF_INET, address, &a.sin_addr);
    if (s < 0 || (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno != EINPROGRESS)) {
        if (s >= 0) ::close(s);
        return -1;
    }
    return s;
}

// Closed with a reset: the benchmark's many short connections leave no TIME_WAIT to hold their
// ports (thousands of them would make the kernel's search for a free port the figure measured).
void resetClose(int fd) {
    linger reset{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    ::close(fd);
}

// Silent connections, held until it goes: each connected (the kernel's handshake done), none
// writing a byte.
struct Held {
    std::vector<int> fds;
    bool whole = true;  // every one connected
    Held(const char* address, std::size_t n) {
        fds.reserve(n);
        // In batches, so that the server's accept queue never overflows (a dropped SYN is retried
        // a second later, by which time a measured flow would wait behind it).
        constexpr std::size_t kBatch = 256;
        for (std::size_t i = 0; i < n && whole; i += kBatch) {
            const std::size_t first = fds.size();
            for (std::size_t j = i; j < std::min(n, i + kBatch) && whole; ++j) {
                const int fd = connectTo(address, false);
                if (fd < 0) whole = false;
                else fds.push_back(fd);
            }
            for (std::size_t k = first; k < fds.size(); ++k) {
                pollfd p{fds[k], POLLOUT, 0};
                int err = 0;
                socklen_t len = sizeof err;
                if (::poll(&p, 1, 10000) != 1 || ::getsockopt(fds[k], SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err)
                    whole = false;
            }
        }
        if (n > 0) std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the server's accepts
    }
    ~Held() {
        for (int fd : fds) resetClose(fd);
    }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
};

// The proxy's figures with the silent connections and without. The idle case has the same
// counters, so that the ratios are of the totals.
void proxy_idle(benchmark::State& state) {
    Redirect redirect;
    for (auto _ : state) benchmark::DoNotOptimize(redirect.proxy->counts());
    state.counters["rss_bytes"] = rssBytes();
    state.counters["threads"] = threads();
    state.counters["descriptors"] = descriptors();
}

void proxy_silent_connections(benchmark::State& state) {
    Redirect redirect;
    const double rss0 = rssBytes(), threads0 = threads(), fds0 = descriptors();
    double rss = 0, thr = 0, fds = 0, carried = 0;
    for (auto _ : state) {
        std::optional<Held> held(std::in_place, kClaimed, kSilent);
        // Each flow carried, then past its hello's deadline and passed on to the server.
        if (!held->whole ||
            !waitFor([&] { return redirect.proxy->counts().carried >= kSilent; }, std::chrono::seconds(30))) {
            state.SkipWithError("the silent connections not all carried");
            break;
        }
        std::this_thread::sleep_for(kHelloDeadline);
        waitSteady(descriptors, std::chrono::milliseconds(500), std::chrono::seconds(30));
        rss = rssBytes();
        thr = threads();
        fds = descriptors() - static_cast<double>(kSilent);  // the benchmark's own ends
        carried = static_cast<double>(redirect.proxy->counts().carried);
        state.PauseTiming();
        // Let go: the next round (or the next benchmark) starts from a proxy carrying nothing.
        held.reset();
        waitFor([&] { return redirect.proxy->counts().carried == 0; }, std::chrono::seconds(30));
        state.ResumeTiming();
    }
    const double n = static_cast<double>(kSilent);
    state.counters["rss_bytes"] = rss;
    state.counters["threads"] = thr;
    state.counters["descriptors"] = fds;
    state.counters["carried"] = carried;
    state.counters["bytes_per_connection"] = (rss - rss0) / n;
    state.counters["threads_per_connection"] = (thr - threads0) / n;
    state.counters["descriptors_per_connection"] = (fds - fds0) / n;
}

// Connect, ClientHello, the server's first byte back; the connection is then closed. False when
// the byte did not come.
bool firstByte(const char* address) {
    const int s = connectTo(address);
    if (s < 0) return false;
    ::send(s, velko::bench::kCurlClientHello, sizeof velko::bench::kCurlClientHello, MSG_NOSIGNAL);
    char b;
    const bool got = ::recv(s, &b, 1, 0) == 1;
    resetClose(s);
    return got;
}

// The loop of a first-byte benchmark; an error ends it.
void firstBytes(benchmark::State& state, const char* address) {
    for (auto _ : state) {
        if (!firstByte(address)) {
            state.SkipWithError("no first byte");
            break;
        }
    }
}

void first_byte_alone(benchmark::State& state) {
    Redirect redirect;
    firstBytes(state, kClaimed);
}

void first_byte_beside_silent_flows(benchmark::State& state) {
    Redirect redirect;
    Held held(kClaimed, kSilent);
    if (!held.whole || !waitFor([&] { return redirect.proxy->counts().carried >= kSilent; }, std::chrono::seconds(30))) {
        state.SkipWithError("the silent connections not all carried");
        return;
    }
    std::this_thread::sleep_for(kHelloDeadline);
    firstBytes(state, kClaimed);
    state.counters["carried_beside"] = static_cast<double>(redirect.proxy->counts().carried) - 1;
}

// The same with 1,000 other connections open that the proxy does not carry (to the unclaimed
// address): what the silent flows' own share is.
void first_byte_beside_uncarried_connections(benchmark::State& state) {
    Redirect redirect;
    Held held(kUnclaimed, kSilent);
    if (!held.whole) {
        state.SkipWithError("the other connections not all made");
        return;
    }
    firstBytes(state, kClaimed);
}

// A short flow to an unclaimed address (connect, ClientHello, the first byte back, close) with
// `held` other connections open, with the table or without.
void shortFlowBeside(benchmark::State& state, std::size_t held, bool table) {
    std::optional<Redirect> redirect;
    if (table) redirect.emplace();
    const double entries = conntrackEntries();
    Held others(kUnclaimed, held);
    if (!others.whole) {
        state.SkipWithError("the other connections not all made");
        return;
    }
    // The entries the held connections made, as counted the first time: the kernel collects
    // those of closed connections lazily, so a later count also sees the earlier rounds' go.
    static std::map<std::size_t, double> first;
    const double ofHeld = first.try_emplace(held + table, conntrackEntries() - entries).first->second;
    firstBytes(state, kUnclaimed);
    state.counters["conntrack_entries_of_held"] = ofHeld;
    state.counters["conntrack_bytes_of_held"] = ofHeld * conntrackEntrySize();
}
void tracked_short_flow_none_held(benchmark::State& state) { shortFlowBeside(state, 0, true); }
void tracked_short_flow_5000_held(benchmark::State& state) { shortFlowBeside(state, kHeldForTracking, true); }
void untracked_short_flow_none_held(benchmark::State& state) { shortFlowBeside(state, 0, false); }
void untracked_short_flow_5000_held(benchmark::State& state) { shortFlowBeside(state, kHeldForTracking, false); }
}  // namespace

// The namespace's connection tracking is off until the first table of a benchmark is made: the
// untracked cases first, then the tracked ones before the proxy's many flows.
BENCHMARK(untracked_short_flow_none_held)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(untracked_short_flow_5000_held)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(tracked_short_flow_5000_held)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(tracked_short_flow_none_held)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(proxy_idle)->Iterations(1);
BENCHMARK(proxy_silent_connections)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(first_byte_alone)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(first_byte_beside_silent_flows)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(first_byte_beside_uncarried_connections)->UseRealTime()->Unit(benchmark::kMicrosecond);

int main(int argc, char** argv) {
    if (::geteuid() != 0 || ::unshare(CLONE_NEWNET) != 0 ||
        std::system("ip link set lo up && ip addr add 10.77.0.2/32 dev lo && ip addr add 10.77.0.3/32 dev lo") != 0) {
        std::printf("skipped: the load benchmark needs root and a network namespace of its own\n");
        return 0;
    }
    // Descriptors for every connection's ends (the proxy takes as many flows as its limit allows).
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur < kDescriptorsNeeded) {
        std::printf("skipped: the load benchmark needs %zu descriptors\n", kDescriptorsNeeded);
        return 0;
    }
    const pid_t parent = ::getpid();
    serverPid() = ::fork();
    if (serverPid() == 0) serve(parent);
    const auto root = lx::cgroup2Mount();
    benchCgroup() = root ? *root + "/velko-bench-load-" + std::to_string(::getpid()) : "";
    const std::string self = std::to_string(::getpid());
    bool moved = false;
    if (root && ::mkdir(benchCgroup().c_str(), 0755) == 0) {
        FILE* procs = std::fopen((benchCgroup() + "/cgroup.procs").c_str(), "w");
        moved = procs && std::fputs(self.c_str(), procs) >= 0 && std::fclose(procs) == 0;
    }
    int rc = 0;
    if (!moved) {
        std::printf("skipped: no cgroup of the benchmark's own\n");
    } else {
        rc = velko::bench::runWithRatios(
            argc, argv,
            {{"proxy_silent_connections/iterations:1/real_time", "proxy_idle/iterations:1", false, "rss_bytes"},
             {"proxy_silent_connections/iterations:1/real_time", "proxy_idle/iterations:1", false, "threads"},
             {"proxy_silent_connections/iterations:1/real_time", "proxy_idle/iterations:1", false, "descriptors"},
             {"first_byte_beside_silent_flows/real_time", "first_byte_alone/real_time"},
             {"first_byte_beside_uncarried_connections/real_time", "first_byte_alone/real_time"},
             {"untracked_short_flow_5000_held/real_time", "untracked_short_flow_none_held/real_time"},
             {"tracked_short_flow_none_held/real_time", "untracked_short_flow_none_held/real_time"},
             {"tracked_short_flow_5000_held/real_time", "untracked_short_flow_none_held/real_time"},
             {"tracked_short_flow_5000_held/real_time", "tracked_short_flow_none_held/real_time"}});
        if (FILE* back = std::fopen((*root + "/cgroup.procs").c_str(), "w")) {
            std::fputs(self.c_str(), back);
            std::fclose(back);
        }
    }
    if (root) ::rmdir(benchCgroup().c_str());
    ::kill(serverPid(), SIGKILL);
    ::waitpid(serverPid(), nullptr, 0);
    return rc;
}
