#pragma once
// File-change source on one file (the dispatch vnode source for a file, built on inotify):
// reports writes, extensions, and the file's rename or deletion, delivering each batch of events
// to a handler on a serial queue.
//
// As with the framework's source, the watch follows the inode that was opened: once the file is
// renamed or deleted (also when another file is renamed over it) the source reports that and
// sees nothing of whatever appears at the path later. Open a new source by path to follow it.
#include <functional>
#include <memory>
#include <string>

#include "velko/platform/Dispatch.hpp"
#include "velko/platform/VnodeSource.hpp"

namespace velko::platform::dispatch {

class FileSource : public VnodeSource {
public:
    enum Event : unsigned {
        write = 1u << 0,   // the contents changed
        extend = 1u << 1,  // the file grew
        rename = 1u << 2,  // the file was moved
        remove = 1u << 3,  // the file was deleted (or no longer is at its path)
        revoke = 1u << 4,  // the watch ended otherwise
    };

    // Opens `path` for event notification only (links are not followed). Nothing when it cannot be
    // opened (absent, no permission). Delivery starts with resume().
    static std::unique_ptr<FileSource> open(const std::string& path, SerialQueue& queue, Handler handler);

private:
    FileSource(int inotifyFd, int wakeFd, SerialQueue& queue, Handler handler, Translate translate);
};

}  // namespace velko::platform::dispatch
