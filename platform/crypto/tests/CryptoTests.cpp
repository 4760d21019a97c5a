#include "velko/platform/Crypto.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

using namespace velko::platform::crypto;

namespace {
Bytes unhex(std::string_view s) { return *hexDecode(s); }
Bytes repeat(std::uint8_t b, std::size_t n) { return Bytes(n, b); }
std::string hexOf(const Digest& d) { return hexLower(d); }
}  // namespace

// RFC 4231 test cases 1-4, 6 and 7 (case 5 is a truncated MAC).
TEST(Crypto, HmacSha256MatchesRfc4231) {
    struct Case {
        Bytes key;
        Bytes data;
        const char* mac;
    };
    const std::string big = "Test Using Larger Than Block-Size Key - Hash Key First";
    const std::string bigData =
        "This is a test using a larger than block-size key and a larger than block-size data. The "
        "key needs to be hashed before being used by the HMAC algorithm.";
    const Case cases[] = {
        {repeat(0x0b, 20), Bytes{'H', 'i', ' ', 'T', 'h', 'e', 'r', 'e'},
         "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {Bytes{'J', 'e', 'f', 'e'},
         Bytes(std::begin("what do ya want for nothing?"), std::end("what do ya want for nothing?") - 1),
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {repeat(0xaa, 20), repeat(0xdd, 50), "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
        {unhex("0102030405060708090a0b0c0d0e0f10111213141516171819"), repeat(0xcd, 50),
         "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
        {repeat(0xaa, 131), Bytes(big.begin(), big.end()),
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
        {repeat(0xaa, 131), Bytes(bigData.begin(), bigData.end()),
         "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
    };
    for (const auto& c : cases) EXPECT_EQ(hexOf(hmacSha256(c.key, c.data)), c.mac);
}

TEST(Crypto, Sha256OneShotAndStreamingAgree) {
    EXPECT_EQ(hexOf(sha256("")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(hexOf(sha256("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    std::string million(1000000, 'a');
    Sha256 s;
    for (std::size_t i = 0; i < million.size(); i += 4093) s.update(std::string_view(million).substr(i, 4093));
    EXPECT_EQ(hexOf(s.finish()), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

TEST(Crypto, HmacAgreesWithOpensslCommandLine) {
    const std::string data = "{\"type\":\"kernel_policy\"}";
    FILE* p = popen("printf '%s' '{\"type\":\"kernel_policy\"}' | openssl dgst -sha256 -hmac s3cret -r", "r");
    ASSERT_NE(p, nullptr);
    char buf[256] = {};
    ASSERT_NE(fgets(buf, sizeof buf, p), nullptr);
    pclose(p);
    std::string key = "s3cret";
    EXPECT_EQ(std::string(buf).substr(0, 64), hexOf(hmacSha256(bytesOf(key), bytesOf(data))));
}

TEST(Crypto, ConstantTimeEqualComparesLengthAndBytes) {
    Bytes a{1, 2, 3}, b{1, 2, 3}, c{1, 2, 4}, d{1, 2};
    EXPECT_TRUE(constantTimeEqual(a, b));
    EXPECT_FALSE(constantTimeEqual(a, c));
    EXPECT_FALSE(constantTimeEqual(a, d));
    EXPECT_TRUE(constantTimeEqual(Bytes{}, Bytes{}));
}

TEST(Crypto, Base64FollowsRfc4648AndIsStrict) {
    const std::pair<const char*, const char*> vectors[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
    };
    for (auto [plain, encoded] : vectors) {
        EXPECT_EQ(base64Encode(bytesOf(plain)), encoded);
        auto back = base64Decode(encoded);
        ASSERT_TRUE(back);
        EXPECT_EQ(std::string(back->begin(), back->end()), plain);
    }
    for (const char* bad :
         {"Zg", "Zg=", "Zm9v\n", " Zm9v", "Zm9-", "Zm_v", "Zh==", "Zm9=", "=Zm9", "Zg==Zg==", "Z===", "Zm 9"})
        EXPECT_FALSE(base64Decode(bad)) << bad;
}

TEST(Crypto, HexIsLowerCaseAndRoundTrips) {
    Bytes b{0x00, 0x0f, 0xab, 0xff};
    EXPECT_EQ(hexLower(b), "000fabff");
    EXPECT_EQ(*hexDecode("000FABff"), b);
    EXPECT_FALSE(hexDecode("abc"));
    EXPECT_FALSE(hexDecode("zz"));
}
