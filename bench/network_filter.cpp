// What the content filter's kernel hooks cost the computer's flows, on the real kernel inside a
// network namespace of the benchmark's own and a cgroup of its own (as root; skipped otherwise).
// An address on the namespace's loopback stands for a remote host with a listener on port 443;
// the benchmark's process is the cgroup's only one. The filter running is the content filter
// itself with its hooks on that cgroup, its records going nowhere (no daemon).
//
//   - connect latency (a TCP connect to port 443 and its close) with the filter running, against
//     none (goal <= 1.2);
//   - a short TLS-like flow (connect, the ClientHello, close) with the filter running, whose first
//     bytes the egress program copies, against none;
//   - a UDP datagram to a new destination with the filter running, against none.
// Each filter case also reports the records its hooks could not hand over ("lost_records", 0
// when the reader kept up: a run that lost any measured less than the filter's whole work).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "BenchRatio.hpp"
#include "ContentFilterProvider.hpp"
#include "FlowHooks.hpp"
#include "NetworkFixtures.hpp"
#include "OpenerJoin.hpp"

namespace {
namespace ne = velko::platform::ne;
namespace lx = velko::platform::ne::linuxnet;

constexpr const char* kRemote = "10.77.0.2";
std::string gCgroup;

// Accepts every connection and closes it once the other side has.
class Listener {
public:
    Listener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(443);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd_, 4096);
        thread_ = std::thread([this] {
            while (true) {
                int c = ::accept(fd_, nullptr, nullptr);
                if (c < 0) return;
                char b[4096];
                while (::recv(c, b, sizeof b, 0) > 0) {}
                ::close(c);
            }
        });
    }
    ~Listener() {
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        thread_.join();
    }

private:
    int fd_;
    std::thread thread_;
};

// The content filter with its hooks on the benchmark's cgroup, for as long as it lives.
struct Filter {
    std::shared_ptr<velko::network::ContentFilterProvider> provider;
    std::unique_ptr<lx::FlowHooks> hooks;
    Filter() {
        velko::network::NEEnvironment env;
        env.socket.socketPathFile = "/nonexistent/velko-bench";
        env.socket.defaultSocketPath = "/nonexistent/velko-bench.sock";
        env.diagPath = "/dev/null";
        provider = std::make_shared<velko::network::ContentFilterProvider>(env);
        provider->startFilter([](std::optional<ne::Error>) {});
        lx::FlowHooksOptions o;
        o.cgroupPath = gCgroup;
        hooks = std::make_unique<lx::FlowHooks>(provider, o);
        if (auto e = hooks->start()) {
            std::fprintf(stderr, "filter hooks not attached: %s\n", e->description.c_str());
            std::exit(1);
        }
    }
    // Records the hooks could not hand over (a full ring): a run that lost any measured less work.
    void report(benchmark::State& state) const {
        const auto l = hooks->lost();
        state.counters["lost_records"] = static_cast<double>(l.connects + l.data + l.ends);
    }
    ~Filter() {
        hooks->stop();
        provider->stopFilter(ne::StopReason::none, [] {});
    }
};

sockaddr_in remote(std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, kRemote, &a.sin_addr);
    return a;
}

// One connection: connect, optionally the ClientHello, close with a reset (no TIME_WAIT left).
void connection(bool hello) {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    const auto a = remote(443);
    if (::connect(s, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
        std::perror("connect");
        std::exit(1);
    }
    if (hello) ::send(s, velko::bench::kCurlClientHello, sizeof velko::bench::kCurlClientHello, MSG_NOSIGNAL);
    linger l{1, 0};
    ::setsockopt(s, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::close(s);
}

void datagram() {
    const int s = ::socket(AF_INET, SOCK_DGRAM, 0);
    const auto a = remote(53);
    ::sendto(s, "x", 1, 0, reinterpret_cast<const sockaddr*>(&a), sizeof a);
    ::close(s);
}

void connect_no_filter(benchmark::State& state) {
    Listener l;
    for (auto _ : state) connection(false);
}
void connect_filter_running(benchmark::State& state) {
    Listener l;
    Filter f;
    for (auto _ : state) connection(false);
    f.report(state);
}
void tls_flow_no_filter(benchmark::State& state) {
    Listener l;
    for (auto _ : state) connection(true);
}
void tls_flow_filter_running(benchmark::State& state) {
    Listener l;
    Filter f;
    for (auto _ : state) connection(true);
    f.report(state);
}
void udp_no_filter(benchmark::State& state) {
    for (auto _ : state) datagram();
}
void udp_filter_running(benchmark::State& state) {
    Filter f;
    for (auto _ : state) datagram();
    f.report(state);
}

// A cgroup of the benchmark's own, holding only its process; at exit the process goes back to the
// cgroup it came from and its own is removed.
std::string gHome;
bool enterOwnCgroup() {
    auto root = lx::cgroup2Mount();
    if (!root) return false;
    std::ifstream self("/proc/self/cgroup");
    for (std::string line; std::getline(self, line);) {
        if (line.rfind("0::", 0) == 0) gHome = *root + line.substr(3);
    }
    if (gHome.empty()) return false;
    gCgroup = *root + "/velko-bench-filter-" + std::to_string(::getpid());
    if (::mkdir(gCgroup.c_str(), 0755) != 0) return false;
    std::ofstream(gCgroup + "/cgroup.procs") << ::getpid() << "\n";
    std::atexit([] {
        std::ofstream(gHome + "/cgroup.procs") << ::getpid() << "\n";
        ::rmdir(gCgroup.c_str());
    });
    return true;
}
}  // namespace

BENCHMARK(connect_no_filter)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(connect_filter_running)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(tls_flow_no_filter)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(tls_flow_filter_running)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(udp_no_filter)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(udp_filter_running)->UseRealTime()->Unit(benchmark::kMicrosecond);

int main(int argc, char** argv) {
    // A network namespace and a cgroup of the benchmark's own, before any thread starts.
    if (::geteuid() != 0 || ::unshare(CLONE_NEWNET) != 0 ||
        std::system("ip link set lo up && ip addr add 10.77.0.2/32 dev lo") != 0 || !enterOwnCgroup()) {
        std::printf("skipped: the filter benchmark needs root, a network namespace and a cgroup of its own\n");
        return 0;
    }
    velko::platform::log::setOutput(velko::platform::log::Output::none);
    // The cases' repetitions are interleaved, so that a change in the machine's load falls on the
    // baselines and the measured cases alike (run with --benchmark_repetitions=N).
    std::vector<char*> args(argv, argv + argc);
    static char interleave[] = "--benchmark_enable_random_interleaving=true";
    args.insert(args.begin() + 1, interleave);
    argc = static_cast<int>(args.size());
    argv = args.data();
    return velko::bench::runWithRatios(argc, argv,
                                       {{"connect_filter_running/real_time", "connect_no_filter/real_time"},
                                        {"tls_flow_filter_running/real_time", "tls_flow_no_filter/real_time"},
                                        {"udp_filter_running/real_time", "udp_no_filter/real_time"}});
}
