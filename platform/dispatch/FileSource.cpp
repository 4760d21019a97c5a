#include "velko/platform/FileSource.hpp"

#include <sys/inotify.h>
#include <sys/stat.h>

#include <cstdint>


namespace velko::platform::dispatch {

namespace {

constexpr std::uint32_t kWatchMask = IN_MODIFY | IN_ATTRIB | IN_MOVE_SELF | IN_DELETE_SELF | IN_DONT_FOLLOW;

// The watched inode, to tell a write that grew it and a deletion that only dropped its link.
struct WatchedFile {
    std::string path;
    dev_t device;
    ino_t inode;
    off_t size;

    unsigned eventsOf(std::uint32_t mask) {
        // What is at the path now, compared with the inode being watched.
        struct stat st {};
        const bool samePath = ::lstat(path.c_str(), &st) == 0 && st.st_dev == device && st.st_ino == inode;
        unsigned events = 0;
        if (mask & (IN_MODIFY | IN_Q_OVERFLOW)) {
            events |= FileSource::write;
            if (samePath && st.st_size > size) events |= FileSource::extend;
        }
        if (samePath) size = st.st_size;
        if (mask & IN_MOVE_SELF) events |= FileSource::rename;
        if (mask & IN_DELETE_SELF) events |= FileSource::remove;
        // Unlinked while still open elsewhere, or another file renamed over it: the inode lives
        // on, but it is no longer at its path.
        if ((mask & IN_ATTRIB) && !samePath && !(events & FileSource::rename)) events |= FileSource::remove;
        if (mask & (IN_UNMOUNT | IN_IGNORED)) events |= FileSource::revoke;
        return events;
    }
};

}  // namespace

std::unique_ptr<FileSource> FileSource::open(const std::string& path, SerialQueue& queue, Handler handler) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return nullptr;
    int inotifyFd, wakeFd;
    if (!openWatch(path, kWatchMask, inotifyFd, wakeFd)) return nullptr;
    auto translate = [file = WatchedFile{path, st.st_dev, st.st_ino, st.st_size}](std::uint32_t mask) mutable {
        return file.eventsOf(mask);
    };
    return std::unique_ptr<FileSource>(
        new FileSource(inotifyFd, wakeFd, queue, std::move(handler), std::move(translate)));
}

FileSource::FileSource(int inotifyFd, int wakeFd, SerialQueue& queue, Handler handler, Translate translate)
    : VnodeSource(inotifyFd, wakeFd, queue, std::move(handler), "filesource", std::move(translate)) {}

}  // namespace velko::platform::dispatch
