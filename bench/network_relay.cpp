// Relay throughput: an application writes 8 MiB into a flow that NERelayClient carries to a
// loopback sink, against a plain socket-to-socket copy thread over the same kind of sockets;
// whole (set-up included) and the data path alone, copying and splicing, and the set-up alone.
#include <arpa/inet.h>
#include <chrono>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <thread>
#include <vector>

#include "BenchRatio.hpp"
#include "NERelayClient.hpp"
#include "TcpSink.hpp"

namespace {
namespace ne = velko::platform::ne;
constexpr std::size_t kBytes = 8u << 20;

void writeAllThenEnd(int fd) {
    std::vector<char> chunk(1 << 16, 'x');
    std::size_t sent = 0;
    while (sent < kBytes) {
        ssize_t n = ::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
    }
    ::shutdown(fd, SHUT_WR);
    char b[64];
    while (::recv(fd, b, sizeof b, 0) > 0) {
    }
}

int connectTo(std::uint16_t port) {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    return s;
}

// The data path alone: from the moment the copy could start (the relay handshake written, the
// baseline's connection made) until the sink has everything. The relay's set-up (connect, the
// check of the listener's owner, the handshake) is measured apart by relay_setup.
using Clock = std::chrono::steady_clock;
double seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

// The application's bytes copied by one thread from its socket to the sink, 32 KiB at a time;
// with manual timing, from the connection made on.
void plainCopy(benchmark::State& state, bool manual) {
    velko::bench::TcpSink sink;
    for (auto _ : state) {
        int sv[2];
        ::socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
        int up = connectTo(sink.port());
        const auto start = Clock::now();
        std::thread copier([&] {
            std::vector<char> buf(32768);
            ssize_t n;
            while ((n = ::recv(sv[0], buf.data(), buf.size(), 0)) > 0) ::send(up, buf.data(), static_cast<std::size_t>(n), MSG_NOSIGNAL);
            ::shutdown(up, SHUT_WR);
            char b[64];
            while (::recv(up, b, sizeof b, 0) > 0) {
            }
            ::close(up);
            ::close(sv[0]);
        });
        writeAllThenEnd(sv[1]);
        copier.join();
        if (manual) state.SetIterationTime(seconds(start));
        ::close(sv[1]);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBytes));
}

void plain_copy_baseline(benchmark::State& state) { plainCopy(state, false); }
void plain_copy_data_path(benchmark::State& state) { plainCopy(state, true); }

// With manual timing, from the handshake written on (or the whole relay of an empty flow).
void relayed(benchmark::State& state, bool splice, std::size_t bytes, bool manual) {
    velko::bench::TcpSink sink;
    velko::network::NERelayClient::Options o;
    o.daemonPort = sink.port();
    o.requiredListenerUid = ::getuid();
    o.spliceSockets = splice;
    velko::network::NERelayClient relay(o);
    for (auto _ : state) {
        int sv[2];
        ::socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
        auto flow = ne::SocketTCPFlow::create(sv[0]);
        std::promise<void> done;
        const auto begin = Clock::now();
        relay.relay(flow, "bench.example", 443, 1, 0, [&](velko::network::NERelayClient::RelayResult) { done.set_value(); });
        const auto start = bytes == 0 ? begin : Clock::now();
        flow.reset();
        if (bytes > 0) {
            writeAllThenEnd(sv[1]);
        } else {
            ::shutdown(sv[1], SHUT_WR);
        }
        done.get_future().wait();
        if (manual) state.SetIterationTime(seconds(start));
        ::close(sv[1]);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

void relay_copy(benchmark::State& state) { relayed(state, false, kBytes, false); }
void relay_data_path(benchmark::State& state) { relayed(state, false, kBytes, true); }
void relay_data_path_splicing(benchmark::State& state) { relayed(state, true, kBytes, true); }
// A flow that ends at once: connect, owner check, handshake, and the end passed on.
void relay_setup(benchmark::State& state) { relayed(state, false, 0, true); }
}  // namespace

BENCHMARK(plain_copy_data_path)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(relay_data_path)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(relay_data_path_splicing)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(relay_setup)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(plain_copy_baseline)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(relay_copy)->UseRealTime()->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    return velko::bench::runWithRatios(argc, argv,
                                       {{"relay_copy/real_time", "plain_copy_baseline/real_time"},
                                        {"relay_data_path/manual_time", "plain_copy_data_path/manual_time"},
                                        {"relay_data_path_splicing/manual_time", "plain_copy_data_path/manual_time"},
                                        {"relay_setup/manual_time", "plain_copy_data_path/manual_time"}});
}
