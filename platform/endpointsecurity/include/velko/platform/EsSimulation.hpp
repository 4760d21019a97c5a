#pragma once
// The simulated kernel behind the endpoint-security calls, for tests and the local run.
//
// Messages are described as values (ProcessSpec, MessageSpec) with small builders; the kernel
// materialises a fresh copy for each client, delivers it on the client's thread, and reports
// what each client did with it:
//
//     SimKernel kernel;                         // while it lives, es_new_client attaches here
//     auto agent = ProcessSpec::make(4242, 9).exe("/usr/local/bin/node").uid(501);
//     Delivery d = kernel.deliver(msg::authOpen(agent, "/Users/u/.ssh/id_rsa", FREAD));
//     EXPECT_FALSE(d.allowed());
//
// Only one SimKernel may exist at a time.
#include <array>
#include <bitset>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "velko/platform/Clock.hpp"
#include "velko/platform/EndpointSecurity.hpp"

namespace velko::platform::es {

using EventSet = std::bitset<ES_EVENT_TYPE_LAST>;

// ---------------------------------------------------------------------------------------------
// Value descriptions of what a message points to

// A string token: `bytes`, or, with absentData, a token whose length is bytes.size() but whose
// data pointer is null (the framework's "no data" case).
struct TokenSpec {
    std::string bytes;
    bool absentData = false;
    TokenSpec() = default;
    TokenSpec(std::string b, bool absent = false) : bytes(std::move(b)), absentData(absent) {}
    TokenSpec(const char* b) : bytes(b) {}
    bool operator==(const TokenSpec&) const = default;
};

struct FileSpec {
    TokenSpec path;
    bool truncated = false;
    struct stat stat {};
    FileSpec() = default;
    FileSpec(std::string p) : path(std::move(p)) {}
    FileSpec(const char* p) : path(p) {}
    // The path with the stat of the real file, when it exists.
    static FileSpec withStatOf(const std::string& path);
};

struct ProcessSpec {
    audit_token_t token;
    audit_token_t parentToken;
    audit_token_t responsibleToken;
    pid_t ppid = 1;
    pid_t originalPpid = 1;
    pid_t groupId = 0;
    pid_t sessionId = 0;
    std::uint32_t codesigningFlags = 0;
    bool platformBinary = false;
    bool esClient = false;
    std::array<std::uint8_t, ES_CDHASH_LEN> cdhash{};
    TokenSpec signingId;
    TokenSpec teamId;
    FileSpec executable;
    std::optional<FileSpec> tty;
    timeval startTime{};

    // A process with this pid and pid version, parent 1, uid 0, executable "/bin/true".
    static ProcessSpec make(pid_t pid, std::uint32_t pidVersion);
    // A real process as /proc shows it now (executable, parent, ids, session, tty, start time).
    static std::optional<ProcessSpec> fromLive(pid_t pid);
    // This process, with the token taskAuditToken() gives.
    static ProcessSpec self();

    ProcessSpec& exe(std::string path);
    ProcessSpec& uid(uid_t euid, gid_t egid = 0);
    // Sets ppid, original ppid and the parent token.
    ProcessSpec& parent(pid_t pid, std::uint32_t pidVersion);
    ProcessSpec& responsible(pid_t pid, std::uint32_t pidVersion);
    ProcessSpec& signing(TokenSpec signingId, TokenSpec teamId, bool platformBinary = false);
    ProcessSpec& cdhashBytes(const std::array<std::uint8_t, ES_CDHASH_LEN>& bytes);
    ProcessSpec& session(pid_t sessionId, std::optional<std::string> ttyPath = std::nullopt);
    ProcessSpec& started(timeval start);

    pid_t pid() const { return audit_token_to_pid(token); }
    std::uint32_t pidVersion() const { return token.val[7]; }
};

// One event. The fields used depend on the type (see the builders in `msg`):
//   exec: subject = new image, fileA = script, fileB = cwd, args
//   fork: subject = child                 exit: stat
//   open: fileA, flags                    write / truncate / unlink: fileA (unlink: fileB parent dir)
//   close: fileA, modified
//   create: existing -> fileC; new -> fileB dir + name (+ mode)
//   rename: fileA source; existing -> fileC; new -> fileB dir + name
//   link / clone: fileA source, fileB target dir, name
//   copyfile: fileA source, fileC target file (optional), fileB target dir, name, mode, flags
struct MessageSpec {
    std::uint32_t version = ES_MESSAGE_VERSION_CURRENT;
    es_event_type_t type = ES_EVENT_TYPE_NOTIFY_EXEC;
    ProcessSpec process;
    // Event time; when unset the kernel uses the wall clock at delivery.
    std::optional<timespec> time;
    // Mach time of the event; when unset the kernel uses its mach time at delivery.
    std::optional<std::uint64_t> machTime;
    // Authorisations: the deadline, as an absolute mach time, or as nanoseconds after delivery.
    std::optional<std::uint64_t> deadline;
    std::uint64_t deadlineBudgetNanos = 30'000'000'000ull;

    std::optional<ProcessSpec> subject;
    std::optional<FileSpec> fileA, fileB, fileC;
    TokenSpec name;  // a new name; for an exec notification, why its image was stopped (es_event_exec_t::stopped)
    es_destination_type_t destination = ES_DESTINATION_TYPE_NEW_PATH;
    std::vector<TokenSpec> args;
    std::int32_t flags = 0;
    bool modified = false;
    int stat = 0;
    mode_t mode = 0644;

    bool isAuth() const { return es_event_type_is_auth(type); }
    // The paths that count as the event's targets for target-path muting (see es_mute_path_events).
    std::vector<std::string> targetPaths() const;

    MessageSpec& withVersion(std::uint32_t v) { version = v; return *this; }
    MessageSpec& withDeadlineBudget(std::uint64_t nanos) { deadlineBudgetNanos = nanos; deadline.reset(); return *this; }
    MessageSpec& withDeadline(std::uint64_t absoluteMach) { deadline = absoluteMach; return *this; }
    MessageSpec& at(timespec t, std::uint64_t mach) { time = t; machTime = mach; return *this; }
};

// Builders for every event type this layer knows.
namespace msg {
MessageSpec exec(const ProcessSpec& process, const ProcessSpec& target, std::vector<TokenSpec> args,
                 std::optional<FileSpec> script = std::nullopt);
MessageSpec authExec(const ProcessSpec& process, const ProcessSpec& target, std::vector<TokenSpec> args,
                     std::optional<FileSpec> script = std::nullopt);
MessageSpec fork(const ProcessSpec& parent, const ProcessSpec& child);
MessageSpec exit(const ProcessSpec& process, int stat = 0);
MessageSpec open(const ProcessSpec& process, FileSpec file, std::int32_t fflag);
MessageSpec authOpen(const ProcessSpec& process, FileSpec file, std::int32_t fflag);
MessageSpec write(const ProcessSpec& process, FileSpec file);
MessageSpec close(const ProcessSpec& process, FileSpec file, bool modified);
MessageSpec createNew(const ProcessSpec& process, FileSpec dir, TokenSpec name, mode_t mode = 0644);
MessageSpec createExisting(const ProcessSpec& process, FileSpec file);
MessageSpec renameToNew(const ProcessSpec& process, FileSpec source, FileSpec dir, TokenSpec name);
MessageSpec renameToExisting(const ProcessSpec& process, FileSpec source, FileSpec destination);
MessageSpec authRenameToNew(const ProcessSpec& process, FileSpec source, FileSpec dir, TokenSpec name);
MessageSpec authRenameToExisting(const ProcessSpec& process, FileSpec source, FileSpec destination);
MessageSpec unlink(const ProcessSpec& process, FileSpec file);
MessageSpec authUnlink(const ProcessSpec& process, FileSpec file);
MessageSpec authTruncate(const ProcessSpec& process, FileSpec file);
MessageSpec authLink(const ProcessSpec& process, FileSpec source, FileSpec targetDir, TokenSpec name);
MessageSpec authClone(const ProcessSpec& process, FileSpec source, FileSpec targetDir, TokenSpec name);
MessageSpec authCopyfile(const ProcessSpec& process, FileSpec source, std::optional<FileSpec> targetFile,
                         FileSpec targetDir, TokenSpec name);
}  // namespace msg

// A materialised message: an es_message_t with everything it points to, owned here.
class OwnedMessage {
public:
    explicit OwnedMessage(const MessageSpec& spec);
    OwnedMessage(const OwnedMessage&) = delete;
    OwnedMessage& operator=(const OwnedMessage&) = delete;
    ~OwnedMessage();

    es_message_t& message() { return message_; }
    const es_message_t& message() const { return message_; }
    // Overwrites every byte the message owns with garbage, so that a handler that kept a pointer
    // past its call reads nonsense instead of plausible data.
    void scribble();

private:
    struct Storage;
    std::unique_ptr<Storage> storage_;
    es_message_t message_;
};

// ---------------------------------------------------------------------------------------------
// What a client did

struct MutedProcess {
    audit_token_t token;
    EventSet events;
    bool operator==(const MutedProcess&) const = default;
};

struct MutedPath {
    es_mute_path_type_t type;
    std::string path;
    EventSet events;
    bool operator==(const MutedPath&) const = default;
};

struct ClientSnapshot {
    std::uint64_t id = 0;
    bool deleted = false;
    EventSet subscriptions;
    std::vector<MutedProcess> mutedProcesses;
    std::vector<MutedPath> mutedPaths;  // in the order first made
    bool processMutingInverted = false;
    bool pathMutingInverted = false;
    bool targetPathMutingInverted = false;
    std::uint64_t delivered = 0;
    std::uint64_t mutedDrops = 0;  // messages the client's mutes kept from it
    std::uint64_t cacheClears = 0; // es_clear_cache calls
};

// The fate of one message at one client.
struct HandledReport {
    std::uint64_t clientId = 0;
    enum class Fate { delivered, notSubscribed, muted, dropped } fate = Fate::notSubscribed;
    // Authorisations (delivered ones):
    bool answered = false;        // an accepted answer arrived before the deadline
    bool flagsAnswer = false;     // the answer was es_respond_flags_result
    es_auth_result_t result = ES_AUTH_RESULT_ALLOW;
    std::uint32_t flags = 0;      // flags answers
    bool cacheRequested = false;  // the client asked for caching (the simulations never cache)
    std::uint32_t lateAnswers = 0;
    std::uint32_t duplicateAnswers = 0;
    std::uint32_t wrongKindAnswers = 0;
    // What the kernel applied: the client's answer, or allow when there was none in time.
    bool allowed() const;
    std::uint32_t allowedFlags() const;
    bool delivered() const { return fate == Fate::delivered; }
};

struct Delivery {
    es_event_type_t type = ES_EVENT_TYPE_NOTIFY_EXEC;
    std::vector<HandledReport> clients;  // every client the kernel offered it to
    // The kernel's outcome: denied when any client that got it denied in time.
    bool allowed() const;
    // Open authorisations: the flags all clients allowed (0xFFFFFFFF when none answered).
    std::uint32_t allowedFlags() const;
    // Every client that got this authorisation answered before its deadline.
    bool answeredInTime() const;
    std::size_t deliveredCount() const;
    const HandledReport* forClient(std::uint64_t id) const;
};

// ---------------------------------------------------------------------------------------------
// The in-process kernel

// Client calls the in-process kernel can refuse on request, as a kernel short of resources or
// without the feature does: es_subscribe, es_mute_path_events (muting only) and es_invert_muting.
enum class RefusableCall { subscribe, mutePath, invertMuting };

// The process's kernel: while it lives, es_new_client (and processEsApi()) creates its clients
// here, and only one may exist at a time. A detached kernel is reached only as the EsApi it is,
// handed to the clients that should use it; any number live side by side, next to the process's.
class SimKernel : public EsApi {
public:
    struct Detached {};
    static constexpr Detached detached{};

    SimKernel();
    explicit SimKernel(Detached);
    // A detached kernel whose mach time follows `machClock` (see setMachClock).
    SimKernel(Detached, const clock::Clock& machClock, mach_timebase_info_data_t timebase = {1, 1});
    ~SimKernel() override;
    SimKernel(const SimKernel&) = delete;
    SimKernel& operator=(const SimKernel&) = delete;

    // A client of this kernel (the refusals below apply).
    es_new_client_result_t newClient(es_client_t** client, es_handler_block_t handler) override;
    std::uint64_t machAbsoluteTime() const override;
    mach_timebase_info_data_t machTimebase() const override;

    // Mach time under test control. Every kernel's mach time is its own: the system's monotonic
    // raw clock with the time base {1, 1}, until this makes it follow `machClock` (its raw
    // monotonic nanoseconds) with `timebase`, e.g. {125, 3} as on some hardware: the times and
    // deadlines of its messages, the lateness of its clients' answers and machAbsoluteTime()/
    // machTimebase() of this API. The process's kernel's mach time is also the process's
    // (mach_absolute_time, mach_timebase_info) while it lives. The clock must outlive its use.
    void setMachClock(const clock::Clock& machClock, mach_timebase_info_data_t timebase = {1, 1});

    // es_new_client answers `result` for the next `count` calls (count < 0: until accept()).
    void refuseNewClients(es_new_client_result_t result, int count = -1);
    void acceptNewClients();
    // The next `count` calls of that kind, by any client, return ES_RETURN_ERROR and change
    // nothing (count < 0: until allowCalls()).
    void refuseCalls(RefusableCall call, int count = -1);
    void allowCalls(RefusableCall call);
    // The types this kernel can deliver (every type unless set), as a kernel without some
    // authorisations has them: es_subscribe to any other fails, and canDeliver says so.
    void setDeliverable(const EventSet& types);
    bool canDeliver(es_event_type_t type) const override;
    // Holds every exec, so it has none to stop (false), but remembers what it was asked: the
    // last `armed`, every process named to watch in order, and the number of calls.
    bool stopUnheldExecs(bool armed, const std::vector<std::int32_t>& watched) override;
    struct UnheldStopRequests {
        bool armed = false;
        std::vector<std::int32_t> watched;
        std::uint64_t calls = 0;
    };
    UnheldStopRequests unheldStopRequests() const;

    // Offers the message to every live client and waits until each that got it has handled it.
    Delivery deliver(const MessageSpec& spec);
    // Offers it without waiting; the outcome is in history() once waitIdle() returns.
    void post(const MessageSpec& spec);
    // Waits until every client has handled everything posted. False after `timeoutSeconds`.
    bool waitIdle(double timeoutSeconds = 30.0);

    // Every delivery so far (deliver and post), in order.
    std::vector<Delivery> history() const;
    // True when every authorisation delivered so far was answered before its deadline.
    bool everyAuthorisationAnsweredInTime() const;

    // Clients, live and deleted, in creation order.
    std::vector<ClientSnapshot> clients() const;
    std::vector<ClientSnapshot> liveClients() const;
    // The live clients subscribed to a type.
    std::vector<ClientSnapshot> subscribersOf(es_event_type_t type) const;

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace velko::platform::es
