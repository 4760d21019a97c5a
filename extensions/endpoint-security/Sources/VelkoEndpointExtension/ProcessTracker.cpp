#include "ProcessTracker.hpp"

#include <signal.h>

#include <algorithm>

#include "TrackedPIDSet.hpp"

namespace velko::endpoint {

void ProcessTracker::setMirror(std::shared_ptr<TrackedPIDSet> mirror) {
    std::lock_guard guard(lock_);
    mirror_ = std::move(mirror);
}

void ProcessTracker::add(const ProcessKey& key, const ProcessKey& parentKey, const std::string& platform) {
    std::lock_guard guard(lock_);
    std::string chosen = platform;
    if (chosen.empty()) {
        if (auto parent = processes_.find(parentKey); parent != processes_.end()) chosen = parent->second.platform;
    }
    processes_[key] = ProcessInfo{parentKey, std::move(chosen)};
    auto& keys = byPID_[key.pid];
    if (std::find(keys.begin(), keys.end(), key) == keys.end()) keys.push_back(key);
    if (mirror_) mirror_->insert(key.pid);
}

bool ProcessTracker::isWatched(std::int32_t pid) const {
    std::lock_guard guard(lock_);
    return byPID_.contains(pid);
}

std::optional<std::string> ProcessTracker::platform(const ProcessKey& key) const {
    std::lock_guard guard(lock_);
    auto it = processes_.find(key);
    if (it == processes_.end()) return std::nullopt;
    return it->second.platform;
}

std::optional<std::string> ProcessTracker::platform(std::int32_t pid) const {
    std::lock_guard guard(lock_);
    auto keys = byPID_.find(pid);
    if (keys == byPID_.end()) return std::nullopt;
    for (const ProcessKey& key : keys->second)
        if (auto it = processes_.find(key); it != processes_.end()) return it->second.platform;
    return std::nullopt;
}

std::optional<ProcessTracker::ProcessInfo> ProcessTracker::info(const ProcessKey& key) const {
    std::lock_guard guard(lock_);
    auto it = processes_.find(key);
    if (it == processes_.end()) return std::nullopt;
    return it->second;
}

void ProcessTracker::removeAll(std::int32_t pid) {
    std::lock_guard guard(lock_);
    if (auto keys = byPID_.find(pid); keys != byPID_.end()) {
        for (const ProcessKey& key : keys->second) processes_.erase(key);
        byPID_.erase(keys);
    }
    if (mirror_) mirror_->remove(pid);
}

std::size_t ProcessTracker::sweepDead(const std::function<bool(std::int32_t)>& isAlive) {
    std::lock_guard guard(lock_);
    std::vector<std::int32_t> pids;
    pids.reserve(byPID_.size());
    for (const auto& [pid, keys] : byPID_) pids.push_back(pid);

    std::size_t removed = 0;
    std::vector<std::int32_t> dead;
    for (std::int32_t pid : pids) {
        if (isAlive(pid)) continue;
        auto keys = byPID_.find(pid);
        for (const ProcessKey& key : keys->second) removed += processes_.erase(key);
        byPID_.erase(keys);
        dead.push_back(pid);
    }
    if (mirror_)
        for (std::int32_t pid : dead) mirror_->remove(pid);
    return removed;
}

std::size_t ProcessTracker::count() const {
    std::lock_guard guard(lock_);
    return processes_.size();
}

bool ProcessTracker::isAliveBySignalProbe(std::int32_t pid) {
    // Signal 0 to pid 0 or a negative pid would address a process group, not one process.
    if (pid < 1) return false;
    return ::kill(pid, 0) == 0;
}

}  // namespace velko::endpoint
