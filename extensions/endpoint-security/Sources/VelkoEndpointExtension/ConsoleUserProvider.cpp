#include "ConsoleUserProvider.hpp"

#include "velko/platform/Proc.hpp"

namespace velko::endpoint {

ConsoleUserProvider::ConsoleUserProvider()
    : ConsoleUserProvider(platform::clock::systemClock(), [] { return platform::proc::consoleUser(); }) {}

ConsoleUserProvider::ConsoleUserProvider(const platform::clock::Clock& clock, Query query)
    : log_("com.velko.security.extension", "console-user"), clock_(clock), query_(std::move(query)) {}

std::optional<std::string> ConsoleUserProvider::consoleUser() {
    std::lock_guard guard(lock_);
    const std::uint64_t now = clock_.monotonicRawNanos();
    constexpr auto interval = static_cast<std::uint64_t>(kRefreshIntervalSeconds * 1e9);
    if (lastRefreshNanos_ && now - *lastRefreshNanos_ < interval) return cachedUser_;

    std::optional<std::string> name = query_ ? query_() : std::nullopt;
    if (!name || name->empty() || *name == "loginwindow") {
        cachedUser_.reset();
        lastRefreshNanos_ = now;
        return std::nullopt;
    }
    if (!cachedUser_ || *cachedUser_ != *name) log_.info("Console user changed: " + *name);
    cachedUser_ = name;
    lastRefreshNanos_ = now;
    return cachedUser_;
}

}  // namespace velko::endpoint
