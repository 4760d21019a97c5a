#include "App/QtMainQueue.hpp"

#include <QSocketNotifier>
#include <QThread>
#include <QTimer>

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>

namespace velko::agent {

QtMainQueue::QtMainQueue() : context_(new QObject), wakeFd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
    if (wakeFd_ < 0) {
        const int err = errno;
        delete context_;
        throw std::runtime_error(std::string("main queue: eventfd failed: ") + std::strerror(err));
    }
    notifier_ = new QSocketNotifier(wakeFd_, QSocketNotifier::Read, context_);
    QObject::connect(notifier_, &QSocketNotifier::activated, context_, [this] { drain(); });
}

QtMainQueue::~QtMainQueue() {
    delete context_;  // the notifier and the timers first, then the descriptor they watch
    ::close(wakeFd_);
}

void QtMainQueue::async(Work work) {
    {
        std::lock_guard lock(mutex_);
        pending_.push_back(std::move(work));
    }
    // Work never runs inside the caller: even on the owning thread it waits for the event loop.
    const std::uint64_t one = 1;
    while (::write(wakeFd_, &one, sizeof one) < 0 && errno == EINTR) {}
}

void QtMainQueue::drain() {
    std::uint64_t count = 0;
    while (::read(wakeFd_, &count, sizeof count) < 0 && errno == EINTR) {}
    // What the work hands in meanwhile waits for the next wake-up, after this batch.
    std::deque<Work> batch;
    {
        std::lock_guard lock(mutex_);
        batch.swap(pending_);
    }
    for (auto& work : batch) work();
}

void QtMainQueue::asyncAfter(Duration delay, Work work) {
    if (delay <= Duration{0}) {
        async(std::move(work));
        return;
    }
    // Whole milliseconds, rounded up so that work never runs before its time.
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(delay).count();
    const int timeout = ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
    // Timers belong to the thread that starts them: start this one on the owning thread.
    QObject* context = context_;
    async([context, timeout, work = std::move(work)]() mutable {
        QTimer::singleShot(timeout, Qt::PreciseTimer, context, std::move(work));
    });
}

bool QtMainQueue::isCurrent() const { return QThread::currentThread() == context_->thread(); }

}  // namespace velko::agent
