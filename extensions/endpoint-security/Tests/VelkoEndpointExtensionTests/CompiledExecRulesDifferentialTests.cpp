// The exec matcher against the reference kept in support/ReferenceExecRules.hpp (the matcher as it
// was before its dense automaton, token prefilter and executable-word index), over random rules,
// targets and argument vectors: every answer, the truncation flag and the order of token reports
// must be the same.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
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

namespace {

// Every report of the reference's sparse walk over the line, byte by byte, sorted.
std::vector<std::uint16_t> sparseReports(const ReferenceAhoCorasick& sparse, std::string_view line) {
    std::vector<std::uint16_t> reports;
    std::int32_t state = 0;
    for (const char c : line) {
        state = sparse.step(state, static_cast<std::uint8_t>(c));
        sparse.forEachOutput(state, [&](std::uint16_t x) { reports.push_back(x); });
    }
    std::sort(reports.begin(), reports.end());
    return reports;
}

std::vector<std::uint16_t> scanReports(const AhoCorasick& ac, std::string_view line) {
    std::vector<std::uint16_t> reports;
    ac.scan(reinterpret_cast<const std::uint8_t*>(line.data()), line.size(), [&](std::uint16_t x) { reports.push_back(x); });
    std::sort(reports.begin(), reports.end());
    return reports;
}

using Words = std::vector<std::pair<std::string, std::uint16_t>>;

// The rules whose words the standard library's substring search finds in the line.
std::set<std::uint16_t> foundBySearch(const Words& words, std::string_view line) {
    std::set<std::uint16_t> found;
    for (const auto& [w, r] : words)
        if (!w.empty() && line.find(w) != std::string_view::npos) found.insert(r);
    return found;
}

// Where each word occurrence ends, by substring search.
std::set<std::size_t> endsBySearch(const Words& words, std::string_view line) {
    std::set<std::size_t> ends;
    for (const auto& [w, r] : words)
        for (auto at = w.empty() ? std::string_view::npos : line.find(w); at != std::string_view::npos; at = line.find(w, at + 1))
            ends.insert(at + w.size() - 1);
    return ends;
}

// Checks one word set on one line: the scan reports what the reference reports, each as often;
// the rules found are those that substring search finds; both sieves keep the same positions,
// among them every position where a word ends.
void expectSameScan(const Words& words, std::string_view line, const std::string& context) {
    const AhoCorasick ac(words);
    const ReferenceAhoCorasick sparse(words);
    const auto reports = scanReports(ac, line);
    ASSERT_EQ(reports, sparseReports(sparse, line)) << context;
    ASSERT_EQ(std::set<std::uint16_t>(reports.begin(), reports.end()), foundBySearch(words, line)) << context;
    const auto* text = reinterpret_cast<const std::uint8_t*>(line.data());
    const auto kept = ac.siftedEnds(text, line.size());
    ASSERT_EQ(kept, ac.siftedEnds(text, line.size(), false)) << context;
    if (!ac.sifts()) return;
    for (const auto end : endsBySearch(words, line))
        ASSERT_TRUE(std::binary_search(kept.begin(), kept.end(), end)) << context << ": a word ends at " << end;
}

}  // namespace

// Lines long enough to be sifted, over word sets that mix words of one and two bytes with longer
// ones that overlap and share their beginnings and ends; bytes of UTF-8 characters, whole and in
// pieces, bytes from 0x80 up and letters that differ only in case; words at the very start and
// the very end of the line.
TEST(CompiledExecRulesDifferential, SiftedScanMatchesTheSparseWalk) {
    Random r(31);
    const std::vector<std::string> atoms = {"a", "b", "-", "=", " ", "A", "\xc3\xa9" /* é */, "\xe6\x97\xa5" /* 日 */,
                                            "\xf0\x9f\x99\x82" /* 🙂 */, "\x80", "\xff", "--", "ab"};
    auto piece = [&](std::size_t maxAtoms, const std::vector<std::string>& from) {
        std::string s;
        for (std::size_t k = 1 + r.below(maxAtoms); k > 0; --k) s += r.pick(from);
        return s;
    };
    const std::size_t lengths[] = {32, 33, 63, 64, 65, 255, 256, 257, 1000, 4096};
    std::size_t sifted = 0;
    for (int round = 0; round < 600; ++round) {
        // A few atoms per round, so that words and lines share much.
        std::vector<std::string> alphabet;
        for (std::size_t k = 2 + r.below(4); k > 0; --k) alphabet.push_back(r.pick(atoms));
        Words words;
        const std::size_t count = 1 + r.below(round % 5 == 0 ? 300 : 12);
        for (std::size_t i = 0; i < count; ++i) {
            std::string w = piece(round % 3 == 0 ? 12 : 4, alphabet);
            // Words of one or two bytes, pieces of UTF-8 sequences among them.
            if (r.chance(25)) w.resize(1 + r.below(2));
            words.emplace_back(std::move(w), static_cast<std::uint16_t>(r.below(64)));
        }
        const std::size_t length = lengths[r.below(std::size(lengths))];
        std::string line;
        while (line.size() < length) line += piece(3, alphabet);
        line.resize(length);
        if (r.chance(40)) {
            const auto& w = r.pick(words).first;
            line.replace(0, std::min(w.size(), line.size()), w.substr(0, line.size()));
        }
        if (r.chance(40)) {
            const auto& w = r.pick(words).first;
            if (w.size() <= line.size()) line.replace(line.size() - w.size(), w.size(), w);
        }
        sifted += AhoCorasick(words).sifts();
        expectSameScan(words, line, "round " + std::to_string(round));
    }
    EXPECT_EQ(sifted, 600u);  // every set here has all its states in the dense table
}

// The paths of the sifted scan, one case each.
TEST(CompiledExecRulesDifferential, SiftedScanCases) {
    const std::string filler(300, '.');
    struct Case {
        const char* name;
        Words words;
        std::string line;
    };
    const std::vector<Case> cases = {
        {"empty line", {{"ab", 0}, {"a", 1}}, ""},
        {"line shorter than one sieve block", {{"ab", 0}, {"b", 1}}, "xxabxxb"},
        {"word at the very start", {{"--force", 0}}, "--force" + filler},
        {"word ending on the last byte", {{"--force", 0}}, filler + "--force"},
        {"one-byte word at position 0", {{"|", 0}, {"||", 1}}, "|" + filler},
        {"one-byte word on the last byte", {{"|", 0}, {"x|", 1}}, filler + "|"},
        {"two-byte word across a 32-byte block", {{"ab", 0}}, std::string(31, '.') + "ab" + filler},
        {"a word inside another of another pair", {{"ab", 0}, {"qqabcd", 1}}, filler + "qqabcd" + filler},
        {"the walk of a short word joins a longer one", {{"cd", 0}, {"abcd", 1}, {"d", 2}}, filler + "abcdcd" + filler},
        {"positions so dense the rest is walked whole", {{"a", 0}, {"aa", 1}, {"xyz", 2}}, std::string(3000, 'a') + "xyz"},
        {"words of one byte everywhere", {{".", 0}, {"..", 1}, {"+", 2}}, filler + "+" + filler},
        {"bytes from 0x80 up", {{"\xff\xfe", 0}, {"\x80", 1}}, filler + "\xff\xfe" + filler + "\x80"},
        {"a piece of a UTF-8 character", {{"\xf0\x9f", 0}, {"\x99\x82", 1}}, filler + "\xf0\x9f\x99\x82" + filler},
        {"case is kept", {{"--Force", 0}, {"--force", 1}}, filler + "--force" + filler},
        {"a long word among short ones", {{std::string(1024, 'k'), 0}, {"kk", 1}}, std::string(1500, 'k')},
    };
    for (const auto& c : cases) expectSameScan(c.words, c.line, c.name);

    // Where no word's last two bytes occur, the sieve keeps nothing.
    const AhoCorasick ac({{"--opt1-0=yes", 0}, {"--opt2-0=yes", 1}});
    const std::string misses = "--opt1-0=no --opt2-0=no --opt3-1=no --opt4-1=no --opt5-1=no --opt6-1=no";
    EXPECT_TRUE(ac.siftedEnds(reinterpret_cast<const std::uint8_t*>(misses.data()), misses.size()).empty());
    EXPECT_TRUE(ac.siftedEnds(reinterpret_cast<const std::uint8_t*>(misses.data()), misses.size(), false).empty());
}

// 512 word rules for one program over argument lines of about 4 KiB, as a policy can carry them:
// every answer and the truncation flag as the reference gives them.
TEST(CompiledExecRulesDifferential, FiveHundredTwelveWordRulesOverLongLines) {
    Random r(37);
    const std::vector<std::string> pieces = {"--opt", "-", "=", "yes", "no", "push", "--force", "-f", "F", "rm",
                                             "-rf", "/", "\xc3\xa9", " ", "x", "1", "2"};
    std::vector<std::string> withoutYes = pieces;
    std::erase(withoutYes, "yes");
    auto text = [&](std::size_t maxPieces, const std::vector<std::string>& from) {
        std::string s;
        for (std::size_t k = 1 + r.below(maxPieces); k > 0; --k) s += r.pick(from);
        return s;
    };
    std::size_t matched = 0, unmatched = 0;
    for (int round = 0; round < 20; ++round) {
        std::vector<ExecRuleSpec> specs;
        for (std::size_t i = 0; i < 512; ++i) {
            // Half the rounds with words that end as no argument piece does, as near misses.
            std::string word = text(4, pieces) + (round % 2 ? "=yes" : "");
            if (round % 2 == 0 && r.chance(5)) word.resize(1 + r.below(2));
            specs.push_back(velko::endpoint::testing::execRule("w" + std::to_string(i), {"git"}, {word}));
        }
        const CompiledExecRules rules(specs);
        const ReferenceExecRules reference(specs);
        for (int k = 0; k < 40; ++k) {
            std::vector<std::optional<std::string>> args{"git"};
            std::size_t total = 0;
            const std::size_t want = k % 4 == 0 ? 4200 : 3000 + r.below(1100);
            while (total < want) {
                std::string a = text(5, round % 2 ? withoutYes : pieces);
                total += a.size() + 1;
                args.emplace_back(std::move(a));
            }
            // Now and then one of the words at the very start or the very end of the line.
            if (r.chance(30)) args[1] = r.pick(specs).argv[0] + *args[1];
            if (r.chance(30)) args.back() = *args.back() + r.pick(specs).argv[0];
            const VectorArgv argv(args);
            bool got = false, wanted = false;
            const auto m = rules.firstMatch(velko::endpoint::testing::targetAt("/usr/bin/git"), argv, 0, got);
            ASSERT_EQ(m, reference.firstMatch(velko::endpoint::testing::targetAt("/usr/bin/git"), argv, 0, wanted))
                << "round " << round << " line " << k;
            ASSERT_EQ(got, wanted) << "round " << round << " line " << k;
            (m >= 0 ? matched : unmatched) += 1;
        }
    }
    EXPECT_GT(matched, 100u);
    EXPECT_GT(unmatched, 100u);
}
