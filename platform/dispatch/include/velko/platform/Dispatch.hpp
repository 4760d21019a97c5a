#pragma once
// Dispatch stand-in: labelled serial queues, one-shot and repeating timers on a queue, detached
// threads and the park-forever main loop.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace velko::platform::dispatch {

using Duration = std::chrono::nanoseconds;
using Work = std::function<void()>;

// Names the calling thread; Linux allows 15 bytes, so longer names are shortened to the dotted
// components at their end that fit ("com.velko.security.extension.warden.es" -> "warden.es").
void setCurrentThreadName(std::string_view name);
std::string shortenedThreadName(std::string_view name);

// Runs submitted work one item at a time, in submission order (delayed work in deadline order),
// on a thread of its own named after the label. The destructor finishes work already due and
// drops delayed work that is not.
class SerialQueue {
public:
    explicit SerialQueue(std::string label);
    ~SerialQueue();
    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    void async(Work work);
    void asyncAfter(Duration delay, Work work);
    // Runs work on the queue and waits for it. Called on the queue itself it runs inline.
    void sync(const Work& work);
    bool isCurrent() const;
    const std::string& label() const { return label_; }

private:
    struct Item {
        std::chrono::steady_clock::time_point due;
        std::uint64_t sequence;
        Work work;
    };
    void run();

    std::string label_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::vector<Item> items_;  // min-heap on (due, sequence)
    std::uint64_t nextSequence_ = 0;
    bool stopping_ = false;
    std::thread thread_;
};

// A timer source on a serial queue: first fire after `first`, then every `interval` when one is
// given. The handler never runs after cancel() has returned (unless cancel() is called from the
// handler itself, which stops later fires). Destroying the timer cancels it.
class Timer {
public:
    Timer(SerialQueue& queue, Duration first, std::optional<Duration> interval, Work handler);
    ~Timer();
    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;
    void cancel();

private:
    struct State;
    static void schedule(const std::shared_ptr<State>& state, Duration delay);
    std::shared_ptr<State> state_;
};

// Starts a detached thread with the given (shortened) name.
void detachThread(std::string name, Work body);

// The dispatch main loop: parks the calling thread for the life of the process.
[[noreturn]] void parkMainForever();

}  // namespace velko::platform::dispatch
