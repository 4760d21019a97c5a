// The capture path of kept file events, as CPU time per event of our own code: the Recorder's
// handler (filters, record, encoding, ring push) and the socket thread's ring drain (framing and
// the writes to the daemon socket, a draining reader on the other end). The simulated kernel's
// delivery to the Recorder's thread is measured apart: once with an empty handler, once with the
// Recorder behind it.
//
// Cases (per event, bursts of 256 kept events of five kinds: opens, modified closes, creates,
// renames, unlinks):
//  - capture/own_cpu: handler and ring drain on one thread, both our own CPU;
//  - capture/record_only: the handler alone, the ring emptied without writing;
//  - capture/write_only: the ring drain alone, of the same records encoded beforehand;
//  - delivery/sim_only: the simulated delivery to a client whose handler does nothing;
//  - delivery/with_recorder: the simulated delivery to the Recorder, then the ring drain (real time).
// Baseline, in the same run: the same records, framed beforehand into one buffer and written with
// plain sends, the kernel's own floor for moving these bytes to the daemon.
#include <sys/socket.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "BenchRatio.hpp"
#include "SocketSink.hpp"

#include "ConsoleUserProvider.hpp"
#include "ProcessTracker.hpp"
#include "Recorder.hpp"
#include "SocketClient.hpp"
#include "velko/platform/EsSimulation.hpp"
#include "velko/platform/Log.hpp"

using namespace velko::platform::es;
using namespace velko::endpoint;

namespace {

constexpr int kBurst = 256;

ProcessSpec agent() {
    return ProcessSpec::make(4242, 7).exe("/Users/dev/.claude/local/claude").parent(4000, 1).uid(501);
}

// Kept events of the kinds an agent's work produces, on paths of a source tree.
std::vector<MessageSpec> keptEvents() {
    std::vector<MessageSpec> specs;
    const ProcessSpec p = agent();
    for (int i = 0; specs.size() < kBurst; ++i) {
        const std::string dir = "/Users/dev/work/project/src/module" + std::to_string(i % 17);
        const std::string file = dir + "/file" + std::to_string(i) + ".ts";
        switch (i % 5) {
            case 0: specs.push_back(msg::open(p, file, 1)); break;
            case 1: specs.push_back(msg::close(p, file, true)); break;
            case 2: specs.push_back(msg::createNew(p, dir, "new" + std::to_string(i) + ".ts")); break;
            case 3: specs.push_back(msg::renameToNew(p, file + ".tmp", dir, "file" + std::to_string(i) + ".ts")); break;
            default: specs.push_back(msg::unlink(p, file + ".bak")); break;
        }
    }
    return specs;
}

struct Setup {
    SimKernel kernel;
    ProcessTracker tracker;
    velko::bench::SocketSink sink;
    std::shared_ptr<SocketClient> client;
    ConsoleUserProvider consoleUser{velko::platform::clock::systemClock(),
                                    [] { return std::optional<std::string>("dev"); }};
    std::unique_ptr<Recorder> recorder;
    std::vector<MessageSpec> specs = keptEvents();
    std::vector<std::unique_ptr<OwnedMessage>> messages;
    std::vector<Frame> encoded;  // the records of one burst

    Setup() {
        velko::platform::log::setOutput(velko::platform::log::Output::none);
        SocketClient::Settings settings;
        settings.socketConfigPath = sink.socketPathFile();
        settings.authSecretPath = sink.dir() + "/no-secret";
        settings.requiredPeerUid = ::getuid();
        client = std::make_shared<SocketClient>(nullptr, 5.0, settings);
        client->attemptConnection();
        recorder = Recorder::create(tracker, client->buffer(), [this] { return consoleUser.consoleUser(); });
        tracker.add({4242, 7}, {4000, 1}, "claude-code");
        for (int pid = 10000; pid < 10200; ++pid) tracker.add({pid, 1}, {1, 1}, "codex");  // a busy table
        for (const auto& spec : specs) messages.push_back(std::make_unique<OwnedMessage>(spec));
        for (const auto& m : messages) recorder->handleMessageBody(m->message());
        encoded = client->buffer().drainLocked().frames;
    }
    ~Setup() { client->disconnect(); }
};

Setup& setup() {
    static Setup s;
    return s;
}

void perEvent(benchmark::State& state) {
    state.SetItemsProcessed(state.iterations() * kBurst);
    state.counters["ns_per_event"] =
        benchmark::Counter(kBurst * 1e-9, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void connected(benchmark::State& state, Setup& s) {
    if (!s.client->isConnected()) state.SkipWithError("not connected to the sink");
}

void baseline_framed_send(benchmark::State& state) {
    Setup& s = setup();
    const int fd = s.sink.connectRaw();
    std::vector<std::uint8_t> stream;
    for (const auto& f : s.encoded) {
        const auto n = static_cast<std::uint32_t>(f.size());
        const std::uint8_t prefix[4] = {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                                        static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
        stream.insert(stream.end(), prefix, prefix + 4);
        stream.insert(stream.end(), f.begin(), f.end());
    }
    for (auto _ : state) {
        std::size_t sent = 0;
        while (sent < stream.size()) {
            const ssize_t n = ::send(fd, stream.data() + sent, stream.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) break;
            sent += static_cast<std::size_t>(n);
        }
    }
    ::close(fd);
    perEvent(state);
}

void capture_own_cpu(benchmark::State& state) {
    Setup& s = setup();
    connected(state, s);
    for (auto _ : state) {
        for (const auto& m : s.messages) s.recorder->handleMessageBody(m->message());
        s.client->drainBuffer();
    }
    perEvent(state);
}

void capture_record_only(benchmark::State& state) {
    Setup& s = setup();
    for (auto _ : state) {
        for (const auto& m : s.messages) s.recorder->handleMessageBody(m->message());
        benchmark::DoNotOptimize(s.client->buffer().drainLocked());
    }
    perEvent(state);
}

void capture_write_only(benchmark::State& state) {
    Setup& s = setup();
    connected(state, s);
    for (auto _ : state) {
        state.PauseTiming();
        for (const auto& f : s.encoded) s.client->buffer().push(f);
        state.ResumeTiming();
        s.client->drainBuffer();
    }
    perEvent(state);
}

void delivery_sim_only(benchmark::State& state) {
    Setup& s = setup();
    es_client_t* client = nullptr;
    es_new_client(&client, [](es_client_t*, const es_message_t* m) { benchmark::DoNotOptimize(m); });
    es_subscribe(client, Recorder::subscribedEvents.data(), Recorder::subscribedEvents.size());
    // Only the empty client hears these messages: the Recorder's own subscription is put aside.
    es_unsubscribe_all(s.recorder->client());
    for (auto _ : state)
        for (const auto& spec : s.specs) benchmark::DoNotOptimize(s.kernel.deliver(spec));
    es_delete_client(client);
    es_subscribe(s.recorder->client(), Recorder::subscribedEvents.data(), Recorder::subscribedEvents.size());
    perEvent(state);
}

void delivery_with_recorder(benchmark::State& state) {
    Setup& s = setup();
    connected(state, s);
    for (auto _ : state) {
        for (const auto& spec : s.specs) benchmark::DoNotOptimize(s.kernel.deliver(spec));
        s.client->drainBuffer();
    }
    perEvent(state);
}

}  // namespace

BENCHMARK(baseline_framed_send)->Name("baseline/framed_send");
BENCHMARK(capture_own_cpu)->Name("capture/own_cpu");
BENCHMARK(capture_record_only)->Name("capture/record_only");
BENCHMARK(capture_write_only)->Name("capture/write_only");
BENCHMARK(delivery_sim_only)->Name("delivery/sim_only")->UseRealTime();
BENCHMARK(delivery_with_recorder)->Name("delivery/with_recorder")->UseRealTime();

int main(int argc, char** argv) {
    return velko::bench::runWithRatios(argc, argv,
                                       {{"capture/own_cpu", "baseline/framed_send", true},
                                        {"capture/record_only", "baseline/framed_send", true},
                                        {"capture/write_only", "baseline/framed_send", true},
                                        {"delivery/with_recorder/real_time", "delivery/sim_only/real_time"}});
}
