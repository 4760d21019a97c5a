#include "Shell/FilterActivator.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>

namespace velko::agent {

namespace ne = platform::neconfig;

namespace {
const char* flag(bool value) { return value ? "true" : "false"; }
}  // namespace

FilterActivator::FilterActivator(ne::NetworkExtensionPreferences& preferences, NEControlContext control,
                                 std::string logDirectory)
    : preferences_(preferences),
      control_(std::move(control)),
      diagnostics_("FilterActivator", "filter-activator", std::move(logDirectory), "filter-activator.log",
                   *control_.clock) {}

bool FilterActivator::switchedOff() const { return control_.teardown->seen() || control_.verdict().isDisabled(); }

void FilterActivator::configure(ne::FilterManager& manager) const {
    ne::FilterProviderConfiguration provider =
        manager.providerConfiguration().value_or(ne::FilterProviderConfiguration{});
    provider.filterSockets = true;
    provider.filterPackets = false;
    provider.organization = std::string(organization);
    manager.setProviderConfiguration(provider);
    manager.setLocalizedDescription(std::string(localizedDescription));
    manager.setEnabled(true);
}

void FilterActivator::activate() {
    diag("activate() called");
    if (control_.teardown->seen()) {
        diag("teardown already handled in this process — NOT enabling the content filter");
        return;
    }
    if (const auto verdict = control_.verdict(); verdict.isDisabled()) {
        diag("control file says disable — NOT enabling the content filter (" + verdict.describe() + ")");
        diagnostics_.log().info("Panic button engaged (/etc/velko/ne-control) — content filter left disabled");
        return;
    }
    auto manager = preferences_.sharedFilterManager();
    manager->loadFromPreferences([this, manager](std::optional<ne::Error> error) {
        if (error) {
            diag("loadFromPreferences FAILED: " + error->localizedDescription);
            return;
        }
        if (switchedOff()) {
            diag("switched off while loading preferences — NOT enabling the content filter");
            return;
        }
        const bool hasConfig = manager->providerConfiguration().has_value();
        diag(std::string("loaded: enabled=") + flag(manager->isEnabled()) + " hasConfig=" + flag(hasConfig));
        if (manager->isEnabled() && hasConfig) {
            diag("filter already configured and enabled, nothing to do");
            return;
        }
        configure(*manager);
        manager->saveToPreferences([this](std::optional<ne::Error> error) {
            if (!error) {
                diag("filter configuration saved and enabled");
                diagnostics_.log().info("Content filter enabled");
                return;
            }
            diag("saveToPreferences FAILED: " + error->localizedDescription +
                 " — general egress telemetry is OFF on this machine");
            diagnostics_.log().error("Content filter not enabled: " + error->localizedDescription +
                                     " — credential_exfil cannot fire on non-LLM egress");
        });
    });
}

void FilterActivator::deactivate() {
    diag("deactivate() called");
    auto manager = preferences_.sharedFilterManager();
    manager->loadFromPreferences([this, manager](std::optional<ne::Error> error) {
        if (error) {
            diag("deactivate loadFromPreferences FAILED: " + error->localizedDescription);
            return;
        }
        if (!manager->providerConfiguration()) {
            diag("deactivate: no filter configuration — nothing to disable");
            return;
        }
        manager->setEnabled(false);
        manager->saveToPreferences([this](std::optional<ne::Error> error) {
            if (error) {
                diag("deactivate saveToPreferences FAILED: " + error->localizedDescription);
            } else {
                diag("deactivate: filter disabled successfully");
            }
        });
    });
}

RemovalResult FilterActivator::removeNEConfigurations(std::chrono::milliseconds wait) {
    // Shared with the completions, which may run after the wait has given up.
    struct Group {
        std::mutex mutex;
        std::condition_variable done;
        int outstanding = 2;
        RemovalResult result;
        void leave() {
            std::lock_guard lock(mutex);
            --outstanding;
            done.notify_all();
        }
    };
    auto group = std::make_shared<Group>();

    auto filter = preferences_.sharedFilterManager();
    filter->loadFromPreferences([this, group, filter](std::optional<ne::Error> loadError) {
        // The removal is tried even when the load failed; but then what is saved is not known,
        // and a failed removal cannot be taken for "nothing was there".
        if (loadError) diag("filter loadFromPreferences FAILED: " + loadError->localizedDescription);
        const bool loaded = !loadError;
        filter->removeFromPreferences([this, group, filter, loaded](std::optional<ne::Error> error) {
            bool removed;
            if (!error) {
                diag("filter configuration removed");
                removed = true;
            } else {
                diag("filter removeFromPreferences: " + error->localizedDescription);
                removed = loaded && !filter->providerConfiguration().has_value();  // nothing was there to remove
            }
            {
                std::lock_guard lock(group->mutex);
                group->result.filterRemoved = removed;
            }
            group->leave();
        });
    });

    preferences_.loadAllProxyManagers(
        [this, group](std::optional<ne::NetworkExtensionPreferences::Managers> managers,
                      std::optional<ne::Error> error) {
            if (error) {
                // A list that cannot be read says nothing about what is saved: not removed.
                diag("proxy loadAllFromPreferences FAILED: " + error->localizedDescription);
                group->leave();
                return;
            }
            if (!managers || managers->empty()) {
                {
                    std::lock_guard lock(group->mutex);
                    group->result.proxyRemoved = true;
                }
                group->leave();
                return;
            }
            // Every saved configuration of ours goes: more than one is there when sessions of
            // the application (two users at one machine) each saved one. The proxy counts as
            // removed only once all of them are.
            struct Proxies {
                std::size_t outstanding;
                bool allRemoved = true;
            };
            auto proxies = std::make_shared<Proxies>(Proxies{managers->size(), true});
            for (const auto& manager : *managers) {
                manager->removeFromPreferences([this, group, proxies, manager](std::optional<ne::Error> error) {
                    if (!error) {
                        diag("proxy configuration removed");
                    } else {
                        diag("proxy removeFromPreferences: " + error->localizedDescription);
                    }
                    {
                        std::lock_guard lock(group->mutex);
                        if (error) proxies->allRemoved = false;
                        if (--proxies->outstanding != 0) return;
                        group->result.proxyRemoved = proxies->allRemoved;
                    }
                    group->leave();
                });
            }
        });

    std::unique_lock lock(group->mutex);
    group->done.wait_for(lock, wait, [&] { return group->outstanding == 0; });
    return group->result;
}

RemovalResult FilterActivator::tearDown(std::string_view message) {
    control_.teardown->markSeen();
    diag(message);
    const RemovalResult result = removeNEConfigurations();
    struct stat st {};
    if (::lstat(control_.teardownPath.c_str(), &st) == 0) clearTeardownSentinelIfComplete(result);
    return result;
}

void FilterActivator::clearTeardownSentinelIfComplete(RemovalResult result) {
    if (!result.filterRemoved || !result.proxyRemoved) {
        diag(std::string("teardown INCOMPLETE (filter=") + flag(result.filterRemoved) +
             " proxy=" + flag(result.proxyRemoved) + ") — " + "sentinel left in place so uninstall reports the truth");
        return;
    }
    if (::unlink(control_.teardownPath.c_str()) == 0) {
        diag("teardown complete, sentinel cleared");
    } else {
        diag("teardown complete; sentinel left for the uninstaller to clear (" + std::string(std::strerror(errno)) +
             ")");
    }
}

}  // namespace velko::agent
