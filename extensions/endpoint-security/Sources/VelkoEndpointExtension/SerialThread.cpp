#include "SerialThread.hpp"

#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace velko::endpoint {
namespace {

constexpr std::size_t kMaxThreadName = 15;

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

std::string_view cutAtCharacter(std::string_view text, std::size_t max) {
    if (text.size() <= max) return text;
    std::size_t n = max;
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;  // n is a lead byte
    return text.substr(0, n);
}

}  // namespace

std::string SerialThread::threadName(std::string_view name) {
    if (name.size() <= kMaxThreadName) return std::string(name);
    // Grow the kept tail one dotted component at a time while it fits.
    std::size_t keep = name.size();
    for (std::size_t end = name.size();;) {
        const std::size_t dot = end == 0 ? std::string_view::npos : name.rfind('.', end - 1);
        const std::size_t from = dot == std::string_view::npos ? 0 : dot + 1;
        if (name.size() - from > kMaxThreadName) break;
        keep = from;
        if (dot == std::string_view::npos) break;
        end = dot;
    }
    const std::string_view tail = name.substr(keep);
    if (!tail.empty() && tail.find_first_not_of('.') != std::string_view::npos) return std::string(tail);
    // The last component alone is too long: keep its beginning.
    std::string_view last = name.substr(0, name.find_last_not_of('.') + 1);
    if (const std::size_t dot = last.rfind('.'); dot != std::string_view::npos) last = last.substr(dot + 1);
    return std::string(cutAtCharacter(last, kMaxThreadName));
}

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
