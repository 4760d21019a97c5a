#pragma once
// The application's composition of its shell: the daemon status poller, the two extension
// activation delegates, the network configurations behind the control file and the teardown
// sentinel, and the control-file watcher. The approval side, the status item and the notch
// panel join it later; until the status item exists, changes of the capture health are logged.
//
// Created and used on the main thread; everything lives for the whole process.
#include <memory>
#include <optional>

#include "ExtensionActivationDelegate.hpp"
#include "FilterActivator.hpp"
#include "NEControlState.hpp"
#include "NEControlWatcher.hpp"
#include "ProxyActivator.hpp"
#include "StatusPoller.hpp"
#include "velko/platform/Log.hpp"
#include "velko/platform/MainQueue.hpp"
#include "velko/platform/NEConfiguration.hpp"
#include "velko/platform/SystemExtensions.hpp"

namespace velko::agent {

// The operating system's services that the shell uses (simulated ones on Linux).
struct SystemServices {
    std::shared_ptr<platform::neconfig::NetworkExtensionPreferences> networkPreferences;
    std::shared_ptr<platform::sysext::ExtensionManager> extensionManager;
    std::shared_ptr<platform::url::Session> urlSession;  // nothing: the poller builds its own
    NEControlContext control;

    // The simulated system at its fixed paths.
    static SystemServices simulated();
};

class AppDelegate {
public:
    AppDelegate(platform::dispatch::MainQueue& mainQueue, SystemServices services);
    void applicationDidFinishLaunching();

    StatusPoller& statusPoller() { return statusPoller_; }

private:
    void checkBothReady();
    void noteHealth();

    platform::dispatch::MainQueue& mainQueue_;
    SystemServices services_;
    platform::log::Logger log_{"com.velko.security", "app"};
    StatusPoller statusPoller_;
    std::shared_ptr<ExtensionActivationDelegate> esDelegate_;
    std::shared_ptr<ExtensionActivationDelegate> neDelegate_;
    ProxyActivator proxy_;
    FilterActivator filter_;
    NEControlWatcher neControlWatcher_;
    platform::Subscription healthSubscription_;
    std::optional<StatusPoller::OverallHealth> lastHealth_;
};

}  // namespace velko::agent
