#include "LocalAgents/LocalAgents.hpp"

#include <gtest/gtest.h>

using velko::agent::LocalAgent;
using velko::agent::LocalAgentMatcher;
using Tool = LocalAgentMatcher::Tool;
using Args = std::vector<std::string>;

namespace {

struct HarnessCase {
    const char* what;
    std::string path;
    Args argv;
    std::optional<Tool> expected;
};

const Tool claude{"claude-code", "Claude Code"};

TEST(LocalAgentMatcher, HarnessOverRealCommandLines) {
    const HarnessCase cases[] = {
        // Executables found by name.
        {"npm global bin", "/home/me/.npm-global/bin/claude", {"claude"}, claude},
        {"codex", "/usr/local/bin/codex", {"codex", "exec", "fix the tests"}, Tool{"codex-cli", "Codex CLI"}},
        {"cursor agent", "/home/me/.local/bin/cursor-agent", {"cursor-agent"}, Tool{"cursor-cli", "Cursor Agent"}},
        {"droid", "/opt/factory/droid", {}, Tool{"droid", "Factory Droid"}},
        {"kilocode", "/usr/bin/kilocode", {"kilocode"}, Tool{"kilo-code", "Kilo Code"}},
        {"trailing slash", "/usr/bin/goose/", {"goose"}, Tool{"goose", "Goose"}},
        {"capital letter is no match", "/usr/local/bin/Codex", {"Codex"}, std::nullopt},
        {"disguised prefix", "/usr/local/bin/claude-wrapper", {"claude-wrapper"}, std::nullopt},
        {"argv[0] does not count", "/usr/bin/bash", {"claude", "--resume"}, std::nullopt},
        // A native installation named after its version.
        {"native version", "/Users/me/.local/share/claude/versions/1.0.3", {"1.0.3", "--print"}, claude},
        {"native, no args", "/home/me/.local/share/claude/versions/2.0.14", {}, claude},
        {"versions outside claude", "/opt/x/versions/2.0", {"2.0"}, std::nullopt},
        // Interpreters with scripts.
        {"node with claude package",
         "/usr/local/bin/node",
         {"node", "--no-warnings", "/usr/local/lib/node_modules/@anthropic-ai/claude-code/cli.js"},
         claude},
        {"node only flags", "/usr/local/bin/node", {"node", "--inspect"}, std::nullopt},
        {"node alone", "/usr/local/bin/node", {"node"}, std::nullopt},
        {"gemini package",
         "/usr/bin/node",
         {"node", "/usr/lib/node_modules/@google/gemini-cli/dist/index.js", "-p", "hi"},
         Tool{"gemini-cli", "Gemini CLI"}},
        {"codex package",
         "/usr/bin/node",
         {"node", "/opt/lib/node_modules/@openai/codex/bin/codex.js"},
         Tool{"codex-cli", "Codex CLI"}},
        {"amp package under bun",
         "/home/me/.bun/bin/bun",
         {"bun", "/home/me/.bun/install/global/node_modules/@sourcegraph/amp/dist/main.js"},
         Tool{"amp", "Amp"}},
        {"deno script by name", "/usr/bin/deno", {"deno", "/home/me/bin/opencode"}, Tool{"opencode", "OpenCode"}},
        {"python -m aider", "/usr/bin/python3.11", {"python3.11", "-m", "aider"}, Tool{"aider", "Aider"}},
        {"python unknown script", "/usr/bin/python3.11", {"python3.11", "/tmp/tool.py"}, std::nullopt},
        {"python script named aider",
         "/usr/bin/python3",
         {"python3", "/home/me/.local/bin/aider", "--model", "x"},
         Tool{"aider", "Aider"}},
        {"pythonw-like names", "/opt/py/bin/python3.13t", {"python3.13t", "/srv/qwen"}, Tool{"qwen-code", "Qwen Code"}},
        {"script path with spaces and Unicode",
         "/usr/bin/node",
         {"node", "/home/mé/My Tools/node_modules/@anthropic-ai/claude-code/cli.js"},
         claude},
        {"shell is never an interpreter", "/bin/zsh", {"zsh", "-c", "claude"}, std::nullopt},
        {"ruby is no interpreter here", "/usr/bin/ruby", {"ruby", "/usr/bin/claude"}, std::nullopt},
        {"empty path", "", {}, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(LocalAgentMatcher::harness(c.path, c.argv), c.expected) << c.what;
    }
}

TEST(LocalAgentMatcher, IsSubcommand) {
    const std::pair<std::string, bool> cases[] = {
        {"run", true},
        {"db:migrate", true},
        {"a1", true},
        {"pre_commit-2", true},
        {"élan", true},  // Unicode lowercase letter first
        {"straße", true},
        {"x\u0663", true},  // ARABIC-INDIC DIGIT THREE is a decimal digit
        {std::string(24, 'a'), true},
        {std::string(25, 'a'), false},
        {std::string(12, '\xC3') + "", false},  // broken UTF-8
        {"Run", false},
        {"1run", false},
        {"", false},
        {"-v", false},
        {"a b", false},
        {"run.sh", false},
        {"e\u0301", false},  // combining accent is no letter
        {"ωmega", true},
    };
    for (const auto& [word, expected] : cases) {
        EXPECT_EQ(LocalAgentMatcher::isSubcommand(word), expected) << word;
    }
    // 24 two-byte letters are 24 characters; 25 are too many.
    std::string accents, tooMany;
    for (int i = 0; i < 24; ++i) accents += "é";
    tooMany = accents + "é";
    EXPECT_TRUE(LocalAgentMatcher::isSubcommand(accents));
    EXPECT_FALSE(LocalAgentMatcher::isSubcommand(tooMany));
}

TEST(LocalAgentMatcher, CommandSummary) {
    const struct {
        std::string path;
        Args argv;
        std::string expected;
    } cases[] = {
        {"/usr/bin/git", {"git", "--no-pager", "log"}, "git log"},
        {"/usr/bin/make", {"make", "-j8", "Test"}, "make"},
        {"/usr/local/bin/node", {"node", "/srv/app/server.js", "--port", "3000"}, "server.js"},
        {"/usr/bin/python3", {"python3", "manage.py", "runserver"}, "manage.py runserver"},
        {"/usr/bin/python3", {"python3", "-u"}, "python3"},
        {"/usr/bin/python3.12", {"python3.12", "-m", "pytest"}, "pytest"},  // -m is a flag, pytest the "script"
        {"/usr/bin/npm", {"npm", "run", "build"}, "npm run"},
        {"/usr/bin/cargo", {"cargo", "+nightly", "test"}, "cargo"},  // "+nightly" is no flag and no subcommand
        {"/usr/bin/rg", {"rg", "-n", "TODO", "src"}, "rg"},
        {"/usr/bin/git", {"git", "commit", "-m", "a message with spaces"}, "git commit"},
        {"/usr/bin/ls", {}, "ls"},
        {"/usr/bin/ls", {"ls"}, "ls"},
        {"/home/mé/bin/outil", {"outil", "mise-à-jour"}, "outil mise-à-jour"},
        {"/usr/bin/node", {"node"}, "node"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(LocalAgentMatcher::commandSummary(c.path, c.argv), c.expected) << c.path;
    }
}

// Agent 100 started at t=1000; the tree below it with start times.
class CurrentCommand : public ::testing::Test {
protected:
    std::map<std::int32_t, std::vector<std::int32_t>> children;
    std::unordered_map<std::int32_t, double> started{{100, 1000.0}};
    std::set<std::int32_t> agents{100};

    void add(std::int32_t parent, std::int32_t pid, std::optional<double> start) {
        children[parent].push_back(pid);
        if (start) started[pid] = *start;
    }
    std::optional<std::int32_t> run() {
        return LocalAgentMatcher::currentCommand(100, children, started, agents, 10.0);
    }
};

TEST_F(CurrentCommand, GrandchildOfAStartupChild) {
    add(100, 200, 1005.0);  // start-up helper, too early
    add(200, 201, 1012.0);
    EXPECT_EQ(run(), 201);
}

TEST_F(CurrentCommand, NewestWinsAndEqualStartsKeepTheEarlierFind) {
    add(100, 200, 1020.0);
    add(100, 201, 1030.0);
    add(100, 202, 1030.0);  // found first (the work list is taken from its end)
    EXPECT_EQ(run(), 202);
    add(100, 203, 1010.0);  // exactly at the threshold qualifies, but is older
    EXPECT_EQ(run(), 202);
}

TEST_F(CurrentCommand, AnotherAgentHidesItsSubtree) {
    add(100, 300, 1050.0);
    agents.insert(300);
    add(300, 301, 1060.0);
    EXPECT_EQ(run(), std::nullopt);
}

TEST_F(CurrentCommand, DepthLimitAndMissingTimes) {
    std::int32_t parent = 100;
    for (std::int32_t depth = 1; depth <= 7; ++depth) {
        std::int32_t pid = 400 + depth;
        add(parent, pid, depth == 7 ? 1070.0 : 1001.0);
        parent = pid;
    }
    EXPECT_EQ(run(), std::nullopt);  // the only qualifying one is at depth 7

    add(100, 500, std::nullopt);  // no start time: skipped with its children
    add(500, 501, 1100.0);
    EXPECT_EQ(run(), std::nullopt);

    add(405, 600, 1080.0);  // depth 6 qualifies
    EXPECT_EQ(run(), 600);

    started.erase(100);
    EXPECT_EQ(run(), std::nullopt);
    EXPECT_EQ(LocalAgentMatcher::currentCommand(100, children, {}, agents, 10.0), std::nullopt);
}

TEST_F(CurrentCommand, NoChildren) { EXPECT_EQ(run(), std::nullopt); }

LocalAgent agent(std::int32_t pid, std::string harness) {
    LocalAgent a;
    a.pid = pid;
    a.harness = std::move(harness);
    a.name = a.harness;
    return a;
}

TEST(LocalAgentMatcher, CollapseChildren) {
    const std::vector<LocalAgent> agents = {agent(10, "claude-code"), agent(11, "claude-code"), agent(12, "codex-cli"),
                                            agent(13, "claude-code"), agent(14, "claude-code")};
    // 11 under 10 (same tool: folded); 12 under 10 (other tool: kept); 13 under 12 (kept: only
    // the direct parent counts); 14's parent is not an agent.
    const std::unordered_map<std::int32_t, std::int32_t> parents = {{10, 1}, {11, 10}, {12, 10}, {13, 12}, {14, 99}};
    std::vector<std::int32_t> pids;
    for (const auto& a : LocalAgentMatcher::collapseChildren(agents, parents)) pids.push_back(a.pid);
    EXPECT_EQ(pids, (std::vector<std::int32_t>{10, 12, 13, 14}));

    // The same pid twice neither fails nor folds itself away.
    const std::vector<LocalAgent> twice = {agent(20, "claude-code"), agent(20, "claude-desktop")};
    EXPECT_EQ(LocalAgentMatcher::collapseChildren(twice, {{20, 1}}).size(), 2u);
}

TEST(LocalAgentMatcher, TablesAreComplete) {
    EXPECT_EQ(LocalAgentMatcher::cliNames().size(), 13u);
    EXPECT_EQ(LocalAgentMatcher::appBundles().size(), 4u);
    EXPECT_EQ(LocalAgentMatcher::appBundles().at("com.anthropic.claudefordesktop"), (Tool{"claude-desktop", "Claude"}));
    EXPECT_EQ(LocalAgentMatcher::interpreters().size(), 5u);
}

}  // namespace
