#pragma once
// The tracked process-tree table: which agent process tree (if any) a process belongs to, answered
// on the kernel's authorisation path. Fixed capacity chosen at start-up, no allocation after
// construction, never grows; a full table counts overflow and flags the root concerned.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <new>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_set>

#include "KernelStateLock.hpp"

namespace velko::endpoint {

inline constexpr std::uint32_t kUnknownPidVersion = 0xFFFFFFFFu;

struct TrackTier {
    static constexpr std::uint8_t hooked = 1;
    static constexpr std::uint8_t labelled = 2;
    static constexpr std::uint8_t unlabelled = 4;
    static constexpr std::uint8_t legacy = 0x80;  // the legacy root's tier; it has no word
    // "hooked" 1, "labelled" 2, "unlabelled" 4; any other word gives nothing.
    static std::optional<std::uint8_t> bit(std::string_view word);
};

// Refusals of tracking control. badBody carries the key at fault (or "envelope").
struct TrackControlError {
    enum class Kind { badBody, replay, noRootSlot };
    Kind kind;
    std::string key;  // badBody only

    static TrackControlError badBody(std::string key) { return {Kind::badBody, std::move(key)}; }
    static TrackControlError replay() { return {Kind::replay, {}}; }
    static TrackControlError noRootSlot() { return {Kind::noRootSlot, {}}; }
    // Case name, with the payload quoted in parentheses for badBody: badBody("seq").
    std::string describe() const;
    bool operator==(const TrackControlError&) const = default;
};

struct TrackedEntry {
    std::uint32_t pidVersion = 0;  // kUnknownPidVersion means unknown; 0 is a version like any other
    std::uint64_t startUs = 0;     // 0 means unknown
    std::uint16_t rootIndex = 0;
    std::uint32_t rootGen = 0;
    bool operator==(const TrackedEntry&) const = default;
};

struct TrackedRoot {
    std::int32_t pid = 0;
    std::uint64_t startUs = 0;
    std::uint8_t tier = 0;
    bool active = false;
    bool boundaryTalker = false;
    bool fromTrackRoot = false;
    bool overflowed = false;
    std::uint32_t gen = 0;
    bool operator==(const TrackedRoot&) const = default;
};

struct TrackedHit {
    TrackedEntry entry;  // the process's own entry, or the ancestor's it was found through
    std::uint8_t tier = 0;
    std::uint16_t rootIndex = 0;
    bool boundaryTalker = false;
    bool fromTrackRoot = false;
    bool operator==(const TrackedHit&) const = default;
};

// The process a policy engine decides about, as the message gives it.
struct ExecProcess {
    std::int32_t pid = 0;
    std::uint32_t pidVersion = 0;
    std::int32_t parentPID = 0;
    std::uint32_t parentPIDVersion = 0;
    std::int32_t originalPPID = 0;
    std::uint64_t startUs = 0;
};

// The kernel's own word on a process: its pid version and its parent now. Asked for a process
// whose authorisation arrives before its fork reached the table through the event stream.
struct AncestorFact {
    std::uint32_t pidVersion = 0;  // 0 when unknown
    std::int32_t ppid = 0;
    std::uint64_t startUs = 0;  // 0 when unknown
};
using AncestryReader = std::function<std::optional<AncestorFact>(std::int32_t pid)>;
// The live process table's answer (/proc/PID/stat).
std::optional<AncestorFact> readAncestorFromProc(std::int32_t pid);

namespace detail {
struct FreeDeleter {
    void operator()(void* p) const noexcept { std::free(p); }
};
// Zero-filled, allocated once; large arrays come from fresh zero pages, so untouched slots cost
// no resident memory.
template <typename T>
using ZeroArray = std::unique_ptr<T[], FreeDeleter>;
template <typename T>
ZeroArray<T> makeZeroArray(std::size_t n) {
    static_assert(std::is_trivially_copyable_v<T>);
    void* p = std::calloc(n, sizeof(T));
    if (!p) throw std::bad_alloc();
    return ZeroArray<T>(static_cast<T*>(p));
}
}  // namespace detail

// Open addressing with linear probing over pids >= 1; deletion by backward shifting (no
// tombstones). Load factor at most one half: maxCount is half the slot count.
template <typename Value>
class PidTable {
public:
    explicit PidTable(std::size_t capacity);
    PidTable(PidTable&&) noexcept = default;
    PidTable& operator=(PidTable&&) noexcept = default;

    const Value* get(std::int32_t pid) const noexcept;
    bool contains(std::int32_t pid) const noexcept { return get(pid) != nullptr; }
    // Overwrites an existing pid (never fails); a new pid fails when count has reached maxCount.
    bool set(std::int32_t pid, const Value& value) noexcept;
    bool remove(std::int32_t pid) noexcept;

    std::size_t slotCount() const noexcept { return mask_ + 1; }
    std::size_t maxCount() const noexcept { return maxCount_; }
    std::size_t count() const noexcept { return count_; }
    std::size_t homeSlot(std::int32_t pid) const noexcept {
        const std::uint64_t product = std::uint64_t(std::uint32_t(pid)) * 0x9E3779B97F4A7C15ull;
        return std::size_t(product >> 32) & mask_;
    }
    // The slot holding pid, or slotCount() when absent (for tests of the probe layout).
    std::size_t slotOf(std::int32_t pid) const noexcept;

private:
    detail::ZeroArray<std::int32_t> keys_;
    detail::ZeroArray<Value> vals_;
    std::size_t mask_ = 0;
    std::size_t maxCount_ = 0;
    std::size_t count_ = 0;
};

using TrackedProcessTable = PidTable<TrackedEntry>;

class TrackedPIDSet {
public:
    static constexpr std::size_t kRootSlots = 1024;
    // Start-up never sizes the table below this.
    static constexpr std::size_t kMinimumCapacity = 8192;

    struct State {
        explicit State(std::size_t capacity);
        // Pids mirrored from the process tracker. Only the tracker's insert() adds to it, never an
        // authorisation-path operation; its buckets are reserved up front.
        std::unordered_set<std::int32_t> legacy;
        TrackedProcessTable table;
        std::array<TrackedRoot, kRootSlots> roots{};
        std::uint64_t trackSeq = 0;
        std::uint64_t overflow = 0;
        std::uint64_t adopted = 0;
        bool unlabelledOverflowed = false;

        bool isLive(const TrackedEntry& entry) const noexcept;
        TrackedHit hit(const TrackedEntry& entry) const noexcept;
        // The exact lookup (version matching, live entries only).
        std::optional<TrackedHit> find(std::int32_t pid, std::uint32_t pidVersion, std::uint64_t startUs) const noexcept;
        // Counts an insertion a full table refused on root slot `rootIndex`.
        void noteOverflow(std::uint16_t rootIndex) noexcept;
    };

    // Ancestors walked above an unknown process's parent; deeper trees are judged by the table alone.
    static constexpr std::size_t kMaxAncestryWalk = 32;

    // With an ancestry reader, a process the table does not know, whose parent it does not know
    // either, is judged by its real ancestry: the parent chain is walked (outside the lock) until
    // a tracked ancestor, pid 1 or kMaxAncestryWalk steps. Without one, by the table alone.
    explicit TrackedPIDSet(std::size_t capacity, AncestryReader ancestry = {});
    TrackedPIDSet(const TrackedPIDSet&) = delete;
    TrackedPIDSet& operator=(const TrackedPIDSet&) = delete;

    // Legacy membership, mirrored from the process tracker.
    void insert(std::int32_t pid);
    void remove(std::int32_t pid);
    bool contains(std::int32_t pid);

    // A process is the same whatever image it runs: where both start times are known, an equal
    // one names the same process even when its version moved on at an exec no guard saw.
    void noteFork(std::int32_t parent, std::uint32_t parentVersion, std::int32_t child, std::uint32_t childVersion,
                  std::uint64_t childStartUs, std::uint64_t parentStartUs = 0);
    void noteExit(std::int32_t pid, std::uint32_t pidVersion, std::uint64_t startUs = 0);
    // The new image's version; the process's start time stays.
    void rekey(std::int32_t pid, std::uint32_t toVersion);
    void untrackProcess(std::int32_t pid);

    std::optional<TrackedHit> lookup(std::int32_t pid, std::uint32_t pidVersion, std::uint64_t startUs);
    std::optional<TrackedHit> resolve(const ExecProcess& process, bool adopt);

    // How the file policy engine finds a process while exec rules are not armed, in one critical
    // section: whether the pid or its parent is a legacy pid; otherwise the exact lookup of the
    // pid, then of the parent with start time 0.
    struct LegacyOrHit {
        bool legacy = false;
        std::optional<TrackedHit> hit;
    };
    LegacyOrHit legacyOrLookup(std::int32_t pid, std::uint32_t pidVersion, std::uint64_t startUs, std::int32_t ppid,
                               std::uint32_t ppidVersion);

    // Tracking control; nothing on success, replay when seq is not new.
    [[nodiscard]] std::optional<TrackControlError> tierUpdate(std::uint64_t seq, std::int32_t pid, std::uint8_t tier);
    [[nodiscard]] std::optional<TrackControlError> untrackRoot(std::uint64_t seq, std::int32_t pid);

    std::uint64_t adoptedCount();
    std::uint64_t overflowCount();

    // Direct access to the state under the table's lock (root installation, the exec engine's
    // overflow fallback). The body must only read and update fields.
    template <typename Body>
    decltype(auto) withLock(Body&& body) {
        return lock_.withLock(std::forward<Body>(body));
    }

    // Version matching of a lookup: query versions 0 and unknown are wildcards; an entry with a
    // known version must equal a non-wildcard query; otherwise start times must agree unless
    // either is 0. Whatever the versions, equal known start times match (the same process).
    static bool versionMatches(const TrackedEntry& entry, std::uint32_t pidVersion, std::uint64_t startUs) noexcept;
    // The laxer test of a parent: start times are compared only when both are known and equal
    // (the same process, whatever its version).
    static bool versionAgrees(const TrackedEntry& entry, std::uint32_t pidVersion, std::uint64_t startUs = 0) noexcept;

private:
    struct Ancestor {
        std::int32_t pid = 0;
        std::uint32_t pidVersion = 0;
        std::uint64_t startUs = 0;
    };
    struct Ancestry {
        std::array<Ancestor, kMaxAncestryWalk> chain{};
        std::size_t count = 0;
    };
    // The ancestors above `parent` (parent excluded) as the kernel tells them, nearest first;
    // nothing to walk without a reader or while nothing is tracked.
    Ancestry walkAbove(std::int32_t parent);
    // Enters pid into the ancestor's tree, counted as adopted (or as overflow when full).
    static void adoptLocked(State& s, std::int32_t pid, std::uint32_t pidVersion, std::uint64_t startUs,
                            const TrackedEntry& ancestor);

    KernelStateLock<State> lock_;
    const AncestryReader ancestry_;
};

// ---- PidTable ----

template <typename Value>
PidTable<Value>::PidTable(std::size_t capacity) {
    std::size_t slots = 16;
    while (slots < 2 * capacity) slots <<= 1;
    keys_ = detail::makeZeroArray<std::int32_t>(slots);
    vals_ = detail::makeZeroArray<Value>(slots);
    mask_ = slots - 1;
    maxCount_ = slots / 2;
}

template <typename Value>
std::size_t PidTable<Value>::slotOf(std::int32_t pid) const noexcept {
    if (pid < 1) return slotCount();
    for (std::size_t i = homeSlot(pid);; i = (i + 1) & mask_) {
        if (keys_[i] == pid) return i;
        if (keys_[i] == 0) return slotCount();
    }
}

template <typename Value>
const Value* PidTable<Value>::get(std::int32_t pid) const noexcept {
    const std::size_t slot = slotOf(pid);
    return slot == slotCount() ? nullptr : &vals_[slot];
}

template <typename Value>
bool PidTable<Value>::set(std::int32_t pid, const Value& value) noexcept {
    if (pid < 1) return false;
    for (std::size_t i = homeSlot(pid);; i = (i + 1) & mask_) {
        if (keys_[i] == pid) {
            vals_[i] = value;
            return true;
        }
        if (keys_[i] == 0) {
            if (count_ >= maxCount_) return false;
            keys_[i] = pid;
            vals_[i] = value;
            ++count_;
            return true;
        }
    }
}

template <typename Value>
bool PidTable<Value>::remove(std::int32_t pid) noexcept {
    std::size_t hole = slotOf(pid);
    if (hole == slotCount()) return false;
    for (std::size_t slot = (hole + 1) & mask_; keys_[slot] != 0; slot = (slot + 1) & mask_) {
        const std::size_t home = homeSlot(keys_[slot]);
        // The occupant may stay when its home lies cyclically in (hole, slot].
        const bool stays = hole < slot ? (hole < home && home <= slot) : (home > hole || home <= slot);
        if (stays) continue;
        keys_[hole] = keys_[slot];
        vals_[hole] = vals_[slot];
        hole = slot;
    }
    keys_[hole] = 0;
    vals_[hole] = Value{};
    --count_;
    return true;
}

}  // namespace velko::endpoint
