#include "TrackControl.hpp"

#include <cmath>
#include <deque>
#include <limits>
#include <unordered_map>
#include <unordered_set>

#include "velko/platform/Proc.hpp"

namespace velko::endpoint {
namespace {

using platform::json::Json;

// A JSON number that is exactly a non-negative signed 64-bit integer (5 and 5.0 alike; never a
// boolean, a fraction or a negative number).
std::optional<std::uint64_t> exactInteger(const Json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end() || it->is_boolean() || !it->is_number()) return std::nullopt;
    if (it->is_number_unsigned()) {
        const auto v = it->get<std::uint64_t>();
        if (v > std::uint64_t(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return v;
    }
    if (it->is_number_integer()) {
        const auto v = it->get<std::int64_t>();
        if (v < 0) return std::nullopt;
        return std::uint64_t(v);
    }
    const double d = it->get<double>();
    if (!std::isfinite(d) || d < 0 || d != std::floor(d) || d >= 9223372036854775808.0) return std::nullopt;
    return std::uint64_t(d);
}

std::optional<std::uint8_t> tierOf(const Json& body) {
    const auto it = body.find("tier");
    if (it == body.end() || !it->is_string()) return std::nullopt;
    return TrackTier::bit(it->get_ref<const std::string&>());
}

std::string tierWord(std::uint8_t tier) {
    switch (tier) {
        case TrackTier::hooked: return "hooked";
        case TrackTier::labelled: return "labelled";
        case TrackTier::unlabelled: return "unlabelled";
        default: return std::to_string(tier);
    }
}

}  // namespace

TrackControl::ParseResult TrackControl::parse(const Json& body) {
    if (!body.is_object()) return std::monostate{};
    const auto typeIt = body.find("type");
    if (typeIt == body.end() || !typeIt->is_string()) return std::monostate{};
    const std::string& type = typeIt->get_ref<const std::string&>();
    Kind kind;
    if (type == "track_root")
        kind = Kind::trackRoot;
    else if (type == "tier_update")
        kind = Kind::tierUpdate;
    else if (type == "untrack_root")
        kind = Kind::untrackRoot;
    else
        return std::monostate{};

    if (exactInteger(body, "v") != std::optional<std::uint64_t>(1)) return TrackControlError::badBody("v");
    const auto seq = exactInteger(body, "seq");
    if (!seq || *seq == 0) return TrackControlError::badBody("seq");
    const auto pid = exactInteger(body, "pid");
    if (!pid || *pid < 2 || *pid > 2147483647u) return TrackControlError::badBody("pid");
    const auto pid32 = static_cast<std::int32_t>(*pid);

    switch (kind) {
        case Kind::trackRoot: {
            const auto tier = tierOf(body);
            if (!tier) return TrackControlError::badBody("tier");
            std::uint32_t version = kUnknownPidVersion;
            if (const auto v = exactInteger(body, "pid_version")) {
                const auto low = static_cast<std::uint32_t>(*v & 0xFFFFFFFFu);
                if (low != 0) version = low;
            }
            const std::uint64_t startUs = exactInteger(body, "start_us").value_or(0);
            bool boundary = false;
            if (const auto it = body.find("boundary_talker"); it != body.end() && it->is_boolean())
                boundary = it->get<bool>();
            return trackRoot(*seq, pid32, version, startUs, *tier, boundary);
        }
        case Kind::tierUpdate: {
            const auto tier = tierOf(body);
            if (!tier) return TrackControlError::badBody("tier");
            return tierUpdate(*seq, pid32, *tier);
        }
        case Kind::untrackRoot: return untrackRoot(*seq, pid32);
    }
    return std::monostate{};
}

std::string TrackControl::describe() const {
    const std::string common = "seq=" + std::to_string(seq) + ", pid=" + std::to_string(pid);
    switch (kind) {
        case Kind::trackRoot:
            return "trackRoot(" + common + ", pidVersion=" +
                   (pidVersion == kUnknownPidVersion ? std::string("unknown") : std::to_string(pidVersion)) +
                   ", startUs=" + std::to_string(startUs) + ", tier=" + tierWord(tier) +
                   ", boundaryTalker=" + (boundaryTalker ? "true" : "false") + ")";
        case Kind::tierUpdate: return "tierUpdate(" + common + ", tier=" + tierWord(tier) + ")";
        case Kind::untrackRoot: return "untrackRoot(" + common + ")";
    }
    return "unknown";
}

bool isTerminalShellName(std::string_view name) {
    static constexpr std::string_view shells[] = {"sh", "bash", "zsh", "dash", "fish", "-zsh", "-bash"};
    for (const auto s : shells)
        if (name == s) return true;
    return false;
}

std::vector<ProcSnapshotEntry> execWardenProcessSnapshot() {
    namespace proc = platform::proc;
    std::vector<ProcSnapshotEntry> out;
    const std::vector<pid_t> pids = proc::listPids();
    out.reserve(pids.size());
    for (const pid_t pid : pids) {
        if (pid < 1) continue;
        const auto info = proc::stat(pid);
        if (!info) continue;  // gone, or not inspectable
        const timeval start = proc::startTimeFromTicks(info->startTicks);
        const std::uint64_t startUs = std::uint64_t(start.tv_sec > 0 ? start.tv_sec : 0) * 1'000'000u +
                                      std::uint64_t(start.tv_usec > 0 ? start.tv_usec : 0);
        const bool leader =
            proc::hasControllingTerminal(*info) && info->session == pid && isTerminalShellName(info->comm);
        out.push_back({static_cast<std::int32_t>(pid), static_cast<std::int32_t>(info->ppid), startUs, leader});
    }
    return out;
}

std::vector<ProcSnapshotEntry> kernelDescendants(std::int32_t root, const std::vector<ProcSnapshotEntry>& snapshot,
                                                 bool boundaryTalker) {
    std::unordered_map<std::int32_t, std::vector<const ProcSnapshotEntry*>> children;
    for (const auto& e : snapshot)
        if (e.pid != e.ppid) children[e.ppid].push_back(&e);

    std::vector<ProcSnapshotEntry> result;
    std::unordered_set<std::int32_t> seen{root};
    std::deque<std::int32_t> queue{root};
    while (!queue.empty()) {
        const std::int32_t current = queue.front();
        queue.pop_front();
        const auto it = children.find(current);
        if (it == children.end()) continue;
        for (const ProcSnapshotEntry* child : it->second) {
            if (!seen.insert(child->pid).second) continue;
            if (boundaryTalker && child->ttyShellSessionLeader) continue;
            result.push_back(*child);
            queue.push_back(child->pid);
        }
    }
    return result;
}

std::string TrackControlApplier::Outcome::describe() const {
    switch (kind) {
        case Kind::applied: return "applied(" + (control ? control->describe() : std::string()) + ")";
        case Kind::rejected: return "rejected(" + (error ? error->describe() : std::string()) + ")";
        case Kind::notTrackControl: return "notTrackControl";
    }
    return "unknown";
}

TrackControlApplier::TrackControlApplier(SecretProvider secretProvider, TrackedPIDSet& tracked,
                                         SnapshotFunction snapshot)
    : secretProvider_(std::move(secretProvider)), tracked_(tracked), snapshot_(std::move(snapshot)) {}

TrackControlApplier::Outcome TrackControlApplier::apply(std::span<const std::uint8_t> frame) {
    const auto opened = ControlEnvelope::open(frame, secretProvider_);
    if (!opened.ok()) return Outcome::rejected(TrackControlError::badBody("envelope"));
    if (!opened.value()) return Outcome::notTrackControl();

    const TrackControl::ParseResult parsed = TrackControl::parse(*opened.value());
    if (std::holds_alternative<std::monostate>(parsed)) return Outcome::notTrackControl();
    if (const auto* error = std::get_if<TrackControlError>(&parsed)) return Outcome::rejected(*error);
    const TrackControl& control = std::get<TrackControl>(parsed);

    std::optional<TrackControlError> refused;
    switch (control.kind) {
        case TrackControl::Kind::tierUpdate:
            refused = tracked_.tierUpdate(control.seq, control.pid, control.tier);
            break;
        case TrackControl::Kind::untrackRoot: refused = tracked_.untrackRoot(control.seq, control.pid); break;
        case TrackControl::Kind::trackRoot: refused = installRoot(control); break;
    }
    if (refused) return Outcome::rejected(*refused);
    return Outcome::applied(control);
}

std::optional<TrackControlError> TrackControlApplier::installRoot(const TrackControl& control) {
    // Everything that reads the system or allocates happens before the table's lock.
    const std::vector<ProcSnapshotEntry> snapshot = snapshot_ ? snapshot_() : std::vector<ProcSnapshotEntry>{};
    const std::vector<ProcSnapshotEntry> descendants = kernelDescendants(control.pid, snapshot, control.boundaryTalker);

    return tracked_.withLock([&](TrackedPIDSet::State& s) -> std::optional<TrackControlError> {
        if (control.seq <= s.trackSeq) return TrackControlError::replay();
        std::uint16_t slot = 0;
        for (std::uint16_t i = 1; i < TrackedPIDSet::kRootSlots; ++i) {
            if (!s.roots[i].active) {
                slot = i;
                break;
            }
        }
        if (slot == 0) return TrackControlError::noRootSlot();

        s.trackSeq = control.seq;
        TrackedRoot& root = s.roots[slot];
        root.pid = control.pid;
        root.startUs = control.startUs;
        root.tier = control.tier;
        root.active = true;
        root.boundaryTalker = control.boundaryTalker;
        root.fromTrackRoot = true;
        root.overflowed = false;
        root.gen += 1;

        if (!s.table.set(control.pid, TrackedEntry{control.pidVersion, control.startUs, slot, root.gen}))
            s.noteOverflow(slot);
        for (const ProcSnapshotEntry& d : descendants) {
            if (!s.table.set(d.pid, TrackedEntry{kUnknownPidVersion, d.startUs, slot, root.gen})) s.noteOverflow(slot);
        }
        return std::nullopt;
    });
}

}  // namespace velko::endpoint
