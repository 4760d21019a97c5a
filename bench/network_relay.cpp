// Relay throughput: an application writes 8 MiB into a flow that NERelayClient carries to a
// loopback sink, against a plain socket-to-socket copy thread over the same kind of sockets.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <thread>
#include <vector>

#include "BenchRatio.hpp"
#include "NERelayClient.hpp"

namespace {
namespace ne = velko::platform::ne;
constexpr std::size_t kBytes = 8u << 20;

// Reads every connection to its end, then closes it.
class Sink {
public:
    Sink() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd_, 64);
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] {
            while (true) {
                int c = ::accept(fd_, nullptr, nullptr);
                if (c < 0) return;
                std::thread([c] {
                    std::vector<char> buf(1 << 16);
                    while (::recv(c, buf.data(), buf.size(), 0) > 0) {
                    }
                    ::close(c);
                }).detach();
            }
        });
    }
    ~Sink() {
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        thread_.join();
    }
    std::uint16_t port() const { return port_; }

private:
    int fd_;
    std::uint16_t port_;
    std::thread thread_;
};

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

void plain_copy_baseline(benchmark::State& state) {
    Sink sink;
    for (auto _ : state) {
        int sv[2];
        ::socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
        int up = connectTo(sink.port());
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
        ::close(sv[1]);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBytes));
}

void relay_copy(benchmark::State& state) {
    Sink sink;
    velko::network::NERelayClient::Options o;
    o.daemonPort = sink.port();
    o.requiredListenerUid = ::getuid();
    velko::network::NERelayClient relay(o);
    for (auto _ : state) {
        int sv[2];
        ::socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
        auto flow = ne::SocketTCPFlow::create(sv[0]);
        std::promise<void> done;
        relay.relay(flow, "bench.example", 443, 1, 0, [&](velko::network::NERelayClient::RelayResult) { done.set_value(); });
        flow.reset();
        writeAllThenEnd(sv[1]);
        done.get_future().wait();
        ::close(sv[1]);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBytes));
}
}  // namespace

BENCHMARK(plain_copy_baseline)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(relay_copy)->UseRealTime()->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    return velko::bench::runWithRatios(argc, argv, {{"relay_copy/real_time", "plain_copy_baseline/real_time"}});
}
