#pragma once
// The server name a TLS ClientHello asks for (RFC 8446 record and handshake layout, RFC 6066
// server_name), read the way the system reads it to fill a redirected flow's remote host name:
// the first host_name entry, if it is a plausible DNS name. The provider's own peek stays its own.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace velko::platform::ne::linuxnet {

// How many bytes the ClientHello at the start of `bytes` needs to be whole (its first record),
// capped at `window`; 0 when the bytes cannot start a TLS handshake record, or too few are there
// to tell yet (fewer than 5).
std::size_t clientHelloExtent(std::span<const std::uint8_t> bytes, std::size_t window);
// True when more bytes could still make clientHelloExtent's answer known.
bool mayStartHandshake(std::span<const std::uint8_t> bytes);

std::optional<std::string> clientHelloServerName(std::span<const std::uint8_t> bytes);

}  // namespace velko::platform::ne::linuxnet
