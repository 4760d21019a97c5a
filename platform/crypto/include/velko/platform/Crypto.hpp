#pragma once
// Crypto stand-in on OpenSSL 3: SHA-256 (one-shot and streaming), HMAC-SHA256, constant-time
// comparison, strict standard base64 and lower-case hex.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velko::platform::crypto {

using Bytes = std::vector<std::uint8_t>;
using Digest = std::array<std::uint8_t, 32>;

inline std::span<const std::uint8_t> bytesOf(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

Digest sha256(std::span<const std::uint8_t> data);
inline Digest sha256(std::string_view data) { return sha256(bytesOf(data)); }

// Streaming SHA-256. Not copyable; finish() may be called once.
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;
    void update(std::span<const std::uint8_t> data);
    void update(std::string_view data) { update(bytesOf(data)); }
    Digest finish();

private:
    struct State;
    std::unique_ptr<State> state_;
};

Digest hmacSha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data);

// True only when both have the same length and the same bytes; the time taken does not depend
// on where the bytes differ.
bool constantTimeEqual(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);

std::string base64Encode(std::span<const std::uint8_t> data);
// Strict standard alphabet with padding: no white space, no URL alphabet, length a multiple of 4,
// pad bits zero. Anything else yields nothing.
std::optional<Bytes> base64Decode(std::string_view text);

std::string hexLower(std::span<const std::uint8_t> data);
// Hex digits of either case, even length; anything else yields nothing.
std::optional<Bytes> hexDecode(std::string_view text);

// Cryptographically secure random bytes; false when the generator fails.
bool randomBytes(std::span<std::uint8_t> out);

}  // namespace velko::platform::crypto
