#include "InotifyReader.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>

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

// Shared by the watch, its reader thread and the deliveries on the queue, which may outlive it.
struct Watch::Delivery {
    std::mutex mutex;
    std::condition_variable idle;
    bool cancelled = false;
    std::optional<std::thread::id> handlerOn;  // the thread running the handler now
    Handler handler;

    // Runs the handler with `events` on the queue, unless the watch was cancelled by then.
    static void post(const std::shared_ptr<Delivery>& self, SerialQueue& queue, unsigned events) {
        queue.async([self, events] {
            {
                std::lock_guard guard(self->mutex);
                if (self->cancelled) return;
                self->handlerOn = std::this_thread::get_id();
            }
            self->handler(events);
            {
                std::lock_guard guard(self->mutex);
                self->handlerOn.reset();
            }
            self->idle.notify_all();
        });
    }

    // Marks the watch cancelled and waits for a handler under way on another thread.
    void cancel() {
        std::unique_lock guard(mutex);
        cancelled = true;
        const auto self = std::this_thread::get_id();
        idle.wait(guard, [&] { return !handlerOn || *handlerOn == self; });
    }
};

Watch::Watch(Descriptors descriptors, SerialQueue& queue, Handler handler, std::string threadName,
             Translate translate)
    : delivery_(std::make_shared<Delivery>()),
      queue_(queue),
      threadName_(std::move(threadName)),
      translate_(std::move(translate)),
      inotifyFd_(descriptors.inotifyFd),
      wakeFd_(descriptors.wakeFd) {
    delivery_->handler = std::move(handler);
}

Watch::~Watch() { cancel(); }

void Watch::resume() {
    std::lock_guard lifecycle(lifecycle_);
    if (resumed_) return;
    {
        std::lock_guard guard(delivery_->mutex);
        if (delivery_->cancelled) return;
    }
    resumed_ = true;
    reader_ = std::thread(readLoop, delivery_, inotifyFd_, wakeFd_, &queue_, threadName_, std::move(translate_));
}

void Watch::cancel() {
    // Waited for before the lifecycle lock is taken: the handler may itself cancel meanwhile.
    delivery_->cancel();
    std::lock_guard lifecycle(lifecycle_);
    if (wakeFd_ >= 0) {
        const std::uint64_t one = 1;
        (void)!::write(wakeFd_, &one, sizeof one);
    }
    if (reader_.joinable()) reader_.join();
    if (inotifyFd_ >= 0) ::close(inotifyFd_);
    if (wakeFd_ >= 0) ::close(wakeFd_);
    inotifyFd_ = wakeFd_ = -1;
}

void Watch::readLoop(std::shared_ptr<Delivery> delivery, int inotifyFd, int wakeFd, SerialQueue* queue,
                     std::string threadName, Translate translate) {
    setCurrentThreadName(threadName);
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
        if (const unsigned events = translate(mask); events != 0) Delivery::post(delivery, *queue, events);
    }
}

}  // namespace velko::platform::dispatch::inotify
