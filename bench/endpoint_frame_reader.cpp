// Cutting the inbound daemon stream into frames, against a baseline measured in the same run: one
// plain copy of every payload out of the same stream with the lengths known in advance (the least
// work any cutter must do). The stream arrives in 16 KiB reads, as the socket thread receives it.
#include <cstdint>
#include <cstring>
#include <vector>

#include <benchmark/benchmark.h>

#include "BenchRatio.hpp"
#include "ControlFrameReader.hpp"

using velko::endpoint::ControlFrameReader;
using velko::endpoint::Frame;

namespace {

constexpr std::size_t kRead = 16'384;
constexpr std::size_t kStreamBytes = 4 << 20;

struct Stream {
    std::vector<std::uint8_t> bytes;
    std::vector<std::size_t> sizes;
};

Stream makeStream(std::size_t payload) {
    Stream s;
    while (s.bytes.size() + payload + 4 <= kStreamBytes) {
        const auto n = static_cast<std::uint32_t>(payload);
        for (int shift : {24, 16, 8, 0}) s.bytes.push_back(static_cast<std::uint8_t>(n >> shift));
        s.bytes.insert(s.bytes.end(), payload, static_cast<std::uint8_t>('a' + s.sizes.size() % 26));
        s.sizes.push_back(payload);
    }
    return s;
}

void baseline_copy(benchmark::State& state) {
    const Stream s = makeStream(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        std::vector<Frame> frames;
        std::size_t p = 0;
        for (std::size_t n : s.sizes) {
            frames.emplace_back(s.bytes.begin() + static_cast<std::ptrdiff_t>(p + 4),
                                s.bytes.begin() + static_cast<std::ptrdiff_t>(p + 4 + n));
            p += 4 + n;
        }
        benchmark::DoNotOptimize(frames.data());
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(s.bytes.size()));
}

void reader_feed(benchmark::State& state) {
    const Stream s = makeStream(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        ControlFrameReader reader;
        std::size_t frames = 0;
        for (std::size_t p = 0; p < s.bytes.size(); p += kRead) {
            const std::size_t len = std::min(kRead, s.bytes.size() - p);
            auto cut = reader.feed(std::span(s.bytes.data() + p, len));
            frames += cut.value().size();
        }
        if (frames != s.sizes.size()) state.SkipWithError("frames lost");
        benchmark::DoNotOptimize(frames);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(s.bytes.size()));
}

}  // namespace

BENCHMARK(baseline_copy)->Arg(200)->Arg(4096)->Arg(65536);
BENCHMARK(reader_feed)->Arg(200)->Arg(4096)->Arg(65536);

int main(int argc, char** argv) {
    return velko::bench::runWithRatios(argc, argv,
                                       {{"reader_feed/200", "baseline_copy/200"},
                                        {"reader_feed/4096", "baseline_copy/4096"},
                                        {"reader_feed/65536", "baseline_copy/65536"}});
}
