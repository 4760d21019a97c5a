// The event ring against the obvious alternative, a std::deque under a std::mutex: pushing a
// burst of frames and draining them, single-threaded and with producers pushing concurrently.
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

// Four producer threads push while the benchmark thread drains.
template <class Ring, class Drain>
void contended(benchmark::State& state, Ring& ring, Drain drain) {
    constexpr int kProducers = 4, kPerProducer = 5000;
    for (auto _ : state) {
        std::vector<std::thread> producers;
        for (int t = 0; t < kProducers; ++t)
            producers.emplace_back([&ring] {
                for (int i = 0; i < kPerProducer; ++i) ring.push(Frame());
            });
        for (int i = 0; i < 64; ++i) benchmark::DoNotOptimize(drain(ring));
        for (auto& p : producers) p.join();
        benchmark::DoNotOptimize(drain(ring));
    }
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

}  // namespace

BENCHMARK(deque_push_drain)->Arg(100)->Arg(10000);
BENCHMARK(ring_push_drain)->Arg(100)->Arg(10000);
BENCHMARK(deque_push_overwrite);
BENCHMARK(ring_push_overwrite);
BENCHMARK(deque_contended)->UseRealTime();
BENCHMARK(ring_contended)->UseRealTime();

int main(int argc, char** argv) {
    return velko::bench::runWithRatios(argc, argv,
                                       {{"ring_push_drain/100", "deque_push_drain/100"},
                                        {"ring_push_drain/10000", "deque_push_drain/10000"},
                                        {"ring_push_overwrite", "deque_push_overwrite"},
                                        {"ring_contended/real_time", "deque_contended/real_time"}});
}
