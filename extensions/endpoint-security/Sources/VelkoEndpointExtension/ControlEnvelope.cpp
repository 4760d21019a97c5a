#include "ControlEnvelope.hpp"

namespace velko::endpoint {

namespace json = platform::json;
namespace crypto = platform::crypto;

namespace {

int hexValue(std::uint8_t c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

json::Limits frameLimits() {
    json::Limits limits;
    limits.maxBytes = ControlEnvelope::kMaxFrameBytes;
    return limits;
}

}  // namespace

bool ControlEnvelope::constantTimeEqualHex(const crypto::Digest& mac, std::string_view hex) {
    if (hex.size() != 2 * mac.size()) return false;
    std::uint8_t acc = 0;
    for (std::size_t i = 0; i < mac.size(); ++i) {
        const int hi = hexValue(static_cast<std::uint8_t>(hex[2 * i]));
        const int lo = hexValue(static_cast<std::uint8_t>(hex[2 * i + 1]));
        if (hi < 0 || lo < 0) return false;
        acc |= static_cast<std::uint8_t>(((hi << 4) | lo) ^ mac[i]);
    }
    return acc == 0;
}

KernelPolicyResult<std::optional<json::Json>> ControlEnvelope::open(std::span<const std::uint8_t> frame,
                                                                    const SecretProvider& secretProvider) {
    using Body = std::optional<json::Json>;
    if (frame.size() > kMaxFrameBytes) return KernelPolicyError::badFrame("oversize");

    auto envelope =
        json::parse(std::string_view(reinterpret_cast<const char*>(frame.data()), frame.size()), frameLimits());
    if (!envelope || !envelope->is_object()) return Body();
    if (json::stringAt(*envelope, "type") != kEnvelopeType) return Body();
    if (json::intAt(*envelope, "v") != 1) return Body();
    if (json::stringAt(*envelope, "alg") != kAlgorithm) return KernelPolicyError::badFrame("alg");

    auto mac = json::stringAt(*envelope, "mac");
    auto bodyText = json::stringAt(*envelope, "body");
    if (!mac || !bodyText) return KernelPolicyError::badFrame("envelope");
    auto body = crypto::base64Decode(*bodyText);
    if (!body) return KernelPolicyError::badFrame("envelope");

    auto key = secretProvider ? secretProvider() : std::nullopt;
    if (!key) return KernelPolicyError::badMAC();
    if (!constantTimeEqualHex(crypto::hmacSha256(*key, *body), *mac)) return KernelPolicyError::badMAC();

    auto parsed =
        json::parse(std::string_view(reinterpret_cast<const char*>(body->data()), body->size()), frameLimits());
    if (!parsed || !parsed->is_object()) return KernelPolicyError::badFrame("body");
    return Body(std::move(*parsed));
}

std::optional<std::string> ControlKindReader::messageType(std::span<const std::uint8_t> frame) const {
    auto opened = ControlEnvelope::open(frame, secretProvider);
    if (!opened || !opened.value()) return std::nullopt;
    auto type = json::stringAt(*opened.value(), "type");
    if (!type) return std::nullopt;
    return std::string(*type);
}

}  // namespace velko::endpoint
