#include "WriteCoalescer.hpp"

#include <utility>

#include "velko/platform/Clock.hpp"

namespace velko::endpoint {

namespace {
std::uint64_t nonNegative(std::int64_t n) { return n > 0 ? static_cast<std::uint64_t>(n) : 0; }
}  // namespace

WriteCoalescer::WriteCoalescer(std::uint64_t intervalNanos, std::int64_t capacity, Now now)
    : intervalNanos_(intervalNanos), capacity_(capacity), now_(std::move(now)) {
    if (!now_) {
        now_ = [] { return platform::clock::systemClock().monotonicRawNanos(); };
    }
}

WriteCoalescer::Verdict WriteCoalescer::write(const ProcessKey& key) {
    const std::uint64_t t = now_();
    std::lock_guard guard(lock_);
    if (auto it = entries_.find(key); it != entries_.end()) {
        Entry& e = it->second;
        if (e.lastForward && t >= *e.lastForward && t - *e.lastForward < intervalNanos_) {
            e.pending += 1;
            counters_.coalesced += 1;
            return Verdict::leaveOut();
        }
        const std::int64_t carried = e.pending;
        e = Entry{t, 0};
        return Verdict::forward(carried);
    }
    if (static_cast<std::int64_t>(entries_.size()) >= capacity_) {
        freeOneSlot(t, intervalNanos_);
    }
    entries_.emplace(key, Entry{t, 0});
    return Verdict::forward(0);
}

void WriteCoalescer::freeOneSlot(std::uint64_t t, std::uint64_t interval) {
    auto idleVictim = entries_.end();
    auto anyVictim = entries_.end();
    std::uint64_t idleStamp = 0;
    std::uint64_t anyStamp = 0;
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        const Entry& e = it->second;
        const std::uint64_t stamp = e.lastForward.value_or(0);
        if (e.pending == 0) {
            if (e.lastForward && (t < *e.lastForward || t - *e.lastForward >= interval)) {
                entries_.erase(it);  // stale and nothing pending: no counter changes
                return;
            }
            if (idleVictim == entries_.end() || stamp < idleStamp) {
                idleVictim = it;
                idleStamp = stamp;
            }
        }
        if (anyVictim == entries_.end() || stamp < anyStamp) {
            anyVictim = it;
            anyStamp = stamp;
        }
    }
    auto victim = idleVictim != entries_.end() ? idleVictim : anyVictim;
    if (victim == entries_.end()) return;
    counters_.evicted += 1;
    counters_.evictedPending += nonNegative(victim->second.pending);
    entries_.erase(victim);
}

void WriteCoalescer::execed(const ProcessKey& from, const ProcessKey& to) {
    std::lock_guard guard(lock_);
    auto it = entries_.find(from);
    if (it == entries_.end()) return;
    const std::int64_t n = it->second.pending;
    entries_.erase(it);
    if (n <= 0) return;
    if (auto target = entries_.find(to); target != entries_.end()) {
        target->second.pending += n;
    } else {
        entries_.emplace(to, Entry{std::nullopt, n});
    }
}

std::int64_t WriteCoalescer::exited(const ProcessKey& key, bool watched) {
    std::lock_guard guard(lock_);
    std::int64_t pending = 0;
    if (auto it = entries_.find(key); it != entries_.end()) {
        pending = it->second.pending;
        entries_.erase(it);
    }
    if (!watched) counters_.exitUnsent += nonNegative(pending);
    return pending;
}

WriteCoalescer::Counters WriteCoalescer::counters() const {
    std::lock_guard guard(lock_);
    return counters_;
}

std::size_t WriteCoalescer::size() const {
    std::lock_guard guard(lock_);
    return entries_.size();
}

std::optional<WriteCoalescer::Entry> WriteCoalescer::entry(const ProcessKey& key) const {
    std::lock_guard guard(lock_);
    if (auto it = entries_.find(key); it != entries_.end()) return it->second;
    return std::nullopt;
}

}  // namespace velko::endpoint
