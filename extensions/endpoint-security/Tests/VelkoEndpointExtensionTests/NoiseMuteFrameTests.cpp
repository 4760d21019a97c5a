// noise_mutes control frames, signed by Python's hmac and by our own crypto.
#include "KernelNoiseMutes.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "support/SignedControlFrames.hpp"

using namespace velko::endpoint;
using velko::testsupport::envelopeSignedByPython;
using velko::testsupport::envelopeSignedHere;

TEST(NoiseMuteFrame, DecoderOutcomes) {
    const std::string keyFile = ::testing::TempDir() + "noise_mute_key";
    std::ofstream(keyFile) << "  k3y\n";
    NoiseMuteFrameDecoder decoder([keyFile] { return velko::testsupport::readKeyFile(keyFile); });
    using E = NoiseMuteFrameDecoder::Error;
    const std::string good =
        R"({"type":"noise_mutes","v":1,"epoch":3,"serial":4,"ttl_sec":120,"mutes":["claude_plugin_cache_open"],"home":"/Users/u"})";
    struct Case {
        const char* name;
        std::string frame;
        NoiseMuteFrameDecoder::Result result;
    } cases[] = {
        {"python signed", envelopeSignedByPython(good, keyFile),
         NoiseMuteRequest{3, 4, 120, "/Users/u", {"claude_plugin_cache_open"}}},
        {"signed here", envelopeSignedHere(good, "k3y"), NoiseMuteRequest{3, 4, 120, "/Users/u", {"claude_plugin_cache_open"}}},
        {"read-filter body", envelopeSignedHere(R"({"type":"v1_read_filter"})", "k3y"), std::monostate{}},
        {"type not a string", envelopeSignedHere(R"({"type":7})", "k3y"), std::monostate{}},
        {"not an envelope", "[1,2]", std::monostate{}},
        {"wrong key", envelopeSignedHere(good, "k3y "), E(KernelPolicyError::badMAC())},
        {"bad home", envelopeSignedByPython(R"({"type":"noise_mutes","v":1,"epoch":3,"serial":4,"ttl_sec":120,"mutes":["x"],"home":"/Users/../u"})", keyFile),
         E(NoiseMuteError::badHome())},
        {"body not an object", envelopeSignedHere("[]", "k3y"), E(KernelPolicyError::badFrame("body"))},
    };
    for (const auto& c : cases) {
        ASSERT_FALSE(c.frame.empty()) << c.name;
        EXPECT_EQ(decoder.decode(c.frame), c.result) << c.name;
    }
    EXPECT_EQ(describe(E(NoiseMuteError::badBody("mutes"))), "badBody(\"mutes\")");
    EXPECT_EQ(describe(E(KernelPolicyError::badFrame("alg"))), "badFrame(\"alg\")");
}
