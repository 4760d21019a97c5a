#include "WrittenFiles.hpp"

#include <algorithm>
#include <utility>

namespace velko::platform::es::linuxkernel {

WrittenFiles::WrittenFiles(std::size_t bound) : bound_(std::max<std::size_t>(bound, 1)) {}

bool WrittenFiles::written(pid_t pid, const std::string& file) {
    if (pid == kExited || find(pid, file)) return false;
    add(pid, file);
    if (forgetting_ && order_.size() <= bound_ - bound_ / 4) forgetting_ = false;
    if (order_.size() <= bound_) return false;
    forgetOldest();
    const bool began = !forgetting_;
    forgetting_ = true;
    return began;
}

bool WrittenFiles::closed(pid_t pid, const std::string& file) {
    if (const auto own = find(pid, file)) {
        remove(*own);
        return true;
    }
    if (writers_.count(file) != 0) {
        // Written through a descriptor this process shares with the writer, or left by a writer
        // that exited: the file is this close's.
        if (const auto left = find(kExited, file)) remove(*left);
        return true;
    }
    return forgetful_.count(pid) != 0;
}

void WrittenFiles::exited(pid_t pid) {
    forgetful_.erase(pid);
    const auto found = byPid_.find(pid);
    if (found == byPid_.end() || pid == kExited) return;
    const Files files = std::move(found->second);
    byPid_.erase(found);
    for (const auto& [name, entry] : files) {
        // One entry a file among those left: the newer, with its later place in the order.
        if (const auto older = find(kExited, entry->file)) remove(*older);
        entry->pid = kExited;
        byPid_[kExited].emplace(std::string_view(entry->file), entry);
    }
}

bool WrittenFiles::holds(pid_t pid, const std::string& file) const { return find(pid, file).has_value(); }

void WrittenFiles::add(pid_t pid, const std::string& file) {
    order_.push_back(Entry{pid, file});
    const auto entry = std::prev(order_.end());
    byPid_[pid].emplace(std::string_view(entry->file), entry);
    ++writers_[file];
}

void WrittenFiles::remove(Order::iterator entry) {
    const auto files = byPid_.find(entry->pid);
    files->second.erase(std::string_view(entry->file));
    if (files->second.empty()) byPid_.erase(files);
    const auto writers = writers_.find(entry->file);
    if (--writers->second == 0) writers_.erase(writers);
    // Out of the order as well: a stale place there would later forget a newer write.
    order_.erase(entry);
}

std::optional<WrittenFiles::Order::iterator> WrittenFiles::find(pid_t pid, std::string_view file) const {
    const auto files = byPid_.find(pid);
    if (files == byPid_.end()) return std::nullopt;
    const auto it = files->second.find(file);
    if (it == files->second.end()) return std::nullopt;
    return it->second;
}

void WrittenFiles::forgetOldest() {
    const auto oldest = order_.begin();
    if (oldest->pid != kExited) forgetful_.insert(oldest->pid);
    ++forgotten_;
    remove(oldest);
}

}  // namespace velko::platform::es::linuxkernel
