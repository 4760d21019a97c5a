#pragma once
// The application's main queue: work handed to the main thread, in the order it was handed.
// The application runs it on Qt's event loop (its own implementation beside the application);
// logic tests use ManualMainQueue, which runs work only when the test says so and keeps its own
// clock for delayed work, so no test sleeps.
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace velko::platform::dispatch {

class MainQueue {
public:
    using Work = std::function<void()>;
    using Duration = std::chrono::nanoseconds;

    virtual ~MainQueue() = default;
    // Both may be called from any thread.
    virtual void async(Work work) = 0;
    virtual void asyncAfter(Duration delay, Work work) = 0;
    // True on the main thread.
    virtual bool isCurrent() const = 0;
};

class ManualMainQueue final : public MainQueue {
public:
    ManualMainQueue();

    void async(Work work) override;
    void asyncAfter(Duration delay, Work work) override;
    // True on the thread that created the queue.
    bool isCurrent() const override;

    // Runs everything due now, including work that the work itself hands in; returns how many
    // items ran.
    std::size_t runUntilIdle();
    // Moves the queue's clock forward and runs what falls due, in deadline order.
    std::size_t advance(Duration by);
    Duration now() const;
    std::size_t pending() const;

private:
    struct Item {
        Duration due;
        std::uint64_t sequence;
        Work work;
    };
    bool takeDue(Work& out);

    mutable std::mutex mutex_;
    std::vector<Item> items_;
    Duration now_{0};
    std::uint64_t nextSequence_ = 0;
    std::thread::id owner_;
};

}  // namespace velko::platform::dispatch
