#include "ClientHello.hpp"

#include <algorithm>

namespace velko::platform::ne::linuxnet {

namespace {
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

bool plausibleName(const std::string& s) {
    if (s.empty() || s.size() > 254) return false;
    return std::all_of(s.begin(), s.end(), [](unsigned char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
    });
}
}  // namespace

bool mayStartHandshake(std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) return true;
    if (bytes[0] != 22) return false;
    return bytes.size() < 2 || bytes[1] == 3;
}

std::size_t clientHelloExtent(std::span<const std::uint8_t> bytes, std::size_t window) {
    if (bytes.size() < 5 || bytes[0] != 22 || bytes[1] != 3) return 0;
    const std::size_t record = (std::size_t{bytes[3]} << 8) | bytes[4];
    return std::min(window, 5 + record);
}

std::optional<std::string> clientHelloServerName(std::span<const std::uint8_t> bytes) {
    Reader r{bytes};
    if (r.u8() != 22 || r.u8() != 3) return std::nullopt;
    r.take(3);                             // minor version, record length
    if (r.u8() != 1) return std::nullopt;  // ClientHello
    r.take(3 + 2 + 32);                    // handshake length, version, random
    r.take(r.u8());                        // session id
    r.take(r.u16());                       // cipher suites
    r.take(r.u8());                        // compression methods
    const std::size_t extLen = r.u16();
    // A peek cut short still yields the extensions it holds.
    Reader ext = r.sub(std::min(extLen, r.ok ? bytes.size() - r.at : 0));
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
            if (!plausibleName(host)) return std::nullopt;
            return host;
        }
        return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace velko::platform::ne::linuxnet
