#include "QtMainQueue.hpp"

#include <QMetaObject>
#include <QThread>
#include <QTimer>

#include <chrono>
#include <climits>

namespace velko::agent {

QtMainQueue::QtMainQueue() : context_(new QObject) {}

QtMainQueue::~QtMainQueue() { delete context_; }

void QtMainQueue::async(Work work) {
    // A queued invocation posts an event to the context's thread even when called on it, so
    // work never runs inside the caller.
    QMetaObject::invokeMethod(context_, [work = std::move(work)]() { work(); }, Qt::QueuedConnection);
}

void QtMainQueue::asyncAfter(Duration delay, Work work) {
    if (delay <= Duration{0}) {
        async(std::move(work));
        return;
    }
    // Whole milliseconds, rounded up so that work never runs before its time.
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(delay).count();
    const int timeout = ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
    // Timers belong to the thread that starts them: start this one on the context's thread.
    QObject* context = context_;
    QMetaObject::invokeMethod(
        context_,
        [context, timeout, work = std::move(work)]() mutable {
            QTimer::singleShot(timeout, Qt::PreciseTimer, context, std::move(work));
        },
        Qt::QueuedConnection);
}

bool QtMainQueue::isCurrent() const { return QThread::currentThread() == context_->thread(); }

}  // namespace velko::agent
