// The Recorder's cost per message, for a kept open (record built, encoded and pushed), an open
// dropped by the noisy-path filter, an open dropped by the armed read filter, and an event of an
// unwatched process. Baseline, measured in the same run: a handler that only copies the message
// and its path. Prints each case as a ratio to the baseline.
#include <cstdio>
#include <map>
#include <string>

#include <benchmark/benchmark.h>

#include "BenchRatio.hpp"

#include "Buffer.hpp"
#include "ProcessTracker.hpp"
#include "Recorder.hpp"
#include "velko/platform/EsSimulation.hpp"
#include "velko/platform/Log.hpp"

using namespace velko::platform::es;
using namespace velko::endpoint;

namespace {

struct Setup {
    SimKernel kernel;
    ProcessTracker tracker;
    Buffer ring{4096};
    std::unique_ptr<Recorder> recorder;
    ProcessSpec agent = ProcessSpec::make(4242, 7).exe("/Users/dev/.claude/local/claude").parent(4000, 1).uid(501);
    ProcessSpec stranger = ProcessSpec::make(5000, 1).exe("/usr/bin/vim").uid(501);

    Setup() {
        velko::platform::log::setOutput(velko::platform::log::Output::none);
        recorder = Recorder::create(tracker, ring, [] { return std::optional<std::string>("dev"); });
        tracker.add({4242, 7}, {4000, 1}, "claude-code");
        for (int pid = 10000; pid < 10200; ++pid) tracker.add({pid, 1}, {1, 1}, "codex");  // a busy table
    }
};

Setup& setup() {
    static Setup s;
    return s;
}

void runHandler(benchmark::State& state, const MessageSpec& spec, bool armRead) {
    Setup& s = setup();
    s.recorder->applyV1ReadFilter({1, armRead});
    OwnedMessage owned(spec);
    for (auto _ : state) {
        s.recorder->handleMessageBody(owned.message());
    }
    s.ring.drainLocked();
}

void BM_Baseline(benchmark::State& state) {
    OwnedMessage owned(msg::open(setup().agent, "/Users/dev/p/src/main.c", 1));
    for (auto _ : state) {
        es_message_t copy = owned.message();
        std::string path(copy.event.open.file->path.view());
        benchmark::DoNotOptimize(copy);
        benchmark::DoNotOptimize(path);
    }
}

void BM_Kept(benchmark::State& state) { runHandler(state, msg::open(setup().agent, "/Users/dev/p/src/main.c", 1), false); }
void BM_FilteredNoisy(benchmark::State& state) {
    runHandler(state, msg::open(setup().agent, "/Users/dev/p/node_modules/react/index.js", 1), false);
}
void BM_FilteredRead(benchmark::State& state) {
    runHandler(state, msg::open(setup().agent, "/opt/data/report.csv", 1), true);
}
void BM_Unwatched(benchmark::State& state) {
    runHandler(state, msg::open(setup().stranger, "/Users/dev/p/src/main.c", 1), false);
}

BENCHMARK(BM_Baseline)->Name("baseline/copy");
BENCHMARK(BM_Kept)->Name("recorder/kept");
BENCHMARK(BM_FilteredNoisy)->Name("recorder/filtered_noisy");
BENCHMARK(BM_FilteredRead)->Name("recorder/filtered_read");
BENCHMARK(BM_Unwatched)->Name("recorder/unwatched");

}  // namespace

int main(int argc, char** argv) {
    return velko::bench::runWithRatios(argc, argv,
                                       {{"recorder/kept", "baseline/copy"},
                                        {"recorder/filtered_noisy", "baseline/copy"},
                                        {"recorder/filtered_read", "baseline/copy"},
                                        {"recorder/unwatched", "baseline/copy"}});
}
