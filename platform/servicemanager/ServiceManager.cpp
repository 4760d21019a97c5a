#include "velko/platform/ServiceManager.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "velko/platform/Dispatch.hpp"

namespace velko::platform::service {

bool notifyTo(const std::string& socket, std::string_view state) {
    if (socket.empty() || (socket[0] != '/' && socket[0] != '@')) return false;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (socket.size() > sizeof addr.sun_path) return false;
    std::memcpy(addr.sun_path, socket.data(), socket.size());
    socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + socket.size());
    if (socket[0] == '@') {
        addr.sun_path[0] = '\0';  // an abstract name: no terminating NUL in the length
    } else if (socket.size() < sizeof addr.sun_path) {
        len += 1;
    }
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const ssize_t n = ::sendto(fd, state.data(), state.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&addr), len);
    ::close(fd);
    return n == static_cast<ssize_t>(state.size());
}

bool notify(std::string_view state) {
    const char* socket = std::getenv("NOTIFY_SOCKET");
    return socket != nullptr && notifyTo(socket, state);
}

std::optional<std::chrono::microseconds> watchdogPeriod() {
    const char* usec = std::getenv("WATCHDOG_USEC");
    if (usec == nullptr) return std::nullopt;
    if (const char* pid = std::getenv("WATCHDOG_PID")) {
        long value = 0;
        const std::string_view s(pid);
        if (std::from_chars(s.data(), s.data() + s.size(), value).ec != std::errc{} || value != ::getpid()) {
            return std::nullopt;
        }
    }
    std::uint64_t value = 0;
    const std::string_view s(usec);
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (ec != std::errc{} || end != s.data() + s.size() || value == 0) return std::nullopt;
    return std::chrono::microseconds(value);
}

struct Watchdog::Impl {
    std::function<bool()> progressing;
    std::optional<std::chrono::microseconds> period;
    std::function<bool(std::string_view)> send;
    std::mutex mu;
    std::condition_variable wake;
    bool stopping = false;
    std::thread thread;

    void run() {
        dispatch::setCurrentThreadName("svc.watchdog");
        const auto half = *period / 2;
        std::unique_lock lock(mu);
        while (!stopping) {
            lock.unlock();
            if (progressing()) send("WATCHDOG=1");
            lock.lock();
            wake.wait_for(lock, half, [this] { return stopping; });
        }
    }
};

Watchdog::Watchdog(std::function<bool()> progressing, std::optional<std::chrono::microseconds> period,
                   std::function<bool(std::string_view)> send)
    : impl_(std::make_shared<Impl>()) {
    impl_->progressing = std::move(progressing);
    impl_->period = period;
    impl_->send = std::move(send);
}

Watchdog::~Watchdog() {
    {
        std::lock_guard lock(impl_->mu);
        impl_->stopping = true;
    }
    impl_->wake.notify_all();
    if (impl_->thread.joinable()) impl_->thread.join();
}

void Watchdog::start() {
    if (!impl_->period || impl_->thread.joinable()) return;
    impl_->thread = std::thread([impl = impl_.get()] { impl->run(); });
}

}  // namespace velko::platform::service
