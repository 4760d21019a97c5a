// The real backend's system side: which root files count, what the saved configurations ask for,
// and the providers and their kernel paths following the store as the preferences layer writes it.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "../ConfigurationStore.hpp"
#include "../RealSystem.hpp"
#include "../RootFile.hpp"
#include "velko/platform/NEConfiguration.hpp"
#include "velko/test/TempDir.hpp"

namespace velko::platform::ne::linuxnet {
namespace {

using namespace std::chrono_literals;
namespace neconfig = velko::platform::neconfig;

template <typename Pred>
bool eventually(Pred pred, std::chrono::milliseconds deadline = 10s) {
    const auto until = std::chrono::steady_clock::now() + deadline;
    while (std::chrono::steady_clock::now() < until) {
        if (pred()) return true;
        std::this_thread::sleep_for(5ms);
    }
    return pred();
}

TEST(RootFile, CountsOnlyARegularFileOfItsOwnerAlone) {
    test::TempDir dir("ne-root");
    const uid_t me = ::geteuid();
    const std::string file = dir.file("setting");
    EXPECT_TRUE(std::holds_alternative<Absent>(readRootFile(file, 4096, me)));

    test::writeFile(file, "  /sys/fs/cgroup/x  \nsecond line\n");
    ::chmod(file.c_str(), 0644);
    auto read = readRootFile(file, 4096, me);
    ASSERT_TRUE(std::holds_alternative<std::string>(read));
    EXPECT_EQ(std::get<std::string>(read), "  /sys/fs/cgroup/x  \nsecond line\n");

    struct Case {
        const char* what;
        std::function<void()> make;
        const char* reason;
    };
    const std::string link = dir.file("link");
    const Case cases[] = {
        {"group-writable", [&] { ::chmod(file.c_str(), 0664); }, "is writable by users other than root"},
        {"world-writable", [&] { ::chmod(file.c_str(), 0646); }, "is writable by users other than root"},
        {"in a folder others can write", [&] { ::chmod(dir.str().c_str(), 0777); },
         "is writable by users other than root"},
        {"a folder", [&] { ::mkdir(dir.file("d").c_str(), 0755); }, "is not a regular file"},
        {"of another owner", [] {}, "does not belong to root"},
        {"a symbolic link", [&] { ::symlink(file.c_str(), link.c_str()); }, "is a symbolic link"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ::chmod(file.c_str(), 0644);
        ::chmod(dir.str().c_str(), 0700);
        c.make();
        std::string path = file;
        uid_t owner = me;
        if (std::string(c.what) == "a folder") path = dir.file("d");
        if (std::string(c.what) == "a symbolic link") path = link;
        if (std::string(c.what) == "of another owner") owner = me + 1;
        auto r = readRootFile(path, 4096, owner);
        ASSERT_TRUE(std::holds_alternative<Refused>(r));
        EXPECT_NE(std::get<Refused>(r).reason.find(c.reason), std::string::npos) << std::get<Refused>(r).reason;
    }
    ::chmod(dir.str().c_str(), 0700);
    ::chmod(file.c_str(), 0644);
    test::writeFile(file, std::string(5000, 'x'));
    EXPECT_TRUE(std::holds_alternative<Refused>(readRootFile(file, 4096, me)));
}

// The service's store unless a file of the owner's alone names the simulation.
TEST(ConfigurationStore, FollowsTheServicesStoreUnlessTheSimulationIsNamed) {
    test::TempDir dir("ne-choice");
    const uid_t me = ::geteuid();
    const std::string file = dir.file("simulated-os");
    EXPECT_EQ(chosenStorePath(file, me), kServiceStorePath);
    test::writeFile(file, "simulated\n");
    ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
    EXPECT_EQ(chosenStorePath(file, me), kSimulatedStorePath);
    ASSERT_EQ(::chmod(file.c_str(), 0666), 0);
    EXPECT_EQ(chosenStorePath(file, me), kServiceStorePath);
    ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
    EXPECT_EQ(chosenStorePath(file, me + 1), kServiceStorePath);
}

TEST(ConfigurationStore, AStoreThatCannotBeOpenedForWantOfDescriptorsKeepsTheLastReading) {
    test::TempDir dir;
    ::chmod(dir.str().c_str(), 0700);
    const std::string store = dir.file("ne-preferences.json");
    test::writeFile(store, R"({"filter":{"enabled":true,"provider":{"filterSockets":true}}})");
    ::chmod(store.c_str(), 0644);
    // In a child, whose descriptors run out: the reading is transient, never "nothing wanted".
    const pid_t child = ::fork();
    if (child == 0) {
        std::vector<int> held;
        for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) held.push_back(fd);
        const StoreReading r = readStore(store, ::geteuid());
        ::_exit(r.transient && r.refused && r.refused->find("Too many open files") != std::string::npos ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // Not a shortage: a refusal that stands.
    ::chmod(store.c_str(), 0666);
    const StoreReading refused = readStore(store, ::geteuid());
    EXPECT_FALSE(refused.transient);
    EXPECT_TRUE(refused.refused);
}

TEST(ConfigurationStore, WhatTheSavedConfigurationsAskFor) {
    struct Case {
        const char* document;
        WantedProviders wanted;
    };
    const Case cases[] = {
        {R"({})", {false, false}},
        {R"({"filter":{"enabled":true,"provider":{"filterSockets":true}}})", {true, false}},
        {R"({"filter":{"enabled":false,"provider":{"filterSockets":true}}})", {false, false}},
        {R"({"filter":{"enabled":true,"provider":{"filterSockets":false}}})", {false, false}},
        {R"({"filter":{"enabled":true}})", {false, false}},
        {R"({"filter":{"enabled":"yes","provider":{"filterSockets":true}}})", {false, false}},
        {R"({"proxies":[{"enabled":true,"status":3,"protocol":{}}]})", {false, true}},
        {R"({"proxies":[{"enabled":true,"status":1,"protocol":{}}]})", {false, false}},
        {R"({"proxies":[{"enabled":false,"status":3,"protocol":{}}]})", {false, false}},
        {R"({"proxies":[{"enabled":true,"status":3}]})", {false, false}},
        {R"({"proxies":[{"enabled":true,"status":1,"protocol":{}},{"enabled":true,"status":3,"protocol":{}}]})",
         {false, true}},
        {R"({"proxies":{"enabled":true,"status":3,"protocol":{}}})", {false, false}},
        {R"([])", {false, false}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.document);
        auto doc = json::parse(c.document);
        ASSERT_TRUE(doc);
        EXPECT_EQ(wantedBy(*doc), c.wanted);
    }
}

// A provider that records its starts and stops.
struct Calls {
    std::mutex m;
    std::vector<std::string> events;
    void add(std::string e) {
        std::lock_guard<std::mutex> g(m);
        events.push_back(std::move(e));
    }
    std::vector<std::string> get() {
        std::lock_guard<std::mutex> g(m);
        return events;
    }
};

class FakeFilter : public FilterDataProvider {
public:
    explicit FakeFilter(Calls& calls) : calls_(calls) {}
    void startFilter(Completion done) override {
        calls_.add("filter start");
        done(std::nullopt);
    }
    void stopFilter(StopReason reason, std::function<void()> done) override {
        calls_.add("filter stop " + std::to_string(static_cast<int>(reason)));
        done();
    }
    FilterNewFlowVerdict handleNewFlow(Flow&) override { return FilterNewFlowVerdict::allow(); }
    FilterDataVerdict handleOutboundData(Flow&, std::size_t, ByteView) override { return FilterDataVerdict::allow(); }
    FilterDataVerdict handleOutboundDataComplete(Flow&) override { return FilterDataVerdict::allow(); }

private:
    Calls& calls_;
};

class FakeProxy : public TransparentProxyProvider {
public:
    explicit FakeProxy(Calls& calls) : calls_(calls) {}
    void startProxy(Completion done) override {
        calls_.add("proxy start");
        setTunnelNetworkSettings({"127.0.0.1", {}}, std::move(done));
    }
    void stopProxy(StopReason reason, std::function<void()> done) override {
        calls_.add("proxy stop " + std::to_string(static_cast<int>(reason)));
        done();
    }
    bool handleNewFlow(const std::shared_ptr<AppProxyFlow>&) override { return false; }

private:
    Calls& calls_;
};

class FakePath : public KernelPath {
public:
    FakePath(Calls& calls, std::string name, bool applied, std::atomic<int>* failures = nullptr)
        : calls_(calls), name_(std::move(name)), applied_(applied), failures_(failures) {}
    std::optional<Error> start() override {
        if (failures_ && failures_->fetch_sub(1) > 0) {
            calls_.add(name_ + " path refused");
            return Error{EEXIST, "the table's name is taken"};
        }
        calls_.add(name_ + " path in" + (applied_ ? " (settings applied)" : ""));
        return std::nullopt;
    }
    void stop() override { calls_.add(name_ + " path out"); }

private:
    Calls& calls_;
    std::string name_;
    bool applied_;
    std::atomic<int>* failures_;
};

struct SystemFixture {
    test::TempDir dir{"ne-sys"};
    std::string store = dir.file("os/ne-preferences.json");
    Calls calls;
    std::atomic<int> filtersMade{0}, proxiesMade{0};
    std::atomic<int> proxyPathFailures{0};  // the next so many starts of the proxy's path fail

    // The next so many starts of the filter's path fail; the filter made (on the system's queue).
    std::atomic<int> filterPathFailures{0};
    std::shared_ptr<FakeFilter> filter;
    std::unique_ptr<RealSystem> system;
    neconfig::SimulatedNESystem preferences{store};

    SystemFixture() {
        RealSystemOptions o;
        o.storePath = store;
        o.storeOwner = ::geteuid();
        o.storeRecheck = 100ms;
        o.pathRetry = 50ms;
        o.filterPath = [this](std::shared_ptr<FilterDataProvider>) {
            return std::make_unique<FakePath>(calls, "filter", false, &filterPathFailures);
        };
        o.proxyPath = [this](std::shared_ptr<TransparentProxyProvider> p) {
            return std::make_unique<FakePath>(calls, "proxy", p->appliedSettings().has_value(), &proxyPathFailures);
        };
        system = std::make_unique<RealSystem>(
            [this](const ProviderContext&) {
                ++filtersMade;
                filter = std::make_shared<FakeFilter>(calls);
                return filter;
            },
            [this](const ProviderContext&) {
                ++proxiesMade;
                return std::make_shared<FakeProxy>(calls);
            },
            o);
        system->start();
    }
    bool runs(WantedProviders w) {
        return eventually([&] { return system->running() == w; });
    }
};

TEST(RealSystem, ProvidersAndTheirKernelPathsFollowTheStore) {
    SystemFixture f;
    f.system->sync();
    EXPECT_EQ(f.system->running(), (WantedProviders{false, false}));
    EXPECT_TRUE(f.calls.get().empty());

    // The application's filter configuration, saved enabled.
    neconfig::FilterRecord filter{"Velko", true, neconfig::FilterProviderConfiguration{true, false, "Velko", "x"}};
    ASSERT_FALSE(f.preferences.saveFilter(filter));
    ASSERT_TRUE(f.runs({true, false}));

    // A proxy configuration runs only once its tunnel is started.
    auto saved = f.preferences.saveProxy({"", "Velko proxy", true, neconfig::TunnelProviderProtocol{"x", "127.0.0.1"}});
    ASSERT_TRUE(std::holds_alternative<neconfig::ProxyRecord>(saved));
    const std::string id = std::get<neconfig::ProxyRecord>(saved).id;
    f.system->sync();
    std::this_thread::sleep_for(300ms);  // longer than the store's re-check: nothing may start
    EXPECT_EQ(f.system->running(), (WantedProviders{true, false}));
    ASSERT_FALSE(f.preferences.startTunnel(id));
    ASSERT_TRUE(f.runs({true, true}));

    // Stopping the tunnel stops the proxy as the person's choice; removing the filter's
    // configuration stops the filter as removed.
    f.preferences.stopTunnel(id);
    ASSERT_TRUE(f.runs({true, false}));
    ASSERT_FALSE(f.preferences.removeFilter());
    ASSERT_TRUE(f.runs({false, false}));

    // Started again: the same providers (their counts continue). Saved in the order the proxy
    // comes first in either way the follower may see them (one change or two).
    ASSERT_FALSE(f.preferences.startTunnel(id));
    ASSERT_FALSE(f.preferences.saveFilter(filter));
    ASSERT_TRUE(f.runs({true, true}));
    EXPECT_EQ(f.filtersMade, 1);
    EXPECT_EQ(f.proxiesMade, 1);

    // Disabling the proxy's configuration stops it.
    auto disabled = std::get<neconfig::ProxyRecord>(f.preferences.loadProxy(id));
    disabled.enabled = false;
    ASSERT_TRUE(std::holds_alternative<neconfig::ProxyRecord>(f.preferences.saveProxy(disabled)));
    ASSERT_TRUE(f.runs({true, false}));

    const std::vector<std::string> expected = {
        "filter start", "filter path in",
        "proxy start", "proxy path in (settings applied)",
        "proxy path out", "proxy stop 1",
        "filter path out", "filter stop 12",
        "proxy start", "proxy path in (settings applied)", "filter start", "filter path in",
        "proxy path out", "proxy stop 1",
    };
    EXPECT_EQ(f.calls.get(), expected);
}

TEST(RealSystem, AKernelPathThatFailsAtStartIsTriedAgainUntilItHoldsAndSaysSo) {
    SystemFixture f;
    f.proxyPathFailures = 3;
    auto saved = f.preferences.saveProxy({"", "Velko proxy", true, neconfig::TunnelProviderProtocol{"x", "127.0.0.1"}});
    ASSERT_TRUE(std::holds_alternative<neconfig::ProxyRecord>(saved));
    ASSERT_FALSE(f.preferences.startTunnel(std::get<neconfig::ProxyRecord>(saved).id));
    ASSERT_TRUE(f.runs({false, true}));
    ASSERT_TRUE(eventually([&] {
        const auto calls = f.calls.get();
        return !calls.empty() && calls.back() == "proxy path in (settings applied)";
    }));
    const std::vector<std::string> expected = {"proxy start", "proxy path refused", "proxy path refused",
                                               "proxy path refused", "proxy path in (settings applied)"};
    EXPECT_EQ(f.calls.get(), expected);
}

TEST(RealSystem, AFilterPathThatCannotBeMadeIsSaidInTheFiltersCounts) {
    SystemFixture f;
    f.filterPathFailures = 1'000'000;
    ASSERT_FALSE(f.preferences.saveFilter(
        {"Velko", true, neconfig::FilterProviderConfiguration{true, false, "Velko", std::nullopt}}));
    ASSERT_TRUE(f.runs({true, false}));
    std::shared_ptr<FakeFilter> filter;
    f.system->sync([&] { filter = f.filter; });
    ASSERT_TRUE(filter);
    EXPECT_EQ(filter->systemCounts(), (FilterDataProvider::SystemCounts{{"hooks_attached", 0}}));
    // Stopped: the system says nothing of a path any more.
    ASSERT_FALSE(f.preferences.saveFilter(
        {"Velko", false, neconfig::FilterProviderConfiguration{true, false, "Velko", std::nullopt}}));
    ASSERT_TRUE(f.runs({false, false}));
    f.system->sync();
    EXPECT_TRUE(filter->systemCounts().empty());
}

TEST(RealSystem, AStoreOthersCanWriteStopsEverything) {
    SystemFixture f;
    ASSERT_FALSE(f.preferences.saveFilter(
        {"Velko", true, neconfig::FilterProviderConfiguration{true, false, "Velko", std::nullopt}}));
    ASSERT_TRUE(f.runs({true, false}));
    ::chmod(f.store.c_str(), 0666);
    ASSERT_TRUE(f.runs({false, false}));
    ::chmod(f.store.c_str(), 0600);
    ASSERT_TRUE(f.runs({true, false}));
    // Destroying the system takes the paths out and stops the providers.
    f.system.reset();
    const auto calls = f.calls.get();
    ASSERT_GE(calls.size(), 2u);
    EXPECT_EQ(calls[calls.size() - 2], "filter path out");
    EXPECT_EQ(calls.back(), "filter stop 0");
}

}  // namespace
}  // namespace velko::platform::ne::linuxnet
