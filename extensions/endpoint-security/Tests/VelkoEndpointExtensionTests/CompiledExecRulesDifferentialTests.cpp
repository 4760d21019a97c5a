// The exec matcher against the reference kept in support/ReferenceExecRules.hpp (the matcher as it
// was before its dense automaton, token prefilter and executable-word index), over random rules,
// targets and argument vectors: every answer, the truncation flag and the order of token reports
// must be the same.
#include <gtest/gtest.h>

#include <random>
#include <sstream>

#include "CompiledExecRules.hpp"
#include "support/ExecTestSupport.hpp"
#include "support/ReferenceExecRules.hpp"

using namespace velko::endpoint;
using velko::endpoint::testing::VectorArgv;
using velko::endpoint::testing::reference::ReferenceAhoCorasick;
using velko::endpoint::testing::reference::ReferenceExecRules;

namespace {

class Random {
public:
    explicit Random(std::uint32_t seed) : rng_(seed) {}
    std::size_t below(std::size_t n) { return n == 0 ? 0 : rng_() % n; }
    bool chance(std::size_t percent) { return below(100) < percent; }
    std::string text(const std::string& alphabet, std::size_t maxLen, std::size_t minLen = 0) {
        std::string s;
        const std::size_t n = minLen + below(maxLen - minLen + 1);
        for (std::size_t i = 0; i < n; ++i) s += alphabet[below(alphabet.size())];
        return s;
    }
    template <typename T>
    const T& pick(const std::vector<T>& from) { return from[below(from.size())]; }

private:
    std::mt19937 rng_;
};

const std::vector<std::string> kPaths = {"/usr/bin/git", "/bin/git", "git", "/usr/bin/curl", "/opt/x/curl", "curl",
                                         "/usr/bin/python3", "/bin/sh", "/usr/bin/env", "/tmp/x.py", "/tmp/a/b",
                                         "a/b", "/usr/bin/", "/", "/usr/bin/pyth", "x.py"};
const std::vector<std::string> kBins = {"git", "/usr/bin/git", "curl", "/opt/x/curl", "x.py", "/tmp/x.py", "b",
                                        "a/b", "/tmp/a/b", "sh", "python3", "nothing", "/"};
const std::vector<std::string> kSigning = {"com.a", "com.b", "com.apple.curl"};
const std::vector<std::string> kTeams = {"T1", "T2"};
const std::string kArgAlphabet = "ab-=/ .";
const std::string kTokenAlphabet = "ab-=/.*?\\";

std::array<std::uint8_t, 20> hashOf(std::uint8_t b) {
    std::array<std::uint8_t, 20> h{};
    h.fill(b);
    return h;
}

ExecRuleSpec randomRule(Random& r, std::size_t index) {
    ExecRuleSpec spec;
    spec.id = "r" + std::to_string(index);
    spec.act = r.chance(50) ? ExecRuleSpec::Act::deny : ExecRuleSpec::Act::denyGrant;
    spec.tiers = static_cast<std::uint8_t>(r.chance(40) ? 0 : r.below(8));
    for (std::size_t k = r.below(3); k > 0; --k) spec.bins.push_back(r.pick(kBins));
    if (r.chance(10)) spec.bins.push_back("");
    if (r.chance(40))
        for (std::size_t k = 1 + r.below(3); k > 0; --k) spec.argv.push_back(r.text(kArgAlphabet, 6, 1));
    if (r.chance(50))
        for (std::size_t k = 1 + r.below(3); k > 0; --k) spec.tokens.push_back(r.text(kTokenAlphabet, 7));
    if (r.chance(20)) {
        for (std::size_t k = 1 + r.below(2); k > 0; --k) {
            switch (r.below(3)) {
                case 0: spec.identities.push_back(ExecIdentitySpec::team(r.pick(kSigning), r.pick(kTeams))); break;
                case 1: spec.identities.push_back(ExecIdentitySpec::platform(r.pick(kSigning))); break;
                default: spec.identities.push_back(ExecIdentitySpec::cdhash(hashOf(static_cast<std::uint8_t>(1 + r.below(2))))); break;
            }
        }
    }
    return spec;
}

struct Exec {
    std::string path, script, signing, team;
    bool platform = false;
    std::array<std::uint8_t, 20> hash{};
    bool hasHash = false;
    std::vector<std::optional<std::string>> args;

    ExecTarget target() const {
        ExecTarget t;
        if (!path.empty()) t.path = path;
        if (!script.empty()) t.scriptPath = script;
        if (!signing.empty()) t.signingID = signing;
        if (!team.empty()) t.teamID = team;
        t.isPlatformBinary = platform;
        t.cdhash = hasHash ? hash.data() : nullptr;
        return t;
    }
    std::string describe() const {
        std::ostringstream out;
        out << "path '" << path << "' script '" << script << "' args";
        for (const auto& a : args) out << " [" << (a ? *a : std::string("<absent>")) << "]";
        return out.str();
    }
};

Exec randomExec(Random& r) {
    Exec e;
    if (r.chance(90)) e.path = r.pick(kPaths);
    if (r.chance(15)) e.script = r.pick(kPaths);
    if (r.chance(25)) e.signing = r.pick(kSigning);
    if (r.chance(20)) e.team = r.pick(kTeams);
    e.platform = r.chance(20);
    if (r.chance(15)) {
        e.hash = hashOf(static_cast<std::uint8_t>(1 + r.below(2)));
        e.hasHash = true;
    }
    const std::size_t argc = r.below(9);
    for (std::size_t j = 0; j < argc; ++j) {
        if (r.chance(8)) e.args.emplace_back(std::nullopt);
        else if (j == 1 && r.chance(20)) e.args.emplace_back(r.pick(kPaths));
        else e.args.emplace_back(r.text(kArgAlphabet + "*?\\", 9));
    }
    // Now and then a vector around the 4096-byte line, to reach every truncation path.
    if (r.chance(10)) {
        const std::size_t at = 1 + r.below(3);
        while (e.args.size() <= at) e.args.emplace_back("a");
        e.args[at] = std::string(4080 + r.below(40), 'a') + r.text(kArgAlphabet, 8);
        if (r.chance(50)) e.args.emplace_back(r.text(kArgAlphabet, 6));
    }
    return e;
}

std::vector<std::uint16_t> tokenReports(const CompiledExecRules& rules, const VectorArgv& argv, bool& truncated) {
    std::vector<std::uint16_t> hits;
    rules.scanTokens(argv, truncated, [&](std::uint16_t r) { hits.push_back(r); });
    return hits;
}

std::vector<std::uint16_t> tokenReports(const ReferenceExecRules& rules, const VectorArgv& argv, bool& truncated) {
    std::vector<std::uint16_t> hits;
    rules.scanTokens(argv, truncated, [&](std::uint16_t r) { hits.push_back(r); });
    return hits;
}

}  // namespace

TEST(CompiledExecRulesDifferential, EveryAnswerMatchesTheReference) {
    Random r(19);
    std::size_t matched = 0, truncatedSeen = 0, tokenHits = 0;
    for (int round = 0; round < 1500; ++round) {
        std::vector<ExecRuleSpec> specs;
        const std::size_t count = r.below(round % 10 == 0 ? 150 : 12);
        for (std::size_t i = 0; i < count; ++i) specs.push_back(randomRule(r, i));
        const CompiledExecRules rules(specs);
        const ReferenceExecRules reference(specs);
        for (int k = 0; k < 25; ++k) {
            const Exec e = randomExec(r);
            const VectorArgv argv(e.args);
            const auto target = e.target();
            const auto tier = static_cast<std::uint8_t>(r.chance(10) ? r.below(256) : r.below(8));
            for (const bool already : {false, true}) {
                bool got = already, want = already;
                const auto m = rules.firstMatch(target, argv, tier, got);
                ASSERT_EQ(m, reference.firstMatch(target, argv, tier, want)) << "round " << round << " " << e.describe();
                ASSERT_EQ(got, want) << "truncation, round " << round << " " << e.describe();
                matched += m >= 0;
                truncatedSeen += got && !already;
            }
            ASSERT_EQ(rules.firstIdentityOnlyMatch(target, tier), reference.firstIdentityOnlyMatch(target, tier))
                << "round " << round;
            ASSERT_EQ(rules.anyBinMatches(target), reference.anyBinMatches(target)) << "round " << round << " " << e.describe();
            bool got = false, want = false;
            const auto hits = tokenReports(rules, argv, got);
            ASSERT_EQ(hits, tokenReports(reference, argv, want)) << "round " << round << " " << e.describe();
            ASSERT_EQ(got, want) << "round " << round;
            tokenHits += hits.size();
        }
    }
    // The random walk reaches matches, truncations and token hits alike.
    EXPECT_GT(matched, 3000u);
    EXPECT_GT(truncatedSeen, 1000u);
    EXPECT_GT(tokenHits, 3000u);
}

// Many glob tokens over realistic argument vectors: the prefilter must not lose a token whose
// pieces repeat, overlap or occur out of order.
TEST(CompiledExecRulesDifferential, ManyGlobTokens) {
    Random r(23);
    const std::vector<std::string> pieces = {"push", "--force", "-f", "origin", "main", "rm", "-rf", "/", "..", "x", "secret"};
    for (int round = 0; round < 40; ++round) {
        std::vector<ExecRuleSpec> specs;
        for (std::size_t i = 0; i < 256; ++i) {
            ExecRuleSpec spec = velko::endpoint::testing::execRule("g" + std::to_string(i), {"git"});
            std::string token = r.chance(50) ? "*" : "";
            for (std::size_t k = 1 + r.below(3); k > 0; --k) token += r.pick(pieces) + (r.chance(70) ? "*" : "?");
            spec.tokens = {token};
            specs.push_back(std::move(spec));
        }
        const CompiledExecRules rules(specs);
        const ReferenceExecRules reference(specs);
        for (int k = 0; k < 50; ++k) {
            std::vector<std::optional<std::string>> args{"git"};
            for (std::size_t j = r.below(12); j > 0; --j) {
                std::string a;
                for (std::size_t p = 1 + r.below(4); p > 0; --p) a += r.pick(pieces) + r.text("ab-", 2);
                args.emplace_back(std::move(a));
            }
            const VectorArgv argv(args);
            bool got = false, want = false;
            ASSERT_EQ(tokenReports(rules, argv, got), tokenReports(reference, argv, want));
            got = want = false;
            ASSERT_EQ(rules.firstMatch(velko::endpoint::testing::targetAt("/usr/bin/git"), argv, 0, got),
                      reference.firstMatch(velko::endpoint::testing::targetAt("/usr/bin/git"), argv, 0, want));
        }
    }
}

// Tokens beyond the 16-bit numbering of the anchor automaton are tried on every argument
// instead, with the same answers.
TEST(CompiledExecRulesDifferential, TokensBeyondTheAnchorIndex) {
    std::vector<ExecRuleSpec> specs;
    for (int t = 0; t < 300; ++t) {
        std::vector<std::string> tokens;
        for (int k = 0; k < 230; ++k) tokens.push_back(std::to_string(t) + "." + std::to_string(k) + "*");
        specs.push_back(velko::endpoint::testing::execRule("t" + std::to_string(t), {"tool"}, {}, tokens));
    }
    const CompiledExecRules rules(specs);
    const ReferenceExecRules reference(specs);
    for (int t : {0, 1, 150, 284, 285, 299}) {
        const VectorArgv argv{"tool", std::to_string(t) + ".0-", std::to_string(t) + ".229", "x" + std::to_string(t) + ".5"};
        bool got = false, want = false;
        ASSERT_EQ(tokenReports(rules, argv, got), tokenReports(reference, argv, want)) << t;
        got = want = false;
        ASSERT_EQ(rules.firstMatch(velko::endpoint::testing::targetAt("/bin/tool"), argv, 0, got),
                  reference.firstMatch(velko::endpoint::testing::targetAt("/bin/tool"), argv, 0, want));
    }
    bool truncated = false;
    EXPECT_EQ(rules.firstMatch(velko::endpoint::testing::targetAt("/bin/tool"), VectorArgv{"tool", "299.229-"}, 0, truncated), 299);
}

// The dense table, with every budget from only the root's row upwards, reports the same words as
// the sparse walk.
TEST(CompiledExecRulesDifferential, DenseAutomatonMatchesTheSparseWalk) {
    Random r(29);
    for (int round = 0; round < 300; ++round) {
        const std::string alphabet = round % 3 == 0 ? "ab" : "abc -";
        std::vector<std::pair<std::string, std::uint16_t>> patterns;
        for (std::size_t i = 1 + r.below(40); i > 0; --i)
            patterns.emplace_back(r.text(alphabet, 8), static_cast<std::uint16_t>(r.below(20)));
        const ReferenceAhoCorasick sparse(patterns);
        for (const std::size_t budget : {std::size_t{0}, std::size_t{7}, std::size_t{40}, std::size_t{200},
                                         AhoCorasick::kDefaultDenseEntries}) {
            const AhoCorasick ac(patterns, budget);
            ASSERT_EQ(ac.stateCount, sparse.stateCount);
            if (budget == AhoCorasick::kDefaultDenseEntries) {
                ASSERT_EQ(ac.denseRows(), static_cast<std::size_t>(ac.stateCount));
            }
            for (int l = 0; l < 10; ++l) {
                // Long lines as well, which the scan walks in four stretches side by side.
                const auto line = r.text(alphabet + "xyz", l % 2 ? 80 : 3000);
                std::vector<std::uint16_t> want, got;
                std::int32_t state = 0;
                for (const char c : line) {
                    state = sparse.step(state, static_cast<std::uint8_t>(c));
                    sparse.forEachOutput(state, [&](std::uint16_t x) { want.push_back(x); });
                }
                ac.scan(reinterpret_cast<const std::uint8_t*>(line.data()), line.size(),
                        [&](std::uint16_t x) { got.push_back(x); });
                std::sort(got.begin(), got.end());
                std::sort(want.begin(), want.end());
                ASSERT_EQ(got, want) << "round " << round << " budget " << budget << " line '" << line << "'";
            }
        }
    }
}
