#include "ControlFrameReader.hpp"

#include <algorithm>

namespace velko::endpoint {

KernelPolicyResult<std::vector<Frame>> ControlFrameReader::feed(std::span<const std::uint8_t> bytes) {
    buf.insert(buf.end(), bytes.begin(), bytes.end());
    std::vector<Frame> frames;
    std::size_t pos = 0;  // start of the first byte not yet cut; removed once at the end
    while (buf.size() - pos >= 4) {
        const std::uint32_t length = (std::uint32_t{buf[pos]} << 24) | (std::uint32_t{buf[pos + 1]} << 16) |
                                     (std::uint32_t{buf[pos + 2]} << 8) | std::uint32_t{buf[pos + 3]};
        if (length == 0) {
            buf.clear();
            return KernelPolicyError::badFrame("zero-length frame");
        }
        if (length > kMaxFrame) {
            buf.clear();
            return KernelPolicyError::badFrame("oversize frame");
        }
        if (buf.size() - pos < std::size_t{length} + 4) break;
        const auto start = buf.begin() + static_cast<std::ptrdiff_t>(pos + 4);
        frames.emplace_back(start, start + length);
        pos += std::size_t{length} + 4;
    }
    buf.erase(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(pos));
    return frames;
}

}  // namespace velko::endpoint
