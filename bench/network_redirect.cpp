// What the transparent proxy's kernel redirect costs the computer's other flows, on the real
// kernel inside a network namespace of the benchmark's own (as root; skipped otherwise). Two
// addresses on its loopback stand for remote hosts, a sink on port 443 behind them; one is a
// claimed host's address, the other not. The provider declines every flow, so a flow to the
// claimed address is passed on to its destination through the proxy's process.
//
//   - throughput of a flow passed on through the proxy, against the same flow direct (goal >= 0.9;
//     the ratios printed are of times, so <= 1.11): copied by the proxy's one watching thread (the
//     default), joined in the kernel's socket map, and by the thread-per-flow relay the proxy
//     falls back to, splicing through pipes and copying;
//   - a short TLS-like flow (ClientHello, end, the answer's end) to an unclaimed address with the
//     redirect table in place, against none (the cost of the address-set redirect to a flow it
//     does not claim): with the opener join on the benchmark's own cgroup, which the benchmark
//     runs in (as every process is in the root cgroup the join takes by default), and with the
//     join on an empty cgroup (the table alone); and the same flow passed on through the proxy
//     (what every TLS flow would pay if every TCP 443 flow were redirected and the server name
//     decided), by the watching thread, joined in the socket map, and by the thread-per-flow relay;
//   - the floor of any relay through a process, for both: the same flows redirected by the same
//     table to the least a relay can do (MinimalRelay.hpp: one thread accepting, connecting and
//     carrying the bytes, copying or splicing; no hello read, no provider, no opener join, no
//     epoll), so that proxy / minimal relay is what the proxy adds and minimal relay / direct what
//     no relay through a process can go below.
//
// A benchmark that cannot make its redirect or its connection stops with the reason; the run
// goes on to the end, so that the cgroups it made are removed.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "BenchRatio.hpp"
#include "MinimalRelay.hpp"
#include "NetworkFixtures.hpp"
#include "RedirectFixtures.hpp"
#include "OpenerJoin.hpp"
#include "RedirectProxy.hpp"
#include "TcpSink.hpp"

namespace {
namespace ne = velko::platform::ne;
namespace lx = velko::platform::ne::linuxnet;

using velko::bench::kClaimed;
using velko::bench::kUnclaimed;
constexpr std::size_t kBulk = 64u << 20;
using Sink = velko::bench::TcpSink;

// The opener join's cgroup: one of the benchmark's own, never the whole machine's.
std::string& benchCgroup() {
    static std::string path;
    return path;
}

// A cgroup with no process in it: a join there sees nothing.
std::string& emptyCgroup() {
    static std::string path;
    return path;
}

// How a passed-on flow crosses the proxy: copied by the one watching thread, joined in the
// kernel's socket map, or by a thread of its own splicing through pipes or copying.
enum class Pass { watched, socketMap, threadSplice, threadCopy };

// The redirect in place, claiming kClaimed, with this benchmark's table; the opener join on the
// benchmark's cgroup or on an empty one.
struct Redirect : velko::bench::Redirect {
    explicit Redirect(Pass pass = Pass::watched, bool join = true) : velko::bench::Redirect(options(pass, join)) {}
    static lx::RedirectProxyOptions options(Pass pass, bool join) {
        lx::RedirectProxyOptions o;
        o.watchSockets = pass == Pass::watched || pass == Pass::socketMap;
        o.joinSockets = pass == Pass::socketMap;
        o.spliceSockets = pass == Pass::threadSplice;
        o.tableName = "velko_bench";
        o.cgroupPath = join ? benchCgroup() : emptyCgroup();
        return o;
    }
};

int connectTo(const char* address) {
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(443);
    ::inet_pton(AF_INET, address, &a.sin_addr);
    if (s >= 0 && ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        const int err = errno;
        ::close(s);
        errno = err;
        return -1;
    }
    return s;
}

// One flow: the ClientHello, `bulk` bytes more, the end; then the sink's end. False, with the
// benchmark stopped, when it could not be made.
bool flow(benchmark::State& state, const char* address, std::size_t bulk) {
    const int s = connectTo(address);
    if (s < 0) {
        state.SkipWithError((std::string("connect: ") + std::strerror(errno)).c_str());
        return false;
    }
    ::send(s, velko::bench::kCurlClientHello, sizeof velko::bench::kCurlClientHello, MSG_NOSIGNAL);
    static const std::vector<char> chunk(1 << 18, 'x');
    for (std::size_t sent = 0; sent < bulk;) {
        const ssize_t n = ::send(s, chunk.data(), std::min(chunk.size(), bulk - sent), MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
    }
    ::shutdown(s, SHUT_WR);
    char b[64];
    while (::recv(s, b, sizeof b, 0) > 0) {}
    ::close(s);
    return true;
}

// The redirect in place, or the benchmark stopped with the reason.
bool made(benchmark::State& state, const Redirect& redirect) {
    if (!redirect.ok()) state.SkipWithError(redirect.error.c_str());
    return redirect.ok();
}

void throughput_direct(benchmark::State& state) {
    Sink sink(443, INADDR_ANY);
    Redirect redirect;
    if (!made(state, redirect)) return;
    for (auto _ : state)
        if (!flow(state, kUnclaimed, kBulk)) break;
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBulk));
}

void passedThrough(benchmark::State& state, Pass pass) {
    Sink sink(443, INADDR_ANY);
    Redirect redirect(pass);
    if (!made(state, redirect)) return;
    for (auto _ : state)
        if (!flow(state, kClaimed, kBulk)) break;
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBulk));
}
void throughput_passed_through_proxy(benchmark::State& state) { passedThrough(state, Pass::watched); }
void throughput_passed_through_proxy_socket_map(benchmark::State& state) { passedThrough(state, Pass::socketMap); }
void throughput_passed_through_proxy_thread_splice(benchmark::State& state) {
    passedThrough(state, Pass::threadSplice);
}
void throughput_passed_through_proxy_thread_copying(benchmark::State& state) { passedThrough(state, Pass::threadCopy); }

// The same flow redirected by the same table to the minimal relay instead of the proxy.
void throughputMinimal(benchmark::State& state, velko::bench::MinimalRelay::Carry carry) {
    Sink sink(443, INADDR_ANY);
    velko::bench::MinimalRelay relay(carry, kClaimed, "velko_bench");
    if (!relay.ok()) {
        state.SkipWithError(relay.error.c_str());
        return;
    }
    for (auto _ : state)
        if (!flow(state, kClaimed, kBulk)) break;
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBulk));
}
void throughput_minimal_relay_copying(benchmark::State& state) {
    throughputMinimal(state, velko::bench::MinimalRelay::Carry::copying);
}
void throughput_minimal_relay_splice(benchmark::State& state) {
    throughputMinimal(state, velko::bench::MinimalRelay::Carry::splice);
}

void short_flow_no_table(benchmark::State& state) {
    Sink sink(443, INADDR_ANY);
    for (auto _ : state)
        if (!flow(state, kUnclaimed, 0)) break;
}

void shortFlow(benchmark::State& state, const char* address, Pass pass, bool join) {
    Sink sink(443, INADDR_ANY);
    Redirect redirect(pass, join);
    if (!made(state, redirect)) return;
    for (auto _ : state)
        if (!flow(state, address, 0)) break;
}
void short_flow_unclaimed_with_table(benchmark::State& state) { shortFlow(state, kUnclaimed, Pass::watched, true); }
void short_flow_unclaimed_with_table_no_join(benchmark::State& state) {
    shortFlow(state, kUnclaimed, Pass::watched, false);
}
void short_flow_passed_through_proxy(benchmark::State& state) { shortFlow(state, kClaimed, Pass::watched, true); }
void short_flow_passed_through_proxy_socket_map(benchmark::State& state) {
    shortFlow(state, kClaimed, Pass::socketMap, true);
}
void short_flow_passed_through_proxy_thread(benchmark::State& state) {
    shortFlow(state, kClaimed, Pass::threadSplice, true);
}
void short_flow_minimal_relay(benchmark::State& state) {
    Sink sink(443, INADDR_ANY);
    velko::bench::MinimalRelay relay(velko::bench::MinimalRelay::Carry::copying, kClaimed, "velko_bench");
    if (!relay.ok()) {
        state.SkipWithError(relay.error.c_str());
        return;
    }
    for (auto _ : state)
        if (!flow(state, kClaimed, 0)) break;
}
}  // namespace

BENCHMARK(throughput_direct)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(throughput_passed_through_proxy)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(throughput_passed_through_proxy_socket_map)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(throughput_passed_through_proxy_thread_splice)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(throughput_passed_through_proxy_thread_copying)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(throughput_minimal_relay_copying)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(throughput_minimal_relay_splice)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(short_flow_no_table)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(short_flow_unclaimed_with_table)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(short_flow_unclaimed_with_table_no_join)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(short_flow_passed_through_proxy)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(short_flow_passed_through_proxy_socket_map)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(short_flow_passed_through_proxy_thread)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(short_flow_minimal_relay)->UseRealTime()->Unit(benchmark::kMicrosecond);

int main(int argc, char** argv) {
    // A network namespace of the benchmark's own, before any thread starts.
    if (::geteuid() != 0 || ::unshare(CLONE_NEWNET) != 0 ||
        std::system("ip link set lo up && ip addr add 10.77.0.2/32 dev lo && ip addr add 10.77.0.3/32 dev lo") != 0) {
        std::printf("skipped: the redirect benchmark needs root and a network namespace of its own\n");
        return 0;
    }
    // The short flows make connections by the ten thousand: in this namespace alone, closed ones'
    // ports are taken again and the whole range is used, so that the run never runs out of ports.
    if (std::system("sysctl -qw net.ipv4.tcp_tw_reuse=1 'net.ipv4.ip_local_port_range=1024 65535'") != 0) {
        std::printf("skipped: the redirect benchmark cannot widen its namespace's ports\n");
        return 0;
    }
    const auto root = lx::cgroup2Mount();
    if (!root) {
        std::printf("skipped: no cgroup2 hierarchy for the opener join\n");
        return 0;
    }
    benchCgroup() = *root + "/velko-bench-" + std::to_string(::getpid());
    emptyCgroup() = benchCgroup() + "-empty";
    if (::mkdir(benchCgroup().c_str(), 0755) != 0 || ::mkdir(emptyCgroup().c_str(), 0755) != 0) {
        std::printf("skipped: no cgroup of the benchmark's own: %s\n", std::strerror(errno));
        ::rmdir(emptyCgroup().c_str());
        ::rmdir(benchCgroup().c_str());
        return 0;
    }
    // The benchmark's own connections are the opener join's, as every process's are on a computer
    // where the join is on the root cgroup.
    const std::string self = std::to_string(::getpid());
    FILE* procs = std::fopen((benchCgroup() + "/cgroup.procs").c_str(), "w");
    const bool moved = procs && std::fputs(self.c_str(), procs) >= 0 && std::fclose(procs) == 0;
    if (!moved) {
        ::rmdir(emptyCgroup().c_str());
        ::rmdir(benchCgroup().c_str());
        std::printf("skipped: cannot enter the benchmark's cgroup\n");
        return 0;
    }
    // The throughput goal is a rate: time / baseline time is the inverse of the throughput ratio.
    const int rc = velko::bench::runWithRatios(
        argc, argv,
        {{"throughput_passed_through_proxy/real_time", "throughput_direct/real_time"},
         {"throughput_passed_through_proxy_socket_map/real_time", "throughput_direct/real_time"},
         {"throughput_passed_through_proxy_thread_splice/real_time", "throughput_direct/real_time"},
         {"throughput_passed_through_proxy_thread_copying/real_time", "throughput_direct/real_time"},
         // The floor of any relay through a process, and what the proxy adds to it.
         {"throughput_minimal_relay_copying/real_time", "throughput_direct/real_time"},
         {"throughput_minimal_relay_splice/real_time", "throughput_direct/real_time"},
         {"throughput_passed_through_proxy/real_time", "throughput_minimal_relay_copying/real_time"},
         {"throughput_passed_through_proxy/real_time", "throughput_minimal_relay_splice/real_time"},
         {"throughput_passed_through_proxy_thread_splice/real_time", "throughput_minimal_relay_splice/real_time"},
         {"throughput_passed_through_proxy_thread_copying/real_time", "throughput_minimal_relay_copying/real_time"},
         {"short_flow_unclaimed_with_table/real_time", "short_flow_no_table/real_time"},
         {"short_flow_unclaimed_with_table_no_join/real_time", "short_flow_no_table/real_time"},
         {"short_flow_passed_through_proxy/real_time", "short_flow_no_table/real_time"},
         {"short_flow_passed_through_proxy_socket_map/real_time", "short_flow_no_table/real_time"},
         {"short_flow_passed_through_proxy_thread/real_time", "short_flow_no_table/real_time"},
         {"short_flow_minimal_relay/real_time", "short_flow_no_table/real_time"},
         {"short_flow_passed_through_proxy/real_time", "short_flow_minimal_relay/real_time"},
         {"short_flow_passed_through_proxy_thread/real_time", "short_flow_minimal_relay/real_time"}});
    // Back to where the process came from, so that its cgroup can go.
    if (FILE* back = std::fopen((*root + "/cgroup.procs").c_str(), "w")) {
        std::fputs(self.c_str(), back);
        std::fclose(back);
    }
    ::rmdir(emptyCgroup().c_str());
    ::rmdir(benchCgroup().c_str());
    return rc;
}
