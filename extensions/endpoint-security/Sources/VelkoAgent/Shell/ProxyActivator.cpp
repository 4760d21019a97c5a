#include "Shell/ProxyActivator.hpp"

namespace velko::agent {

namespace ne = platform::neconfig;

namespace {
const char* flag(bool value) { return value ? "true" : "false"; }
std::string statusNumber(ne::VPNStatus status) { return std::to_string(static_cast<int>(status)); }
}  // namespace

ProxyActivator::ProxyActivator(ne::NetworkExtensionPreferences& preferences, NEControlContext control,
                               std::string logDirectory)
    : preferences_(preferences),
      control_(std::move(control)),
      diagnostics_("ProxyActivator", "proxy-activator", std::move(logDirectory), "proxy-activator.log",
                   *control_.clock) {}

bool ProxyActivator::shouldActivate(std::string_view stage) const {
    if (control_.teardown->seen()) {
        diag(std::string(stage) + ": teardown already handled in this process — NOT enabling the proxy");
        return false;
    }
    const auto verdict = control_.verdict();
    if (verdict.isDisabled()) {
        diag(std::string(stage) + ": control file says disable — NOT enabling the proxy (" + verdict.describe() + ")");
        diagnostics_.log().info("Panic button engaged (/etc/velko/ne-control) — transparent proxy left disabled");
        return false;
    }
    return true;
}

void ProxyActivator::configure(const Manager& manager) const {
    manager->setProtocolConfiguration(
        ne::TunnelProviderProtocol{std::string(providerBundleIdentifier), std::string(serverAddress)});
    manager->setLocalizedDescription(std::string(localizedDescription));
    manager->setEnabled(true);
}

void ProxyActivator::activate() {
    diag("activate() called");
    if (!shouldActivate("activate")) return;
    {
        std::lock_guard lock(runMutex_);
        if (running_) {
            again_ = true;
            diag("activation already under way — activating again once it ends");
            return;
        }
        running_ = true;
    }
    run();
}

void ProxyActivator::endRun() {
    {
        std::lock_guard lock(runMutex_);
        if (!again_) {
            running_ = false;
            return;
        }
        again_ = false;  // still running: the remembered activation starts now
    }
    diag("activating again after the run that ended");
    if (!shouldActivate("activate")) {
        endRun();
        return;
    }
    run();
}

void ProxyActivator::run() {
    preferences_.loadAllProxyManagers(
        [this](std::optional<ne::NetworkExtensionPreferences::Managers> managers, std::optional<ne::Error> error) {
            if (error) {
                diag("loadAllFromPreferences FAILED: " + error->localizedDescription);
                endRun();
                return;
            }
            if (!shouldActivate("loadAllFromPreferences")) {
                endRun();
                return;
            }
            const std::size_t count = managers ? managers->size() : 0;
            diag("loaded " + std::to_string(count) + " existing managers");
            if (count > 0) {
                reconfigureExisting(managers->front());  // only the first is ever used
            } else {
                createNew();
            }
        });
}

void ProxyActivator::reconfigureExisting(const Manager& manager) {
    const auto status = manager->connectionStatus();
    diag(std::string("existing manager: enabled=") + flag(manager->isEnabled()) + " status=" + statusNumber(status));
    if (status == ne::VPNStatus::connecting || status == ne::VPNStatus::connected) {
        diag("tunnel already active, skipping reconfigure");
        endRun();
        return;
    }
    diag("tunnel not active, reconfiguring existing manager");
    configure(manager);
    manager->saveToPreferences([this, manager](std::optional<ne::Error> error) {
        if (error) {
            diag("saveToPreferences FAILED: " + error->localizedDescription + " " +
                 "[if this configuration is MDM-managed, it must not be modified — " +
                 "attempting to start the existing tunnel instead]");
            startTunnel(manager);
            return;
        }
        manager->loadFromPreferences([this, manager](std::optional<ne::Error> error) {
            if (error) {
                diag("loadFromPreferences FAILED: " + error->localizedDescription);
                endRun();
                return;
            }
            diag("reconfigured, starting tunnel...");
            startTunnel(manager);
        });
    });
}

void ProxyActivator::createNew() {
    auto manager = preferences_.newProxyManager();
    diag("creating new manager");
    configure(manager);
    manager->saveToPreferences([this, manager](std::optional<ne::Error> error) {
        if (error) {
            diag("saveToPreferences FAILED: " + error->localizedDescription);
            endRun();
            return;
        }
        diag("config saved, reloading...");
        manager->loadFromPreferences([this, manager](std::optional<ne::Error> error) {
            if (error) {
                diag("loadFromPreferences FAILED: " + error->localizedDescription);
                endRun();
                return;
            }
            diag("config reloaded, starting tunnel...");
            startTunnel(manager);
        });
    });
}

void ProxyActivator::startTunnel(const Manager& manager) {
    diag(std::string("startTunnel: manager.isEnabled=") + flag(manager->isEnabled()) +
         " connection.status=" + statusNumber(manager->connectionStatus()));
    if (shouldActivate("startTunnel")) {
        if (ne::TunnelProviderSession* session = manager->connection()) {
            diag("session status: " + statusNumber(session->status()));
            if (auto error = session->startTunnel()) {
                diag("startTunnel FAILED: " + error->localizedDescription);
            } else {
                diag("startTunnel OK");
            }
        } else {
            diag("FAIL: could not get NETunnelProviderSession");
        }
    }
    endRun();
}

void ProxyActivator::deactivate() {
    diag("deactivate() called");
    preferences_.loadAllProxyManagers(
        [this](std::optional<ne::NetworkExtensionPreferences::Managers> managers, std::optional<ne::Error> error) {
            if (error) {
                diag("deactivate loadAllFromPreferences FAILED: " + error->localizedDescription);
                return;
            }
            if (!managers || managers->empty()) {
                diag("deactivate: no manager found — nothing to disable");
                return;
            }
            // Every saved configuration of ours goes down: more than one is there when sessions
            // of the application (two users at one machine) each saved one. The proxy counts as
            // disabled only once all of them are.
            struct Saves {
                std::mutex mutex;
                std::size_t outstanding = 0;
                bool allDisabled = true;
            };
            auto saves = std::make_shared<Saves>();
            saves->outstanding = managers->size();
            for (const Manager& manager : *managers) {
                diag(std::string("deactivate: found manager, enabled=") + flag(manager->isEnabled()) +
                     " status=" + statusNumber(manager->connectionStatus()));
                if (ne::TunnelProviderSession* session = manager->connection()) {
                    session->stopTunnel();
                    diag("deactivate: stopTunnel called");
                }
                manager->setEnabled(false);
                manager->saveToPreferences([this, manager, saves](std::optional<ne::Error> error) {
                    if (error) diag("deactivate saveToPreferences FAILED: " + error->localizedDescription);
                    {
                        std::lock_guard lock(saves->mutex);
                        if (error) saves->allDisabled = false;
                        if (--saves->outstanding != 0 || !saves->allDisabled) return;
                    }
                    diag("deactivate: proxy disabled successfully");
                });
            }
        });
}

}  // namespace velko::agent
