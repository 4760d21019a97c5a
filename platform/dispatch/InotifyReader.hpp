#pragma once
// What the file and directory sources share: one inotify descriptor with its watch, the eventfd
// that wakes its reader thread, the reader loop, its shutdown, and the delivery of a batch of
// events to the source's handler on its queue. Internal to the dispatch library.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "velko/platform/Dispatch.hpp"

namespace velko::platform::dispatch::inotify {

struct Descriptors {
    int inotifyFd = -1;
    int wakeFd = -1;
};

// An inotify descriptor (non-blocking, close-on-exec) watching `path` with `mask`, and the
// eventfd that wakes its reader. Nothing when either cannot be made; nothing is left open then.
std::optional<Descriptors> open(const std::string& path, std::uint32_t mask);

// Reads the watch until the wake descriptor is signalled or poll fails: after each wake-up it
// drains every queued event and hands `batch` their masks OR-ed together.
void readLoop(int inotifyFd, int wakeFd, const std::function<void(std::uint32_t mask)>& batch);

// Wakes the reader, waits for it to end and closes both descriptors (both -1 afterwards).
void stop(std::thread& reader, int& inotifyFd, int& wakeFd);

// Runs the source's handler with `events` on the queue, unless the source was cancelled by then.
// Shared holds `mutex`, `cancelled` and `handler`.
template <class Shared>
void deliver(const std::shared_ptr<Shared>& shared, SerialQueue& queue, unsigned events) {
    queue.async([shared, events] {
        decltype(shared->handler) handler;
        {
            std::lock_guard guard(shared->mutex);
            if (shared->cancelled) return;
            handler = shared->handler;
        }
        handler(events);
    });
}

}  // namespace velko::platform::dispatch::inotify
