#pragma once
// Opening the daemon's control envelopes. Every inbound frame on the daemon socket is a JSON
// envelope {"type":"velko.control.v1","v":1,"alg":"hmac-sha256","mac":<hex>,"body":<base64>}
// whose body, a JSON object, is authenticated with HMAC-SHA256 under the shared secret. Nothing
// is kept between calls: no key, nonce or replay window (replay checks belong to the decoders),
// so a changed secret takes effect with the next frame.
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "KernelPolicyError.hpp"
#include "velko/platform/Crypto.hpp"
#include "velko/platform/Json.hpp"

namespace velko::endpoint {

// Returns the key bytes, read afresh at every call, or nothing when no secret is available.
using SecretProvider = std::function<std::optional<std::vector<std::uint8_t>>()>;

namespace ControlEnvelope {

constexpr std::size_t kMaxFrameBytes = 1'048'576;
constexpr std::string_view kEnvelopeType = "velko.control.v1";
constexpr std::string_view kAlgorithm = "hmac-sha256";

// The authenticated body object; nothing when the frame is not a control envelope at all (not
// JSON, not an object, wrong "type", "v" not 1). A bad envelope fails with, in this order of
// checks: badFrame("oversize"), badFrame("alg"), badFrame("envelope"), badMAC (also when there is
// no key), badFrame("body").
KernelPolicyResult<std::optional<platform::json::Json>> open(std::span<const std::uint8_t> frame,
                                                             const SecretProvider& secretProvider);
inline KernelPolicyResult<std::optional<platform::json::Json>> open(std::string_view frame,
                                                                    const SecretProvider& secretProvider) {
    return open(platform::crypto::bytesOf(frame), secretProvider);
}

// True when `hex` is exactly the 64 hexadecimal digits (either case) of `mac`. For well-formed
// input every byte is compared, so the time does not depend on where a difference lies.
bool constantTimeEqualHex(const platform::crypto::Digest& mac, std::string_view hex);

}  // namespace ControlEnvelope

// Reads a control frame's body type for the routing.
struct ControlKindReader {
    SecretProvider secretProvider;

    // The body's string "type"; nothing for a frame that is not an envelope, fails its check or
    // has no string type.
    std::optional<std::string> messageType(std::span<const std::uint8_t> frame) const;
};

}  // namespace velko::endpoint
