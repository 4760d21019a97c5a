#pragma once
// Cuts the inbound byte stream of the daemon socket into length-framed messages: a 4-byte
// big-endian length, then that many payload bytes. A length of 0 or above 1 MiB breaks the
// protocol; the reader then forgets everything it holds and reports the error.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "Buffer.hpp"
#include "KernelPolicyError.hpp"

namespace velko::endpoint {

class ControlFrameReader {
public:
    static constexpr std::uint32_t kMaxFrame = 1'048'576;

    // Appends the bytes and returns every frame completed by them, in order. On a bad length word
    // the buffer is emptied and the error is returned; frames cut earlier in the same call are
    // discarded with it.
    KernelPolicyResult<std::vector<Frame>> feed(std::span<const std::uint8_t> bytes);

    // Forgets any partial frame (done at every disconnect).
    void reset() { buf.clear(); }
    std::size_t buffered() const { return buf.size(); }

private:
    std::vector<std::uint8_t> buf;  // inbound bytes not yet cut into frames
};

}  // namespace velko::endpoint
