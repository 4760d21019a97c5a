#include "InotifyReader.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>

namespace velko::platform::dispatch::inotify {

std::optional<Descriptors> open(const std::string& path, std::uint32_t mask) {
    const int inotifyFd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (inotifyFd < 0) return std::nullopt;
    if (inotify_add_watch(inotifyFd, path.c_str(), mask) < 0) {
        ::close(inotifyFd);
        return std::nullopt;
    }
    const int wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wakeFd < 0) {
        ::close(inotifyFd);
        return std::nullopt;
    }
    return Descriptors{inotifyFd, wakeFd};
}

void readLoop(int inotifyFd, int wakeFd, const std::function<void(std::uint32_t mask)>& batch) {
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
        batch(mask);
    }
}

void stop(std::thread& reader, int& inotifyFd, int& wakeFd) {
    if (wakeFd >= 0) {
        const std::uint64_t one = 1;
        (void)!::write(wakeFd, &one, sizeof one);
    }
    if (reader.joinable()) reader.join();
    if (inotifyFd >= 0) ::close(inotifyFd);
    if (wakeFd >= 0) ::close(wakeFd);
    inotifyFd = wakeFd = -1;
}

}  // namespace velko::platform::dispatch::inotify
