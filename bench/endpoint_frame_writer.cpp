// Writing framed records to the daemon socket with the socket client, against a baseline measured
// in the same run: a plain send of bytes that were framed in advance, over the same kind of Unix
// socket to the same kind of draining reader. The ratio is the client's own cost per frame
// (length prefix, stall bookkeeping) on top of the kernel's.
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "BenchRatio.hpp"
#include "SocketSink.hpp"
#include "SocketClient.hpp"

using velko::endpoint::Frame;
using velko::endpoint::SocketClient;

namespace {

using Sink = velko::bench::SocketSink;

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
