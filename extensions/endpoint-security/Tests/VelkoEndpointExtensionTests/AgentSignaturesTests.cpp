#include "AgentSignatures.hpp"

#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace sig = velko::endpoint::AgentSignatures;
using sig::MatchResult;

namespace velko::endpoint::AgentSignatures {
void PrintTo(const MatchResult& r, std::ostream* os) {
    *os << "{" << (r.matched ? "true" : "false") << ", \"" << r.platform << "\", \"" << r.reason << "\"}";
}
}  // namespace velko::endpoint::AgentSignatures

namespace {

struct Case {
    const char* what;
    std::string signingID;
    std::string teamID;
    std::string path;
    std::vector<std::string> args;
    bool parentIsAgent;
    MatchResult expected;
};

MatchResult yes(const char* platform, const char* reason) { return {true, platform, reason}; }
const MatchResult kNone{false, "", ""};

void runTable(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        EXPECT_EQ(sig::match(c.signingID, c.teamID, c.path, c.args, c.parentIsAgent), c.expected)
            << c.what << ": path=" << c.path;
    }
}

}  // namespace

TEST(AgentSignatures, TablesHoldEveryRowInTieBreakOrder) {
    ASSERT_EQ(sig::signingIdentities().size(), 6u);
    ASSERT_EQ(sig::signatures().size(), 33u);
    const std::vector<std::string> platforms = {
        "claude-code", "claude-browser-ext", "claude-desktop", "antigravity", "cursor", "vscode", "copilot",
        "copilot-cli", "windsurf", "kiro", "codex", "aider", "cline", "continue", "augment", "goose",
        "gemini-cli", "amp", "zed", "opencode", "pearai", "trae", "void", "devin", "kimi-code",
        "mistral-vibe", "codebuddy", "qwen-code", "codewhale", "openhands", "letta-code", "factory-droid", "qoder"};
    for (std::size_t i = 0; i < platforms.size(); ++i) EXPECT_EQ(sig::signatures()[i].platform, platforms[i]) << i;
    EXPECT_EQ(sig::interpreterPrefixes(), (std::vector<std::string>{"node", "python", "python3", "bun", "deno"}));
    std::vector<bool> sufficient;
    for (const auto& row : sig::signingIdentities()) sufficient.push_back(row.teamIDSufficient);
    EXPECT_EQ(sufficient, (std::vector<bool>{true, true, false, true, false, false}));
}

TEST(AgentSignatures, CodeSigningRules) {
    const std::string plain = "/usr/bin/true";
    runTable({
        {"listed helper of the desktop app", "com.anthropic.claudefordesktop.helper", "Q6L2SF6YDW", plain, {}, false, yes("claude-desktop", "code_signing")},
        {"listed cli", "com.anthropic.claude-code", "Q6L2SF6YDW", plain, {}, false, yes("claude-code", "code_signing")},
        {"team alone, unlisted id: first sufficient row", "com.anthropic.other", "Q6L2SF6YDW", plain, {}, false, yes("claude-code", "code_signing")},
        {"team alone, empty id", "", "Q6L2SF6YDW", plain, {}, false, yes("claude-code", "code_signing")},
        {"cursor team alone", "com.example", "VDXQ22DGG9", plain, {}, false, yes("cursor", "code_signing")},
        {"cursor helper", "com.todesktop.230313mzl4w4u92.helper", "VDXQ22DGG9", plain, {}, false, yes("cursor", "code_signing")},
        {"vscode listed", "com.microsoft.VSCode", "UBF8T346G9", plain, {}, false, yes("vscode", "code_signing")},
        {"copilot listed, same team as vscode", "com.github.CopilotForXcode", "UBF8T346G9", plain, {}, false, yes("copilot", "code_signing")},
        {"shared team, unlisted id is not enough", "com.microsoft.Word", "UBF8T346G9", plain, {}, false, kNone},
        {"shared team, unlisted id, the path decides", "com.microsoft.Electron", "UBF8T346G9",
         "/Applications/Visual Studio Code.app/Contents/MacOS/Electron", {}, false, yes("vscode", "process_path")},
        {"antigravity listed", "com.google.antigravity", "EQHXZ8M8AV", plain, {}, false, yes("antigravity", "code_signing")},
        {"antigravity team with empty id", "", "EQHXZ8M8AV", plain, {}, false, kNone},
        {"empty team skips signing even for a listed id", "com.anthropic.claude-code", "", plain, {}, false, kNone},
        {"team compared exactly", "com.anthropic.claude-code", "q6l2sf6ydw", plain, {}, false, kNone},
        {"signing id compared exactly", "com.microsoft.vscode", "UBF8T346G9", plain, {}, false, kNone},
        {"unknown team", "com.anthropic.claude-code", "ABCDE12345", plain, {}, false, kNone},
        {"signing beats the path", "com.anthropic.claudefordesktop", "Q6L2SF6YDW", "/usr/local/bin/codex", {}, false, yes("claude-desktop", "code_signing")},
    });
}

TEST(AgentSignatures, ProcessNamesAndPathFragments) {
    runTable({
        {"desktop main executable: row 1 name first", "", "", "/Applications/Claude.app/Contents/MacOS/Claude", {}, false, yes("claude-code", "process_path")},
        {"desktop helper name", "", "", "/Applications/Claude.app/Contents/Frameworks/Claude Helper.app/Contents/MacOS/Claude Helper", {}, false, yes("claude-desktop", "process_path")},
        {"desktop renderer: fragment", "", "", "/Applications/Claude.app/Contents/Frameworks/Claude Helper (Renderer).app/Contents/MacOS/Claude Helper (Renderer)", {}, false, yes("claude-desktop", "process_path")},
        {"browser extension host", "", "", "/Applications/Claude.app/Contents/Helpers/chrome-native-host", {}, false, yes("claude-browser-ext", "process_path")},
        {"claude code local install", "", "", "/Users/dev/.claude/local/claude", {}, false, yes("claude-code", "process_path")},
        {"claude code local wrapper", "", "", "/Users/dev/.claude/local/node_modules/.bin/run", {}, false, yes("claude-code", "process_path")},
        {"claude code native versions folder", "", "", "/Users/dev/.local/share/claude/versions/2.0.14", {}, false, yes("claude-code", "process_path")},
        {"name without regard to case", "", "", "/opt/homebrew/bin/CODEX", {}, false, yes("codex", "process_path")},
        {"trailing slashes ignored", "", "", "/usr/local/bin/claude//", {}, false, yes("claude-code", "process_path")},
        {"cursor helper name lower-cased", "", "", "/x/CURSOR HELPER", {}, false, yes("cursor", "process_path")},
        {"cursor renderer: fragment", "", "", "/Applications/Cursor.app/Contents/Frameworks/Cursor Helper (GPU).app/Contents/MacOS/Cursor Helper (GPU)", {}, false, yes("cursor", "process_path")},
        {"copilot cli", "", "", "/opt/homebrew/bin/copilot", {}, false, yes("copilot-cli", "process_path")},
        {"copilot app fragment", "", "", "/Applications/GitHub Copilot.app/Contents/MacOS/Assistant", {}, false, yes("copilot", "process_path")},
        {"gemini", "", "", "/usr/local/bin/gemini", {}, false, yes("gemini-cli", "process_path")},
        {"codex npm package folder", "", "", "/opt/homebrew/lib/node_modules/@openai/codex/bin/codex.js", {}, false, yes("codex", "process_path")},
        {"factory droid", "", "", "/Users/dev/.local/bin/droid", {}, false, yes("factory-droid", "process_path")},
        {"codewhale short name", "", "", "/usr/local/bin/codew", {}, false, yes("codewhale", "process_path")},
        {"qoder cli", "", "", "/usr/local/bin/qodercli", {}, false, yes("qoder", "process_path")},
        {"kimi", "", "", "/Users/dev/.local/bin/kimi", {}, false, yes("kimi-code", "process_path")},
        {"fragment followed by a letter does not count", "", "", "/usr/local/bin/clinex", {}, false, kNone},
        {"fragment at the end counts, what precedes does not matter", "", "", "/opt/xcline", {}, false, yes("cline", "process_path")},
        {"fragment followed by a digit", "", "", "/opt/xcline2", {}, false, kNone},
        {"fragment followed by underscore", "", "", "/opt/xcline_x", {}, false, kNone},
        {"fragment followed by a dash", "", "", "/opt/xcline-x", {}, false, yes("cline", "process_path")},
        {"later occurrence found after one that does not count", "", "", "/opt/clinexcline", {}, false, yes("cline", "process_path")},
        {"overlapping occurrences", "", "", "/srv/augmentaugment", {}, false, yes("augment", "process_path")},
        {"Cursor.app followed by a letter", "", "", "/Applications/Cursor.appendix/bin/tool", {}, false, kNone},
        {"fragment search is case-sensitive", "", "", "/tmp/claude.app/bin/tool", {}, false, kNone},
        {"slash fragment case-sensitive", "", "", "/opt/Cursor/bin/tool", {}, false, kNone},
        {"unrelated tool", "", "", "/usr/bin/git", {}, false, kNone},
        {"empty path", "", "", "", {}, false, kNone},
        {"root", "", "", "/", {}, false, kNone},
    });
}

// Characters are what a reader sees: astral letters and digits are letters and numbers, a
// combining mark belongs to the letter before it, canonically equivalent forms are equal.
TEST(AgentSignatures, UnicodeRulesOfThePathFragment) {
    runTable({
        {"astral letter after the fragment", "", "", "/opt/xcline\U0001D400", {}, false, kNone},
        {"astral digit after the fragment", "", "", "/opt/xcline\U0001D7CE", {}, false, kNone},
        {"Arabic-Indic digit after the fragment", "", "", "/opt/xcline\u0663", {}, false, kNone},
        {"accented letter after the fragment", "", "", "/opt/xcline\u00e9", {}, false, kNone},
        {"CJK ideograph after the fragment", "", "", "/opt/xcline\u4e2d", {}, false, kNone},
        {"emoji after the fragment", "", "", "/opt/xcline\U0001F600", {}, false, yes("cline", "process_path")},
        {"no-break space after the fragment", "", "", "/opt/xcline\u00a0x", {}, false, yes("cline", "process_path")},
        {"combining mark turns the last e into another character", "", "", "/opt/xcline\u0301", {}, false, kNone},
        {"combining mark inside the fragment", "", "", "/Applications/Zed.app\u0308/Contents/MacOS/x", {}, false, kNone},
        {"astral characters before the fragment", "", "", "/Users/\U0001F600\U0001D400/.claude/local/run", {}, false, yes("claude-code", "process_path")},
        {"Kelvin sign is canonically a K", "", "", "/Applications/\u212Airo.app/Contents/MacOS/x", {}, false, yes("kiro", "process_path")},
        {"invalid UTF-8 after the fragment reads as U+FFFD", "", "", "/opt/xcline\xff", {}, false, yes("cline", "process_path")},
        {"Kelvin sign lower-cases to k in the name", "", "", "/usr/local/bin/\u212Airo", {}, false, yes("kiro", "process_path")},
        {"fullwidth letters are other letters", "", "", "/usr/local/bin/\uff43\uff4c\uff41\uff55\uff44\uff45", {}, false, kNone},
        {"name with a combining mark", "", "", "/usr/local/bin/Claude\u0301", {}, false, kNone},
    });
}

TEST(AgentSignatures, InterpreterArguments) {
    runTable({
        {"amp found inside a word of the arguments", "", "", "/usr/local/bin/node", {"node", "/usr/local/lib/node_modules/example/index.js"}, false, yes("amp", "arg_match")},
        {"claude code through node", "", "", "/usr/local/bin/node", {"node", "/usr/local/lib/node_modules/@anthropic-ai/claude-code/cli.js"}, false, yes("claude-code", "arg_match")},
        {"arguments lower-cased", "", "", "/usr/bin/nodejs", {"nodejs", "/srv/CLAUDE-CODE/cli.js"}, false, yes("claude-code", "arg_match")},
        {"python with a version suffix", "", "", "/usr/bin/python3.12", {"python3.12", "-m", "aider"}, false, yes("aider", "arg_match")},
        {"interpreter name upper case", "", "", "/opt/bin/Python3", {"Python3", "-m", "aider"}, false, yes("aider", "arg_match")},
        {"bun running gemini", "", "", "/opt/homebrew/bin/bun", {"bun", "x", "@google/gemini-cli"}, false, yes("gemini-cli", "arg_match")},
        {"arguments joined with single spaces", "", "", "/usr/bin/python3", {"python3", "code", "helper"}, false, yes("vscode", "arg_match")},
        {"a longer entry holding an earlier row's wins: codex holds code", "", "", "/usr/bin/python3", {"python3", "-m", "codex"}, false, yes("codex", "arg_match")},
        {"an earlier row wins where its entry stands apart too", "", "", "/usr/bin/python3", {"python3", "code", "codex"}, false, yes("vscode", "arg_match")},
        {"only a longer entry hides one, not any longer word", "", "", "/usr/local/bin/node", {"node", "/x/kilocode/run.js"}, false, yes("vscode", "arg_match")},
        {"deno with nothing known", "", "", "/usr/local/bin/deno", {"deno", "run", "server.ts"}, false, kNone},
        {"env is no interpreter", "", "", "/usr/bin/env", {"env", "claude"}, false, kNone},
        {"empty arguments skip the rule", "", "", "/usr/local/bin/node", {}, false, kNone},
        {"astral text in the arguments", "", "", "/usr/local/bin/node", {"node", "/Users/\U0001D400/CLINE/x.js"}, false, yes("cline", "arg_match")},
        {"astral text before a longer entry", "", "", "/usr/local/bin/node", {"node", "/Users/\U0001D400/bin/codex"}, false, yes("codex", "arg_match")},
        {"combining mark in the arguments", "", "", "/usr/local/bin/node", {"node", "/x/clin\u0065\u0301.js"}, false, kNone},
        {"interpreter prefix followed by a combining mark", "", "", "/usr/local/bin/node\u0301", {"node\u0301", "claude"}, false, kNone},
    });
}

// The agents as they install on Linux, with the paths and argument vectors their installs give:
// npm packages installed globally (prefix /usr/local) or in a project, native installers' folders
// under the home folder, Debian packages, tarballs, AppImages and Python tool environments. A
// global npm install links <prefix>/bin/<name> to a file inside the package: a native launcher, or a
// node script (started as `node <prefix>/bin/<name>` by its "#!/usr/bin/env node" line) that
// starts a native binary of a platform package inside the package's own node_modules.
TEST(AgentSignatures, AgentsAsTheyInstallOnLinux) {
    const std::string npm = "/usr/local/lib/node_modules/";
    const std::string project = "/home/dev/p/node_modules/";
    runTable({
        // npm packages with a native launcher inside
        {"claude code's launcher", "", "", npm + "@anthropic-ai/claude-code/bin/claude.exe", {}, false, yes("claude-code", "process_path")},
        {"claude code's launcher in a project", "", "", project + "@anthropic-ai/claude-code/bin/claude.exe", {}, false, yes("claude-code", "process_path")},
        {"claude code's launcher by its bin link", "", "", "/usr/local/bin/claude", {"claude"}, false, yes("claude-code", "process_path")},
        {"claude code's platform package", "", "", npm + "@anthropic-ai/claude-code/node_modules/@anthropic-ai/claude-code-linux-x64/claude", {}, false, yes("claude-code", "process_path")},
        {"claude code's launcher, moved", "", "", "/opt/tools/claude.exe", {}, false, yes("claude-code", "process_path")},
        {"opencode's launcher", "", "", npm + "opencode-ai/bin/opencode.exe", {}, false, yes("opencode", "process_path")},
        {"opencode's platform package", "", "", project + "opencode-ai/node_modules/opencode-linux-x64/bin/opencode", {}, false, yes("opencode", "process_path")},
        {"opencode's launcher, moved", "", "", "/opt/t/opencode.exe", {}, false, yes("opencode", "process_path")},
        {"amp's launcher", "", "", npm + "@sourcegraph/amp/node_modules/@ampcode/cli/bin/amp.exe", {}, false, yes("amp", "process_path")},
        {"amp's launcher, moved", "", "", "/opt/t/amp.exe", {}, false, yes("amp", "process_path")},
        {"amp's platform package", "", "", npm + "@sourcegraph/amp/node_modules/@ampcode/cli-linux-x64/amp", {}, false, yes("amp", "process_path")},
        // npm packages whose bin is a node script
        {"gemini through node", "", "", "/usr/bin/node", {"node", "/usr/local/bin/gemini", "--version"}, false, yes("gemini-cli", "arg_match")},
        {"gemini's relaunch with a bigger heap", "", "", "/usr/bin/node", {"/usr/bin/node", "--max-old-space-size=12051", "/usr/local/bin/gemini"}, false, yes("gemini-cli", "arg_match")},
        {"gemini in a project", "", "", "/usr/bin/node", {"node", "/home/dev/p/node_modules/.bin/gemini"}, false, yes("gemini-cli", "arg_match")},
        {"copilot through node", "", "", "/usr/bin/node", {"node", "/usr/local/bin/copilot"}, false, yes("copilot-cli", "arg_match")},
        {"copilot's native binary", "", "", npm + "@github/copilot/node_modules/@github/copilot-linux-x64/copilot", {}, false, yes("copilot-cli", "process_path")},
        {"cline through node", "", "", "/usr/bin/node", {"node", "/usr/local/bin/cline"}, false, yes("cline", "arg_match")},
        {"cline's native binary", "", "", npm + "cline/bin/.cline", {}, false, yes("cline", "process_path")},
        {"cline's native binary, moved", "", "", "/opt/t/.cline", {}, false, yes("cline", "process_path")},
        {"cline's platform package", "", "", project + "@cline/cli-linux-x64/bin/cline", {}, false, yes("cline", "process_path")},
        {"auggie through node", "", "", "/usr/bin/node", {"node", "/usr/local/bin/auggie"}, false, yes("augment", "arg_match")},
        {"qwen through node", "", "", "/usr/bin/node", {"node", "/usr/local/bin/qwen"}, false, yes("qwen-code", "arg_match")},
        {"letta through node", "", "", "/usr/bin/node", {"node", "/usr/local/bin/letta"}, false, yes("letta-code", "arg_match")},
        {"qoder through node", "", "", "/usr/bin/node", {"node", "/usr/local/bin/qodercli"}, false, yes("qoder", "arg_match")},
        {"codex's native binary", "", "", npm + "@openai/codex/node_modules/@openai/codex-linux-x64/vendor/x86_64-unknown-linux-musl/bin/codex", {}, false, yes("codex", "process_path")},
        // node launchers whose names hold vscode's "code" (row 6): the longer name is the agent's
        {"codex through node", "", "", "/usr/bin/node", {"node", "/usr/local/bin/codex"}, false, yes("codex", "arg_match")},
        {"codex's launcher script", "", "", "/usr/bin/node", {"node", npm + "@openai/codex/bin/codex.js", "exec", "ls"}, false, yes("codex", "arg_match")},
        {"codex in a project", "", "", "/usr/bin/node", {"node", project + ".bin/codex", "--version"}, false, yes("codex", "arg_match")},
        {"codebuddy through node", "", "", "/usr/bin/node", {"node", "/usr/local/bin/codebuddy"}, false, yes("codebuddy", "arg_match")},
        {"codebuddy's launcher script", "", "", "/usr/bin/node", {"node", npm + "@tencent-ai/codebuddy-code/bin/codebuddy"}, false, yes("codebuddy", "arg_match")},
        {"qwen code's launcher script", "", "", "/usr/bin/node", {"node", npm + "@qwen-code/qwen-code/cli.js"}, false, yes("qwen-code", "arg_match")},
        {"opencode through node", "", "", "/usr/bin/node", {"node", npm + "opencode-ai/bin/opencode"}, false, yes("opencode", "arg_match")},
        {"codewhale through node", "", "", "/usr/bin/node", {"node", "/usr/local/bin/codewhale"}, false, yes("codewhale", "arg_match")},
        {"claude code's script, whose package holds code", "", "", "/usr/bin/node", {"node", npm + "@anthropic-ai/claude-code/cli.js"}, false, yes("claude-code", "arg_match")},
        {"vscode's command line, its own electron as node", "", "", "/usr/share/code/code", {"/usr/share/code/code", "/usr/share/code/resources/app/out/cli.js", "."}, false, yes("vscode", "process_path")},
        {"vscode's server under node", "", "", "/usr/bin/node", {"node", "/home/dev/.vscode-server/bin/f220831/out/server-main.js"}, false, yes("vscode", "arg_match")},
        {"a script named code", "", "", "/usr/bin/python3", {"python3", "/home/dev/bin/code", "--help"}, false, yes("vscode", "arg_match")},
        // native installers under the home folder
        {"claude code's native install", "", "", "/home/dev/.local/share/claude/versions/2.1.349", {}, false, yes("claude-code", "process_path")},
        {"claude code's local install", "", "", "/home/dev/.claude/local/node_modules/@anthropic-ai/claude-code/bin/claude.exe", {}, false, yes("claude-code", "process_path")},
        {"cursor's command-line agent", "", "", "/home/dev/.local/share/cursor-agent/versions/2025.09.18-7ae6800/cursor-agent", {}, false, yes("cursor", "process_path")},
        {"cursor agent's own node", "", "", "/home/dev/.local/share/cursor-agent/versions/2025.09.18-7ae6800/node", {"node", "index.js"}, false, yes("cursor", "process_path")},
        {"cursor agent by its link", "", "", "/home/dev/.local/bin/cursor-agent", {}, false, yes("cursor", "process_path")},
        {"codex release binary", "", "", "/home/dev/.local/bin/codex-x86_64-unknown-linux-musl", {}, false, yes("codex", "process_path")},
        {"opencode's installer", "", "", "/home/dev/.opencode/bin/opencode", {}, false, yes("opencode", "process_path")},
        {"droid", "", "", "/home/dev/.local/bin/droid", {}, false, yes("factory-droid", "process_path")},
        {"kiro cli", "", "", "/home/dev/.local/bin/kiro-cli", {}, false, yes("kiro", "process_path")},
        {"goose", "", "", "/home/dev/.local/bin/goose", {}, false, yes("goose", "process_path")},
        // Python tools: the console script runs the tool environment's own python
        {"kimi under uv", "", "", "/home/dev/.local/share/uv/tools/kimi-cli/bin/python3", {"/home/dev/.local/share/uv/tools/kimi-cli/bin/python3", "/home/dev/.local/bin/kimi"}, false, yes("kimi-code", "process_path")},
        {"kimi under pipx", "", "", "/home/dev/.local/share/pipx/venvs/kimi-cli/bin/python", {}, false, yes("kimi-code", "process_path")},
        {"vibe under uv", "", "", "/home/dev/.local/share/uv/tools/mistral-vibe/bin/python", {}, false, yes("mistral-vibe", "process_path")},
        {"openhands under uv", "", "", "/home/dev/.local/share/uv/tools/openhands/bin/python", {}, false, yes("openhands", "process_path")},
        {"openhands-ai under pipx", "", "", "/home/dev/.local/share/pipx/venvs/openhands-ai/bin/python", {}, false, yes("openhands", "process_path")},
        {"aider under uv", "", "", "/home/dev/.local/share/uv/tools/aider-chat/bin/python", {}, false, yes("aider", "process_path")},
        {"aider under the system python", "", "", "/usr/bin/python3.11", {"/usr/bin/python3", "/home/dev/.local/bin/aider"}, false, yes("aider", "arg_match")},
        {"another uv tool", "", "", "/home/dev/.local/share/uv/tools/ruff/bin/python", {}, false, kNone},
        // editors: Debian packages, tarballs, AppImages, remote servers
        {"vscode's package", "", "", "/usr/share/code/code", {"/usr/share/code/code", "--type=renderer"}, false, yes("vscode", "process_path")},
        {"vscode's crash handler", "", "", "/usr/share/code/chrome_crashpad_handler", {}, false, yes("vscode", "process_path")},
        {"vscode insiders", "", "", "/usr/share/code-insiders/code-insiders", {}, false, yes("vscode", "process_path")},
        {"vscode's tarball", "", "", "/home/dev/VSCode-linux-x64/chrome_crashpad_handler", {}, false, yes("vscode", "process_path")},
        {"vscode's remote server", "", "", "/home/dev/.vscode-server/cli/servers/Stable-f220831/server/node", {}, false, yes("vscode", "process_path")},
        {"vscode's snap", "", "", "/snap/code/174/usr/share/code/code", {}, false, yes("vscode", "process_path")},
        {"cursor's package", "", "", "/usr/share/cursor/cursor", {}, false, yes("cursor", "process_path")},
        {"cursor's crash handler", "", "", "/usr/share/cursor/chrome_crashpad_handler", {}, false, yes("cursor", "process_path")},
        {"cursor inside its AppImage", "", "", "/tmp/.mount_CursorAbC12x/usr/share/cursor/cursor", {}, false, yes("cursor", "process_path")},
        {"cursor's remote server", "", "", "/home/dev/.cursor-server/bin/1a2b3c/node", {}, false, yes("cursor", "process_path")},
        {"windsurf's package", "", "", "/usr/share/windsurf/chrome_crashpad_handler", {}, false, yes("windsurf", "process_path")},
        {"windsurf's remote server", "", "", "/home/dev/.windsurf-server/bin/1a2b3c/node", {}, false, yes("windsurf", "process_path")},
        {"antigravity's package", "", "", "/usr/share/antigravity/chrome_crashpad_handler", {}, false, yes("antigravity", "process_path")},
        {"antigravity's main binary", "", "", "/usr/share/antigravity/antigravity", {}, false, yes("antigravity", "process_path")},
        {"kiro's package", "", "", "/usr/share/kiro/kiro", {}, false, yes("kiro", "process_path")},
        {"zed's tarball", "", "", "/home/dev/.local/zed.app/libexec/zed-editor", {}, false, yes("zed", "process_path")},
        {"zed's flatpak", "", "", "/app/libexec/zed-editor", {}, false, yes("zed", "process_path")},
        {"void's package", "", "", "/usr/share/void/void", {}, false, yes("void", "process_path")},
        // the system's own programs stay unknown
        {"node with a project's script", "", "", "/usr/bin/node", {"node", "/home/dev/p/server.js"}, false, kNone},
        {"the system's python", "", "", "/usr/bin/python3.11", {"python3", "-c", "print(1)"}, false, kNone},
        {"a shell", "", "", "/usr/bin/bash", {"bash", "-l"}, false, kNone},
        {"env before an interpreter", "", "", "/usr/bin/env", {"/usr/bin/env", "node", "/usr/local/bin/gemini"}, false, kNone},
        {"a library folder of another program", "", "", "/usr/share/codeblocks/codeblocks", {}, false, kNone},
    });
}

TEST(AgentSignatures, ParentRuleComesLast) {
    runTable({
        {"empty arguments, parent agent", "", "", "/usr/bin/git", {}, true, yes("", "parent_is_agent")},
        {"nothing and no agent parent", "", "", "/usr/bin/git", {"git", "status"}, false, kNone},
        {"a row wins over the parent", "", "", "/usr/local/bin/codex", {}, true, yes("codex", "process_path")},
        {"signing wins over the parent", "", "Q6L2SF6YDW", "/usr/bin/git", {}, true, yes("claude-code", "code_signing")},
        {"arguments win over the parent", "", "", "/usr/local/bin/node", {"node", "amp"}, true, yes("amp", "arg_match")},
    });
}

TEST(AgentSignatures, FileNameAndLowercasing) {
    const std::vector<std::pair<std::string, std::string>> names = {
        {"", ""}, {"/", "/"}, {"//", "/"}, {"a", "a"}, {"/a/b", "b"}, {"/a/b/", "b"}, {"a/b//", "b"}, {"/a b/c d", "c d"}};
    for (const auto& [path, name] : names) EXPECT_EQ(sig::fileName(path), name) << path;
    EXPECT_EQ(sig::lowercased("Cursor Helper"), "cursor helper");
    EXPECT_EQ(sig::lowercased("\u00c9COLE"), "\u00e9cole");
    EXPECT_EQ(sig::lowercased("\U00010400"), "\U00010428");  // Deseret, an astral cased script
    EXPECT_EQ(sig::lowercased("\u0130"), "i\u0307");          // full mapping, not the Turkish one
}
