#pragma once
// The application's composition: at construction the daemon status poller, the two extension
// activation delegates, the network configuration activators, the control-file watcher and the
// local agent scanner; once launching has finished, the approval controller, the status item
// with its popover, the first poll and the poll timer, the notch panel (shown at once when the
// person turned it on), the approval side's surface and badge callbacks, the network
// configurations (removed instead when an uninstall asked for it), the control-file watcher and
// the two system-extension activation requests.
//
// Created and used on the main thread; everything lives for the whole process. At Quit the network
// preferences end first, so that no completion of theirs reaches an activator that is gone.
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "Approval/ApprovalController.hpp"
#include "Shell/ExtensionActivationDelegate.hpp"
#include "Shell/FilterActivator.hpp"
#include "LocalAgents/LocalAgents.hpp"
#include "Notch/NotchController.hpp"
#include "Shell/NEControlState.hpp"
#include "Shell/NEControlWatcher.hpp"
#include "Shell/ProxyActivator.hpp"
#include "Status/StatusPoller.hpp"
#include "velko/platform/Desktop.hpp"
#include "velko/platform/Log.hpp"
#include "velko/platform/MainQueue.hpp"
#include "velko/platform/NEConfiguration.hpp"
#include "velko/platform/Preferences.hpp"
#include "velko/platform/SystemExtensions.hpp"
#include "velko/platform/Workspace.hpp"
#include "velko/viewkit/Motion.hpp"

namespace velko::agent {

class StatusBarController;

// The operating system's services that the application uses.
struct SystemServices {
    // Ended by the application's delegate when it goes, before its activators: nothing else
    // keeps them.
    std::shared_ptr<platform::neconfig::NetworkExtensionPreferences> networkPreferences;
    std::shared_ptr<platform::sysext::ExtensionManager> extensionManager;
    std::shared_ptr<platform::url::Session> urlSession;  // nothing: the poller builds its own
    NEControlContext control;
    std::shared_ptr<platform::workspace::Workspace> workspace;
    std::shared_ptr<platform::desktop::UrlOpener> urls;
    std::shared_ptr<platform::desktop::AdminRunner> admin;
    // The process environment (the approval socket's path comes from it).
    std::map<std::string, std::string> environment;
    // The approval side's platform; its main queue is the application's.
    ApprovalController::Platform approvals;
    // The user's preferences (the notch panel's switch and settings) and the views' frame clock.
    std::shared_ptr<platform::preferences::Preferences> defaults;
    std::shared_ptr<viewkit::FrameClock> frames;
    // The notch panel's monitor of clicks in other applications, made once launching has
    // finished; absent, or when it makes none, the panel is not closed by them.
    std::function<std::unique_ptr<OutsideClickMonitor>()> outsideClicks;

    // The simulated system at its fixed paths (network-extension preferences, system
    // extensions, control files) and nothing of the desktop: what the uninstall mode needs.
    static SystemServices simulated();
    // The operating system's own extension requests and network-extension preferences (the
    // privileged system service over the system bus), unless the root-owned file at
    // `simulationSetting` names the simulation; the rest as simulated(). What the uninstall mode
    // uses.
    static SystemServices installed(const std::string& simulationSetting = simulatedOSSetting);
    static constexpr const char* simulatedOSSetting = "/etc/velko/simulated-os";
    // The installed program: installed(), the desktop's own programs, the user's
    // applications, the TPM presence key behind the presence dialog, the session bus's
    // notification server. Needs the Qt application.
    static SystemServices application(std::shared_ptr<platform::dispatch::MainQueue> mainQueue,
                                      const std::map<std::string, std::string>& environment);
    // The TCTI through which the presence key reaches the TPM: the first line of the root-owned
    // setting at `settingPath` when there is one, else TPMKeyStore::kDefaultTCTI. A setting that
    // is not root's alone is ignored (a user process must not choose where Allow is signed).
    static std::string presenceTCTI(const std::string& settingPath, const platform::log::Logger& log);
    static constexpr const char* presenceTCTISetting = "/etc/velko/presence-tcti";
};

class AppDelegate {
public:
    AppDelegate(std::shared_ptr<platform::dispatch::MainQueue> mainQueue, SystemServices services);
    ~AppDelegate();
    void applicationDidFinishLaunching();

    StatusPoller& statusPoller() { return statusPoller_; }
    StatusBarController* statusBar() const { return statusBar_.get(); }
    const std::shared_ptr<ApprovalController>& approvals() const { return approvals_; }
    LocalAgentScanner& localAgents() { return localAgents_; }
    NotchController* notch() const { return notch_.get(); }

private:
    void checkBothReady();
    void setNotchVisibility(bool enabled);
    void openSurface();
    void onExtensionResult(bool success, const std::string& name, bool reactivates);

    std::shared_ptr<platform::dispatch::MainQueue> mainQueue_;
    SystemServices services_;
    platform::log::Logger log_{"com.velko.security", "app"};
    StatusPoller statusPoller_;
    std::shared_ptr<ExtensionActivationDelegate> esDelegate_;
    std::shared_ptr<ExtensionActivationDelegate> neDelegate_;
    ProxyActivator proxy_;
    FilterActivator filter_;
    NEControlWatcher neControlWatcher_;
    LocalAgentScanner localAgents_;
    // After what they show, so that they go first.
    std::shared_ptr<ApprovalController> approvals_;
    std::unique_ptr<StatusBarController> statusBar_;
    std::unique_ptr<NotchController> notch_;
    // Callbacks handed to other objects hold this weakly and touch nothing once the delegate is gone.
    std::shared_ptr<char> alive_ = std::make_shared<char>();
};

}  // namespace velko::agent
