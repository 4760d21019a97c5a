// Overflow spool throughput against plain file I/O on the same file system: appending batches of
// event frames against a write() per record plus one fsync; replaying them chunk by chunk against
// reading the file in 128 KiB blocks into one buffer, with and without the cut to zero that ends
// a drain.
#include <fcntl.h>
#include <filesystem>
#include <unistd.h>

#include "BenchRatio.hpp"
#include "OverflowSpool.hpp"
#include "velko/platform/Log.hpp"

using velko::endpoint::Frame;
using velko::endpoint::OverflowSpool;

namespace {

const std::string& benchDir() {
    static const std::string& dir = *new std::string([] {
        std::string d = (std::filesystem::temp_directory_path() / "velko-bench-spool-XXXXXX").string();
        if (!::mkdtemp(d.data())) std::abort();
        std::atexit([] { std::filesystem::remove_all(benchDir()); });
        return d;
    }());
    return dir;
}

std::string filePath(const char* name) { return benchDir() + "/" + name; }

std::vector<Frame> frames(std::size_t n) { return std::vector<Frame>(n, Frame(300, 'e')); }

void recordHeader(std::uint8_t* out, std::size_t len) {
    out[0] = static_cast<std::uint8_t>(len >> 24);
    out[1] = static_cast<std::uint8_t>(len >> 16);
    out[2] = static_cast<std::uint8_t>(len >> 8);
    out[3] = static_cast<std::uint8_t>(len);
}

void plain_write_loop(benchmark::State& state) {
    const auto batch = frames(static_cast<std::size_t>(state.range(0)));
    const std::string path = filePath("plain");
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
    for (auto _ : state) {
        for (const auto& f : batch) {
            std::uint8_t header[4];
            recordHeader(header, f.size());
            if (::write(fd, header, 4) != 4 || ::write(fd, f.data(), f.size()) != static_cast<ssize_t>(f.size()))
                state.SkipWithError("write failed");
        }
        ::fsync(fd);
        state.PauseTiming();
        if (::ftruncate(fd, 0) != 0) state.SkipWithError("truncate failed");
        state.ResumeTiming();
    }
    ::close(fd);
    state.SetBytesProcessed(state.iterations() * state.range(0) * 304);
}

void spool_append(benchmark::State& state) {
    velko::platform::log::CaptureSink quiet;
    const auto batch = frames(static_cast<std::size_t>(state.range(0)));
    const std::string path = filePath("spool-append");
    auto spool = OverflowSpool::create(path, OverflowSpool::kSystemMaxBytes).value();
    for (auto _ : state) {
        auto outcome = spool->append(batch);
        if (!outcome || outcome.value().written != state.range(0)) state.SkipWithError("append failed");
        state.PauseTiming();
        // Deliver everything so that the file is cut back to zero.
        for (auto c = spool->nextChunk(1 << 20); c && !c.value().frames.empty(); c = spool->nextChunk(1 << 20))
            spool->commit(c.value(), static_cast<std::int64_t>(c.value().frames.size()));
        state.ResumeTiming();
    }
    state.SetBytesProcessed(state.iterations() * state.range(0) * 304);
}

// The bytes of `n` records of 300-byte frames.
std::vector<std::uint8_t> records(std::size_t n) {
    std::vector<std::uint8_t> bytes;
    bytes.reserve(n * 304);
    for (std::size_t i = 0; i < n; ++i) {
        std::uint8_t header[4];
        recordHeader(header, 300);
        bytes.insert(bytes.end(), header, header + 4);
        bytes.insert(bytes.end(), 300, 'e');
    }
    return bytes;
}

// Puts `bytes` at the start of the file at `path` (the same file, so a spool stays bound to it).
void refill(const std::string& path, const std::vector<std::uint8_t>& bytes, bool flush) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0 || ::pwrite(fd, bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size())) std::abort();
    if (flush) ::fsync(fd);  // as the spool leaves what it appends
    ::close(fd);
}

// Reads the whole file in 128 KiB blocks into one buffer.
std::size_t readWhole(const std::string& path, std::vector<std::uint8_t>& block) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    std::size_t total = 0;
    for (ssize_t got; (got = ::read(fd, block.data(), block.size())) > 0;) total += static_cast<std::size_t>(got);
    ::close(fd);
    return total;
}

void plain_read_loop(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    const std::string path = filePath("plain-read");
    refill(path, records(n), true);
    std::vector<std::uint8_t> block(128 * 1024);
    for (auto _ : state) benchmark::DoNotOptimize(readWhole(path, block));
    state.SetBytesProcessed(state.iterations() * state.range(0) * 304);
}

// Replays every record but the last, so that the file is not cut, and rewinds with abandon():
// what the spool spends on reading, walking and committing chunks, without the cut to zero
// (measured by the pair below).
void spool_replay(benchmark::State& state) {
    velko::platform::log::CaptureSink quiet;
    const auto n = static_cast<std::size_t>(state.range(0));
    const std::string path = filePath("spool-replay");
    refill(path, records(n), true);
    auto spool = OverflowSpool::create(path, OverflowSpool::kSystemMaxBytes).value();
    const auto size = static_cast<std::int64_t>(n * 304);
    for (auto _ : state) {
        std::size_t got = 0;
        std::int64_t consumed = 0;
        for (auto c = spool->nextChunk(1 << 20); c && !c.value().frames.empty(); c = spool->nextChunk(1 << 20)) {
            auto count = static_cast<std::int64_t>(c.value().frames.size());
            for (const auto f : c.value().frames) consumed += 4 + static_cast<std::int64_t>(f.size());
            if (consumed == size) --count;
            got += static_cast<std::size_t>(count);
            spool->commit(c.value(), count);
            if (consumed == size) break;
        }
        spool->abandon();
        if (got != n - 1) state.SkipWithError("replay lost frames");
    }
    state.SetBytesProcessed(state.iterations() * state.range(0) * 304);
}

// A whole drain: every chunk read and committed, and the file cut to zero at the end, against
// reading the file and cutting it. Both refill the same file between iterations, unflushed (a
// flush per iteration would make the run take minutes).
void plain_read_and_cut(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    const std::string path = filePath("plain-cut");
    const auto bytes = records(n);
    std::vector<std::uint8_t> block(128 * 1024);
    for (auto _ : state) {
        state.PauseTiming();
        refill(path, bytes, false);
        state.ResumeTiming();
        benchmark::DoNotOptimize(readWhole(path, block));
        int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
        if (::ftruncate(fd, 0) != 0) state.SkipWithError("truncate failed");
        ::close(fd);
    }
    state.SetBytesProcessed(state.iterations() * state.range(0) * 304);
}

void spool_drain(benchmark::State& state) {
    velko::platform::log::CaptureSink quiet;
    const auto n = static_cast<std::size_t>(state.range(0));
    const std::string path = filePath("spool-drain");
    const auto bytes = records(n);
    refill(path, bytes, false);
    auto spool = OverflowSpool::create(path, OverflowSpool::kSystemMaxBytes).value();
    for (auto _ : state) {
        state.PauseTiming();
        refill(path, bytes, false);
        state.ResumeTiming();
        std::size_t got = 0;
        for (auto c = spool->nextChunk(1 << 20); c && !c.value().frames.empty(); c = spool->nextChunk(1 << 20)) {
            got += c.value().frames.size();
            spool->commit(c.value(), static_cast<std::int64_t>(c.value().frames.size()));
        }
        if (got != n || spool->depth() != 0) state.SkipWithError("drain lost frames or left the file");
    }
    state.SetBytesProcessed(state.iterations() * state.range(0) * 304);
}

}  // namespace

BENCHMARK(plain_write_loop)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(spool_append)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(plain_read_loop)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(spool_replay)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(plain_read_and_cut)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(spool_drain)->Arg(10000)->Unit(benchmark::kMicrosecond);

int main(int argc, char** argv) {
    return velko::bench::runWithRatios(argc, argv,
                                       {{"spool_append/1000", "plain_write_loop/1000"},
                                        {"spool_append/10000", "plain_write_loop/10000"},
                                        {"spool_replay/10000", "plain_read_loop/10000"},
                                        {"spool_drain/10000", "plain_read_and_cut/10000"},
                                        {"spool_drain/10000", "plain_read_loop/10000"}});
}
