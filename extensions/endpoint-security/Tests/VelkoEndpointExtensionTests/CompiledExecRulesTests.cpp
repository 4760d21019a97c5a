#include "CompiledExecRules.hpp"

#include <fnmatch.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>

#include "support/ExecTestSupport.hpp"

using namespace velko::endpoint;
using velko::endpoint::testing::execRule;
using velko::endpoint::testing::numbered;
using velko::endpoint::testing::targetAt;
using velko::endpoint::testing::VectorArgv;

namespace {

bool tokenMatches(std::string_view token, std::string_view argument) {
    const auto c = ExecTokenGlob::compile(token);
    return ExecTokenGlob::matches(c.meta.data(), c.byte.data(), c.meta.size(), argument);
}

std::int32_t matchOf(const CompiledExecRules& rules, const ExecTarget& target, const VectorArgv& argv,
                     std::uint8_t tier = 0) {
    bool truncated = false;
    return rules.firstMatch(target, argv, tier, truncated);
}

std::set<std::uint16_t> automatonHits(const AhoCorasick& ac, std::string_view line) {
    std::set<std::uint16_t> hits;
    std::int32_t state = 0;
    for (const char c : line) {
        state = ac.step(state, static_cast<std::uint8_t>(c));
        ac.forEachOutput(state, [&](std::uint16_t r) { hits.insert(r); });
    }
    return hits;
}

}  // namespace

TEST(ExecTokenGlob, CompilesEscapesAndWildcards) {
    struct Case {
        std::string token;
        std::vector<std::uint8_t> meta;
        std::string bytes;
    };
    const std::vector<Case> cases = {
        {"a*b", {0, '*', 0}, std::string("a\0b", 3)},
        {"\\*", {0}, "*"},
        {"\\?x", {0, 0}, "?x"},
        {"a\\b", {0, 0, 0}, "a\\b"},
        {"x\\", {0, 0}, "x\\"},
        {"?", {'?'}, std::string("\0", 1)},
    };
    for (const auto& c : cases) {
        const auto compiled = ExecTokenGlob::compile(c.token);
        EXPECT_EQ(compiled.meta, c.meta) << c.token;
        EXPECT_EQ(std::string(compiled.byte.begin(), compiled.byte.end()), c.bytes) << c.token;
    }
}

TEST(ExecTokenGlob, MatchTable) {
    struct Case {
        const char* token;
        const char* argument;
        bool match;
    };
    const Case cases[] = {
        {"\\*", "*", true},         {"\\*", "x", false},          {"\\*", "**", false},
        {"a\\b", "a\\b", true},     {"a\\b", "ab", false},        {"*", "x", true},
        {"*", "anything at all", true},
        {"git*push", "git-force-push", true},                       {"git*push", "push", false},
        {"?", "a", true},           {"?", "ab", false},           {"a*", "a", true},
        {"*a*b*", "xxaxxbxx", true}, {"*a*b*", "xxbxxaxx", false}, {"a*a*a", "aaaa", true},
        {"--force", "--force", true}, {"--force", "--forced", false},
    };
    for (const auto& c : cases) EXPECT_EQ(tokenMatches(c.token, c.argument), c.match) << c.token << " vs " << c.argument;
}

// Without brackets and without backslashes before ordinary bytes, the token glob and the C
// library's fnmatch (no flags) must agree on every pattern and argument.
TEST(ExecTokenGlob, AgreesWithFnmatch) {
    std::mt19937 rng(7);
    const std::string alphabet = "ab/.-";
    auto randomText = [&](std::size_t maxLen, bool pattern) {
        std::string s;
        const std::size_t n = rng() % (maxLen + 1);
        for (std::size_t i = 0; i < n; ++i) {
            const auto r = rng() % 10;
            if (pattern && r == 0) s += '*';
            else if (pattern && r == 1) s += '?';
            else if (pattern && r == 2) s += (rng() % 2) ? "\\*" : "\\?";
            else if (!pattern && r == 0) s += (rng() % 2) ? '*' : '?';
            else s += alphabet[rng() % alphabet.size()];
        }
        return s;
    };
    int matched = 0;
    for (int i = 0; i < 20000; ++i) {
        const auto pattern = randomText(8, true);
        const auto text = randomText(10, false);
        if (text.empty()) continue;
        const bool expected = fnmatch(pattern.c_str(), text.c_str(), 0) == 0;
        matched += expected;
        ASSERT_EQ(tokenMatches(pattern, text), expected) << "pattern '" << pattern << "' text '" << text << "'";
    }
    EXPECT_GT(matched, 200);  // the random walk reaches both outcomes
}

TEST(AhoCorasick, DictionaryLinkReportsSuffixWords) {
    const AhoCorasick ac({{"ab", 0}, {"b", 1}});
    EXPECT_EQ(automatonHits(ac, "xab"), (std::set<std::uint16_t>{0, 1}));
    // State for "ab" has no own output for rule 1: it is found through the dictionary link.
    const auto a = ac.rootNext['a'];
    const auto ab = ac.step(a, 'b');
    EXPECT_EQ(ac.outCount[static_cast<std::size_t>(ab)], 1);
    EXPECT_EQ(ac.dictLink[static_cast<std::size_t>(ab)], ac.rootNext['b']);
}

TEST(AhoCorasick, FlattenedLayout) {
    const AhoCorasick ac({{"cb", 0}, {"ca", 1}, {"", 2}, {"ca", 1}, {"ca", 3}});
    ASSERT_EQ(ac.stateCount, 4);  // root, c, cb, ca
    const auto c = ac.rootNext['c'];
    EXPECT_EQ(c, 1);
    // Edges of "c" are sorted by byte although "b" was created first.
    const auto start = static_cast<std::size_t>(ac.edgeStart[1]);
    ASSERT_EQ(ac.edgeCount[1], 2);
    EXPECT_EQ(ac.edgeByte[start], 'a');
    EXPECT_EQ(ac.edgeByte[start + 1], 'b');
    // "ca" holds rule 1 once and then rule 3; the empty pattern is skipped.
    const auto ca = ac.edgeTarget[start];
    EXPECT_EQ(ac.outCount[static_cast<std::size_t>(ca)], 2);
    EXPECT_EQ(ac.outRule[static_cast<std::size_t>(ac.outStart[static_cast<std::size_t>(ca)])], 1);
    EXPECT_EQ(ac.outRule[static_cast<std::size_t>(ac.outStart[static_cast<std::size_t>(ca)]) + 1], 3);
    EXPECT_EQ(ac.dictLink[0], -1);
    EXPECT_EQ(ac.fail[1], 0);
}

// The automaton must report exactly the words that a naive substring search finds, over small
// alphabets that make overlaps, shared prefixes and chains of dictionary links common.
TEST(AhoCorasick, AgreesWithNaiveSearch) {
    std::mt19937 rng(11);
    for (int round = 0; round < 400; ++round) {
        const std::string alphabet = round % 2 ? "ab" : "abc ";
        auto word = [&](std::size_t maxLen) {
            std::string s;
            const std::size_t n = 1 + rng() % maxLen;
            for (std::size_t i = 0; i < n; ++i) s += alphabet[rng() % alphabet.size()];
            return s;
        };
        std::vector<std::pair<std::string, std::uint16_t>> patterns;
        const std::size_t count = 1 + rng() % 30;
        for (std::size_t i = 0; i < count; ++i) patterns.emplace_back(word(6), static_cast<std::uint16_t>(rng() % 12));
        const AhoCorasick ac(patterns);
        for (int l = 0; l < 20; ++l) {
            const auto line = word(60);
            std::set<std::uint16_t> naive;
            for (const auto& [w, r] : patterns)
                if (line.find(w) != std::string::npos) naive.insert(r);
            ASSERT_EQ(automatonHits(ac, line), naive) << "line '" << line << "' round " << round;
        }
    }
}

TEST(CompiledExecRules, CompilationLayout) {
    std::array<std::uint8_t, 20> hash{};
    hash[0] = 0xab;
    const CompiledExecRules rules({
        execRule("r0", {"/usr/bin/curl", "wget"}, {"push"}, {}, 2),
        execRule("r1", {}, {}, {"a*b", "c"}, 0,
                 {ExecIdentitySpec::team("com.x", "TEAM"), ExecIdentitySpec::platform("com.apple.ls"),
                  ExecIdentitySpec::cdhash(hash)}),
        execRule("r2", {"x"}, {}, {}, 7, {ExecIdentitySpec::platform("p")}, ExecRuleSpec::Act::denyGrant),
    });
    EXPECT_EQ(rules.ruleIDs(), (std::vector<std::string>{"r0", "r1", "r2"}));
    ASSERT_EQ(rules.bins().size(), 3u);
    EXPECT_TRUE(rules.bins()[0].absolute);
    EXPECT_FALSE(rules.bins()[1].absolute);
    EXPECT_EQ(rules.bins()[1].offset, 13);
    const auto& pins = rules.pins();
    ASSERT_EQ(pins.size(), 4u);
    EXPECT_EQ(pins[0].kind, 0);
    EXPECT_EQ(pins[0].sigOffset, 17);
    EXPECT_EQ(pins[0].teamOffset, 22);
    EXPECT_EQ(pins[0].teamLength, 4);
    EXPECT_EQ(pins[1].kind, 1);
    EXPECT_EQ(pins[1].teamLength, 0);
    EXPECT_EQ(pins[2].kind, 2);
    EXPECT_EQ(pins[2].sigLength, 20);
    EXPECT_EQ(rules.blob()[static_cast<std::size_t>(pins[2].sigOffset)], 0xab);
    ASSERT_EQ(rules.toks().size(), 2u);
    EXPECT_FALSE(rules.toks()[0].literal);
    EXPECT_TRUE(rules.toks()[1].literal);
    EXPECT_EQ(rules.toks()[1].elemStart, 3);
    EXPECT_TRUE(rules.metas()[0].hasArgv);
    EXPECT_FALSE(rules.metas()[1].identityOnlyBlock);  // has tokens
    EXPECT_FALSE(rules.metas()[2].identityOnlyBlock);  // deny_grant
    EXPECT_EQ(rules.metas()[2].act, 1);
    EXPECT_TRUE(rules.anyArgv());
    EXPECT_TRUE(rules.anyTokens());
    EXPECT_FALSE(rules.anyIdentityOnlyBlock());
    EXPECT_EQ(rules.patternCount(), 10);
    EXPECT_EQ(rules.specs().size(), 3u);
}

TEST(CompiledExecRules, ExecutableWords) {
    const CompiledExecRules rules({execRule("abs", {"/usr/bin/curl"}), execRule("base", {"curl"})});
    struct Case {
        const char* path;
        std::int32_t expected;
    };
    const Case cases[] = {
        {"/usr/bin/curl", 0},       {"/opt/homebrew/bin/curl", 1}, {"curl", 1},
        {"/usr/bin/curl-config", -1}, {"/usr/bin/curl/", -1},       {"/USR/BIN/CURL", -1},
    };
    const VectorArgv argv{"argv0"};
    for (const auto& c : cases) EXPECT_EQ(matchOf(rules, targetAt(c.path), argv), c.expected) << c.path;
    EXPECT_EQ(rules.anyBinMatches(targetAt("/x/curl")), 1);
    ExecTarget script = targetAt("/bin/sh");
    script.scriptPath = "/tmp/curl";
    EXPECT_EQ(rules.anyBinMatches(script), 1);
    EXPECT_EQ(rules.anyBinMatches(targetAt("/bin/ls")), -1);
}

TEST(CompiledExecRules, InterpreterArgumentIsACandidate) {
    const CompiledExecRules rules({execRule("script", {"x.py"})});
    const VectorArgv argv{"python3", "/tmp/x.py"};
    EXPECT_EQ(matchOf(rules, targetAt("/usr/bin/python3"), argv), 0);
    EXPECT_EQ(matchOf(rules, targetAt("/usr/bin/python"), argv), 0);
    EXPECT_EQ(matchOf(rules, targetAt("/usr/bin/pyth"), argv), -1);
    EXPECT_EQ(matchOf(rules, targetAt("/usr/bin/vim"), argv), -1);
    // anyBinMatches never looks at the interpreter argument.
    EXPECT_EQ(rules.anyBinMatches(targetAt("/usr/bin/python3")), -1);
    // The script path of the event is a candidate too.
    ExecTarget t = targetAt("/usr/bin/vim");
    t.scriptPath = "/tmp/x.py";
    EXPECT_EQ(matchOf(rules, t, VectorArgv{"vim"}), 0);
}

TEST(CompiledExecRules, Identities) {
    std::array<std::uint8_t, 20> hash{};
    hash.fill(0x11);
    std::array<std::uint8_t, 20> other{};
    other.fill(0x22);
    const CompiledExecRules rules({
        execRule("team", {"never-this-name"}, {}, {}, 0, {ExecIdentitySpec::team("com.acme.tool", "ACME")}),
        execRule("platform", {}, {}, {}, 0, {ExecIdentitySpec::platform("com.apple.curl")}),
        execRule("hash", {}, {}, {}, 0, {ExecIdentitySpec::cdhash(hash)}),
        execRule("neither", {}),
    });
    struct Case {
        const char* name;
        ExecTarget target;
        std::int32_t expected;
    };
    auto t = [](const char* sig, const char* team, bool platform, const std::uint8_t* cd) {
        ExecTarget x = targetAt("/any/where");
        if (sig) x.signingID = sig;
        if (team) x.teamID = team;
        x.isPlatformBinary = platform;
        x.cdhash = cd;
        return x;
    };
    const std::vector<Case> cases = {
        {"team identity whatever the path", t("com.acme.tool", "ACME", false, nullptr), 0},
        {"team differs", t("com.acme.tool", "ACMF", false, nullptr), -1},
        {"team missing", t("com.acme.tool", nullptr, false, nullptr), -1},
        {"signing id prefix only", t("com.acme.too", "ACME", false, nullptr), -1},
        {"platform binary", t("com.apple.curl", nullptr, true, nullptr), 1},
        {"same id, not platform", t("com.apple.curl", nullptr, false, nullptr), -1},
        {"cdhash", t(nullptr, nullptr, false, hash.data()), 2},
        {"other cdhash", t(nullptr, nullptr, false, other.data()), -1},
        {"nothing", t(nullptr, nullptr, false, nullptr), -1},
    };
    for (const auto& c : cases) EXPECT_EQ(matchOf(rules, c.target, VectorArgv{"a0"}), c.expected) << c.name;
    // An identity-only block is found on the cheap path as well.
    EXPECT_TRUE(rules.anyIdentityOnlyBlock());
    EXPECT_EQ(rules.firstIdentityOnlyMatch(t("com.apple.curl", nullptr, true, nullptr), 1), 1);
    EXPECT_EQ(rules.firstIdentityOnlyMatch(targetAt("/x/never-this-name"), 1), -1);
}

TEST(CompiledExecRules, ArgumentWordsAndTokens) {
    const CompiledExecRules rules({
        execRule("token", {"git"}, {}, {"git*push"}),
        execRule("word", {"git"}, {"push --force"}),
        execRule("both", {"rm"}, {"-rf"}, {"/"}),
    });
    struct Case {
        const char* name;
        const char* path;
        VectorArgv argv;
        std::int32_t expected;
    };
    const std::vector<Case> cases = {
        {"token on one argument", "/usr/bin/git", {"git", "git-force-push"}, 0},
        {"token does not span arguments, word does", "/usr/bin/git", {"git", "push", "--force"}, 1},
        {"word across arguments only with the space", "/usr/bin/git", {"git", "push--force"}, -1},
        {"both needed: word and token", "/bin/rm", {"rm", "-rf", "/"}, 2},
        {"token missing", "/bin/rm", {"rm", "-rf", "/tmp"}, -1},
        {"word missing", "/bin/rm", {"rm", "-r", "/"}, -1},
        {"argument 0 is not searched", "/usr/bin/git", {"push --force"}, -1},
        {"absent arguments are skipped but keep their space", "/usr/bin/git", {"git", "push", std::nullopt, "x"}, -1},
    };
    for (const auto& c : cases) EXPECT_EQ(matchOf(rules, targetAt(c.path), c.argv), c.expected) << c.name;
    // An absent argument still contributes its separating space to the line.
    const CompiledExecRules spaced({execRule("w", {"git"}, {"push  x"})});
    EXPECT_EQ(matchOf(spaced, targetAt("/usr/bin/git"), VectorArgv{"git", "push", std::nullopt, "x"}), 0);

    std::vector<std::uint16_t> hits;
    bool truncated = false;
    rules.scanTokens(VectorArgv{"git", "git-x-push", "/"}, truncated, [&](std::uint16_t r) { hits.push_back(r); });
    EXPECT_EQ(hits, (std::vector<std::uint16_t>{0, 2}));
    EXPECT_FALSE(truncated);
}

TEST(CompiledExecRules, TokenOfOneAsteriskNeedsAnArgument) {
    const CompiledExecRules rules({execRule("any", {"tool"}, {}, {"*"})});
    EXPECT_EQ(matchOf(rules, targetAt("/bin/tool"), VectorArgv{"tool", "x"}), 0);
    EXPECT_EQ(matchOf(rules, targetAt("/bin/tool"), VectorArgv{"tool", ""}), -1);
    EXPECT_EQ(matchOf(rules, targetAt("/bin/tool"), VectorArgv{"tool", std::nullopt}), -1);
    EXPECT_EQ(matchOf(rules, targetAt("/bin/tool"), VectorArgv{"tool"}), -1);
}

TEST(CompiledExecRules, TiersAndPolicyOrder) {
    const CompiledExecRules rules({
        execRule("t2", {"curl"}, {}, {}, 2),
        execRule("all7", {"curl"}, {}, {}, 7, {}, ExecRuleSpec::Act::denyGrant),
        execRule("zero", {"curl"}, {}, {}, 0),
    });
    const VectorArgv argv{"curl"};
    struct Case {
        std::uint8_t tier;
        std::int32_t expected;
    };
    const Case cases[] = {{2, 0}, {3, 0}, {1, 1}, {4, 1}, {128, 1}, {0, 1}};
    for (const auto& c : cases) EXPECT_EQ(matchOf(rules, targetAt("/usr/bin/curl"), argv, c.tier), c.expected) << int(c.tier);
    const CompiledExecRules only2({execRule("t2", {"curl"}, {}, {}, 2), execRule("t4", {"curl"}, {}, {}, 4)});
    EXPECT_EQ(matchOf(only2, targetAt("/usr/bin/curl"), argv, 1), -1);
    EXPECT_EQ(matchOf(only2, targetAt("/usr/bin/curl"), argv, 4), 1);
    EXPECT_EQ(matchOf(CompiledExecRules({}), targetAt("/usr/bin/curl"), argv), -1);
}

TEST(CompiledExecRules, Truncation) {
    const std::string long5000(5000, 'a');
    const std::string tail = std::string(4095, 'b') + "needle";  // the word lies past byte 4096
    const CompiledExecRules words({execRule("w", {"tool"}, {"aaaa"}), execRule("late", {"tool"}, {"needle"})});
    const CompiledExecRules tokens({execRule("t", {"tool"}, {}, {"a*"})});
    const CompiledExecRules plain({execRule("p", {"tool"})});
    struct Case {
        const char* name;
        const CompiledExecRules* rules;
        VectorArgv argv;
        std::int32_t expected;
        bool truncated;
    };
    const std::vector<Case> cases = {
        {"words searched in the first 4096 bytes", &words, {"tool", long5000}, 0, true},
        {"word beyond the cut is not seen", &words, {"tool", tail}, -1, true},
        {"no token tried once argument 1 is too long", &tokens, {"tool", long5000}, -1, true},
        {"token on a short argument before a long one", &tokens, {"tool", "ab", long5000}, 0, true},
        {"only argument 0", &words, {"tool"}, -1, false},
        {"only argument 0, no scan", &plain, {"tool"}, 0, false},
        {"no scan: exactly 4096", &plain, {"tool", std::string(4000, 'x'), std::string(95, 'y')}, 0, false},
        {"no scan: 4097", &plain, {"tool", std::string(4000, 'x'), std::string(96, 'y')}, 0, true},
        {"no scan: absent arguments count their space", &plain, {"tool", std::string(4095, 'x'), std::nullopt, std::nullopt}, 0, true},
        {"words: exactly 4096 fits", &words, {"tool", std::string(4000, 'x'), std::string(95, 'y')}, -1, false},
        {"words: 4097 does not", &words, {"tool", std::string(4000, 'x'), std::string(96, 'y')}, -1, true},
    };
    for (const auto& c : cases) {
        bool truncated = false;
        EXPECT_EQ(c.rules->firstMatch(targetAt("/bin/tool"), c.argv, 0, truncated), c.expected) << c.name;
        EXPECT_EQ(truncated, c.truncated) << c.name;
    }
    // A truncation already reported stays reported.
    bool truncated = true;
    plain.firstMatch(targetAt("/bin/tool"), VectorArgv{"tool"}, 0, truncated);
    EXPECT_TRUE(truncated);
}

TEST(CompiledExecRules, ManyRulesUseHeapBitSets) {
    std::vector<ExecRuleSpec> specs;
    for (int i = 0; i < 5000; ++i) specs.push_back(execRule(numbered("r", i), {"tool"}, {numbered("<", i, ">")}));
    const CompiledExecRules rules(std::move(specs));
    bool truncated = false;
    EXPECT_EQ(rules.firstMatch(targetAt("/bin/tool"), VectorArgv{"tool", "<4999>"}, 0, truncated), 4999);
    EXPECT_EQ(rules.firstMatch(targetAt("/bin/tool"), VectorArgv{"tool", "x<12>"}, 0, truncated), 12);
}

TEST(CompiledExecRules, BasenameLists) {
    struct Case {
        const char* name;
        bool interpreter;
        bool shell;
    };
    const Case cases[] = {
        {"sh", true, true},      {"env", true, false},   {"zsh", true, true},     {"bash", true, true},
        {"dash", true, true},    {"ruby", true, false},  {"perl", true, false},   {"node", true, false},
        {"python", true, false}, {"python3.12", true, false}, {"pytho", false, false}, {"Python3", false, false},
        {"-zsh", false, true},   {"fish", false, true},  {"-bash", false, true},  {"BASH", false, false},
        {"", false, false},
    };
    for (const auto& c : cases) {
        const std::string_view n(c.name);
        EXPECT_EQ(CompiledExecRules::isInterpreter(n.data(), n.size()), c.interpreter) << c.name;
        EXPECT_EQ(CompiledExecRules::isShell(n.data(), n.size()), c.shell) << c.name;
    }
}
