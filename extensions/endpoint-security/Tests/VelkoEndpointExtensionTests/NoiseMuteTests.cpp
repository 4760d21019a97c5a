// Leased noise mutes: body checks, home checks, the muter's lease, withdrawals, retries and its
// status with the kernel read-back.
#include "KernelNoiseMutes.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>

#include "velko/platform/Clock.hpp"
#include "velko/platform/Log.hpp"

using namespace velko::endpoint;
using velko::platform::json::Json;

namespace {

constexpr std::uint64_t kSecond = 1'000'000'000ULL;

// Holds target-prefix mutes the way the kernel does: per path, a set of event names.
class FakeKernelMuting final : public KernelPathMuting {
public:
    std::map<std::string, std::set<std::string>> muted;
    bool failMute = false;
    bool failUnmute = false;
    bool failReadback = false;
    int muteCalls = 0;
    int unmuteCalls = 0;
    int readbacks = 0;

    bool mutePrefix(const std::string& prefix, std::span<const NoiseMuteEvent> events) override {
        ++muteCalls;
        if (failMute) return false;
        for (auto e : events) muted[prefix].insert(std::string(rawValue(e)));
        return true;
    }
    bool unmutePrefix(const std::string& prefix, std::span<const NoiseMuteEvent> events) override {
        ++unmuteCalls;
        if (failUnmute) return false;
        auto it = muted.find(prefix);
        if (it == muted.end()) return false;
        for (auto e : events) it->second.erase(std::string(rawValue(e)));
        if (it->second.empty()) muted.erase(it);
        return true;
    }
    std::optional<std::vector<KernelMuteReadbackEntry>> targetPrefixReadback() override {
        ++readbacks;
        if (failReadback) return std::nullopt;
        std::vector<KernelMuteReadbackEntry> out;
        for (const auto& [path, events] : muted) out.push_back({path, events});
        return out;
    }
};

NoiseMuteRequest request(std::uint64_t epoch, std::uint64_t serial, std::string home = "/Users/u",
                         std::vector<std::string> ids = {"claude_plugin_cache_open"},
                         std::uint64_t ttl = 60) {
    return {epoch, serial, ttl, std::move(home), std::move(ids)};
}

Json status(NoiseMuter& m, std::uint64_t now) { return Json::parse(m.statusJSON(now)); }

const std::string kPrefix = "/Users/u/.claude/plugins/cache/";

}  // namespace

TEST(NoiseMuteBody, ChecksInOrder) {
    using E = NoiseMuteError;
    struct Case {
        const char* body;
        std::variant<NoiseMuteRequest, NoiseMuteError> result;
    } cases[] = {
        {R"({"type":"noise_mutes","v":1,"epoch":4,"serial":9,"ttl_sec":60,"mutes":["claude_plugin_cache_open","x"],"home":"/Users/u"})",
         NoiseMuteRequest{4, 9, 60, "/Users/u", {"claude_plugin_cache_open", "x"}}},
        {R"({"v":1,"epoch":0,"serial":0,"ttl_sec":1,"mutes":[],"home":"not a home"})",
         NoiseMuteRequest{0, 0, 1, "", {}}},
        {R"({"epoch":1,"serial":1,"ttl_sec":60,"mutes":[],"home":"/Users/u"})", E::unsupportedVersion()},
        {R"({"v":2,"epoch":1,"serial":1,"ttl_sec":60,"mutes":[],"home":"/Users/u"})", E::unsupportedVersion()},
        {R"({"v":true,"epoch":1,"serial":1,"ttl_sec":60,"mutes":[],"home":"/Users/u"})", E::unsupportedVersion()},
        {R"({"v":1,"epoch":"1","serial":1,"ttl_sec":60,"mutes":[],"home":"/Users/u"})", E::badBody("epoch/serial")},
        {R"({"v":1,"epoch":-1,"serial":1,"ttl_sec":60,"mutes":[],"home":"/Users/u"})", E::badBody("epoch/serial")},
        {R"({"v":1,"epoch":1,"ttl_sec":60,"mutes":[],"home":"/Users/u"})", E::badBody("epoch/serial")},
        {R"({"v":1,"epoch":1,"serial":9223372036854775808,"ttl_sec":60,"mutes":[],"home":"/Users/u"})", E::badBody("epoch/serial")},
        {R"({"v":1,"epoch":1,"serial":1,"ttl_sec":0,"mutes":[],"home":"/Users/u"})", E::badBody("ttl_sec")},
        {R"({"v":1,"epoch":1,"serial":1,"ttl_sec":false,"mutes":[],"home":"/Users/u"})", E::badBody("ttl_sec")},
        {R"({"v":1,"epoch":1,"serial":1,"ttl_sec":60,"mutes":[1],"home":"/Users/u"})", E::badBody("mutes")},
        {R"({"v":1,"epoch":1,"serial":1,"ttl_sec":60,"mutes":"x","home":"/Users/u"})", E::badBody("mutes")},
        {R"({"v":1,"epoch":1,"serial":1,"ttl_sec":60,"mutes":[]})", E::badBody("home")},
        {R"({"v":1,"epoch":1,"serial":1,"ttl_sec":60,"mutes":["a"],"home":"/Users/u/"})", E::badHome()},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(NoiseMuteFrameDecoder::parse(Json::parse(c.body)), c.result) << c.body;
    }
    EXPECT_EQ(E::badBody("ttl_sec").describe(), "badBody(\"ttl_sec\")");
    EXPECT_EQ(E::badHome().describe(), "badHome");
    EXPECT_EQ(E::unsupportedVersion().describe(), "unsupportedVersion");
}

TEST(NoiseMuteHome, Rules) {
    std::string longest = "/" + std::string(899, 'a');
    struct Case {
        std::string home;
        bool valid;
    } cases[] = {
        {"/Users/u", true},       {"/var/rootdir", true},  {longest, true},
        {"/", false},             {"/Users/u/", false},    {"Users/u", false},
        {"/var/root", false},     {"/var/root/x", false},  {"/private/var/root", false},
        {"/private/var/root/x", false}, {"/Users//u", false}, {"/Users/./u", false},
        {"/Users/../u", false},   {longest + "a", false},  {std::string("/Users/u\0x", 10), false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(NoiseMuteHome::isValid(c.home), c.valid) << c.home;
}

TEST(NoiseMuter, StatusBeforeAnyFrame) {
    FakeKernelMuting kernel;
    NoiseMuter muter(kernel);
    EXPECT_EQ(muter.statusJSON(0),
              R"({"state":"idle","epoch":0,"serial":0,"home":"","lease_remaining_sec":0,"applied":[],)"
              R"("withdrawn":[],"unknown_mutes":[],"requests_applied":0,"requests_rejected":0,)"
              R"("mute_failures":0,"unmute_failures":0,"lease_expiries":0,"readback":{"available":false,)"
              R"("reason":"not_holding","verified":0,"broader_than_requested":0,"missing":0,)"
              R"("resident_after_unmute":0,"target_prefix_entries":0}})");
    EXPECT_EQ(kernel.readbacks, 0);
}

TEST(NoiseMuter, AppliesLeasesAndExpires) {
    FakeKernelMuting kernel;
    NoiseMuter muter(kernel);
    const std::uint64_t t0 = 50 * kSecond;
    muter.apply(request(4, 9, "/Users/u", {"claude_plugin_cache_open", "nope", "claude_plugin_cache_open"}, 3600), t0);
    EXPECT_EQ(kernel.muted.at(kPrefix), std::set<std::string>{"open"});
    Json s = status(muter, t0 + kSecond / 2);
    EXPECT_EQ(s["state"], "active");
    EXPECT_EQ(s["lease_remaining_sec"], 899);  // capped at 900 s
    EXPECT_EQ(s["applied"].size(), 1u);
    EXPECT_EQ(s["applied"][0]["prefix"], kPrefix);
    EXPECT_EQ(s["applied"][0]["id"], "claude_plugin_cache_open");
    EXPECT_EQ(s["unknown_mutes"], Json::array({"nope"}));
    EXPECT_EQ(s["readback"]["verified"], 1);
    EXPECT_EQ(s["readback"]["target_prefix_entries"], 1);

    muter.expireLease(t0 + 899 * kSecond);
    EXPECT_EQ(status(muter, t0)["applied"].size(), 1u);
    muter.expireLease(t0 + 900 * kSecond);
    EXPECT_TRUE(kernel.muted.empty());
    s = status(muter, t0 + 900 * kSecond);
    EXPECT_EQ(s["lease_expiries"], 1);
    EXPECT_EQ(s["applied"].size(), 0u);
    EXPECT_EQ(s["state"], "inactive");  // the readback showed nothing resident
    EXPECT_EQ(s["epoch"], 4);
    EXPECT_EQ(s["home"], "/Users/u");
    // An expiry with nothing applied changes no counter.
    muter.apply(request(5, 0, "x", {}), t0);
    muter.expireLease(t0 + 100 * kSecond);
    EXPECT_EQ(status(muter, 0)["lease_expiries"], 1);
}

TEST(NoiseMuter, ReplaysAreRefusedAndDoNotRenewTheLease) {
    FakeKernelMuting kernel;
    NoiseMuter muter(kernel);
    muter.apply(request(4, 9), 0);
    muter.apply(request(4, 9), 30 * kSecond);
    Json s = status(muter, 30 * kSecond);
    EXPECT_EQ(s["requests_rejected"], 1);
    EXPECT_EQ(s["last_reject"], "replay");
    EXPECT_EQ(s["lease_remaining_sec"], 30);
    muter.apply(request(3, 100), 0);
    EXPECT_EQ(status(muter, 0)["requests_rejected"], 2);
    muter.apply(request(4, 10), 0);
    muter.apply(request(5, 1), 0);
    s = status(muter, 0);
    EXPECT_EQ(s["requests_applied"], 3);
    EXPECT_EQ(s["serial"], 1);
    EXPECT_EQ(s["last_reject"], "replay");  // kept after later successes
}

TEST(NoiseMuter, ANewHomeWithdrawsTheOldPrefixWithAndWithoutItsSlash) {
    FakeKernelMuting kernel;
    NoiseMuter muter(kernel);
    muter.apply(request(1, 1, "/Users/u"), 0);
    kernel.muted["/Users/u/.claude/plugins/cache"].insert("open");  // as a broader kernel might hold it
    muter.apply(request(1, 2, "/Users/v"), 0);
    EXPECT_EQ(kernel.muted.count(kPrefix), 0u);
    EXPECT_EQ(kernel.muted.count("/Users/u/.claude/plugins/cache"), 0u);
    EXPECT_EQ(kernel.muted.count("/Users/v/.claude/plugins/cache/"), 1u);
    Json s = status(muter, 0);
    EXPECT_EQ(s["withdrawn"].size(), 0u);  // the kernel no longer holds it
    EXPECT_EQ(s["unmute_failures"], 0);
    // An empty list withdraws everything but still counts and leases.
    muter.apply(request(1, 3, "anything", {}), 0);
    s = status(muter, kSecond);
    EXPECT_TRUE(kernel.muted.empty());
    EXPECT_EQ(s["home"], "anything");
    EXPECT_EQ(s["requests_applied"], 3);
    EXPECT_EQ(s["state"], "inactive");
    EXPECT_EQ(s["lease_remaining_sec"], 59);
}

TEST(NoiseMuter, FailedUnmutesAreRetriedEveryHeartbeatUntilTheKernelLetsGo) {
    FakeKernelMuting kernel;
    NoiseMuter muter(kernel);
    muter.apply(request(1, 1), 0);
    kernel.failUnmute = true;
    muter.apply(request(1, 2, "/Users/u", {}), 0);
    Json s = status(muter, 0);
    EXPECT_EQ(s["unmute_failures"], 1);
    EXPECT_EQ(s["state"], "withdrawing");
    EXPECT_EQ(s["readback"]["resident_after_unmute"], 1);
    muter.expireLease(kSecond);
    EXPECT_EQ(status(muter, 0)["unmute_failures"], 2);
    kernel.failUnmute = false;
    muter.expireLease(2 * kSecond);
    EXPECT_TRUE(kernel.muted.empty());
    s = status(muter, 0);
    EXPECT_EQ(s["unmute_failures"], 2);
    EXPECT_EQ(s["state"], "inactive");
    EXPECT_EQ(s["withdrawn"].size(), 0u);
    // A withdrawn mute that the kernel drops on its own is forgotten at the next read-back.
    muter.apply(request(1, 3), 0);
    kernel.failUnmute = true;
    muter.apply(request(1, 4, "/Users/u", {}), 0);
    kernel.muted.clear();
    s = status(muter, 0);
    EXPECT_EQ(s["state"], "inactive");
    int before = kernel.unmuteCalls;
    muter.expireLease(kSecond);
    EXPECT_EQ(kernel.unmuteCalls, before);  // nothing left to retry
}

TEST(NoiseMuter, FailedMutesAndReadbackClasses) {
    FakeKernelMuting kernel;
    NoiseMuter muter(kernel);
    kernel.failMute = true;
    muter.apply(request(1, 1), 0);
    Json s = status(muter, 0);
    EXPECT_EQ(s["mute_failures"], 1);
    EXPECT_EQ(s["applied"].size(), 0u);
    kernel.failMute = false;
    muter.apply(request(1, 2), 0);
    kernel.failMute = true;
    muter.apply(request(1, 3), 0);  // was applied before: stays applied despite the failure
    EXPECT_EQ(status(muter, 0)["applied"].size(), 1u);
    kernel.failMute = false;

    struct Case {
        const char* name;
        std::map<std::string, std::set<std::string>> kernelHolds;
        int verified, broader, missing;
    } cases[] = {
        {"exact", {{kPrefix, {"open"}}}, 1, 0, 0},
        {"exact with more events", {{kPrefix, {"open", "write"}}}, 1, 0, 0},
        {"without the final slash", {{"/Users/u/.claude/plugins/cache", {"open"}}}, 0, 1, 0},
        {"both forms", {{kPrefix, {"open"}}, {"/Users/u/.claude/plugins/cache", {"open"}}}, 0, 1, 0},
        {"other events only", {{kPrefix, {"write"}}}, 0, 0, 1},
        {"nothing", {}, 0, 0, 1},
    };
    for (const auto& c : cases) {
        kernel.muted = c.kernelHolds;
        Json rb = status(muter, 0)["readback"];
        EXPECT_EQ(rb["available"], true) << c.name;
        EXPECT_EQ(rb["verified"], c.verified) << c.name;
        EXPECT_EQ(rb["broader_than_requested"], c.broader) << c.name;
        EXPECT_EQ(rb["missing"], c.missing) << c.name;
        EXPECT_EQ(rb["target_prefix_entries"], c.kernelHolds.size()) << c.name;
    }
    kernel.failReadback = true;
    Json rb = status(muter, 0)["readback"];
    EXPECT_EQ(rb["reason"], "readback_failed");
    EXPECT_EQ(rb["missing"], 1);
}

TEST(NoiseMuter, RefusedFramesAreCountedAndLogged) {
    velko::platform::log::CaptureSink sink;
    FakeKernelMuting kernel;
    NoiseMuter muter(kernel);
    muter.recordRejected(NoiseMuteError::badBody("ttl_sec").describe());
    Json s = status(muter, 0);
    EXPECT_EQ(s["state"], "inactive");  // no longer idle
    EXPECT_EQ(s["requests_rejected"], 1);
    EXPECT_EQ(s["last_reject"], "badBody(\"ttl_sec\")");
    EXPECT_TRUE(sink.contains("noise mute frame rejected: badBody(\"ttl_sec\")"));
}

// Python reads the status as JSON and sees the keys in the documented order.
TEST(NoiseMuter, StatusParsesInPythonWithItsKeyOrder) {
    FakeKernelMuting kernel;
    NoiseMuter muter(kernel);
    muter.apply(request(2, 7, "/Users/q\"uote", {"claude_plugin_cache_open", "odd\tid"}), 0);
    muter.recordRejected("replay");
    const std::string path = ::testing::TempDir() + "noise_mute_status.json";
    std::ofstream(path) << muter.statusJSON(kSecond);
    const std::string script =
        "import json,sys\n"
        "o=json.load(open(sys.argv[1]),object_pairs_hook=lambda p:p)\n"
        "keys=[k for k,_ in o]\n"
        "want=['state','epoch','serial','home','lease_remaining_sec','applied','withdrawn',"
        "'unknown_mutes','requests_applied','requests_rejected','last_reject','mute_failures',"
        "'unmute_failures','lease_expiries','readback']\n"
        "assert keys==want,keys\n"
        "d=dict(o)\n"
        "assert d['home']=='/Users/q\"uote',d['home']\n"
        "assert [k for k,_ in d['applied'][0]]==['id','prefix','events']\n"
        "assert dict(d['applied'][0])['events']==['open']\n"
        "assert d['unknown_mutes']==['odd\\tid']\n"
        "assert [k for k,_ in d['readback']]==['available','verified','broader_than_requested',"
        "'missing','resident_after_unmute','target_prefix_entries']\n"
        "print('ok')\n";
    const std::string scriptPath = ::testing::TempDir() + "noise_mute_status.py";
    std::ofstream(scriptPath) << script;
    const std::string cmd = "python3 " + scriptPath + " " + path + " 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    char buf[4096];
    std::string out;
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    EXPECT_EQ(pclose(p), 0) << out;
    EXPECT_EQ(out, "ok\n");
}
