#pragma once
// The server-name peek as it was first written: every step a separate guarded read, the name
// copied into a string before it is checked. Kept as the reference the faster parser must agree
// with on every input (the differential tests and the fuzz target compare the two).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "SNIParser.hpp"

namespace velko::network::test::reference {

inline std::size_t be16(const std::uint8_t* p) { return (static_cast<std::size_t>(p[0]) << 8) | p[1]; }

inline bool isValidHostname(std::string_view name) {
    if (!name.empty() && name.back() == '.') name.remove_suffix(1);
    if (name.empty() || name.size() > 253) return false;
    std::size_t start = 0;
    while (true) {
        std::size_t dot = name.find('.', start);
        std::string_view label =
            name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
        for (char c : label) {
            bool ok = c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
            if (!ok) return false;
        }
        if (dot == std::string_view::npos) return true;
        start = dot + 1;
    }
}

inline std::optional<std::string> parseSNIExtension(const std::uint8_t* base, std::size_t offset, std::size_t length,
                                                    std::size_t totalCount) {
    if (offset + 2 > totalCount || offset + 2 > offset + length) return std::nullopt;
    const std::size_t listLength = be16(base + offset);
    const std::size_t end = std::min({totalCount, offset + length, offset + 2 + listLength});

    std::size_t pos = offset + 2;
    while (true) {
        if (pos + 3 > end) return std::nullopt;
        const std::uint8_t nameType = base[pos];
        const std::size_t nameLength = be16(base + pos + 1);
        const std::size_t name = pos + 3;
        if (name + nameLength > end) return std::nullopt;
        if (nameType == 0 && nameLength > 0) {
            std::string host(reinterpret_cast<const char*>(base + name), nameLength);
            if (std::any_of(host.begin(), host.end(), [](char c) { return static_cast<unsigned char>(c) > 127; })) {
                return std::nullopt;
            }
            if (!isValidHostname(host)) return std::nullopt;
            return host;
        }
        pos = name + nameLength;
    }
}

inline std::optional<std::string> parseSNI(const std::uint8_t* base, std::size_t count) {
    if (count < 1 || base[0] != 22) return std::nullopt;
    if (count < 2 || base[1] != 3) return std::nullopt;
    if (count <= 5 || base[5] != 1) return std::nullopt;
    if (count <= 43) return std::nullopt;

    const std::size_t sessionIdLength = base[43];
    if (count < sessionIdLength + 46) return std::nullopt;
    const std::size_t cipherSuitesLength = be16(base + sessionIdLength + 44);
    std::size_t p = sessionIdLength + 46 + cipherSuitesLength;

    if (p >= count) return std::nullopt;
    p += 1 + static_cast<std::size_t>(base[p]);

    if (count < p + 2) return std::nullopt;
    const std::size_t extensionsLength = be16(base + p);
    std::size_t pos = p + 2;
    const std::size_t end = std::min(count, p + 2 + extensionsLength);

    while (pos + 4 <= end) {
        const std::size_t type = be16(base + pos);
        const std::size_t length = be16(base + pos + 2);
        const std::size_t body = pos + 4;
        if (body + length > end) return std::nullopt;
        if (type == 0) return parseSNIExtension(base, body, length, count);
        pos = body + length;
    }
    return std::nullopt;
}

inline bool looksLikeClientHello(Bytes b) { return b.size() >= 44 && b[0] == 22 && b[1] == 3 && b[5] == 1; }

inline std::optional<std::string> extractSNI(Bytes bytes) {
    if (bytes.size() < 44) return std::nullopt;
    return parseSNI(bytes.data(), bytes.size());
}

inline PeekOutcome classifyPeek(Bytes bytes, std::size_t window) {
    if (bytes.empty() || bytes[0] != 22 || !looksLikeClientHello(bytes)) {
        return PeekOutcome::of(PeekOutcome::Kind::notClientHello);
    }
    if (auto host = extractSNI(bytes); host && !host->empty()) return PeekOutcome::sni(std::move(*host));
    return PeekOutcome::of(bytes.size() < window ? PeekOutcome::Kind::sniUndetermined
                                                 : PeekOutcome::Kind::sniBeyondWindow);
}

}  // namespace velko::network::test::reference
