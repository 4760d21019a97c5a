// The tracked process-tree table on its hot paths (lookup, and fork followed by exit, which keeps
// the load constant) against std::unordered_map under a std::mutex doing the same work, with one
// thread and with several reader threads.
#include <mutex>
#include <random>
#include <unordered_map>
#include <vector>

#include "BenchRatio.hpp"
#include "TrackedPIDSet.hpp"

using namespace velko::endpoint;

namespace {

constexpr std::size_t kCapacity = 8192;
constexpr std::uint32_t kUnknown = kUnknownPidVersion;

// The baseline: the obvious locked map with the same version rule.
struct LockedMap {
    std::mutex mutex;
    std::unordered_map<std::int32_t, TrackedEntry> map;

    bool lookup(std::int32_t pid, std::uint32_t version) {
        std::lock_guard guard(mutex);
        auto it = map.find(pid);
        return it != map.end() && TrackedPIDSet::versionMatches(it->second, version, 0);
    }
    void fork(std::int32_t parent, std::int32_t child) {
        std::lock_guard guard(mutex);
        auto it = map.find(parent);
        if (it == map.end()) return;
        TrackedEntry e = it->second;
        e.pidVersion = 1;
        map[child] = e;
    }
    void exit(std::int32_t pid) {
        std::lock_guard guard(mutex);
        map.erase(pid);
    }
};

// Loaded pids are spread over 1..4*load; queries hit about half the time.
std::vector<std::int32_t> loadedPids(std::size_t load) {
    std::mt19937 rng(11);
    std::vector<std::int32_t> all;
    for (std::int32_t p = 1; p <= std::int32_t(4 * load); ++p) all.push_back(p);
    std::shuffle(all.begin(), all.end(), rng);
    all.resize(load);
    return all;
}

std::vector<std::int32_t> queries(std::size_t load) {
    std::mt19937 rng(12);
    std::vector<std::int32_t> q(4096);
    for (auto& p : q) p = std::int32_t(1 + rng() % (2 * load));
    return q;
}

struct Loaded {
    std::size_t load;
    TrackedPIDSet table{kCapacity};
    LockedMap map;
    std::vector<std::int32_t> pids;
    std::vector<std::int32_t> asks;

    explicit Loaded(std::size_t n) : load(n), pids(loadedPids(n)), asks(queries(n)) {
        table.withLock([&](TrackedPIDSet::State& s) {
            s.roots[1] = TrackedRoot{.pid = pids[0], .tier = TrackTier::hooked, .active = true, .fromTrackRoot = true, .gen = 1};
            for (std::int32_t pid : pids) s.table.set(pid, TrackedEntry{kUnknown, 0, 1, 1});
        });
        map.map.reserve(2 * n);
        for (std::int32_t pid : pids) map.map[pid] = TrackedEntry{kUnknown, 0, 1, 1};
    }
};

// One shared instance per load, built once, so reader threads share it.
Loaded& loaded(std::size_t load) {
    static Loaded half(kCapacity / 2);
    static Loaded full(kCapacity - 1);
    return load == kCapacity / 2 ? half : full;
}

void tracked_lookup(benchmark::State& state) {
    Loaded& l = loaded(std::size_t(state.range(0)));
    std::size_t i = std::size_t(state.thread_index()) * 97;
    for (auto _ : state) {
        benchmark::DoNotOptimize(l.table.lookup(l.asks[i & 4095], 0, 0));
        ++i;
    }
}

void map_lookup(benchmark::State& state) {
    Loaded& l = loaded(std::size_t(state.range(0)));
    std::size_t i = std::size_t(state.thread_index()) * 97;
    for (auto _ : state) {
        benchmark::DoNotOptimize(l.map.lookup(l.asks[i & 4095], 0));
        ++i;
    }
}

// Children use pids above every loaded one, so a fork always adds and the exit always removes.
void tracked_fork_exit(benchmark::State& state) {
    Loaded& l = loaded(std::size_t(state.range(0)));
    const std::int32_t childBase = std::int32_t(8 * kCapacity);
    std::size_t i = 0;
    for (auto _ : state) {
        const std::int32_t child = childBase + std::int32_t(i & 1023);
        l.table.noteFork(l.pids[i % l.pids.size()], 0, child, 1, 0);
        l.table.noteExit(child, 1);
        ++i;
    }
}

void map_fork_exit(benchmark::State& state) {
    Loaded& l = loaded(std::size_t(state.range(0)));
    const std::int32_t childBase = std::int32_t(8 * kCapacity);
    std::size_t i = 0;
    for (auto _ : state) {
        const std::int32_t child = childBase + std::int32_t(i & 1023);
        l.map.fork(l.pids[i % l.pids.size()], child);
        l.map.exit(child);
        ++i;
    }
}

}  // namespace

BENCHMARK(map_lookup)->Arg(kCapacity / 2)->Arg(kCapacity - 1);
BENCHMARK(tracked_lookup)->Arg(kCapacity / 2)->Arg(kCapacity - 1);
BENCHMARK(map_fork_exit)->Arg(kCapacity / 2)->Arg(kCapacity - 1);
BENCHMARK(tracked_fork_exit)->Arg(kCapacity / 2)->Arg(kCapacity - 1);
BENCHMARK(map_lookup)->Arg(kCapacity / 2)->Threads(4)->UseRealTime();
BENCHMARK(tracked_lookup)->Arg(kCapacity / 2)->Threads(4)->UseRealTime();

int main(int argc, char** argv) {
    return velko::bench::runWithRatios(argc, argv,
                                       {
                                           {"tracked_lookup/4096", "map_lookup/4096"},
                                           {"tracked_lookup/8191", "map_lookup/8191"},
                                           {"tracked_fork_exit/4096", "map_fork_exit/4096"},
                                           {"tracked_fork_exit/8191", "map_fork_exit/8191"},
                                           {"tracked_lookup/4096/real_time/threads:4", "map_lookup/4096/real_time/threads:4"},
                                       });
}
