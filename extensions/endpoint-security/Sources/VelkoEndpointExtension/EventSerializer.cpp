#include "EventSerializer.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cstring>
#include <chrono>
#include <new>

namespace velko::endpoint {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD
constexpr char kHexDigits[] = "0123456789abcdef";

// Length of the well-formed UTF-8 sequence at p, or minus the length of the maximal subpart
// that is to be replaced by one U+FFFD (a lead byte followed by as many bytes as still fit a
// well-formed sequence; a byte that starts no sequence is a subpart of its own).
inline int sequenceAt(const unsigned char* p, std::size_t n) {
    const unsigned char lead = p[0];
    if (lead < 0x80) return 1;
    int trail = 0;
    unsigned char lo = 0x80;
    unsigned char hi = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        trail = 1;
    } else if (lead == 0xE0) {
        trail = 2;
        lo = 0xA0;  // no overlongs
    } else if (lead >= 0xE1 && lead <= 0xEC) {
        trail = 2;
    } else if (lead == 0xED) {
        trail = 2;
        hi = 0x9F;  // no surrogates
    } else if (lead == 0xEE || lead == 0xEF) {
        trail = 2;
    } else if (lead == 0xF0) {
        trail = 3;
        lo = 0x90;  // no overlongs
    } else if (lead >= 0xF1 && lead <= 0xF3) {
        trail = 3;
    } else if (lead == 0xF4) {
        trail = 3;
        hi = 0x8F;  // nothing above U+10FFFF
    } else {
        return -1;  // 80..C1, F5..FF
    }
    for (int i = 1; i <= trail; ++i) {
        if (static_cast<std::size_t>(i) >= n || p[i] < lo || p[i] > hi) return -i;
        lo = 0x80;
        hi = 0xBF;
    }
    return trail + 1;
}

// The first index at or after `i` that holds a byte of 0x80 or above, or `n`; eight bytes at a time.
inline std::size_t skipAscii(const unsigned char* p, std::size_t i, std::size_t n) {
    for (; i + 8 <= n; i += 8) {
        std::uint64_t word;
        std::memcpy(&word, p + i, 8);
        if ((word & 0x8080808080808080ULL) != 0) break;
    }
    while (i < n && p[i] < 0x80) ++i;
    return i;
}

// Bytes written as they are: printable ASCII except the quotation mark, the reverse solidus and
// the solidus.
constexpr std::array<bool, 256> kPlainAscii = [] {
    std::array<bool, 256> plain{};
    for (int c = 0x20; c < 0x80; ++c) plain[static_cast<std::size_t>(c)] = c != '"' && c != '\\' && c != '/';
    return plain;
}();

// Sixteen bytes as one vector (SSE2 on x86-64, NEON on arm64, plain words elsewhere).
using Bytes16 = std::uint8_t __attribute__((vector_size(16)));

Bytes16 splat(std::uint8_t b) {
    Bytes16 v{};
    return v + b;
}

// The bytes of a block that `mask` (0xFF or 0 per byte) marks, as one 0x01 per marked byte in
// each of two words, the first byte lowest.
struct Marks16 {
    std::uint64_t words[2];
    explicit Marks16(Bytes16 mask) {
        static_assert(std::endian::native == std::endian::little, "the first byte is the lowest");
        std::memcpy(words, &mask, 16);
        words[0] &= 0x0101010101010101ULL;
        words[1] &= 0x0101010101010101ULL;
    }
    // The index of the first marked byte, or 16.
    std::size_t first() const {
        if (words[0] != 0) return static_cast<std::size_t>(std::countr_zero(words[0]) / 8);
        if (words[1] != 0) return 8 + static_cast<std::size_t>(std::countr_zero(words[1]) / 8);
        return 16;
    }
    // Forgets the marks at `end` and after.
    void keepBefore(std::size_t end) {
        if (end < 8) {
            words[0] &= (std::uint64_t{1} << (8 * end)) - 1;
            words[1] = 0;
        } else if (end < 16) {
            words[1] &= (std::uint64_t{1} << (8 * (end - 8))) - 1;
        }
    }
};

// Writes a record through a raw pointer into a string buffer whose whole size counts as room,
// making room ahead of each piece (one comparison, rarely a growth) instead of paying the
// string's own bookkeeping for every append.
class Writer {
public:
    // Writes from index `at` on.
    Writer(std::string& buf, std::size_t at) : buf_(buf) {
        if (buf_.size() < at + kMinRoom) buf_.resize(std::max(buf_.capacity(), at + kMinRoom));
        rebase(at);
    }
    // The index after the last byte written.
    std::size_t end() const { return static_cast<std::size_t>(p_ - buf_.data()); }

    // Inlined everywhere: one comparison before each piece.
    [[gnu::always_inline]] void room(std::size_t n) {
        if (static_cast<std::size_t>(end_ - p_) < n) grow(n);
    }
    void put(char c) {
        room(1);
        *p_++ = c;
    }
    void put(std::string_view text) {
        room(text.size());
        std::memcpy(p_, text.data(), text.size());
        p_ += text.size();
    }
    // A literal: its length is known here, so the copy is a few moves.
    template <std::size_t N>
    void put(const char (&text)[N]) {
        room(N - 1);
        std::memcpy(p_, text, N - 1);
        p_ += N - 1;
    }
    template <typename Int>
    void putInt(Int value) {
        room(24);
        p_ = std::to_chars(p_, p_ + 24, value).ptr;
    }
    void putString(std::string_view text);

private:
    static constexpr std::size_t kMinRoom = 256;
    void rebase(std::size_t at) {
        p_ = buf_.data() + at;
        end_ = buf_.data() + buf_.size();
    }
    [[gnu::noinline]] void grow(std::size_t n) {
        const std::size_t at = end();
        buf_.resize(std::max(at + n, 2 * buf_.size()));
        buf_.resize(buf_.capacity());
        rebase(at);
    }

    std::string& buf_;
    char* p_ = nullptr;
    char* end_ = nullptr;
};

// The escape or the UTF-8 of the byte at in[i], which is not plain; advances i past what it read.
char* putSpecial(char* out, const unsigned char* in, std::size_t& i, std::size_t n) {
    const unsigned char c = in[i];
    if (c >= 0x80) {
        const int len = sequenceAt(in + i, n - i);
        if (len > 0) {
            std::memcpy(out, in + i, static_cast<std::size_t>(len));
            i += static_cast<std::size_t>(len);
            return out + len;
        }
        std::memcpy(out, kReplacement.data(), kReplacement.size());
        i += static_cast<std::size_t>(-len);
        return out + kReplacement.size();
    }
    ++i;
    *out++ = '\\';
    switch (c) {
        case '"': *out++ = '"'; break;
        case '\\': *out++ = '\\'; break;
        case '/': *out++ = '/'; break;
        case '\b': *out++ = 'b'; break;
        case '\f': *out++ = 'f'; break;
        case '\n': *out++ = 'n'; break;
        case '\r': *out++ = 'r'; break;
        case '\t': *out++ = 't'; break;
        default: {
            const char esc[5] = {'u', '0', '0', kHexDigits[c >> 4], kHexDigits[c & 0xF]};
            std::memcpy(out, esc, sizeof esc);
            out += sizeof esc;
        }
    }
    return out;
}

// A JSON string literal: quotes, the escapes of the event records ("\/" included) and UTF-8
// repaired (each maximal invalid subpart becomes U+FFFD).
void Writer::putString(std::string_view text) {
    // Every byte yields at most six ("\u00XX"), an invalid subpart of one or more bytes three;
    // and the copies below store sixteen bytes where they may keep fewer.
    room(6 * text.size() + 2 + 16);
    const auto* in = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    char* out = p_;
    *out++ = '"';
    std::size_t i = 0;
    // Sixteen bytes at a time: the plain bytes and solidi up to the first other byte are copied
    // piece by piece, a reverse solidus before each solidus; that byte is written on its own.
    while (n - i >= 16) {
        unsigned char block[32] = {};  // the sixteen bytes, then room for a copy that starts inside them
        std::memcpy(block, in + i, 16);
        Bytes16 v;
        std::memcpy(&v, block, 16);
        const auto solidus = reinterpret_cast<Bytes16>(v == splat('/'));
        const auto other = reinterpret_cast<Bytes16>((v < splat(0x20)) | (v >= splat(0x80)) | (v == splat('"')) |
                                                     (v == splat('\\')));
        const std::size_t end = Marks16(other).first();
        Marks16 solidi(solidus);
        solidi.keepBefore(end);
        std::size_t from = 0;
        for (int w = 0; w < 2; ++w) {
            for (std::uint64_t bits = solidi.words[w]; bits != 0; bits &= bits - 1) {
                const std::size_t at = 8 * static_cast<std::size_t>(w) + static_cast<std::size_t>(std::countr_zero(bits) / 8);
                std::memcpy(out, block + from, 16);
                out += at - from;
                *out++ = '\\';
                *out++ = '/';
                from = at + 1;
            }
        }
        std::memcpy(out, block + from, 16);
        out += end - from;
        i += end;
        if (end < 16) out = putSpecial(out, in, i, n);
    }
    // Fewer than sixteen left: one by one.
    while (i < n) {
        const unsigned char c = in[i];
        if (kPlainAscii[c]) {
            *out++ = static_cast<char>(c);
            ++i;
        } else {
            out = putSpecial(out, in, i, n);
        }
    }
    *out++ = '"';
    p_ = out;
}

void putBool(Writer& out, bool value) {
    if (value) {
        out.put("true");
    } else {
        out.put("false");
    }
}

void putTimestamp(Writer& out, platform::clock::WallTime time) {
    // Records come in bursts within one second; the text of the last second is kept per thread.
    struct Last {
        std::int64_t seconds = 0;
        std::string text;
    };
    thread_local Last last;
    const std::int64_t seconds = std::chrono::floor<std::chrono::seconds>(time.time_since_epoch()).count();
    if (last.text.empty() || last.seconds != seconds) {
        last.text = platform::clock::iso8601(time);  // whole seconds, rounded down
        last.seconds = seconds;
    }
    out.put('"');
    out.put(last.text);
    out.put('"');
}

void putToken(Writer& out, const AuditTokenPayload& t) {
    out.put("{\"pid\":");
    out.putInt(t.pid);
    out.put(",\"pid_version\":");
    out.putInt(t.pidVersion);
    out.put('}');
}

void putProcess(Writer& out, const ProcessPayload& p) {
    out.put("{\"path\":");
    out.putString(p.path);
    out.put(",\"args\":[");
    for (std::size_t i = 0; i < p.args.size(); ++i) {
        if (i > 0) out.put(',');
        out.putString(p.args[i]);
    }
    out.put("],\"cwd\":");
    out.putString(p.cwd);
    if (p.cdhash) {
        out.put(",\"cdhash\":");
        out.putString(*p.cdhash);
    }
    out.put(",\"signing_id\":");
    out.putString(p.signingID);
    out.put(",\"team_id\":");
    out.putString(p.teamID);
    out.put(",\"is_platform_binary\":");
    putBool(out, p.isPlatformBinary);
    if (p.binaryHash) {
        out.put(",\"binary_hash\":");
        out.putString(*p.binaryHash);
    }
    out.put('}');
}

// Writes `,"key":` or, for the first member of an object, `"key":`.
void putKey(Writer& out, bool& first, std::string_view key) {
    if (!first) out.put(',');
    first = false;
    out.put('"');
    out.put(key);
    out.put("\":");
}

void putDetail(Writer& out, const EventDetailPayload& d) {
    out.put('{');
    bool first = true;
    if (d.file) {
        const FileDetailPayload& f = *d.file;
        putKey(out, first, "file");
        out.put("{\"path\":");
        out.putString(f.path);
        if (f.modified) {
            out.put(",\"modified\":");
            putBool(out, *f.modified);
        }
        if (f.prevPath) {
            out.put(",\"prev_path\":");
            out.putString(*f.prevPath);
        }
        if (f.openFlags) {
            out.put(",\"open_flags\":");
            out.putInt(*f.openFlags);
        }
        out.put('}');
    }
    if (d.network) {
        const NetworkDetailPayload& n = *d.network;
        putKey(out, first, "network");
        out.put("{\"remote_addr\":");
        out.putString(n.remoteAddr);
        out.put(",\"remote_port\":");
        out.putInt(n.remotePort);
        out.put(",\"protocol\":");
        out.putInt(n.protocol);
        out.put('}');
    }
    if (d.exec) {
        const ExecDetailPayload& e = *d.exec;
        putKey(out, first, "exec");
        out.put('{');
        bool innerFirst = true;
        if (e.scriptPath) {
            putKey(out, innerFirst, "script_path");
            out.putString(*e.scriptPath);
        }
        if (e.scriptStat) {
            const ScriptStatPayload& s = *e.scriptStat;
            putKey(out, innerFirst, "script_stat");
            out.put("{\"dev\":");
            out.putInt(s.dev);
            out.put(",\"ino\":");
            out.putInt(s.ino);
            out.put(",\"mtime\":");
            out.putInt(s.mtime);
            out.put(",\"size\":");
            out.putInt(s.size);
            out.put('}');
        }
        if (e.stopped) {
            putKey(out, innerFirst, "stopped");
            out.putString(*e.stopped);
        }
        out.put('}');
    }
    out.put('}');
}

void putExecTarget(Writer& out, const ExecTargetPayload& t) {
    out.put("{\"path\":");
    out.putString(t.path);
    if (t.signing_id) {
        out.put(",\"signing_id\":");
        out.putString(*t.signing_id);
    }
    if (t.team_id) {
        out.put(",\"team_id\":");
        out.putString(*t.team_id);
    }
    out.put(",\"is_platform_binary\":");
    putBool(out, t.is_platform_binary);
    if (t.cdhash) {
        out.put(",\"cdhash\":");
        out.putString(*t.cdhash);
    }
    out.put(",\"token\":");
    putToken(out, t.token);
    out.put('}');
}

void putForkChild(Writer& out, const ForkChildPayload& c) {
    out.put("{\"token\":");
    putToken(out, c.token);
    out.put(",\"ppid\":");
    out.putInt(c.ppid);
    out.put(",\"original_ppid\":");
    out.putInt(c.original_ppid);
    if (c.responsible_token) {
        out.put(",\"responsible_token\":");
        putToken(out, *c.responsible_token);
    }
    out.put('}');
}

// A generous first guess of the encoded size, so that the buffer rarely grows.
std::size_t sizeHint(const ESEventPayload& r) {
    std::size_t n = 640 + r.type.size() + r.process.path.size() + r.process.cwd.size() + r.agentMatch.platform.size();
    for (const std::string& a : r.process.args) n += a.size() + 3;
    if (r.event.file)
        n += 64 + r.event.file->path.size() + (r.event.file->prevPath ? r.event.file->prevPath->size() : 0);
    if (r.event.exec && r.event.exec->scriptPath) n += 128 + r.event.exec->scriptPath->size();
    if (r.event.exec && r.event.exec->stopped) n += 32 + r.event.exec->stopped->size();
    if (r.execTarget) n += 192 + r.execTarget->path.size();
    if (r.forkChild) n += 160;
    return n + n / 8;  // escaped slashes
}

// The record from `at` on in `buf`; returns the index after its last byte.
std::size_t writeRecord(const ESEventPayload& r, std::string& buf, std::size_t at) {
    Writer out(buf, at);
    out.room(sizeHint(r));
    out.put("{\"v\":");
    out.putInt(r.v);
    out.put(",\"type\":");
    out.putString(r.type);
    out.put(",\"timestamp\":");
    putTimestamp(out, r.timestamp);
    out.put(",\"pid\":");
    out.putInt(r.pid);
    out.put(",\"ppid\":");
    out.putInt(r.ppid);
    out.put(",\"uid\":");
    out.putInt(r.uid);
    out.put(",\"process\":");
    putProcess(out, r.process);
    out.put(",\"event\":");
    putDetail(out, r.event);
    out.put(",\"token\":");
    putToken(out, r.token);
    out.put(",\"frame_schema\":");
    out.putInt(r.frameSchema);
    out.put(",\"pid_version\":");
    out.putInt(r.pidVersion);
    if (r.consoleUser) {
        out.put(",\"console_user\":");
        out.putString(*r.consoleUser);
    }
    if (r.username) {
        out.put(",\"username\":");
        out.putString(*r.username);
    }
    out.put(",\"agent_match\":{\"matched\":");
    putBool(out, r.agentMatch.matched);
    out.put(",\"platform\":");
    out.putString(r.agentMatch.platform);
    out.put(",\"match_reason\":");
    out.putString(r.agentMatch.matchReason);
    out.put('}');
    if (r.responsibleToken) {
        out.put(",\"responsible_token\":");
        putToken(out, *r.responsibleToken);
    }
    out.put(",\"original_ppid\":");
    out.putInt(r.originalPPID);
    out.put(",\"kernel_time_ns\":");
    out.putInt(r.kernelTimeNS);
    out.put(",\"mach_time\":");
    out.putInt(r.machTime);
    if (r.execTarget) {
        out.put(",\"exec_target\":");
        putExecTarget(out, *r.execTarget);
    }
    if (r.forkChild) {
        out.put(",\"fork_child\":");
        putForkChild(out, *r.forkChild);
    }
    if (r.coalescedWrites) {
        out.put(",\"coalesced_writes\":");
        out.putInt(*r.coalescedWrites);
    }
    if (r.elidedReads) {
        out.put(",\"elided_reads\":");
        out.putInt(*r.elidedReads);
    }
    out.put('}');
    return out.end();
}

}  // namespace

std::string utf8Repaired(std::string_view bytes) {
    std::string out;
    appendUtf8Repaired(out, bytes);
    return out;
}

void appendUtf8Repaired(std::string& out, std::string_view bytes) {
    out.reserve(out.size() + bytes.size());
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t n = bytes.size();
    std::size_t start = 0;
    std::size_t i = 0;
    while (i < n) {
        i = skipAscii(p, i, n);
        if (i == n) break;
        const int len = sequenceAt(p + i, n - i);
        if (len > 0) {
            i += static_cast<std::size_t>(len);
            continue;
        }
        out.append(bytes.data() + start, i - start);
        out += kReplacement;
        i += static_cast<std::size_t>(-len);
        start = i;
    }
    out.append(bytes.data() + start, n - start);
}

void appendJSONString(std::string& out, std::string_view text) {
    Writer w(out, out.size());
    w.putString(text);
    out.resize(w.end());
}

const EventEncoder& EventEncoder::encoder() {
    static const EventEncoder shared;
    return shared;
}

std::optional<std::string> EventEncoder::encode(const ESEventPayload& r) const noexcept {
    std::string out;
    if (!encodeInto(r, out)) return std::nullopt;
    return out;
}

std::optional<std::vector<std::uint8_t>> EventEncoder::encodeFrame(const ESEventPayload& r) const noexcept {
    // Its whole size is room to write in, so it is never cleared nor filled again between records.
    thread_local std::string scratch;
    std::optional<std::vector<std::uint8_t>> frame;
    try {
        const std::size_t size = writeRecord(r, scratch, 0);
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(scratch.data());
        frame.emplace(bytes, bytes + size);
    } catch (const std::bad_alloc&) {
        frame.reset();
    }
    // An exceptional record (an exec with megabytes of arguments) does not pin its size.
    if (scratch.capacity() > 65536) std::string().swap(scratch);
    return frame;
}

bool EventEncoder::encodeInto(const ESEventPayload& r, std::string& out) const noexcept {
    try {
        out.clear();
        out.resize(writeRecord(r, out, 0));
        return true;
    } catch (const std::bad_alloc&) {
        out.clear();
        return false;
    }
}

namespace ESIdentity {
std::string cdhashHex(std::span<const std::uint8_t> bytes) {
    std::string out;
    assignCdhashHex(out, bytes);
    return out;
}

void assignCdhashHex(std::string& out, std::span<const std::uint8_t> bytes) {
    // The two digits of every byte value, looked up at once.
    static constexpr auto kPairs = [] {
        std::array<std::array<char, 2>, 256> pairs{};
        for (std::size_t b = 0; b < 256; ++b) pairs[b] = {kHexDigits[b >> 4], kHexDigits[b & 0xF]};
        return pairs;
    }();
    out.resize(2 * bytes.size());
    char* digits = out.data();
    for (const std::uint8_t b : bytes) {
        std::memcpy(digits, kPairs[b].data(), 2);
        digits += 2;
    }
}
}  // namespace ESIdentity

namespace ESWireIdentity {

std::string text(const platform::es::es_string_token_t& token) {
    std::string out;
    appendText(out, token);
    return out;
}

void appendText(std::string& out, const platform::es::es_string_token_t& token) {
    if (token.length < 1 || token.data == nullptr) return;
    appendUtf8Repaired(out, std::string_view(token.data, token.length));
}

AuditTokenPayload token(const platform::es::audit_token_t& t) {
    return AuditTokenPayload{static_cast<std::int32_t>(platform::es::audit_token_to_pid(t)),
                             static_cast<std::int32_t>(platform::es::audit_token_to_pidversion(t))};
}

namespace {
// Signing strings: a length below 1 means there is none; a length with no data is empty.
std::optional<std::string> signingText(const platform::es::es_string_token_t& token) {
    if (token.length < 1) return std::nullopt;
    return text(token);
}
}  // namespace

ExecTargetPayload target(const platform::es::es_process_t& process) {
    ExecTargetPayload t;
    if (process.executable != nullptr) t.path = text(process.executable->path);
    t.signing_id = signingText(process.signing_id);
    t.team_id = signingText(process.team_id);
    t.is_platform_binary = process.is_platform_binary;
    t.cdhash = ESIdentity::cdhashHex(std::span<const std::uint8_t>(process.cdhash, platform::es::ES_CDHASH_LEN));
    t.token = token(process.audit_token);
    return t;
}

}  // namespace ESWireIdentity
}  // namespace velko::endpoint
