#include "ControlEnvelope.hpp"
#include "velko/test/TempDir.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

using velko::endpoint::ControlKindReader;
using velko::endpoint::KernelPolicyError;
using velko::endpoint::SecretProvider;
namespace ControlEnvelope = velko::endpoint::ControlEnvelope;
namespace crypto = velko::platform::crypto;
using Json = velko::platform::json::Json;

namespace {

const std::string kSecret = "test-secret 0123";

SecretProvider keyOf(const std::string& secret) {
    return [secret] { return std::optional<std::vector<std::uint8_t>>(std::vector<std::uint8_t>(secret.begin(), secret.end())); };
}
const SecretProvider noKey = [] { return std::optional<std::vector<std::uint8_t>>(); };

std::string run(const std::string& command) {
    FILE* p = ::popen(command.c_str(), "r");
    if (!p) return {};
    std::string out;
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    ::pclose(p);
    return out;
}

std::string macHex(const std::string& body, const std::string& secret = kSecret) {
    return crypto::hexLower(crypto::hmacSha256(crypto::bytesOf(secret), crypto::bytesOf(body)));
}

// An envelope from its parts; each member given as raw JSON text, or omitted when empty.
std::string envelope(const std::string& type, const std::string& v, const std::string& alg,
                     const std::string& mac, const std::string& body) {
    std::string out = "{";
    auto add = [&](const char* key, const std::string& raw) {
        if (raw.empty()) return;
        if (out.size() > 1) out += ",";
        out += "\"" + std::string(key) + "\":" + raw;
    };
    add("type", type);
    add("v", v);
    add("alg", alg);
    add("mac", mac);
    add("body", body);
    return out + "}";
}

std::string jstr(const std::string& s) { return "\"" + s + "\""; }

std::string good(const std::string& bodyJson, const std::string& secret = kSecret) {
    return envelope(jstr("velko.control.v1"), "1", jstr("hmac-sha256"), jstr(macHex(bodyJson, secret)),
                    jstr(crypto::base64Encode(crypto::bytesOf(bodyJson))));
}

std::string describe(const velko::endpoint::KernelPolicyResult<std::optional<Json>>& r) {
    if (!r.ok()) return r.error().describe();
    return r.value() ? "body" : "none";
}

}  // namespace

TEST(ControlEnvelope, CheckOrderDecidesWhichErrorWins) {
    const std::string body = R"({"type":"kernel_policy","seq":3})";
    const std::string b64 = jstr(crypto::base64Encode(crypto::bytesOf(body)));
    const std::string mac = jstr(macHex(body));
    const std::string notJsonBody = jstr(crypto::base64Encode(crypto::bytesOf(std::string("not json"))));
    const std::string arrayBody = jstr(crypto::base64Encode(crypto::bytesOf(std::string("[1,2]"))));
    const std::string T = jstr("velko.control.v1"), A = jstr("hmac-sha256");
    struct Row {
        const char* name;
        std::string frame;
        bool withKey;
        const char* result;
        int keyRequests;
    };
    const std::vector<Row> rows = {
        {"well formed", envelope(T, "1", A, mac, b64), true, "body", 1},
        {"not JSON", "{\"type\":", true, "none", 0},
        {"JSON but not an object", "[1,2,3]", true, "none", 0},
        {"empty frame", "", true, "none", 0},
        {"wrong type beats bad alg", envelope(jstr("velko.control.v2"), "1", jstr("md5"), "", ""), true, "none", 0},
        {"type not a string", envelope("7", "1", A, mac, b64), true, "none", 0},
        {"type missing", envelope("", "1", A, mac, b64), true, "none", 0},
        {"v 2 beats bad alg", envelope(T, "2", jstr("md5"), mac, b64), true, "none", 0},
        {"v as a string", envelope(T, jstr("1"), A, mac, b64), true, "none", 0},
        {"v as a fraction", envelope(T, "1.5", A, mac, b64), true, "none", 0},
        {"v as a boolean", envelope(T, "true", A, mac, b64), true, "none", 0},
        {"v missing", envelope(T, "", A, mac, b64), true, "none", 0},
        {"alg wrong beats missing mac and body", envelope(T, "1", jstr("hmac-sha512"), "", ""), true, "badFrame(\"alg\")", 0},
        {"alg in another case", envelope(T, "1", jstr("HMAC-SHA256"), mac, b64), true, "badFrame(\"alg\")", 0},
        {"alg missing", envelope(T, "1", "", mac, b64), true, "badFrame(\"alg\")", 0},
        {"alg not a string", envelope(T, "1", "1", mac, b64), true, "badFrame(\"alg\")", 0},
        {"mac missing beats no key", envelope(T, "1", A, "", b64), false, "badFrame(\"envelope\")", 0},
        {"mac not a string", envelope(T, "1", A, "12", b64), true, "badFrame(\"envelope\")", 0},
        {"body missing", envelope(T, "1", A, mac, ""), true, "badFrame(\"envelope\")", 0},
        {"body not a string", envelope(T, "1", A, mac, "{}"), true, "badFrame(\"envelope\")", 0},
        {"body with a line break", envelope(T, "1", A, mac, jstr(b64.substr(1, 8) + "\\n" + b64.substr(9, b64.size() - 10))),
         true, "badFrame(\"envelope\")", 0},
        {"body in the URL alphabet", envelope(T, "1", A, mac, jstr("ab-_")), true, "badFrame(\"envelope\")", 0},
        {"body without padding", envelope(T, "1", A, mac, jstr("YWI")), true, "badFrame(\"envelope\")", 0},
        {"no key beats an unparsable body", envelope(T, "1", A, jstr(macHex("not json")), notJsonBody), false, "badMAC", 1},
        {"wrong mac beats an unparsable body", envelope(T, "1", A, mac, notJsonBody), true, "badMAC", 1},
        {"right mac, body not JSON", envelope(T, "1", A, jstr(macHex("not json")), notJsonBody), true, "badFrame(\"body\")", 1},
        {"right mac, body an array", envelope(T, "1", A, jstr(macHex("[1,2]")), arrayBody), true, "badFrame(\"body\")", 1},
        {"no key", envelope(T, "1", A, mac, b64), false, "badMAC", 1},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        int requests = 0;
        SecretProvider provider = [&] {
            ++requests;
            return r.withKey ? keyOf(kSecret)() : std::nullopt;
        };
        EXPECT_EQ(describe(ControlEnvelope::open(r.frame, provider)), r.result);
        EXPECT_EQ(requests, r.keyRequests);
    }
}

TEST(ControlEnvelope, OversizeFrameIsRefusedBeforeParsing) {
    const std::string body = R"({"type":"kernel_policy"})";
    std::string frame = good(body);
    frame.insert(1, "\"pad\":\"" + std::string(1'048'576 - frame.size() - 9, 'p') + "\",");
    ASSERT_EQ(frame.size(), 1'048'576u);
    EXPECT_EQ(describe(ControlEnvelope::open(frame, keyOf(kSecret))), "body");
    frame.insert(1, " ");
    EXPECT_EQ(describe(ControlEnvelope::open(frame, keyOf(kSecret))), "badFrame(\"oversize\")");
    EXPECT_EQ(describe(ControlEnvelope::open(std::string(2'000'000, '['), keyOf(kSecret))), "badFrame(\"oversize\")");
}

TEST(ControlEnvelope, MacComparisonNeedsExactlySixtyFourHexDigits) {
    const auto mac = crypto::hmacSha256(crypto::bytesOf(kSecret), crypto::bytesOf(std::string("x")));
    const std::string hex = crypto::hexLower(mac);
    std::string upper = hex;
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    std::string mixed = hex;
    for (std::size_t i = 0; i < mixed.size(); i += 2) mixed[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(mixed[i])));
    std::string lastWrong = hex;
    lastWrong[63] = lastWrong[63] == '0' ? '1' : '0';
    std::string withG = hex;
    withG[10] = 'g';
    struct Row {
        const char* name;
        std::string text;
        bool equal;
    };
    const Row rows[] = {
        {"lower case", hex, true},
        {"upper case", upper, true},
        {"mixed case", mixed, true},
        {"63 digits", hex.substr(0, 63), false},
        {"65 digits", hex + "0", false},
        {"empty", "", false},
        {"contains g", withG, false},
        {"last digit differs", lastWrong, false},
        {"space in place of a digit", hex.substr(0, 63) + " ", false},
        {"base64 of the mac", crypto::base64Encode(mac), false},
    };
    for (const auto& r : rows) EXPECT_EQ(ControlEnvelope::constantTimeEqualHex(mac, r.text), r.equal) << r.name;

    // The same rules through a whole envelope.
    const std::string body = R"({"type":"v1_read_filter"})";
    const std::string b64 = jstr(crypto::base64Encode(crypto::bytesOf(body)));
    const std::string right = macHex(body);
    std::string rightUpper = right;
    for (auto& c : rightUpper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const std::string T = jstr("velko.control.v1"), A = jstr("hmac-sha256");
    EXPECT_EQ(describe(ControlEnvelope::open(envelope(T, "1", A, jstr(rightUpper), b64), keyOf(kSecret))), "body");
    EXPECT_EQ(describe(ControlEnvelope::open(envelope(T, "1", A, jstr(right.substr(0, 63)), b64), keyOf(kSecret))), "badMAC");
    EXPECT_EQ(describe(ControlEnvelope::open(envelope(T, "1", A, jstr(right + "a"), b64), keyOf(kSecret))), "badMAC");
    EXPECT_EQ(describe(ControlEnvelope::open(envelope(T, "1", A, jstr("g" + right.substr(1)), b64), keyOf(kSecret))), "badMAC");
}

TEST(ControlEnvelope, OpensEnvelopesBuiltByPythonAndRejectsAlteredOnes) {
    const char* src = std::getenv("VELKO_SOURCE_DIR");
    ASSERT_NE(src, nullptr);
    const std::string script = std::string(src) + "/extensions/endpoint-security/Tests/VelkoEndpointExtensionTests/envelope_vectors.py";
    const std::string out = run("python3 '" + script + "' '" + kSecret + "'");
    std::istringstream lines(out);
    std::string line;
    int ok = 0, rejected = 0;
    while (std::getline(lines, line)) {
        std::vector<std::string> f;
        std::size_t at = 0;
        for (int i = 0; i < 3; ++i) {
            auto tab = line.find('\t', at);
            ASSERT_NE(tab, std::string::npos) << line;
            f.push_back(line.substr(at, tab - at));
            at = tab + 1;
        }
        f.push_back(line.substr(at));
        SCOPED_TRACE(f[0]);
        auto r = ControlEnvelope::open(f[3], keyOf(kSecret));
        if (f[1] == "ok") {
            ASSERT_TRUE(r.ok()) << r.error().describe();
            ASSERT_TRUE(r.value().has_value());
            EXPECT_EQ(*r.value(), Json::parse(f[2]));
            ++ok;
        } else {
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error(), KernelPolicyError::badMAC());
            ++rejected;
        }
    }
    EXPECT_EQ(ok, 12);
    EXPECT_EQ(rejected, 28);
}

TEST(ControlEnvelope, OpensAnEnvelopeWhoseMacComesFromOpenssl) {
    const std::string body = R"({"type":"untrack_root","pid":77,"path":"/Users/dev/\u00e9"})";
    velko::test::TempDir dir;
    const std::string file = dir.file("body");
    { std::ofstream(file, std::ios::binary) << body; }
    std::string mac = run("openssl dgst -sha256 -hmac '" + kSecret + "' -r '" + file + "'");
    std::string b64 = run("openssl base64 -A -in '" + file + "'");
    mac = mac.substr(0, mac.find(' '));
    ASSERT_EQ(mac.size(), 64u);
    ASSERT_FALSE(b64.empty());
    const std::string frame = envelope(jstr("velko.control.v1"), "1", jstr("hmac-sha256"), jstr(mac), jstr(b64));
    auto r = ControlEnvelope::open(frame, keyOf(kSecret));
    ASSERT_TRUE(r.ok()) << r.error().describe();
    ASSERT_TRUE(r.value().has_value());
    EXPECT_EQ((*r.value())["type"], "untrack_root");
    EXPECT_EQ((*r.value())["pid"], 77);
    // A different secret is a wrong MAC.
    EXPECT_EQ(describe(ControlEnvelope::open(frame, keyOf(kSecret + "!"))), "badMAC");
}

TEST(ControlEnvelope, KeyIsAskedForAtEveryOpen) {
    const std::string frame = good(R"({"type":"kernel_policy"})", "first");
    std::string current = "first";
    SecretProvider provider = [&] {
        return std::optional<std::vector<std::uint8_t>>(std::vector<std::uint8_t>(current.begin(), current.end()));
    };
    EXPECT_EQ(describe(ControlEnvelope::open(frame, provider)), "body");
    current = "second";
    EXPECT_EQ(describe(ControlEnvelope::open(frame, provider)), "badMAC");
    EXPECT_EQ(describe(ControlEnvelope::open(frame, noKey)), "badMAC");
    EXPECT_EQ(describe(ControlEnvelope::open(frame, SecretProvider())), "badMAC");
}

TEST(ControlKindReader, ReadsTheBodyTypeOfAnAuthenticEnvelopeOnly) {
    ControlKindReader reader{keyOf(kSecret)};
    auto type = [&](const std::string& frame) { return reader.messageType(crypto::bytesOf(frame)); };
    EXPECT_EQ(type(good(R"({"type":"tier_update","pid":1})")), "tier_update");
    EXPECT_EQ(type(good(R"({"type":"some_future_kind"})")), "some_future_kind");
    EXPECT_EQ(type(good(R"({"kind":"kernel_policy"})")), std::nullopt);   // no type
    EXPECT_EQ(type(good(R"({"type":5})")), std::nullopt);                  // not a string
    EXPECT_EQ(type(good(R"({"type":"kernel_policy"})", "other")), std::nullopt);  // bad MAC
    EXPECT_EQ(type("not json"), std::nullopt);
    ControlKindReader keyless{noKey};
    EXPECT_EQ(keyless.messageType(crypto::bytesOf(good(R"({"type":"kernel_policy"})"))), std::nullopt);
}
