#pragma once
// File-change source on a directory (the dispatch vnode source, built on inotify): reports
// changes of the directory's entries and the directory's own deletion, move or revocation,
// delivering each batch of events to a handler on a serial queue.
#include <functional>
#include <memory>
#include <string>

#include "velko/platform/Dispatch.hpp"

namespace velko::platform::dispatch {

namespace inotify {
class Watch;
}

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
    // Stops delivery and closes the descriptors: no handler begins after cancel() returns, and one
    // under way has ended by then, unless cancel() is called from that handler. Idempotent; any
    // thread, also the handler.
    void cancel();

private:
    explicit DirectorySource(std::unique_ptr<inotify::Watch> watch);

    std::unique_ptr<inotify::Watch> watch_;
};

}  // namespace velko::platform::dispatch
