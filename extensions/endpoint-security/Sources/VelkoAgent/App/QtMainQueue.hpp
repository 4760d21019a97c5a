#pragma once
// The application's main queue on Qt's event loop: work handed in from any thread runs on the
// thread that owns the queue (the GUI thread), in the order it was handed in; delayed work runs
// from a precise single-shot timer. Work still pending when the queue is destroyed is dropped.
//
// Handed-in work waits in a list behind the queue's own mutex, and an eventfd watched by a socket
// notifier on the owning thread wakes it, so the hand-over from one thread to the other is made
// by primitives that every tool (ThreadSanitizer included) can see, not only inside Qt.
#include <QObject>

#include <deque>
#include <mutex>

#include "velko/platform/MainQueue.hpp"

class QSocketNotifier;

namespace velko::agent {

class QtMainQueue final : public platform::dispatch::MainQueue {
public:
    // Create it on the thread whose event loop runs the work, after the Q(Core)Application.
    QtMainQueue();
    ~QtMainQueue() override;
    QtMainQueue(const QtMainQueue&) = delete;
    QtMainQueue& operator=(const QtMainQueue&) = delete;

    void async(Work work) override;
    void asyncAfter(Duration delay, Work work) override;
    bool isCurrent() const override;

private:
    // Runs on the owning thread when the eventfd is readable: everything handed in so far.
    void drain();

    // Lives on the owning thread; its timers and the notifier go with it.
    QObject* context_;
    int wakeFd_;
    QSocketNotifier* notifier_;
    std::mutex mutex_;
    std::deque<Work> pending_;
};

}  // namespace velko::agent
