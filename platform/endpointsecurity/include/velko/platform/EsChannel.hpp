#pragma once
// The external kernel channel: how a separate process plays the kernel for a real executable.
//
// Transport: a Unix stream socket (kernelChannelPath()); one connection per client. Every frame
// is a 4-byte big-endian length (1 .. kMaxChannelFrame) followed by that many bytes of one JSON
// object with an "op" member.
//
//   client -> kernel  {"op":"hello","pid":P,"client":ID}                     first frame
//   kernel -> client  {"op":"welcome"} | {"op":"refuse","result":N}          N: es_new_client_result_t
//   client -> kernel  {"op":"state", ...}                                    after every change
//                       "subscriptions":[type names], "muted_processes":[{"pid","pid_version",
//                       "events"}], "muted_paths":[{"type","path","events"}],
//                       "inverted":{"process":b,"path":b,"target_path":b}
//   kernel -> client  {"op":"message","seq":S,"message":{message}}
//   client -> kernel  {"op":"handled","seq":S,"fate":"delivered"|"not_subscribed"|"muted"|"dropped",
//                       "answered":b,"flags_answer":b,"result":"allow"|"deny","flags":N,
//                       "cache":b,"late":N,"duplicate":N,"wrong_kind":N}
//   client -> kernel  {"op":"bye"}                                           at es_delete_client
//
// A message object (every member optional except "type" and "process"):
//   "type": "AUTH_OPEN" (a name of es_event_type_name) or its number
//   "version", "deadline_ms" (answer within this many ms of arrival), "time": [sec, nsec],
//   "process", "subject": process objects; "file_a", "file_b", "file_c": file objects;
//   "name", "destination": "existing"|"new", "args": [strings], "flags", "modified", "stat", "mode"
//   (the members mean what the MessageSpec fields of the same name mean).
// A process object: "pid", "pid_version", "euid", "egid", "ppid", "original_ppid",
//   "parent_pid_version", "responsible_pid", "responsible_pid_version", "group_id", "session_id",
//   "cs_flags", "platform", "es_client", "cdhash" (40 hex digits), "signing_id", "team_id"
//   (string, or {"bytes": s, "absent_data": true}), "executable" and "tty" (file objects),
//   "start": [sec, usec]; or {"live_pid": P} for a real process as /proc shows it.
// A file object: a path string, or {"path" (or "path_hex"), "truncated", "dev", "ino", "mode",
//   "nlink", "size", "mtime", "uid", "gid"}.
// A member that its object does not list here is refused with an error naming it.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velko/platform/EsSimulation.hpp"
#include "velko/platform/Json.hpp"

namespace velko::platform::es {

inline constexpr std::size_t kMaxChannelFrame = 1u << 20;

// Cuts frames out of a byte stream.
class ChannelFrameBuffer {
public:
    void append(const void* data, std::size_t size);
    // The next complete frame's body; nullopt when more bytes are needed. A length of 0 or above
    // kMaxChannelFrame poisons the stream: broken() turns true and nothing more is returned.
    std::optional<std::string> next();
    bool broken() const { return broken_; }

private:
    std::string bytes_;
    std::size_t offset_ = 0;
    bool broken_ = false;
};

std::string encodeChannelFrame(const json::Json& body);
// Blocking whole-frame I/O on a stream socket (EINTR retried, MSG_NOSIGNAL).
bool writeChannelFrame(int fd, const json::Json& body);
// Reads one frame and parses it with size and depth limits; nullopt at EOF or on a bad frame.
std::optional<json::Json> readChannelFrame(int fd, ChannelFrameBuffer& buffer);

std::optional<es_event_type_t> eventTypeFromJson(const json::Json& value);
json::Json eventTypeToJson(es_event_type_t type);

// A message object to a MessageSpec, or nullopt with a reason.
std::optional<MessageSpec> messageSpecFromJson(const json::Json& object, std::string* error = nullptr);
json::Json messageSpecToJson(const MessageSpec& spec);
std::optional<ProcessSpec> processSpecFromJson(const json::Json& object, std::string* error = nullptr);
json::Json processSpecToJson(const ProcessSpec& spec);

json::Json handledReportToJson(const HandledReport& report);
std::optional<HandledReport> handledReportFromJson(const json::Json& object);
json::Json clientStateToJson(const ClientSnapshot& snapshot);

}  // namespace velko::platform::es
