#pragma once
// What the backend knows of every live process: the facts a message carries about it, kept
// current from the process events and read from /proc for processes it has not seen start.
// Used only by the backend's delivery thread.
#include <sys/stat.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "ProcessEvents.hpp"
#include "velko/platform/EsSimulation.hpp"

namespace velko::platform::es::linuxkernel {

// The pid version of an image: the low 32 bits of (start ticks + execs seen), with the two
// values that mean "unknown" moved aside as proc::pidVersionFromStartTicks does. Before its
// first exec seen here a process's version is exactly the one /proc gives.
std::uint32_t pidVersionOf(std::uint64_t startTicks, std::uint32_t execs);

// The code-signing stand-ins of executables: whether one counts as the system's own, and its
// cdhash (the first 20 bytes of the file's SHA-256), remembered per file version.
//
// Files are read on the identifier's own threads, never on the thread that asks: a request is
// answered at once when the answer needs no reading (a file version seen before, not a regular
// file, larger than Limits::maxBytes), and otherwise when they have read the file. One thread
// opens and looks up every new request; the other, at the lowest priority, reads the files under
// way a slice at a time, in turn, so that a small file is not kept waiting behind a large one. A file
// larger than maxBytes, or not read whole within maxNanos of its request (its thread busy or the
// file slow), gets no cdhash (all zero, as an unreadable one) and is counted.
class ExecutableIdentity {
public:
    struct Identity {
        bool platformBinary = false;
        std::array<std::uint8_t, ES_CDHASH_LEN> cdhash{};
        struct stat stat {};
    };
    struct Limits {
        std::uint64_t maxBytes = 1ull << 30;
        std::uint64_t maxNanos = 1'000'000'000ull;
        // Requests waiting or being read at once; past it a new one is answered at once, with no
        // cdhash (counted as too slow).
        std::size_t maxUnderWay = 64;
    };
    struct Counts {
        std::uint64_t tooLarge = 0;  // larger than maxBytes
        std::uint64_t tooSlow = 0;   // not read within maxNanos, or too many under way
    };

    // One executable's identity, once done().
    class Request {
    public:
        bool done() const { return done_.load(std::memory_order_acquire); }
        const Identity& identity() const { return identity_; }
        // Raw monotonic nanoseconds after which it is overdue.
        std::uint64_t deadlineNanos() const { return deadline_; }

    private:
        friend class ExecutableIdentity;
        bool finish(Identity id);
        std::atomic<bool> claimed_{false};
        std::atomic<bool> done_{false};
        Identity identity_;
        std::uint64_t deadline_ = 0;
    };

    ExecutableIdentity();
    explicit ExecutableIdentity(Limits limits);
    ~ExecutableIdentity();
    ExecutableIdentity(const ExecutableIdentity&) = delete;
    ExecutableIdentity& operator=(const ExecutableIdentity&) = delete;

    // Called on the identifier's thread after a request is done (empty: nothing is called).
    void setWake(std::function<void()> wake);
    // The executable at `path` (no symbolic link followed, no blocking open).
    std::shared_ptr<Request> identify(const std::string& path);
    // An open file whose stat is `st` (the descriptor is duplicated when it must be read; the
    // caller keeps its own).
    std::shared_ptr<Request> identify(int fd, const struct stat& st, const std::string& path);
    // Ends an overdue request (its thread stuck in a read): no cdhash, counted as too slow.
    void expire(Request& request);
    Counts counts() const;
    // Waits until the request is done (tests).
    static const Identity& wait(const std::shared_ptr<Request>& request);

    static bool isPlatformBinary(const std::string& path, const struct stat& st);

private:
    struct Key {
        dev_t dev;
        ino_t ino;
        off_t size;
        std::int64_t mtimeNs, ctimeNs;
        auto operator<=>(const Key&) const = default;
    };
    struct Job;
    static Key keyOf(const struct stat& st);
    std::shared_ptr<Request> newRequest();
    std::optional<Identity> answerNow(const struct stat& st, const std::string& path);
    void finish(Job& job, const Identity& id);
    void lookUp();
    void read();
    void start(std::unique_ptr<Job> job);
    void toRead(std::unique_ptr<Job> job);
    bool slice(Job& job);

    const Limits limits_;
    mutable std::mutex mu_;  // everything below but the thread's own list of jobs under way
    std::condition_variable wakeLookUp_, wakeReader_;
    std::function<void()> wake_;
    std::deque<std::unique_ptr<Job>> incoming_;  // to be opened and looked up
    std::deque<std::unique_ptr<Job>> toRead_;    // to be read
    std::atomic<bool> toReadWaiting_{false};
    std::size_t underWay_ = 0;
    bool stopping_ = false;
    std::map<Key, std::array<std::uint8_t, ES_CDHASH_LEN>> cache_;
    std::deque<Key> order_;
    Counts counts_;
    std::vector<std::unique_ptr<Job>> reading_;  // the reading thread's own
    std::thread lookUpThread_, readThread_;
};

struct ProcessFacts {
    pid_t pid = 0;
    std::uint64_t startTicks = 0;
    std::uint32_t execs = 0;  // execs this backend saw the process make
    std::uint32_t version = 0;
    Credentials cred;
    pid_t ppid = 0;
    pid_t originalPpid = 0;
    pid_t groupId = 0;
    pid_t sessionId = 0;
    std::optional<std::string> tty;
    pid_t responsiblePid = 0;
    std::uint32_t responsibleVersion = 0;
    std::string executable;
    struct stat executableStat {};
    // The code-signing stand-ins: asked for at an exec, and for a process read from /proc on the
    // first message about it (hashing every running executable at start would hold up events).
    // `identified` once they are filled in; until then `identity` is the request under way.
    bool identified = false;
    std::shared_ptr<ExecutableIdentity::Request> identity;
    bool platformBinary = false;
    std::array<std::uint8_t, ES_CDHASH_LEN> cdhash{};
    std::vector<std::string> args;
    std::string cwd;
};

class ProcessTable {
public:
    // Fills the table from /proc (every process running now).
    void loadRunning();

    // The facts of a pid, read from /proc when the table does not hold it; nullptr when the
    // process is gone.
    const ProcessFacts* find(pid_t pid);
    const ProcessFacts* known(pid_t pid) const;
    // The facts of the process that runs as `pid` now (a live one, such as a process waiting
    // for an answer): an entry whose start time is not the one /proc gives is of an earlier
    // process of the pid whose exit was lost, and is read again from /proc; nullptr when the
    // process is gone. `isCurrent`: whether the table's entry is of the process running now (or
    // none runs as the pid).
    const ProcessFacts* current(pid_t pid);
    bool isCurrent(const ProcessFacts& facts) const;

    // A fork: the child's facts, inherited from the parent's. Returns the parent's and the
    // child's facts (the parent's as they are now).
    std::pair<ProcessFacts, ProcessFacts> fork(const ForkEvent& event);
    // An exec: the image before it and the image after it. The new image's version moves on.
    std::pair<ProcessFacts, ProcessFacts> exec(const ExecEvent& event);
    // Forgets a process; returns its last facts when it was known.
    std::optional<ProcessFacts> exit(const ExitEvent& event);

    // The message's facts of a process: its identity as far as it is known (see identityOf).
    ProcessSpec spec(const ProcessFacts& facts) const;
    // The request for the process's identity, made now when none is under way (and kept with the
    // table's entry of the same image); nullptr when it is known. A message about the process
    // waits until it is done.
    std::shared_ptr<ExecutableIdentity::Request> identityOf(ProcessFacts& facts);
    // The code-signing stand-ins of executables, remembered per file version.
    ExecutableIdentity& identities() { return identities_; }
    std::size_t size() const { return processes_.size(); }

private:
    std::optional<ProcessFacts> fromProc(pid_t pid);
    bool sameImage(const ProcessFacts& a, const ProcessFacts& b) const;
    std::uint32_t versionOf(pid_t pid) const;

    // Mutable: spec() fills in an identity on first use.
    mutable std::unordered_map<pid_t, ProcessFacts> processes_;
    mutable ExecutableIdentity identities_;
};

}  // namespace velko::platform::es::linuxkernel
