// Frames and JSON forms of the external kernel channel.
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <type_traits>
#include <utility>

#include "velko/platform/Crypto.hpp"
#include "velko/platform/EsChannel.hpp"
#include "velko/platform/Proc.hpp"

namespace velko::platform::es {

using json::Json;

// ---------------------------------------------------------------------------------------------
// Frames

void ChannelFrameBuffer::append(const void* data, std::size_t size) {
    if (broken_) return;
    if (offset_ > 0 && offset_ == bytes_.size()) {
        bytes_.clear();
        offset_ = 0;
    }
    bytes_.append(static_cast<const char*>(data), size);
}

std::optional<std::string> ChannelFrameBuffer::next() {
    if (broken_ || bytes_.size() - offset_ < 4) return std::nullopt;
    std::uint32_t n = 0;
    std::memcpy(&n, bytes_.data() + offset_, 4);
    n = ntohl(n);
    if (n == 0 || n > kMaxChannelFrame) {
        broken_ = true;
        return std::nullopt;
    }
    if (bytes_.size() - offset_ - 4 < n) return std::nullopt;
    std::string body = bytes_.substr(offset_ + 4, n);
    offset_ += 4 + n;
    if (offset_ > (1u << 16) && offset_ * 2 > bytes_.size()) {
        bytes_.erase(0, offset_);
        offset_ = 0;
    }
    return body;
}

std::string encodeChannelFrame(const Json& body) {
    const std::string text = body.dump(-1, ' ', false, Json::error_handler_t::replace);
    const std::uint32_t n = htonl(static_cast<std::uint32_t>(text.size()));
    std::string frame(reinterpret_cast<const char*>(&n), 4);
    frame += text;
    return frame;
}

bool writeChannelFrame(int fd, const Json& body) {
    const std::string frame = encodeChannelFrame(body);
    if (frame.size() - 4 > kMaxChannelFrame) return false;
    std::size_t sent = 0;
    while (sent < frame.size()) {
        ssize_t n = ::send(fd, frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

std::optional<Json> readChannelFrame(int fd, ChannelFrameBuffer& buffer) {
    for (;;) {
        if (auto body = buffer.next()) {
            auto value = json::parse(*body, json::Limits{kMaxChannelFrame, 32});
            if (!value || !value->is_object()) return std::nullopt;
            return value;
        }
        if (buffer.broken()) return std::nullopt;
        char chunk[65536];
        ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::nullopt;
        buffer.append(chunk, static_cast<std::size_t>(n));
    }
}

// ---------------------------------------------------------------------------------------------
// Values

std::optional<es_event_type_t> eventTypeFromJson(const Json& value) {
    if (value.is_number_unsigned()) {
        auto n = value.get<std::uint64_t>();
        if (n > 0xFFFFFFFFu) return std::nullopt;
        return static_cast<es_event_type_t>(n);
    }
    if (value.is_number_integer()) {
        auto n = value.get<std::int64_t>();
        if (n < 0 || n > 0xFFFFFFFF) return std::nullopt;
        return static_cast<es_event_type_t>(n);
    }
    if (!value.is_string()) return std::nullopt;
    const auto& name = value.get_ref<const std::string&>();
    for (std::uint32_t t = 0; t < ES_EVENT_TYPE_LAST; ++t) {
        if (es_event_type_name(static_cast<es_event_type_t>(t)) == name) return static_cast<es_event_type_t>(t);
    }
    return std::nullopt;
}

Json eventTypeToJson(es_event_type_t type) {
    if (type < ES_EVENT_TYPE_LAST) return std::string(es_event_type_name(type));
    return static_cast<std::uint32_t>(type);
}

namespace {

// Every member of a channel object must be one its reader knows: a misspelt or misplaced key
// (a fork's child under "child" instead of "subject") would otherwise be dropped silently.
bool onlyKnownKeys(const Json& o, std::initializer_list<std::string_view> known, const char* what, std::string* error) {
    for (auto it = o.begin(); it != o.end(); ++it) {
        if (std::find(known.begin(), known.end(), it.key()) == known.end()) {
            if (error) *error = "unknown key \"" + it.key() + "\" in " + what;
            return false;
        }
    }
    return true;
}

// Reads an optional integer field into its kernel type. A value the type cannot hold (a negative
// inode, a mode past 32 bits) is refused: cast in, it would be written back as a different number.
template <typename T>
bool readInt(const Json& o, const char* key, T& out, std::string* error) {
    auto it = o.find(key);
    if (it == o.end()) return true;
    auto v = json::intAt(o, key);
    if (!v) {
        if (error) *error = std::string("\"") + key + "\" is not an integer";
        return false;
    }
    if (std::is_unsigned_v<T> && *v < 0) {
        if (error) *error = std::string("\"") + key + "\" is negative";
        return false;
    }
    if (!std::in_range<T>(*v)) {
        if (error) *error = std::string("\"") + key + "\" is out of range";
        return false;
    }
    out = static_cast<T>(*v);
    return true;
}

bool readBool(const Json& o, const char* key, bool& out, std::string* error) {
    auto it = o.find(key);
    if (it == o.end()) return true;
    if (!it->is_boolean()) {
        if (error) *error = std::string("\"") + key + "\" is not a boolean";
        return false;
    }
    out = it->get<bool>();
    return true;
}

std::optional<TokenSpec> tokenFromJson(const Json& v) {
    if (v.is_string()) return TokenSpec(v.get<std::string>());
    if (!v.is_object() || !onlyKnownKeys(v, {"hex", "bytes", "absent_data"}, "a string object", nullptr)) {
        return std::nullopt;
    }
    TokenSpec t;
    if (auto hex = json::stringAt(v, "hex")) {
        auto bytes = crypto::hexDecode(*hex);
        if (!bytes) return std::nullopt;
        t.bytes.assign(bytes->begin(), bytes->end());
    } else if (auto s = json::stringAt(v, "bytes")) {
        t.bytes = std::string(*s);
    } else {
        return std::nullopt;
    }
    t.absentData = json::boolAt(v, "absent_data").value_or(false);
    return t;
}

Json tokenToJson(const TokenSpec& t) {
    if (!t.absentData) return t.bytes;
    return Json{{"bytes", t.bytes}, {"absent_data", true}};
}

std::optional<FileSpec> fileFromJson(const Json& v, std::string* error) {
    if (v.is_string()) return FileSpec(v.get<std::string>());
    if (!v.is_object()) {
        if (error) *error = "a file is neither a path nor an object";
        return std::nullopt;
    }
    if (!onlyKnownKeys(v,
                       {"path", "path_hex", "truncated", "dev", "ino", "mode", "nlink", "size", "mtime", "uid", "gid"},
                       "a file", error)) {
        return std::nullopt;
    }
    FileSpec f;
    auto it = v.find("path");
    auto hex = v.find("path_hex");
    if (it != v.end()) {
        auto t = tokenFromJson(*it);
        if (!t) {
            if (error) *error = "bad file path";
            return std::nullopt;
        }
        f.path = *t;
    } else if (hex != v.end() && hex->is_string()) {
        auto bytes = crypto::hexDecode(hex->get<std::string>());
        if (!bytes) {
            if (error) *error = "bad file path_hex";
            return std::nullopt;
        }
        f.path = TokenSpec(std::string(bytes->begin(), bytes->end()));
    } else {
        if (error) *error = "a file object has no path";
        return std::nullopt;
    }
    std::int64_t mtime = 0;
    if (!readBool(v, "truncated", f.truncated, error) || !readInt(v, "dev", f.stat.st_dev, error) ||
        !readInt(v, "ino", f.stat.st_ino, error) || !readInt(v, "mode", f.stat.st_mode, error) ||
        !readInt(v, "nlink", f.stat.st_nlink, error) || !readInt(v, "size", f.stat.st_size, error) ||
        !readInt(v, "mtime", mtime, error) || !readInt(v, "uid", f.stat.st_uid, error) ||
        !readInt(v, "gid", f.stat.st_gid, error)) {
        return std::nullopt;
    }
    f.stat.st_mtim.tv_sec = static_cast<time_t>(mtime);
    return f;
}

Json fileToJson(const FileSpec& f) {
    Json o = Json::object();
    o["path"] = tokenToJson(f.path);
    if (f.truncated) o["truncated"] = true;
    if (f.stat.st_dev) o["dev"] = static_cast<std::uint64_t>(f.stat.st_dev);
    if (f.stat.st_ino) o["ino"] = static_cast<std::uint64_t>(f.stat.st_ino);
    if (f.stat.st_mode) o["mode"] = static_cast<std::uint64_t>(f.stat.st_mode);
    if (f.stat.st_nlink) o["nlink"] = static_cast<std::uint64_t>(f.stat.st_nlink);
    if (f.stat.st_size) o["size"] = static_cast<std::int64_t>(f.stat.st_size);
    if (f.stat.st_mtim.tv_sec) o["mtime"] = static_cast<std::int64_t>(f.stat.st_mtim.tv_sec);
    if (f.stat.st_uid) o["uid"] = static_cast<std::uint64_t>(f.stat.st_uid);
    if (f.stat.st_gid) o["gid"] = static_cast<std::uint64_t>(f.stat.st_gid);
    return o;
}

bool pairFromJson(const Json& o, const char* key, std::int64_t& a, std::int64_t& b, std::string* error) {
    auto it = o.find(key);
    if (it == o.end()) return true;
    if (!it->is_array() || it->size() != 2 || !(*it)[0].is_number_integer() || !(*it)[1].is_number_integer()) {
        if (error) *error = std::string("\"") + key + "\" is not a pair of integers";
        return false;
    }
    a = (*it)[0].get<std::int64_t>();
    b = (*it)[1].get<std::int64_t>();
    return true;
}

const char* fateName(HandledReport::Fate f) {
    switch (f) {
        case HandledReport::Fate::delivered: return "delivered";
        case HandledReport::Fate::notSubscribed: return "not_subscribed";
        case HandledReport::Fate::muted: return "muted";
        case HandledReport::Fate::dropped: return "dropped";
    }
    return "dropped";
}

Json eventSetToJson(const EventSet& set) {
    Json a = Json::array();
    for (std::uint32_t t = 0; t < ES_EVENT_TYPE_LAST; ++t) {
        if (set.test(t)) a.push_back(std::string(es_event_type_name(static_cast<es_event_type_t>(t))));
    }
    return a;
}

}  // namespace

std::optional<ProcessSpec> processSpecFromJson(const Json& o, std::string* error) {
    if (!o.is_object()) {
        if (error) *error = "a process is not an object";
        return std::nullopt;
    }
    if (o.contains("live_pid")) {
        if (!onlyKnownKeys(o, {"live_pid"}, "a live process", error)) return std::nullopt;
        auto live = json::intAt(o, "live_pid");
        if (!live || *live < 0 || *live > 0x7FFFFFFF) {
            if (error) *error = "\"live_pid\" is not a pid";
            return std::nullopt;
        }
        auto p = ProcessSpec::fromLive(static_cast<pid_t>(*live));
        if (!p && error) *error = "live_pid " + std::to_string(*live) + " cannot be read";
        return p;
    }
    if (!onlyKnownKeys(o,
                       {"pid",
                        "pid_version",
                        "euid",
                        "egid",
                        "ppid",
                        "original_ppid",
                        "parent_pid_version",
                        "responsible_pid",
                        "responsible_pid_version",
                        "group_id",
                        "session_id",
                        "cs_flags",
                        "platform",
                        "es_client",
                        "cdhash",
                        "signing_id",
                        "team_id",
                        "executable",
                        "tty",
                        "start"},
                       "a process", error)) {
        return std::nullopt;
    }
    auto pid = json::intAt(o, "pid");
    if (!pid || *pid < 0 || *pid > 0x7FFFFFFF) {
        if (error) *error = "a process has no valid \"pid\"";
        return std::nullopt;
    }
    std::uint32_t version = 0;
    if (!readInt(o, "pid_version", version, error)) return std::nullopt;
    ProcessSpec p = ProcessSpec::make(static_cast<pid_t>(*pid), version);
    uid_t euid = 0;
    gid_t egid = 0;
    pid_t ppid = 1, respPid = static_cast<pid_t>(*pid);
    std::uint32_t ppidVersion = 0, respVersion = version;
    if (!readInt(o, "euid", euid, error) || !readInt(o, "egid", egid, error) || !readInt(o, "ppid", ppid, error) ||
        !readInt(o, "parent_pid_version", ppidVersion, error) || !readInt(o, "responsible_pid", respPid, error) ||
        !readInt(o, "responsible_pid_version", respVersion, error)) {
        return std::nullopt;
    }
    p.uid(euid, egid);
    p.parent(ppid, ppidVersion);
    p.responsible(respPid, respVersion);
    std::int64_t session = p.sessionId;
    if (!readInt(o, "original_ppid", p.originalPpid, error) || !readInt(o, "group_id", p.groupId, error) ||
        !readInt(o, "session_id", session, error) || !readInt(o, "cs_flags", p.codesigningFlags, error) ||
        !readBool(o, "platform", p.platformBinary, error) || !readBool(o, "es_client", p.esClient, error)) {
        return std::nullopt;
    }
    p.sessionId = static_cast<pid_t>(session);
    p.token.val[6] = static_cast<std::uint32_t>(session);
    if (auto cd = json::stringAt(o, "cdhash")) {
        auto bytes = crypto::hexDecode(*cd);
        if (!bytes || bytes->size() != ES_CDHASH_LEN) {
            if (error) *error = "\"cdhash\" is not 40 hex digits";
            return std::nullopt;
        }
        std::copy(bytes->begin(), bytes->end(), p.cdhash.begin());
    }
    for (auto [key, field] : {std::pair{"signing_id", &p.signingId}, std::pair{"team_id", &p.teamId}}) {
        auto it = o.find(key);
        if (it == o.end()) continue;
        auto t = tokenFromJson(*it);
        if (!t) {
            if (error) *error = std::string("bad \"") + key + "\"";
            return std::nullopt;
        }
        *field = *t;
    }
    if (auto it = o.find("executable"); it != o.end()) {
        auto f = fileFromJson(*it, error);
        if (!f) return std::nullopt;
        p.executable = *f;
    }
    if (auto it = o.find("tty"); it != o.end() && !it->is_null()) {
        auto f = fileFromJson(*it, error);
        if (!f) return std::nullopt;
        p.tty = *f;
    }
    std::int64_t sec = 0, usec = 0;
    if (!pairFromJson(o, "start", sec, usec, error)) return std::nullopt;
    p.startTime.tv_sec = static_cast<time_t>(sec);
    p.startTime.tv_usec = static_cast<suseconds_t>(usec);
    return p;
}

Json processSpecToJson(const ProcessSpec& p) {
    Json o = Json::object();
    o["pid"] = p.pid();
    o["pid_version"] = p.pidVersion();
    o["euid"] = p.token.val[1];
    o["egid"] = p.token.val[2];
    o["ppid"] = p.ppid;
    o["original_ppid"] = p.originalPpid;
    o["parent_pid_version"] = p.parentToken.val[7];
    o["responsible_pid"] = p.responsibleToken.val[5];
    o["responsible_pid_version"] = p.responsibleToken.val[7];
    o["group_id"] = p.groupId;
    o["session_id"] = p.sessionId;
    o["cs_flags"] = p.codesigningFlags;
    o["platform"] = p.platformBinary;
    o["es_client"] = p.esClient;
    o["cdhash"] = crypto::hexLower(p.cdhash);
    o["signing_id"] = tokenToJson(p.signingId);
    o["team_id"] = tokenToJson(p.teamId);
    o["executable"] = fileToJson(p.executable);
    if (p.tty) o["tty"] = fileToJson(*p.tty);
    o["start"] =
        Json::array({static_cast<std::int64_t>(p.startTime.tv_sec), static_cast<std::int64_t>(p.startTime.tv_usec)});
    return o;
}

std::optional<MessageSpec> messageSpecFromJson(const Json& o, std::string* error) {
    if (!o.is_object()) {
        if (error) *error = "a message is not an object";
        return std::nullopt;
    }
    if (!onlyKnownKeys(o,
                       {"type", "version", "deadline_ms", "time", "process", "subject", "file_a", "file_b", "file_c",
                        "name", "destination", "args", "flags", "modified", "stat", "mode"},
                       "a message", error)) {
        return std::nullopt;
    }
    MessageSpec m;
    auto type = o.find("type");
    auto parsedType = type == o.end() ? std::nullopt : eventTypeFromJson(*type);
    if (!parsedType) {
        if (error) *error = "a message has no valid \"type\"";
        return std::nullopt;
    }
    m.type = *parsedType;
    auto process = o.find("process");
    if (process == o.end()) {
        if (error) *error = "a message has no \"process\"";
        return std::nullopt;
    }
    auto p = processSpecFromJson(*process, error);
    if (!p) return std::nullopt;
    m.process = *p;
    if (auto it = o.find("subject"); it != o.end()) {
        auto s = processSpecFromJson(*it, error);
        if (!s) return std::nullopt;
        m.subject = *s;
    }
    for (auto [key, field] :
         {std::pair{"file_a", &m.fileA}, std::pair{"file_b", &m.fileB}, std::pair{"file_c", &m.fileC}}) {
        auto it = o.find(key);
        if (it == o.end() || it->is_null()) continue;
        auto f = fileFromJson(*it, error);
        if (!f) return std::nullopt;
        *field = *f;
    }
    if (auto it = o.find("name"); it != o.end()) {
        auto t = tokenFromJson(*it);
        if (!t) {
            if (error) *error = "bad \"name\"";
            return std::nullopt;
        }
        m.name = *t;
    }
    if (auto d = json::stringAt(o, "destination")) {
        if (*d == "existing") {
            m.destination = ES_DESTINATION_TYPE_EXISTING_FILE;
        } else if (*d == "new") {
            m.destination = ES_DESTINATION_TYPE_NEW_PATH;
        } else {
            if (error) *error = "\"destination\" is neither existing nor new";
            return std::nullopt;
        }
    }
    if (auto it = o.find("args"); it != o.end()) {
        if (!it->is_array()) {
            if (error) *error = "\"args\" is not an array";
            return std::nullopt;
        }
        for (const auto& a : *it) {
            auto t = tokenFromJson(a);
            if (!t) {
                if (error) *error = "an argument is not a string";
                return std::nullopt;
            }
            m.args.push_back(*t);
        }
    }
    std::int64_t deadlineMs = -1;
    std::int64_t sec = 0, nsec = 0;
    if (!readInt(o, "version", m.version, error) || !readInt(o, "flags", m.flags, error) ||
        !readBool(o, "modified", m.modified, error) || !readInt(o, "stat", m.stat, error) ||
        !readInt(o, "mode", m.mode, error) || !readInt(o, "deadline_ms", deadlineMs, error) ||
        !pairFromJson(o, "time", sec, nsec, error)) {
        return std::nullopt;
    }
    if (o.contains("time")) m.time = timespec{static_cast<time_t>(sec), static_cast<long>(nsec)};
    if (deadlineMs >= 0) m.deadlineBudgetNanos = static_cast<std::uint64_t>(deadlineMs) * 1'000'000ull;
    return m;
}

Json messageSpecToJson(const MessageSpec& m) {
    Json o = Json::object();
    o["type"] = eventTypeToJson(m.type);
    o["version"] = m.version;
    o["deadline_ms"] = m.deadlineBudgetNanos / 1'000'000ull;
    if (m.time)
        o["time"] =
            Json::array({static_cast<std::int64_t>(m.time->tv_sec), static_cast<std::int64_t>(m.time->tv_nsec)});
    o["process"] = processSpecToJson(m.process);
    if (m.subject) o["subject"] = processSpecToJson(*m.subject);
    if (m.fileA) o["file_a"] = fileToJson(*m.fileA);
    if (m.fileB) o["file_b"] = fileToJson(*m.fileB);
    if (m.fileC) o["file_c"] = fileToJson(*m.fileC);
    o["name"] = tokenToJson(m.name);
    o["destination"] = m.destination == ES_DESTINATION_TYPE_EXISTING_FILE ? "existing" : "new";
    Json args = Json::array();
    for (const auto& a : m.args) args.push_back(tokenToJson(a));
    o["args"] = args;
    o["flags"] = m.flags;
    o["modified"] = m.modified;
    o["stat"] = m.stat;
    o["mode"] = m.mode;
    return o;
}

Json handledReportToJson(const HandledReport& r) {
    return Json{{"fate", fateName(r.fate)},
                {"answered", r.answered},
                {"flags_answer", r.flagsAnswer},
                {"result", r.result == ES_AUTH_RESULT_DENY ? "deny" : "allow"},
                {"flags", r.flags},
                {"cache", r.cacheRequested},
                {"late", r.lateAnswers},
                {"duplicate", r.duplicateAnswers},
                {"wrong_kind", r.wrongKindAnswers}};
}

std::optional<HandledReport> handledReportFromJson(const Json& o) {
    HandledReport r;
    auto fate = json::stringAt(o, "fate");
    if (!fate) return std::nullopt;
    if (*fate == "delivered") {
        r.fate = HandledReport::Fate::delivered;
    } else if (*fate == "not_subscribed") {
        r.fate = HandledReport::Fate::notSubscribed;
    } else if (*fate == "muted") {
        r.fate = HandledReport::Fate::muted;
    } else if (*fate == "dropped") {
        r.fate = HandledReport::Fate::dropped;
    } else {
        return std::nullopt;
    }
    r.answered = json::boolAt(o, "answered").value_or(false);
    r.flagsAnswer = json::boolAt(o, "flags_answer").value_or(false);
    r.result = json::stringAt(o, "result") == std::optional<std::string_view>("deny") ? ES_AUTH_RESULT_DENY
                                                                                      : ES_AUTH_RESULT_ALLOW;
    r.flags = static_cast<std::uint32_t>(json::intAt(o, "flags").value_or(0));
    r.cacheRequested = json::boolAt(o, "cache").value_or(false);
    r.lateAnswers = static_cast<std::uint32_t>(json::intAt(o, "late").value_or(0));
    r.duplicateAnswers = static_cast<std::uint32_t>(json::intAt(o, "duplicate").value_or(0));
    r.wrongKindAnswers = static_cast<std::uint32_t>(json::intAt(o, "wrong_kind").value_or(0));
    return r;
}

Json clientStateToJson(const ClientSnapshot& s) {
    Json procs = Json::array();
    for (const auto& p : s.mutedProcesses) {
        procs.push_back(
            Json{{"pid", p.token.val[5]}, {"pid_version", p.token.val[7]}, {"events", eventSetToJson(p.events)}});
    }
    static const char* typeNames[] = {"prefix", "literal", "target_prefix", "target_literal"};
    Json paths = Json::array();
    for (const auto& p : s.mutedPaths) {
        paths.push_back(Json{{"type", typeNames[p.type & 3]}, {"path", p.path}, {"events", eventSetToJson(p.events)}});
    }
    return Json{{"subscriptions", eventSetToJson(s.subscriptions)},
                {"muted_processes", procs},
                {"muted_paths", paths},
                {"inverted",
                 {{"process", s.processMutingInverted},
                  {"path", s.pathMutingInverted},
                  {"target_path", s.targetPathMutingInverted}}},
                {"deleted", s.deleted}};
}

}  // namespace velko::platform::es
