#include "KernelPolicyEngine.hpp"

#include <sys/stat.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <charconv>
#include <cstring>

#include "KernelLockAudit.hpp"

namespace velko::endpoint {

namespace {

constexpr std::string_view kReasonWords[] = {
    "armed",          "kill_switch",    "no_policy",       "all_rules_refused",    "stale_policy", "subscribe_failed",
    "mute_inversion_unavailable", "too_many_clients", "latency_breaker", "not_gated_on", "selector_apply_failed",
    "es_unavailable",
};

char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool asciiStartsWithLower(const char* s, std::size_t len, std::string_view lowerPrefix) {
    if (len < lowerPrefix.size()) return false;
    for (std::size_t i = 0; i < lowerPrefix.size(); ++i)
        if (asciiLower(s[i]) != lowerPrefix[i]) return false;
    return true;
}

bool asciiContainsLower(const char* s, std::size_t len, std::string_view lowerNeedle) {
    if (len < lowerNeedle.size()) return false;
    for (std::size_t i = 0; i + lowerNeedle.size() <= len; ++i)
        if (asciiStartsWithLower(s + i, len - i, lowerNeedle)) return true;
    return false;
}

bool usablePath(const char* path, std::size_t len) {
    return path != nullptr && len >= 1 && len <= KernelPolicyEngine::kMaxPathBytes;
}

bool ruleApplies(std::uint8_t ruleTiers, std::uint8_t processTiers) {
    return processTiers == 0 || ruleTiers == 0 || ruleTiers == 7 || (ruleTiers & processTiers) != 0;
}

// The paths of one decision as the kernel's message holds them; an unusable one is left out.
struct DecisionPaths {
    const char* first = nullptr;
    std::size_t firstLen = 0;  // 0: not usable
    const char* second = nullptr;
    std::size_t secondLen = 0;

    DecisionPaths(const char* a, std::size_t aLen, const char* b, std::size_t bLen) {
        if (usablePath(a, aLen)) {
            first = a;
            firstLen = aLen;
        }
        if (usablePath(b, bLen)) {
            second = b;
            secondLen = bLen;
        }
    }
};

// The first pattern's rule that matches either path (the first path is looked at first), with
// tiers given: only rules that apply to them.
std::int32_t firstRuleMatching(const CompiledKernelRuleSet& set, std::uint32_t eventBit, const DecisionPaths& paths,
                               std::optional<std::uint8_t> tiers) {
    for (int pass = 0; pass < 2; ++pass) {
        const char* p = pass == 0 ? paths.first : paths.second;
        const std::size_t len = pass == 0 ? paths.firstLen : paths.secondLen;
        if (len == 0) continue;
        const std::int32_t pattern =
            tiers ? set.pathIndex.firstPattern(p, len, eventBit,
                                               [&](std::int32_t i) {
                                                   const auto rule = set.patterns[static_cast<std::size_t>(i)].ruleIndex;
                                                   return ruleApplies(set.ruleTiers[static_cast<std::size_t>(rule)], *tiers);
                                               })
                  : set.pathIndex.firstPattern(p, len, eventBit);
        if (pattern >= 0) return set.patterns[static_cast<std::size_t>(pattern)].ruleIndex;
    }
    return -1;
}

void appendUInt(std::string& out, std::uint64_t v) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

void appendInt(std::string& out, std::int64_t v) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

}  // namespace

// ---- own executables ----

bool isVelkoOwnBinary(std::string_view path) {
    if (path.empty() || path.find("..") != std::string_view::npos) return false;
    auto u = icu::UnicodeString::fromUTF8(icu::StringPiece(path.data(), static_cast<std::int32_t>(path.size())));
    u.toLower(icu::Locale::getRoot());
    std::string lowered;
    u.toUTF8String(lowered);
    const std::string_view p(lowered);
    for (const std::string_view dir : {std::string_view("/usr/local/bin/"), std::string_view("/opt/velko/bin/")}) {
        if (p.substr(0, dir.size()) == dir) {
            const auto rest = p.substr(dir.size());
            if (rest.find('/') != std::string_view::npos) return false;
            return rest == "velko" || rest == "velko-proxy" || rest.substr(0, 6) == "velko-";
        }
    }
    if (p.substr(0, 29) == "/applications/velkoagent.app/") return true;
    if (p.substr(0, 26) == "/library/systemextensions/") return p.find("com.velko.security") != std::string_view::npos;
    return false;
}

bool kernelIsVelkoBinaryName(const char* name, std::size_t len) {
    if (len < 1 || std::memchr(name, '/', len) != nullptr) return false;
    if (len == 5) return asciiStartsWithLower(name, len, "velko");
    return len >= 6 && asciiStartsWithLower(name, len, "velko-");
}

bool isVelkoOwnBinaryBytes(const char* path, std::size_t len) {
    if (path == nullptr || len < 2 || len > 4096) return false;
    for (std::size_t i = 0; i + 1 < len; ++i)
        if (path[i] == '.' && path[i + 1] == '.') return false;
    for (const std::string_view dir : {std::string_view("/usr/local/bin/"), std::string_view("/opt/velko/bin/")})
        if (asciiStartsWithLower(path, len, dir)) return kernelIsVelkoBinaryName(path + dir.size(), len - dir.size());
    if (asciiStartsWithLower(path, len, "/applications/velkoagent.app/")) return true;
    if (asciiStartsWithLower(path, len, "/library/systemextensions/"))
        return asciiContainsLower(path, len, "com.velko.security");
    return false;
}

bool isTrustedExecutableFile(const ExecutableFileFacts& facts) {
    return facts.uid == 0 && (facts.mode & (S_IWGRP | S_IWOTH)) == 0 && facts.nlink == 1;
}

bool isVelkoOwnExecutable(const char* path, std::size_t len, const ExecutableFileFacts& running,
                          const std::optional<ExecutableFileFacts>& installed) {
    return isVelkoOwnBinaryBytes(path, len) && installed && isTrustedExecutableFile(*installed) &&
           installed->dev == running.dev && installed->ino == running.ino && isTrustedExecutableFile(running);
}

ExecutableFileFacts executableFileFactsOf(const struct stat& st) {
    return ExecutableFileFacts{st.st_uid, st.st_mode, static_cast<std::uint64_t>(st.st_nlink),
                               static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

std::optional<ExecutableFileFacts> installedFileFacts(const char* path, std::size_t len) {
    char buf[4097];
    if (path == nullptr || len < 1 || len >= sizeof buf || std::memchr(path, '\0', len) != nullptr) return std::nullopt;
    std::memcpy(buf, path, len);
    buf[len] = '\0';
    struct stat st {};
    if (::stat(buf, &st) != 0) return std::nullopt;
    return executableFileFactsOf(st);
}

std::optional<ExecutableFileFacts> executableFileFacts(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return executableFileFactsOf(st);
}

bool isVelkoOwnBinaryFile(const std::string& path) {
    if (!isVelkoOwnBinary(path)) return false;
    const auto facts = executableFileFacts(path);
    return facts && isTrustedExecutableFile(*facts);
}

// ---- reasons and status ----

std::string_view kernelArmReasonRaw(KernelArmReason reason) { return kReasonWords[static_cast<std::size_t>(reason)]; }

std::optional<KernelArmReason> kernelArmReasonFromRaw(std::string_view raw) {
    for (std::size_t i = 0; i < std::size(kReasonWords); ++i)
        if (kReasonWords[i] == raw) return static_cast<KernelArmReason>(i);
    return std::nullopt;
}

std::string KernelAuthStatus::json() const {
    std::string out;
    out.reserve(512);
    auto key = [&](std::string_view k) {
        if (out.size() > 1) out += ',';
        out += '"';
        out += k;
        out += "\":";
    };
    auto boolean = [&](std::string_view k, bool v) {
        key(k);
        out += v ? "true" : "false";
    };
    auto text = [&](std::string_view k, std::string_view v) {
        key(k);
        out += '"';
        out += v;
        out += '"';
    };
    auto number = [&](std::string_view k, std::uint64_t v) {
        key(k);
        appendUInt(out, v);
    };
    auto signedNumber = [&](std::string_view k, std::int64_t v) {
        key(k);
        appendInt(out, v);
    };
    out += '{';
    boolean("armed", armed);
    text("reason", kernelArmReasonRaw(reason));
    number("serial", serial);
    number("generation", generation);
    key("events");
    out += '[';
    for (std::size_t i = 0; i < events.size(); ++i) {
        if (i) out += ',';
        out += '"';
        out += events[i];
        out += '"';
    }
    out += ']';
    signedNumber("selectors", selectors);
    signedNumber("rules", rules);
    signedNumber("refused", refused);
    number("decisions", counters.decisions);
    number("denies", counters.denies);
    number("allow_on_doubt", counters.allowOnDoubt);
    number("allow_untracked", counters.allowUntracked);
    text("mode", mode);
    boolean("enforcing", enforcing);
    number("shadow_would_deny", counters.shadowWouldDeny);
    number("slow_decisions", counters.slowDecisions);
    number("max_decision_us", counters.maxDecisionNanos / 1000);
    number("failed_responses", counters.failedResponses);
    signedNumber("lock_audit_violations", KernelLockAudit::violationCount());
    number("policy_frames_rejected", counters.policyFramesRejected);
    if (execJSON) out += *execJSON;
    out += '}';
    return out;
}

// ---- engine ----

KernelPolicyEngine::KernelPolicyEngine(TrackedPIDSet& trackedPIDs, std::vector<std::int32_t> velkoPIDs)
    : state_(State{}), trackedPIDs_(trackedPIDs) {
    setVelkoPIDs(std::move(velkoPIDs));
}

std::vector<std::uint64_t> KernelPolicyEngine::makeRuleCounters(std::size_t count) {
    KernelLockAudit::checkUnlocked("makeRuleCounters");
    return std::vector<std::uint64_t>(count, 0);
}

void KernelPolicyEngine::install(KernelRuleSetRef set) {
    const std::size_t rules = set ? set->ruleIDs.size() : 0;
    auto deny = makeRuleCounters(rules);
    auto untracked = makeRuleCounters(rules);
    auto shadow = makeRuleCounters(rules);
    KernelRuleSetRef previous;
    state_.withLock([&](State& s) {
        bool newer = false;
        if (set) {
            newer = !s.policyStamp || set->generation > s.policyStamp->generation ||
                    (set->generation == s.policyStamp->generation && set->serial > s.policyStamp->serial);
            s.policyStamp = Stamp{set->generation, set->serial};
        }
        previous = std::exchange(s.set, std::move(set));
        // The old arrays leave through the locals, so they are freed after the lock.
        std::swap(s.denyByRule, deny);
        std::swap(s.untrackedByRule, untracked);
        std::swap(s.shadowByRule, shadow);
        if (newer) {
            s.breakerTripped = false;
            s.windowSlow = 0;
        }
    });
}

void KernelPolicyEngine::setKilled(bool killed) {
    state_.withLock([&](State& s) { s.killed = killed; });
}

bool KernelPolicyEngine::isKilled() {
    return state_.withLock([](State& s) { return s.killed; });
}

void KernelPolicyEngine::setExternalReason(std::optional<KernelArmReason> reason) {
    state_.withLock([&](State& s) { s.externalReason = reason; });
}

void KernelPolicyEngine::noteFailedResponse() {
    state_.withLock([](State& s) { ++s.counters.failedResponses; });
}

void KernelPolicyEngine::noteRejectedPolicyFrame() {
    state_.withLock([](State& s) { ++s.counters.policyFramesRejected; });
}

std::pair<KernelRuleSetRef, bool> KernelPolicyEngine::policyAndKilled() {
    return state_.withLock([](State& s) { return std::make_pair(s.set, s.killed); });
}

KernelRuleSetRef KernelPolicyEngine::installedSet() {
    return state_.withLock([](State& s) { return s.set; });
}

void KernelPolicyEngine::setVelkoPIDs(std::vector<std::int32_t> pids) {
    std::sort(pids.begin(), pids.end());
    pids.erase(std::unique(pids.begin(), pids.end()), pids.end());
    std::lock_guard lock(velkoMutex_);
    velkoPIDs_.swap(pids);
}

bool KernelPolicyEngine::isVelkoPID(std::int32_t pid) const {
    std::lock_guard lock(velkoMutex_);
    return std::binary_search(velkoPIDs_.begin(), velkoPIDs_.end(), pid);
}

KernelAuthStatus KernelPolicyEngine::status(std::optional<std::uint64_t> nowNanos) {
    KernelRuleSetRef set;
    bool killed = false, tripped = false;
    std::optional<KernelArmReason> external;
    KernelAuthCounters counters;
    state_.withLock([&](State& s) {
        set = s.set;
        killed = s.killed;
        tripped = s.breakerTripped;
        external = s.externalReason;
        counters = s.counters;
    });
    KernelAuthStatus st;
    if (killed) st.reason = KernelArmReason::killSwitch;
    else if (tripped) st.reason = KernelArmReason::latencyBreaker;
    else if (external) st.reason = *external;
    else if (!set) st.reason = KernelArmReason::noPolicy;
    else if (set->patterns.empty()) st.reason = KernelArmReason::allRulesRefused;
    else if (nowNanos && set->isStale(*nowNanos)) st.reason = KernelArmReason::stalePolicy;
    else st.reason = KernelArmReason::armed;
    st.armed = st.reason == KernelArmReason::armed;
    st.counters = counters;
    if (set) {
        st.mode = set->mode;
        st.enforcing = st.armed && set->mode == "enforce";
        st.serial = set->serial;
        st.generation = set->generation;
        st.events = kernelEventNames(set->eventMask);
        st.selectors = static_cast<std::int64_t>(set->selectors.size());
        st.rules = static_cast<std::int64_t>(set->ruleIDs.size());
        st.refused = static_cast<std::int64_t>(set->refusals.size());
    }
    return st;
}

KernelDecision KernelPolicyEngine::decide(KernelEvent event, const char* path, std::size_t pathLen,
                                          const char* secondPath, std::size_t secondPathLen, std::int32_t pid,
                                          std::int32_t ppid, bool isVelkoSelf, std::uint64_t nowNanos,
                                          std::uint64_t deadlineRemainingNanos, std::uint32_t pidVersion,
                                          std::uint32_t ppidVersion, std::int32_t originalPPID,
                                          std::uint64_t startUs) {
    using Case = KernelDecision::Case;
    if (isVelkoSelf || isVelkoPID(pid)) {
        state_.withLock([](State& s) { ++s.counters.decisions; });
        return {true, Case::ownProcess, -1};
    }

    KernelRuleSetRef set;
    bool killed = false, tripped = false, external = false;
    state_.withLock([&](State& s) {
        set = s.set;
        killed = s.killed;
        tripped = s.breakerTripped;
        external = s.externalReason.has_value();
    });
    auto doubt = [&](Case why) {
        state_.withLock([](State& s) {
            ++s.counters.decisions;
            ++s.counters.allowOnDoubt;
        });
        return KernelDecision{true, why, -1};
    };
    if (killed) return doubt(Case::killSwitch);
    if (tripped || external) return doubt(Case::notArmed);
    if (!set) return doubt(Case::noPolicy);
    if (set->patterns.empty()) return doubt(Case::noPatterns);
    if (set->isStale(nowNanos)) return doubt(Case::stalePolicy);
    const std::uint32_t bit = kernelEventBit(event);
    if ((set->eventMask & bit) == 0) return doubt(Case::eventNotGuarded);
    if (deadlineRemainingNanos < kDeadlineMarginNanos) return doubt(Case::deadlineTooClose);
    if (!usablePath(path, pathLen) && !usablePath(secondPath, secondPathLen)) return doubt(Case::noPath);

    const CompiledKernelRuleSet& rules = *set;
    // Per-rule counts only go to the arrays of the set that was decided on.
    auto count = [&](auto&& update) {
        state_.withLock([&](State& s) { update(s, s.set == set); });
    };
    const DecisionPaths paths(path, pathLen, secondPath, secondPathLen);
    const std::int32_t first = firstRuleMatching(rules, bit, paths, std::nullopt);
    if (first < 0) {
        count([](State& s, bool) { ++s.counters.decisions; });
        return {true, Case::noMatch, -1, true};
    }

    // Who is tracked, and with which tiers.
    bool tracked = false;
    bool declaredOnly = false;
    std::uint8_t tiers = 0;
    if (rules.execArmed()) {
        const ExecProcess process{pid, pidVersion, ppid, ppidVersion, originalPPID, startUs};
        if (const auto hit = trackedPIDs_.resolve(process, true)) {
            tracked = true;
            tiers = hit->tier;
        }
    } else if (const auto found = trackedPIDs_.legacyOrLookup(pid, pidVersion, startUs, ppid, ppidVersion); found.legacy) {
        tracked = true;
        tiers = TrackTier::legacy;
    } else if (found.hit && found.hit->fromTrackRoot) {
        tracked = true;
        declaredOnly = true;
        tiers = found.hit->tier;
    }
    if (!tracked) {
        count([&](State& s, bool same) {
            ++s.counters.decisions;
            ++s.counters.allowUntracked;
            if (same && static_cast<std::size_t>(first) < s.untrackedByRule.size())
                ++s.untrackedByRule[static_cast<std::size_t>(first)];
        });
        return {true, Case::untracked, first};
    }

    std::int32_t rule = first;
    if (!ruleApplies(rules.ruleTiers[static_cast<std::size_t>(first)], tiers))
        rule = firstRuleMatching(rules, bit, paths, tiers);
    if (rule < 0) {
        count([](State& s, bool) { ++s.counters.decisions; });
        return {true, Case::noMatch, -1};
    }
    const auto r = static_cast<std::size_t>(rule);
    if (declaredOnly || rules.mode != "enforce") {
        count([&](State& s, bool same) {
            ++s.counters.decisions;
            ++s.counters.shadowWouldDeny;
            if (same && r < s.shadowByRule.size()) ++s.shadowByRule[r];
        });
        return {true, Case::shadowWouldDeny, rule};
    }
    count([&](State& s, bool same) {
        ++s.counters.decisions;
        ++s.counters.denies;
        if (same && r < s.denyByRule.size()) ++s.denyByRule[r];
    });
    return {false, Case::enforcedDeny, rule};
}

bool KernelPolicyEngine::recordLatency(std::uint64_t nanos, std::uint64_t nowNanos) {
    return state_.withLock([&](State& s) {
        s.counters.maxDecisionNanos = std::max(s.counters.maxDecisionNanos, nanos);
        if (nanos <= kSlowDecisionNanos) return false;
        ++s.counters.slowDecisions;
        if (nowNanos > s.windowStartNanos && nowNanos - s.windowStartNanos > kBreakerWindowNanos) {
            s.windowStartNanos = nowNanos;
            s.windowSlow = 0;
        }
        ++s.windowSlow;
        if (!s.breakerTripped && s.windowSlow >= kBreakerSlowCount) {
            s.breakerTripped = true;
            return true;
        }
        return false;
    });
}

}  // namespace velko::endpoint
