// The approval card's text model: the classic and enriched forms, escaping and clipping of every
// daemon text, the spoken text, and when Allow may be offered from the first page.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ApprovalViews/ApprovalPrompt.hpp"
#include "Approval/ApprovalText.hpp"

namespace velko::agent {
namespace {

using Step = ApprovalPresentation::Step;
using Field = ApprovalPresentation::Field;
using Enrich = ApprovalPresentation::Enrich;

std::string repeat(std::string_view s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

ApprovalPrompt classic(std::string summary, std::string harness, std::string cwd, std::string rule,
                       ApprovalPage1 page1 = {}, bool allow = true) {
    return ApprovalPrompt(summary, "detail text", harness, cwd, rule, allow, page1, std::nullopt, std::nullopt,
                          std::nullopt, std::nullopt);
}

ApprovalPresentation presentation(std::string command, std::string why = "") {
    ApprovalPresentation p;
    p.title = "Run a command";
    p.commandText = std::move(command);
    p.why = std::move(why);
    p.whereText = "in ~/src/app";
    p.agent.tier = "verified";
    return p;
}

ApprovalPrompt presented(const ApprovalPresentation& p, bool allow = true,
                         std::optional<ApprovalLocalContext> local = std::nullopt,
                         std::optional<std::string> commandView = std::nullopt,
                         std::optional<std::string> pretty = std::nullopt) {
    return ApprovalPrompt("summary", "detail", "claude-code", "/tmp", "rule", allow, ApprovalPage1{}, pretty, p, local,
                          commandView);
}

Step step(std::string text, std::string program = "") {
    Step s;
    s.text = std::move(text);
    s.program = std::move(program);
    return s;
}

// MARK: classic form

TEST(ApprovalPromptClassic, LegacyRequestShowsHarnessAndSummary) {
    const auto p = classic("ls -la", "", "", "");
    EXPECT_TRUE(p.legacy);
    EXPECT_FALSE(p.presented);
    EXPECT_EQ(p.headline, "Your agent");
    EXPECT_EQ(p.command, "ls -la");
    EXPECT_FALSE(p.needle);
    EXPECT_FALSE(p.notShown);
    EXPECT_EQ(p.context, "");
    EXPECT_EQ(p.accessibilityText, "Your agent. ls -la");
    EXPECT_EQ(p.fullText, "detail text");
    EXPECT_FALSE(p.isEnriched());

    EXPECT_FALSE(classic("", "claude-code", "", "").command);
    EXPECT_EQ(classic("", "claude-code", "", "").headline, "Claude Code");
}

TEST(ApprovalPromptClassic, PageOneFactsMakeHeadlineNeedleCommandAndContext) {
    ApprovalPage1 page1;
    page1.binary = "rm";
    page1.ruleReason = "Deletes files";
    page1.ruleTitle = "No deletes";
    page1.moreCommands = 2;
    page1.opaque = std::vector<std::string>{"eval"};
    const auto p = classic("rm -rf x", "cursor", "/home/me", "fallback rule", page1);
    EXPECT_FALSE(p.legacy);
    EXPECT_EQ(p.headline, "Cursor \u00B7 rm unknown");
    EXPECT_EQ(p.needle, "Deletes files");
    EXPECT_FALSE(p.command) << "page-one facts without an argv head show no command, even with a summary";
    EXPECT_EQ(p.context, "/home/me \u00B7 No deletes");
    EXPECT_EQ(p.notShown,
              "Not everything is shown: 2 more commands in this line; it contains code Velko cannot read (eval).");
    EXPECT_EQ(p.accessibilityText,
              "Cursor \u00B7 rm unknown. Deletes files. /home/me \u00B7 No deletes. Not everything is shown: 2 more "
              "commands in this line; it contains code Velko cannot read (eval).");

    page1.argvHead = "rm -rf x";
    page1.verbClass = "destroy";
    page1.agentLabel = "Claude";
    const auto q = classic("", "cursor", "", "", page1);
    EXPECT_EQ(q.headline, "Claude \u00B7 rm destroy");
    EXPECT_EQ(q.command, "rm -rf x");
    EXPECT_EQ(q.context, "No deletes") << "the rule title stands in for the rule";
}

TEST(ApprovalPromptClassic, FullTextPrefersThePrettyToolInputAndEscapesIt) {
    const auto p =
        ApprovalPrompt("s", "plain\u202Edetail", "", "", "", true, ApprovalPage1{},
                       std::string("{\n\t\"command\": \"ls\u200B\"\n}"), std::nullopt, std::nullopt, std::nullopt);
    EXPECT_EQ(p.fullText, "{\n\t\"command\": \"ls\\u{200B}\"\n}");
    EXPECT_EQ(classic("s", "", "", "").fullText, "detail text");
}

TEST(ApprovalPromptNotShown, SentenceForms) {
    struct Case {
        std::int64_t more;
        std::vector<std::string> opaque;
        std::optional<std::string> expected;
    };
    const std::vector<Case> cases = {
        {0, {}, std::nullopt},
        {1, {}, "Not everything is shown: 1 more command in this line."},
        {3, {}, "Not everything is shown: 3 more commands in this line."},
        {0, {"eval", "source"}, "Not everything is shown: it contains code Velko cannot read (eval, source)."},
        {2,
         {"eval"},
         "Not everything is shown: 2 more commands in this line; it contains code Velko cannot read (eval)."},
    };
    for (const auto& c : cases) EXPECT_EQ(ApprovalPrompt::notShownSentence(c.more, c.opaque), c.expected) << c.more;
}

// MARK: presented form

TEST(ApprovalPromptPresented, SpanOnAnUnchangedCommandGivesRuleLineInsteadOfNeedle) {
    auto pres = presentation("rm -rf build", "Matched deny rule. Rule: rm -rf");
    pres.commandSpan = std::vector<std::int64_t>{0, 6};
    pres.badgeText = "Deletes files";
    pres.badgeClass = "destroy";
    pres.holdReason = "Held by policy";
    const auto p = presented(pres);
    EXPECT_TRUE(p.presented);
    EXPECT_FALSE(p.legacy);
    ASSERT_TRUE(p.commandSpan);
    EXPECT_EQ(p.command->substr(p.commandSpan->begin, p.commandSpan->end - p.commandSpan->begin), "rm -rf");
    EXPECT_FALSE(p.needle);
    EXPECT_EQ(p.ruleLine, "Rule: rm -rf");
    EXPECT_EQ(p.badge, "Deletes files");
    EXPECT_EQ(p.badgeClass, "destroy");
    EXPECT_EQ(p.tier, "verified");
    EXPECT_EQ(p.accessibilityText,
              "Run a command. Effect: Deletes files. rm -rf build. Rule: rm -rf. in ~/src/app. Held by policy");
    EXPECT_TRUE(p.allowOnToast);
}

TEST(ApprovalPromptPresented, UnusableSpansAndChangedCommandsFallBackToTheNeedle) {
    const std::vector<std::pair<std::string, std::optional<std::vector<std::int64_t>>>> cases = {
        {"ls", std::vector<std::int64_t>{0, 3}},              // beyond the text
        {"ls -la", std::vector<std::int64_t>{-1, 2}},         // negative start
        {"ls -la", std::vector<std::int64_t>{2, 2}},          // empty
        {"ls -la", std::vector<std::int64_t>{3, 1}},          // reversed
        {"ls -la", std::vector<std::int64_t>{0}},             // not two numbers
        {"ls\r-la", std::vector<std::int64_t>{0, 2}},         // escaped, so the span no longer fits
        {repeat("a", 200), std::vector<std::int64_t>{0, 2}},  // clipped
    };
    for (const auto& [command, span] : cases) {
        auto pres = presentation(command, "Why text");
        pres.commandSpan = span;
        const auto p = presented(pres);
        EXPECT_FALSE(p.commandSpan) << command;
        EXPECT_EQ(p.needle, "Why text") << command;
        EXPECT_FALSE(p.ruleLine) << command;
    }
}

TEST(ApprovalPromptPresented, LongAndHostileTextsAreEscapedAndClipped) {
    auto pres = presentation(repeat("x", 200), "w");
    pres.holdReason = repeat("h", 300);
    pres.title = "Run \u202Egnp.exe\u202C now";
    const auto p = presented(pres);
    EXPECT_EQ(*p.command, repeat("x", 159) + "\u2026");
    EXPECT_EQ(*p.holdReason, repeat("h", 279) + "\u2026");
    EXPECT_EQ(p.headline, "Run \\u{202E}gnp.exe\\u{202C} now");
    EXPECT_FALSE(p.allowOnToast) << "a command cut to fit the first page must not be allowed from it";

    const auto cr = presented(presentation("echo a\rb"));
    EXPECT_EQ(cr.command, "echo a\\u{000D}b");
    EXPECT_TRUE(cr.allowOnToast) << "escaping alone hides nothing";
}

TEST(ApprovalPromptPresented, ClippingAnyFirstPageTextWithdrawsAllowButLocalContextDoesNot) {
    const std::string longText = repeat("\u00E9", 161);  // 161 characters, each two bytes
    std::vector<std::function<void(ApprovalPresentation&)>> clippers = {
        [&](ApprovalPresentation& p) { p.title = longText; },
        [&](ApprovalPresentation& p) { p.badgeText = longText; },
        [&](ApprovalPresentation& p) { p.why = longText; },
        [&](ApprovalPresentation& p) { p.whereText = longText; },
        [&](ApprovalPresentation& p) { p.notShown = longText; },
        [&](ApprovalPresentation& p) { p.holdReason = repeat("r", 281); },
    };
    for (std::size_t i = 0; i < clippers.size(); ++i) {
        auto pres = presentation("ls");
        clippers[i](pres);
        EXPECT_FALSE(presented(pres).allowOnToast) << "case " << i;
    }
    ApprovalLocalContext local;
    local.agentReason = longText;
    const auto p = presented(presentation("ls"), true, local);
    EXPECT_TRUE(p.allowOnToast);
    ASSERT_EQ(p.contextRows.size(), 1u);
    EXPECT_EQ(p.contextRows[0].label, "Agent's reasoning");
    EXPECT_EQ(ApprovalText::scalarCount(p.contextRows[0].value), 160u);
}

TEST(ApprovalPromptPresented, LocalContextRowsAreSpokenAfterTheCard) {
    ApprovalLocalContext local;
    local.youAsked = "clean the build";
    local.agentSays = "removing build/";
    const auto p = presented(presentation("rm -rf build"), true, local);
    ASSERT_EQ(p.contextRows.size(), 2u);
    EXPECT_EQ(p.contextRows[0], (ApprovalPromptContextRow{"From transcript (unverified)", "clean the build"}));
    EXPECT_EQ(p.contextRows[1], (ApprovalPromptContextRow{"Agent's note", "removing build/"}));
    EXPECT_EQ(p.accessibilityText,
              "Run a command. rm -rf build. in ~/src/app. From transcript (unverified): clean the build. Agent's "
              "note: removing build/");
}

TEST(ApprovalPromptFromItem, UsesTheFullRequestOnlyWhenItIsTheSameRequest) {
    ApprovalRequest full;
    full.id = "a";
    full.summary = "full summary";
    full.detail = "full detail";
    full.toolInputPretty = "pretty";
    full.allowOnToast = true;
    ApprovalItem item(full, {});
    item.summary = "item summary";
    item.detail = "item detail";

    const ApprovalPrompt same(item, full);
    EXPECT_EQ(same.command, "full summary");
    EXPECT_EQ(same.fullText, "pretty");

    ApprovalRequest other = full;
    other.id = "b";
    const ApprovalPrompt different(item, other);
    EXPECT_EQ(different.command, "item summary");
    EXPECT_EQ(different.fullText, "item detail");
    EXPECT_EQ(ApprovalPrompt(item, std::nullopt), different);
}

// MARK: enriched form

Enrich shell(std::vector<Step> steps) {
    Enrich e;
    e.kind = "shell";
    e.steps = std::move(steps);
    return e;
}

TEST(ApprovalPromptEnriched, ShellStepsAreClippedAndSpoken) {
    Step s = step("cat <<EOF > out.txt", "cat");
    s.heredoc = {"one", "two", "three", "four", "five"};
    s.heredocMore = 2;
    s.writes = {"out.txt"};
    s.count = 3;
    s.via = "bash";
    s.span = std::vector<std::int64_t>{0, 3};
    Step longStep = step(repeat("y", 170), "yy");
    longStep.span = std::vector<std::int64_t>{0, 2};
    longStep.gapBefore = 1;
    auto pres = presentation("cat <<EOF > out.txt", "Rule: no heredocs");
    pres.enrich = shell({s, longStep});
    pres.enrich->stepsMore = 1;
    pres.enrich->whyPlain = "Writes a file";
    const auto p = presented(pres, true, std::nullopt, std::string("cat <<EOF > out.txt\none\u200B"));

    ASSERT_TRUE(p.isEnriched());
    ASSERT_EQ(p.steps.size(), 2u);
    EXPECT_EQ(p.steps[0].heredoc, (std::vector<std::string>{"one", "two", "three"}));
    EXPECT_EQ(p.steps[0].heredocMore, 4);
    EXPECT_TRUE(p.steps[0].span);
    EXPECT_EQ(p.steps[0].program, "cat");
    EXPECT_EQ(p.steps[1].text, repeat("y", 159) + "\u2026");
    EXPECT_FALSE(p.steps[1].span) << "a clipped step loses its span";
    EXPECT_EQ(p.steps[1].program, "yy");
    EXPECT_EQ(p.stepLines(), (1 + 3 + 1) + (1 + 1) + 1);
    EXPECT_EQ(p.fullText, "cat <<EOF > out.txt\none\\u{200B}");
    EXPECT_FALSE(p.needle) << "a step with a span and a why with a rule give the rule line";
    EXPECT_EQ(p.ruleLine, "Rule: no heredocs");
    EXPECT_FALSE(p.allowOnToast);
    EXPECT_EQ(p.accessibilityText,
              "Run a command. cat <<EOF > out.txt, 3 times, via bash, writes out.txt, heredoc begins: one; two; "
              "three. " +
                  repeat("y", 159) + "\u2026. Writes a file. Rule: no heredocs. in ~/src/app");
}

TEST(ApprovalPromptEnriched, AllowOnFirstPageFollowsWhatTheStepsShow) {
    struct Case {
        const char* name;
        std::string classicLine;
        std::vector<Step> steps;
        bool allowed;
    };
    const std::vector<Case> cases = {
        {"every word shown, structure skipped", "cd /tmp && rm -rf x 2>&1", {step("cd /tmp"), step("rm -rf x")}, true},
        {"a word missing", "cd /tmp && rm -rf x 2>&1", {step("cd /tmp"), step("rm -rf")}, false},
        {"words out of order", "rm -rf x", {step("x rm -rf")}, false},
        {"no words at all", "", {step("true")}, true},
        {"a step text the daemon cut", "ls a", {step("ls a\u2026")}, false},
    };
    for (const auto& c : cases) {
        auto pres = presentation(c.classicLine);
        pres.enrich = shell(c.steps);
        EXPECT_EQ(presented(pres).allowOnToast, c.allowed) << c.name;
    }

    auto cut = presentation("ls a");
    Step s = step("ls a");
    s.argsCut = true;
    cut.enrich = shell({s});
    EXPECT_FALSE(presented(cut).allowOnToast) << "arguments cut";
    auto more = presentation("ls a");
    more.enrich = shell({step("ls a")});
    more.enrich->stepsMore = 1;
    EXPECT_FALSE(presented(more).allowOnToast) << "steps left out";
    auto ok = presentation("ls a");
    ok.enrich = shell({step("ls a")});
    EXPECT_FALSE(presented(ok, false).allowOnToast) << "never set to true by the breakdown";
}

TEST(ApprovalPromptEnriched, ToolFieldsDecideAllowOnTheFirstPage) {
    auto tool = [](std::vector<Field> fields, std::int64_t more) {
        auto pres = presentation("");
        Enrich e;
        e.kind = "tool";
        e.fields = std::move(fields);
        e.fieldsMore = more;
        pres.enrich = e;
        return presented(pres);
    };
    const auto whole = tool({Field{"path", "/etc/hosts", false, false}}, 0);
    EXPECT_TRUE(whole.isEnriched());
    EXPECT_EQ(whole.toolLabel, "unnamed tool");
    EXPECT_TRUE(whole.allowOnToast);
    EXPECT_EQ(whole.accessibilityText, "Run a command. unnamed tool. path: /etc/hosts. in ~/src/app");

    EXPECT_FALSE(tool({}, 0).allowOnToast);
    EXPECT_FALSE(tool({Field{"path", "/x", false, false}}, 1).allowOnToast);
    EXPECT_FALSE(tool({Field{"opts", "{…}", true, false}}, 0).allowOnToast);
    EXPECT_FALSE(tool({Field{"body", "abc", false, true}}, 0).allowOnToast);
    const auto longValue = tool({Field{"content", repeat("z", 400), false, false}}, 0);
    EXPECT_EQ(longValue.fields[0].value, repeat("z", 159) + "\u2026");
    EXPECT_FALSE(longValue.allowOnToast) << "a field value cut here hides part of the call";
}

TEST(ApprovalPromptEnriched, ShellWithoutStepsStaysClassic) {
    auto pres = presentation("ls");
    pres.enrich = shell({});
    const auto p = presented(pres);
    EXPECT_FALSE(p.isEnriched());
    EXPECT_EQ(p.stepLines(), 0);
    pres.enrich->stepsMore = 2;
    EXPECT_EQ(presented(pres).stepLines(), 1);
}

TEST(ApprovalPromptWords, StructuralWords) {
    for (const char* w : {";", "&&", "||", "|", "|&", "&", "2>&1", ">&2", "1<&-", "10>&3"}) {
        EXPECT_TRUE(ApprovalPrompt::structuralWord(w)) << w;
    }
    for (const char* w : {">&", "2>&x", "&>", "", ">", "2>&1x", "a>&1", ">>&1"}) {
        EXPECT_FALSE(ApprovalPrompt::structuralWord(w)) << w;
    }
}

TEST(ApprovalPromptWords, PageTextJoinsEveryShownPiece) {
    Step s = step("cat x", "cat");
    s.via = "sudo";
    s.writes = {"a", "b"};
    s.reads = "x";
    s.heredoc = {"l1"};
    EXPECT_EQ(ApprovalPrompt::pageText({s, step("ls")}, {}, std::nullopt), "sudo cat x a b x l1  ls ");
    EXPECT_EQ(ApprovalPrompt::pageText({}, {Field{"k", "v", false, false}}, std::string("Edit")), "Edit k v");
}

}  // namespace
}  // namespace velko::agent
