#pragma once
// Reads the server name out of the first outbound bytes of a TLS flow (a ClientHello), or tells
// why there is none. Pure functions over a byte buffer; no input makes them read outside it.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace velko::network {

struct PeekOutcome {
    enum class Kind { sni, notClientHello, sniBeyondWindow, sniUndetermined };
    Kind kind;
    std::string host;  // set for sni only

    static PeekOutcome sni(std::string host) { return {Kind::sni, std::move(host)}; }
    static PeekOutcome of(Kind kind) { return {kind, {}}; }
    bool operator==(const PeekOutcome&) const = default;
};

using Bytes = std::span<const std::uint8_t>;

PeekOutcome classifyPeek(Bytes bytes, std::size_t window);

struct SNIParser {
    static bool looksLikeClientHello(Bytes bytes);
    static std::optional<std::string> extractSNI(Bytes bytes);
    static std::optional<std::string> parseSNI(const std::uint8_t* base, std::size_t count);
    static std::optional<std::string> parseSNIExtension(const std::uint8_t* base, std::size_t offset,
                                                        std::size_t length, std::size_t totalCount);
    static bool isValidHostname(std::string_view name);
};

}  // namespace velko::network
