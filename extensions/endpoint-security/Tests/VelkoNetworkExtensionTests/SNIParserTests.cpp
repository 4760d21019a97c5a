#include "SNIParser.hpp"

#include <gtest/gtest.h>

#include "support/Fixtures.hpp"

using namespace velko::network;
using velko::network::test::readFixture;
using K = PeekOutcome::Kind;

namespace {
using ByteVec = std::vector<std::uint8_t>;

void put16(ByteVec& v, std::size_t n) {
    v.push_back(static_cast<std::uint8_t>(n >> 8));
    v.push_back(static_cast<std::uint8_t>(n));
}

struct NameEntry {
    std::uint8_t type;
    std::string name;
};

// A minimal ClientHello: record header, handshake header, version, random, session id, one cipher
// suite, one compression method, then the given extensions.
ByteVec clientHello(const std::vector<std::pair<std::uint16_t, ByteVec>>& extensions, std::size_t sessionId = 32) {
    ByteVec body;
    body.push_back(3);
    body.push_back(3);
    body.insert(body.end(), 32, 0xAB);
    body.push_back(static_cast<std::uint8_t>(sessionId));
    body.insert(body.end(), sessionId, 0xCD);
    put16(body, 2);
    body.push_back(0x13);
    body.push_back(0x01);
    body.push_back(1);
    body.push_back(0);
    ByteVec ext;
    for (const auto& [type, data] : extensions) {
        put16(ext, type);
        put16(ext, data.size());
        ext.insert(ext.end(), data.begin(), data.end());
    }
    put16(body, ext.size());
    body.insert(body.end(), ext.begin(), ext.end());
    ByteVec hs{1, 0, static_cast<std::uint8_t>(body.size() >> 8), static_cast<std::uint8_t>(body.size())};
    hs.insert(hs.end(), body.begin(), body.end());
    ByteVec rec{22, 3, 1};
    put16(rec, hs.size());
    rec.insert(rec.end(), hs.begin(), hs.end());
    return rec;
}

ByteVec serverName(const std::vector<NameEntry>& names) {
    ByteVec ext(2);  // the list's length, written once the list is in
    for (const auto& n : names) {
        ext.push_back(n.type);
        put16(ext, n.name.size());
        ext.insert(ext.end(), n.name.begin(), n.name.end());
    }
    const std::size_t listLength = ext.size() - 2;
    ext[0] = static_cast<std::uint8_t>(listLength >> 8);
    ext[1] = static_cast<std::uint8_t>(listLength);
    return ext;
}

ByteVec helloWithName(const std::string& name) { return clientHello({{0, serverName({{0, name}})}}); }

PeekOutcome peek(const ByteVec& b, std::size_t window = 4096) { return classifyPeek(Bytes(b.data(), b.size()), window); }

ByteVec prefix(const ByteVec& b, std::size_t n) { return ByteVec(b.begin(), b.begin() + static_cast<long>(n)); }

// Offset of the server_name extension's header in a captured ClientHello, found independently of
// the parser by a plain scan for the name bytes.
std::size_t nameOffset(const ByteVec& b, const std::string& name) {
    auto it = std::search(b.begin(), b.end(), name.begin(), name.end());
    return static_cast<std::size_t>(it - b.begin());
}
}  // namespace

TEST(SNIParser, ReadsServerNamesOfRealClientHellos) {
    const std::pair<const char*, const char*> cases[] = {
        {"openssl_tls13_sni.bin", "api.anthropic.com"},
        {"openssl_tls12_sni.bin", "api.openai.com"},
        {"curl_sni.bin", "api.mistral.ai"},
        {"python_sni.bin", "generativelanguage.googleapis.com"},
    };
    for (auto [file, host] : cases) {
        auto b = readFixture(file);
        EXPECT_EQ(peek(b), PeekOutcome::sni(host)) << file;
        EXPECT_TRUE(SNIParser::looksLikeClientHello(Bytes(b.data(), b.size()))) << file;
    }
}

TEST(SNIParser, ClientHellosWithoutServerNameAreUndeterminedOrBeyondTheWindow) {
    for (const char* file : {"openssl_tls13_nosni.bin", "openssl_tls12_nosni.bin"}) {
        auto b = readFixture(file);
        EXPECT_EQ(peek(b).kind, K::sniUndetermined) << file;
        EXPECT_EQ(peek(b, b.size()).kind, K::sniBeyondWindow) << file;
    }
}

TEST(SNIParser, TruncatedPrefixesOfRealClientHellos) {
    for (auto [file, host] : {std::pair{"openssl_tls13_sni.bin", "api.anthropic.com"},
                              std::pair{"curl_sni.bin", "api.mistral.ai"},
                              std::pair{"python_sni.bin", "generativelanguage.googleapis.com"}}) {
        auto b = readFixture(file);
        std::string name = host;
        std::size_t nameEnd = nameOffset(b, name) + name.size();
        ASSERT_LT(nameEnd, b.size() + 1) << file;
        for (std::size_t n = 0; n <= b.size(); ++n) {
            auto p = prefix(b, n);
            auto got = peek(p);
            if (n < 44) {
                EXPECT_EQ(got.kind, K::notClientHello) << file << " n=" << n;
            } else if (n >= nameEnd) {
                // The whole server_name extension is inside the peek.
                EXPECT_EQ(got, PeekOutcome::sni(host)) << file << " n=" << n;
            } else {
                EXPECT_EQ(got.kind, K::sniUndetermined) << file << " n=" << n;
                // The same bytes filling the whole window are beyond it.
                EXPECT_EQ(peek(p, n).kind, K::sniBeyondWindow) << file << " n=" << n;
            }
        }
    }
}

TEST(SNIParser, RecordAndHandshakeTypeRules) {
    auto good = helloWithName("example.com");
    EXPECT_EQ(peek(good), PeekOutcome::sni("example.com"));

    auto v2 = good;
    v2[1] = 2;
    EXPECT_EQ(peek(v2).kind, K::notClientHello);
    auto serverHello = good;
    serverHello[5] = 2;
    EXPECT_EQ(peek(serverHello).kind, K::notClientHello);
    auto appData = good;
    appData[0] = 23;
    EXPECT_EQ(peek(appData).kind, K::notClientHello);
    EXPECT_EQ(peek(ByteVec{}).kind, K::notClientHello);
    const std::string http = "GET / HTTP/1.1\r\nHost: example.com\r\n\r\n........................";
    EXPECT_EQ(peek(ByteVec(http.begin(), http.end())).kind, K::notClientHello);

    // 43 bytes are too few; 44 with the right type bytes and no extensions are undetermined.
    EXPECT_EQ(peek(prefix(good, 43)).kind, K::notClientHello);
    auto bare = clientHello({}, 0);
    EXPECT_EQ(peek(prefix(bare, 44)).kind, K::sniUndetermined);
    EXPECT_EQ(peek(bare).kind, K::sniUndetermined);
}

TEST(SNIParser, ExtensionWalk) {
    ByteVec padding(100, 0);
    auto hello = clientHello({{21, padding}, {0, serverName({{0, "after.padding.test"}})}});
    EXPECT_EQ(peek(hello), PeekOutcome::sni("after.padding.test"));

    // An extension whose length runs past the buffer stops the walk.
    auto broken = clientHello({{21, ByteVec(10, 0)}, {0, serverName({{0, "x.test"}})}});
    std::size_t extStart = broken.size() - (4 + 10) - (4 + 2 + 3 + 6);
    broken[extStart + 2] = 0xFF;
    broken[extStart + 3] = 0xFF;
    EXPECT_EQ(peek(broken).kind, K::sniUndetermined);

    // A cut inside the extensions after the whole server_name extension still yields the name.
    auto nameFirst = clientHello({{0, serverName({{0, "first.test"}})}, {21, padding}});
    EXPECT_EQ(peek(prefix(nameFirst, nameFirst.size() - 50)), PeekOutcome::sni("first.test"));
}

TEST(SNIParser, ServerNameListEntries) {
    EXPECT_EQ(peek(clientHello({{0, serverName({{1, "other"}, {0, "second.test"}})}})), PeekOutcome::sni("second.test"));
    EXPECT_EQ(peek(clientHello({{0, serverName({{0, ""}, {0, "nonempty.test"}})}})), PeekOutcome::sni("nonempty.test"));
    // The first usable name decides; an invalid first name is not passed over.
    EXPECT_EQ(peek(clientHello({{0, serverName({{0, "bad_name"}, {0, "good.test"}})}})).kind, K::sniUndetermined);
}

TEST(SNIParser, HostNameValidity) {
    const std::string label63(63, 'a');
    const std::string label64(64, 'a');
    std::string name253;
    while (name253.size() + 64 <= 253) name253 += label63 + ".";
    name253 += std::string(253 - name253.size(), 'b');
    ASSERT_EQ(name253.size(), 253u);

    const std::pair<std::string, bool> cases[] = {
        {"API.Example.COM", true},
        {"example.com.", true},
        {label63 + ".com", true},
        {label64 + ".com", false},
        {name253, true},
        {name253 + "c", false},
        {"a..b", false},
        {"-a.com", false},
        {"a-.com", false},
        {"a-b.com", true},
        {"under_score.com", false},
        {"caf\xc3\xa9.com", false},
        {"1.2.3.4", true},
        {".", false},
        {"", false},
    };
    for (const auto& [name, valid] : cases) {
        EXPECT_EQ(SNIParser::isValidHostname(name), valid) << name;
        auto got = peek(helloWithName(name));
        if (valid) {
            // Returned unchanged: neither lowercased nor stripped of its dot.
            EXPECT_EQ(got, PeekOutcome::sni(name)) << name;
        } else {
            EXPECT_NE(got.kind, K::sni) << name;
        }
    }
}
