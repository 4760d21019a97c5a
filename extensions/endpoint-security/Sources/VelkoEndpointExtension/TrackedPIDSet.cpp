#include "TrackedPIDSet.hpp"

#include <algorithm>

#include "velko/platform/Proc.hpp"

namespace velko::endpoint {
namespace {

constexpr std::uint32_t knownOrUnknown(std::uint32_t version) { return version == 0 ? kUnknownPidVersion : version; }

bool isWildcard(std::uint32_t version) { return version == 0 || version == kUnknownPidVersion; }

// The same process: a pid names one process from its start to its end, through every exec.
bool sameStart(const TrackedEntry& entry, std::uint64_t startUs) { return startUs != 0 && entry.startUs == startUs; }

}  // namespace

std::optional<std::uint8_t> TrackTier::bit(std::string_view word) {
    if (word == "hooked") return hooked;
    if (word == "labelled") return labelled;
    if (word == "unlabelled") return unlabelled;
    return std::nullopt;
}

std::string TrackControlError::describe() const {
    switch (kind) {
        case Kind::badBody: return "badBody(\"" + key + "\")";
        case Kind::replay: return "replay";
        case Kind::noRootSlot: return "noRootSlot";
    }
    return "unknown";
}

TrackedPIDSet::State::State(std::size_t capacity) : table(capacity) {
    legacy.reserve(std::min<std::size_t>(capacity, 1u << 16));
    roots[0] = TrackedRoot{.pid = 0, .startUs = 0, .tier = TrackTier::legacy, .active = true, .gen = 1};
}

bool TrackedPIDSet::State::isLive(const TrackedEntry& entry) const noexcept {
    if (entry.rootIndex >= kRootSlots) return false;
    const TrackedRoot& root = roots[entry.rootIndex];
    return root.active && root.gen == entry.rootGen;
}

TrackedHit TrackedPIDSet::State::hit(const TrackedEntry& entry) const noexcept {
    const TrackedRoot& root = roots[entry.rootIndex];
    return TrackedHit{.entry = entry,
                      .tier = root.tier,
                      .rootIndex = entry.rootIndex,
                      .boundaryTalker = root.boundaryTalker,
                      .fromTrackRoot = root.fromTrackRoot};
}

void TrackedPIDSet::State::noteOverflow(std::uint16_t rootIndex) noexcept {
    overflow += 1;
    if (rootIndex >= kRootSlots) return;
    roots[rootIndex].overflowed = true;
    if (roots[rootIndex].tier == TrackTier::unlabelled) unlabelledOverflowed = true;
}

bool TrackedPIDSet::versionMatches(const TrackedEntry& entry, std::uint32_t pidVersion,
                                   std::uint64_t startUs) noexcept {
    if (sameStart(entry, startUs)) return true;
    if (entry.pidVersion != kUnknownPidVersion) return isWildcard(pidVersion) || pidVersion == entry.pidVersion;
    return entry.startUs == 0 || startUs == 0 || entry.startUs == startUs;
}

bool TrackedPIDSet::versionAgrees(const TrackedEntry& entry, std::uint32_t pidVersion, std::uint64_t startUs) noexcept {
    return sameStart(entry, startUs) || entry.pidVersion == kUnknownPidVersion || isWildcard(pidVersion) ||
           entry.pidVersion == pidVersion;
}

std::optional<AncestorFact> readAncestorFromProc(std::int32_t pid) {
    if (pid < 1) return std::nullopt;
    const auto info = platform::proc::stat(pid);
    if (!info) return std::nullopt;
    const timeval start = platform::proc::startTimeFromTicks(info->startTicks);
    const std::uint64_t startUs = std::uint64_t(start.tv_sec > 0 ? start.tv_sec : 0) * 1'000'000u +
                                  std::uint64_t(start.tv_usec > 0 ? start.tv_usec : 0);
    return AncestorFact{platform::proc::pidVersionFromStartTicks(info->startTicks), info->ppid, startUs};
}

TrackedPIDSet::TrackedPIDSet(std::size_t capacity, AncestryReader ancestry)
    : lock_(State(capacity)), ancestry_(std::move(ancestry)) {}

TrackedPIDSet::Ancestry TrackedPIDSet::walkAbove(std::int32_t parent) {
    Ancestry out;
    if (!ancestry_ || parent <= 1) return out;
    const bool anything = lock_.withLock([](State& s) { return s.table.count() > 0 || !s.legacy.empty(); });
    if (!anything) return out;
    const std::optional<AncestorFact> own = ancestry_(parent);
    std::int32_t next = own ? own->ppid : 0;
    while (out.count < kMaxAncestryWalk && next > 1) {
        const std::optional<AncestorFact> fact = ancestry_(next);
        if (!fact) break;
        out.chain[out.count++] = Ancestor{next, fact->pidVersion, fact->startUs};
        if (fact->ppid == next) break;
        next = fact->ppid;
    }
    return out;
}

void TrackedPIDSet::insert(std::int32_t pid) {
    lock_.withLock([&](State& s) {
        if (pid < 1) return;
        s.legacy.insert(pid);
        if (s.table.contains(pid)) return;
        const TrackedEntry entry{
            .pidVersion = kUnknownPidVersion, .startUs = 0, .rootIndex = 0, .rootGen = s.roots[0].gen};
        if (!s.table.set(pid, entry)) s.overflow += 1;
    });
}

void TrackedPIDSet::remove(std::int32_t pid) {
    lock_.withLock([&](State& s) {
        s.legacy.erase(pid);
        const TrackedEntry* entry = s.table.get(pid);
        if (entry && entry->rootIndex == 0) s.table.remove(pid);
    });
}

bool TrackedPIDSet::contains(std::int32_t pid) {
    return lock_.withLock([&](State& s) { return s.legacy.contains(pid); });
}

void TrackedPIDSet::noteFork(std::int32_t parent, std::uint32_t parentVersion, std::int32_t child,
                             std::uint32_t childVersion, std::uint64_t childStartUs, std::uint64_t parentStartUs) {
    lock_.withLock([&](State& s) {
        const TrackedEntry* p = parent >= 1 ? s.table.get(parent) : nullptr;
        if (!p || !s.isLive(*p) || !versionAgrees(*p, parentVersion, parentStartUs)) return;
        if (child < 1) return;  // never stored; not an overflow either
        const TrackedEntry entry{.pidVersion = knownOrUnknown(childVersion),
                                 .startUs = childStartUs,
                                 .rootIndex = p->rootIndex,
                                 .rootGen = p->rootGen};
        if (!s.table.set(child, entry)) s.noteOverflow(entry.rootIndex);
    });
}

void TrackedPIDSet::noteExit(std::int32_t pid, std::uint32_t pidVersion, std::uint64_t startUs) {
    lock_.withLock([&](State& s) {
        const TrackedEntry* e = s.table.get(pid);
        if (!e) return;
        if (!sameStart(*e, startUs) && e->pidVersion != kUnknownPidVersion && pidVersion != 0 &&
            pidVersion != e->pidVersion)
            return;
        if (e->rootIndex == 0 && s.legacy.contains(pid)) return;
        s.table.remove(pid);
    });
}

void TrackedPIDSet::rekey(std::int32_t pid, std::uint32_t toVersion) {
    lock_.withLock([&](State& s) {
        const TrackedEntry* e = s.table.get(pid);
        if (!e) return;
        const TrackedEntry entry{.pidVersion = knownOrUnknown(toVersion),
                                 .startUs = e->startUs,
                                 .rootIndex = e->rootIndex,
                                 .rootGen = e->rootGen};
        s.table.set(pid, entry);
    });
}

void TrackedPIDSet::untrackProcess(std::int32_t pid) {
    lock_.withLock([&](State& s) {
        const TrackedEntry* e = s.table.get(pid);
        if (e && e->rootIndex != 0) s.table.remove(pid);
    });
}

std::optional<TrackedHit> TrackedPIDSet::State::find(std::int32_t pid, std::uint32_t pidVersion,
                                                     std::uint64_t startUs) const noexcept {
    const TrackedEntry* e = table.get(pid);
    if (!e || !versionMatches(*e, pidVersion, startUs) || !isLive(*e)) return std::nullopt;
    return hit(*e);
}

std::optional<TrackedHit> TrackedPIDSet::lookup(std::int32_t pid, std::uint32_t pidVersion, std::uint64_t startUs) {
    return lock_.withLock([&](State& s) { return s.find(pid, pidVersion, startUs); });
}

TrackedPIDSet::LegacyOrHit TrackedPIDSet::legacyOrLookup(std::int32_t pid, std::uint32_t pidVersion, std::uint64_t startUs,
                                                         std::int32_t ppid, std::uint32_t ppidVersion) {
    bool unknownParent = false;
    LegacyOrHit out = lock_.withLock([&](State& s) {
        LegacyOrHit found;
        if (s.legacy.contains(pid) || s.legacy.contains(ppid)) {
            found.legacy = true;
            return found;
        }
        found.hit = s.find(pid, pidVersion, startUs);
        if (!found.hit) found.hit = s.find(ppid, ppidVersion, 0);
        unknownParent = !found.hit && !s.table.contains(pid) && !s.table.contains(ppid);
        return found;
    });
    if (!unknownParent) return out;

    // As in resolve: the first ancestor the table or the legacy set knows decides. Nothing is
    // adopted here (legacy membership is the process tracker's).
    const Ancestry above = walkAbove(ppid);
    if (above.count == 0) return out;
    return lock_.withLock([&](State& s) {
        for (std::size_t i = 0; i < above.count; ++i) {
            if (s.legacy.contains(above.chain[i].pid)) {
                out.legacy = true;
                return out;
            }
            if ((out.hit = s.find(above.chain[i].pid, above.chain[i].pidVersion, 0))) return out;
            if (s.table.contains(above.chain[i].pid)) return out;  // known, not matching: stop here
        }
        return out;
    });
}

std::optional<TrackedHit> TrackedPIDSet::resolve(const ExecProcess& p, bool adopt) {
    enum class Found { hit, none, unknownParent };
    std::optional<TrackedHit> result;
    const Found found = lock_.withLock([&](State& s) {
        if (const TrackedEntry* own = s.table.get(p.pid);
            own && versionMatches(*own, p.pidVersion, p.startUs) && s.isLive(*own)) {
            result = s.hit(*own);
            return Found::hit;
        }

        std::optional<TrackedEntry> ancestor;
        if (const TrackedEntry* parent = s.table.get(p.parentPID);
            parent && versionAgrees(*parent, p.parentPIDVersion) && s.isLive(*parent))
            ancestor = *parent;
        else if (const TrackedEntry* original = s.table.get(p.originalPPID); original && s.isLive(*original))
            ancestor = *original;
        if (!ancestor) return s.table.contains(p.parentPID) ? Found::none : Found::unknownParent;

        if (adopt) adoptLocked(s, p.pid, knownOrUnknown(p.pidVersion), p.startUs, *ancestor);
        result = s.hit(*ancestor);
        return Found::hit;
    });
    if (found != Found::unknownParent) return result;

    // The parent's fork may not have reached the table yet: its real ancestry decides. The
    // process and the parent chain below the tracked ancestor are adopted into its tree.
    const Ancestry above = walkAbove(p.parentPID);
    if (above.count == 0) return std::nullopt;
    return lock_.withLock([&](State& s) -> std::optional<TrackedHit> {
        for (std::size_t i = 0; i < above.count; ++i) {
            const TrackedEntry* e = s.table.get(above.chain[i].pid);
            if (!e || !versionAgrees(*e, above.chain[i].pidVersion, above.chain[i].startUs) || !s.isLive(*e)) continue;
            const TrackedEntry ancestor = *e;
            if (adopt) {
                for (std::size_t j = 0; j < i; ++j)
                    adoptLocked(s, above.chain[j].pid, knownOrUnknown(above.chain[j].pidVersion), 0, ancestor);
                adoptLocked(s, p.parentPID, knownOrUnknown(p.parentPIDVersion), 0, ancestor);
                adoptLocked(s, p.pid, knownOrUnknown(p.pidVersion), p.startUs, ancestor);
            }
            return s.hit(ancestor);
        }
        return std::nullopt;
    });
}

void TrackedPIDSet::adoptLocked(State& s, std::int32_t pid, std::uint32_t pidVersion, std::uint64_t startUs,
                                const TrackedEntry& ancestor) {
    if (pid < 1) return;
    const TrackedEntry entry{
        .pidVersion = pidVersion, .startUs = startUs, .rootIndex = ancestor.rootIndex, .rootGen = ancestor.rootGen};
    if (s.table.set(pid, entry))
        s.adopted += 1;
    else
        s.noteOverflow(ancestor.rootIndex);
}

std::optional<TrackControlError> TrackedPIDSet::tierUpdate(std::uint64_t seq, std::int32_t pid, std::uint8_t tier) {
    return lock_.withLock([&](State& s) -> std::optional<TrackControlError> {
        if (seq <= s.trackSeq) return TrackControlError::replay();
        s.trackSeq = seq;
        for (std::size_t i = 1; i < kRootSlots; ++i)
            if (s.roots[i].active && s.roots[i].pid == pid) s.roots[i].tier = tier;
        return std::nullopt;
    });
}

std::optional<TrackControlError> TrackedPIDSet::untrackRoot(std::uint64_t seq, std::int32_t pid) {
    return lock_.withLock([&](State& s) -> std::optional<TrackControlError> {
        if (seq <= s.trackSeq) return TrackControlError::replay();
        s.trackSeq = seq;
        for (std::size_t i = 1; i < kRootSlots; ++i)
            if (s.roots[i].active && s.roots[i].pid == pid) s.roots[i].active = false;
        bool any = false;
        for (std::size_t i = 1; i < kRootSlots; ++i)
            any = any || (s.roots[i].active && s.roots[i].overflowed && s.roots[i].tier == TrackTier::unlabelled);
        s.unlabelledOverflowed = any;
        return std::nullopt;
    });
}

std::uint64_t TrackedPIDSet::adoptedCount() {
    return lock_.withLock([](State& s) { return s.adopted; });
}

std::uint64_t TrackedPIDSet::overflowCount() {
    return lock_.withLock([](State& s) { return s.overflow; });
}

}  // namespace velko::endpoint
