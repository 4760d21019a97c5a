#include "Handler.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <thread>

#include "velko/test/TempDir.hpp"

using namespace velko::systemservice;
using velko::platform::json::Json;
namespace json = velko::platform::json;
using velko::test::TempDir;
namespace method = velko::platform::systemservice::method;
namespace action = velko::platform::systemservice::action;

namespace {

struct FakeAuthority : Authority {
    std::map<std::string, Decision> decisions;  // by action; absent: refused
    bool challengeWhenNotInteractive = false;   // auth_admin without the interactive flag
    bool callerConnected = true;
    std::vector<std::string> asked;
    std::mutex mutex;
    Decision check(const std::string&, const std::string& a, const std::map<std::string, std::string>&,
                   bool interactive) override {
        std::lock_guard lock(mutex);
        asked.push_back(a);
        auto it = decisions.find(a);
        if (it == decisions.end()) return Decision::refused;
        if (challengeWhenNotInteractive && !interactive) return Decision::needsInteraction;
        return it->second;
    }
    bool connected(const std::string&) override { return callerConnected; }
};

struct FakeUnits : Units {
    std::map<std::string, State> units;
    std::vector<std::string> done;  // "verb unit"
    std::variant<State, std::string> state(const std::string& unit) override {
        auto it = units.find(unit);
        if (it == units.end()) return State{"not-found", "inactive", ""};
        return it->second;
    }
    std::optional<std::string> record(const char* verb, const std::string& unit) {
        done.push_back(std::string(verb) + " " + unit);
        return std::nullopt;
    }
    std::optional<std::string> enable(const std::string& u) override {
        units[u].unitFileState = "enabled";
        return record("enable", u);
    }
    std::optional<std::string> disable(const std::string& u) override {
        units[u].unitFileState = "disabled";
        return record("disable", u);
    }
    std::optional<std::string> start(const std::string& u) override {
        units[u].activeState = "active";
        return record("start", u);
    }
    std::optional<std::string> tryRestart(const std::string& u) override { return record("try-restart", u); }
    std::optional<std::string> stop(const std::string& u) override {
        units[u].activeState = "inactive";
        return record("stop", u);
    }
};

constexpr const char* esUnit = "com.velko.security.extension.service";

const Json goodProxy{
    {"localizedDescription", "Velko"},
    {"enabled", true},
    {"protocol", {{"providerBundleIdentifier", "com.velko.security.ne-extension"}, {"serverAddress", "127.0.0.1"}}}};
const Json goodFilter{{"localizedDescription", "Velko"},
                      {"enabled", true},
                      {"provider", {{"filterSockets", true}, {"filterPackets", false}, {"organization", "Velko"}}}};

Json activation(bool replace = false) {
    return Json{{"identifier", "com.velko.security.extension"},
                {"bundleVersion", "1"},
                {"bundleShortVersion", "1.0"},
                {"replace", replace}};
}

class HandlerTest : public ::testing::Test {
protected:
    TempDir dir{"velko-service"};
    FakeAuthority authority;
    FakeUnits units;
    std::string store = dir.file("store/configurations.json");
    Handler handler{authority, units, store, dir.file("ext/installed.json")};

    HandlerTest() {
        units.units[esUnit] = {"loaded", "inactive", "disabled"};
        units.units["com.velko.security.ne-extension.service"] = {"loaded", "inactive", "disabled"};
    }
    void grantAll() {
        for (auto a : {action::activateExtension, action::deactivateExtension, action::saveConfiguration,
                       action::removeConfiguration, action::readConfiguration})
            authority.decisions[a] = Decision::authorised;
    }
    Outcome call(const std::string& m, const std::string& argument, bool interactive = false) {
        return handler.handle(Call{":1.42", m, argument, interactive});
    }
    std::string storeText() {
        std::ifstream in(store);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // A saved, enabled and started proxy and filter; returns the proxy's identifier.
    std::string saveBoth() {
        auto saved = call(method::saveProxy, goodProxy.dump());
        EXPECT_TRUE(saved.reply.ok()) << saved.reply.description;
        const std::string id = saved.reply.payload.value("id", "");
        EXPECT_TRUE(call(method::startTunnel, id).reply.ok());
        EXPECT_TRUE(call(method::saveFilter, goodFilter.dump()).reply.ok());
        return id;
    }
};

}  // namespace

// Everything that changes a unit or the store, refused by polkit: nothing changes.
TEST_F(HandlerTest, RefusedCallsChangeNothing) {
    grantAll();
    const std::string id = saveBoth();
    EXPECT_TRUE(call(method::activateExtension, activation().dump()).reply.ok());
    const std::string before = storeText();
    const auto unitsBefore = units.done;

    Json off = goodProxy;
    off["id"] = id;
    off["enabled"] = false;
    Json filterOff = goodFilter;
    filterOff["enabled"] = false;
    const std::vector<std::pair<std::string, std::string>> calls = {
        {method::deactivateExtension, "com.velko.security.extension"},
        {method::deactivateExtension, "com.velko.security.ne-extension"},
        {method::activateExtension, activation(true).dump()},
        {method::removeProxy, id},
        {method::stopTunnel, id},
        {method::removeFilter, ""},
        {method::saveProxy, off.dump()},
        {method::saveFilter, filterOff.dump()},
        {method::saveProxy, goodProxy.dump()},
        {method::startTunnel, id},
    };
    for (Decision refusal : {Decision::refused, Decision::needsInteraction}) {
        for (auto& [a, d] : authority.decisions) d = a == action::readConfiguration ? Decision::authorised : refusal;
        for (const auto& [m, arg] : calls) {
            for (bool interactive : {false, true}) {
                auto outcome = call(m, arg, interactive);
                EXPECT_NE(outcome.kind, Outcome::Kind::reply) << m << " " << arg;
            }
        }
    }
    EXPECT_EQ(storeText(), before);
    EXPECT_EQ(units.done, unitsBefore);
    EXPECT_EQ(units.units[esUnit].activeState, "active");
}

// A person's own authorisation to save does not let them switch protection off.
TEST_F(HandlerTest, SwitchingOffNeedsTheRemovalAuthorisation) {
    grantAll();
    const std::string id = saveBoth();
    authority.decisions.erase(action::removeConfiguration);
    const std::string before = storeText();
    Json off = goodProxy;
    off["id"] = id;
    off["enabled"] = false;
    Json filterOff = goodFilter;
    filterOff["provider"]["filterSockets"] = false;
    EXPECT_EQ(call(method::saveProxy, off.dump(), true).kind, Outcome::Kind::refused);
    EXPECT_EQ(call(method::saveFilter, filterOff.dump(), true).kind, Outcome::Kind::refused);
    EXPECT_EQ(storeText(), before);
    // A save that keeps them on is the save authorisation's.
    Json renamed = goodFilter;
    renamed["localizedDescription"] = "Velko filter";
    EXPECT_TRUE(call(method::saveFilter, renamed.dump()).reply.ok());
}

TEST_F(HandlerTest, AskingThePersonNeedsTheInteractiveFlag) {
    grantAll();
    authority.challengeWhenNotInteractive = true;
    auto first = call(method::activateExtension, activation().dump(), false);
    EXPECT_EQ(first.kind, Outcome::Kind::needsInteraction);
    EXPECT_TRUE(units.done.empty());
    auto again = call(method::activateExtension, activation().dump(), true);
    ASSERT_EQ(again.kind, Outcome::Kind::reply);
    EXPECT_TRUE(again.reply.ok()) << again.reply.description;
    EXPECT_EQ(units.done, (std::vector<std::string>{"enable " + std::string(esUnit), "start " + std::string(esUnit)}));
}

TEST_F(HandlerTest, ACallerThatLeftGetsNothingDone) {
    grantAll();
    const std::string id = saveBoth();
    const std::string before = storeText();
    authority.callerConnected = false;
    for (const auto& [m, arg] : std::vector<std::pair<std::string, std::string>>{
             {method::removeProxy, id}, {method::removeFilter, ""}, {method::activateExtension, activation().dump()}}) {
        EXPECT_EQ(call(m, arg).kind, Outcome::Kind::refused) << m;
    }
    EXPECT_EQ(storeText(), before);
    EXPECT_TRUE(units.done.empty());
}

TEST_F(HandlerTest, InvalidConfigurationsAreRefusedAndTheStoredOneKept) {
    grantAll();
    saveBoth();
    const std::string before = storeText();
    auto with = [](Json j, const std::string& pointer, Json value) {
        j[Json::json_pointer(pointer)] = std::move(value);
        return j;
    };
    Json noProtocol = goodProxy;
    noProtocol.erase("protocol");
    Json noProvider = goodFilter;
    noProvider.erase("provider");
    const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
        {method::saveProxy, "not json", "JSON object"},
        {method::saveProxy, "[1]", "JSON object"},
        {method::saveProxy, noProtocol.dump(), "protocol configuration is missing"},
        {method::saveProxy, with(goodProxy, "/protocol/providerBundleIdentifier", "com.evil.proxy").dump(),
         "not the Velko network extension"},
        {method::saveProxy, with(goodProxy, "/protocol/providerBundleIdentifier", 7).dump(), "not a text"},
        {method::saveProxy, with(goodProxy, "/enabled", "yes").dump(), "true or false"},
        {method::saveProxy, with(goodProxy, "/id", "../../etc/passwd").dump(), "identifier"},
        {method::saveProxy, with(goodProxy, "/localizedDescription", std::string(300, 'x')).dump(), "256 bytes"},
        {method::saveProxy, with(goodProxy, "/localizedDescription", "a\nb").dump(), "control character"},
        {method::saveFilter, noProvider.dump(), "provider configuration is missing"},
        {method::saveFilter, with(goodFilter, "/provider/filterSockets", 1).dump(), "true or false"},
        {method::saveFilter, std::string(70 * 1024, ' ') + "{}", "JSON object"},
    };
    for (const auto& [m, arg, why] : cases) {
        auto outcome = call(m, arg);
        ASSERT_EQ(outcome.kind, Outcome::Kind::reply) << arg;
        EXPECT_FALSE(outcome.reply.ok()) << arg;
        EXPECT_EQ(outcome.reply.code, 1) << arg;
        EXPECT_NE(outcome.reply.description.find(why), std::string::npos) << outcome.reply.description;
    }
    EXPECT_EQ(storeText(), before);
}

// The caller's status for a tunnel is not taken: only starting the tunnel connects it.
TEST_F(HandlerTest, TheTunnelsStatusIsTheSystems) {
    grantAll();
    Json connected = goodProxy;
    connected["status"] = 3;
    auto saved = call(method::saveProxy, connected.dump());
    ASSERT_TRUE(saved.reply.ok());
    EXPECT_EQ(saved.reply.payload["status"], 1);
}

TEST_F(HandlerTest, TwoSavesAtOnceLeaveOneWholeFile) {
    grantAll();
    Json a = goodFilter, b = goodFilter;
    a["localizedDescription"] = std::string(200, 'a');
    b["localizedDescription"] = std::string(200, 'b');
    std::vector<std::thread> savers;
    for (const Json* j : {&a, &b}) {
        savers.emplace_back([&, j] {
            for (int i = 0; i < 50; ++i) EXPECT_TRUE(call(method::saveFilter, j->dump()).reply.ok());
        });
    }
    for (auto& t : savers) t.join();
    auto doc = json::parse(storeText());
    ASSERT_TRUE(doc);
    const std::string description = (*doc)["filter"]["localizedDescription"];
    EXPECT_TRUE(description == a["localizedDescription"] || description == b["localizedDescription"]);
    // Root's alone, no temporary file left beside it.
    struct stat st {};
    ASSERT_EQ(::stat(store.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    std::size_t entries = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir.file("store")))
        entries += e.path().extension() != ".lock";
    EXPECT_EQ(entries, 1u);
}

TEST_F(HandlerTest, ActivationAndReplacementAndDeactivation) {
    grantAll();
    // Nothing on record before the first activation: no replacement question.
    auto state = call(method::extensionState, "com.velko.security.extension");
    ASSERT_TRUE(state.reply.ok());
    EXPECT_TRUE(state.reply.payload["installed"].is_null());
    ASSERT_TRUE(call(method::activateExtension, activation().dump()).reply.ok());
    state = call(method::extensionState, "com.velko.security.extension");
    EXPECT_EQ(state.reply.payload["installed"], (Json{{"bundleVersion", "1"}, {"bundleShortVersion", "1.0"}}));
    units.done.clear();
    ASSERT_TRUE(call(method::activateExtension, activation(true).dump()).reply.ok());
    EXPECT_EQ(units.done,
              (std::vector<std::string>{"enable " + std::string(esUnit), "try-restart " + std::string(esUnit),
                                        "start " + std::string(esUnit)}));
    units.done.clear();
    ASSERT_TRUE(call(method::deactivateExtension, "com.velko.security.extension").reply.ok());
    EXPECT_EQ(units.done, (std::vector<std::string>{"stop " + std::string(esUnit), "disable " + std::string(esUnit)}));
    EXPECT_TRUE(call(method::extensionState, "com.velko.security.extension").reply.payload["installed"].is_null());
}

TEST_F(HandlerTest, UnitsComeOnlyFromTheTable) {
    grantAll();
    units.units.erase(esUnit);
    for (const std::string id : {"com.velko.security.extension", "sshd", "../../x", ""}) {
        auto outcome = call(method::deactivateExtension, id);
        ASSERT_EQ(outcome.kind, Outcome::Kind::reply);
        EXPECT_EQ(outcome.reply.domain, "OSSystemExtensionErrorDomain");
        EXPECT_EQ(outcome.reply.code, 4) << id;
        Json a = activation();
        a["identifier"] = id;
        EXPECT_EQ(call(method::activateExtension, a.dump()).reply.code, 4) << id;
    }
    EXPECT_TRUE(units.done.empty());
}

// A save authorised while the configuration was off does not switch it off once someone else
// has switched it on meanwhile.
TEST_F(HandlerTest, ASaveAuthorisedBeforeTheFilterWasSwitchedOnDoesNotSwitchItOff) {
    grantAll();
    Json off = goodFilter;
    off["enabled"] = false;
    ASSERT_TRUE(call(method::saveFilter, off.dump()).reply.ok());
    // The authority switches the filter on (as another caller would) while it answers.
    struct SwitchingAuthority : FakeAuthority {
        std::function<void()> during;
        Decision check(const std::string& s, const std::string& a, const std::map<std::string, std::string>& d,
                       bool i) override {
            if (during) std::exchange(during, nullptr)();
            return FakeAuthority::check(s, a, d, i);
        }
    } switching;
    switching.decisions = authority.decisions;
    Handler racing(switching, units, store, dir.file("ext/installed.json"));
    switching.during = [&] { ASSERT_TRUE(call(method::saveFilter, goodFilter.dump()).reply.ok()); };
    Json renamedOff = off;
    renamedOff["localizedDescription"] = "Velko, off";
    EXPECT_EQ(racing.handle(Call{":1.43", method::saveFilter, renamedOff.dump(), false}).kind, Outcome::Kind::refused);
    auto doc = json::parse(storeText());
    ASSERT_TRUE(doc);
    EXPECT_EQ((*doc)["filter"]["enabled"], true);
}
