#pragma once
// Data types of the endpoint-security layer: audit tokens, string tokens, files, processes,
// events and messages, with the result codes of the client calls.
//
// Everything a handler receives is borrowed: a message, and every process, file and string it
// points to, is valid only while the handler runs. Copy what must outlive the call.
//
// The event type numbers are stable: they travel over the external kernel channel and appear in
// path-mute readbacks, so never renumber an existing type; add new ones at the end.
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace velko::platform::es {

// ---------------------------------------------------------------------------------------------
// Audit tokens

// Eight 32-bit words identifying one process image. Word layout:
//   0 audit user id, 1 effective uid, 2 effective gid, 3 real uid, 4 real gid,
//   5 pid, 6 audit session id, 7 pid version.
// The pid version changes when a pid is reused; on Linux it is derived from the process start
// time (see velko::platform::proc::pidVersionFromStartTicks).
struct audit_token_t {
    std::uint32_t val[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    friend bool operator==(const audit_token_t&, const audit_token_t&) = default;
};

inline pid_t audit_token_to_pid(const audit_token_t& t) { return static_cast<pid_t>(t.val[5]); }
inline int audit_token_to_pidversion(const audit_token_t& t) { return static_cast<int>(t.val[7]); }
inline uid_t audit_token_to_euid(const audit_token_t& t) { return static_cast<uid_t>(t.val[1]); }
inline gid_t audit_token_to_egid(const audit_token_t& t) { return static_cast<gid_t>(t.val[2]); }
inline uid_t audit_token_to_ruid(const audit_token_t& t) { return static_cast<uid_t>(t.val[3]); }
inline gid_t audit_token_to_rgid(const audit_token_t& t) { return static_cast<gid_t>(t.val[4]); }
inline uid_t audit_token_to_auid(const audit_token_t& t) { return static_cast<uid_t>(t.val[0]); }
inline std::uint32_t audit_token_to_asid(const audit_token_t& t) { return t.val[6]; }

// Builds a token from its parts (real ids default to the effective ones).
inline audit_token_t makeAuditToken(pid_t pid, std::uint32_t pidVersion, uid_t euid = 0, gid_t egid = 0,
                                    std::uint32_t asid = 0) {
    audit_token_t t;
    t.val[0] = euid;
    t.val[1] = euid;
    t.val[2] = egid;
    t.val[3] = euid;
    t.val[4] = egid;
    t.val[5] = static_cast<std::uint32_t>(pid);
    t.val[6] = asid;
    t.val[7] = pidVersion;
    return t;
}

// ---------------------------------------------------------------------------------------------
// Strings and files

// A borrowed string: `length` bytes at `data`, not necessarily zero-terminated. `data` may be
// null (then the string has no bytes whatever `length` says); callers check both.
struct es_string_token_t {
    std::size_t length = 0;
    const char* data = nullptr;

    // The bytes as a view; empty when data is absent.
    std::string_view view() const { return data ? std::string_view(data, length) : std::string_view(); }
};

struct es_file_t {
    es_string_token_t path;
    bool path_truncated = false;
    struct stat stat {};
};

// ---------------------------------------------------------------------------------------------
// Processes

inline constexpr std::size_t ES_CDHASH_LEN = 20;

struct es_process_t {
    audit_token_t audit_token;
    pid_t ppid = 0;           // current parent
    pid_t original_ppid = 0;  // parent at creation, before any reparenting
    pid_t group_id = 0;       // process group
    pid_t session_id = 0;
    std::uint32_t codesigning_flags = 0;
    bool is_platform_binary = false;
    bool is_es_client = false;
    std::uint8_t cdhash[ES_CDHASH_LEN] = {};
    es_string_token_t signing_id;
    es_string_token_t team_id;
    es_file_t* executable = nullptr;        // always set in delivered messages
    es_file_t* tty = nullptr;               // controlling terminal, null when there is none
    struct timeval start_time {};           // wall-clock start time
    audit_token_t responsible_audit_token;  // message version 4 and later
    audit_token_t parent_audit_token;       // message version 4 and later
};

// ---------------------------------------------------------------------------------------------
// Event types (stable numbers)

enum es_event_type_t : std::uint32_t {
    // Authorisations: the kernel waits for an answer until the message's deadline.
    ES_EVENT_TYPE_AUTH_EXEC = 0,
    ES_EVENT_TYPE_AUTH_OPEN = 1,
    ES_EVENT_TYPE_AUTH_TRUNCATE = 2,
    ES_EVENT_TYPE_AUTH_UNLINK = 3,
    ES_EVENT_TYPE_AUTH_RENAME = 4,
    ES_EVENT_TYPE_AUTH_LINK = 5,
    ES_EVENT_TYPE_AUTH_CLONE = 6,
    ES_EVENT_TYPE_AUTH_COPYFILE = 7,
    // Notifications: delivered after the fact, never answered.
    ES_EVENT_TYPE_NOTIFY_EXEC = 8,
    ES_EVENT_TYPE_NOTIFY_FORK = 9,
    ES_EVENT_TYPE_NOTIFY_EXIT = 10,
    ES_EVENT_TYPE_NOTIFY_OPEN = 11,
    ES_EVENT_TYPE_NOTIFY_WRITE = 12,
    ES_EVENT_TYPE_NOTIFY_CLOSE = 13,
    ES_EVENT_TYPE_NOTIFY_CREATE = 14,
    ES_EVENT_TYPE_NOTIFY_RENAME = 15,
    ES_EVENT_TYPE_NOTIFY_UNLINK = 16,
    ES_EVENT_TYPE_LAST = 17,  // one past the last known type
};

// True for the AUTH_* types.
inline constexpr bool es_event_type_is_auth(es_event_type_t t) { return t <= ES_EVENT_TYPE_AUTH_COPYFILE; }

// The name of a type without its prefix, e.g. "NOTIFY_EXEC"; "UNKNOWN" for other numbers.
inline constexpr std::string_view es_event_type_name(es_event_type_t type) {
    constexpr std::string_view names[ES_EVENT_TYPE_LAST] = {
        "AUTH_EXEC",    "AUTH_OPEN",     "AUTH_TRUNCATE", "AUTH_UNLINK",   "AUTH_RENAME",   "AUTH_LINK",
        "AUTH_CLONE",   "AUTH_COPYFILE", "NOTIFY_EXEC",   "NOTIFY_FORK",   "NOTIFY_EXIT",   "NOTIFY_OPEN",
        "NOTIFY_WRITE", "NOTIFY_CLOSE",  "NOTIFY_CREATE", "NOTIFY_RENAME", "NOTIFY_UNLINK",
    };
    return type < ES_EVENT_TYPE_LAST ? names[type] : std::string_view("UNKNOWN");
}

enum es_action_type_t : std::uint32_t {
    ES_ACTION_TYPE_AUTH = 0,
    ES_ACTION_TYPE_NOTIFY = 1,
};

enum es_destination_type_t : std::uint32_t {
    ES_DESTINATION_TYPE_EXISTING_FILE = 0,
    ES_DESTINATION_TYPE_NEW_PATH = 1,
};

// ---------------------------------------------------------------------------------------------
// Event payloads

// The argument vector of an exec is read with es_exec_arg_count / es_exec_arg.
struct es_event_exec_t {
    es_process_t* target = nullptr;  // the new image
    es_file_t* script = nullptr;     // the script run by an interpreter (#!), message version 2+
    es_file_t* cwd = nullptr;        // working directory at exec, message version 3+, may be null
    // Arguments, argument 0 included; read through es_exec_arg_count / es_exec_arg.
    const es_string_token_t* args = nullptr;
    std::uint32_t arg_count = 0;
    // Notifications only: why the kernel stopped the new image before its first instruction (it
    // never ran), "unheld_image" (EsApi::stopUnheldExecs); empty when it runs.
    es_string_token_t stopped{};
};

struct es_event_fork_t {
    es_process_t* child = nullptr;
};

struct es_event_exit_t {
    int stat = 0;  // wait status
};

struct es_event_open_t {
    std::int32_t fflag = 0;  // kernel open flags (FREAD 0x1, FWRITE 0x2, then O_* bits)
    es_file_t* file = nullptr;
};

struct es_event_write_t {
    es_file_t* target = nullptr;
};

struct es_event_close_t {
    bool modified = false;  // the file was written through this descriptor
    es_file_t* target = nullptr;
};

// Where a create or a rename lands: an existing file (replaced), or a new name in a directory.
struct es_destination_t {
    es_file_t* existing_file = nullptr;  // ES_DESTINATION_TYPE_EXISTING_FILE
    struct {
        es_file_t* dir = nullptr;
        es_string_token_t filename;
        mode_t mode = 0;
    } new_path;  // ES_DESTINATION_TYPE_NEW_PATH
};

struct es_event_create_t {
    es_destination_type_t destination_type = ES_DESTINATION_TYPE_NEW_PATH;
    es_destination_t destination;
};

struct es_event_rename_t {
    es_file_t* source = nullptr;
    es_destination_type_t destination_type = ES_DESTINATION_TYPE_NEW_PATH;
    es_destination_t destination;
};

struct es_event_unlink_t {
    es_file_t* target = nullptr;
    es_file_t* parent_dir = nullptr;
};

struct es_event_truncate_t {
    es_file_t* target = nullptr;
};

struct es_event_link_t {
    es_file_t* source = nullptr;
    es_file_t* target_dir = nullptr;
    es_string_token_t target_filename;
};

struct es_event_clone_t {
    es_file_t* source = nullptr;
    es_file_t* target_dir = nullptr;
    es_string_token_t target_name;
};

struct es_event_copyfile_t {
    es_file_t* source = nullptr;
    es_file_t* target_file = nullptr;  // set when the target exists
    es_file_t* target_dir = nullptr;
    es_string_token_t target_name;
    mode_t mode = 0;
    std::int32_t flags = 0;
};

// One member per event kind; the message's event_type says which one is filled. The same
// member serves the AUTH_ and the NOTIFY_ form of a kind (e.g. `open` for both opens).
struct es_events_t {
    es_event_exec_t exec;
    es_event_fork_t fork;
    es_event_exit_t exit;
    es_event_open_t open;
    es_event_write_t write;
    es_event_close_t close;
    es_event_create_t create;
    es_event_rename_t rename;
    es_event_unlink_t unlink;
    es_event_truncate_t truncate;
    es_event_link_t link;
    es_event_clone_t clone;
    es_event_copyfile_t copyfile;
};

// ---------------------------------------------------------------------------------------------
// Messages

// The newest message layout this layer produces.
inline constexpr std::uint32_t ES_MESSAGE_VERSION_CURRENT = 6;

struct es_message_t {
    std::uint32_t version = ES_MESSAGE_VERSION_CURRENT;
    struct timespec time {};          // wall-clock time of the event
    std::uint64_t mach_time = 0;      // event time in mach absolute-time units
    std::uint64_t deadline = 0;       // authorisations: answer before this mach absolute time
    es_process_t* process = nullptr;  // the acting process
    std::uint64_t seq_num = 0;        // messages of this type given to this client before, from 0
    es_action_type_t action_type = ES_ACTION_TYPE_NOTIFY;
    es_event_type_t event_type = ES_EVENT_TYPE_NOTIFY_EXEC;
    es_events_t event;
    std::uint64_t global_seq_num = 0;  // messages of any type given to this client before, from 0
    // Identifies the authorisation this message asks; used to match answers. Do not change.
    std::uint64_t auth_id = 0;
};

// ---------------------------------------------------------------------------------------------
// Result codes

enum es_return_t : std::uint32_t {
    ES_RETURN_SUCCESS = 0,
    ES_RETURN_ERROR = 1,
};

enum es_new_client_result_t : std::uint32_t {
    ES_NEW_CLIENT_RESULT_SUCCESS = 0,
    ES_NEW_CLIENT_RESULT_ERR_INVALID_ARGUMENT = 1,
    ES_NEW_CLIENT_RESULT_ERR_INTERNAL = 2,
    ES_NEW_CLIENT_RESULT_ERR_NOT_ENTITLED = 3,
    ES_NEW_CLIENT_RESULT_ERR_NOT_PERMITTED = 4,
    ES_NEW_CLIENT_RESULT_ERR_NOT_PRIVILEGED = 5,
    ES_NEW_CLIENT_RESULT_ERR_TOO_MANY_CLIENTS = 6,
};

enum es_respond_result_t : std::uint32_t {
    ES_RESPOND_RESULT_SUCCESS = 0,
    ES_RESPOND_RESULT_ERR_INVALID_ARGUMENT = 1,
    ES_RESPOND_RESULT_ERR_INTERNAL = 2,
    // The message is not an authorisation of this client, or it was already decided at its
    // deadline (a late answer).
    ES_RESPOND_RESULT_NOT_FOUND = 3,
    ES_RESPOND_RESULT_ERR_DUPLICATE_RESPONSE = 4,
    // The answer's kind does not fit the event (flags for anything but an open).
    ES_RESPOND_RESULT_ERR_EVENT_TYPE = 5,
};

enum es_clear_cache_result_t : std::uint32_t {
    ES_CLEAR_CACHE_RESULT_SUCCESS = 0,
    ES_CLEAR_CACHE_RESULT_ERR_INTERNAL = 1,
    ES_CLEAR_CACHE_RESULT_ERR_THROTTLE = 2,
};

enum es_auth_result_t : std::uint32_t {
    ES_AUTH_RESULT_ALLOW = 0,
    ES_AUTH_RESULT_DENY = 1,
};

// ---------------------------------------------------------------------------------------------
// Path muting

enum es_mute_path_type_t : std::uint32_t {
    ES_MUTE_PATH_TYPE_PREFIX = 0,          // the acting process's executable path starts with it
    ES_MUTE_PATH_TYPE_LITERAL = 1,         // the acting process's executable path is it
    ES_MUTE_PATH_TYPE_TARGET_PREFIX = 2,   // the event's target paths start with it
    ES_MUTE_PATH_TYPE_TARGET_LITERAL = 3,  // the event's target paths are it
};

enum es_mute_inversion_type_t : std::uint32_t {
    ES_MUTE_INVERSION_TYPE_PROCESS = 0,
    ES_MUTE_INVERSION_TYPE_PATH = 1,
    ES_MUTE_INVERSION_TYPE_TARGET_PATH = 2,
};

enum es_mute_inverted_return_t : std::uint32_t {
    ES_MUTE_INVERTED = 0,
    ES_MUTE_NOT_INVERTED = 1,
    ES_MUTE_INVERTED_ERROR = 2,
};

struct es_muted_path_t {
    es_mute_path_type_t type = ES_MUTE_PATH_TYPE_PREFIX;
    std::size_t event_count = 0;
    const es_event_type_t* events = nullptr;
    es_string_token_t path;
};

// A read-back of a client's path mutes; release with es_release_muted_paths.
struct es_muted_paths_t {
    std::size_t count = 0;
    es_muted_path_t* paths = nullptr;
};

// ---------------------------------------------------------------------------------------------
// Mach time

struct mach_timebase_info_data_t {
    std::uint32_t numer = 1;
    std::uint32_t denom = 1;
};

}  // namespace velko::platform::es
