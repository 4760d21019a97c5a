#include "SNIParser.hpp"

#include <gtest/gtest.h>

#include <random>

#include "support/Fixtures.hpp"
#include "support/ReferenceSNIParser.hpp"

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

struct HelloShape {
    std::size_t sessionId = 32;
    std::size_t cipherSuiteBytes = 2;
    std::size_t compressionMethods = 1;
};

// A ClientHello: record header, handshake header, version, random, session id, cipher suites
// (by default one) and compression methods (by default one), then the given extensions.
ByteVec clientHello(const std::vector<std::pair<std::uint16_t, ByteVec>>& extensions, HelloShape shape = {}) {
    ByteVec body;
    body.push_back(3);
    body.push_back(3);
    body.insert(body.end(), 32, 0xAB);
    body.push_back(static_cast<std::uint8_t>(shape.sessionId));
    body.insert(body.end(), shape.sessionId, 0xCD);
    put16(body, shape.cipherSuiteBytes);
    for (std::size_t i = 0; i < shape.cipherSuiteBytes; ++i) body.push_back(i % 2 == 0 ? 0x13 : 0x01);
    body.push_back(static_cast<std::uint8_t>(shape.compressionMethods));
    body.insert(body.end(), shape.compressionMethods, 0);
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

PeekOutcome peek(const ByteVec& b, std::size_t window = 4096) {
    return classifyPeek(Bytes(b.data(), b.size()), window);
}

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
    for (auto [file, host] :
         {std::pair{"openssl_tls13_sni.bin", "api.anthropic.com"}, std::pair{"curl_sni.bin", "api.mistral.ai"},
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
    auto bare = clientHello({}, {.sessionId = 0});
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

    // GREASE extensions (types 0x?a?a, as browsers send them) are skipped like any other.
    auto greased =
        clientHello({{0x0a0a, {}}, {0x3a3a, ByteVec{0}}, {0, serverName({{0, "greased.test"}})}, {0xfafa, {}}});
    EXPECT_EQ(peek(greased), PeekOutcome::sni("greased.test"));

    // Only the first server_name extension is read: when its name is unusable, a later one is not tried.
    auto twice = clientHello({{0, serverName({{0, "bad_name"}})}, {0, serverName({{0, "good.test"}})}});
    EXPECT_EQ(peek(twice).kind, K::sniUndetermined);
    auto twiceGood = clientHello({{0, serverName({{0, "one.test"}})}, {0, serverName({{0, "two.test"}})}});
    EXPECT_EQ(peek(twiceGood), PeekOutcome::sni("one.test"));
}

TEST(SNIParser, ServerNameListEntries) {
    EXPECT_EQ(peek(clientHello({{0, serverName({{1, "other"}, {0, "second.test"}})}})),
              PeekOutcome::sni("second.test"));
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

// ---- the same answers as the first parser, for every input ----

namespace {
namespace reference = velko::network::test::reference;

// Every entry point on the same bytes, against the first parser; returns the number of
// disagreements (each reported).
int disagreements(const ByteVec& b, const std::string& what) {
    const Bytes bytes(b.data(), b.size());
    int differ = 0;
    for (std::size_t window : {std::size_t{4096}, b.size()}) {
        const PeekOutcome got = classifyPeek(bytes, window), want = reference::classifyPeek(bytes, window);
        if (got != want) {
            ++differ;
            ADD_FAILURE() << what << " (" << b.size() << " bytes, window " << window << "): kind "
                          << static_cast<int>(got.kind) << " \"" << got.host << "\", the first parser: kind "
                          << static_cast<int>(want.kind) << " \"" << want.host << "\"";
        }
    }
    if (SNIParser::extractSNI(bytes) != reference::extractSNI(bytes)) {
        ++differ;
        ADD_FAILURE() << what << ": extractSNI differs";
    }
    if (!b.empty() && SNIParser::parseSNI(b.data(), b.size()) != reference::parseSNI(b.data(), b.size())) {
        ++differ;
        ADD_FAILURE() << what << ": parseSNI differs";
    }
    return differ;
}

using Rng = std::mt19937_64;

std::size_t below(Rng& rng, std::size_t n) { return static_cast<std::size_t>(rng() % n); }

// Names near the rules' edges: labels of 0 to 70 bytes (around 63), whole names around 253 and
// around the multiples of 16, mostly good bytes with hyphens, dots, a few bad ones (underscore,
// space, NUL, bytes above 127), capitals, a trailing dot or two.
std::string generatedName(Rng& rng) {
    static const std::string good = "abcxyzABCXYZ0189";
    static const std::string odd(std::string_view("-.-._ \0\x7f\x80\xc3\xa9\xff", 12));
    static const std::size_t wholeLengths[] = {1,  2,  15, 16, 17, 31,  32,  33,  47,  48,
                                               49, 63, 64, 65, 66, 127, 252, 253, 254, 255};
    std::string name;
    const bool aimAtLength = below(rng, 3) == 0;
    const std::size_t target = wholeLengths[below(rng, std::size(wholeLengths))];
    while (aimAtLength ? name.size() < target : below(rng, 3) != 0) {
        const std::size_t label = below(rng, 8) == 0 ? 60 + below(rng, 11) : below(rng, 12);
        for (std::size_t i = 0; i < label; ++i)
            name += below(rng, 40) == 0 ? odd[below(rng, odd.size())] : good[below(rng, good.size())];
        name += '.';
    }
    if (aimAtLength) name.resize(target);
    if (!name.empty() && name.back() == '.' && below(rng, 2) == 0) name.pop_back();
    if (below(rng, 10) == 0) name += '.';
    return name;
}

ByteVec generatedServerName(Rng& rng) {
    std::vector<NameEntry> entries;
    const std::size_t count = below(rng, 4);
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint8_t types[] = {0, 0, 0, 1, 0xff};
        entries.push_back({types[below(rng, std::size(types))], below(rng, 8) == 0 ? "" : generatedName(rng)});
    }
    return serverName(entries);
}

// A ClientHello of a random shape: GREASE and other extensions around none, one or two
// server_name extensions; then, for some, a few bytes changed (lengths among them) and a cut.
ByteVec generatedHello(Rng& rng) {
    std::vector<std::pair<std::uint16_t, ByteVec>> extensions;
    const std::size_t count = below(rng, 7);
    for (std::size_t i = 0; i < count; ++i) {
        switch (below(rng, 6)) {
            case 0: extensions.push_back({0, generatedServerName(rng)}); break;  // a second one
            case 1: {
                const auto g = static_cast<std::uint16_t>(0x0a0a + 0x1010 * below(rng, 16));  // GREASE
                extensions.push_back({g, ByteVec(below(rng, 3), 0)});
                break;
            }
            case 2: extensions.push_back({21, ByteVec(below(rng, 300), 0)}); break;  // padding
            default: extensions.push_back({static_cast<std::uint16_t>(rng()), ByteVec(below(rng, 20), 0x5a)}); break;
        }
    }
    // Most carry one server_name extension somewhere among the others.
    if (below(rng, 4) != 0) {
        const auto at = extensions.begin() + static_cast<std::ptrdiff_t>(below(rng, extensions.size() + 1));
        extensions.insert(at, {0, generatedServerName(rng)});
    }
    const HelloShape shape{below(rng, 8) == 0 ? below(rng, 256) : 32, 2 * below(rng, 30), 1 + below(rng, 3)};
    ByteVec b = clientHello(extensions, shape);
    if (below(rng, 3) == 0) {
        const std::size_t changes = 1 + below(rng, 3);
        for (std::size_t i = 0; i < changes; ++i) b[below(rng, b.size())] = static_cast<std::uint8_t>(rng());
    }
    if (below(rng, 3) == 0) b.resize(below(rng, b.size() + 1));
    return b;
}
}  // namespace

TEST(SNIParserReference, AgreesOnEveryCutAndByteChangeOfRealClientHellos) {
    for (const char* file : {"openssl_tls13_sni.bin", "openssl_tls12_sni.bin", "curl_sni.bin", "python_sni.bin",
                             "openssl_tls13_nosni.bin", "openssl_tls12_nosni.bin"}) {
        const ByteVec hello = readFixture(file);
        int differ = 0;
        for (std::size_t n = 0; n <= hello.size() && differ < 5; ++n) differ += disagreements(prefix(hello, n), file);
        for (std::size_t at = 0; at < hello.size() && differ < 5; ++at) {
            const std::uint8_t was = hello[at];
            for (std::uint8_t value : {std::uint8_t{0}, std::uint8_t{0xff}, static_cast<std::uint8_t>(was ^ 1),
                                       static_cast<std::uint8_t>(was ^ 0x80), static_cast<std::uint8_t>(was + 1),
                                       static_cast<std::uint8_t>(was - 1), std::uint8_t{'.'}, std::uint8_t{'-'}}) {
                ByteVec changed = hello;
                changed[at] = value;
                differ += disagreements(changed, std::string(file) + " byte " + std::to_string(at));
            }
        }
    }
}

TEST(SNIParserReference, AgreesOnGeneratedClientHellos) {
    Rng rng(26);
    int differ = 0, named = 0;
    for (int i = 0; i < 30'000 && differ < 5; ++i) {
        const ByteVec hello = generatedHello(rng);
        differ += disagreements(hello, "generated hello " + std::to_string(i));
        named += classifyPeek(Bytes(hello.data(), hello.size()), 4096).kind == K::sni;
    }
    // The generator reaches both answers often.
    EXPECT_GT(named, 2'000);
    EXPECT_LT(named, 28'000);
}

TEST(SNIParserReference, HostNameRulesAgree) {
    int differ = 0;
    auto check = [&](const std::string& name) {
        if (SNIParser::isValidHostname(name) != reference::isValidHostname(name) && ++differ <= 5)
            ADD_FAILURE() << "\"" << name << "\" (" << name.size() << " bytes)";
    };
    for (int a = 0; a < 256; ++a) {
        check(std::string(1, static_cast<char>(a)));
        for (int b = 0; b < 256; ++b) check({static_cast<char>(a), static_cast<char>(b)});
    }
    Rng rng(25);
    int valid = 0;
    for (int i = 0; i < 100'000; ++i) {
        const std::string name = generatedName(rng);
        check(name);
        valid += reference::isValidHostname(name);
    }
    EXPECT_GT(valid, 10'000);
    EXPECT_EQ(differ, 0);
}
