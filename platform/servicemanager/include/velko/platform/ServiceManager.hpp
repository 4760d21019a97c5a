#pragma once
// The service manager's notification protocol (systemd's sd_notify): a process started as a
// Type=notify service says when it is ready, and, under WatchdogSec=, that it is alive. The
// manager hands the socket in $NOTIFY_SOCKET (a path, or an abstract name written with a leading
// '@') and the watchdog period in $WATCHDOG_USEC (for the process $WATCHDOG_PID, when set). Run
// outside such a manager, every call here does nothing.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace velko::platform::service {

// Sends one state message ("READY=1", "WATCHDOG=1", "STATUS=...") to the manager. False when
// there is no manager or the datagram could not be sent.
bool notify(std::string_view state);

// The same to an explicit socket address (a path, or '@' and an abstract name).
bool notifyTo(const std::string& socket, std::string_view state);

// The watchdog period the manager asks of this process, when it asks for one.
std::optional<std::chrono::microseconds> watchdogPeriod();

// Pings the manager's watchdog at half its period, from a thread of its own, each time only
// when `progressing()` says that the threads the kernel waits on have moved since the last
// time; otherwise it stays silent, so that the manager kills and restarts a stalled process.
// Does nothing when the manager asks for no watchdog.
class Watchdog {
public:
    explicit Watchdog(std::function<bool()> progressing, std::optional<std::chrono::microseconds> period,
                      std::function<bool(std::string_view)> send = notify);
    ~Watchdog();
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

    // Starts the thread (once).
    void start();

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace velko::platform::service
