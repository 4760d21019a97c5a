#pragma once
// The kill switch: while its file exists, kernel authorisation enforcement is off. Only the
// file's presence counts, never its content, owner, mode or size. Each change of presence is
// reported once to the listener (the file guard). The folder is watched for entry changes, and
// the heartbeat's poll re-checks and re-arms the watch when the folder could not be watched.
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <velko/platform/DirectorySource.hpp>
#include <velko/platform/Dispatch.hpp>
#include <velko/platform/Log.hpp>

namespace velko::endpoint {

class KernelKillSwitch {
public:
    static constexpr const char* kPath = "/etc/velko/es-auth-kill";

    // Starts nothing: start-up calls rearm() and then publish(isPresent()).
    KernelKillSwitch(std::string path, std::function<void(bool set)> onChange);
    ~KernelKillSwitch();
    KernelKillSwitch(const KernelKillSwitch&) = delete;
    KernelKillSwitch& operator=(const KernelKillSwitch&) = delete;

    // Creates the folder watch unless one exists; without the folder there is none, silently.
    void rearm();
    // Reports the presence unless it equals the state last published; the listener is called on
    // the publishing thread.
    void publish(bool present);
    // Submits one re-check (publish, then rearm) to the kill switch's queue and returns.
    void poll();

    // The existence test: access(F_OK) succeeds. Any failure counts as absent.
    bool isPresent() const;
    // Returns once the work queued so far has run, including a re-arm that a watch event queues
    // behind itself. For orderly checks and tests; never called on the kill switch's own queue.
    void drain();
    std::optional<bool> lastPublished() const;
    bool isWatching() const;
    const std::string& path() const { return path_; }
    const std::string& dirPath() const { return dirPath_; }

private:
    void handleEvents(unsigned events);
    void dropSource();

    platform::log::Logger log_;
    std::string path_;
    std::string dirPath_;
    std::function<void(bool)> onChange_;
    mutable std::mutex lock_;  // guards source_, last_ and stopping_; never held while calling out
    // Orders whole publications, listener call included. The listener must not publish or wait
    // for the kill switch's queue.
    std::mutex publishLock_;
    std::unique_ptr<platform::dispatch::DirectorySource> source_;
    std::optional<bool> last_;
    bool stopping_ = false;
    platform::dispatch::SerialQueue queue_;  // declared last: its remaining work runs first at destruction
};

}  // namespace velko::endpoint
