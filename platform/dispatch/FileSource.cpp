#include "velko/platform/FileSource.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <mutex>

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
    const int inotifyFd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (inotifyFd < 0) return nullptr;
    if (inotify_add_watch(inotifyFd, path.c_str(), kWatchMask) < 0) {
        ::close(inotifyFd);
        return nullptr;
    }
    const int wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wakeFd < 0) {
        ::close(inotifyFd);
        return nullptr;
    }
    return std::unique_ptr<FileSource>(
        new FileSource(inotifyFd, wakeFd, path, st.st_dev, st.st_ino, st.st_size, queue, std::move(handler)));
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
    if (wakeFd_ >= 0) {
        const std::uint64_t one = 1;
        (void)!::write(wakeFd_, &one, sizeof one);
    }
    if (reader_.joinable()) reader_.join();
    if (inotifyFd_ >= 0) ::close(inotifyFd_);
    if (wakeFd_ >= 0) ::close(wakeFd_);
    inotifyFd_ = wakeFd_ = -1;
}

void FileSource::readLoop(std::shared_ptr<Shared> shared, int inotifyFd, int wakeFd, SerialQueue* queue) {
    setCurrentThreadName("filesource");
    alignas(inotify_event) char buffer[4096];
    for (;;) {
        pollfd fds[2] = {{inotifyFd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[1].revents) return;  // cancelled
        std::uint32_t mask = 0;
        for (;;) {
            const ssize_t n = ::read(inotifyFd, buffer, sizeof buffer);
            if (n <= 0) break;
            for (ssize_t at = 0; at < n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                mask |= event->mask;
                at += ssize_t(sizeof(inotify_event) + event->len);
            }
        }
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
        if (events == 0) continue;
        queue->async([shared, events] {
            Handler handler;
            {
                std::lock_guard guard(shared->mutex);
                if (shared->cancelled) return;
                handler = shared->handler;
            }
            handler(events);
        });
    }
}

}  // namespace velko::platform::dispatch
