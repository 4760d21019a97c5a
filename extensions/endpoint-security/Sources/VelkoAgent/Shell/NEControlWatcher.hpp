#pragma once
// Watches the panic-button control file and the teardown sentinel's folder and turns their
// changes into deactivation, re-activation or removal of both network configurations through
// the activators. All its work runs on one serial utility queue of its own.
//
// A watch on the file follows its inode, so a renamed or deleted file is re-opened by path; a
// missing file is retried every 10 s; a disable arms a timer for its 24 h expiry.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Shell/FilterActivator.hpp"
#include "Shell/NEControlState.hpp"
#include "Shell/ProxyActivator.hpp"
#include "velko/platform/DirectorySource.hpp"
#include "velko/platform/Dispatch.hpp"
#include "velko/platform/FileSource.hpp"
#include "velko/platform/Log.hpp"

namespace velko::agent {

class NEControlWatcher {
public:
    using Duration = std::chrono::nanoseconds;
    static constexpr Duration retryPeriod = std::chrono::seconds(10);
    static constexpr Duration expiryLeeway = std::chrono::seconds(30);
    static constexpr Duration smallestExpiryDelay = std::chrono::seconds(1);

    // A timer on the watcher's queue; cancelling it stops its fires.
    struct Timer {
        virtual ~Timer() = default;
        virtual void cancel() = 0;
    };
    // Creates a timer on `queue`: first fire after `first`, then every `interval` when given.
    using TimerFactory = std::function<std::unique_ptr<Timer>(platform::dispatch::SerialQueue& queue, Duration first,
                                                              std::optional<Duration> interval, Duration leeway,
                                                              std::function<void()> fire)>;
    // Dispatch timers.
    static TimerFactory dispatchTimers();

    // The activators must outlive the watcher. Nothing is opened until start().
    NEControlWatcher(ProxyActivator& proxy, FilterActivator& filter, NEControlContext control = {},
                     TimerFactory timers = dispatchTimers());
    ~NEControlWatcher();  // stops: every source and timer cancelled
    NEControlWatcher(const NEControlWatcher&) = delete;
    NEControlWatcher& operator=(const NEControlWatcher&) = delete;

    // Both return at once; the work runs on the queue.
    void start();
    void stop();

    platform::dispatch::SerialQueue& queue() { return queue_; }
    // For tests, read on the queue: what is armed now.
    bool watchingFile() const { return source_ != nullptr; }
    bool watchingDirectory() const { return dirSource_ != nullptr; }
    bool retrying() const { return retryTimer_ != nullptr; }
    bool expiryArmed() const { return expiryTimer_ != nullptr; }

private:
    void startWatching();
    void cancelAll();
    void startTeardownWatch();
    void scheduleRetry();
    void handleFileChange();
    void handleTeardownIfRequested();
    void scheduleExpiry();
    void activateBothLanes();
    // Runs `work` on the queue while the watcher exists.
    std::function<void()> guarded(std::function<void()> work);

    // First, so that it is destroyed last: its remaining work finds the watcher gone.
    platform::dispatch::SerialQueue queue_{"com.velko.ne-control-watcher"};
    ProxyActivator& proxy_;
    FilterActivator& filter_;
    NEControlContext control_;
    TimerFactory timers_;
    platform::log::Logger log_{"com.velko.security", "ne-control"};
    std::string controlDir_;
    std::unique_ptr<platform::dispatch::FileSource> source_;
    std::unique_ptr<platform::dispatch::DirectorySource> dirSource_;
    std::unique_ptr<Timer> retryTimer_;
    std::unique_ptr<Timer> expiryTimer_;
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace velko::agent
