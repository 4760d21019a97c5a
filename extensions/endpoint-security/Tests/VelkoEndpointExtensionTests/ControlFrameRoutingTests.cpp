// The control-frame router over the real decoders and signed envelopes: which actions each frame
// kind reaches, in which order, and what the counters of unarmed kinds say.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ControlFrameRouting.hpp"
#include "support/SignedControlFrames.hpp"
#include "velko/platform/Clock.hpp"
#include "velko/platform/Crypto.hpp"
#include "velko/platform/Log.hpp"

namespace velko::endpoint {
namespace {

using velko::testsupport::envelopeSignedHere;

const std::string kKey = "k3y";
const std::string kPolicy =
    R"({"type":"kernel_policy","v":1,"generation":1,"serial":1,"mode":"enforce","ttl_sec":60,)"
    R"("selectors":[{"t":"target_prefix","p":"/home/a/.ssh/"}],)"
    R"("rules":[{"id":"ssh","act":"deny","ev":["open"],"prefixes":["/home/a/.ssh/"]}]})";
const std::string kExecSelectorPolicy =
    R"({"type":"kernel_policy","v":1,"generation":1,"serial":2,"mode":"enforce","ttl_sec":60,)"
    R"("selectors":[{"t":"target_literal","p":"/a","ev":["exec"]}],"rules":[]})";
const std::string kMutes =
    R"({"type":"noise_mutes","v":1,"epoch":3,"serial":4,"ttl_sec":120,"mutes":["claude_plugin_cache_open"],"home":"/home/u"})";

std::string withMAC(const std::string& body, const std::string& mac) {
    using namespace platform::crypto;
    return R"({"type":"velko.control.v1","v":1,"alg":"hmac-sha256","mac":")" + mac + R"(","body":")" +
           base64Encode(bytesOf(body)) + "\"}";
}

std::string withAlg(const std::string& body, const std::string& alg) {
    std::string frame = envelopeSignedHere(body, kKey);
    const std::string from = "\"alg\":\"hmac-sha256\"";
    frame.replace(frame.find(from), from.size(), "\"alg\":\"" + alg + "\"");
    return frame;
}

struct Harness {
    std::optional<std::vector<std::uint8_t>> key = velko::testsupport::keyBytes(kKey);
    SecretProvider secret = [this] { return key; };
    KernelPolicyFrameDecoder policy{secret};
    NoiseMuteFrameDecoder mutes{secret};
    V1ReadFilterFrameDecoder readFilter{secret};
    ControlKindReader kinds{secret};
    std::vector<std::string> calls;
    std::vector<std::string> trackFrames;
    UnarmedControlCounters counters;
    platform::log::Logger log{"com.velko.security.extension", "main"};
    platform::clock::ManualClock clock{5'000'000'000};

    ControlFrameDecoders decoders() {
        return {
            [this](std::string_view f, std::uint64_t now) { return policy.decode(f, now); },
            [this](std::span<const std::uint8_t> f) { return mutes.decode(f); },
            [this](std::span<const std::uint8_t> f) { return readFilter.decode(f); },
            [this](std::span<const std::uint8_t> f) { return kinds.messageType(f); },
            [this](std::span<const std::uint8_t> f) {
                trackFrames.emplace_back(f.begin(), f.end());
                return std::string("accepted");
            },
        };
    }
    ControlFrameActions actions() {
        return {
            [this](const KernelRuleSetRef& s) { calls.push_back("applyPolicy serial=" + std::to_string(s->serial)); },
            [this](const KernelPolicyError& e) { calls.push_back("rejectPolicy " + e.describe()); },
            [this](const NoiseMuteRequest& r) { calls.push_back("applyMutes serial=" + std::to_string(r.serial)); },
            [this](const NoiseMuteFrameDecoder::Error& e) { calls.push_back("rejectMutes " + describe(e)); },
            [this](UnarmedControlKind k) {
                calls.push_back("noteUnarmed " + std::string(rawValue(k)) + " " + std::to_string(counters.note(k)));
            },
            [this](const V1ReadFilterControl& c) {
                calls.push_back("applyV1ReadFilter armed=" + std::string(c.armed ? "true" : "false") +
                                " version=" + std::to_string(c.ruleVersion));
            },
            [this](const V1ReadFilterFrameDecoder::Error& e) { calls.push_back("rejectV1ReadFilter " + describe(e)); },
            [this] { calls.push_back("disarmV1ReadFilterUnauthenticated"); },
        };
    }
    std::vector<std::string> route(const std::string& frame) {
        calls.clear();
        ControlFrameRouter router(decoders(), actions(), log, clock);
        router(platform::crypto::bytesOf(frame));
        return calls;
    }
};

using Calls = std::vector<std::string>;

TEST(ControlFrameRouter, EachFrameKindReachesItsActionsInOrder) {
    struct Case {
        const char* name;
        std::string frame;
        Calls expected;
    };
    const std::string zeroMAC(64, '0');
    const Case cases[] = {
        {"signed policy", envelopeSignedHere(kPolicy, kKey), {"applyPolicy serial=1"}},
        {"policy with an exec selector", envelopeSignedHere(kExecSelectorPolicy, kKey),
         {"rejectPolicy unknownEvent(\"exec\")", "noteUnarmed exec_rule_set 1"}},
        {"policy with a bad mode", envelopeSignedHere(R"({"type":"kernel_policy","v":1,"mode":"loud"})", kKey),
         {"rejectPolicy badFrame(\"mode\")"}},
        {"policy with a wrong MAC", withMAC(kPolicy, zeroMAC),
         {"rejectPolicy badMAC", "disarmV1ReadFilterUnauthenticated"}},
        {"noise mutes with a wrong MAC count as a rejected policy", withMAC(kMutes, zeroMAC),
         {"rejectPolicy badMAC", "disarmV1ReadFilterUnauthenticated"}},
        {"another algorithm, whatever the body", withAlg(kMutes, "hmac-sha1"), {"rejectPolicy badFrame(\"alg\")"}},
        {"signed noise mutes", envelopeSignedHere(kMutes, kKey), {"applyMutes serial=4"}},
        {"noise mutes with a bad home",
         envelopeSignedHere(
             R"({"type":"noise_mutes","v":1,"epoch":3,"serial":4,"ttl_sec":120,"mutes":["x"],"home":"/home/../u"})", kKey),
         {"rejectMutes badHome"}},
        {"read filter arm", envelopeSignedHere(R"({"type":"v1_read_filter","v":1,"rule_version":1,"armed":true})", kKey),
         {"applyV1ReadFilter armed=true version=1"}},
        {"read filter of another revision",
         envelopeSignedHere(R"({"type":"v1_read_filter","v":1,"rule_version":2,"armed":true})", kKey),
         {"applyV1ReadFilter armed=true version=2"}},
        {"read filter with a bad body", envelopeSignedHere(R"({"type":"v1_read_filter","v":1,"rule_version":1})", kKey),
         {"rejectV1ReadFilter badBody(\"armed\")"}},
        {"grant set", envelopeSignedHere(R"({"type":"grant_set","v":1,"grants":[]})", kKey), {"noteUnarmed grant_set 1"}},
        {"unknown body type", envelopeSignedHere(R"({"type":"tea_time","v":1})", kKey), {}},
        {"envelope of version 2", R"({"type":"velko.control.v1","v":2,"alg":"hmac-sha256","mac":"00","body":"e30="})", {}},
        {"not JSON", "hello, daemon", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        EXPECT_EQ(h.route(c.frame), c.expected);
        EXPECT_TRUE(h.trackFrames.empty());
    }
}

TEST(ControlFrameRouter, TrackingFramesGoToTheApplierAndPerformNoRoute) {
    Harness h;
    platform::log::CaptureSink sink;
    for (const char* type : {"track_root", "tier_update", "untrack_root"}) {
        SCOPED_TRACE(type);
        const std::string frame = envelopeSignedHere(std::string(R"({"type":")") + type + R"(","v":1,"pid":42})", kKey);
        h.trackFrames.clear();
        EXPECT_EQ(h.route(frame), Calls{});
        EXPECT_EQ(h.trackFrames, std::vector<std::string>{frame});
    }
    EXPECT_EQ(sink.messages("main"),
              (std::vector<std::string>{"track control: accepted", "track control: accepted", "track control: accepted"}));
    // A tracking frame with a wrong MAC never reaches the applier.
    h.trackFrames.clear();
    EXPECT_EQ(h.route(withMAC(R"({"type":"track_root","v":1,"pid":42})", std::string(64, 'a'))),
              (Calls{"rejectPolicy badMAC", "disarmV1ReadFilterUnauthenticated"}));
    EXPECT_TRUE(h.trackFrames.empty());
}

TEST(ControlFrameRouter, WithoutASecretEveryEnvelopeIsARejectedPolicyThatDisarmsTheReadFilter) {
    Harness h;
    h.key.reset();
    for (const std::string& body : {kPolicy, kMutes, std::string(R"({"type":"grant_set","v":1})"),
                                    std::string(R"({"type":"v1_read_filter","v":1,"rule_version":1,"armed":true})")}) {
        SCOPED_TRACE(body);
        EXPECT_EQ(h.route(envelopeSignedHere(body, kKey)),
                  (Calls{"rejectPolicy badMAC", "disarmV1ReadFilterUnauthenticated"}));
    }
}

TEST(ControlFrameRouter, GrantSetCountsGrowAcrossFramesAndThePolicyDecoderSeesTheRouterClock) {
    Harness h;
    const std::string grant = envelopeSignedHere(R"({"type":"grant_set","v":1})", kKey);
    EXPECT_EQ(h.route(grant), Calls{"noteUnarmed grant_set 1"});
    EXPECT_EQ(h.route(grant), Calls{"noteUnarmed grant_set 2"});
    EXPECT_EQ(h.counters.count(UnarmedControlKind::grantSet), 2u);
    EXPECT_EQ(h.counters.count(UnarmedControlKind::trackRoot), 0u);

    std::vector<std::uint64_t> seen;
    ControlFrameDecoders d = h.decoders();
    d.policy = [&](std::string_view f, std::uint64_t now) {
        seen.push_back(now);
        return h.policy.decode(f, now);
    };
    ControlFrameRouter router(d, h.actions(), h.log, h.clock);
    router(platform::crypto::bytesOf(envelopeSignedHere(kPolicy, kKey)));
    h.clock.advance(std::chrono::seconds(3));
    router(platform::crypto::bytesOf(grant));
    EXPECT_EQ(seen, (std::vector<std::uint64_t>{5'000'000'000, 8'000'000'000}));
}

TEST(ControlFrameRoute, PerformCallsTheActionsOfEachCase) {
    using R = ControlFrameRoute;
    struct Case {
        const char* name;
        R route;
        Calls expected;
    };
    auto set = std::make_shared<CompiledKernelRuleSet>();
    set->serial = 9;
    const Case cases[] = {
        {"policy", R{R::Policy{set}}, {"applyPolicy serial=9"}},
        {"policy rejected, replay", R{R::PolicyRejected{KernelPolicyError::replay()}}, {"rejectPolicy replay"}},
        {"mutes rejected with a bad MAC", R{R::NoiseMutesRejected{KernelPolicyError::badMAC()}},
         {"rejectMutes badMAC", "disarmV1ReadFilterUnauthenticated"}},
        {"mutes rejected, bad body", R{R::NoiseMutesRejected{NoiseMuteError::badBody("ttl_sec")}},
         {"rejectMutes badBody(\"ttl_sec\")"}},
        {"read filter rejected with a bad MAC never disarms twice",
         R{R::V1ReadFilterRejected{KernelPolicyError::badMAC()}}, {"rejectV1ReadFilter badMAC"}},
        {"exec rule set", R{R::ExecRuleSet{KernelPolicyError::unknownEvent("exec")}},
         {"rejectPolicy unknownEvent(\"exec\")", "noteUnarmed exec_rule_set 1"}},
        {"track root", R{R::TrackRoot{}}, {"noteUnarmed track_root 1"}},
        {"tier update", R{R::TierUpdate{}}, {"noteUnarmed tier_update 1"}},
        {"untrack root", R{R::UntrackRoot{}}, {"noteUnarmed untrack_root 1"}},
        {"grant set", R{R::GrantSet{}}, {"noteUnarmed grant_set 1"}},
        {"other", R{R::Other{}}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        c.route.perform(h.actions());
        EXPECT_EQ(h.calls, c.expected);
    }
}

TEST(UnarmedControlKind, RawValuesBothWays) {
    const std::pair<UnarmedControlKind, const char*> all[] = {
        {UnarmedControlKind::trackRoot, "track_root"},   {UnarmedControlKind::tierUpdate, "tier_update"},
        {UnarmedControlKind::untrackRoot, "untrack_root"}, {UnarmedControlKind::grantSet, "grant_set"},
        {UnarmedControlKind::execRuleSet, "exec_rule_set"},
    };
    for (const auto& [kind, raw] : all) {
        EXPECT_EQ(rawValue(kind), raw);
        EXPECT_EQ(unarmedControlKindFromRaw(raw), kind);
    }
    EXPECT_EQ(unarmedControlKindFromRaw("grant_sets"), std::nullopt);
    EXPECT_EQ(unarmedControlKindFromRaw(""), std::nullopt);
}

}  // namespace
}  // namespace velko::endpoint
