#pragma once
// File-change source on a directory (the dispatch vnode source, built on inotify): reports
// changes of the directory's entries and the directory's own deletion, move or revocation,
// delivering each batch of events to a handler on a serial queue.
#include <functional>
#include <memory>
#include <string>
#include <mutex>
#include <thread>

#include "velko/platform/Dispatch.hpp"

namespace velko::platform::dispatch {

class DirectorySource {
public:
    enum Event : unsigned {
        write = 1u << 0,   // an entry was created, deleted or renamed (file contents do not count)
        remove = 1u << 1,  // the directory itself was deleted
        rename = 1u << 2,  // the directory itself was moved
        revoke = 1u << 3,  // the watch ended otherwise (unmount, the kernel dropped it)
    };
    using Handler = std::function<void(unsigned events)>;

    // Opens `dirPath` for event notification only. Nothing when it cannot be opened (absent, not
    // a directory, no permission). Delivery starts with resume().
    static std::unique_ptr<DirectorySource> open(const std::string& dirPath, SerialQueue& queue, Handler handler);

    ~DirectorySource();  // cancels
    DirectorySource(const DirectorySource&) = delete;
    DirectorySource& operator=(const DirectorySource&) = delete;

    void resume();
    // Stops delivery and closes the descriptors: no handler begins after cancel() returns.
    // Idempotent; may be called from the handler itself, but by one thread at a time.
    void cancel();

private:
    struct Shared;
    DirectorySource(int inotifyFd, int wakeFd, SerialQueue& queue, Handler handler);
    static void readLoop(std::shared_ptr<Shared> shared, int inotifyFd, int wakeFd, SerialQueue* queue);

    std::shared_ptr<Shared> shared_;
    int inotifyFd_;
    int wakeFd_;
    SerialQueue& queue_;
    // resume() and cancel() may run on different threads (cancel from the handler, on the queue,
    // while the owner cancels or resumes): the reader thread and the descriptors are theirs alone.
    std::mutex lifecycle_;
    std::thread reader_;
    bool resumed_ = false;
};

}  // namespace velko::platform::dispatch
