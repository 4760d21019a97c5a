#include "SerialThread.hpp"

#include "velko/platform/Dispatch.hpp"

#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace velko::endpoint {
namespace {

// Linux has no quality-of-service classes; the nearest is the thread's nice value. Lowering it
// needs privilege, so an unprivileged run keeps the default.
void applyQualityOfService(QualityOfService qos) {
    int nice = 0;
    switch (qos) {
        case QualityOfService::background: nice = 10; break;
        case QualityOfService::utility: nice = 5; break;
        case QualityOfService::standard: return;
        case QualityOfService::userInitiated: nice = -5; break;
        case QualityOfService::userInteractive: nice = -10; break;
    }
    const auto tid = static_cast<id_t>(::syscall(SYS_gettid));
    (void)::setpriority(PRIO_PROCESS, tid, nice);
}

}  // namespace

std::string SerialThread::threadName(std::string_view name) { return platform::dispatch::shortenedThreadName(name); }

SerialThread::SerialThread(std::string_view name, QualityOfService qos) : core_(std::make_shared<Core>()) {
    thread_ = std::thread([core = core_, shortName = threadName(name), qos] {
        pthread_setname_np(pthread_self(), shortName.c_str());
        applyQualityOfService(qos);
        loop(core);
    });
}

SerialThread::~SerialThread() {
    {
        std::lock_guard guard(core_->mutex);
        core_->stopping = true;
    }
    core_->cond.notify_one();
    if (thread_.get_id() == std::this_thread::get_id())
        thread_.detach();  // destroyed by one of its own closures: the loop drains and ends alone
    else
        thread_.join();
}

void SerialThread::async(std::function<void()> work) {
    {
        std::lock_guard guard(core_->mutex);
        core_->queue.push_back(std::move(work));
    }
    core_->cond.notify_one();
}

void SerialThread::loop(const std::shared_ptr<Core>& core) {
    for (;;) {
        std::function<void()> work;
        {
            std::unique_lock guard(core->mutex);
            core->cond.wait(guard, [&] { return !core->queue.empty() || core->stopping; });
            if (core->queue.empty()) return;  // stopping, and everything submitted has run
            work = std::move(core->queue.front());
            core->queue.pop_front();
        }
        if (work) work();
        // `work` is released here, outside the lock.
    }
}

}  // namespace velko::endpoint
