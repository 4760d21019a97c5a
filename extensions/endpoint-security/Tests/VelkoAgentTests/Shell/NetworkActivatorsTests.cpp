#include "support/ActivatorFixture.hpp"
#include "velko/platform/Log.hpp"
#include "velko/test/DamagedFile.hpp"

#include <gtest/gtest.h>
#include <gmock/gmock.h>

using namespace velko::agent;
using velko::agent::testing::ActivatorFixture;
namespace ne = velko::platform::neconfig;
using Op = ne::SimulatedNESystem::Operation;
using ::testing::Contains;
using ::testing::ElementsAre;
using namespace std::chrono_literals;

namespace {
const std::string engaged = "disabled(reason: \"panic button engaged 10m ago\")";

void saveProxy(ActivatorFixture& f, bool enabled, ne::VPNStatus status) {
    ne::ProxyRecord r;
    r.localizedDescription = "old";
    r.enabled = enabled;
    r.protocol = ne::TunnelProviderProtocol{"com.velko.security.ne-extension", "10.0.0.1"};
    auto saved = std::get<ne::ProxyRecord>(f.system->saveProxy(r));
    if (status == ne::VPNStatus::connected) {
        ASSERT_EQ(f.system->startTunnel(saved.id), std::nullopt);
    }
}
}  // namespace

TEST(ProxyActivator, NewConfigurationIsSavedReloadedAndStarted) {
    ActivatorFixture f;
    f.proxy.activate();
    ASSERT_TRUE(f.waitProxy("startTunnel OK"));
    EXPECT_THAT(f.proxyLines(), ElementsAre("activate() called", "loaded 0 existing managers", "creating new manager",
                                            "config saved, reloading...", "config reloaded, starting tunnel...",
                                            "startTunnel: manager.isEnabled=true connection.status=1",
                                            "session status: 1", "startTunnel OK"));
    auto saved = f.savedProxies();
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_TRUE(saved[0].enabled);
    EXPECT_EQ(saved[0].localizedDescription, "Velko AI Agent Monitor");
    EXPECT_EQ(saved[0].protocol, (ne::TunnelProviderProtocol{"com.velko.security.ne-extension", "127.0.0.1"}));
    EXPECT_EQ(saved[0].status, ne::VPNStatus::connected);
}

TEST(ProxyActivator, ExistingManagerByItsTunnelState) {
    {
        ActivatorFixture f;
        saveProxy(f, true, ne::VPNStatus::connected);
        f.proxy.activate();
        ASSERT_TRUE(f.waitProxy("tunnel already active, skipping reconfigure"));
        EXPECT_EQ(f.system->calls(Op::saveProxy), 1);  // only the fixture's own save
        EXPECT_EQ(f.savedProxies()[0].protocol->serverAddress, "10.0.0.1");
    }
    {
        ActivatorFixture f;
        saveProxy(f, false, ne::VPNStatus::disconnected);
        f.proxy.activate();
        ASSERT_TRUE(f.waitProxy("startTunnel OK"));
        EXPECT_THAT(f.proxyLines(), Contains("existing manager: enabled=false status=1"));
        EXPECT_THAT(f.proxyLines(), Contains("reconfigured, starting tunnel..."));
        auto saved = f.savedProxies();
        ASSERT_EQ(saved.size(), 1u);
        EXPECT_EQ(saved[0].protocol->serverAddress, "127.0.0.1");  // a fresh protocol
        EXPECT_EQ(saved[0].status, ne::VPNStatus::connected);
    }
    {
        // A managed configuration that refuses the save: the existing tunnel is started anyway.
        ActivatorFixture f;
        saveProxy(f, true, ne::VPNStatus::disconnected);
        f.system->failNext(Op::saveProxy, ne::Error{"NEVPNErrorDomain", 5, "permission denied"});
        f.proxy.activate();
        ASSERT_TRUE(f.waitProxy("startTunnel OK"));
        EXPECT_THAT(f.proxyLines(),
                    Contains("saveToPreferences FAILED: permission denied [if this configuration is MDM-managed, it "
                             "must not be modified — attempting to start the existing tunnel instead]"));
    }
    {
        // A new configuration whose save fails is not started.
        ActivatorFixture f;
        f.system->failNext(Op::saveProxy, ne::Error{"NEVPNErrorDomain", 5, "disk full"});
        f.proxy.activate();
        ASSERT_TRUE(f.waitProxy("saveToPreferences FAILED: disk full"));
        EXPECT_EQ(f.system->calls(Op::startTunnel), 0);
    }
}

TEST(ProxyActivator, OverlappingActivationsSaveOneConfiguration) {
    // Start-up and the network extension's activation result activate at about the same moment.
    {
        ActivatorFixture f;
        f.system->hold(Op::loadProxies);
        f.proxy.activate();
        f.proxy.activate();
        f.proxy.activate();  // remembered once, not twice
        f.system->release(Op::loadProxies);
        ASSERT_TRUE(f.waitProxy("tunnel already active, skipping reconfigure"));
        auto saved = f.savedProxies();
        ASSERT_EQ(saved.size(), 1u);
        EXPECT_EQ(saved[0].status, ne::VPNStatus::connected);
        EXPECT_EQ(f.system->calls(Op::loadProxies), 2);
        EXPECT_THAT(
            f.proxyLines(),
            ElementsAre("activate() called", "activate() called",
                        "activation already under way — activating again once it ends", "activate() called",
                        "activation already under way — activating again once it ends", "loaded 0 existing managers",
                        "creating new manager", "config saved, reloading...", "config reloaded, starting tunnel...",
                        "startTunnel: manager.isEnabled=true connection.status=1", "session status: 1",
                        "startTunnel OK", "activating again after the run that ended", "loaded 1 existing managers",
                        "existing manager: enabled=true status=3", "tunnel already active, skipping reconfigure"));
        // The teardown that follows leaves nothing behind.
        EXPECT_EQ(f.filter.removeNEConfigurations(), (RemovalResult{true, true}));
        EXPECT_TRUE(f.savedProxies().empty());
    }
    {
        // A run that ends in a failure still lets the next one run, and the gate is read again for it.
        ActivatorFixture f;
        f.system->hold(Op::loadProxies);
        f.system->failNext(Op::saveProxy, ne::Error{"NEVPNErrorDomain", 5, "disk full"});
        f.proxy.activate();
        f.proxy.activate();
        f.system->release(Op::loadProxies);
        ASSERT_TRUE(f.waitProxy("startTunnel OK"));
        EXPECT_THAT(f.proxyLines(), Contains("saveToPreferences FAILED: disk full"));
        EXPECT_EQ(f.savedProxies().size(), 1u);

        f.system->hold(Op::loadProxies);
        f.proxy.activate();
        f.proxy.activate();
        f.writeControl("disable", 600s);
        f.system->release(Op::loadProxies);
        ASSERT_TRUE(f.waitProxy("activate: control file says disable — NOT enabling the proxy (" + engaged + ")"));
        f.writeControl("enable");
        f.proxy.activate();  // no run is left marked as under way
        ASSERT_TRUE(f.waitProxy("tunnel already active, skipping reconfigure"));
    }
}

TEST(NetworkActivators, GateAtActivate) {
    velko::platform::log::CaptureSink sink;
    ActivatorFixture f;
    f.writeControl("disable", 600s);
    f.proxy.activate();
    f.filter.activate();
    EXPECT_THAT(f.proxyLines(),
                ElementsAre("activate() called",
                            "activate: control file says disable — NOT enabling the proxy (" + engaged + ")"));
    EXPECT_THAT(f.filterLines(),
                ElementsAre("activate() called",
                            "control file says disable — NOT enabling the content filter (" + engaged + ")"));
    EXPECT_TRUE(sink.contains("Panic button engaged (/etc/velko/ne-control) — transparent proxy left disabled"));
    EXPECT_TRUE(sink.contains("Panic button engaged (/etc/velko/ne-control) — content filter left disabled"));
    EXPECT_EQ(f.system->calls(Op::loadProxies), 0);
    EXPECT_EQ(f.system->calls(Op::loadFilter), 0);

    ActivatorFixture t;
    t.teardown.markSeen();
    t.proxy.activate();
    t.filter.activate();
    EXPECT_THAT(t.proxyLines(),
                ElementsAre("activate() called",
                            "activate: teardown already handled in this process — NOT enabling the proxy"));
    EXPECT_THAT(
        t.filterLines(),
        ElementsAre("activate() called", "teardown already handled in this process — NOT enabling the content filter"));
}

TEST(NetworkActivators, GateIsReadAgainAfterLoadingAndBeforeTheTunnel) {
    {
        ActivatorFixture f;
        f.system->hold(Op::loadProxies);
        f.system->hold(Op::loadFilter);
        f.proxy.activate();
        f.filter.activate();
        f.writeControl("disable", 600s);  // pressed while the preferences load
        f.system->release(Op::loadProxies);
        f.system->release(Op::loadFilter);
        ASSERT_TRUE(f.waitProxy("loadAllFromPreferences: control file says disable — NOT enabling the proxy (" +
                                engaged + ")"));
        ASSERT_TRUE(f.waitFilter("switched off while loading preferences — NOT enabling the content filter"));
        EXPECT_TRUE(f.savedProxies().empty());
        EXPECT_FALSE(f.savedFilter());
    }
    {
        ActivatorFixture f;
        f.system->hold(Op::loadProxy);  // the reload after the save
        f.proxy.activate();
        for (int i = 0; i < 6000 && f.system->calls(Op::loadProxy) == 0; ++i) std::this_thread::sleep_for(5ms);
        f.teardown.markSeen();
        f.system->release(Op::loadProxy);
        ASSERT_TRUE(f.waitProxy("startTunnel: teardown already handled in this process — NOT enabling the proxy"));
        EXPECT_EQ(f.system->calls(Op::startTunnel), 0);
        EXPECT_EQ(f.savedProxies().at(0).status, ne::VPNStatus::disconnected);
    }
}

TEST(FilterActivator, ConfiguresOnceAndReportsAFailedSave) {
    velko::platform::log::CaptureSink sink;
    {
        ActivatorFixture f;
        f.filter.activate();
        ASSERT_TRUE(f.waitFilter("filter configuration saved and enabled"));
        EXPECT_THAT(f.filterLines(), Contains("loaded: enabled=false hasConfig=false"));
        auto saved = f.savedFilter();
        ASSERT_TRUE(saved);
        EXPECT_TRUE(saved->enabled);
        EXPECT_EQ(saved->localizedDescription, "Velko AI Agent Monitor");
        EXPECT_EQ(saved->provider, (ne::FilterProviderConfiguration{true, false, "Velko", std::nullopt}));
        EXPECT_TRUE(ActivatorFixture::waitForLog(sink, "Content filter enabled"));
        f.filter.activate();
        ASSERT_TRUE(f.waitFilter("filter already configured and enabled, nothing to do"));
        EXPECT_EQ(f.system->calls(Op::saveFilter), 1);
    }
    {
        ActivatorFixture f;
        f.system->failNext(Op::saveFilter, ne::Error{"NEFilterErrorDomain", 5, "permission denied"});
        f.filter.activate();
        ASSERT_TRUE(f.waitFilter(
            "saveToPreferences FAILED: permission denied — general egress telemetry is OFF on this machine"));
        EXPECT_TRUE(ActivatorFixture::waitForLog(
            sink, "Content filter not enabled: permission denied — credential_exfil cannot fire on non-LLM egress"));
    }
}

TEST(NetworkActivators, DeactivateDisablesWithoutAGate) {
    ActivatorFixture f;
    f.proxy.deactivate();
    f.filter.deactivate();
    ASSERT_TRUE(f.waitProxy("deactivate: no manager found — nothing to disable"));
    ASSERT_TRUE(f.waitFilter("deactivate: no filter configuration — nothing to disable"));

    f.proxy.activate();
    f.filter.activate();
    ASSERT_TRUE(f.waitProxy("startTunnel OK"));
    ASSERT_TRUE(f.waitFilter("filter configuration saved and enabled"));
    f.writeControl("disable", 60s);
    f.proxy.deactivate();
    f.filter.deactivate();
    ASSERT_TRUE(f.waitProxy("deactivate: proxy disabled successfully"));
    ASSERT_TRUE(f.waitFilter("deactivate: filter disabled successfully"));
    EXPECT_THAT(f.proxyLines(), Contains("deactivate: found manager, enabled=true status=3"));
    EXPECT_THAT(f.proxyLines(), Contains("deactivate: stopTunnel called"));
    EXPECT_FALSE(f.savedProxies().at(0).enabled);
    EXPECT_EQ(f.savedProxies().at(0).status, ne::VPNStatus::disconnected);
    EXPECT_FALSE(f.savedFilter()->enabled);
    EXPECT_TRUE(f.savedFilter()->provider);  // disabled, not removed
}

TEST(ProxyActivator, DeactivateDisablesEverySavedProxyAndSaysSoOnlyWhenAllAre) {
    const std::string found = "deactivate: found manager, enabled=true status=3";
    const std::string stopped = "deactivate: stopTunnel called";
    const std::string disabled = "deactivate: proxy disabled successfully";
    const std::string refused = "deactivate saveToPreferences FAILED: refused";
    struct Case {
        const char* name;
        std::optional<int> failingSave;  // which of the two saves fails (0: the first)
    };
    const Case cases[] = {{"both saves pass", std::nullopt}, {"the first save fails", 0}, {"the second save fails", 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ActivatorFixture f;
        // Two sessions of the application (two users at one machine) each saved one.
        saveProxy(f, true, ne::VPNStatus::connected);
        saveProxy(f, true, ne::VPNStatus::connected);
        if (c.failingSave)
            f.system->failNext(Op::saveProxy, ne::Error{"NEVPNErrorDomain", 5, "refused"}, *c.failingSave);
        f.proxy.deactivate();
        if (!c.failingSave) {
            ASSERT_TRUE(f.waitProxy(disabled));
        }
        f.ownedPreferences.reset();  // runs every completion still due

        const auto lines = f.proxyLines();
        const auto count = [&](const std::string& line) { return std::count(lines.begin(), lines.end(), line); };
        EXPECT_EQ(count(found), 2);
        EXPECT_EQ(count(stopped), 2);
        EXPECT_EQ(count(refused), c.failingSave ? 1 : 0);
        EXPECT_EQ(count(disabled), c.failingSave ? 0 : 1);
        if (!c.failingSave) {
            EXPECT_EQ(lines.back(), disabled);
        }
        const auto saved = f.savedProxies();
        ASSERT_EQ(saved.size(), 2u);  // disabled, not removed
        for (std::size_t i = 0; i < saved.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(saved[i].enabled, c.failingSave == static_cast<int>(i));  // only a refused save keeps it on
            EXPECT_EQ(saved[i].status, ne::VPNStatus::disconnected);
        }
    }
}

TEST(FilterActivator, RemovalAndTheSentinel) {
    struct Case {
        const char* name;
        int proxies;  // saved proxy configurations (two sessions of the application save one each)
        bool withFilter;
        std::vector<Op> failing;
        RemovalResult result;
        bool sentinelCleared;
        std::size_t proxiesLeft = 0;
        int passing = 0;  // calls of the failing operation that succeed before it fails
    };
    const Case cases[] = {
        {"both present", 1, true, {}, {true, true}, true, 0},
        {"two sessions' proxies and the filter", 2, true, {}, {true, true}, true, 0},
        {"the first of two proxy removals fails", 2, true, {Op::removeProxy}, {true, false}, false, 1},
        {"the second of two proxy removals fails", 2, true, {Op::removeProxy}, {true, false}, false, 1, 1},
        {"nothing saved", 0, false, {}, {true, true}, true, 0},
        {"filter removal fails with nothing there", 1, false, {}, {true, true}, true, 0},
        {"filter removal fails with a configuration", 1, true, {Op::removeFilter}, {false, true}, false, 0},
        {"proxy removal fails", 1, true, {Op::removeProxy}, {true, false}, false, 1},
        // What is saved is not known: not removed, and the sentinel stays.
        {"proxy list fails to load", 1, true, {Op::loadProxies}, {true, false}, false, 1},
        {"proxy list fails to load with nothing there", 0, false, {Op::loadProxies}, {true, false}, false, 0},
        {"filter fails to load, its removal fails", 1, false, {Op::loadFilter, Op::removeFilter}, {false, true}, false},
        {"filter fails to load, its removal succeeds", 1, true, {Op::loadFilter}, {true, true}, true, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ActivatorFixture f;
        for (int i = 0; i < c.proxies; ++i) saveProxy(f, true, ne::VPNStatus::connected);
        if (c.withFilter) {
            ne::FilterRecord r;
            r.enabled = true;
            r.provider = ne::FilterProviderConfiguration{true, false, "Velko", std::nullopt};
            ASSERT_EQ(f.system->saveFilter(r), std::nullopt);
        }
        for (const Op op : c.failing) f.system->failNext(op, ne::Error{"NEVPNErrorDomain", 5, "refused"}, c.passing);
        velko::agent::testing::writeFile(f.control.teardownPath, "", 0644);
        const RemovalResult result = f.filter.removeNEConfigurations();
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(f.savedProxies().size(), c.proxiesLeft);
        if (!c.failing.empty() && c.failing.front() == Op::removeProxy) {
            EXPECT_THAT(f.filterLines(), Contains("proxy removeFromPreferences: refused"));
        }
        f.filter.clearTeardownSentinelIfComplete(result);
        EXPECT_EQ(!std::filesystem::exists(f.control.teardownPath), c.sentinelCleared);
        if (!c.sentinelCleared) {
            EXPECT_THAT(f.filterLines(), Contains(std::string("teardown INCOMPLETE (filter=") +
                                                  (result.filterRemoved ? "true" : "false") +
                                                  " proxy=" + (result.proxyRemoved ? "true" : "false") +
                                                  ") — sentinel left in place so uninstall reports the truth"));
        } else {
            EXPECT_THAT(f.filterLines(), Contains("teardown complete, sentinel cleared"));
        }
    }
}

TEST(FilterActivator, TeardownOverADamagedStateRemovesNothingAndKeepsTheSentinel) {
    for (const auto& damage : velko::test::fileDamages) {
        SCOPED_TRACE(damage.name);
        ActivatorFixture f;
        saveProxy(f, true, ne::VPNStatus::connected);
        ne::FilterRecord r;
        r.enabled = true;
        r.provider = ne::FilterProviderConfiguration{true, false, "Velko", std::nullopt};
        ASSERT_EQ(f.system->saveFilter(r), std::nullopt);
        const std::string state = f.dir / "os/ne-preferences.json";
        damage.apply(state);
        velko::agent::testing::writeFile(f.control.teardownPath, "", 0644);

        EXPECT_EQ(f.filter.tearDown("teardown requested by uninstall — removing NE configurations"),
                  (RemovalResult{false, false}));
        EXPECT_TRUE(std::filesystem::exists(f.control.teardownPath));
        EXPECT_THAT(f.filterLines(),
                    Contains("teardown INCOMPLETE (filter=false proxy=false) — sentinel left in place so uninstall "
                             "reports the truth"));
        EXPECT_THAT(f.filterLines(),
                    Contains("proxy loadAllFromPreferences FAILED: The VPN configuration could not be read or written"));
        EXPECT_THAT(f.filterLines(), Contains("filter loadFromPreferences FAILED: The filter configuration could not "
                                              "be read or written"));
    }
}

TEST(FilterActivator, SentinelThatCannotBeDeletedStays) {
    ActivatorFixture f;
    std::filesystem::create_directory(f.control.teardownPath);  // unlink refuses a directory
    f.filter.clearTeardownSentinelIfComplete({true, true});
    EXPECT_THAT(f.filterLines(),
                Contains("teardown complete; sentinel left for the uninstaller to clear (Is a directory)"));
    EXPECT_TRUE(std::filesystem::exists(f.control.teardownPath));
}

TEST(FilterActivator, LateRemovalIsNotCountedAndDoesNotOutliveItsState) {
    ActivatorFixture f;
    saveProxy(f, true, ne::VPNStatus::connected);
    f.system->hold(Op::removeProxy);
    const RemovalResult result = f.filter.removeNEConfigurations(FilterActivator::removalWait);
    EXPECT_EQ(result, (RemovalResult{true, false}));
    // The removal completes after the wait: it writes only the shared state it kept alive.
    f.system->release(Op::removeProxy);
    ASSERT_TRUE(f.waitFilter("proxy configuration removed"));
    EXPECT_TRUE(f.savedProxies().empty());
}
