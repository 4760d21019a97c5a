// The application's composition, with the simulated system in place of every outside service:
// while the notch panel is on (from launch, or switched on later) approval requests post no
// banner; going back to the menu bar replays the held requests and lets new ones through.
#include "App/AppDelegate.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <thread>

#include "Status/StatusBarController.hpp"
#include "App/VelkoExtensionIDs.hpp"
#include "support/PumpUntil.hpp"
#include "support/AgentTestSupport.hpp"
#include "support/ApprovalSocketSupport.hpp"
#include "support/StatusFixtures.hpp"
#include "velko/test/TempDir.hpp"
#include "velko/viewkit/TestApp.hpp"

namespace velko::agent {
namespace {

namespace notifications = platform::notifications;
namespace ne = platform::neconfig;
namespace presence = platform::presence;
using test::DaemonEnd;
using test::ScriptedConnector;

class AppComposition : public ::testing::Test {
protected:
    void SetUp() override { viewkit::testing::app(); }

    std::unique_ptr<AppDelegate> launch(bool notchEnabled) {
        defaults->setBoolean(NotchController::enabledKey, notchEnabled);
        SystemServices s;
        // The test keeps the simulated systems, not the preferences: the delegate ends those.
        s.networkPreferences = std::make_shared<platform::neconfig::NetworkExtensionPreferences>(neSystem);
        s.extensionManager = extensions;
        s.urlSession = std::make_shared<statusfixtures::HeldSession>();
        s.control.controlPath = dir / "ne-control";
        s.control.teardownPath = dir / "ne-teardown";
        s.control.trust.owner = ::geteuid();
        s.control.teardown = &teardown;
        s.control.clock = &clock;
        s.workspace = std::make_shared<platform::workspace::SimulatedWorkspace>();
        s.urls = std::make_shared<platform::desktop::RecordingUrlOpener>();
        s.admin = std::make_shared<platform::desktop::RecordingAdminRunner>();
        // The presence key enrolled on an earlier run.
        auto keys = std::make_shared<presence::SimulatedSoftwareKeyStore>();
        EXPECT_TRUE(keys->create(std::string(PresenceKeyConstants::accessGroup) + "/" +
                                     std::string(PresenceKeyConstants::tag),
                                 "secret")
                        .ok());
        s.approvals.keyStore = keys;
        s.approvals.prompt = prompt;
        s.approvals.notificationServer = server;
        s.approvals.connector = connector;
        s.approvals.requiredServerUID = ::geteuid();
        s.defaults = defaults;
        s.frames = std::make_shared<viewkit::ManualFrameClock>();
        auto app = std::make_unique<AppDelegate>(main, std::move(s));
        connector->pair();
        app->applicationDidFinishLaunching();
        // The daemon's side of the approval socket, up to the welcome. The controller connects
        // once it has swept the notifications of an earlier run, on the main queue.
        EXPECT_TRUE(pumpUntil([&] { return connector->connects() >= 1; }));
        daemon = &connector->takeDaemon();
        daemon->writeFrame(DaemonEnd::challenge(std::vector<std::uint8_t>(32, 7)));
        EXPECT_TRUE(daemon->readFrame());  // the hello
        daemon->writeFrame({{"type", "welcome"}, {"v", 1}, {"enrolled", true}, {"guidance", true}});
        EXPECT_TRUE(pumpUntil([&] { return app->approvals()->store().canAllow.get(); }));
        return app;
    }

    template <class P>
    bool pumpUntil(P predicate) {
        return velko::agent::testing::pumpUntil(*main, predicate);
    }

    // A request from the daemon, once it is in the queue and everything it set off has run.
    void request(AppDelegate& app, const std::string& id) {
        daemon->writeFrame({{"type", "request"},
                            {"id", id},
                            {"tool", "Bash"},
                            {"summary", "git push --force " + id},
                            {"cwd", "/work/" + id},
                            {"allow_on_toast", true},
                            {"expires_at", "2999-01-01T00:00:00Z"}});
        ASSERT_TRUE(pumpUntil([&] {
            for (const auto& item : app.approvals()->store().items.get())
                if (item.id == id) return true;
            return false;
        }));
        main->runUntilIdle();
    }

    // The request ids whose banners were posted, in order (the same id again when re-posted).
    std::vector<std::string> banners() const {
        std::vector<std::string> out;
        for (const auto& p : server->posted()) {
            const auto& hints = p.notification.textHints;
            if (auto it = hints.find("x-velko-identifier"); it != hints.end()) out.push_back(it->second);
        }
        return out;
    }

    testing::TempDir dir;
    // Before the simulated systems, so that it goes after them: their worker threads hand their
    // results to it until they are stopped.
    std::shared_ptr<platform::dispatch::ManualMainQueue> main = std::make_shared<platform::dispatch::ManualMainQueue>();
    std::shared_ptr<platform::neconfig::SimulatedNESystem> neSystem =
        std::make_shared<platform::neconfig::SimulatedNESystem>(dir / "ne-preferences.json");
    std::shared_ptr<platform::sysext::SimulatedExtensionManager> extensions =
        std::make_shared<platform::sysext::SimulatedExtensionManager>(VelkoExtensionIDs::bundled(),
                                                                      dir / "system-extensions.json");
    platform::clock::ManualClock clock;
    TeardownFlag teardown;
    std::shared_ptr<platform::preferences::InMemoryPreferences> defaults =
        std::make_shared<platform::preferences::InMemoryPreferences>();
    std::shared_ptr<ScriptedConnector> connector = std::make_shared<ScriptedConnector>();
    std::shared_ptr<notifications::SimulatedNotificationServer> server =
        std::make_shared<notifications::SimulatedNotificationServer>();
    std::shared_ptr<presence::ScriptedPresencePrompt> prompt = std::make_shared<presence::ScriptedPresencePrompt>();
    DaemonEnd* daemon = nullptr;
};

TEST_F(AppComposition, ANotchOnAtLaunchHoldsTheBannersUntilTheMenuBarIsBack) {
    auto app = launch(true);
    ASSERT_NE(app->notch(), nullptr);
    EXPECT_TRUE(app->notch()->panel().isVisible());
    EXPECT_FALSE(app->statusBar()->statusItem().isVisible());
    ASSERT_TRUE(app->approvals()->banners() && app->approvals()->core());
    EXPECT_TRUE(app->approvals()->banners()->muted());
    EXPECT_TRUE(app->approvals()->core()->notchOn);

    request(*app, "r1");
    EXPECT_EQ(banners(), std::vector<std::string>{});

    // Back to the menu bar: the held request is shown now, and the next one at once.
    app->notch()->setEnabled(false);
    EXPECT_TRUE(app->statusBar()->statusItem().isVisible());
    EXPECT_FALSE(app->approvals()->banners()->muted());
    EXPECT_FALSE(app->approvals()->core()->notchOn);
    ASSERT_TRUE(pumpUntil([&] { return banners().size() == 1; }));
    EXPECT_EQ(banners(), std::vector<std::string>{"velko-approval.r1"});
    request(*app, "r2");
    EXPECT_EQ(banners(), (std::vector<std::string>{"velko-approval.r1", "velko-approval.r2"}));
    app->approvals()->client()->stop();
}

TEST_F(AppComposition, SwitchingTheNotchOnLaterMutesTheBannersFromThen) {
    auto app = launch(false);
    EXPECT_FALSE(app->notch()->panel().isVisible());
    EXPECT_TRUE(app->statusBar()->statusItem().isVisible());
    EXPECT_FALSE(app->approvals()->banners()->muted());
    request(*app, "r1");
    EXPECT_EQ(banners(), std::vector<std::string>{"velko-approval.r1"});

    app->notch()->setEnabled(true);
    EXPECT_FALSE(app->statusBar()->statusItem().isVisible());
    EXPECT_TRUE(app->approvals()->banners()->muted());
    EXPECT_TRUE(app->approvals()->core()->notchOn);
    request(*app, "r2");
    EXPECT_EQ(banners(), std::vector<std::string>{"velko-approval.r1"});
    app->approvals()->client()->stop();
}

// A new request always brings a surface forward: the notch panel while it is on screen, else the
// popover, also while the notch is on (status item hidden, banners muted) but its panel is not
// shown.
TEST_F(AppComposition, ARequestWhileTheNotchPanelIsNotOnScreenOpensThePopover) {
    auto app = launch(true);
    request(*app, "r1");
    EXPECT_TRUE(app->notch()->model().expanded.get());
    EXPECT_FALSE(app->statusBar()->popover().isVisible());

    app->notch()->model().collapse();
    app->notch()->panel().orderOut();
    ASSERT_FALSE(app->notch()->panel().isVisible());
    ASSERT_FALSE(app->statusBar()->statusItem().isVisible());
    request(*app, "r2");
    EXPECT_TRUE(app->statusBar()->popover().isVisible());
    EXPECT_EQ(banners(), std::vector<std::string>{});  // still muted: the popover is the surface
    app->statusBar()->popover().performClose();
    app->approvals()->client()->stop();
}

// The standard log lines written while `run` runs (the standard log is the process's standard error).
std::string standardLogOf(const std::function<void()>& run) {
    ::testing::internal::CaptureStderr();
    run();
    return ::testing::internal::GetCapturedStderr();
}

TEST_F(AppComposition, TheSentinelAtLaunchRemovesBothSubmitsNothingAndStillWatches) {
    velko::platform::log::CaptureSink sink;
    ne::ProxyRecord proxy;
    proxy.enabled = true;
    proxy.protocol = ne::TunnelProviderProtocol{VelkoExtensionIDs::networkExtension, "127.0.0.1"};
    ASSERT_TRUE(std::holds_alternative<ne::ProxyRecord>(neSystem->saveProxy(proxy)));
    testing::writeFile(dir / "ne-teardown", "");
    std::unique_ptr<AppDelegate> app;
    const std::string log = standardLogOf([&] { app = launch(false); });

    EXPECT_TRUE(neSystem->savedProxies().empty());
    EXPECT_FALSE(std::filesystem::exists(dir / "ne-teardown"));  // both removed: cleared
    EXPECT_TRUE(teardown.seen());
    EXPECT_NE(log.find("[VelkoAgent] NE teardown requested by uninstall — not activating"), std::string::npos);
    EXPECT_NE(log.find("[VelkoAgent] Starting NEControlWatcher"), std::string::npos);
    EXPECT_NE(log.find("[VelkoAgent] Torn down — not submitting system extension activation requests"),
              std::string::npos);
    EXPECT_EQ(log.find("activation request submitted"), std::string::npos);
    EXPECT_EQ(log.find("Starting ProxyActivator eagerly"), std::string::npos);
    // The watcher runs: it looks for the control file (there is none) and will retry.
    EXPECT_TRUE(pumpUntil(
        [&] { return sink.contains("Control file not found at " + (dir / "ne-control") + " — will retry"); }));
    main->runUntilIdle();
    EXPECT_FALSE(extensions->installed(VelkoExtensionIDs::endpointSecurity));
    EXPECT_FALSE(extensions->installed(VelkoExtensionIDs::networkExtension));
    app->approvals()->client()->stop();
}

TEST_F(AppComposition, ANetworkExtensionSuccessAfterATeardownReactivatesNothing) {
    teardown.markSeen();  // as the watcher does when it handles the sentinel
    velko::platform::log::CaptureSink sink;
    std::unique_ptr<AppDelegate> app;
    const std::string log = standardLogOf([&] {
        app = launch(false);
        // An extension counts as installed before its delegate's result reaches the main queue:
        // both results have been handled once the status item says both extensions run.
        EXPECT_TRUE(pumpUntil([&] { return sink.contains("Extensions running"); }));
    });
    EXPECT_NE(log.find("[VelkoAgent] NE activation complete: success=1"), std::string::npos);
    EXPECT_NE(log.find("[VelkoAgent] NE activation completed after teardown — leaving configurations removed"),
              std::string::npos);
    EXPECT_EQ(log.find("Re-activating"), std::string::npos);
    EXPECT_TRUE(neSystem->savedProxies().empty());
    EXPECT_FALSE(neSystem->savedFilter());
    app->approvals()->client()->stop();
}

struct ExtensionFailure {
    const char* name;
    bool esFails, neFails;
    std::string line;
};

class ExtensionErrors : public AppComposition, public ::testing::WithParamInterface<ExtensionFailure> {};

TEST_P(ExtensionErrors, TheErrorLineNamesEachFailedExtensionESFirst) {
    const ExtensionFailure& c = GetParam();
    velko::platform::log::CaptureSink sink;
    const auto script = [&](const std::string& id, const std::string& description) {
        extensions->script(platform::sysext::Request::Kind::activation, id, "failed",
                           platform::sysext::Error{"OSSystemExtensionErrorDomain", 8, description});
    };
    if (c.esFails) script(VelkoExtensionIDs::endpointSecurity, "es refused");
    if (c.neFails) script(VelkoExtensionIDs::networkExtension, "ne refused");
    auto app = launch(false);
    EXPECT_TRUE(pumpUntil([&] { return sink.contains(c.line); }));
    main->runUntilIdle();
    // Before the second result, the line may name the first failure alone.
    for (const auto& m : sink.messages("statusbar")) {
        if (m.rfind("Extension error: ", 0) == 0) {
            EXPECT_EQ(c.line.rfind(m, 0), 0u) << m;
        }
    }
    app->approvals()->client()->stop();
}

INSTANTIATE_TEST_SUITE_P(
    AppComposition, ExtensionErrors,
    ::testing::Values(ExtensionFailure{"OnlyES", true, false, "Extension error: ES: es refused"},
                      ExtensionFailure{"OnlyNE", false, true, "Extension error: NE: ne refused"},
                      ExtensionFailure{"Both", true, true, "Extension error: ES: es refused; NE: ne refused"}),
    [](const auto& info) { return std::string(info.param.name); });

// A preferences operation still in flight at Quit completes into the activators while they are
// there (run under AddressSanitizer, the old order used a destroyed activator).
TEST_F(AppComposition, AConfigurationSaveHeldAcrossQuitCompletesBeforeTheActivatorsGo) {
    neSystem->hold(ne::SimulatedNESystem::Operation::saveProxy);
    auto app = launch(false);
    EXPECT_TRUE(pumpUntil([&] { return neSystem->calls(ne::SimulatedNESystem::Operation::saveProxy) >= 1; }));
    main->runUntilIdle();  // the network extension's result: another activation, remembered
    app->approvals()->client()->stop();
    app.reset();  // Quit, with the save still held
    // The held save completed, and its completion ran on: reload, tunnel start.
    ASSERT_EQ(neSystem->savedProxies().size(), 1u);
    EXPECT_EQ(neSystem->savedProxies()[0].status, ne::VPNStatus::connected);
    EXPECT_GE(neSystem->calls(ne::SimulatedNESystem::Operation::loadProxy), 1);
}

}  // namespace
}  // namespace velko::agent

// The operating system's own requests and configurations unless root's own file names the
// simulation: a file others could have written is not taken (the end-to-end tests' private
// /etc/velko holds the file that is).
TEST(SystemServicesChoice, AFileOthersCouldWriteDoesNotChooseTheSimulation) {
    velko::test::TempDir dir("agent-os");
    const std::string file = dir.file("simulated-os");
    auto simulatedManager = [&] {
        auto services = velko::agent::SystemServices::installed(file);
        return dynamic_cast<velko::platform::sysext::SimulatedExtensionManager*>(services.extensionManager.get()) !=
               nullptr;
    };
    EXPECT_FALSE(simulatedManager());
    velko::test::writeFile(file, "simulated\n");
    ASSERT_EQ(::chmod(file.c_str(), 0666), 0);
    EXPECT_FALSE(simulatedManager());  // and under a folder anyone may write in, like this one
}
