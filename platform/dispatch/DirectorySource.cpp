#include "velko/platform/DirectorySource.hpp"

#include <sys/inotify.h>

#include <cstdint>
#include <mutex>

#include "InotifyReader.hpp"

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
    const auto fds = inotify::open(dirPath, kWatchMask);
    if (!fds) return nullptr;
    return std::unique_ptr<DirectorySource>(new DirectorySource(fds->inotifyFd, fds->wakeFd, queue, std::move(handler)));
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
    inotify::stop(reader_, inotifyFd_, wakeFd_);
}

void DirectorySource::readLoop(std::shared_ptr<Shared> shared, int inotifyFd, int wakeFd, SerialQueue* queue) {
    setCurrentThreadName("dirsource");
    inotify::readLoop(inotifyFd, wakeFd, [&](std::uint32_t mask) {
        if (const unsigned events = eventsOf(mask); events != 0) inotify::deliver(shared, *queue, events);
    });
}

}  // namespace velko::platform::dispatch
