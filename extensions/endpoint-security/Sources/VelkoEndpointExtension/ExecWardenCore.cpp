#include "ExecWardenCore.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>

namespace velko::endpoint {

std::string_view execWardenStateWord(ExecWardenState state) {
    switch (state) {
        case ExecWardenState::disarmed: return "disarmed";
        case ExecWardenState::shadow: return "shadow";
        case ExecWardenState::enforce: return "enforce";
        case ExecWardenState::degraded: return "degraded";
    }
    return "disarmed";
}

std::string_view execSubscriptionRaw(ExecSubscription subscription) {
    switch (subscription) {
        case ExecSubscription::authExec: return "AUTH_EXEC";
        case ExecSubscription::notifyFork: return "NOTIFY_FORK";
        case ExecSubscription::notifyExit: return "NOTIFY_EXIT";
    }
    return "AUTH_EXEC";
}

std::optional<ExecSubscription> execSubscriptionFromRaw(std::string_view raw) {
    for (const auto s : {ExecSubscription::authExec, ExecSubscription::notifyFork, ExecSubscription::notifyExit})
        if (execSubscriptionRaw(s) == raw) return s;
    return std::nullopt;
}

// ---- deny ring ----

namespace {
DenyRing::State makeRingState(std::size_t capacity) {
    DenyRing::State s;
    s.slots.assign(capacity, DenyRing::Slot{});
    s.blob.assign(capacity * DenyRing::kPathBytes, 0);
    return s;
}
}  // namespace

DenyRing::DenyRing(std::size_t capacity)
    : capacity_(std::max<std::size_t>(capacity, 1)), state_(makeRingState(std::max<std::size_t>(capacity, 1))) {}

void DenyRing::write(const ExecDecision& decision, const ExecProcess& process, std::string_view path,
                     std::uint64_t nowNanos) {
    const bool hasPath = path.data() != nullptr;
    const std::size_t pathLen = hasPath ? std::min(path.size(), kPathBytes) : 0;
    state_.withLock([&](State& s) {
        const std::size_t i = s.next;
        Slot& slot = s.slots[i];
        slot.ruleIndex = decision.ruleIndex;
        slot.pid = process.pid;
        slot.pidVersion = process.pidVersion;
        slot.rootPID = decision.rootPID;
        slot.tier = decision.tier;
        slot.shadow = decision.allow;
        slot.truncated = decision.argvTruncated;
        slot.mono = nowNanos;
        slot.pathLen = static_cast<std::int32_t>(pathLen);
        if (pathLen > 0) std::memcpy(s.blob.data() + i * kPathBytes, path.data(), pathLen);
        s.next = (i + 1) % capacity_;
        if (s.held == capacity_) ++s.overwritten;
        else ++s.held;
        ++s.written;
    });
}

std::uint64_t DenyRing::written() {
    return state_.withLock([](State& s) { return s.written; });
}

// ---- controller ----

bool ExecWardenController::apply(const KernelRuleSetRef& set, bool killed) {
    const bool armable = !killed && set != nullptr && set->execArmed();
    if (armable) {
        if (running_) return true;
        running_ = factory_.startClient({ExecSubscription::authExec, ExecSubscription::notifyFork,
                                         ExecSubscription::notifyExit});
        if (!running_) ++startFailures_;
        return running_;
    }
    if (running_) {
        factory_.stopClient();
        running_ = false;
    }
    return false;
}

// ---- engine ----

ExecPolicyEngine::ExecPolicyEngine(KernelPolicyEngine& kernel, TrackedPIDSet& tracked, DenyRing& ring)
    : state_(State{}), kernel_(kernel), tracked_(tracked), ring_(ring) {}

namespace {

void countShadowByRule(ExecPolicyEngine::State& s, std::int32_t rule) {
    if (rule >= 0 && static_cast<std::size_t>(rule) < ExecPolicyEngine::kRuleCounters) ++s.shadowByRule[static_cast<std::size_t>(rule)];
}

}  // namespace

template <typename Update>
void ExecPolicyEngine::note(Update&& update) {
    state_.withLock([&](State& s) { update(s.counters, s); });
}

bool ExecPolicyEngine::breakerTripped() {
    return state_.withLock([](State& s) { return s.breakerTripped; });
}

// Our own processes are never judged; after them, every doubt allows: the kill switch, no exec
// policy to apply, a policy past its time-to-live.
ExecDecision ExecPolicyEngine::decide(const ExecProcess& process, const ExecTarget& target,
                                      const ExecArgvSource& argv, bool isVelkoSelf, std::uint64_t nowNanos,
                                      std::uint64_t deadlineRemainingNanos) {
    using R = ExecAllowReason;
    if (isVelkoSelf || kernel_.isVelkoPID(process.pid)) {
        note([](ExecCounters& c, State&) { ++c.decisions; });
        return {true, R::ownProcess};
    }
    const auto [set, killed] = kernel_.policyAndKilled();
    auto doubt = [&](R reason) {
        note([](ExecCounters& c, State&) {
            ++c.decisions;
            ++c.allowOnDoubt;
        });
        return ExecDecision{true, reason};
    };
    if (killed) return doubt(R::killSwitch);
    if (!set || !set->execAuth || !set->exec || set->exec->ruleCount() == 0) return doubt(R::noExecPolicy);
    if (set->isStale(nowNanos)) return doubt(R::stalePolicy);

    const CompiledExecRules& rules = *set->exec;
    const bool enforce = set->execMode == "enforce";
    const auto hit = tracked_.resolve(process, true);
    const std::int32_t rootPID = hit && hit->rootIndex != 0 ? process.pid : 0;
    if (deadlineRemainingNanos < kThinDeadlineNanos) return decideOnThinDeadline(rules, enforce, target, hit, rootPID);
    if (!hit) return decideUntracked(rules, enforce, target);
    return decideTracked(rules, enforce, target, argv, *hit, rootPID);
}

// Too little time left to read the arguments: only identity rules (no argument words) may deny,
// and only for a tracked process.
ExecDecision ExecPolicyEngine::decideOnThinDeadline(const CompiledExecRules& rules, bool enforce,
                                                    const ExecTarget& target, const std::optional<TrackedHit>& hit,
                                                    std::int32_t rootPID) {
    using R = ExecAllowReason;
    auto thinAllow = [](ExecCounters& c, State&) {
        ++c.decisions;
        ++c.allowOnDoubt;
        ++c.thinDeadlineAllow;
    };
    if (!hit) {
        note(thinAllow);
        return {true, R::thinDeadline};
    }
    ExecDecision d{true, R::thinDeadline, -1, true, hit->tier, rootPID, false};
    const std::int32_t m = rules.firstIdentityOnlyMatch(target, hit->tier);
    if (m < 0) {
        note(thinAllow);
        return d;
    }
    d.ruleIndex = m;
    if (enforce && !breakerTripped()) {
        note([](ExecCounters& c, State&) {
            ++c.decisions;
            ++c.denies;
            ++c.thinDeadlineIdentityDeny;
        });
        d.allow = false;
        d.reason = R::thinDeadlineIdentity;
        return d;
    }
    if (enforce) {
        note([](ExecCounters& c, State&) {
            ++c.decisions;
            ++c.allowOnDoubt;
            ++c.degradedAllow;
        });
        d.reason = R::degraded;
        return d;
    }
    note([m](ExecCounters& c, State& s) {
        ++c.decisions;
        ++c.allowOnDoubt;
        ++c.thinDeadlineIdentityDeny;
        countShadowByRule(s, m);
    });
    d.reason = R::thinDeadlineIdentity;
    return d;
}

// A process no tracked tree holds is let through, unless the table overflowed: then the processes
// it could not label are held to the rules of unlabelled trees.
ExecDecision ExecPolicyEngine::decideUntracked(const CompiledExecRules& rules, bool enforce, const ExecTarget& target) {
    using R = ExecAllowReason;
    const bool overflowed = tracked_.withLock([](TrackedPIDSet::State& s) { return s.unlabelledOverflowed; });
    const std::int32_t m = overflowed ? rules.anyBinMatches(target) : -1;
    if (m < 0) {
        note([](ExecCounters& c, State&) { ++c.decisions; });
        return {true, R::untracked};
    }
    if (enforce) {
        note([](ExecCounters& c, State&) {
            ++c.decisions;
            ++c.denies;
        });
        return {false, R::denied, m, false, kUnlabelledTier, 0, false};
    }
    note([m](ExecCounters& c, State& s) {
        ++c.decisions;
        ++c.denyShadow;
        countShadowByRule(s, m);
    });
    return {true, R::shadowWouldDeny, m, false, kUnlabelledTier, 0, false};
}

// A tracked process: the first matching rule of its tier denies (enforce), would deny (shadow), or
// is let through while the latency breaker has tripped (labelled tiers only).
ExecDecision ExecPolicyEngine::decideTracked(const CompiledExecRules& rules, bool enforce, const ExecTarget& target,
                                             const ExecArgvSource& argv, const TrackedHit& hit, std::int32_t rootPID) {
    using R = ExecAllowReason;
    bool truncated = false;
    const std::int32_t m = rules.firstMatch(target, argv, hit.tier, truncated);
    ExecDecision d{true, R::noMatch, m, true, hit.tier, rootPID, truncated};
    const std::uint64_t truncatedCount = truncated ? 1 : 0;
    if (m < 0) {
        note([&](ExecCounters& c, State&) {
            ++c.decisions;
            c.argvTruncated += truncatedCount;
        });
        return d;
    }
    if (enforce && hit.tier != kUnlabelledTier && breakerTripped()) {
        note([&](ExecCounters& c, State&) {
            ++c.decisions;
            ++c.allowOnDoubt;
            ++c.degradedAllow;
            c.argvTruncated += truncatedCount;
        });
        d.reason = R::degraded;
        return d;
    }
    if (enforce) {
        note([&](ExecCounters& c, State&) {
            ++c.decisions;
            ++c.denies;
            c.argvTruncated += truncatedCount;
        });
        d.allow = false;
        d.reason = R::denied;
        return d;
    }
    note([&](ExecCounters& c, State& s) {
        ++c.decisions;
        ++c.denyShadow;
        c.argvTruncated += truncatedCount;
        countShadowByRule(s, m);
    });
    d.reason = R::shadowWouldDeny;
    return d;
}

void ExecPolicyEngine::afterRespondMatched(const ExecDecision& decision, const ExecProcess& process,
                                           const ExecTarget& target, std::uint64_t nowNanos) {
    if (decision.ruleIndex < 0) return;
    if (decision.reason != ExecAllowReason::denied && decision.reason != ExecAllowReason::thinDeadlineIdentity &&
        decision.reason != ExecAllowReason::shadowWouldDeny)
        return;
    ring_.write(decision, process, target.path, nowNanos);
}

void ExecPolicyEngine::afterRespondUntracked(const ExecTarget& target) {
    const auto set = kernel_.installedSet();
    if (!set || !set->exec) return;
    const std::int32_t m = set->exec->anyBinMatches(target);
    if (m < 0) return;
    state_.withLock([m](State& s) {
        ++s.counters.untrackedMatch;
        if (static_cast<std::size_t>(m) < kRuleCounters) ++s.untrackedByRule[static_cast<std::size_t>(m)];
    });
}

bool ExecPolicyEngine::recordLatency(std::uint64_t nanos, bool tracked, std::uint64_t nowNanos, bool answeredLate) {
    const bool slow = nanos > kSlowNanos || answeredLate;
    return state_.withLock([&](State& s) {
        s.counters.maxDecisionNanos = std::max(s.counters.maxDecisionNanos, nanos);
        if (tracked) {
            if (slow) ++s.counters.slowTracked;
            return false;
        }
        if (!slow) return false;
        if (nowNanos - s.windowStart <= kWindowNanos) {
            ++s.windowSlow;
        } else {
            s.windowStart = nowNanos;
            s.windowSlow = 1;
        }
        if (!s.breakerTripped && s.windowSlow >= kBreakerSlowCount) {
            s.breakerTripped = true;
            ++s.counters.breakerTrips;
            return true;
        }
        return false;
    });
}

ExecCounters ExecPolicyEngine::counters() {
    ExecCounters c = state_.withLock([](State& s) { return s.counters; });
    c.ancestryAdopt = tracked_.adoptedCount();
    c.trackedOverflow = tracked_.overflowCount();
    c.denyRingWritten = ring_.written();
    return c;
}

ExecWardenState ExecPolicyEngine::wardenState() {
    const auto [running, tripped] =
        state_.withLock([](State& s) { return std::make_pair(s.running, s.breakerTripped); });
    if (!running) return ExecWardenState::disarmed;
    if (tripped) return ExecWardenState::degraded;
    const auto set = kernel_.installedSet();
    return set && set->execMode == "enforce" ? ExecWardenState::enforce : ExecWardenState::shadow;
}

std::string ExecPolicyEngine::statusFragment() {
    // The exec keys of the heartbeat's "auth" object, in the order the daemon reads them: the
    // state word, then every counter in plain decimal. The heartbeat writes them after its own
    // keys, so the fragment starts with the comma that separates them.
    struct CounterKey {
        std::string_view key;
        std::uint64_t ExecCounters::*value;
    };
    static constexpr CounterKey counterKeys[] = {
        {"exec_decisions", &ExecCounters::decisions},
        {"exec_deny_shadow", &ExecCounters::denyShadow},
        {"exec_denies", &ExecCounters::denies},
        {"exec_untracked_match", &ExecCounters::untrackedMatch},
        {"exec_slow_tracked", &ExecCounters::slowTracked},
        {"exec_breaker_trips", &ExecCounters::breakerTrips},
        {"exec_ancestry_adopt", &ExecCounters::ancestryAdopt},
        {"tracked_overflow", &ExecCounters::trackedOverflow},
        {"exec_section_refused", &ExecCounters::sectionRefused},
        {"argv_truncated", &ExecCounters::argvTruncated},
        {"deny_ring_written", &ExecCounters::denyRingWritten},
        {"exec_thin_deadline_allow", &ExecCounters::thinDeadlineAllow},
        {"exec_thin_deadline_identity_deny", &ExecCounters::thinDeadlineIdentityDeny},
        {"exec_degraded_allow", &ExecCounters::degradedAllow},
    };
    const ExecCounters c = counters();
    const ExecWardenState state = wardenState();
    std::string out = ",\"exec_warden\":\"";
    out += execWardenStateWord(state);
    out += '"';
    for (const CounterKey& k : counterKeys) {
        out += ",\"";
        out += k.key;
        out += "\":";
        char buf[24];
        const auto r = std::to_chars(buf, buf + sizeof buf, c.*k.value);
        out.append(buf, r.ptr);
    }
    return out;
}

void ExecPolicyEngine::noteSectionRefused() {
    state_.withLock([](State& s) { ++s.counters.sectionRefused; });
}

void ExecPolicyEngine::setRunning(bool running) {
    state_.withLock([&](State& s) { s.running = running; });
}

void ExecPolicyEngine::resetBreaker() {
    state_.withLock([](State& s) {
        s.breakerTripped = false;
        s.windowSlow = 0;
    });
}

}  // namespace velko::endpoint
