#include "velko/platform/MainQueue.hpp"

#include <algorithm>

namespace velko::platform::dispatch {

ManualMainQueue::ManualMainQueue() : owner_(std::this_thread::get_id()) {}

void ManualMainQueue::async(Work work) { asyncAfter(Duration{0}, std::move(work)); }

void ManualMainQueue::asyncAfter(Duration delay, Work work) {
    std::lock_guard lock(mutex_);
    const Duration due = now_ + std::max(delay, Duration{0});
    items_.push_back(Item{due, nextSequence_++, std::move(work)});
}

bool ManualMainQueue::isCurrent() const { return std::this_thread::get_id() == owner_; }

bool ManualMainQueue::takeDue(Work& out) {
    std::lock_guard lock(mutex_);
    auto best = items_.end();
    for (auto it = items_.begin(); it != items_.end(); ++it) {
        if (it->due > now_) continue;
        if (best == items_.end() || it->due < best->due || (it->due == best->due && it->sequence < best->sequence)) {
            best = it;
        }
    }
    if (best == items_.end()) return false;
    out = std::move(best->work);
    items_.erase(best);
    return true;
}

std::size_t ManualMainQueue::runUntilIdle() {
    std::size_t ran = 0;
    Work work;
    while (takeDue(work)) {
        work();
        ++ran;
    }
    return ran;
}

std::size_t ManualMainQueue::advance(Duration by) {
    // Step from deadline to deadline so that work scheduled by due work at an earlier moment
    // runs at its own moment, before later items.
    const Duration target = now_ + std::max(by, Duration{0});
    std::size_t ran = runUntilIdle();
    for (;;) {
        Duration next = target;
        {
            std::lock_guard lock(mutex_);
            for (const auto& item : items_) next = std::min(next, item.due);
            now_ = std::max(now_, next);
        }
        ran += runUntilIdle();
        std::lock_guard lock(mutex_);
        if (now_ >= target) {
            bool due = std::any_of(items_.begin(), items_.end(), [&](const Item& i) { return i.due <= now_; });
            if (!due) break;
        }
    }
    return ran;
}

ManualMainQueue::Duration ManualMainQueue::now() const {
    std::lock_guard lock(mutex_);
    return now_;
}

std::size_t ManualMainQueue::pending() const {
    std::lock_guard lock(mutex_);
    return items_.size();
}

}  // namespace velko::platform::dispatch
