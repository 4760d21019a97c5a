#pragma once
// The decision core of the exec guard: allow or deny one exec from the installed policy, the
// executing process's place in the tracked process trees and the compiled exec rules. Every doubt
// (no or stale policy, kill switch, close deadline without an identity match, tripped breaker)
// ends in an allow that is counted. Also the deny ring, and the controller that decides whether
// the exec guard's client should run.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "CompiledExecRules.hpp"
#include "KernelPolicyEngine.hpp"
#include "KernelRuleSet.hpp"
#include "KernelStateLock.hpp"
#include "TrackedPIDSet.hpp"

namespace velko::endpoint {

struct ExecCounters {
    std::uint64_t decisions = 0;
    std::uint64_t denies = 0;
    std::uint64_t denyShadow = 0;
    std::uint64_t allowOnDoubt = 0;
    std::uint64_t thinDeadlineAllow = 0;
    std::uint64_t thinDeadlineIdentityDeny = 0;
    std::uint64_t degradedAllow = 0;
    std::uint64_t untrackedMatch = 0;
    std::uint64_t slowTracked = 0;
    std::uint64_t breakerTrips = 0;
    std::uint64_t ancestryAdopt = 0;
    std::uint64_t trackedOverflow = 0;
    std::uint64_t sectionRefused = 0;
    std::uint64_t argvTruncated = 0;
    std::uint64_t denyRingWritten = 0;
    std::uint64_t maxDecisionNanos = 0;
    bool operator==(const ExecCounters&) const = default;
};

enum class ExecAllowReason : std::uint8_t {
    denied = 0,
    ownProcess = 1,
    killSwitch = 2,
    noExecPolicy = 3,
    stalePolicy = 4,
    thinDeadline = 5,
    thinDeadlineIdentity = 6,
    untracked = 7,
    noMatch = 8,
    shadowWouldDeny = 9,
    degraded = 10,
};

struct ExecDecision {
    bool allow = true;
    ExecAllowReason reason = ExecAllowReason::noExecPolicy;
    std::int32_t ruleIndex = -1;
    bool tracked = false;
    std::uint8_t tier = 0;
    std::int32_t rootPID = 0;
    bool argvTruncated = false;
    bool operator==(const ExecDecision&) const = default;
};

enum class ExecWardenState : std::uint8_t { disarmed = 0, shadow = 1, enforce = 2, degraded = 3 };
std::string_view execWardenStateWord(ExecWardenState state);

// The events the exec guard's client subscribes to.
enum class ExecSubscription : std::uint8_t { authExec, notifyFork, notifyExit };
std::string_view execSubscriptionRaw(ExecSubscription subscription);
std::optional<ExecSubscription> execSubscriptionFromRaw(std::string_view raw);

// Deny-class decisions, kept in a fixed ring allocated once; only `written` is reported.
class DenyRing final {
public:
    static constexpr std::size_t kPathBytes = 256;
    struct Slot {
        std::int32_t ruleIndex = -1;
        std::int32_t pid = 0;
        std::uint32_t pidVersion = 0;
        std::int32_t rootPID = 0;
        std::uint8_t tier = 0;
        bool shadow = false;
        bool truncated = false;
        std::uint64_t mono = 0;
        std::int32_t pathLen = 0;
    };
    struct State {
        std::vector<Slot> slots;
        std::vector<std::uint8_t> blob;  // capacity x 256 bytes; slot i owns [i*256, i*256+256)
        std::size_t next = 0;
        std::size_t held = 0;
        std::uint64_t written = 0;
        std::uint64_t overwritten = 0;
    };

    explicit DenyRing(std::size_t capacity);
    std::size_t capacity() const { return capacity_; }
    void write(const ExecDecision& decision, const ExecProcess& process, std::string_view path, std::uint64_t nowNanos);
    std::uint64_t written();

    template <typename Body>
    decltype(auto) withState(Body&& body) {
        return state_.withLock([&](State& s) { return body(static_cast<const State&>(s)); });
    }

private:
    std::size_t capacity_;
    KernelStateLock<State> state_;
};

// Creates and deletes the exec guard's client; implemented by the exec guard.
class ExecClientFactory {
public:
    virtual ~ExecClientFactory() = default;
    virtual bool startClient(const std::vector<ExecSubscription>& subscriptions) = 0;
    virtual void stopClient() = 0;
};

// Arms or disarms the exec client for a policy. Used only on the exec guard's serial thread.
class ExecWardenController final {
public:
    explicit ExecWardenController(ExecClientFactory& factory) : factory_(factory) {}
    // Returns whether the client is running afterwards.
    bool apply(const KernelRuleSetRef& set, bool killed);
    bool running() const { return running_; }
    std::uint64_t startFailures() const { return startFailures_; }

private:
    ExecClientFactory& factory_;
    bool running_ = false;
    std::uint64_t startFailures_ = 0;
};

class ExecPolicyEngine final {
public:
    static constexpr std::size_t kRuleCounters = 512;
    static constexpr std::uint64_t kThinDeadlineNanos = 200'000'000;
    static constexpr std::uint64_t kSlowNanos = 1'000'000;
    static constexpr std::uint64_t kWindowNanos = 10'000'000'000;
    static constexpr std::int64_t kBreakerSlowCount = 50;
    static constexpr std::uint8_t kUnlabelledTier = 4;

    struct State {
        ExecCounters counters;
        std::array<std::uint64_t, kRuleCounters> shadowByRule{};
        std::array<std::uint64_t, kRuleCounters> untrackedByRule{};
        bool breakerTripped = false;
        std::uint64_t windowStart = 0;
        std::int64_t windowSlow = 0;
        bool running = false;
    };

    ExecPolicyEngine(KernelPolicyEngine& kernel, TrackedPIDSet& tracked, DenyRing& ring);

    ExecDecision decide(const ExecProcess& process, const ExecTarget& target, const ExecArgvSource& argv,
                        bool isVelkoSelf, std::uint64_t nowNanos, std::uint64_t deadlineRemainingNanos);
    void afterRespondMatched(const ExecDecision& decision, const ExecProcess& process, const ExecTarget& target,
                             std::uint64_t nowNanos);
    void afterRespondUntracked(const ExecTarget& target);
    // `answeredLate`: the answer reached the kernel after the message's deadline (or not at all):
    // the kernel let the exec run without it. Such a decision counts as slow whatever its
    // measured time (tracked: "exec_slow_tracked"; untracked: towards the breaker).
    bool recordLatency(std::uint64_t nanos, bool tracked, std::uint64_t nowNanos, bool answeredLate = false);

    ExecCounters counters();
    ExecWardenState wardenState();
    // The exec keys of the heartbeat's auth object, each pair preceded by a comma.
    std::string statusFragment();
    void noteSectionRefused();
    void setRunning(bool running);
    void resetBreaker();
    // The untracked-latency breaker has tripped (until resetBreaker()).
    bool breakerTripped();

    template <typename Body>
    decltype(auto) withState(Body&& body) {
        return state_.withLock([&](State& s) { return body(static_cast<const State&>(s)); });
    }

private:
    // The stages of decide() after the checks that allow at once.
    ExecDecision decideOnThinDeadline(const CompiledExecRules& rules, bool enforce, const ExecTarget& target,
                                      const std::optional<TrackedHit>& hit, std::int32_t rootPID);
    ExecDecision decideUntracked(const CompiledExecRules& rules, bool enforce, const ExecTarget& target);
    ExecDecision decideTracked(const CompiledExecRules& rules, bool enforce, const ExecTarget& target,
                               const ExecArgvSource& argv, const TrackedHit& hit, std::int32_t rootPID);
    // Counters are updated under the state's lock; update(counters, state).
    template <typename Update>
    void note(Update&& update);

    KernelStateLock<State> state_;
    KernelPolicyEngine& kernel_;
    TrackedPIDSet& tracked_;
    DenyRing& ring_;
};

}  // namespace velko::endpoint
