#pragma once
// The JSON event record of every process or file event reported to the daemon, the one shared
// encoder that writes it, and the identity helpers both producers use.
//
// The encoder writes compact JSON by hand: keys in the fixed order of the members below,
// optional members left out when empty (never null), whole-second UTC dates, every "/" escaped
// as "\/", and text as UTF-8 with each invalid sequence replaced by U+FFFD (one per maximal
// subpart, as the Unicode standard recommends), so the output is always valid JSON.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <velko/platform/Clock.hpp>
#include <velko/platform/EndpointSecurityTypes.hpp>

namespace velko::endpoint {

struct AuditTokenPayload {
    std::int32_t pid = 0;
    std::int32_t pidVersion = 0;
    bool operator==(const AuditTokenPayload&) const = default;
};

struct AgentMatchPayload {
    bool matched = false;
    std::string platform;
    std::string matchReason;
    bool operator==(const AgentMatchPayload&) const = default;
};

struct ProcessPayload {
    std::string path;
    std::vector<std::string> args;
    std::string cwd;
    std::optional<std::string> cdhash;
    std::string signingID;
    std::string teamID;
    bool isPlatformBinary = false;
    std::optional<std::string> binaryHash;
    bool operator==(const ProcessPayload&) const = default;
};

struct FileDetailPayload {
    std::string path;
    std::optional<bool> modified;
    std::optional<std::string> prevPath;
    std::optional<std::int32_t> openFlags;
    bool operator==(const FileDetailPayload&) const = default;
};

struct NetworkDetailPayload {
    std::string remoteAddr;
    std::int64_t remotePort = 0;
    std::int64_t protocol = 0;
    bool operator==(const NetworkDetailPayload&) const = default;
};

struct ScriptStatPayload {
    std::uint64_t dev = 0;
    std::uint64_t ino = 0;
    std::int64_t mtime = 0;
    std::int64_t size = 0;
    bool operator==(const ScriptStatPayload&) const = default;
};

struct ExecDetailPayload {
    std::optional<std::string> scriptPath;
    std::optional<ScriptStatPayload> scriptStat;
    std::optional<std::string> stopped;  // why the kernel stopped the new image before it ran
    bool operator==(const ExecDetailPayload&) const = default;
};

// At most one member is set; with none it encodes as an empty object.
struct EventDetailPayload {
    std::optional<FileDetailPayload> file;
    std::optional<NetworkDetailPayload> network;
    std::optional<ExecDetailPayload> exec;
    bool operator==(const EventDetailPayload&) const = default;
};

struct ExecTargetPayload {
    std::string path;
    std::optional<std::string> signing_id;
    std::optional<std::string> team_id;
    bool is_platform_binary = false;
    std::optional<std::string> cdhash;
    AuditTokenPayload token;
    bool operator==(const ExecTargetPayload&) const = default;
};

struct ForkChildPayload {
    AuditTokenPayload token;
    std::int32_t ppid = 0;
    std::int32_t original_ppid = 0;
    std::optional<AuditTokenPayload> responsible_token;
    bool operator==(const ForkChildPayload&) const = default;
};

struct ESEventPayload {
    std::int64_t v = 1;
    std::string type;  // "exec", "fork", "exit", "open", "write", "close", "rename", "unlink", "create", "unknown"
    platform::clock::WallTime timestamp;
    std::int64_t pid = 0;
    std::int64_t ppid = 0;
    std::int64_t uid = 0;
    ProcessPayload process;
    EventDetailPayload event;
    AuditTokenPayload token;
    std::int64_t frameSchema = 2;
    std::int32_t pidVersion = 0;
    std::optional<std::string> consoleUser;
    std::optional<std::string> username;
    AgentMatchPayload agentMatch;
    std::optional<AuditTokenPayload> responsibleToken;
    std::int32_t originalPPID = 0;
    std::int64_t kernelTimeNS = 0;
    std::uint64_t machTime = 0;
    std::optional<ExecTargetPayload> execTarget;
    std::optional<ForkChildPayload> forkChild;
    std::optional<std::int64_t> coalescedWrites;
    std::optional<std::int64_t> elidedReads;
    bool operator==(const ESEventPayload&) const = default;
};

// The one encoder of the process. It holds no state between calls, so any number of threads
// may encode at once.
class EventEncoder {
public:
    static const EventEncoder& encoder();

    // The record's bytes: one compact JSON object, no trailing newline. Nothing only when
    // memory runs out.
    std::optional<std::string> encode(const ESEventPayload& record) const noexcept;
    // The same bytes in place of what `out` held, so that a caller encoding many records reuses
    // one buffer. False only when memory runs out.
    bool encodeInto(const ESEventPayload& record, std::string& out) const noexcept;
    // The same bytes as a frame for the event ring, of exactly their size, encoded through a
    // buffer kept per thread. Nothing only when memory runs out.
    std::optional<std::vector<std::uint8_t>> encodeFrame(const ESEventPayload& record) const noexcept;

private:
    EventEncoder() = default;
};

namespace ESIdentity {
// Lower-case hex, two digits per byte, high nibble first; empty for an empty buffer.
std::string cdhashHex(std::span<const std::uint8_t> bytes);
// The same text in place of what `out` held.
void assignCdhashHex(std::string& out, std::span<const std::uint8_t> bytes);
}  // namespace ESIdentity

namespace ESWireIdentity {
// The exec-target record of a platform process record.
ExecTargetPayload target(const platform::es::es_process_t& process);
// Pid and pid version of an audit token.
AuditTokenPayload token(const platform::es::audit_token_t& token);
// The bytes of a string token as UTF-8 (invalid sequences replaced); empty when its length is
// less than 1 or its data is absent.
std::string text(const platform::es::es_string_token_t& token);
// The same text appended to `out`.
void appendText(std::string& out, const platform::es::es_string_token_t& token);
}  // namespace ESWireIdentity

// `bytes` decoded as UTF-8, each maximal invalid subpart replaced by U+FFFD (the result equals
// Python's bytes.decode("utf-8", "replace")).
std::string utf8Repaired(std::string_view bytes);
// The same text appended to `out`.
void appendUtf8Repaired(std::string& out, std::string_view bytes);
// Appends `text` as a JSON string literal: quotes, the escapes of the event records ("\/"
// included) and UTF-8 repaired as above.
void appendJSONString(std::string& out, std::string_view text);

}  // namespace velko::endpoint
