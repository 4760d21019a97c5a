#pragma once
// Test equipment: checks an ECDSA P-256 / SHA-256 signature with the openssl command-line tool,
// so our signatures are verified by code we did not write.
#include <cstdint>
#include <span>
#include <string>

namespace velko::platform::presence::testing {

// True when `openssl dgst -sha256 -verify` accepts the DER signature over the message with the
// 65-byte public point.
bool opensslVerifies(std::span<const std::uint8_t> publicX963, std::span<const std::uint8_t> message,
                     std::span<const std::uint8_t> derSignature);

}  // namespace velko::platform::presence::testing
