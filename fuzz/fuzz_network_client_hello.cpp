// The Linux backend's ClientHello reader over arbitrary bytes: never reads outside the buffer; a
// name it returns is a valid host name found in the handshake the records carry; and the answer
// does not depend on how the handshake message is cut into records.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "ClientHello.hpp"

namespace lx = velko::platform::ne::linuxnet;

namespace {
std::vector<std::uint8_t> inRecords(const std::vector<std::uint8_t>& message, std::size_t size) {
    std::vector<std::uint8_t> out;
    for (std::size_t at = 0; at < message.size(); at += size) {
        const std::size_t n = std::min(size, message.size() - at);
        out.insert(out.end(), {22, 3, 1, static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)});
        out.insert(out.end(), message.begin() + static_cast<std::ptrdiff_t>(at),
                   message.begin() + static_cast<std::ptrdiff_t>(at + n));
    }
    return out;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);
    for (std::size_t bound : {std::size_t{64}, std::size_t{4096}, size}) {
        const auto scan = lx::scanClientHello(bytes, bound);
        if (scan.state == lx::HelloState::complete && (scan.end > size || scan.end > bound)) std::abort();
    }
    const auto handshake = lx::handshakeBytes(bytes);
    if (handshake.size() > size) std::abort();
    const auto name = lx::clientHelloServerName(bytes);
    if (name) {
        if (!lx::isValidHostname(*name)) std::abort();
        const std::string all(handshake.begin(), handshake.end());
        if (all.find(*name) == std::string::npos) std::abort();
    }
    // The same handshake bytes as one record (when they fit one) and cut into small ones.
    if (!handshake.empty()) {
        for (std::size_t cut : {std::size_t{16384}, std::size_t{1}, std::size_t{5}, std::size_t{200}}) {
            if (lx::clientHelloServerName(inRecords(handshake, cut)) != name) std::abort();
        }
    }
    // The bytes themselves as the payload of one record.
    if (size > 0 && size <= 16384) {
        const auto wrapped = inRecords(std::vector<std::uint8_t>(data, data + size), 16384);
        (void)lx::scanClientHello(wrapped, 32768);
        (void)lx::clientHelloServerName(wrapped);
    }
    return 0;
}
