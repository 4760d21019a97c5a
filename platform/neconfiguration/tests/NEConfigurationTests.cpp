#include "velko/platform/NEConfiguration.hpp"

#include <gtest/gtest.h>

#include "velko/test/DamagedFile.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <thread>

#include "velko/test/TempDir.hpp"

using namespace velko::platform::neconfig;
using Op = SimulatedNESystem::Operation;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

using velko::test::TempDir;

// Waits for one completion and says on which thread it ran.
struct Waiter {
    std::promise<std::optional<Error>> promise;
    std::thread::id thread;
    Completion completion() {
        return [this](std::optional<Error> e) {
            thread = std::this_thread::get_id();
            promise.set_value(std::move(e));
        };
    }
    std::optional<Error> wait() {
        auto f = promise.get_future();
        if (f.wait_for(60s) != std::future_status::ready) throw std::runtime_error("no completion");
        return f.get();
    }
};

NetworkExtensionPreferences::Managers loadAll(NetworkExtensionPreferences& prefs) {
    std::promise<NetworkExtensionPreferences::Managers> p;
    prefs.loadAllProxyManagers([&](auto managers, auto error) {
        EXPECT_FALSE(error);
        p.set_value(managers.value_or(NetworkExtensionPreferences::Managers{}));
    });
    return p.get_future().get();
}

std::shared_ptr<TransparentProxyManager> savedProxy(NetworkExtensionPreferences& prefs, bool enabled = true) {
    auto m = prefs.newProxyManager();
    m->setProtocolConfiguration(TunnelProviderProtocol{"com.velko.security.ne-extension", "127.0.0.1"});
    m->setLocalizedDescription("Velko AI Agent Monitor");
    m->setEnabled(enabled);
    Waiter w;
    m->saveToPreferences(w.completion());
    EXPECT_EQ(w.wait(), std::nullopt);
    return m;
}

}  // namespace

TEST(NEConfiguration, SavedProxyIsThereAfterARestartAndInAnotherProcess) {
    TempDir dir("velko-ne");
    const std::string state = (dir.path() / "os" / "ne.json").string();
    std::string id;
    {
        NetworkExtensionPreferences prefs(std::make_shared<SimulatedNESystem>(state));
        auto m = savedProxy(prefs);
        id = m->identifier();
        EXPECT_FALSE(id.empty());
        EXPECT_EQ(m->connection()->startTunnel(), std::nullopt);
        EXPECT_EQ(m->connectionStatus(), VPNStatus::connected);
    }
    struct stat st {};
    ASSERT_EQ(::stat(state.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    NetworkExtensionPreferences again(std::make_shared<SimulatedNESystem>(state));
    auto managers = loadAll(again);
    ASSERT_EQ(managers.size(), 1u);
    EXPECT_EQ(managers[0]->identifier(), id);
    EXPECT_TRUE(managers[0]->isEnabled());
    EXPECT_EQ(managers[0]->protocolConfiguration()->serverAddress, "127.0.0.1");
    EXPECT_EQ(managers[0]->connectionStatus(), VPNStatus::connected);
}

TEST(NEConfiguration, ProxyRulesOfTheFramework) {
    TempDir dir("velko-ne");
    NetworkExtensionPreferences prefs(std::make_shared<SimulatedNESystem>((dir.path() / "ne.json").string()));
    {
        // No protocol: invalid. Completions never run on the caller's thread.
        auto m = prefs.newProxyManager();
        Waiter w;
        m->saveToPreferences(w.completion());
        EXPECT_EQ(w.wait()->code, 1);
        EXPECT_NE(w.thread, std::this_thread::get_id());
        // Removing what was never saved fails.
        Waiter r;
        m->removeFromPreferences(r.completion());
        EXPECT_TRUE(r.wait());
    }
    auto m = savedProxy(prefs, /*enabled=*/false);
    EXPECT_EQ(m->connection()->startTunnel()->code, 2);  // disabled
    m->setEnabled(true);
    Waiter s;
    m->saveToPreferences(s.completion());
    EXPECT_EQ(s.wait(), std::nullopt);
    EXPECT_EQ(m->connection()->startTunnel(), std::nullopt);
    // Disabling stops the tunnel.
    m->setEnabled(false);
    Waiter d;
    m->saveToPreferences(d.completion());
    EXPECT_EQ(d.wait(), std::nullopt);
    EXPECT_EQ(loadAll(prefs)[0]->connectionStatus(), VPNStatus::disconnected);
    // Another manager object removes it: this one is stale now.
    Waiter r;
    loadAll(prefs)[0]->removeFromPreferences(r.completion());
    EXPECT_EQ(r.wait(), std::nullopt);
    EXPECT_TRUE(loadAll(prefs).empty());
    Waiter stale;
    m->saveToPreferences(stale.completion());
    EXPECT_EQ(stale.wait()->code, 4);
    Waiter reload;
    m->loadFromPreferences(reload.completion());
    EXPECT_EQ(reload.wait()->code, 4);
}

TEST(NEConfiguration, FilterRulesOfTheFramework) {
    TempDir dir("velko-ne");
    const std::string state = (dir.path() / "ne.json").string();
    NetworkExtensionPreferences prefs(std::make_shared<SimulatedNESystem>(state));
    auto filter = prefs.sharedFilterManager();
    EXPECT_EQ(filter, prefs.sharedFilterManager());
    Waiter load;
    filter->loadFromPreferences(load.completion());
    EXPECT_EQ(load.wait(), std::nullopt);
    EXPECT_FALSE(filter->providerConfiguration());
    Waiter remove;
    filter->removeFromPreferences(remove.completion());
    EXPECT_EQ(remove.wait()->code, 4);  // nothing to remove
    Waiter invalid;
    filter->setEnabled(true);
    filter->saveToPreferences(invalid.completion());
    EXPECT_EQ(invalid.wait()->code, 1);  // no provider configuration

    filter->setProviderConfiguration(FilterProviderConfiguration{true, false, "Velko", std::nullopt});
    Waiter save;
    filter->saveToPreferences(save.completion());
    EXPECT_EQ(save.wait(), std::nullopt);

    NetworkExtensionPreferences other(std::make_shared<SimulatedNESystem>(state));
    Waiter otherLoad;
    other.sharedFilterManager()->loadFromPreferences(otherLoad.completion());
    EXPECT_EQ(otherLoad.wait(), std::nullopt);
    EXPECT_TRUE(other.sharedFilterManager()->isEnabled());
    EXPECT_EQ(other.sharedFilterManager()->providerConfiguration(),
              (FilterProviderConfiguration{true, false, "Velko", std::nullopt}));
}

TEST(NEConfiguration, ScriptedFailuresAndHeldOperations) {
    TempDir dir("velko-ne");
    auto system = std::make_shared<SimulatedNESystem>((dir.path() / "ne.json").string());
    NetworkExtensionPreferences prefs(system);
    system->failNext(Op::loadProxies, Error{"NEVPNErrorDomain", 5, "boom"});
    std::promise<std::optional<Error>> failed;
    prefs.loadAllProxyManagers([&](auto managers, auto error) {
        EXPECT_FALSE(managers);
        failed.set_value(error);
    });
    EXPECT_EQ(failed.get_future().get(), (Error{"NEVPNErrorDomain", 5, "boom"}));
    EXPECT_TRUE(loadAll(prefs).empty());  // one failure only
    // A failure after calls that pass.
    system->failNext(Op::loadProxies, Error{"NEVPNErrorDomain", 5, "later"}, 2);
    EXPECT_TRUE(loadAll(prefs).empty());
    EXPECT_TRUE(loadAll(prefs).empty());
    std::promise<std::optional<Error>> failedLater;
    prefs.loadAllProxyManagers([&](auto, auto error) { failedLater.set_value(error); });
    EXPECT_EQ(failedLater.get_future().get(), (Error{"NEVPNErrorDomain", 5, "later"}));
    EXPECT_TRUE(loadAll(prefs).empty());

    system->hold(Op::removeFilter);
    Waiter held;
    prefs.sharedFilterManager()->removeFromPreferences(held.completion());
    // The proxy queue is not blocked by the held filter operation.
    savedProxy(prefs);
    auto future = held.promise.get_future();
    EXPECT_EQ(future.wait_for(0s), std::future_status::timeout);
    system->release(Op::removeFilter);
    ASSERT_EQ(future.wait_for(60s), std::future_status::ready);
    EXPECT_EQ(system->calls(Op::removeFilter), 1);
}

TEST(SimulatedStateFile, ConcurrentWritersLoseNothing) {
    TempDir dir("velko-ne");
    const std::string path = (dir.path() / "counter.json").string();
    auto bump = [&] {
        velko::platform::simos::StateFile file(path);  // each with descriptors of its own, as another process
        for (int i = 0; i < 50; ++i) {
            ASSERT_TRUE(file.update([](auto& doc) {
                doc["n"] = doc.value("n", 0) + 1;
                return true;
            }));
        }
    };
    std::thread a(bump), b(bump);
    a.join();
    b.join();
    EXPECT_EQ(velko::platform::simos::StateFile(path).read().value().value("n", 0), 100);
}

using velko::test::damagedSnapshot;
using velko::test::fileDamages;

TEST(SimulatedStateFile, ADocumentThatCannotBeReadIsAnErrorAndIsNeverReplaced) {
    for (const auto& damage : fileDamages) {
        SCOPED_TRACE(damage.name);
        TempDir dir;
        const std::string path = (dir.path() / "state.json").string();
        velko::platform::simos::StateFile file(path);
        ASSERT_TRUE(file.update([](auto& doc) {
            doc["proxies"] = velko::platform::json::Json::array({{{"id", "A1"}, {"enabled", true}}});
            return true;
        }));
        damage.apply(path);
        const std::string before = damagedSnapshot(path);
        EXPECT_FALSE(file.read());
        bool changed = false;
        EXPECT_FALSE(file.update([&](auto& doc) {
            changed = true;
            doc = velko::platform::json::Json::object();
            return true;
        }));
        EXPECT_FALSE(changed);
        EXPECT_EQ(damagedSnapshot(path), before);
    }
    TempDir dir;
    EXPECT_EQ(velko::platform::simos::StateFile((dir.path() / "none.json").string()).read(),
              velko::platform::json::Json::object());  // nothing saved yet
}

TEST(NEConfiguration, EveryOperationOnADamagedStateFailsAndKeepsIt) {
    for (const auto& damage : fileDamages) {
        SCOPED_TRACE(damage.name);
        TempDir dir;
        const std::string path = (dir.path() / "ne.json").string();
        auto system = std::make_shared<SimulatedNESystem>(path);
        ProxyRecord proxy;
        proxy.protocol = TunnelProviderProtocol{"com.velko.security.ne-extension", "127.0.0.1"};
        proxy.enabled = true;
        const auto saved = std::get<ProxyRecord>(system->saveProxy(proxy));
        FilterRecord filter;
        filter.provider = FilterProviderConfiguration{true, false, "Velko", std::nullopt};
        ASSERT_EQ(system->saveFilter(filter), std::nullopt);
        damage.apply(path);
        const std::string before = damagedSnapshot(path);

        const Error vpn{vpnErrorDomain, 5, "The VPN configuration could not be read or written"};
        const Error filterFailed{filterErrorDomain, 6, "The filter configuration could not be read or written"};
        EXPECT_EQ(std::get<Error>(system->loadProxies()), vpn);
        EXPECT_EQ(std::get<Error>(system->loadProxy(saved.id)), vpn);
        EXPECT_EQ(std::get<Error>(system->saveProxy(saved)), vpn);
        EXPECT_EQ(std::get<Error>(system->saveProxy(proxy)), vpn);
        EXPECT_EQ(system->startTunnel(saved.id), vpn);
        EXPECT_EQ(system->removeProxy(saved.id), vpn);
        EXPECT_EQ(std::get<Error>(system->loadFilter()), filterFailed);
        EXPECT_EQ(system->saveFilter(filter), filterFailed);
        EXPECT_EQ(system->removeFilter(), filterFailed);
        EXPECT_EQ(damagedSnapshot(path), before);

        NetworkExtensionPreferences prefs(system);
        std::promise<std::optional<Error>> loaded;
        prefs.loadAllProxyManagers([&](auto managers, auto error) {
            EXPECT_FALSE(managers);
            loaded.set_value(error);
        });
        EXPECT_EQ(loaded.get_future().get(), vpn);
        Waiter filterLoad;
        prefs.sharedFilterManager()->loadFromPreferences(filterLoad.completion());
        EXPECT_EQ(filterLoad.wait(), filterFailed);
    }
}
