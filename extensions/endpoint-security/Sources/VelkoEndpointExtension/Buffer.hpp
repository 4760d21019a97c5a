#pragma once
// The in-memory event ring between the event producers and the daemon link: a fixed number of
// slots that never blocks and never refuses a producer. When it is full a push overwrites the
// oldest frame and counts the loss.
#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

#include "velko/platform/Log.hpp"

namespace velko::endpoint {

// One encoded event record, without the length prefix the socket client adds on the wire. Frames
// are moved, never copied, in and out of the ring.
using Frame = std::vector<std::uint8_t>;

class Buffer {
public:
    static constexpr std::int64_t kSystemCapacity = 20'000;

    struct Drained {
        std::vector<Frame> frames;  // oldest first
        std::int64_t dropped = 0;   // frames overwritten since the previous drain
    };

    // All slots are allocated here, once. A capacity below 1 is taken as 1.
    explicit Buffer(std::int64_t capacity = kSystemCapacity);
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;

    // Stores the frame; when full, the oldest frame is overwritten and counted as dropped.
    void push(Frame frame);
    // Every queued frame, oldest first, and the drops counted since the previous drain; leaves
    // the ring empty. An empty ring yields nothing and keeps its count of drops for later.
    Drained drainLocked();
    // Puts frames (oldest first) that could not be delivered back in front of the queued ones,
    // as many of the newest of them as there is room for; returns the rest, oldest first.
    std::vector<Frame> requeueOldest(std::vector<Frame> frames);
    // Removes and returns up to `max` of the oldest frames (a negative count is 0).
    std::vector<Frame> takeOldest(std::int64_t max);

    std::int64_t count() const;
    std::int64_t droppedTotal() const;
    std::int64_t capacity() const { return capacity_; }
    // The ring writes nothing itself; the socket client reports its drains through this logger.
    const platform::log::Logger& log() const { return log_; }

private:
    std::int64_t countLocked() const;
    std::int64_t next(std::int64_t i) const { return i + 1 == capacity_ ? 0 : i + 1; }
    std::int64_t prev(std::int64_t i) const { return i == 0 ? capacity_ - 1 : i - 1; }

    platform::log::Logger log_;
    const std::int64_t capacity_;
    mutable std::mutex lock_;
    std::vector<Frame> storage_;
    std::int64_t head_ = 0;  // slot the next push goes into
    std::int64_t tail_ = 0;  // slot of the oldest queued frame
    bool full_ = false;      // head_ == tail_ both when empty and when full
    std::int64_t droppedSinceDrain_ = 0;
    std::int64_t droppedTotal_ = 0;
};

}  // namespace velko::endpoint
