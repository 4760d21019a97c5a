#include "App/AppDelegate.hpp"

#include <unistd.h>

#include <fstream>

#include "ApprovalViews/ApprovalQueueView.hpp"
#include "Shell/StandardLog.hpp"
#include "Status/StatusBarController.hpp"
#include "App/VelkoExtensionIDs.hpp"
#include "Notch/X11ClickMonitor.hpp"
#include "velko/platform/ServiceExtensionManager.hpp"
#include "velko/platform/ServiceNESystem.hpp"
#include "velko/platform/QtPresencePrompt.hpp"
#include "velko/viewkit/QtMotion.hpp"

namespace velko::agent {

namespace sysext = platform::sysext;

SystemServices SystemServices::simulated() {
    SystemServices s;
    s.networkPreferences = std::make_shared<platform::neconfig::NetworkExtensionPreferences>(
        std::make_shared<platform::neconfig::SimulatedNESystem>());
    s.extensionManager = std::make_shared<sysext::SimulatedExtensionManager>(VelkoExtensionIDs::bundled());
    return s;
}

SystemServices SystemServices::installed(const std::string& simulationSetting) {
    SystemServices s = simulated();
    // Only root chooses the simulation: a file anyone else could have put there is not taken.
    if (::access(simulationSetting.c_str(), F_OK) == 0 && !platform::desktop::rootOwnedProblem(simulationSetting))
        return s;
    s.networkPreferences = std::make_shared<platform::neconfig::NetworkExtensionPreferences>(
        std::make_shared<platform::neconfig::ServiceNESystem>());
    s.extensionManager = std::make_shared<sysext::ServiceExtensionManager>(VelkoExtensionIDs::bundled());
    return s;
}

SystemServices SystemServices::application(std::shared_ptr<platform::dispatch::MainQueue> mainQueue,
                                           const std::map<std::string, std::string>& environment) {
    SystemServices s = installed();
    platform::workspace::LinuxWorkspace::Options apps;
    apps.identifiers = LocalAgentScanner::linuxDesktopIdentifiers();
    s.workspace = std::make_shared<platform::workspace::LinuxWorkspace>(std::move(apps));
    s.urls = std::make_shared<platform::desktop::XdgUrlOpener>();
    s.admin = std::make_shared<platform::desktop::PkexecAdminRunner>();
    s.environment = environment;
    if (const auto path = platform::preferences::FilePreferences::defaultPath())
        s.defaults = std::make_shared<platform::preferences::FilePreferences>(*path);
    else
        s.defaults = std::make_shared<platform::preferences::InMemoryPreferences>();  // no home: this run only
    s.frames = std::make_shared<viewkit::QtFrameClock>();
    s.outsideClicks = []() -> std::unique_ptr<OutsideClickMonitor> { return X11ClickMonitor::make(); };
    const platform::log::Logger log("com.velko.security", "app");
    s.approvals = ApprovalController::Platform::installed(
        mainQueue, std::make_shared<platform::presence::QtPresencePrompt>(mainQueue),
        presenceTCTI(presenceTCTISetting, log), ApprovalController::Platform::defaultNotificationRecord(environment),
        VelkoExtensionIDs::bundleShortVersion);
    return s;
}

std::string SystemServices::presenceTCTI(const std::string& settingPath, const platform::log::Logger& log) {
    std::ifstream in(settingPath);
    if (!in) return platform::presence::TPMKeyStore::kDefaultTCTI;
    if (const auto problem = platform::desktop::rootOwnedProblem(settingPath)) {
        log.error("Ignoring " + settingPath + ": " + *problem);
        return platform::presence::TPMKeyStore::kDefaultTCTI;
    }
    std::string line;
    std::getline(in, line);
    const auto first = line.find_first_not_of(" \t\r");
    const auto last = line.find_last_not_of(" \t\r");
    if (first == std::string::npos) return platform::presence::TPMKeyStore::kDefaultTCTI;
    return line.substr(first, last - first + 1);
}

AppDelegate::AppDelegate(std::shared_ptr<platform::dispatch::MainQueue> mainQueue, SystemServices services)
    : mainQueue_(std::move(mainQueue)),
      services_(std::move(services)),
      statusPoller_(*mainQueue_, services_.urlSession, *services_.control.clock),
      esDelegate_(std::make_shared<ExtensionActivationDelegate>("ES", *mainQueue_)),
      neDelegate_(std::make_shared<ExtensionActivationDelegate>("NE", *mainQueue_)),
      proxy_(*services_.networkPreferences, services_.control),
      filter_(*services_.networkPreferences, services_.control),
      neControlWatcher_(proxy_, filter_, services_.control),
      localAgents_(*mainQueue_, services_.workspace, *services_.control.clock) {}

AppDelegate::~AppDelegate() {
    // The network preferences call their completions on queues of their own, and those run in
    // the activators: end the preferences (which runs what is still due) while the activators are
    // here. The watcher is quietened first, so that it starts nothing meanwhile.
    neControlWatcher_.stop();
    neControlWatcher_.queue().sync([] {});
    services_.networkPreferences.reset();
}

void AppDelegate::applicationDidFinishLaunching() {
    StandardLog::write("[VelkoAgent] applicationDidFinishLaunching FIRED");
    log_.info("VelkoAgent starting");

    auto approvalPlatform = services_.approvals;
    approvalPlatform.main = mainQueue_;
    approvals_ = ApprovalController::make(ApprovalEndpoint::fromEnvironment(services_.environment), approvalPlatform);

    ApprovalStore& store = approvals_->store();
    const std::shared_ptr<ApprovalCoordinator> coordinator = approvals_->coordinator();
    StatusPopoverView::ApprovalBandFactory band = [&store, coordinator](QWidget* parent) -> QWidget* {
        return new ApprovalBand(store, *coordinator, ApprovalSystemTicker::shared(), parent);
    };
    statusBar_ = std::make_unique<StatusBarController>(
        statusPoller_, std::move(band),
        StatusPopoverEnvironment{
            *services_.urls, *services_.admin, *services_.control.clock, "/usr/local/bin/velko", {}});
    // Shown only when the notch panel is off, so that the item does not flash up first.
    const bool notchOn = NotchController::isEnabled(*services_.defaults);
    statusBar_->statusItem().setVisible(!notchOn);
    statusBar_->log().info("Extensions activating");

    statusPoller_.start();

    notch_ = std::make_unique<NotchController>(
        statusPoller_, store, coordinator, localAgents_,
        NotchController::Services{*mainQueue_, *services_.defaults, *services_.frames, *services_.control.clock,
                                  services_.outsideClicks ? services_.outsideClicks() : nullptr, nullptr, nullptr,
                                  services_.urls.get(), nullptr, services_.workspace.get()});
    statusBar_->notch = NotchToggle{[this] { return NotchController::isEnabled(*services_.defaults); },
                                    [this](bool on) { notch_->setEnabled(on); }};
    const std::weak_ptr<char> alive = alive_;
    notch_->onEnabledChange = [this, alive](bool enabled) {
        if (!alive.expired()) setNotchVisibility(enabled);
    };
    if (notchOn) {
        localAgents_.start(NotchController::scanInterval);
        notch_->reposition();
        notch_->panel().orderFrontRegardless();
        setNotchVisibility(true);
    }

    coordinator->onOpenPopover = [this, alive] {
        if (!alive.expired()) openSurface();
    };
    coordinator->onBadgeState = [this, alive](const ApprovalStatusBadge& badge) {
        if (!alive.expired() && statusBar_) statusBar_->setApprovalBadge(badge);
    };
    approvals_->start();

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
    auto esRequest =
        sysext::Request::activationRequest(VelkoExtensionIDs::endpointSecurity, sysext::deliverOn(*mainQueue_));
    esRequest->setDelegate(esDelegate_);
    esDelegate_->onResult = [this, alive](bool success, const std::string& name) {
        if (!alive.expired()) onExtensionResult(success, name, false);
    };
    auto neRequest =
        sysext::Request::activationRequest(VelkoExtensionIDs::networkExtension, sysext::deliverOn(*mainQueue_));
    neRequest->setDelegate(neDelegate_);
    neDelegate_->onResult = [this, alive](bool success, const std::string& name) {
        if (!alive.expired()) onExtensionResult(success, name, true);
    };
    services_.extensionManager->submitRequest(esRequest);
    StandardLog::write("[VelkoAgent] ES activation request submitted");
    services_.extensionManager->submitRequest(neRequest);
    StandardLog::write("[VelkoAgent] NE activation request submitted");
}

void AppDelegate::onExtensionResult(bool success, const std::string& name, bool reactivates) {
    StandardLog::write("[VelkoAgent] " + name + " activation complete: success=" + (success ? "1" : "0"));
    // Only the network extension's (re)activation brings the configurations back, and never
    // after a teardown was handled in this process.
    if (reactivates && success) {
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
}

void AppDelegate::checkBothReady() {
    if (esDelegate_->activated() && neDelegate_->activated()) {
        if (statusBar_) statusBar_->log().info("Extensions running");
        StandardLog::write("[VelkoAgent] Both extensions activated");
        return;
    }
    if (!esDelegate_->failed() && !neDelegate_->failed()) return;
    std::string message;
    for (const auto* d : {esDelegate_.get(), neDelegate_.get()}) {
        if (!d->errorMessage()) continue;
        if (!message.empty()) message += "; ";
        message += *d->errorMessage();
    }
    if (statusBar_) statusBar_->log().error("Extension error: " + message);
}

void AppDelegate::setNotchVisibility(bool enabled) {
    if (statusBar_) {
        statusBar_->statusItem().setVisible(!enabled);
        if (enabled) statusBar_->popover().performClose();
    }
    if (approvals_) {
        if (const auto& core = approvals_->core()) core->notchOn = enabled;
        if (const auto& banners = approvals_->banners()) banners->setMuted(enabled);
    }
}

void AppDelegate::openSurface() {
    if (notch_ && notch_->panel().isVisible()) {
        notch_->model().open(NotchModel::Tab::agents);
        return;
    }
    // Also while the notch is on but its panel is not on screen (the status item hidden, the
    // banners muted): the popover then opens under the pointer, so a request never goes unseen.
    if (!statusBar_ || statusBar_->popover().isVisible()) return;
    statusBar_->showPopover();
}

}  // namespace velko::agent
