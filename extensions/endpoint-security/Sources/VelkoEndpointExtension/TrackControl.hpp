#pragma once
// Process-tree tracking control: the daemon's track_root, tier_update and untrack_root bodies,
// each inside an authenticated control envelope, applied to the tracked process-tree table. A
// declared root takes its running descendants, found in a snapshot of the process table that is
// read before the table's lock is taken.
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "ControlEnvelope.hpp"
#include "TrackedPIDSet.hpp"
#include "velko/platform/Json.hpp"

namespace velko::endpoint {

struct TrackControl {
    enum class Kind : std::uint8_t { trackRoot, tierUpdate, untrackRoot };
    Kind kind = Kind::trackRoot;
    std::uint64_t seq = 0;
    std::int32_t pid = 0;
    std::uint32_t pidVersion = kUnknownPidVersion;  // trackRoot
    std::uint64_t startUs = 0;                      // trackRoot
    std::uint8_t tier = 0;                          // trackRoot, tierUpdate
    bool boundaryTalker = false;                    // trackRoot

    static TrackControl trackRoot(std::uint64_t seq, std::int32_t pid, std::uint32_t pidVersion, std::uint64_t startUs,
                                  std::uint8_t tier, bool boundaryTalker) {
        return {Kind::trackRoot, seq, pid, pidVersion, startUs, tier, boundaryTalker};
    }
    static TrackControl tierUpdate(std::uint64_t seq, std::int32_t pid, std::uint8_t tier) {
        return {Kind::tierUpdate, seq, pid, kUnknownPidVersion, 0, tier, false};
    }
    static TrackControl untrackRoot(std::uint64_t seq, std::int32_t pid) {
        return {Kind::untrackRoot, seq, pid, kUnknownPidVersion, 0, 0, false};
    }

    // Nothing when the body is not a tracking-control body; a refusal names the key at fault.
    using ParseResult = std::variant<std::monostate, TrackControl, TrackControlError>;
    static ParseResult parse(const platform::json::Json& body);

    // Case name and values, e.g. trackRoot(seq=5, pid=100, pidVersion=unknown, ...).
    std::string describe() const;
    bool operator==(const TrackControl&) const = default;
};

// One process of a snapshot of the process table.
struct ProcSnapshotEntry {
    std::int32_t pid = 0;
    std::int32_t ppid = 0;
    std::uint64_t startUs = 0;
    // Leads its own session, has a controlling terminal and is an interactive shell.
    bool ttyShellSessionLeader = false;
    bool operator==(const ProcSnapshotEntry&) const = default;
};

// Every readable process, in pid order.
std::vector<ProcSnapshotEntry> execWardenProcessSnapshot();
// The short command names that count as interactive terminal shells.
bool isTerminalShellName(std::string_view shortName);
// The root's descendants in breadth-first order, the root excluded. With boundaryTalker, a tty
// shell session leader is left out together with everything below it.
std::vector<ProcSnapshotEntry> kernelDescendants(std::int32_t root, const std::vector<ProcSnapshotEntry>& snapshot,
                                                 bool boundaryTalker);

class TrackControlApplier {
public:
    struct Outcome {
        enum class Kind : std::uint8_t { applied, rejected, notTrackControl };
        Kind kind = Kind::notTrackControl;
        std::optional<TrackControl> control;     // applied
        std::optional<TrackControlError> error;  // rejected

        static Outcome applied(TrackControl c) { return {Kind::applied, c, std::nullopt}; }
        static Outcome rejected(TrackControlError e) { return {Kind::rejected, std::nullopt, std::move(e)}; }
        static Outcome notTrackControl() { return {}; }
        // The router's rendering: applied(...), rejected(replay), notTrackControl.
        std::string describe() const;
        bool operator==(const Outcome&) const = default;
    };
    using SnapshotFunction = std::function<std::vector<ProcSnapshotEntry>()>;

    TrackControlApplier(SecretProvider secretProvider, TrackedPIDSet& tracked,
                        SnapshotFunction snapshot = execWardenProcessSnapshot);

    // Opens the envelope, parses and applies; never throws. A rejected frame changes nothing.
    Outcome apply(std::span<const std::uint8_t> frame);
    Outcome apply(std::string_view frame) { return apply(platform::crypto::bytesOf(frame)); }

private:
    std::optional<TrackControlError> installRoot(const TrackControl& control);

    SecretProvider secretProvider_;
    TrackedPIDSet& tracked_;
    SnapshotFunction snapshot_;
};

}  // namespace velko::endpoint
