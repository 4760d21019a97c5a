#pragma once
// Process events as the process sources report them, and the interface of a source. Two
// sources exist: BPF programs with a ring buffer (facts read in the kernel at the event) and the
// process connector with /proc (facts read afterwards, when the process still exists).
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace velko::platform::es::linuxkernel {

struct Credentials {
    uid_t uid = 0;
    gid_t gid = 0;
    uid_t euid = 0;
    gid_t egid = 0;
};

// Times are the kernel's boot-time clock in nanoseconds (CLOCK_BOOTTIME); start times are
// start ticks as /proc/PID/stat gives them, so that every source names an image alike.
struct ForkEvent {
    pid_t parent = 0;  // the process that forked
    pid_t child = 0;
    pid_t childPpid = 0;  // the child's parent: the forking process, or its parent with CLONE_PARENT
    std::uint64_t childStartTicks = 0;
    Credentials cred;
    std::uint64_t timeNs = 0;
};

struct ExecEvent {
    pid_t pid = 0;
    std::uint64_t startTicks = 0;
    Credentials cred;  // after the exec (set-id images change them)
    std::optional<pid_t> ppid;
    std::optional<pid_t> sessionId;
    std::string executable;  // the new image's executable, absolute; empty when unknown
    std::string cwd;         // empty when unknown
    std::optional<std::string> script;  // the script a #! line ran, as execve was given it
    std::vector<std::string> args;
    bool truncated = false;  // a path or the arguments did not fit whole
    bool stopped = false;    // killed before the new image ran (see ProcessSource::stopUnheldExecs)
    std::uint64_t timeNs = 0;
};

struct ExitEvent {
    pid_t pid = 0;
    std::uint64_t startTicks = 0;  // 0 when the source does not know it
    int status = 0;                // wait status
    std::uint64_t timeNs = 0;
};

// Process events lost since a source opened, by what was lost. `total` holds them all; a source
// that cannot tell what it lost (a socket that overflowed) counts it in `total` alone.
struct ProcessLosses {
    std::uint64_t forks = 0;
    std::uint64_t execs = 0;
    std::uint64_t exits = 0;
    std::uint64_t total = 0;
};

using ProcessEvent = std::variant<ForkEvent, ExecEvent, ExitEvent>;
using ProcessEventSink = std::function<void(ProcessEvent&&)>;

class ProcessSource {
public:
    virtual ~ProcessSource() = default;
    // How the source is named in the log: "BPF" or "process connector".
    virtual const char* name() const = 0;
    // Readable when events are waiting.
    virtual int pollFd() const = 0;
    // Hands every event that is ready to `sink`, in the order the kernel produced them.
    virtual void drain(const ProcessEventSink& sink) = 0;
    // Events the kernel or the source could not hand over, since the source opened.
    virtual std::uint64_t lost() const = 0;
    // The same, by kind where the source knows it.
    virtual ProcessLosses losses() const { return ProcessLosses{0, 0, 0, lost()}; }

    // Execs no authorisation holds, stopped in the kernel (BPF only; the others can do none of
    // this and say so). While armed, a watched process (one named to watch(), or started by one
    // since) whose exec loads an image on a filesystem outside the judged ones is killed before
    // the new image's first instruction, and its exec event says so (ExecEvent::stopped).
    virtual bool canStopUnheldExecs() const { return false; }
    virtual void stopUnheldExecs(bool /*armed*/) {}
    // Watches the process `pid` that started at `startTicks`, from now until it ends.
    virtual void watch(pid_t /*pid*/, std::uint64_t /*startTicks*/) {}
    // The filesystems (device numbers as stat gives them) whose execs are held or left alone.
    virtual void setJudgedFilesystems(const std::vector<std::uint64_t>& /*devices*/) {}
    struct UnheldCounts {
        std::uint64_t stopped = 0;    // execs killed
        std::uint64_t unwatched = 0;  // children of watched processes that could not be watched
    };
    virtual UnheldCounts unheldCounts() const { return {}; }
};

// The BPF source; nullptr with the reason in `why` when the programs cannot load or attach.
// `ringBytes`, when not 0, sizes the ring buffer instead of the programs' own 16 MiB (a power of
// two, a multiple of the page size).
std::unique_ptr<ProcessSource> openBpfProcessSource(std::string& why, std::uint32_t ringBytes = 0);
// Reads one record of the BPF programs' ring buffer, `size` bytes as received, and hands its event
// to `sink`. False, with nothing handed, for a malformed record: shorter than its kind's fixed
// part, of no known kind, or with a length beyond its bound or lengths that do not add up to
// `size`.
bool readBpfProcessRecord(const void* record, std::size_t size, const ProcessEventSink& sink);
// The process connector; nullptr with the reason in `why` when it cannot be joined.
std::unique_ptr<ProcessSource> openConnectorProcessSource(std::string& why);

// Nanoseconds of CLOCK_BOOTTIME to start ticks, as /proc/PID/stat counts them.
std::uint64_t startTicksFromBootNanos(std::uint64_t nanos);

}  // namespace velko::platform::es::linuxkernel
