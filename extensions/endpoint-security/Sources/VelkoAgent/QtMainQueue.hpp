#pragma once
// The application's main queue on Qt's event loop: work handed in from any thread runs on the
// thread that owns the queue (the GUI thread), in the order it was handed in; delayed work runs
// from a precise single-shot timer. Work still pending when the queue is destroyed is dropped.
#include <QObject>

#include "velko/platform/MainQueue.hpp"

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
    // Lives on the owning thread; Qt discards events queued for it once it is deleted.
    QObject* context_;
};

}  // namespace velko::agent
