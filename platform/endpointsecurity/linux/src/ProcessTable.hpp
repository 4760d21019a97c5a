#pragma once
// What the backend knows of every live process: the facts a message carries about it, kept
// current from the process events and read from /proc for processes it has not seen start.
// Used only by the backend's delivery thread.
#include <sys/stat.h>

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "ProcessEvents.hpp"
#include "velko/platform/EsSimulation.hpp"

namespace velko::platform::es::linuxkernel {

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
    // The code-signing stand-ins: read at an exec, and for a process read from /proc on the
    // first message about it (hashing every running executable at start would hold up events).
    bool identified = false;
    bool platformBinary = false;
    std::array<std::uint8_t, ES_CDHASH_LEN> cdhash{};
    std::vector<std::string> args;
    std::string cwd;
};

// The pid version of an image: the low 32 bits of (start ticks + execs seen), with the two
// values that mean "unknown" moved aside as proc::pidVersionFromStartTicks does. Before its
// first exec seen here a process's version is exactly the one /proc gives.
std::uint32_t pidVersionOf(std::uint64_t startTicks, std::uint32_t execs);

// The code-signing stand-ins of one executable: whether it counts as the system's own, and its
// cdhash (the first 20 bytes of the file's SHA-256), remembered per file version.
class ExecutableIdentity {
public:
    struct Identity {
        bool platformBinary = false;
        std::array<std::uint8_t, ES_CDHASH_LEN> cdhash{};
        struct stat stat {};
    };
    // Reads the file at `path` (no symbolic link followed, no blocking open).
    Identity of(const std::string& path);
    // The same from a descriptor of the file (read with pread; the offset is left alone).
    Identity ofDescriptor(int fd, const std::string& path);
    static bool isPlatformBinary(const std::string& path, const struct stat& st);

private:
    struct Key {
        dev_t dev;
        ino_t ino;
        off_t size;
        std::int64_t mtimeNs, ctimeNs;
        auto operator<=>(const Key&) const = default;
    };
    std::map<Key, std::array<std::uint8_t, ES_CDHASH_LEN>> cache_;
    std::vector<Key> order_;
};

class ProcessTable {
public:
    // Fills the table from /proc (every process running now).
    void loadRunning();

    // The facts of a pid, read from /proc when the table does not hold it; nullptr when the
    // process is gone.
    const ProcessFacts* find(pid_t pid);
    const ProcessFacts* known(pid_t pid) const;

    // A fork: the child's facts, inherited from the parent's. Returns the parent's and the
    // child's facts (the parent's as they are now).
    std::pair<ProcessFacts, ProcessFacts> fork(const ForkEvent& event);
    // An exec: the image before it and the image after it. The new image's version moves on.
    std::pair<ProcessFacts, ProcessFacts> exec(const ExecEvent& event);
    // Forgets a process; returns its last facts when it was known.
    std::optional<ProcessFacts> exit(const ExitEvent& event);

    ProcessSpec spec(const ProcessFacts& facts) const;
    // The code-signing stand-ins of executables, remembered per file version.
    ExecutableIdentity& identities() { return identities_; }
    std::size_t size() const { return processes_.size(); }

private:
    std::optional<ProcessFacts> fromProc(pid_t pid);
    void identify(ProcessFacts& facts) const;
    std::uint32_t versionOf(pid_t pid) const;

    // Mutable: spec() fills in an identity on first use.
    mutable std::unordered_map<pid_t, ProcessFacts> processes_;
    mutable ExecutableIdentity identities_;
};

}  // namespace velko::platform::es::linuxkernel
