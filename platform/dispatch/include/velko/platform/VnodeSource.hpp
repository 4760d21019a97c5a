#pragma once
// What the file and directory change sources share (the dispatch vnode source, built on inotify):
// one inotify descriptor with its watch, the eventfd that wakes its reader thread, the reader
// loop, and the delivery of each batch of events to the source's handler on its queue. Delivery
// starts with resume() and ends with cancel() or the source's destruction.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "velko/platform/Dispatch.hpp"

namespace velko::platform::dispatch {

class VnodeSource {
public:
    using Handler = std::function<void(unsigned events)>;

    ~VnodeSource();  // cancels
    VnodeSource(const VnodeSource&) = delete;
    VnodeSource& operator=(const VnodeSource&) = delete;

    // Starts delivery, once; nothing after cancel().
    void resume();
    // Stops delivery and closes the descriptors: no handler begins after cancel() returns, and one
    // under way has ended by then, unless cancel() is called from that handler. Idempotent; any
    // thread, also the handler.
    void cancel();

protected:
    // Turns the inotify mask of one batch into the source's events (0: nothing to deliver). Runs
    // on the reader thread only, so it may keep state of its own between batches.
    using Translate = std::function<unsigned(std::uint32_t mask)>;

    // Opens an inotify descriptor watching `path` with `mask`, and the eventfd that wakes its
    // reader; false when either cannot be made (nothing is left open then).
    static bool openWatch(const std::string& path, std::uint32_t mask, int& inotifyFd, int& wakeFd);
    // Takes over both descriptors. Nothing is read until resume().
    VnodeSource(int inotifyFd, int wakeFd, SerialQueue& queue, Handler handler, std::string threadName,
                Translate translate);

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

}  // namespace velko::platform::dispatch
