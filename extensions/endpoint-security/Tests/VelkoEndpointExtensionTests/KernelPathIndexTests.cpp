// The file-pattern index against the scan of the pattern list that it replaced (kept below as
// the reference, over paths normalised byte by byte beforehand), over random prefix and suffix
// patterns, events, tiers and raw paths (capitals, backslashes, bytes above 0x7f, long near
// misses); and through the decoder and the engine on a real policy.
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "KernelPolicyEngine.hpp"
#include "KernelRuleSet.hpp"
#include "support/PolicyTestSupport.hpp"

using namespace velko::endpoint;

namespace {

// The decision's scan before the index: every pattern in list order, compared in place.
namespace reference {

bool patternMatches(const std::vector<std::uint8_t>& blob, const KernelPattern& p, const char* path, std::size_t len) {
    const auto plen = static_cast<std::size_t>(p.length);
    if (plen > len) return false;
    const char* start = p.kind == static_cast<std::uint8_t>(KernelPattern::Kind::prefix) ? path : path + (len - plen);
    return std::memcmp(start, blob.data() + p.offset, plen) == 0;
}

template <typename Accept>
std::int32_t firstPattern(const std::vector<std::uint8_t>& blob, const std::vector<KernelPattern>& patterns,
                          std::string_view path, std::uint32_t eventBit, Accept&& accept) {
    for (std::size_t i = 0; i < patterns.size(); ++i) {
        const auto& pattern = patterns[i];
        if ((pattern.events & eventBit) == 0) continue;
        if (!accept(static_cast<std::int32_t>(i))) continue;
        if (patternMatches(blob, pattern, path.data(), path.size())) return static_cast<std::int32_t>(i);
    }
    return -1;
}

// A path byte as patterns are written, by the rule itself.
char normalisedByte(unsigned char c) {
    if (c == '\\') return '/';
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
}

std::string normalised(std::string_view raw) {
    std::string out(raw);
    for (auto& c : out) c = normalisedByte(static_cast<unsigned char>(c));
    return out;
}

}  // namespace reference

struct Patterns {
    std::vector<std::uint8_t> blob;
    std::vector<KernelPattern> list;
    void add(std::int32_t rule, KernelPattern::Kind kind, const std::string& text, std::uint32_t events) {
        list.push_back({rule, static_cast<std::uint8_t>(kind), static_cast<std::int32_t>(blob.size()),
                        static_cast<std::int32_t>(text.size()), events});
        blob.insert(blob.end(), text.begin(), text.end());
    }
};

}  // namespace

TEST(KernelPathIndex, AgreesWithTheListScan) {
    std::mt19937 rng(41);
    auto below = [&](std::size_t n) { return rng() % n; };
    // Bytes above 0x7f stay as they are on both sides, also those that are a capital, a
    // backslash or a letter's neighbour with the high bit set.
    const std::vector<std::string> parts = {"/",    "/users", "/dev", "/.ssh", "/id_rsa",  ".pem", ".key", "a", "ab",
                                            "b",    "x/",     "@[`{", "\xc3\x84", "\xc1\xda\xdc", "/library/application support/"};
    auto text = [&](std::size_t maxParts) {
        std::string s;
        for (std::size_t k = 1 + below(maxParts); k > 0; --k) s += parts[below(parts.size())];
        return s;
    };
    // The kernel's spelling of a normalised path: any letter may be a capital, any slash a
    // backslash.
    auto respelled = [&](std::string s) {
        for (auto& c : s) {
            if (c >= 'a' && c <= 'z' && below(3) == 0) c = static_cast<char>(c - 'a' + 'A');
            else if (c == '/' && below(3) == 0) c = '\\';
        }
        return s;
    };
    std::size_t hits = 0;
    for (int round = 0; round < 600; ++round) {
        Patterns p;
        const std::size_t rules = 1 + below(round % 20 == 0 ? 200 : 12);
        std::vector<std::uint8_t> tiers;
        for (std::size_t r = 0; r < rules; ++r) {
            tiers.push_back(static_cast<std::uint8_t>(below(8)));
            const auto events = static_cast<std::uint32_t>(1 + below(127));
            for (std::size_t k = below(3); k > 0; --k) p.add(static_cast<std::int32_t>(r), KernelPattern::Kind::prefix, text(4), events);
            for (std::size_t k = below(3); k > 0; --k) p.add(static_cast<std::int32_t>(r), KernelPattern::Kind::suffix, text(3), events);
        }
        const KernelPathIndex index(p.blob, p.list);
        ASSERT_EQ(index.patternCount(), p.list.size());
        for (int k = 0; k < 40; ++k) {
            std::string path = text(6);
            if (below(4) == 0 && !p.list.empty()) {
                // A pattern itself, or one byte short of it: the edges of a match.
                const auto& pattern = p.list[below(p.list.size())];
                path.assign(p.blob.begin() + pattern.offset, p.blob.begin() + pattern.offset + pattern.length);
                if (below(2) == 0) path.pop_back();
            }
            if (path.empty()) continue;
            // The index reads the raw path; the reference scans it normalised.
            const std::string raw = respelled(path);
            path = reference::normalised(raw);
            const std::uint32_t bit = 1u << below(kKernelEventCount);
            const auto any = [](std::int32_t) { return true; };
            const auto want = reference::firstPattern(p.blob, p.list, path, bit, any);
            ASSERT_EQ(index.firstPattern(raw.data(), raw.size(), bit), want) << "round " << round << " path " << raw;
            const auto tier = static_cast<std::uint8_t>(below(8));
            const auto byTier = [&](std::int32_t i) {
                const auto t = tiers[static_cast<std::size_t>(p.list[static_cast<std::size_t>(i)].ruleIndex)];
                return tier == 0 || t == 0 || t == 7 || (t & tier) != 0;
            };
            ASSERT_EQ(index.firstPattern(raw.data(), raw.size(), bit, byTier),
                      reference::firstPattern(p.blob, p.list, path, bit, byTier))
                << "round " << round << " path " << raw << " tier " << int(tier);
            hits += want >= 0;
        }
    }
    EXPECT_GT(hits, 2000u);
}

// Long patterns that differ from each other and from the paths in one byte somewhere, so that
// comparisons run deep, end in every place of a sixteen-byte block and cross block edges.
TEST(KernelPathIndex, LongNearMissesAgreeWithTheListScan) {
    std::mt19937 rng(19);
    auto below = [&](std::size_t n) { return rng() % n; };
    std::size_t hits = 0, misses = 0;
    for (int round = 0; round < 200; ++round) {
        const std::size_t length = 1 + below(round % 4 == 0 ? 1024 : 80);
        std::string base(length, 'x');
        for (auto& c : base) c = "/ab.x"[below(5)];
        Patterns p;
        for (std::int32_t k = 0; k < 12; ++k) {
            const auto kind = below(2) == 0 ? KernelPattern::Kind::prefix : KernelPattern::Kind::suffix;
            const std::size_t n = 1 + below(length);
            std::string text = kind == KernelPattern::Kind::prefix ? base.substr(0, n) : base.substr(length - n);
            if (below(4) != 0) text[below(n)] = "/ab.yz"[below(6)];  // mostly a near miss
            p.add(k, kind, text, 1);
        }
        const KernelPathIndex index(p.blob, p.list);
        for (int k = 0; k < 30; ++k) {
            std::string path = below(3) == 0 ? "/pre" + base : base + (below(2) == 0 ? "" : "/post");
            if (below(2) == 0) path[below(path.size())] = "/ab.xz"[below(6)];
            std::string raw = path;
            for (auto& c : raw) {
                if (c >= 'a' && c <= 'z' && below(2) == 0) c = static_cast<char>(c - 'a' + 'A');
                else if (c == '/' && below(2) == 0) c = '\\';
            }
            const auto any = [](std::int32_t) { return true; };
            const auto want = reference::firstPattern(p.blob, p.list, path, 1, any);
            ASSERT_EQ(index.firstPattern(raw.data(), raw.size(), 1), want) << "round " << round << " path " << raw;
            (want >= 0 ? hits : misses) += 1;
        }
    }
    EXPECT_GT(hits, 500u);
    EXPECT_GT(misses, 500u) << hits;
}

TEST(KernelPathIndex, EmptyIndexMatchesNothing) {
    const KernelPathIndex index;
    EXPECT_EQ(index.firstPattern("/a", 2, 1), -1);
    EXPECT_EQ(index.firstPattern("/a", 2, 1, [](std::int32_t) { return true; }), -1);
}

// The decoder builds the index with the set; the engine decides through it: the earliest rule
// whose pattern matches wins, whether it matches by prefix, by suffix or on the second path.
TEST(KernelPathIndex, DecoderBuildsItAndTheEngineDecidesByIt) {
    using velko::endpoint::testing::Json;
    const Json rules = Json::array({
        {{"id", "keys"}, {"act", "deny"}, {"ev", {"open", "rename"}}, {"suffixes", {".pem", "/id_rsa"}}},
        {{"id", "ssh"}, {"act", "deny"}, {"ev", {"open"}}, {"prefixes", {"/Users/Dev/.ssh/"}}},
        {{"id", "aws"}, {"act", "deny"}, {"ev", {"rename"}}, {"prefixes", {"/users/dev/.aws/"}}},
    });
    KernelPolicyFrameDecoder decoder([] { return std::optional<std::vector<std::uint8_t>>(std::vector<std::uint8_t>{'k'}); });
    const auto decoded = decoder.decodeBody(velko::endpoint::testing::policyBody(rules), 1'000);
    ASSERT_TRUE(decoded.ok());
    const auto set = decoded.value();
    ASSERT_EQ(set->pathIndex.patternCount(), set->patterns.size());

    TrackedPIDSet tracked(64);
    tracked.insert(100);
    KernelPolicyEngine engine(tracked, {1});
    engine.install(set);
    struct Case {
        KernelEvent event;
        const char* path;
        const char* second;
        std::int32_t rule;
    };
    const Case cases[] = {
        {KernelEvent::open, "/users/dev/.ssh/config", nullptr, 1},
        {KernelEvent::open, "/USERS/DEV/.SSH/ID_RSA", nullptr, 0},  // both match: the earlier rule
        {KernelEvent::open, "\\users\\dev\\.ssh\\known_hosts", nullptr, 1},
        {KernelEvent::rename, "/tmp/x", "/users/dev/.aws/credentials", 2},
        {KernelEvent::rename, "/users/dev/.ssh/config", nullptr, -1},  // ssh guards open only
        {KernelEvent::open, "/users/dev/notes.pem.txt", nullptr, -1},
    };
    for (const auto& c : cases) {
        const std::string second = c.second ? c.second : "";
        const auto d = engine.decide(c.event, c.path, std::strlen(c.path), c.second ? second.data() : nullptr, second.size(),
                                     100, 1, false, 2'000, 5'000'000'000, 0, 0, 0, 0);
        EXPECT_EQ(d.ruleIndex, c.rule) << c.path;
    }
}

// Raw path bytes are compared with pattern bytes sixteen at a time; the per-byte rule is the
// reference: every byte value, at every place in a block and in the tail, equal and one byte off.
TEST(KernelPathIndex, NormalisedComparisonAgreesWithThePerByteRule) {
    for (int b = 0; b < 256; ++b)
        ASSERT_EQ(static_cast<char>(kernelPatternByte(static_cast<char>(b))), reference::normalisedByte(static_cast<unsigned char>(b)))
            << "byte " << b;
    std::mt19937 rng(5);
    for (int round = 0; round < 4000; ++round) {
        const std::size_t len = 1 + rng() % 70;
        std::string raw(len, '\0');
        for (auto& c : raw) c = static_cast<char>(round < 256 ? (round + (&c - raw.data())) % 256 : rng() % 256);
        // Whole buffers sized to the range, so reading past either end would show.
        const std::string pattern = reference::normalised(raw);
        const std::vector<char> rawCopy(raw.begin(), raw.end()), patternCopy(pattern.begin(), pattern.end());
        ASSERT_TRUE(kernelNormalisedEqual(rawCopy.data(), patternCopy.data(), len)) << "round " << round;
        std::vector<char> off = patternCopy;
        const std::size_t at = rng() % len;
        off[at] = static_cast<char>(off[at] ^ (1 << (rng() % 8)));
        ASSERT_FALSE(kernelNormalisedEqual(rawCopy.data(), off.data(), len)) << "round " << round << " at " << at;
        ASSERT_TRUE(kernelNormalisedEqual(rawCopy.data(), off.data(), at)) << "round " << round << " at " << at;
    }
}
