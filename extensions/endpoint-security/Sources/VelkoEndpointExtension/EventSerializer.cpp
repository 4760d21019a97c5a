#include "EventSerializer.hpp"

#include <array>
#include <charconv>
#include <cstring>
#include <chrono>
#include <new>

#include <velko/platform/Crypto.hpp>

namespace velko::endpoint {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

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

inline bool isPlainAscii(unsigned char c) { return kPlainAscii[c]; }

template <typename Int>
void appendInt(std::string& out, Int value) {
    char buf[24];
    const auto result = std::to_chars(buf, buf + sizeof buf, value);
    out.append(buf, result.ptr);
}

void appendBool(std::string& out, bool value) { out += value ? "true" : "false"; }

void appendTimestamp(std::string& out, platform::clock::WallTime time) {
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
    out.push_back('"');
    out += last.text;
    out.push_back('"');
}

void appendToken(std::string& out, const AuditTokenPayload& t) {
    out += "{\"pid\":";
    appendInt(out, t.pid);
    out += ",\"pid_version\":";
    appendInt(out, t.pidVersion);
    out.push_back('}');
}

void appendProcess(std::string& out, const ProcessPayload& p) {
    out += "{\"path\":";
    appendJSONString(out, p.path);
    out += ",\"args\":[";
    for (std::size_t i = 0; i < p.args.size(); ++i) {
        if (i > 0) out.push_back(',');
        appendJSONString(out, p.args[i]);
    }
    out += "],\"cwd\":";
    appendJSONString(out, p.cwd);
    if (p.cdhash) {
        out += ",\"cdhash\":";
        appendJSONString(out, *p.cdhash);
    }
    out += ",\"signing_id\":";
    appendJSONString(out, p.signingID);
    out += ",\"team_id\":";
    appendJSONString(out, p.teamID);
    out += ",\"is_platform_binary\":";
    appendBool(out, p.isPlatformBinary);
    if (p.binaryHash) {
        out += ",\"binary_hash\":";
        appendJSONString(out, *p.binaryHash);
    }
    out.push_back('}');
}

// Writes `,"key":` or, for the first member of an object, `"key":`.
void appendKey(std::string& out, bool& first, std::string_view key) {
    if (!first) out.push_back(',');
    first = false;
    out.push_back('"');
    out += key;
    out += "\":";
}

void appendDetail(std::string& out, const EventDetailPayload& d) {
    out.push_back('{');
    bool first = true;
    if (d.file) {
        const FileDetailPayload& f = *d.file;
        appendKey(out, first, "file");
        out += "{\"path\":";
        appendJSONString(out, f.path);
        if (f.modified) {
            out += ",\"modified\":";
            appendBool(out, *f.modified);
        }
        if (f.prevPath) {
            out += ",\"prev_path\":";
            appendJSONString(out, *f.prevPath);
        }
        if (f.openFlags) {
            out += ",\"open_flags\":";
            appendInt(out, *f.openFlags);
        }
        out.push_back('}');
    }
    if (d.network) {
        const NetworkDetailPayload& n = *d.network;
        appendKey(out, first, "network");
        out += "{\"remote_addr\":";
        appendJSONString(out, n.remoteAddr);
        out += ",\"remote_port\":";
        appendInt(out, n.remotePort);
        out += ",\"protocol\":";
        appendInt(out, n.protocol);
        out.push_back('}');
    }
    if (d.exec) {
        const ExecDetailPayload& e = *d.exec;
        appendKey(out, first, "exec");
        out.push_back('{');
        bool innerFirst = true;
        if (e.scriptPath) {
            appendKey(out, innerFirst, "script_path");
            appendJSONString(out, *e.scriptPath);
        }
        if (e.scriptStat) {
            const ScriptStatPayload& s = *e.scriptStat;
            appendKey(out, innerFirst, "script_stat");
            out += "{\"dev\":";
            appendInt(out, s.dev);
            out += ",\"ino\":";
            appendInt(out, s.ino);
            out += ",\"mtime\":";
            appendInt(out, s.mtime);
            out += ",\"size\":";
            appendInt(out, s.size);
            out.push_back('}');
        }
        out.push_back('}');
    }
    out.push_back('}');
}

void appendExecTarget(std::string& out, const ExecTargetPayload& t) {
    out += "{\"path\":";
    appendJSONString(out, t.path);
    if (t.signing_id) {
        out += ",\"signing_id\":";
        appendJSONString(out, *t.signing_id);
    }
    if (t.team_id) {
        out += ",\"team_id\":";
        appendJSONString(out, *t.team_id);
    }
    out += ",\"is_platform_binary\":";
    appendBool(out, t.is_platform_binary);
    if (t.cdhash) {
        out += ",\"cdhash\":";
        appendJSONString(out, *t.cdhash);
    }
    out += ",\"token\":";
    appendToken(out, t.token);
    out.push_back('}');
}

void appendForkChild(std::string& out, const ForkChildPayload& c) {
    out += "{\"token\":";
    appendToken(out, c.token);
    out += ",\"ppid\":";
    appendInt(out, c.ppid);
    out += ",\"original_ppid\":";
    appendInt(out, c.original_ppid);
    if (c.responsible_token) {
        out += ",\"responsible_token\":";
        appendToken(out, *c.responsible_token);
    }
    out.push_back('}');
}

// A generous first guess of the encoded size, so one allocation is usually enough.
std::size_t sizeHint(const ESEventPayload& r) {
    std::size_t n = 640 + r.type.size() + r.process.path.size() + r.process.cwd.size() + r.agentMatch.platform.size();
    for (const std::string& a : r.process.args) n += a.size() + 3;
    if (r.event.file)
        n += 64 + r.event.file->path.size() + (r.event.file->prevPath ? r.event.file->prevPath->size() : 0);
    if (r.event.exec && r.event.exec->scriptPath) n += 128 + r.event.exec->scriptPath->size();
    if (r.execTarget) n += 192 + r.execTarget->path.size();
    if (r.forkChild) n += 160;
    return n + n / 8;  // escaped slashes
}

}  // namespace

std::string utf8Repaired(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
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
    return out;
}

void appendJSONString(std::string& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    out.push_back('"');
    std::size_t start = 0;
    std::size_t i = 0;
    while (i < n) {
        const unsigned char c = p[i];
        if (isPlainAscii(c)) {
            ++i;
            continue;
        }
        int len = 1;
        if (c >= 0x80) {
            len = sequenceAt(p + i, n - i);
            if (len > 0) {
                i += static_cast<std::size_t>(len);
                continue;
            }
        }
        out.append(text.data() + start, i - start);
        if (c >= 0x80) {
            out += kReplacement;
            i += static_cast<std::size_t>(-len);
        } else {
            switch (c) {
                case '"': out += "\\\""; break;
                case '\\': out += "\\\\"; break;
                case '/': out += "\\/"; break;
                case '\b': out += "\\b"; break;
                case '\f': out += "\\f"; break;
                case '\n': out += "\\n"; break;
                case '\r': out += "\\r"; break;
                case '\t': out += "\\t"; break;
                default: {
                    const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
                    out.append(esc, sizeof esc);
                }
            }
            ++i;
        }
        start = i;
    }
    out.append(text.data() + start, n - start);
    out.push_back('"');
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
    thread_local std::string encoded;
    if (!encodeInto(r, encoded)) return std::nullopt;
    std::optional<std::vector<std::uint8_t>> frame;
    try {
        frame.emplace(encoded.begin(), encoded.end());
    } catch (const std::bad_alloc&) {
        frame.reset();
    }
    // An exceptional record (an exec with megabytes of arguments) does not pin its size.
    if (encoded.capacity() > 65536) std::string().swap(encoded);
    return frame;
}

bool EventEncoder::encodeInto(const ESEventPayload& r, std::string& out) const noexcept {
    try {
        out.clear();
        out.reserve(sizeHint(r));
        out += "{\"v\":";
        appendInt(out, r.v);
        out += ",\"type\":";
        appendJSONString(out, r.type);
        out += ",\"timestamp\":";
        appendTimestamp(out, r.timestamp);
        out += ",\"pid\":";
        appendInt(out, r.pid);
        out += ",\"ppid\":";
        appendInt(out, r.ppid);
        out += ",\"uid\":";
        appendInt(out, r.uid);
        out += ",\"process\":";
        appendProcess(out, r.process);
        out += ",\"event\":";
        appendDetail(out, r.event);
        out += ",\"token\":";
        appendToken(out, r.token);
        out += ",\"frame_schema\":";
        appendInt(out, r.frameSchema);
        out += ",\"pid_version\":";
        appendInt(out, r.pidVersion);
        if (r.consoleUser) {
            out += ",\"console_user\":";
            appendJSONString(out, *r.consoleUser);
        }
        if (r.username) {
            out += ",\"username\":";
            appendJSONString(out, *r.username);
        }
        out += ",\"agent_match\":{\"matched\":";
        appendBool(out, r.agentMatch.matched);
        out += ",\"platform\":";
        appendJSONString(out, r.agentMatch.platform);
        out += ",\"match_reason\":";
        appendJSONString(out, r.agentMatch.matchReason);
        out.push_back('}');
        if (r.responsibleToken) {
            out += ",\"responsible_token\":";
            appendToken(out, *r.responsibleToken);
        }
        out += ",\"original_ppid\":";
        appendInt(out, r.originalPPID);
        out += ",\"kernel_time_ns\":";
        appendInt(out, r.kernelTimeNS);
        out += ",\"mach_time\":";
        appendInt(out, r.machTime);
        if (r.execTarget) {
            out += ",\"exec_target\":";
            appendExecTarget(out, *r.execTarget);
        }
        if (r.forkChild) {
            out += ",\"fork_child\":";
            appendForkChild(out, *r.forkChild);
        }
        if (r.coalescedWrites) {
            out += ",\"coalesced_writes\":";
            appendInt(out, *r.coalescedWrites);
        }
        if (r.elidedReads) {
            out += ",\"elided_reads\":";
            appendInt(out, *r.elidedReads);
        }
        out.push_back('}');
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

namespace ESIdentity {
std::string cdhashHex(std::span<const std::uint8_t> bytes) { return platform::crypto::hexLower(bytes); }
}  // namespace ESIdentity

namespace ESWireIdentity {

std::string text(const platform::es::es_string_token_t& token) {
    if (token.length < 1 || token.data == nullptr) return {};
    return utf8Repaired(std::string_view(token.data, token.length));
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
