#include "velko/platform/DirectorySource.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <mutex>

namespace velko::platform::dispatch {

struct DirectorySource::Shared {
    std::mutex mutex;
    bool cancelled = false;
    Handler handler;
};

namespace {

constexpr std::uint32_t kWatchMask =
    IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

unsigned eventsOf(std::uint32_t mask) {
    unsigned events = 0;
    if (mask & (IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_Q_OVERFLOW)) events |= DirectorySource::write;
    if (mask & IN_DELETE_SELF) events |= DirectorySource::remove;
    if (mask & IN_MOVE_SELF) events |= DirectorySource::rename;
    if (mask & (IN_UNMOUNT | IN_IGNORED)) events |= DirectorySource::revoke;
    return events;
}

}  // namespace

std::unique_ptr<DirectorySource> DirectorySource::open(const std::string& dirPath, SerialQueue& queue,
                                                       Handler handler) {
    const int inotifyFd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (inotifyFd < 0) return nullptr;
    if (inotify_add_watch(inotifyFd, dirPath.c_str(), kWatchMask) < 0) {
        ::close(inotifyFd);
        return nullptr;
    }
    const int wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wakeFd < 0) {
        ::close(inotifyFd);
        return nullptr;
    }
    return std::unique_ptr<DirectorySource>(new DirectorySource(inotifyFd, wakeFd, queue, std::move(handler)));
}

DirectorySource::DirectorySource(int inotifyFd, int wakeFd, SerialQueue& queue, Handler handler)
    : shared_(std::make_shared<Shared>()), inotifyFd_(inotifyFd), wakeFd_(wakeFd), queue_(queue) {
    shared_->handler = std::move(handler);
}

DirectorySource::~DirectorySource() { cancel(); }

void DirectorySource::resume() {
    std::lock_guard lifecycle(lifecycle_);
    if (resumed_) return;
    {
        std::lock_guard guard(shared_->mutex);
        if (shared_->cancelled) return;
    }
    resumed_ = true;
    reader_ = std::thread(readLoop, shared_, inotifyFd_, wakeFd_, &queue_);
}

void DirectorySource::cancel() {
    std::lock_guard lifecycle(lifecycle_);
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

void DirectorySource::readLoop(std::shared_ptr<Shared> shared, int inotifyFd, int wakeFd, SerialQueue* queue) {
    setCurrentThreadName("dirsource");
    alignas(inotify_event) char buffer[4096];
    for (;;) {
        pollfd fds[2] = {{inotifyFd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[1].revents) return;  // cancelled
        unsigned events = 0;
        for (;;) {
            const ssize_t n = ::read(inotifyFd, buffer, sizeof buffer);
            if (n <= 0) break;
            for (ssize_t at = 0; at < n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                events |= eventsOf(event->mask);
                at += ssize_t(sizeof(inotify_event) + event->len);
            }
        }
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
