#pragma once
// The endpoint-security layer over the real Linux kernel, and the extension's choice between it
// and a simulated kernel.
//
// Where the messages come from:
//   - exec, fork and exit: BPF programs on the scheduler's tracepoints with a ring buffer (the
//     new image's executable, working directory and arguments are read in the kernel at the
//     exec, so a process that exits at once is still seen whole). Where BPF cannot load, the
//     process connector, with the facts read from /proc after the event (a process gone by then
//     is reported with what is known of it). Which source runs is logged once.
//   - open, write, close, create, rename and unlink: a fanotify notification group with
//     filesystem marks (see FileEvents.hpp in the backend's sources).
//   - open and exec authorisations: a fanotify permission group of our own, held at most
//     kAuthorisationDeadlineNanos (see Authorisations.hpp in the backend's sources). At most half
//     the descriptor limit are held at once; past it an event is allowed at once and counted
//     ("kernel_auth_unheld_allowed"). A group whose reader meets an error it cannot get past is
//     let go of (everything it held is allowed), logged, counted ("kernel_auth_group_released")
//     and made again a second later.
//
// Every promise of EndpointSecurity.hpp holds (one message at a time per client, in order, on
// the client's own thread; a message valid only while the handler runs; muting and its
// inversion before delivery; readback). A process's file events reach the clients after its
// fork and before its exit.
//
// The facts of a message, where the desktop framework has them and Linux does not:
//   - pid version: the low 32 bits of (start ticks + the number of execs this backend saw the
//     process make), with 0 and 0xFFFFFFFF moved aside. It changes at every exec, as the
//     framework's does; until a process's first exec seen here it is exactly the version /proc
//     gives (proc::pidVersionFromStartTicks), so the start-up scan, this process's own token
//     and the daemon's start times agree with it. The start time itself never changes at exec.
//   - audit token: words as EndpointSecurityTypes.hpp lays them out; the audit user is the real
//     uid, the audit session the session id.
//   - code signing: nothing on Linux signs executables. Signing identifier and team identifier
//     are empty; the platform flag is set for a regular file owned by root, writable by no one
//     else, under /usr, /bin, /sbin or /lib*; the cdhash is the first 20 bytes of the
//     executable's SHA-256 (remembered per device, inode, size and change times), all zero when
//     the file cannot be read, is larger than 1 GiB, or is not read whole within 1 s (counted:
//     "kernel_exec_unidentified_too_large", "kernel_exec_unidentified_too_slow"). The cdhash is
//     the one identity an exec rule can match here. Executables are read off the delivery
//     thread: a message about a process whose executable is being read waits for it, with the
//     messages after it (notifications in the kernel's order; a held event only behind its own
//     process's), so that every message is complete and no identity holds up another process's
//     authorisation.
//   - responsible process: inherited at fork from the parent; a process known only from /proc
//     (older than the backend) is its own.
//   - original parent: the parent at fork; for a process older than the backend, the parent
//     /proc showed when the backend first read it.
//   - session id and terminal: the session and controlling terminal of /proc/PID/stat, read at
//     start-up and at exec; a fork's child inherits its parent's.
//   - event time: the kernel's boot-time clock at the event for exec, fork and exit; file
//     events carry no time of their own and get the time they were read.
//   - file events: the acting process is the pid fanotify reports (events of this process are
//     dropped before any work); paths are the directory's, rebuilt from its handle, joined with
//     the entry's name. Events the kernel merged (one file, one process) are given in the order
//     they happen: create, open, write, close, unlink.
//   - an exec's own opens (its executable, a script's interpreter, the program loader: the
//     kernel's exec-opens) are not given as opens: the exec is their record. A real open of the
//     same file by the same process that the kernel merged with an exec-open still in its queue
//     (an interpreter reading the script it was started for, under load) is not given either.
//   - open flags: fanotify does not report them; every open is given as FREAD.
//   - close's "modified": the file was written (a modify event) since it was opened, by the
//     closing process or by another that shares the descriptor; a file opened for writing and
//     closed unwritten is unmodified. What is kept for this is bounded; past the bound a live
//     writer's closes err towards "modified" (see WrittenFiles.hpp in the backend's sources, with
//     the known limits of events the kernel merged).
//   - exec script: the file execve was given when the kernel ran it through its #! line
//     (relative names are resolved against the working directory); the executable is then the
//     interpreter, as /proc/PID/exe shows it. Each interpreter a #! line names (the kernel follows
//     a chain of scripts) comes as an AUTH_EXEC of its own, the target that very file (its
//     identity from the file the kernel opened), with the exec's arguments; the program loader
//     run on a program ("ld.so PROGRAM") comes as an AUTH_EXEC of that program, and a loader an ELF
//     names (PT_INTERP) as an AUTH_EXEC of its own unless it is the system's loader (the one this
//     process runs with), which is the exec's own and is not asked about.
//   - an authorisation's process: its executable's stat is that of the file the process runs
//     (/proc/PID/exe while it waits for the answer), not of whatever its path names here.
//
// Execs no authorisation holds. This kernel has no BPF hook that can fail an exec (no BPF LSM),
// and fanotify holds only an image on a marked filesystem. An exec of any other image by a watched
// process (EsApi::stopUnheldExecs) is stopped by the BPF exec program while armed: the process is
// sent SIGKILL at the exec tracepoint, which the kernel delivers on the way back to user space,
// before the new image's first instruction; its exec notification comes, with
// es_event_exec_t::stopped "unheld_image", and then its exit (killed). Counted:
// "kernel_exec_unheld_stopped". The image is the new executable and the file its first
// instruction lies in (the loader its ELF names runs first). "Any other image": one on a
// filesystem that is not mounted in this
// process's mount namespace (a memfd, which lives on the kernel's internal mount; a filesystem
// mounted in another mount namespace only, such as a tmpfs of an unprivileged user's own), or on
// FUSE. A filesystem of this namespace left unmarked by the choice of filesystems (the listed
// mount points) is that choice's and is not stopped. The kernel follows the watched processes
// itself: a watched process's child is watched from its fork (one that does not fit in the
// kernel's table of 65536 is counted, "kernel_exec_unheld_unwatched", and from then on an exec is
// also stopped when one of the process's 16 nearest ancestors is watched); user space names the
// processes to start from, with their live descendants. The image is judged by where it lies, not
// by what it is: every such exec of a watched process is stopped, allowed program or not.
//
// Filesystems mounted later: the permission group's marks follow the mount table (every local
// filesystem, or the filesystems now at the listed paths), as the file events do.
//
// The open cache (the framework's answer caching; the simulations cache nothing). An open is let
// through by the kernel without a round trip once it was allowed with the cache: every client
// that takes opens either has it muted by its target-path mutes alone (muted whoever acts) or
// answered allow, with every flag, with `cache` set, which a client does only for an open that
// no rule of its can deny, whatever process opens and however. Why a cached open is never one a
// client would have denied:
//   - what was decided is a path: the answers cached depend on nothing but the file's path in
//     this process's mount namespace (not on the process, its tree or tiers, a mode, a breaker
//     or a deadline);
//   - the mark holds for the file (the inode), so the file must have no other path here: it is a
//     regular file with exactly one link, opened through a mount of this namespace whose
//     filesystem is mounted nowhere else in it (checked from the event's own descriptor and the
//     mount table), on a filesystem whose renames and new names are watched;
//   - the cache is dropped whole before an answer could differ: es_clear_cache (the guard calls
//     it for every policy, at once, when it arms and when it disarms), any change of a client
//     that takes opens (subscription, mutes, deletion), any change of the mount table, every
//     rename and every new name on a held filesystem (seen by a notification group of the
//     permission responder's own); the kernel drops a file's mark when it is written or
//     truncated, and when it evicts the inode; an answer to an event read before a drop caches
//     nothing.
// What is left, plainly: rename, link and mount happen without asking us (this kernel cannot hold
// them), so between such a change and the drop that follows it (a wake-up of the responder's
// watch thread, or of the mount watch) an open of a cached file under its new name is not asked
// about. Such an open reads a file that, when cached, anyone could open under a path no rule
// covered, unchanged since by write or truncate (a write through a shared mapping is not reported
// and keeps the mark); without the cache the rename or link that put it there was not asked
// about either. An open through another mount namespace's mount is never cached; a cached file
// opened through one, under a path there that spells like a covered path here, is not asked
// about, but it is not the file that the rule names here (its one name here is uncovered).
//
// Quiet folders and files (file notifications the kernel is told not to make). Every exec on the
// machine opens and closes the program loader, its cache and the C library, and every client that
// takes opens and closes mutes them (the Recorder mutes the libraries' folders and the loader's
// cache by target path). The kernel is told to drop the opens, an exec's own opens and the
// read-only closes of:
//   - the entries of a quiet folder: one that every client taking opens or closes mutes whole for
//     both, by one target-path prefix, without inversion. The mark (evictable, surviving writes)
//     is the folder's, and the kernel applies it to an entry as it is named at each event: an
//     entry moved or linked out of the folder is reported under its new name, one moved in is
//     quiet;
//   - a quiet file: one that every such client mutes by its target path. The mark is the file's
//     (evictable; a write or a truncate ends it) and holds under any name, so the file must have
//     no other name and be unable to get one from anyone but root: a regular file with one link,
//     root's and writable by root alone (with the kernel's protected hard links on, no one else
//     can link it), in a folder that only root can write in (or root's and sticky). A rename of
//     it, or a new link, drops everything when it is read.
// Writes, writing closes, creates, renames and unlinks still come. What else could give a quiet
// entry another path is ruled out when it is told, or drops everything:
//   - its filesystem is mounted once in this mount namespace (a second mount would show it under
//     another path); any change of the mount table drops everything first;
//   - only root can move the folder (a file's folder) or a folder above it (each one's parent is
//     root's and writable by root alone, or root's and sticky with the folder root's); a folder
//     moved anyway drops everything when its rename is read;
//   - any change of a client's open or close subscription, its target-path mutes or their
//     inversion drops everything, after the change: nothing decided before it is told to the
//     kernel afterwards.
// What is left: root moving a quiet file or a folder above a quiet entry, linking a quiet file, or
// mounting its filesystem again, gives it paths no client mutes until the change is read (up to a
// turn of the delivery thread, about 10 ms): opens and read-only closes there meanwhile are not
// reported. Permissions changed later on the folders above are not looked at again.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "velko/platform/EndpointSecurity.hpp"

namespace velko::platform::es {

struct LinuxKernelOptions {
    // Mount points whose filesystems are marked; nullopt: every local filesystem, and those
    // mounted later.
    std::optional<std::vector<std::string>> filesystems;
    // Whether BPF is tried at all; without it the process connector runs (tests of the fallback).
    bool allowBpf = true;
    // How long an open or exec authorisation is held at most (tests shorten it).
    std::uint64_t authorisationDeadlineNanos = kAuthorisationDeadlineNanos;
};

// The real kernel. Its sources start with the first client; a client is refused
// (ES_NEW_CLIENT_RESULT_ERR_NOT_PERMITTED) when no process source can be opened. Open and exec
// authorisations come from a fanotify permission group that exists only while a client
// subscribes to AUTH_OPEN or AUTH_EXEC (see Authorisations.hpp in the backend's sources); every
// one has our own deadline, kAuthorisationDeadlineNanos, after which the backend allows it. The
// other authorisations cannot be subscribed to (canDeliver says so).
class LinuxKernelApi final : public EsApi {
public:
    explicit LinuxKernelApi(LinuxKernelOptions options = {});
    ~LinuxKernelApi() override;
    LinuxKernelApi(const LinuxKernelApi&) = delete;
    LinuxKernelApi& operator=(const LinuxKernelApi&) = delete;

    es_new_client_result_t newClient(es_client_t** client, es_handler_block_t handler) override;
    // The notifications this backend makes, and the open and exec authorisations (no other
    // authorisation: fanotify holds nothing else).
    bool canDeliver(es_event_type_t type) const override;

    // "BPF" or "process connector" once started; empty before or when nothing could start.
    std::string processSourceName() const;
    // Events lost since the start, at any of these stages: the BPF ring buffer was full (counted
    // in the kernel, by kind), the process connector's socket overflowed, the fanotify queue
    // overflowed (it is unlimited: only when the kernel is out of memory), a record could not be
    // read, a file event's folder was gone before its path could be rebuilt, or its acting process
    // was gone before it could be named. A loss is logged once per streak.
    std::uint64_t lostEvents() const;
    // {"kernel_events_lost", lostEvents()} and {"kernel_exec_unread", execs whose new image could
    // not be read: with the process connector, a process gone before /proc was read}; and of
    // those lost, the process events: {"kernel_process_events_lost", all of them}, and by kind
    // where the source can tell (BPF: the ring was full) {"kernel_fork_lost"}, {"kernel_exec_lost"}
    // and {"kernel_exit_lost"}.
    std::vector<std::pair<std::string, std::uint64_t>> lossCounts() const override;
    // With BPF (see "Execs no authorisation holds" above); false with the process connector.
    bool stopUnheldExecs(bool armed, const std::vector<std::int32_t>& watched) override;

    // The permission group's own counts, while one exists: events read from the kernel, files
    // the kernel was told to stop asking about (the open cache), and flushes of that cache.
    struct PermissionCounts {
        std::uint64_t eventsRead = 0;
        std::uint64_t cachedFiles = 0;
        std::uint64_t cacheFlushes = 0;
    };
    std::optional<PermissionCounts> permissionCounts() const;

    // How far the threads that answer the kernel have come, for a watchdog outside them: the
    // delivery thread's turns (it turns at least every 10 ms while it runs) and how long past
    // its deadline the oldest held authorisation is still held (0: none is), which grows only
    // while the thread that allows at the deadline is stuck.
    struct Progress {
        std::uint64_t deliveryTurns = 0;
        std::uint64_t heldPastDeadlineNanos = 0;
    };
    Progress progress() const;

    // Quiet folders and files (see above): folders and files the kernel was told to drop the opens
    // and read-only closes of, and the times they were all forgotten.
    struct QuietFolderCounts {
        std::uint64_t folders = 0;
        std::uint64_t files = 0;
        std::uint64_t flushes = 0;
    };
    QuietFolderCounts quietFolderCounts() const;

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

// Lets go of every open and exec the real kernel's backend holds in this process, at once (the
// kernel allows them), for the handler of a fatal signal: async-signal-safe, nothing is answered
// after it, and only for a process about to end. While the backend holds anything the process is
// not dumpable, so that no core dump (which keeps the process's descriptors open until it is
// written, and waits for ever when it is due on a held filesystem) ever holds the machine's opens.
void releaseHeldAuthorisationsNow() noexcept;

// The extension's kernel, as its root-owned files under /etc/velko choose it.
struct KernelChoice {
    // The simulated kernel's channel, when the simulation file names one.
    std::optional<std::string> simulatedKernelChannel;
    LinuxKernelOptions options;
    // Why a file was not taken (not owned by root, writable by others, unreadable, malformed).
    std::vector<std::string> notes;
};

inline constexpr const char* kSimulatedKernelFile = "/etc/velko/es-simulated-kernel";
inline constexpr const char* kWatchedFilesystemsFile = "/etc/velko/es-watched-filesystems";

// Reads the two files:
//   es-simulated-kernel: one line, the absolute path of the simulated kernel's channel socket
//     (tools/sim-kernel). Absent: the real kernel.
//   es-watched-filesystems: mount points, one absolute path a line; empty lines and lines
//     starting with '#' are skipped. Absent: every local filesystem.
// A file is taken only when it is a regular file owned by `owner` (root) that neither its group
// nor others can write; otherwise it is ignored, with a note.
KernelChoice readKernelChoice(const std::string& simulatedKernelFile = kSimulatedKernelFile,
                              const std::string& watchedFilesystemsFile = kWatchedFilesystemsFile, uid_t owner = 0);

}  // namespace velko::platform::es
