// Control envelopes from the daemon socket: opening must never crash, and whatever it accepts
// must really carry the MAC of its body under the key.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "ControlEnvelope.hpp"

using namespace velko::endpoint;
namespace crypto = velko::platform::crypto;
namespace json = velko::platform::json;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::string secret = "fuzz-secret";
    SecretProvider key = [] {
        return std::optional<std::vector<std::uint8_t>>(std::vector<std::uint8_t>(secret.begin(), secret.end()));
    };
    std::span<const std::uint8_t> frame(data, size);
    auto opened = ControlEnvelope::open(frame, key);
    if (opened.ok() && opened.value()) {
        if (!opened.value()->is_object()) std::abort();
        auto envelope = json::parse(std::string_view(reinterpret_cast<const char*>(data), size));
        if (!envelope) std::abort();
        auto body = crypto::base64Decode(*json::stringAt(*envelope, "body"));
        auto mac = crypto::hexDecode(*json::stringAt(*envelope, "mac"));
        if (!body || !mac) std::abort();
        auto expected = crypto::hmacSha256(crypto::bytesOf(secret), *body);
        if (!crypto::constantTimeEqual(expected, *mac)) std::abort();
    }
    ControlKindReader reader{key};
    auto type = reader.messageType(frame);
    if (type && !(opened.ok() && opened.value())) std::abort();

    // The hex comparison agrees with decoding the digits and comparing the bytes.
    if (size >= 32) {
        crypto::Digest d{};
        std::copy(data, data + 32, d.begin());
        std::string_view hex(reinterpret_cast<const char*>(data + 32), size - 32);
        auto decoded = crypto::hexDecode(hex);
        bool reference = hex.size() == 64 && decoded && crypto::constantTimeEqual(d, *decoded);
        if (ControlEnvelope::constantTimeEqualHex(d, hex) != reference) std::abort();
        std::string own = crypto::hexLower(d);
        if (!ControlEnvelope::constantTimeEqualHex(d, own)) std::abort();
    }
    return 0;
}
