// The overflow spool reading a file of arbitrary bytes: the chunk walk must never crash, must
// yield exactly the records a plain reading of the format finds, count everything else as
// discarded, and leave the file usable for appends.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "OverflowSpool.hpp"
#include "velko/platform/Log.hpp"

using namespace velko::endpoint;

namespace {

const std::string& spoolPath() {
    // On tmpfs when there is one: every append flushes to disk. Never destroyed, so the exit
    // handler can still use it.
    static const std::string& dir = *new std::string([] {
        std::string d = (::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp") + std::string("/velko-fuzz-spool-XXXXXX");
        if (!::mkdtemp(d.data())) std::abort();
        return d;
    }());
    static const bool cleanup = [] {
        return std::atexit([] {
            ::unlink((dir + "/es-overflow.jsonl").c_str());
            ::rmdir(dir.c_str());
        }) == 0;
    }();
    (void)cleanup;
    static const std::string path = dir + "/es-overflow.jsonl";
    return path;
}

void writeFile(const std::string& path, const std::uint8_t* data, std::size_t size) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) std::abort();
    if (size && ::write(fd, data, size) != static_cast<ssize_t>(size)) std::abort();
    ::close(fd);
}

struct Walk {
    std::vector<Frame> frames;
    std::int64_t discarded = 0;
};

// The record format read as plainly as possible.
Walk referenceWalk(const std::uint8_t* data, std::size_t size) {
    Walk w;
    std::size_t p = 0;
    while (p + 4 <= size) {
        std::uint64_t len = (std::uint64_t{data[p]} << 24) | (std::uint64_t{data[p + 1]} << 16) |
                            (std::uint64_t{data[p + 2]} << 8) | data[p + 3];
        if (len == 0 || len > 67'108'864 || p + 4 + len > size) break;
        w.frames.emplace_back(data + p + 4, data + p + 4 + len);
        p += 4 + len;
    }
    w.discarded = static_cast<std::int64_t>(size - p);
    return w;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static velko::platform::log::CaptureSink quiet;
    quiet.clear();
    if (size < 1) return 0;
    const std::int64_t budget = 1 + data[0] % 64;  // small budgets exercise the chunk boundaries
    ++data;
    --size;
    const std::string& path = spoolPath();
    ::unlink(path.c_str());
    writeFile(path, data, size);
    auto created = OverflowSpool::create(path, 1 << 20);
    if (!created) std::abort();
    OverflowSpool& spool = *created.value();

    Walk got;
    for (int guard = 0; guard < 100000; ++guard) {
        auto chunk = spool.nextChunk(budget);
        if (!chunk) std::abort();
        const auto& c = chunk.value();
        if (c.frames.empty() && c.discardedBytes == 0) break;
        for (const auto f : c.frames) got.frames.emplace_back(f.begin(), f.end());
        got.discarded += c.discardedBytes;
        spool.commit(c, static_cast<std::int64_t>(c.frames.size()));
    }
    const Walk want = referenceWalk(data, size);
    if (got.frames != want.frames || got.discarded != want.discarded) std::abort();
    if (spool.discardedTotal() != want.discarded || spool.depth() != 0) std::abort();

    // Appending to the same bytes again repairs the tail first, so every record stays readable.
    writeFile(path, data, size);
    auto again = OverflowSpool::create(path, 1 << 20);
    if (!again) std::abort();
    auto outcome = again.value()->append({Frame{'e', 'n', 'd'}});
    if (!outcome || outcome.value().written != 1) std::abort();
    auto whole = again.value()->nextChunk(1 << 24);
    if (!whole || whole.value().discardedBytes != 0) std::abort();
    if (whole.value().frames.size() != want.frames.size() + 1 || Frame(whole.value().frames.back().begin(), whole.value().frames.back().end()) != Frame{'e', 'n', 'd'})
        std::abort();
    return 0;
}
