// The event ring against the obvious alternative, a std::deque under a std::mutex: pushing a
// burst of frames and draining them, single-threaded and with producers pushing concurrently.
// With producers, a third case in the same harness is the floor of any ring behind one lock:
// taking a std::mutex and putting the frame in its one slot; how far the ring and the deque lie
// above it is what their own work costs. Run with --benchmark_repetitions (and
// --benchmark_enable_random_interleaving) on a loaded machine, and read the ratios of the medians.
#include <atomic>
#include <deque>
#include <mutex>
#include <thread>

#include "BenchRatio.hpp"
#include "Buffer.hpp"

using velko::endpoint::Buffer;
using velko::endpoint::Frame;

namespace {

class DequeRing {
public:
    explicit DequeRing(std::size_t capacity) : capacity_(capacity) {}
    void push(Frame f) {
        std::lock_guard g(m_);
        if (q_.size() == capacity_) {
            q_.pop_front();
            ++dropped_;
        }
        q_.push_back(std::move(f));
    }
    std::vector<Frame> drain() {
        std::lock_guard g(m_);
        std::vector<Frame> out(std::make_move_iterator(q_.begin()), std::make_move_iterator(q_.end()));
        q_.clear();
        return out;
    }

private:
    std::mutex m_;
    std::deque<Frame> q_;
    std::size_t capacity_;
    std::int64_t dropped_ = 0;
};

std::vector<Frame> pool(std::size_t n) { return std::vector<Frame>(n, Frame(300, 'e')); }

template <class Ring, class Drain>
void pushDrain(benchmark::State& state, Ring& ring, Drain drain) {
    auto frames = pool(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        for (auto& f : frames) ring.push(std::move(f));
        frames = drain(ring);
        benchmark::DoNotOptimize(frames.data());
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void ring_push_drain(benchmark::State& state) {
    Buffer ring(Buffer::kSystemCapacity);
    pushDrain(state, ring, [](Buffer& r) { return r.drainLocked().frames; });
}

void deque_push_drain(benchmark::State& state) {
    DequeRing ring(Buffer::kSystemCapacity);
    pushDrain(state, ring, [](DequeRing& r) { return r.drain(); });
}

// A full ring: every push overwrites the oldest frame.
void ring_push_overwrite(benchmark::State& state) {
    Buffer ring(1000);
    for (int i = 0; i < 1000; ++i) ring.push(Frame(300, 'e'));
    for (auto _ : state) ring.push(Frame());
    state.SetItemsProcessed(state.iterations());
}

void deque_push_overwrite(benchmark::State& state) {
    DequeRing ring(1000);
    for (int i = 0; i < 1000; ++i) ring.push(Frame(300, 'e'));
    for (auto _ : state) ring.push(Frame());
    state.SetItemsProcessed(state.iterations());
}

// The least a ring behind one lock does for a push or a drain.
class OneLockFloor {
public:
    void push(Frame f) {
        std::lock_guard g(m_);
        slot_.swap(f);
    }
    std::size_t drain() {
        std::lock_guard g(m_);
        return slot_.size();
    }

private:
    std::mutex m_;
    Frame slot_;
};

// Four producer threads push while the benchmark thread drains. The threads are started once and
// wait for each round, so that a round times the pushes and drains, not the starting of threads.
template <class Ring, class Drain>
void contended(benchmark::State& state, Ring& ring, Drain drain) {
    constexpr int kProducers = 4, kPerProducer = 5000;
    std::atomic<int> round{0}, finished{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> producers;
    for (int t = 0; t < kProducers; ++t)
        producers.emplace_back([&] {
            for (int seen = 0;; ++seen) {
                while (round.load(std::memory_order_acquire) == seen) std::this_thread::yield();
                if (stop.load(std::memory_order_acquire)) return;
                for (int i = 0; i < kPerProducer; ++i) ring.push(Frame());
                finished.fetch_add(1, std::memory_order_acq_rel);
            }
        });
    for (auto _ : state) {
        finished.store(0, std::memory_order_relaxed);
        round.fetch_add(1, std::memory_order_acq_rel);
        for (int i = 0; i < 64; ++i) benchmark::DoNotOptimize(drain(ring));
        while (finished.load(std::memory_order_acquire) < kProducers) std::this_thread::yield();
        benchmark::DoNotOptimize(drain(ring));
    }
    stop.store(true, std::memory_order_release);
    round.fetch_add(1, std::memory_order_acq_rel);
    for (auto& p : producers) p.join();
    state.SetItemsProcessed(state.iterations() * kProducers * kPerProducer);
}

void ring_contended(benchmark::State& state) {
    Buffer ring(Buffer::kSystemCapacity);
    contended(state, ring, [](Buffer& r) { return r.drainLocked().frames.size(); });
}

void deque_contended(benchmark::State& state) {
    DequeRing ring(Buffer::kSystemCapacity);
    contended(state, ring, [](DequeRing& r) { return r.drain().size(); });
}

void floor_contended(benchmark::State& state) {
    OneLockFloor ring;
    contended(state, ring, [](OneLockFloor& r) { return r.drain(); });
}

}  // namespace

BENCHMARK(deque_push_drain)->Arg(100)->Arg(10000);
BENCHMARK(ring_push_drain)->Arg(100)->Arg(10000);
BENCHMARK(deque_push_overwrite);
BENCHMARK(ring_push_overwrite);
BENCHMARK(deque_contended)->UseRealTime();
BENCHMARK(ring_contended)->UseRealTime();
BENCHMARK(floor_contended)->UseRealTime();

int main(int argc, char** argv) {
    return velko::bench::runWithRatios(argc, argv,
                                       {{"ring_push_drain/100", "deque_push_drain/100"},
                                        {"ring_push_drain/10000", "deque_push_drain/10000"},
                                        {"ring_push_overwrite", "deque_push_overwrite"},
                                        {"ring_contended/real_time", "deque_contended/real_time"},
                                        {"floor_contended/real_time", "deque_contended/real_time"},
                                        {"ring_contended/real_time", "floor_contended/real_time"}});
}
