#pragma once
// File-change source on a directory (the dispatch vnode source, built on inotify): reports
// changes of the directory's entries and the directory's own deletion, move or revocation,
// delivering each batch of events to a handler on a serial queue.
#include <functional>
#include <memory>
#include <string>

#include "velko/platform/Dispatch.hpp"
#include "velko/platform/VnodeSource.hpp"

namespace velko::platform::dispatch {

class DirectorySource : public VnodeSource {
public:
    enum Event : unsigned {
        write = 1u << 0,   // an entry was created, deleted or renamed (file contents do not count)
        remove = 1u << 1,  // the directory itself was deleted
        rename = 1u << 2,  // the directory itself was moved
        revoke = 1u << 3,  // the watch ended otherwise (unmount, the kernel dropped it)
    };

    // Opens `dirPath` for event notification only. Nothing when it cannot be opened (absent, not
    // a directory, no permission). Delivery starts with resume().
    static std::unique_ptr<DirectorySource> open(const std::string& dirPath, SerialQueue& queue, Handler handler);

private:
    DirectorySource(int inotifyFd, int wakeFd, SerialQueue& queue, Handler handler, Translate translate);
};

}  // namespace velko::platform::dispatch
