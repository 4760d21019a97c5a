#include "velko/platform/DirectorySource.hpp"

#include <sys/inotify.h>

#include <cstdint>

#include "InotifyReader.hpp"

namespace velko::platform::dispatch {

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
    return std::unique_ptr<DirectorySource>(
        new DirectorySource(std::make_unique<inotify::Watch>(*fds, queue, std::move(handler), "dirsource", eventsOf)));
}

DirectorySource::DirectorySource(std::unique_ptr<inotify::Watch> watch) : watch_(std::move(watch)) {}

DirectorySource::~DirectorySource() = default;  // the watch cancels

void DirectorySource::resume() { watch_->resume(); }

void DirectorySource::cancel() { watch_->cancel(); }

}  // namespace velko::platform::dispatch
