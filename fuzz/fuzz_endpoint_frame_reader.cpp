// The inbound frame reader against a plain reference cutter: the whole input fed at once, and the
// same input fed in pieces whose sizes come from the input itself, must agree with the reference.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "ControlFrameReader.hpp"

using velko::endpoint::ControlFrameReader;
using velko::endpoint::Frame;

namespace {

struct Reference {
    std::vector<Frame> frames;  // the frames before a bad length word, too
    std::optional<std::string> error;
};

Reference cut(const std::uint8_t* data, std::size_t size) {
    Reference r;
    std::size_t p = 0;
    while (size - p >= 4) {
        const std::uint32_t n = (std::uint32_t{data[p]} << 24) | (std::uint32_t{data[p + 1]} << 16) |
                                (std::uint32_t{data[p + 2]} << 8) | data[p + 3];
        if (n == 0) return {r.frames, "badFrame(\"zero-length frame\")"};
        if (n > 1'048'576) return {r.frames, "badFrame(\"oversize frame\")"};
        if (size - p - 4 < n) break;
        r.frames.emplace_back(data + p + 4, data + p + 4 + n);
        p += 4 + n;
    }
    return r;
}

void check(bool ok) {
    if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    // The first byte picks the piece sizes; the rest is the stream.
    const std::size_t step = 1 + data[0] % 17;
    const std::uint8_t* stream = data + 1;
    const std::size_t n = size - 1;
    const Reference ref = cut(stream, n);

    ControlFrameReader whole;
    auto all = whole.feed(std::span(stream, n));
    if (ref.error) {
        check(!all.ok() && all.error().describe() == *ref.error && whole.buffered() == 0);
    } else {
        check(all.ok() && all.value() == ref.frames);
    }

    ControlFrameReader pieces;
    std::vector<Frame> got;
    std::optional<std::string> error;
    for (std::size_t p = 0, k = 0; p < n && !error; ++k) {
        const std::size_t len = std::min(n - p, step + k % 3);
        auto part = pieces.feed(std::span(stream + p, len));
        if (part.ok()) {
            for (auto& f : part.value()) got.push_back(std::move(f));
        } else {
            error = part.error().describe();
        }
        p += len;
    }
    check(error == ref.error);
    if (ref.error) {
        // Frames completed by earlier pieces came out; they are the reference's leading frames.
        check(got.size() <= ref.frames.size() && std::equal(got.begin(), got.end(), ref.frames.begin()));
    } else {
        check(got == ref.frames);
    }
    for (const auto& f : got) check(!f.empty() && f.size() <= 1'048'576);
    return 0;
}
