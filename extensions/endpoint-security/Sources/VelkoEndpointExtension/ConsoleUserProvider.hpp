#pragma once
// The name of the user at the computer's console, for the "console_user" of event records.
// Asking the system costs file reads, and producers ask for every event, so the answer is cached
// for 30 seconds. The cache ages on the monotonic clock: a wall-clock step (manual change, NTP)
// can neither keep a stale user forever nor force needless queries.
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "velko/platform/Clock.hpp"
#include "velko/platform/Log.hpp"

namespace velko::endpoint {

class ConsoleUserProvider {
public:
    // Asks the system for the console user's name; nothing when there is none.
    using Query = std::function<std::optional<std::string>()>;

    static constexpr double kRefreshIntervalSeconds = 30.0;

    // The system's console user (login records) on the system clock.
    ConsoleUserProvider();
    ConsoleUserProvider(const platform::clock::Clock& clock, Query query);
    ConsoleUserProvider(const ConsoleUserProvider&) = delete;
    ConsoleUserProvider& operator=(const ConsoleUserProvider&) = delete;

    // The console user's name, or nothing when no user is logged in at the console (the login
    // screen counts as nobody). Any thread.
    std::optional<std::string> consoleUser();

private:
    platform::log::Logger log_;
    const platform::clock::Clock& clock_;
    Query query_;
    std::mutex lock_;
    std::optional<std::string> cachedUser_;
    std::optional<std::uint64_t> lastRefreshNanos_;  // none: never asked
};

}  // namespace velko::endpoint
