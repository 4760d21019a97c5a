// The approval frame reader against a plain reference cutter: the input fed in pieces whose sizes
// come from the input itself must yield the reference's frames, and stop with the same bad
// length, leaving the buffer as it was.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "Approval/ApprovalFrames.hpp"

using velko::agent::ApprovalFrameError;
using velko::agent::ApprovalFrameReader;

namespace {

constexpr std::size_t kMax = 4096;  // small, so that oversize lengths are common

struct Reference {
    std::vector<std::string> frames;
    std::optional<std::uint32_t> badLength;
};

Reference cut(const std::uint8_t* data, std::size_t size) {
    Reference r;
    std::size_t p = 0;
    while (size - p >= 4) {
        const std::uint32_t n = (std::uint32_t{data[p]} << 24) | (std::uint32_t{data[p + 1]} << 16) |
                                (std::uint32_t{data[p + 2]} << 8) | data[p + 3];
        if (n == 0 || n > kMax) {
            r.badLength = n;
            return r;
        }
        if (size - p - 4 < n) break;
        r.frames.emplace_back(reinterpret_cast<const char*>(data + p + 4), n);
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
    const std::size_t step = 1 + data[0] % 23;
    const std::uint8_t* stream = data + 1;
    const std::size_t n = size - 1;
    const Reference ref = cut(stream, n);

    ApprovalFrameReader reader(kMax);
    std::vector<std::string> got;
    std::optional<ApprovalFrameError> error;
    for (std::size_t p = 0, k = 0; p < n && !error; ++k) {
        const std::size_t len = std::min(n - p, step + k % 5);
        reader.append(std::span(stream + p, len));
        p += len;
        while (true) {
            const std::size_t before = reader.buffered();
            auto next = reader.next();
            if (!next.ok()) {
                error = next.error();
                check(reader.buffered() == before);
                break;
            }
            if (!next.value()) break;
            check(!next.value()->empty() && next.value()->size() <= kMax);
            got.push_back(*next.value());
        }
    }
    if (ref.badLength) {
        check(error && *error == ApprovalFrameError::badLength(*ref.badLength));
        check(got == ref.frames);
    } else {
        check(!error && got == ref.frames);
    }
    return 0;
}
