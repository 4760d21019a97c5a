#include "velko/platform/DirectorySource.hpp"

#include <sys/inotify.h>

#include <cstdint>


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
    int inotifyFd, wakeFd;
    if (!openWatch(dirPath, kWatchMask, inotifyFd, wakeFd)) return nullptr;
    return std::unique_ptr<DirectorySource>(new DirectorySource(inotifyFd, wakeFd, queue, std::move(handler), eventsOf));
}

DirectorySource::DirectorySource(int inotifyFd, int wakeFd, SerialQueue& queue, Handler handler, Translate translate)
    : VnodeSource(inotifyFd, wakeFd, queue, std::move(handler), "dirsource", std::move(translate)) {}

}  // namespace velko::platform::dispatch
