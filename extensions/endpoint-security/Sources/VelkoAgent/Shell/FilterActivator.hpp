#pragma once
// The content-filter configuration: saving and enabling it behind the control-file gate (read
// before and again after loading), disabling it (no gate), and the teardown: removal of both
// network configurations and the clearing of the teardown sentinel once both are gone. Every step
// writes a line to "filter-activator.log".
#include <chrono>
#include <string>
#include <string_view>

#include "Shell/ActivatorDiagnostics.hpp"
#include "Shell/NEControlState.hpp"
#include "velko/platform/NEConfiguration.hpp"

namespace velko::agent {

struct RemovalResult {
    bool filterRemoved = false;
    bool proxyRemoved = false;
    bool operator==(const RemovalResult&) const = default;
};

class FilterActivator {
public:
    static constexpr std::string_view organization = "Velko";
    static constexpr std::string_view localizedDescription = "Velko AI Agent Monitor";
    static constexpr std::chrono::milliseconds removalWait{2500};

    // Both must outlive every operation started here (the application keeps them for good).
    FilterActivator(platform::neconfig::NetworkExtensionPreferences& preferences, NEControlContext control = {},
                    std::string logDirectory = ActivatorDiagnostics::defaultLogDirectory());

    void activate();
    void deactivate();
    // Removes the content filter and every saved proxy configuration (one per session of the
    // application that saved one); blocks for at most `wait`. The proxy counts as removed only
    // when all of its removals succeeded. A removal still outstanding then counts as not removed
    // (and its late completion changes nothing the caller sees), and so does a configuration
    // whose state is unknown because the preferences failed to load.
    RemovalResult removeNEConfigurations(std::chrono::milliseconds wait = removalWait);
    // Deletes the teardown sentinel only when both were removed.
    void clearTeardownSentinelIfComplete(RemovalResult result);
    // The teardown step of start-up, the uninstall mode and the control-file watcher: records the
    // teardown (no activation in this process from now on), writes `message`, removes both
    // configurations and clears the sentinel when it is still there and both are gone.
    RemovalResult tearDown(std::string_view message);
    void diag(std::string_view message) const { diagnostics_.write(message); }
    const std::string& diagPath() const { return diagnostics_.path(); }

private:
    void configure(platform::neconfig::FilterManager& manager) const;
    bool switchedOff() const;

    platform::neconfig::NetworkExtensionPreferences& preferences_;
    NEControlContext control_;
    ActivatorDiagnostics diagnostics_;
};

}  // namespace velko::agent
