// v1_read_filter control frames: signed frames arm and disarm the gate; every other frame is
// passed on or refused with the right error.
#include "V1ReadFilter.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "support/SignedControlFrames.hpp"

using namespace velko::endpoint;
using velko::testsupport::envelopeSignedByPython;
using velko::testsupport::envelopeSignedHere;

namespace {

const std::string kKey = "shared-secret-for-tests";

SecretProvider fixedKey(std::string key) {
    return [key] { return std::optional(std::vector<std::uint8_t>(key.begin(), key.end())); };
}

// Routes one decoded frame to the gate the way the control path does.
void route(V1ReadFilterState& state, const V1ReadFilterFrameDecoder::Result& result) {
    if (auto* control = std::get_if<V1ReadFilterControl>(&result)) {
        state.applyControl(*control);
    } else if (auto* error = std::get_if<V1ReadFilterFrameDecoder::Error>(&result)) {
        auto* policy = std::get_if<KernelPolicyError>(error);
        if (policy && policy->kind() == KernelPolicyError::Case::badMAC) {
            state.disarmUnauthenticated();
        } else {
            state.reject();
        }
    }
}

}  // namespace

TEST(V1ReadFilterFrame, PythonSignedFramesArmAndDisarmTheGate) {
    const std::string keyFile = ::testing::TempDir() + "read_filter_key";
    std::ofstream(keyFile) << kKey << "\n";
    V1ReadFilterFrameDecoder decoder([keyFile] { return velko::testsupport::readKeyFile(keyFile); });
    V1ReadFilterState state;

    const std::string arm = envelopeSignedByPython(R"({"type":"v1_read_filter","v":1,"rule_version":1,"armed":true})", keyFile);
    ASSERT_FALSE(arm.empty());
    route(state, decoder.decode(arm));
    EXPECT_TRUE(state.gate.armed);
    EXPECT_EQ(state.counts.gateArmed, 1u);

    const std::string disarm = envelopeSignedByPython(R"({"type":"v1_read_filter","v":1,"rule_version":1,"armed":false})", keyFile);
    route(state, decoder.decode(disarm));
    EXPECT_FALSE(state.gate.armed);
    EXPECT_EQ(state.counts.gateDisarmed, 1u);

    // Revision 2 is well formed but refused.
    route(state, decoder.decode(envelopeSignedByPython(R"({"type":"v1_read_filter","v":1,"rule_version":2,"armed":true})", keyFile)));
    EXPECT_FALSE(state.gate.armed);
    EXPECT_EQ(state.counts.gateRefused, 1u);
}

TEST(V1ReadFilterFrame, DecoderOutcomes) {
    V1ReadFilterFrameDecoder decoder(fixedKey(kKey));
    using E = V1ReadFilterFrameDecoder::Error;
    using PE = V1ReadFilterControl::ParseError;
    const std::string good = R"({"type":"v1_read_filter","v":1,"rule_version":1,"armed":true})";
    std::string tampered = envelopeSignedHere(good, kKey);
    tampered[tampered.find("\"mac\":\"") + 7] ^= 1;

    struct Case {
        const char* name;
        std::string frame;
        V1ReadFilterFrameDecoder::Result result;
    } cases[] = {
        {"signed", envelopeSignedHere(good, kKey), V1ReadFilterControl{1, true}},
        {"other body type", envelopeSignedHere(R"({"type":"noise_mutes","v":1})", kKey), std::monostate{}},
        {"no body type", envelopeSignedHere(R"({"v":1,"rule_version":1,"armed":true})", kKey), std::monostate{}},
        {"not JSON", "hello", std::monostate{}},
        {"not an envelope", R"({"type":"velko.control.v1","v":2})", std::monostate{}},
        {"wrong key", envelopeSignedHere(good, "other"), E(KernelPolicyError::badMAC())},
        {"tampered mac", tampered, E(KernelPolicyError::badMAC())},
        {"bad alg", R"({"type":"velko.control.v1","v":1,"alg":"md5","mac":"","body":""})", E(KernelPolicyError::badFrame("alg"))},
        {"armed as number", envelopeSignedHere(R"({"type":"v1_read_filter","v":1,"rule_version":1,"armed":1})", kKey), E(PE::badBody("armed"))},
        {"v true", envelopeSignedHere(R"({"type":"v1_read_filter","v":true,"rule_version":1,"armed":true})", kKey), E(PE::unsupportedVersion())},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(decoder.decode(c.frame), c.result) << c.name;
    }
    EXPECT_EQ(describe(E(PE::badBody("armed"))), "badBody(\"armed\")");
    EXPECT_EQ(describe(E(KernelPolicyError::badMAC())), "badMAC");
}

TEST(V1ReadFilterFrame, RefusedAndUnauthenticatedFramesDisarm) {
    V1ReadFilterFrameDecoder decoder(fixedKey(kKey));
    V1ReadFilterState state;
    const std::string arm = envelopeSignedHere(R"({"type":"v1_read_filter","v":1,"rule_version":1,"armed":true})", kKey);
    route(state, decoder.decode(arm));
    route(state, decoder.decode(envelopeSignedHere(R"({"type":"v1_read_filter","v":1,"armed":true})", kKey)));
    EXPECT_FALSE(state.gate.armed);
    EXPECT_EQ(state.counts.gateRefused, 1u);
    route(state, decoder.decode(arm));
    route(state, decoder.decode(envelopeSignedHere(R"({"type":"v1_read_filter","v":1,"rule_version":1,"armed":false})", "wrong")));
    EXPECT_FALSE(state.gate.armed);
    EXPECT_EQ(state.counts.gateDisarmedUnauthenticated, 1u);
    // Without a key every envelope is unauthenticated.
    V1ReadFilterFrameDecoder keyless([] { return std::optional<std::vector<std::uint8_t>>(); });
    EXPECT_EQ(keyless.decode(arm), V1ReadFilterFrameDecoder::Result(V1ReadFilterFrameDecoder::Error(KernelPolicyError::badMAC())));
}
