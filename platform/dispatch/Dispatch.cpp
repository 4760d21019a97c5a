#include "velko/platform/Dispatch.hpp"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>

namespace velko::platform::dispatch {

namespace {
constexpr std::size_t kMaxThreadName = 15;

std::string_view cutAtCharacter(std::string_view text, std::size_t max) {
    if (text.size() <= max) return text;
    std::size_t n = max;
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;  // n is a lead byte
    return text.substr(0, n);
}
}  // namespace

std::string shortenedThreadName(std::string_view name) {
    if (name.size() <= kMaxThreadName) return std::string(name);
    // Reverse-DNS labels share their prefix, so keep the specific tail: grow it one dotted
    // component at a time while it fits.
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
    // The last component alone is too long: keep its beginning, never cutting a character.
    std::string_view last = name.substr(0, name.find_last_not_of('.') + 1);
    if (const std::size_t dot = last.rfind('.'); dot != std::string_view::npos) last = last.substr(dot + 1);
    return std::string(cutAtCharacter(last, kMaxThreadName));
}

void setCurrentThreadName(std::string_view name) {
    pthread_setname_np(pthread_self(), shortenedThreadName(name).c_str());
}

namespace {
thread_local const SerialQueue* currentQueue = nullptr;

bool later(const auto& a, const auto& b) { return a.due != b.due ? a.due > b.due : a.sequence > b.sequence; }
}  // namespace

SerialQueue::SerialQueue(std::string label) : label_(std::move(label)) {
    thread_ = std::thread([this] { run(); });
}

SerialQueue::~SerialQueue() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.get_id() == std::this_thread::get_id())
        thread_.detach();
    else
        thread_.join();
}

void SerialQueue::async(Work work) { asyncAfter(Duration::zero(), std::move(work)); }

void SerialQueue::asyncAfter(Duration delay, Work work) {
    {
        std::lock_guard lock(mutex_);
        items_.push_back(Item{std::chrono::steady_clock::now() + delay, nextSequence_++, std::move(work)});
        std::push_heap(items_.begin(), items_.end(), [](const Item& a, const Item& b) { return later(a, b); });
    }
    wake_.notify_all();
}

void SerialQueue::sync(const Work& work) {
    if (isCurrent()) {
        work();
        return;
    }
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    async([&] {
        work();
        std::lock_guard lock(m);
        done = true;
        cv.notify_all();
    });
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return done; });
}

bool SerialQueue::isCurrent() const { return currentQueue == this; }

void SerialQueue::run() {
    setCurrentThreadName(label_);
    currentQueue = this;
    auto cmp = [](const Item& a, const Item& b) { return later(a, b); };
    std::unique_lock lock(mutex_);
    for (;;) {
        if (items_.empty()) {
            if (stopping_) return;
            wake_.wait(lock);
            continue;
        }
        auto now = std::chrono::steady_clock::now();
        if (items_.front().due > now) {
            if (stopping_) return;
            // A copy: the wait reads its deadline again on waking, and the work queued meanwhile
            // may have moved the items to new storage.
            const auto due = items_.front().due;
            wake_.wait_until(lock, due);
            continue;
        }
        std::pop_heap(items_.begin(), items_.end(), cmp);
        Work work = std::move(items_.back().work);
        items_.pop_back();
        lock.unlock();
        work();
        lock.lock();
    }
}

struct Timer::State {
    SerialQueue* queue;
    std::optional<Duration> interval;
    Work handler;
    std::mutex mutex;  // held while the handler runs, so cancel() can wait it out
    std::atomic<bool> cancelled{false};
};

Timer::Timer(SerialQueue& queue, Duration first, std::optional<Duration> interval, Work handler)
    : state_(std::make_shared<State>()) {
    state_->queue = &queue;
    state_->interval = interval;
    state_->handler = std::move(handler);
    schedule(state_, first);
}

Timer::~Timer() { cancel(); }

void Timer::schedule(const std::shared_ptr<State>& state, Duration delay) {
    std::weak_ptr<State> weak = state;
    state->queue->asyncAfter(delay, [weak] {
        auto s = weak.lock();
        if (!s) return;
        {
            std::lock_guard lock(s->mutex);
            if (s->cancelled) return;
            s->handler();
        }
        if (s->interval && !s->cancelled) schedule(s, *s->interval);
    });
}

void Timer::cancel() {
    if (!state_) return;
    state_->cancelled = true;
    if (state_->queue->isCurrent()) return;  // called from the handler: later fires are stopped
    std::lock_guard lock(state_->mutex);     // waits for a handler in progress
}

void detachThread(std::string name, Work body) {
    std::thread([name = std::move(name), body = std::move(body)] {
        setCurrentThreadName(name);
        body();
    }).detach();
}

void parkMainForever() {
    for (;;) pause();
}

}  // namespace velko::platform::dispatch
