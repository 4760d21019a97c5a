#include "Buffer.hpp"

#include <algorithm>

namespace velko::endpoint {

Buffer::Buffer(std::int64_t capacity)
    : log_("com.velko.security.extension", "buffer"),
      capacity_(std::max<std::int64_t>(capacity, 1)),
      storage_(static_cast<std::size_t>(capacity_)) {}

std::int64_t Buffer::countLocked() const {
    if (full_) return capacity_;
    return (head_ - tail_ + capacity_) % capacity_;
}

void Buffer::push(Frame frame) {
    Frame released;  // the overwritten frame is freed after the lock is released
    {
        std::lock_guard guard(lock_);
        if (full_) {
            tail_ = next(tail_);
            ++droppedSinceDrain_;
            ++droppedTotal_;
        }
        released = std::exchange(storage_[static_cast<std::size_t>(head_)], std::move(frame));
        head_ = next(head_);
        if (head_ == tail_) full_ = true;
    }
}

Buffer::Drained Buffer::drainLocked() {
    Drained out;
    std::lock_guard guard(lock_);
    if (!full_ && head_ == tail_) return out;
    const std::int64_t n = countLocked();
    out.frames.reserve(static_cast<std::size_t>(n));
    std::int64_t i = tail_;
    for (std::int64_t k = 0; k < n; ++k) {
        Frame& slot = storage_[static_cast<std::size_t>(i)];
        out.frames.push_back(std::move(slot));
        slot = Frame();
        i = next(i);
    }
    head_ = 0;
    tail_ = 0;
    full_ = false;
    out.dropped = std::exchange(droppedSinceDrain_, 0);
    return out;
}

std::vector<Frame> Buffer::requeueOldest(std::vector<Frame> frames) {
    const auto k = static_cast<std::int64_t>(frames.size());
    std::int64_t m = 0;
    {
        std::lock_guard guard(lock_);
        const std::int64_t room = capacity_ - countLocked();
        m = std::min(k, room);
        for (std::int64_t i = k - 1; i >= k - m; --i) {
            tail_ = prev(tail_);
            storage_[static_cast<std::size_t>(tail_)] = std::move(frames[static_cast<std::size_t>(i)]);
        }
        if (m >= 1 && head_ == tail_) full_ = true;
    }
    frames.resize(static_cast<std::size_t>(k - m));
    return frames;
}

std::vector<Frame> Buffer::takeOldest(std::int64_t max) {
    std::vector<Frame> out;
    std::lock_guard guard(lock_);
    const std::int64_t n = std::min(countLocked(), std::max<std::int64_t>(max, 0));
    if (n == 0) return out;
    out.reserve(static_cast<std::size_t>(n));
    for (std::int64_t k = 0; k < n; ++k) {
        Frame& slot = storage_[static_cast<std::size_t>(tail_)];
        out.push_back(std::move(slot));
        slot = Frame();
        tail_ = next(tail_);
    }
    full_ = false;
    return out;
}

std::int64_t Buffer::count() const {
    std::lock_guard guard(lock_);
    return countLocked();
}

std::int64_t Buffer::droppedTotal() const {
    std::lock_guard guard(lock_);
    return droppedTotal_;
}

}  // namespace velko::endpoint
