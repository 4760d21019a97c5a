// The whole capture path on one core: a kernel message through the Recorder (watched check,
// filters, record built and encoded, pushed into the ring) and out of the socket client as one
// length-framed write on a connected Unix socket, whose peer only reads. Baseline, in the same
// run: writing an already encoded frame of the same size, with its length prefix, to the same
// kind of socket. A second baseline adds what every ring drain must do besides writing, one look
// at the inbound side (a receive that finds nothing), so that the ratio to it is our own part.
// Also the memory the process holds with the event ring full of such records,
// reported as counters and as a ratio to the records' own bytes.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include "BenchRatio.hpp"
#include "Buffer.hpp"
#include "ProcessTracker.hpp"
#include "Recorder.hpp"
#include "SocketClient.hpp"
#include "velko/platform/EsSimulation.hpp"
#include "velko/platform/Log.hpp"
#include "velko/platform/Proc.hpp"

using namespace velko::platform::es;
using namespace velko::endpoint;

namespace {

// A peer that accepts connections and reads everything, like a daemon that keeps up.
class SinkDaemon {
public:
    SinkDaemon() {
        dir_ = std::filesystem::temp_directory_path() / ("velko-bench-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir_);
        socketPath = (dir_ / "d.sock").string();
        configPath = (dir_ / "socket-path").string();
        secretPath = (dir_ / "secret").string();
        std::ofstream(configPath) << socketPath << "\n";
        std::ofstream(secretPath) << "bench-secret\n";
        listenFd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socketPath.c_str());
        ::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(listenFd_, 8);
        acceptor_ = std::thread([this] {
            for (;;) {
                const int fd = ::accept(listenFd_, nullptr, nullptr);
                if (fd < 0) return;
                std::thread([fd] {
                    char buf[65536];
                    while (::read(fd, buf, sizeof buf) > 0) {
                    }
                    ::close(fd);
                }).detach();
            }
        });
        acceptor_.detach();
    }
    std::string socketPath, configPath, secretPath;

private:
    std::filesystem::path dir_;
    int listenFd_ = -1;
    std::thread acceptor_;
};

struct Setup {
    SinkDaemon daemon;
    SimKernel kernel;
    ProcessTracker tracker;
    std::shared_ptr<SocketClient> client;
    std::unique_ptr<Recorder> recorder;
    ProcessSpec agent = ProcessSpec::make(4242, 7).exe("/home/dev/.claude/local/claude").parent(4000, 1).uid(1000);
    int rawFd = -1;

    Setup() {
        velko::platform::log::setOutput(velko::platform::log::Output::none);
        SocketClientSettings settings;
        settings.socketConfigPath = daemon.configPath;
        settings.authSecretPath = daemon.secretPath;
        settings.requiredPeerUid = ::getuid();
        client = std::make_shared<SocketClient>(nullptr, 5.0, settings);
        client->attemptConnection();
        recorder = Recorder::create(tracker, client->buffer(), [] { return std::optional<std::string>("dev"); });
        tracker.add({4242, 7}, {4000, 1}, "claude-code");
        rawFd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", daemon.socketPath.c_str());
        ::connect(rawFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    }
};

Setup& setup() {
    static Setup s;
    return s;
}

MessageSpec keptUnlink() { return msg::unlink(setup().agent, "/home/dev/project/src/old_module.c"); }

// A frame of the size the whole path produces for the same event, with its length prefix.
std::vector<std::uint8_t> framedRecord(Setup& s) {
    OwnedMessage owned(keptUnlink());
    s.recorder->handleMessageBody(owned.message());
    auto frames = s.client->buffer().drainLocked().frames;
    std::vector<std::uint8_t> wire(4 + frames.at(0).size());
    const std::uint32_t n = static_cast<std::uint32_t>(frames[0].size());
    wire[0] = static_cast<std::uint8_t>(n >> 24);
    wire[1] = static_cast<std::uint8_t>(n >> 16);
    wire[2] = static_cast<std::uint8_t>(n >> 8);
    wire[3] = static_cast<std::uint8_t>(n);
    std::copy(frames[0].begin(), frames[0].end(), wire.begin() + 4);
    return wire;
}

void BM_RawFramedWrite(benchmark::State& state) {
    Setup& s = setup();
    const std::vector<std::uint8_t> wire = framedRecord(s);
    for (auto _ : state) {
        if (::send(s.rawFd, wire.data(), wire.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(wire.size()))
            state.SkipWithError("send failed");
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_RawFramedWriteAndLook(benchmark::State& state) {
    Setup& s = setup();
    const std::vector<std::uint8_t> wire = framedRecord(s);
    char inbound[64];
    for (auto _ : state) {
        benchmark::DoNotOptimize(::recv(s.rawFd, inbound, sizeof inbound, MSG_DONTWAIT));
        if (::send(s.rawFd, wire.data(), wire.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(wire.size()))
            state.SkipWithError("send failed");
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_WholePath(benchmark::State& state) {
    Setup& s = setup();
    if (!s.client->isConnected()) {
        state.SkipWithError("socket client not connected");
        return;
    }
    OwnedMessage owned(keptUnlink());
    for (auto _ : state) {
        s.recorder->handleMessageBody(owned.message());
        s.client->drainBuffer();
    }
    state.SetItemsProcessed(state.iterations());
}

// Fills the 20,000-frame ring with records and reports what the process holds.
void BM_FullRingMemory(benchmark::State& state) {
    Setup& s = setup();
    OwnedMessage owned(keptUnlink());
    for (auto _ : state) {
        state.PauseTiming();
        s.client->buffer().drainLocked();
        const auto before = velko::platform::proc::ownMemoryFootprintBytes().value_or(0);
        state.ResumeTiming();
        for (std::int64_t i = 0; i < SocketClient::kRingCapacity; ++i) s.recorder->handleMessageBody(owned.message());
        state.PauseTiming();
        const auto after = velko::platform::proc::ownMemoryFootprintBytes().value_or(0);
        std::uint64_t recordBytes = 0;
        const auto drained = s.client->buffer().drainLocked();
        for (const auto& f : drained.frames) recordBytes += f.size();
        state.counters["rss_after_mb"] = static_cast<double>(after >> 20);
        state.counters["rss_growth_mb"] = static_cast<double>((after > before ? after - before : 0) >> 20);
        state.counters["record_mb"] = static_cast<double>(recordBytes) / (1 << 20);
        state.counters["rss_over_record_bytes"] =
            recordBytes ? static_cast<double>(after > before ? after - before : 0) / recordBytes : 0;
        state.counters["frames"] = static_cast<double>(drained.frames.size());
        state.ResumeTiming();
    }
}

BENCHMARK(BM_RawFramedWrite)->Name("baseline/raw_framed_write");
BENCHMARK(BM_RawFramedWriteAndLook)->Name("baseline/raw_framed_write_and_look");
BENCHMARK(BM_WholePath)->Name("endpoint/whole_path");
BENCHMARK(BM_FullRingMemory)->Name("endpoint/full_ring_memory")->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    return velko::bench::runWithRatios(argc, argv,
                                       {{"endpoint/whole_path", "baseline/raw_framed_write"},
                                        {"endpoint/whole_path", "baseline/raw_framed_write", true},
                                        {"endpoint/whole_path", "baseline/raw_framed_write_and_look"},
                                        {"endpoint/whole_path", "baseline/raw_framed_write_and_look", true}});
}
