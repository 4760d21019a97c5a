#pragma once
// The server name a TLS ClientHello asks for (RFC 8446 record and handshake layout, RFC 6066
// server_name), read the way the system reads it to fill a redirected flow's remote host name:
// the handshake message put together from as many handshake records as it spans, then its first
// host_name entry, if it is a valid DNS host name. The provider's own peek stays its own.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velko::platform::ne::linuxnet {

// What the bytes a client sent first tell of its ClientHello.
enum class HelloState {
    incomplete,    // a handshake so far: more bytes are needed to see the whole ClientHello
    complete,      // the whole ClientHello message is there
    notHandshake,  // the bytes are no TLS handshake beginning with a ClientHello
    tooLarge,      // the ClientHello would need more than the bound
};

struct HelloScan {
    HelloState state = HelloState::incomplete;
    // complete: how many bytes the records that carry the ClientHello take (the last one whole).
    std::size_t end = 0;
};

// Scans the records at the start of `bytes`; a ClientHello whose records would take more than
// `maxBytes` is tooLarge.
HelloScan scanClientHello(std::span<const std::uint8_t> bytes, std::size_t maxBytes);

// The handshake bytes of the records at the start of `bytes`, put together (as far as they are
// there and are handshake records).
std::vector<std::uint8_t> handshakeBytes(std::span<const std::uint8_t> bytes);

// The server name of the ClientHello at the start of `bytes`, or nothing. A ClientHello cut
// short still yields the extensions it holds. The name is returned as sent.
std::optional<std::string> clientHelloServerName(std::span<const std::uint8_t> bytes);

// A DNS host name (one trailing dot allowed): 1 to 253 bytes, labels of 1 to 63 letters, digits
// and hyphens, none beginning or ending with a hyphen.
bool isValidHostname(std::string_view name);

}  // namespace velko::platform::ne::linuxnet
