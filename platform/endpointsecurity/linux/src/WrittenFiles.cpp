#include "WrittenFiles.hpp"

#include <algorithm>

namespace velko::platform::es::linuxkernel {

WrittenFiles::WrittenFiles(std::size_t bound) : bound_(std::max<std::size_t>(bound, 1)) {}

bool WrittenFiles::written(pid_t pid, const std::string& file) {
    Files& files = byPid_[pid];
    if (files.count(file) != 0) return false;
    order_.push_back(Entry{pid, file});
    const auto it = std::prev(order_.end());
    files.emplace(std::string_view(it->file), it);
    if (forgetting_ && order_.size() <= bound_ - bound_ / 4) forgetting_ = false;
    if (order_.size() <= bound_) return false;
    forgetOldest();
    const bool began = !forgetting_;
    forgetting_ = true;
    return began;
}

void WrittenFiles::forgetOldest() {
    const Entry& oldest = order_.front();
    const auto files = byPid_.find(oldest.pid);
    files->second.erase(std::string_view(oldest.file));
    if (files->second.empty()) byPid_.erase(files);
    forgetful_.insert(oldest.pid);
    ++forgotten_;
    order_.pop_front();
}

bool WrittenFiles::closed(pid_t pid, const std::string& file) {
    const auto files = byPid_.find(pid);
    if (files != byPid_.end()) {
        const auto it = files->second.find(std::string_view(file));
        if (it != files->second.end()) {
            // Out of the order as well: a stale place there would later forget a newer write.
            const Order::iterator entry = it->second;
            files->second.erase(it);
            if (files->second.empty()) byPid_.erase(files);
            order_.erase(entry);
            return true;
        }
    }
    return forgetful_.count(pid) != 0;
}

void WrittenFiles::exited(pid_t pid) {
    forgetful_.erase(pid);
    const auto files = byPid_.find(pid);
    if (files == byPid_.end()) return;
    for (const auto& [name, entry] : files->second) order_.erase(entry);
    byPid_.erase(files);
}

bool WrittenFiles::holds(pid_t pid, const std::string& file) const {
    const auto files = byPid_.find(pid);
    return files != byPid_.end() && files->second.count(std::string_view(file)) != 0;
}

}  // namespace velko::platform::es::linuxkernel
