#pragma once
// The kernel's open and exec permission events (a fanotify group of class FAN_CLASS_CONTENT with
// FAN_OPEN_PERM and FAN_OPEN_EXEC_PERM filesystem marks), held until answered and never longer
// than our own deadline: the kernel would wait for ever.
//
// Threads and what each may do:
//   - the answering thread reads the group. It allows this process's own events before any other
//     work, allows at once (counted) every event past the bound of events held at once
//     (heldBound()), and hands every other event on. It never stops while the marks stand: an
//     error it cannot get past lets go of the group (released()). It never opens a file on a marked filesystem, never
//     logs and never waits on a lock that a logging or spooling thread can take: its only lock is
//     the held-event queue's, which only the watchdog and the fact threads share, each for a push
//     or a pop;
//   - the watchdog allows every event still unanswered at its deadline, whatever the other threads
//     do, and counts it;
//   - two fact threads (opens, execs) read each event's facts from its own descriptor and from
//     /proc (the path through /proc/self/fd, the stat, an exec's caller and arguments), answer an
//     exec's own opens themselves, and hand the rest to the sink.
//
// One exec raises an exec-open of the named file, then of a script's interpreter and of the
// program loader, each followed by an open of the same file. Only the named file's exec-open goes
// to the sink as an exec, and so does each interpreter a "#!" line names (the kernel follows a
// chain of scripts), as an exec of that program (ExecRequest::chained), and any file an ELF names
// as its loader (PT_INTERP) that is not the system's loader (the one this process runs with); the
// system loader's exec-open is the exec's own and is allowed here. The group reports the thread of each event
// (FAN_REPORT_TID), and the open that the kernel makes right after an allowed exec-open is the exec's own only when it
// is the very next event of that thread, of the same file, while that thread is still in the same exec call: the
// allowance (a token) belongs to that exec alone. Any other event of the thread ends it, and so does the exec's end,
// whether it succeeds or fails; no other thread can ever take it.
//
// Destroying the responder (disarming) releases every held event at once: the group's descriptor
// is closed, and the kernel allows what it held. When this process dies, the kernel does the same;
// a fatal signal's handler can do it first (releaseEveryGroupNow). While a responder exists the
// process is not dumpable (PR_SET_DUMPABLE 0): a core dump would keep the group, and everything it
// holds, for the whole dump, and a core due on a held filesystem would never be written.
//
// Filesystems mounted later: the mount table of this process's namespace signals every change;
// the paths to mark (Options::filesystemsNow, else Options::filesystems) are marked again then,
// so that a filesystem mounted since at one of them is held too. A filesystem mounted only in
// another namespace is marked when its holder hands it in (markForeignFilesystem).
//
// Other namespaces' mounts: an event's file opened through a mount that is not one of this
// namespace's (a bind mount an agent made in a namespace of its own) is named as this namespace
// names it (HeldEvent::path), found again by its file handle through a mount here of the same
// filesystem; a file of a filesystem mounted nowhere here keeps the path its opener's namespace
// gives it.
//
// The open cache. An allowed open answered with `ignoreOpens` puts an evictable ignore mark for
// FAN_OPEN_PERM (never FAN_OPEN_EXEC_PERM: every exec is still held) on the file, so that the
// kernel stops asking about opens of it, only when all of these hold:
//   - it is a regular file with exactly one link (statx of the event's own descriptor);
//   - it was opened through a mount of this process's mount namespace whose filesystem is mounted
//     nowhere else in the namespace (no bind mount, no second mount), and the name watch marks
//     that filesystem: the path the answer was given for is then the file's only path here;
//   - no flush came since the event was read (each flush starts a new epoch).
// The kernel ends a mark when the file is written or truncated (no FAN_MARK_IGNORED_SURV_MODIFY)
// and when it evicts the inode. An exec of a cached file leaves no token for its own open (the
// kernel does not ask about it), so that no later open of the file by that process passes as the
// exec's own. At most 65,536 files are remembered as cached; beyond, the cache is flushed.
// Everything cached is flushed (every inode mark of the group) by
// flushIgnoreMarks, on every rename and every new name (a create, which is how a link shows) on
// a marked filesystem, seen by a notification group of the responder's own (FAN_CREATE,
// FAN_MOVED_TO; a new folder alone is left), and on every change of the mount table. What is
// left: the kernel renames, links and mounts without asking (this kernel cannot hold them), so
// between such a change and the flush, which follows it within a thread's wake-up, an open of the
// file under its new name is not asked about.
#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace velko::platform::es::permission {

class Group;

// What an exec's caller asked for, read from its memory while it waits in execve or execveat.
struct ExecRequest {
    pid_t tid = 0;                   // the calling thread
    std::vector<std::string> argv;   // the new arguments, argument 0 included
    bool argvTruncated = false;      // cut at kMaxArgvBytes or kMaxArgs
    std::optional<std::string> interpreter;  // a script's interpreter (its "#!" line), as written
    // A later image of the same exec: the interpreter a script's "#!" line named, or a loader an
    // ELF named that is not the system's (the kernel's exec-open of it), judged as a program of
    // its own; the event's file is that image.
    bool chained = false;
    // The program loader run on a program ("ld.so PROGRAM ..."): the program, as the caller named
    // it; the exec is judged as that program's (HeldEvent::imageFd is its file).
    std::optional<std::string> loadedProgram;
};

// One held event. The facts stay valid until the holder lets go of the event; its descriptor is
// closed as soon as it is answered (by anyone), unless it is borrowed then, when the borrower's
// return closes it. Answer at most once: later answers, and answers at or after the deadline,
// change nothing and return false.
class HeldEvent {
public:
    enum class Kind { open, exec };

    // `tid`: the thread the kernel names (the group reports threads).
    HeldEvent(std::shared_ptr<Group> group, Kind kind, int fd, pid_t tid, std::uint64_t readNanos,
              std::uint64_t deadlineNanos);
    ~HeldEvent();
    HeldEvent(const HeldEvent&) = delete;
    HeldEvent& operator=(const HeldEvent&) = delete;

    Kind kind() const { return kind_; }
    // The descriptor while the event is unanswered (-1 once it is closed). A thread that reads it
    // after handing the event on borrows it, so that no answer closes it meanwhile.
    int fd() const { return fd_.load(std::memory_order_acquire); }
    bool borrowFd() const;
    void returnFd() const;
    // Runs `use` with the descriptor borrowed (-1 when it is closed already). The image's
    // descriptor (imageFd) is borrowed with it.
    template <typename F>
    auto withFd(F&& use) const {
        const bool open = borrowFd();
        struct Return {
            const HeldEvent* event;
            bool open;
            ~Return() {
                if (open) event->returnFd();
            }
        } back{this, open};
        return use(open ? fd() : -1);
    }
    // The acting thread, and its process (found with the facts; the thread until then).
    pid_t tid() const { return tid_; }
    pid_t pid() const { return pid_; }
    // Raw monotonic nanoseconds: when the event was read, and its deadline.
    std::uint64_t readNanos() const { return readNanos_; }
    std::uint64_t deadlineNanos() const { return deadlineNanos_; }

    // Facts, filled by the fact thread before the sink sees the event. The path is this mount
    // namespace's name of the file where a mount here reaches it (see "Other namespaces' mounts").
    const std::string& path() const { return path_; }
    const struct stat& stat() const { return stat_; }
    const std::optional<ExecRequest>& exec() const { return exec_; }
    // The file the acting process runs, as the kernel has it (/proc/PID/exe while the process
    // waits for the answer), whatever path names it in any namespace; all zero when unknown.
    const struct stat& runningImage() const { return runningImage_; }
    // The file of the image an exec runs when it is not the event's own file, opened by the
    // responder as the caller would find it: a script's interpreter, or the program a loader run
    // explicitly loads (ExecRequest::loadedProgram); -1 when there is none or it cannot be opened.
    // Closed with the event's descriptor (borrowed with it), and `imageStat` its stat then.
    int imageFd() const { return imageFd_.load(std::memory_order_acquire); }
    const struct stat& imageStat() const { return imageStat_; }

    // Answers the kernel: true when this answer was the one given. `ignoreOpens` (allows only)
    // asks the kernel to stop asking about opens of this file (the open cache, above), for a file
    // no answer can deny, whoever opens it and however; the responder adds its own conditions.
    bool answer(bool allow, bool ignoreOpens = false);
    bool answered() const { return claimed_.load(std::memory_order_acquire); }
    bool allowed() const { return allowed_.load(std::memory_order_acquire); }

private:
    friend class PermissionResponder;
    friend class Group;
    // The watchdog's answer: allow, counted as given at the deadline.
    bool allowAtDeadline();
    bool give(bool allow, bool ignoreOpens, bool byWatchdog);

    void closeFdLocked() const;
    // Gives the event its image's descriptor (the fact thread, with the descriptor borrowed): false,
    // and closed at once, when the event's own is closed already or it cannot be read.
    bool setImageFd(int fd);

    std::shared_ptr<Group> group_;
    const Kind kind_;
    mutable std::atomic<int> fd_;
    mutable std::mutex fdMu_;  // the borrowers and the closing of the descriptors
    mutable int borrowers_ = 0;
    mutable bool closeDue_ = false;
    const pid_t tid_;
    pid_t pid_;
    const std::uint64_t readNanos_;
    const std::uint64_t deadlineNanos_;
    std::atomic<bool> claimed_{false};
    std::atomic<bool> allowed_{false};
    std::string path_;
    struct stat stat_ {};
    std::optional<ExecRequest> exec_;
    struct stat runningImage_ {};
    mutable std::atomic<int> imageFd_{-1};
    struct stat imageStat_ {};
    std::atomic<pid_t> execTid_{0};  // a named exec's calling thread, once known
    std::string execCall_;           // an exec's system-call line, read before it is answered
    const std::uint64_t cacheEpoch_;  // the open cache's epoch when the event was read
};

class PermissionResponder {
public:
    static constexpr std::size_t kMaxArgs = 4096;
    static constexpr std::size_t kMaxArgvBytes = 256 * 1024;

    struct Options {
        // A path on each filesystem to mark (the whole filesystem is marked).
        std::vector<std::string> filesystems;
        // The paths to mark whenever the mount table changes; unset: `filesystems` again.
        std::function<std::vector<std::string>()> filesystemsNow;
        bool opens = false;  // FAN_OPEN_PERM
        bool execs = false;  // FAN_OPEN_EXEC_PERM (with opens, also to know an exec's own opens)
        std::uint64_t deadlineNanos = 5'000'000'000ull;
    };

    struct Counters {
        std::uint64_t events = 0;          // permission events read
        std::uint64_t ownProcess = 0;      // this process's, allowed at once
        std::uint64_t execOwnOpens = 0;    // an exec's own opens and exec-opens, allowed here
        std::uint64_t delivered = 0;       // handed to the sink
        std::uint64_t denied = 0;          // answered deny
        std::uint64_t deadlineAllowed = 0; // allowed by the watchdog at the deadline
        std::uint64_t answerFailures = 0;  // the kernel refused an answer
        std::uint64_t ignoreMarks = 0;     // files the kernel was told to stop asking about
        std::uint64_t cacheFlushes = 0;    // times every such file was forgotten
        std::uint64_t unheldAllowed = 0;   // allowed at once: already as many held as is bounded
        std::uint64_t readErrors = 0;      // reads of the group that failed (not EAGAIN or EINTR)
    };

    // Called on a fact thread with each event that is neither ours nor an exec's own. The sink
    // answers it (now or later, on any thread) and lets go of it when done.
    using Sink = std::function<void(std::shared_ptr<HeldEvent>)>;

    // Creates the group, marks the filesystems and starts the threads. Nothing, with `error`
    // set, when the kernel refuses the group or no filesystem could be marked.
    static std::unique_ptr<PermissionResponder> start(const Options& options, Sink sink, std::string* error = nullptr);
    ~PermissionResponder();
    PermissionResponder(const PermissionResponder&) = delete;
    PermissionResponder& operator=(const PermissionResponder&) = delete;

    Counters counters() const;
    // The deadline (CLOCK_MONOTONIC_RAW nanoseconds) of the oldest event the deadline thread has
    // not yet let go of; 0 when none is held. Far behind the clock: that thread is stuck.
    std::uint64_t oldestHeldDeadlineNanos() const;
    // The filesystems that were marked (one path each, later ones included) and those refused
    // at the start (with the reason).
    std::vector<std::string> marked() const;
    std::vector<std::string> refused() const;
    // Why the group was let go of, once it was: a read error the reader could not get past. The
    // group's descriptor is closed then, so the kernel lets go of everything it held and asks
    // nothing more (as when this process dies); the holder makes a new one.
    std::optional<std::string> released() const;
    // At most this many events are held at once (unanswered, each an open descriptor; an exec's
    // image descriptor, HeldEvent::imageFd, counts as one more): half the soft limit of
    // descriptors, read at every read of the group, between kMinHeld and kMaxHeld. An event past
    // it is allowed at once, and counted.
    static constexpr std::size_t kMinHeld = 16;
    static constexpr std::size_t kMaxHeld = 16384;
    static std::size_t heldBound();
    // Whether opens may be cached at all (the name watch and the mount table are read).
    bool cachesOpens() const;
    // Forgets every file the kernel was told to stop asking about; ignore marks asked for by
    // events read before this are refused.
    void flushIgnoreMarks();
    // Marks the filesystem of `folder` (a folder open on it, O_RDONLY), mounted in another mount
    // namespace, like those marked here: `marked` then. `known`, and left alone, when it is
    // mounted in this namespace (marked or not as the paths to mark say: never through another
    // namespace's mount) or marked already; `refused` when the kernel refuses the mark or
    // kMaxForeignFilesystems are marked so. The responder keeps its own copy of the descriptor
    // (the filesystem's marks change through it), which keeps that mount busy while it lives.
    enum class ForeignMark { marked, known, refused };
    static constexpr std::size_t kMaxForeignFilesystems = 1024;
    ForeignMark markForeignFilesystem(int folder);
    // Such a filesystem is mounted in no watched namespace any more: its marks and descriptor go.
    void forgetForeignFilesystem(dev_t device);
    // Changes what is held and handed to the sink without a new group (nothing held is let go
    // of): the open marks are added or removed on the marked filesystems. False when a mark was
    // refused.
    bool setDelivery(bool opens, bool execs);

    // Lets go of every group of this process at once (the kernel allows what each held), for a
    // fatal signal's handler: async-signal-safe, and the responders' threads answer nothing
    // after it. Only for a process about to end.
    static void releaseEveryGroupNow() noexcept;

    struct Impl;

private:
    explicit PermissionResponder(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// The pieces of reading an exec's request, exposed for their tests.
namespace execread {
// The system-call line of a thread blocked in execve or execveat (/proc/PID/task/TID/syscall):
// the call number and its six arguments. Nothing when it is in another call or not blocked.
struct SyscallLine {
    long number = -1;
    std::uint64_t args[6] = {};
    std::string text;  // the whole line, to tell one call from another
};
std::optional<SyscallLine> parseSyscallLine(const std::string& text);
bool isExecCall(long number);
// The thread of `pid` that waits in an exec (the main thread first).
std::optional<std::pair<pid_t, SyscallLine>> findExecCaller(pid_t pid);
// A zero-terminated string at `address` in the process's memory, at most `max` bytes.
std::optional<std::string> readString(pid_t pid, std::uint64_t address, std::size_t max, bool* truncated = nullptr);
// The argument vector at `address`, within the responder's limits.
std::optional<std::vector<std::string>> readArgv(pid_t pid, std::uint64_t address, bool* truncated);
// The interpreter a script names on its first line ("#!"), read from its descriptor.
std::optional<std::string> scriptInterpreter(int fd);
// The program loader an ELF executable names (PT_INTERP), read from its descriptor.
std::optional<std::string> elfInterpreter(int fd);
}  // namespace execread

}  // namespace velko::platform::es::permission
