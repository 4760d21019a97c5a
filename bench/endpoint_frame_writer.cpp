// Writing framed records to the daemon socket with the socket client, against a baseline measured
// in the same run: a plain send of bytes that were framed in advance, over the same kind of Unix
// socket to the same kind of draining reader. The ratio is the client's own cost per frame
// (length prefix, copy into its reused buffer, stall bookkeeping) on top of the kernel's.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "BenchRatio.hpp"
#include "SocketClient.hpp"

using velko::endpoint::Frame;
using velko::endpoint::SocketClient;

namespace {

// A listening socket whose accepted connections are read and thrown away on a thread.
class Sink {
public:
    Sink() {
        char tmpl[] = "/tmp/vbw-XXXXXX";
        dir_ = ::mkdtemp(tmpl);
        path_ = dir_ + "/d.sock";
        listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::memcpy(addr.sun_path, path_.data(), path_.size());
        ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(listener_, 4);
        std::ofstream(dir_ + "/es-socket-path") << path_ << "\n";
        thread_ = std::thread([this] {
            const int fd = ::accept(listener_, nullptr, nullptr);
            std::vector<char> buf(1 << 16);
            while (::recv(fd, buf.data(), buf.size(), 0) > 0) {
            }
            ::close(fd);
        });
    }
    ~Sink() {
        thread_.join();
        ::close(listener_);
        std::filesystem::remove_all(dir_);
    }
    const std::string& dir() const { return dir_; }
    int connectRaw() const {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::memcpy(addr.sun_path, path_.data(), path_.size());
        ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        return fd;
    }

private:
    std::string dir_, path_;
    int listener_;
    std::thread thread_;
};

void baseline_send(benchmark::State& state) {
    const auto size = static_cast<std::size_t>(state.range(0));
    Sink sink;
    const int fd = sink.connectRaw();
    std::vector<std::uint8_t> framed(size + 4, 'e');
    framed[0] = static_cast<std::uint8_t>(size >> 24);
    framed[1] = static_cast<std::uint8_t>(size >> 16);
    framed[2] = static_cast<std::uint8_t>(size >> 8);
    framed[3] = static_cast<std::uint8_t>(size);
    for (auto _ : state) {
        std::size_t sent = 0;
        while (sent < framed.size()) {
            const ssize_t n = ::send(fd, framed.data() + sent, framed.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) break;
            sent += static_cast<std::size_t>(n);
        }
    }
    ::close(fd);
    state.SetItemsProcessed(state.iterations());
}

void client_writeFrame(benchmark::State& state) {
    const auto size = static_cast<std::size_t>(state.range(0));
    Sink sink;
    SocketClient::Settings settings;
    settings.socketConfigPath = sink.dir() + "/es-socket-path";
    settings.authSecretPath = sink.dir() + "/no-secret";
    settings.requiredPeerUid = ::getuid();
    velko::platform::log::setOutput(velko::platform::log::Output::none);
    auto client = std::make_shared<SocketClient>(nullptr, 5.0, settings);
    if (!client->attemptConnection()) {
        state.SkipWithError("cannot connect");
        return;
    }
    const Frame payload(size, 'e');
    for (auto _ : state) {
        if (!client->writeFrame(payload)) {
            state.SkipWithError("write failed");
            break;
        }
    }
    client->disconnect();
    state.SetItemsProcessed(state.iterations());
}

}  // namespace

BENCHMARK(baseline_send)->Arg(300)->Arg(16384);
BENCHMARK(client_writeFrame)->Arg(300)->Arg(16384);

int main(int argc, char** argv) {
    return velko::bench::runWithRatios(argc, argv,
                                       {{"client_writeFrame/300", "baseline_send/300"},
                                        {"client_writeFrame/16384", "baseline_send/16384"}});
}
