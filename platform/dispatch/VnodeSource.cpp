#include "velko/platform/VnodeSource.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <optional>

namespace velko::platform::dispatch {

bool VnodeSource::openWatch(const std::string& path, std::uint32_t mask, int& inotifyFd, int& wakeFd) {
    inotifyFd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    wakeFd = -1;
    if (inotifyFd < 0) return false;
    if (inotify_add_watch(inotifyFd, path.c_str(), mask) < 0 || (wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) < 0) {
        ::close(inotifyFd);
        inotifyFd = wakeFd = -1;
        return false;
    }
    return true;
}

// Shared by the source, its reader thread and the deliveries on the queue, which may outlive it.
struct VnodeSource::Delivery {
    std::mutex mutex;
    std::condition_variable idle;
    bool cancelled = false;
    std::optional<std::thread::id> handlerOn;  // the thread running the handler now
    Handler handler;

    // Runs the handler with `events` on the queue, unless the source was cancelled by then.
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

    // Marks the source cancelled and waits for a handler under way on another thread.
    void cancel() {
        std::unique_lock guard(mutex);
        cancelled = true;
        const auto self = std::this_thread::get_id();
        idle.wait(guard, [&] { return !handlerOn || *handlerOn == self; });
    }
};

VnodeSource::VnodeSource(int inotifyFd, int wakeFd, SerialQueue& queue, Handler handler, std::string threadName,
                         Translate translate)
    : delivery_(std::make_shared<Delivery>()),
      queue_(queue),
      threadName_(std::move(threadName)),
      translate_(std::move(translate)),
      inotifyFd_(inotifyFd),
      wakeFd_(wakeFd) {
    delivery_->handler = std::move(handler);
}

VnodeSource::~VnodeSource() { cancel(); }

void VnodeSource::resume() {
    std::lock_guard lifecycle(lifecycle_);
    if (resumed_) return;
    {
        std::lock_guard guard(delivery_->mutex);
        if (delivery_->cancelled) return;
    }
    resumed_ = true;
    reader_ = std::thread(readLoop, delivery_, inotifyFd_, wakeFd_, &queue_, threadName_, std::move(translate_));
}

void VnodeSource::cancel() {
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

void VnodeSource::readLoop(std::shared_ptr<Delivery> delivery, int inotifyFd, int wakeFd, SerialQueue* queue,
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

}  // namespace velko::platform::dispatch
