#pragma once
// The capture side's record of watched processes: agent roots recognised at exec or by the
// start-up scan, and the descendants the Recorder adds on fork. Every pid it learns or forgets is
// mirrored into the shared tracked process-tree table. Lock order: this tracker, then the table.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "ProcessKey.hpp"

namespace velko::endpoint {

class TrackedPIDSet;

class ProcessTracker {
public:
    struct ProcessInfo {
        ProcessKey parentKey;
        std::string platform;  // agent platform, possibly empty
        bool operator==(const ProcessInfo&) const = default;
    };

    ProcessTracker() = default;
    ProcessTracker(const ProcessTracker&) = delete;
    ProcessTracker& operator=(const ProcessTracker&) = delete;

    // Start-up points the mirror at the shared table.
    void setMirror(std::shared_ptr<TrackedPIDSet> mirror);

    // An empty platform takes the parent key's platform (empty when the parent is unknown).
    void add(const ProcessKey& key, const ProcessKey& parentKey, const std::string& platform);
    bool isWatched(std::int32_t pid) const;
    std::optional<std::string> platform(const ProcessKey& key) const;
    // The platform of the pid's first recorded key.
    std::optional<std::string> platform(std::int32_t pid) const;
    std::optional<ProcessInfo> info(const ProcessKey& key) const;
    void removeAll(std::int32_t pid);
    // Drops every pid for which isAlive is false; returns the number of keys dropped.
    std::size_t sweepDead(const std::function<bool(std::int32_t)>& isAlive);
    std::size_t count() const;

    // The heartbeat's liveness test: kill with signal 0 succeeds. Any failure, a permission error
    // included, counts as dead.
    static bool isAliveBySignalProbe(std::int32_t pid);

private:
    mutable std::mutex lock_;
    std::unordered_map<ProcessKey, ProcessInfo> processes_;
    std::unordered_map<std::int32_t, std::vector<ProcessKey>> byPID_;  // keys in the order added
    std::shared_ptr<TrackedPIDSet> mirror_;
};

}  // namespace velko::endpoint
