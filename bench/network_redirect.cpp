// What the transparent proxy's kernel redirect costs the computer's other flows, on the real
// kernel inside a network namespace of the benchmark's own (as root; skipped otherwise). Two
// addresses on its loopback stand for remote hosts, a sink on port 443 behind them; one is a
// claimed host's address, the other not. The provider declines every flow, so a flow to the
// claimed address is passed on to its destination through the proxy's process.
//
//   - throughput of a flow passed on through the proxy (splicing, the default, and copying),
//     against the same flow direct (goal >= 0.9; the ratios printed are of times, so <= 1.11);
//   - a short TLS-like flow (ClientHello, end, the answer's end) to an unclaimed address with the
//     redirect table in place, against none (the cost of the address-set redirect to a flow it
//     does not claim): with the opener join on the benchmark's own cgroup, which the benchmark
//     runs in (as every process is in the root cgroup the join takes by default), and with the
//     join on an empty cgroup (the table alone); and the same flow passed on through the proxy
//     (what every TLS flow would pay if every TCP 443 flow were redirected and the server name
//     decided).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "BenchRatio.hpp"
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

// The redirect in place, claiming kClaimed, with this benchmark's table; splicing or copying, the
// opener join on the benchmark's cgroup or on an empty one.
struct Redirect : velko::bench::Redirect {
    explicit Redirect(bool splice = true, bool join = true) : velko::bench::Redirect(options(splice, join)) {}
    static lx::RedirectProxyOptions options(bool splice, bool join) {
        lx::RedirectProxyOptions o;
        o.spliceSockets = splice;
        o.tableName = "velko_bench";
        o.cgroupPath = join ? benchCgroup() : emptyCgroup();
        return o;
    }
};

int connectTo(const char* address) {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(443);
    ::inet_pton(AF_INET, address, &a.sin_addr);
    if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        std::perror("connect");
        std::exit(1);
    }
    return s;
}

// One flow: the ClientHello, `bulk` bytes more, the end; then the sink's end.
void flow(const char* address, std::size_t bulk) {
    const int s = connectTo(address);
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
}

void throughput_direct(benchmark::State& state) {
    Sink sink(443, INADDR_ANY);
    Redirect redirect;
    for (auto _ : state) flow(kUnclaimed, kBulk);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBulk));
}

void passedThrough(benchmark::State& state, bool splice) {
    Sink sink(443, INADDR_ANY);
    Redirect redirect(splice);
    for (auto _ : state) flow(kClaimed, kBulk);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBulk));
}
void throughput_passed_through_proxy(benchmark::State& state) { passedThrough(state, true); }
void throughput_passed_through_proxy_copying(benchmark::State& state) { passedThrough(state, false); }

void short_flow_no_table(benchmark::State& state) {
    Sink sink(443, INADDR_ANY);
    for (auto _ : state) flow(kUnclaimed, 0);
}

void short_flow_unclaimed_with_table(benchmark::State& state) {
    Sink sink(443, INADDR_ANY);
    Redirect redirect;
    for (auto _ : state) flow(kUnclaimed, 0);
}

void short_flow_unclaimed_with_table_no_join(benchmark::State& state) {
    Sink sink(443, INADDR_ANY);
    Redirect redirect(true, false);
    for (auto _ : state) flow(kUnclaimed, 0);
}

void short_flow_passed_through_proxy(benchmark::State& state) {
    Sink sink(443, INADDR_ANY);
    Redirect redirect;
    for (auto _ : state) flow(kClaimed, 0);
}
}  // namespace

BENCHMARK(throughput_direct)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(throughput_passed_through_proxy)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(throughput_passed_through_proxy_copying)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(short_flow_no_table)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(short_flow_unclaimed_with_table)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(short_flow_unclaimed_with_table_no_join)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(short_flow_passed_through_proxy)->UseRealTime()->Unit(benchmark::kMicrosecond);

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
         {"throughput_passed_through_proxy_copying/real_time", "throughput_direct/real_time"},
         {"short_flow_unclaimed_with_table/real_time", "short_flow_no_table/real_time"},
         {"short_flow_unclaimed_with_table_no_join/real_time", "short_flow_no_table/real_time"},
         {"short_flow_passed_through_proxy/real_time", "short_flow_no_table/real_time"}});
    // Back to where the process came from, so that its cgroup can go.
    if (FILE* back = std::fopen((*root + "/cgroup.procs").c_str(), "w")) {
        std::fputs(self.c_str(), back);
        std::fclose(back);
    }
    ::rmdir(emptyCgroup().c_str());
    ::rmdir(benchCgroup().c_str());
    return rc;
}
