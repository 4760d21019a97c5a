#include "ClientHello.hpp"

#include <algorithm>

namespace velko::platform::ne::linuxnet {

namespace {
constexpr std::uint8_t kHandshake = 22;
constexpr std::uint8_t kClientHello = 1;
// A TLS plaintext record carries at most 2^14 bytes.
constexpr std::size_t kMaxRecord = 16384;

// A bounded reader: every take past the end leaves it failed, and a failed reader yields zeros.
struct Reader {
    std::span<const std::uint8_t> b;
    std::size_t at = 0;
    bool ok = true;
    std::size_t u8() { return take(1) ? b[at - 1] : 0; }
    std::size_t u16() { return take(2) ? (std::size_t{b[at - 2]} << 8) | b[at - 1] : 0; }
    bool take(std::size_t n) {
        if (!ok || b.size() - at < n) return ok = false;
        at += n;
        return true;
    }
    Reader sub(std::size_t n) {
        Reader r{b.subspan(0, 0)};
        if (take(n)) r.b = b.subspan(at - n, n);
        r.ok = ok;
        return r;
    }
};
}  // namespace

bool isValidHostname(std::string_view name) {
    if (!name.empty() && name.back() == '.') name.remove_suffix(1);
    if (name.empty() || name.size() > 253) return false;
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = name.find('.', start);
        const std::string_view label = name.substr(start, dot == std::string_view::npos ? name.npos : dot - start);
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
        for (unsigned char c : label) {
            if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-')) return false;
        }
        if (dot == std::string_view::npos) return true;
        start = dot + 1;
    }
}

HelloScan scanClientHello(std::span<const std::uint8_t> bytes, std::size_t maxBytes) {
    std::size_t pos = 0;
    std::size_t have = 0;  // handshake bytes seen so far
    std::size_t need = 0;  // the ClientHello's whole size (header included), once its header is in
    std::uint8_t header[4] = {};
    while (true) {
        // The record header, as far as it is there.
        const std::size_t left = bytes.size() - pos;
        if (left >= 1 && bytes[pos] != kHandshake) return {HelloState::notHandshake};
        if (left >= 2 && bytes[pos + 1] != 3) return {HelloState::notHandshake};
        if (left < 5) return {pos + 5 > maxBytes ? HelloState::tooLarge : HelloState::incomplete};
        const std::size_t length = (std::size_t{bytes[pos + 3]} << 8) | bytes[pos + 4];
        if (length == 0 || length > kMaxRecord) return {HelloState::notHandshake};
        const std::size_t got = std::min(length, left - 5);
        for (std::size_t i = 0; i < got && have + i < 4; ++i) header[have + i] = bytes[pos + 5 + i];
        const std::size_t before = have;
        have += got;
        if (need == 0 && have >= 4) {
            if (header[0] != kClientHello) return {HelloState::notHandshake};
            need = 4 + ((std::size_t{header[1]} << 16) | (std::size_t{header[2]} << 8) | header[3]);
        }
        if (need != 0 && have >= need) {
            // The message ends inside this record: the bytes up to its end are what it takes.
            const std::size_t end = pos + 5 + (need - before);
            if (end > maxBytes) return {HelloState::tooLarge};
            return {HelloState::complete, end};
        }
        if (pos + 5 + length > maxBytes) return {HelloState::tooLarge};
        if (got < length) return {HelloState::incomplete};
        pos += 5 + length;
    }
}

std::vector<std::uint8_t> handshakeBytes(std::span<const std::uint8_t> bytes) {
    std::vector<std::uint8_t> out;
    std::size_t pos = 0;
    while (bytes.size() - pos >= 5 && bytes[pos] == kHandshake && bytes[pos + 1] == 3) {
        const std::size_t length = (std::size_t{bytes[pos + 3]} << 8) | bytes[pos + 4];
        const std::size_t got = std::min(length, bytes.size() - pos - 5);
        out.insert(out.end(), bytes.begin() + static_cast<std::ptrdiff_t>(pos + 5),
                   bytes.begin() + static_cast<std::ptrdiff_t>(pos + 5 + got));
        if (got < length) break;
        pos += 5 + length;
    }
    return out;
}

std::optional<std::string> clientHelloServerName(std::span<const std::uint8_t> bytes) {
    const std::vector<std::uint8_t> handshake = handshakeBytes(bytes);
    Reader r{handshake};
    if (r.u8() != kClientHello) return std::nullopt;
    r.take(3 + 2 + 32);  // handshake length, version, random
    r.take(r.u8());      // session id
    r.take(r.u16());     // cipher suites
    r.take(r.u8());      // compression methods
    const std::size_t extLen = r.u16();
    // A ClientHello cut short still yields the extensions it holds.
    Reader ext = r.sub(std::min(extLen, r.ok ? handshake.size() - r.at : 0));
    while (ext.ok && ext.at < ext.b.size()) {
        const std::size_t type = ext.u16();
        Reader body = ext.sub(ext.u16());
        if (!ext.ok) return std::nullopt;
        if (type != 0) continue;
        Reader list = body.sub(body.u16());
        while (list.ok && list.at < list.b.size()) {
            const std::size_t nameType = list.u8();
            Reader name = list.sub(list.u16());
            if (!list.ok) return std::nullopt;
            if (nameType != 0 || name.b.empty()) continue;
            std::string host(name.b.begin(), name.b.end());
            if (!isValidHostname(host)) return std::nullopt;
            return host;
        }
        return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace velko::platform::ne::linuxnet
