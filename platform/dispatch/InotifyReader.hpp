#pragma once
// What the file and directory sources share: one inotify descriptor with its watch, the eventfd
// that wakes its reader thread, the reader loop, resuming and cancelling it, and the delivery of
// each batch of events to the source's handler on its queue. Internal to the dispatch library.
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

class Watch {
public:
    using Handler = std::function<void(unsigned events)>;
    // Turns the inotify mask of one batch into the source's events (0: nothing to deliver). Runs
    // on the reader thread only, so it may keep state of its own between batches.
    using Translate = std::function<unsigned(std::uint32_t mask)>;

    // Takes over both descriptors. Nothing is read until resume().
    Watch(Descriptors descriptors, SerialQueue& queue, Handler handler, std::string threadName, Translate translate);
    ~Watch();  // cancels
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;

    // Starts the reader thread, once; nothing after cancel().
    void resume();
    // No handler begins after it returns, and one under way has ended by then, unless this is
    // called from that handler. Closes both descriptors. Idempotent; any thread, also the handler.
    void cancel();

private:
    struct Delivery;
    static void readLoop(std::shared_ptr<Delivery> delivery, int inotifyFd, int wakeFd, SerialQueue* queue,
                         std::string threadName, Translate translate);

    std::shared_ptr<Delivery> delivery_;
    SerialQueue& queue_;
    std::string threadName_;
    Translate translate_;
    // resume() and cancel() may run on different threads (cancel from the handler, on the queue,
    // while the owner cancels or resumes): the reader thread and the descriptors are theirs alone.
    std::mutex lifecycle_;
    int inotifyFd_;
    int wakeFd_;
    std::thread reader_;
    bool resumed_ = false;
};

}  // namespace velko::platform::dispatch::inotify
