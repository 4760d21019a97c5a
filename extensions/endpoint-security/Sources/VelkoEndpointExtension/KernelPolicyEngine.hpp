#pragma once
// The file policy engine: holds the installed file policy and answers every file authorisation
// of the file guard. It never blocks: every doubt ends in an allow that is counted. The decision
// path allocates nothing; arrays are built outside the kernel state lock.
#include <sys/stat.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "KernelRuleSet.hpp"
#include "KernelStateLock.hpp"
#include "TrackedPIDSet.hpp"

namespace velko::endpoint {

// Whether an executable path names one of the product's own programs (Unicode lowering).
bool isVelkoOwnBinary(std::string_view path);
// The same rule on raw bytes, without allocating, for the authorisation paths.
bool isVelkoOwnBinaryBytes(const char* path, std::size_t len);
// The name after a bin directory: "velko", or at least 6 bytes beginning with "velko-" (ASCII
// letters compared without case), and no "/".
bool kernelIsVelkoBinaryName(const char* name, std::size_t len);

// The facts of an executable file that decide whether it can really be ours: a copy or a hard
// link placed by someone else must not inherit the product's exemption, and neither may a file
// that only has one of our paths in some other mount namespace.
struct ExecutableFileFacts {
    std::uint32_t uid = 0;
    std::uint32_t mode = 0;   // st_mode
    std::uint64_t nlink = 0;
    std::uint64_t dev = 0;  // the file itself: device and inode
    std::uint64_t ino = 0;
};
// The facts of a stat.
ExecutableFileFacts executableFileFactsOf(const struct stat& st);
// Owned by root, writable by neither group nor others, exactly one link.
bool isTrustedExecutableFile(const ExecutableFileFacts& facts);
// Ours: the path names one of our programs, the file installed at that path (as this process's
// own mount namespace has it: `installed`) is trusted, and the running image (`running`, the
// file the process really executes) is that very file, by device and inode. The path alone, as
// the process sees it, proves nothing: any user can mount a folder of its own over it in a
// namespace of its own. Allocation-free.
bool isVelkoOwnExecutable(const char* path, std::size_t len, const ExecutableFileFacts& running,
                          const std::optional<ExecutableFileFacts>& installed);
// The facts of the file installed at a path in this process's own mount namespace (following
// symbolic links, as exec does), or nothing; allocation-free (paths of at most 4096 bytes).
std::optional<ExecutableFileFacts> installedFileFacts(const char* path, std::size_t len);
// The stat facts of a path (following symbolic links, as exec does), or nothing.
std::optional<ExecutableFileFacts> executableFileFacts(const std::string& path);
// For callers without a message: the path test, then the file found at the path.
bool isVelkoOwnBinaryFile(const std::string& path);

enum class KernelArmReason : std::uint8_t {
    armed,
    killSwitch,
    noPolicy,
    allRulesRefused,
    stalePolicy,
    subscribeFailed,
    muteInversionUnavailable,
    tooManyClients,
    latencyBreaker,
    notGatedOn,
    selectorApplyFailed,
    esUnavailable,
};
std::string_view kernelArmReasonRaw(KernelArmReason reason);
std::optional<KernelArmReason> kernelArmReasonFromRaw(std::string_view raw);

struct KernelAuthCounters {
    std::uint64_t decisions = 0;
    std::uint64_t denies = 0;
    std::uint64_t allowOnDoubt = 0;
    std::uint64_t allowUntracked = 0;
    std::uint64_t shadowWouldDeny = 0;
    std::uint64_t slowDecisions = 0;
    std::uint64_t maxDecisionNanos = 0;
    std::uint64_t failedResponses = 0;
    std::uint64_t policyFramesRejected = 0;
    bool operator==(const KernelAuthCounters&) const = default;
};

struct KernelAuthStatus {
    bool armed = false;
    KernelArmReason reason = KernelArmReason::noPolicy;
    std::string mode = "none";
    bool enforcing = false;
    std::uint64_t serial = 0;
    std::uint64_t generation = 0;
    std::vector<std::string> events;
    std::int64_t selectors = 0;
    std::int64_t rules = 0;
    std::int64_t refused = 0;
    KernelAuthCounters counters;
    std::optional<std::string> execJSON;

    // The heartbeat's "auth" object.
    std::string json() const;
};

struct KernelDecision {
    // Which step of the decision answered.
    enum class Case : std::uint8_t {
        ownProcess,
        killSwitch,
        notArmed,
        noPolicy,
        noPatterns,
        stalePolicy,
        eventNotGuarded,
        deadlineTooClose,
        noPath,
        noMatch,
        untracked,
        shadowWouldDeny,
        enforcedDeny,
    };
    bool allow = true;
    Case why = Case::noPolicy;
    std::int32_t ruleIndex = -1;  // the rule that matched, -1 when none
    // No rule of the installed policy names the event's paths for this event: the answer is the
    // same for every process, in every mode, tracked or not, while this policy stays (the file
    // guard lets the kernel cache such an open). Only the first no-match step sets it: the later
    // one depends on the process's tiers.
    bool anyProcess = false;
    bool operator==(const KernelDecision&) const = default;
};

class KernelPolicyEngine final {
public:
    static constexpr std::uint64_t kDeadlineMarginNanos = 200'000'000;
    static constexpr std::uint64_t kSlowDecisionNanos = 1'000'000;
    static constexpr std::uint64_t kBreakerWindowNanos = 10'000'000'000;
    static constexpr std::int64_t kBreakerSlowCount = 50;
    static constexpr std::size_t kMaxPathBytes = 4096;

    struct Stamp {
        std::uint64_t generation = 0;
        std::uint64_t serial = 0;
    };
    struct State {
        KernelRuleSetRef set;
        bool killed = false;
        bool breakerTripped = false;
        std::optional<KernelArmReason> externalReason;
        KernelAuthCounters counters;
        std::vector<std::uint64_t> denyByRule;
        std::vector<std::uint64_t> untrackedByRule;
        std::vector<std::uint64_t> shadowByRule;
        std::uint64_t windowStartNanos = 0;
        std::int64_t windowSlow = 0;
        std::optional<Stamp> policyStamp;
    };

    KernelPolicyEngine(TrackedPIDSet& trackedPIDs, std::vector<std::int32_t> velkoPIDs);

    // Installs a compiled set, or clears the policy with null.
    void install(KernelRuleSetRef set);
    void setKilled(bool killed);
    bool isKilled();
    void setExternalReason(std::optional<KernelArmReason> reason);
    void noteFailedResponse();
    void noteRejectedPolicyFrame();

    // The installed set and the kill-switch flag, read in one critical section.
    std::pair<KernelRuleSetRef, bool> policyAndKilled();
    KernelRuleSetRef installedSet();

    // The product's own pids; replaced whole by the file guard. Has its own lock.
    void setVelkoPIDs(std::vector<std::int32_t> pids);
    bool isVelkoPID(std::int32_t pid) const;
    // Whether a process's running image (its executable's facts from the kernel's message) is
    // the product's program installed at the path the message names (isVelkoOwnExecutable),
    // the installed file looked up with `installedFile` (this namespace's file at the path;
    // tests hand in their own, before any guard arms). Used by both guards.
    using InstalledFileLookup = std::optional<ExecutableFileFacts> (*)(const char* path, std::size_t len);
    void setInstalledFileLookup(InstalledFileLookup lookup) { installedFile_ = lookup; }
    bool isVelkoRunningExecutable(const char* path, std::size_t len, const ExecutableFileFacts& running) const {
        if (!isVelkoOwnBinaryBytes(path, len) || !isTrustedExecutableFile(running)) return false;
        return isVelkoOwnExecutable(path, len, running, installedFile_(path, len));
    }

    KernelAuthStatus status(std::optional<std::uint64_t> nowNanos = std::nullopt);

    KernelDecision decide(KernelEvent event, const char* path, std::size_t pathLen, const char* secondPath,
                          std::size_t secondPathLen, std::int32_t pid, std::int32_t ppid, bool isVelkoSelf,
                          std::uint64_t nowNanos, std::uint64_t deadlineRemainingNanos, std::uint32_t pidVersion,
                          std::uint32_t ppidVersion, std::int32_t originalPPID, std::uint64_t startUs);

    // Records one decision's latency; true exactly when this call trips the breaker.
    bool recordLatency(std::uint64_t nanos, std::uint64_t nowNanos);

    // A zeroed array of per-rule counters (audited: never under a kernel state lock).
    static std::vector<std::uint64_t> makeRuleCounters(std::size_t count);

    // Read-only look at the state, for inspection in tests.
    template <typename Body>
    decltype(auto) withState(Body&& body) {
        return state_.withLock([&](State& s) { return body(static_cast<const State&>(s)); });
    }

private:
    KernelStateLock<State> state_;
    TrackedPIDSet& trackedPIDs_;
    InstalledFileLookup installedFile_ = installedFileFacts;
    mutable std::mutex velkoMutex_;
    std::vector<std::int32_t> velkoPIDs_;  // sorted
};

}  // namespace velko::endpoint
