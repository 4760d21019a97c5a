#include "SNIParser.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace velko::network {

namespace {
constexpr std::uint8_t kHandshake = 22;
constexpr std::uint8_t kMajorVersion = 3;
constexpr std::uint8_t kClientHello = 1;
constexpr std::size_t kSessionIdLengthOffset = 43;
constexpr std::size_t kMinimumHello = 44;
constexpr std::uint16_t kServerNameExtension = 0;
constexpr std::uint8_t kHostNameEntry = 0;

std::size_t be16(const std::uint8_t* p) { return (static_cast<std::size_t>(p[0]) << 8) | p[1]; }

// What each byte may be in a host name. Bytes above 127 are never allowed, so a name that passes
// is ASCII.
enum ByteClass : std::uint8_t { kNotAllowed, kLabelByte, kHyphen, kDot };
constexpr std::array<std::uint8_t, 256> kHostByteClass = [] {
    std::array<std::uint8_t, 256> t{};
    for (int c = '0'; c <= '9'; ++c) t[static_cast<std::size_t>(c)] = kLabelByte;
    for (int c = 'a'; c <= 'z'; ++c) t[static_cast<std::size_t>(c)] = kLabelByte;
    for (int c = 'A'; c <= 'Z'; ++c) t[static_cast<std::size_t>(c)] = kLabelByte;
    t['-'] = kHyphen;
    t['.'] = kDot;
    return t;
}();

// Any length, one byte at a time: a label is 1 to 63 letters, digits and hyphens that neither
// begins nor ends with a hyphen.
bool labelsValid(const char* p, std::size_t n) {
    std::size_t labelStart = 0;
    std::uint8_t previous = kDot;  // the class of the byte before; a dot before the first label
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint8_t cls = kHostByteClass[static_cast<unsigned char>(p[i])];
        switch (cls) {
            case kLabelByte: break;
            case kHyphen:
                if (previous == kDot) return false;
                break;
            case kDot:
                if (previous != kLabelByte || i - labelStart > 63) return false;
                labelStart = i + 1;
                break;
            default: return false;
        }
        previous = cls;
    }
    return previous == kLabelByte && n - labelStart <= 63;
}

// Sixteen bytes as one vector (SSE2 on x86-64, NEON on arm64, plain words elsewhere).
using Bytes16 = std::uint8_t __attribute__((vector_size(16)));

Bytes16 splat(std::uint8_t b) {
    Bytes16 v{};
    return v + b;
}

// Bit i set where byte i of a comparison's result is set (all ones).
std::uint64_t bitsOf(Bytes16 matches) {
#if defined(__SSE2__)
    return static_cast<std::uint16_t>(_mm_movemask_epi8(reinterpret_cast<__m128i>(matches)));
#else
    static_assert(std::endian::native == std::endian::little, "byte i of the vector is byte i of the words");
    std::uint64_t words[2];
    std::memcpy(words, &matches, 16);
    // Gathers the top bit of each of a word's eight bytes into its top byte.
    constexpr std::uint64_t kTopBits = 0x8080808080808080ULL, kGather = 0x0002040810204081ULL;
    return (((words[0] & kTopBits) * kGather) >> 56) | ((((words[1] & kTopBits) * kGather) >> 56) << 8);
#endif
}

// The same rules for a name of 1 to 64 bytes, sixteen bytes at a time: each kind of byte becomes
// a bit mask, and the rules become tests on the masks. Reads whole blocks of sixteen from `p`
// when `readable` bytes allow it, else from a copy.
bool shortNameValid(const char* p, std::size_t n, std::size_t readable) {
    const std::size_t blocks = (n + 15) / 16;
    char copy[64];
    if (readable < blocks * 16) {
        std::memset(copy, 0, sizeof copy);
        p = static_cast<const char*>(std::memcpy(copy, p, n));
    }
    std::uint64_t label = 0, hyphen = 0, dot = 0;
    for (std::size_t b = 0; b < blocks; ++b) {
        Bytes16 v;
        std::memcpy(&v, p + 16 * b, 16);
        const auto digit = reinterpret_cast<Bytes16>(v - splat('0') < splat(10));
        const auto letter = reinterpret_cast<Bytes16>((v | splat(0x20)) - splat('a') < splat(26));
        label |= bitsOf(digit | letter) << (16 * b);
        hyphen |= bitsOf(reinterpret_cast<Bytes16>(v == splat('-'))) << (16 * b);
        dot |= bitsOf(reinterpret_cast<Bytes16>(v == splat('.'))) << (16 * b);
    }
    const std::uint64_t inName = n == 64 ? ~0ULL : (1ULL << n) - 1;
    label &= inName;
    hyphen &= inName;
    dot &= inName;
    const std::uint64_t firsts = (dot << 1) | 1;                 // the first byte of each label
    const std::uint64_t lasts = (dot >> 1) | (1ULL << (n - 1));  // the last byte of each label
    // Only allowed bytes; no label empty or beginning or ending with a hyphen; no 64-byte label.
    return (label | hyphen | dot) == inName && ((firsts | lasts) & (hyphen | dot)) == 0 && (dot != 0 || n < 64);
}

// The host-name rules over the n bytes at p, of which `readable` (n or more) may be read.
bool hostNameValid(const char* p, std::size_t n, std::size_t readable) {
    if (n > 0 && p[n - 1] == '.') --n;  // one trailing dot is allowed and not counted
    if (n == 0 || n > 253) return false;
    return n <= 64 ? shortNameValid(p, n, readable) : labelsValid(p, n);
}

std::string_view textAt(const std::uint8_t* p, std::size_t n) { return {reinterpret_cast<const char*>(p), n}; }

// The first host_name entry with a non-empty name in the server_name extension body at `offset`
// (`length` bytes), before the name is checked; empty when the list holds none within the bytes.
std::string_view nameInExtension(const std::uint8_t* base, std::size_t offset, std::size_t length,
                                 std::size_t totalCount) {
    if (offset + 2 > totalCount || offset + 2 > offset + length) return {};
    const std::size_t end = std::min({totalCount, offset + length, offset + 2 + be16(base + offset)});
    for (std::size_t pos = offset + 2; pos + 3 <= end;) {
        const std::size_t nameLength = be16(base + pos + 1);
        const std::size_t name = pos + 3;
        if (name + nameLength > end) return {};
        if (base[pos] == kHostNameEntry && nameLength > 0) return textAt(base + name, nameLength);
        pos = name + nameLength;
    }
    return {};
}

// The ClientHello walk up to the server_name extension's name, before the name is checked.
std::string_view nameInHello(const std::uint8_t* base, std::size_t count) {
    if (count <= kSessionIdLengthOffset || base[0] != kHandshake || base[1] != kMajorVersion ||
        base[5] != kClientHello) {
        return {};
    }
    const std::size_t sessionIdLength = base[kSessionIdLengthOffset];
    if (count < sessionIdLength + 46) return {};
    // The compression methods' length byte, after the session id and the cipher suites.
    std::size_t p = sessionIdLength + 46 + be16(base + sessionIdLength + 44);
    if (p >= count) return {};
    p += 1 + static_cast<std::size_t>(base[p]);

    if (count < p + 2) return {};
    // A truncated peek still yields the extensions it holds.
    const std::size_t end = std::min(count, p + 2 + be16(base + p));
    for (std::size_t pos = p + 2; pos + 4 <= end;) {
        const std::size_t length = be16(base + pos + 2);
        const std::size_t body = pos + 4;
        if (body + length > end) return {};
        if (be16(base + pos) == kServerNameExtension) return nameInExtension(base, body, length, count);
        pos = body + length;
    }
    return {};
}

// The name when it is a valid host name, else empty: the first usable entry decides. The name
// lies in the buffer that ends at `end`.
std::string_view validHost(std::string_view name, const std::uint8_t* end) {
    if (name.empty()) return {};
    const auto readable = static_cast<std::size_t>(reinterpret_cast<const char*>(end) - name.data());
    return hostNameValid(name.data(), name.size(), readable) ? name : std::string_view{};
}

std::optional<std::string> asResult(std::string_view host) {
    if (host.empty()) return std::nullopt;
    return std::string(host);
}
}  // namespace

PeekOutcome classifyPeek(Bytes bytes, std::size_t window) {
    if (!SNIParser::looksLikeClientHello(bytes)) return PeekOutcome::of(PeekOutcome::Kind::notClientHello);
    if (const auto host = validHost(nameInHello(bytes.data(), bytes.size()), bytes.data() + bytes.size());
        !host.empty()) {
        return PeekOutcome{PeekOutcome::Kind::sni, std::string(host)};
    }
    return PeekOutcome::of(bytes.size() < window ? PeekOutcome::Kind::sniUndetermined
                                                 : PeekOutcome::Kind::sniBeyondWindow);
}

bool SNIParser::looksLikeClientHello(Bytes b) {
    return b.size() >= kMinimumHello && b[0] == kHandshake && b[1] == kMajorVersion && b[5] == kClientHello;
}

std::optional<std::string> SNIParser::extractSNI(Bytes bytes) {
    if (bytes.size() < kMinimumHello) return std::nullopt;
    return parseSNI(bytes.data(), bytes.size());
}

std::optional<std::string> SNIParser::parseSNI(const std::uint8_t* base, std::size_t count) {
    return asResult(validHost(nameInHello(base, count), base + count));
}

std::optional<std::string> SNIParser::parseSNIExtension(const std::uint8_t* base, std::size_t offset,
                                                        std::size_t length, std::size_t totalCount) {
    return asResult(validHost(nameInExtension(base, offset, length, totalCount), base + totalCount));
}

bool SNIParser::isValidHostname(std::string_view name) { return hostNameValid(name.data(), name.size(), name.size()); }

}  // namespace velko::network
