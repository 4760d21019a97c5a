#include "velko/platform/FileSource.hpp"

#include <sys/inotify.h>
#include <sys/stat.h>

#include <cstdint>
#include <mutex>

#include "InotifyReader.hpp"

namespace velko::platform::dispatch {

struct FileSource::Shared {
    std::mutex mutex;
    bool cancelled = false;
    Handler handler;
    // The watched inode, to tell a write that grew it and a deletion that only dropped its link.
    std::string path;
    dev_t device;
    ino_t inode;
    off_t size;
};

namespace {

constexpr std::uint32_t kWatchMask = IN_MODIFY | IN_ATTRIB | IN_MOVE_SELF | IN_DELETE_SELF | IN_DONT_FOLLOW;

}  // namespace

std::unique_ptr<FileSource> FileSource::open(const std::string& path, SerialQueue& queue, Handler handler) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return nullptr;
    const auto fds = inotify::open(path, kWatchMask);
    if (!fds) return nullptr;
    return std::unique_ptr<FileSource>(
        new FileSource(fds->inotifyFd, fds->wakeFd, path, st.st_dev, st.st_ino, st.st_size, queue, std::move(handler)));
}

FileSource::FileSource(int inotifyFd, int wakeFd, std::string path, dev_t device, ino_t inode, off_t size,
                       SerialQueue& queue, Handler handler)
    : shared_(std::make_shared<Shared>()), inotifyFd_(inotifyFd), wakeFd_(wakeFd), queue_(queue) {
    shared_->handler = std::move(handler);
    shared_->path = std::move(path);
    shared_->device = device;
    shared_->inode = inode;
    shared_->size = size;
}

FileSource::~FileSource() { cancel(); }

void FileSource::resume() {
    if (resumed_) return;
    {
        std::lock_guard guard(shared_->mutex);
        if (shared_->cancelled) return;
    }
    resumed_ = true;
    reader_ = std::thread(readLoop, shared_, inotifyFd_, wakeFd_, &queue_);
}

void FileSource::cancel() {
    {
        std::lock_guard guard(shared_->mutex);
        if (shared_->cancelled && inotifyFd_ < 0) return;
        shared_->cancelled = true;
    }
    inotify::stop(reader_, inotifyFd_, wakeFd_);
}

void FileSource::readLoop(std::shared_ptr<Shared> shared, int inotifyFd, int wakeFd, SerialQueue* queue) {
    setCurrentThreadName("filesource");
    inotify::readLoop(inotifyFd, wakeFd, [&](std::uint32_t mask) {
        // What is at the path now, compared with the inode being watched.
        struct stat st {};
        const bool samePath =
            ::lstat(shared->path.c_str(), &st) == 0 && st.st_dev == shared->device && st.st_ino == shared->inode;
        unsigned events = 0;
        if (mask & (IN_MODIFY | IN_Q_OVERFLOW)) {
            events |= write;
            if (samePath && st.st_size > shared->size) events |= extend;
        }
        if (samePath) shared->size = st.st_size;
        if (mask & IN_MOVE_SELF) events |= rename;
        if (mask & IN_DELETE_SELF) events |= remove;
        // Unlinked while still open elsewhere, or another file renamed over it: the inode lives
        // on, but it is no longer at its path.
        if ((mask & IN_ATTRIB) && !samePath && !(events & rename)) events |= remove;
        if (mask & (IN_UNMOUNT | IN_IGNORED)) events |= revoke;
        if (events != 0) inotify::deliver(shared, *queue, events);
    });
}

}  // namespace velko::platform::dispatch
