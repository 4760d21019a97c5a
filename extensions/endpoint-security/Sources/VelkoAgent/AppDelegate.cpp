#include "AppDelegate.hpp"

#include "StandardLog.hpp"
#include "VelkoExtensionIDs.hpp"

namespace velko::agent {

namespace sysext = platform::sysext;

namespace {
const char* healthWord(StatusPoller::OverallHealth health) {
    switch (health) {
        case StatusPoller::OverallHealth::protected_: return "protected";
        case StatusPoller::OverallHealth::degraded: return "degraded";
        case StatusPoller::OverallHealth::down: return "down";
        case StatusPoller::OverallHealth::starting: return "starting";
    }
    return "starting";
}
}  // namespace

SystemServices SystemServices::simulated() {
    SystemServices s;
    s.networkPreferences = std::make_shared<platform::neconfig::NetworkExtensionPreferences>(
        std::make_shared<platform::neconfig::SimulatedNESystem>());
    s.extensionManager = std::make_shared<sysext::SimulatedExtensionManager>(VelkoExtensionIDs::bundled());
    return s;
}

AppDelegate::AppDelegate(platform::dispatch::MainQueue& mainQueue, SystemServices services)
    : mainQueue_(mainQueue),
      services_(std::move(services)),
      statusPoller_(mainQueue, services_.urlSession, *services_.control.clock),
      esDelegate_(std::make_shared<ExtensionActivationDelegate>("ES", mainQueue)),
      neDelegate_(std::make_shared<ExtensionActivationDelegate>("NE", mainQueue)),
      proxy_(*services_.networkPreferences, services_.control),
      filter_(*services_.networkPreferences, services_.control),
      neControlWatcher_(proxy_, filter_, services_.control) {}

void AppDelegate::applicationDidFinishLaunching() {
    StandardLog::write("[VelkoAgent] applicationDidFinishLaunching FIRED");
    log_.info("VelkoAgent starting");

    healthSubscription_ = statusPoller_.changed.subscribe([this] { noteHealth(); });
    statusPoller_.start();

    const bool tornDown = services_.control.teardownRequested();
    if (tornDown) {
        filter_.tearDown("teardown requested by uninstall — removing NE configurations");
        StandardLog::write("[VelkoAgent] NE teardown requested by uninstall — not activating");
    } else {
        StandardLog::write("[VelkoAgent] Starting ProxyActivator eagerly");
        proxy_.activate();
        StandardLog::write("[VelkoAgent] Starting FilterActivator eagerly");
        filter_.activate();
    }

    StandardLog::write("[VelkoAgent] Starting NEControlWatcher");
    neControlWatcher_.start();

    if (tornDown) {
        StandardLog::write("[VelkoAgent] Torn down — not submitting system extension activation requests");
        return;
    }
    auto esRequest = sysext::Request::activationRequest(VelkoExtensionIDs::endpointSecurity, sysext::deliverOn(mainQueue_));
    esRequest->setDelegate(esDelegate_);
    esDelegate_->onResult = [this](bool success, const std::string& name) {
        StandardLog::write("[VelkoAgent] " + name + " activation complete: success=" + (success ? "1" : "0"));
        checkBothReady();
    };
    auto neRequest = sysext::Request::activationRequest(VelkoExtensionIDs::networkExtension, sysext::deliverOn(mainQueue_));
    neRequest->setDelegate(neDelegate_);
    neDelegate_->onResult = [this](bool success, const std::string& name) {
        StandardLog::write("[VelkoAgent] " + name + " activation complete: success=" + (success ? "1" : "0"));
        if (success) {
            if (!services_.control.teardown->seen()) {
                StandardLog::write("[VelkoAgent] Re-activating ProxyActivator after NE replacement");
                proxy_.activate();
                StandardLog::write("[VelkoAgent] Re-activating FilterActivator after NE replacement");
                filter_.activate();
            } else {
                StandardLog::write("[VelkoAgent] NE activation completed after teardown — leaving configurations removed");
            }
        }
        checkBothReady();
    };
    services_.extensionManager->submitRequest(esRequest);
    StandardLog::write("[VelkoAgent] ES activation request submitted");
    services_.extensionManager->submitRequest(neRequest);
    StandardLog::write("[VelkoAgent] NE activation request submitted");
}

void AppDelegate::checkBothReady() {
    if (esDelegate_->activated() && neDelegate_->activated()) {
        StandardLog::write("[VelkoAgent] Both extensions activated");
        return;
    }
    // The failure line belongs to the status item, which is not part of the shell yet.
}

void AppDelegate::noteHealth() {
    const auto health = statusPoller_.overallHealth();
    if (lastHealth_ == health) return;
    lastHealth_ = health;
    const auto reason = statusPoller_.degradationReason();
    log_.info(std::string("Capture health: ") + healthWord(health) + (reason ? " (" + *reason + ")" : ""));
}

}  // namespace velko::agent
