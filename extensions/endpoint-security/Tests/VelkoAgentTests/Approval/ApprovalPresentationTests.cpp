// The blocks of a request frame read on their own: the presentation and its enrich breakdown
// (a block of another version or with a wrongly typed member is dropped whole, and only that
// block), the local context rows, the command view with its shell quoting, and spans in
// Unicode scalars.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "Approval/ApprovalPresentation.hpp"

namespace velko::agent {
namespace {

using nlohmann::json;

json frameWith(const json& presentation) {
    return json{{"type", "request"}, {"id", "a"}, {"presentation", presentation}};
}

std::optional<ApprovalPresentation> decode(const json& presentation) {
    return ApprovalPresentationDecoder::decode(frameWith(presentation).dump());
}

const json kMinimal = {{"pv", 1}, {"title", "Run a command"}};

json shellEnrich() { return {{"v", 1}, {"kind", "shell"}, {"steps", json::array({{{"text", "ls"}}})}}; }

json with(json base, const std::string& key, json value) {
    base[key] = std::move(value);
    return base;
}

// MARK: presentation

TEST(ApprovalPresentationDecoder, MissingNullOrNonObjectPresentationIsAbsent) {
    EXPECT_FALSE(ApprovalPresentationDecoder::decode(R"({"type":"request"})"));
    EXPECT_FALSE(decode(nullptr));
    EXPECT_FALSE(decode("text"));
    EXPECT_FALSE(decode(json::array({kMinimal})));
    EXPECT_FALSE(ApprovalPresentationDecoder::decode("not json"));
    EXPECT_FALSE(ApprovalPresentationDecoder::decode(R"([{"presentation":{"pv":1,"title":"x"}}])"));
}

TEST(ApprovalPresentationDecoder, MinimalPresentationTakesEveryDefault) {
    const auto p = decode(kMinimal);
    ASSERT_TRUE(p);
    ApprovalPresentation expected;
    expected.title = "Run a command";
    EXPECT_EQ(*p, expected);
    EXPECT_TRUE(p->lines.empty());
    EXPECT_EQ(p->relevance, 0);
    EXPECT_FALSE(p->commandSpan);
    EXPECT_FALSE(p->enrich);
}

TEST(ApprovalPresentationDecoder, EveryMemberIsRead) {
    const json wire = {
        {"pv", 1},
        {"title", "Delete build output"},
        {"agent", {{"display", "Claude Code"}, {"display_mid", "Claude"}, {"label", "claude"}, {"tier", "verified"}}},
        {"badge", {{"class", "destroy"}, {"text", "Deletes"}}},
        {"command", {{"text", "rm -rf build/"}, {"span", {0, 2}}}},
        {"why", "Rule: no-rm"},
        {"where", "~/src"},
        {"not_shown", "env"},
        {"hold_reason_class", "policy"},
        {"hold_reason", "matched no-rm"},
        {"lines", {"one", "two"}},
        {"deadline", "10:00"},
        {"auth_reason", "delete build/"},
        {"redacted", "r"},
        {"retry_note", "again"},
        {"urgency", "high"},
        {"relevance", 3},
        {"group", {{"key", "k"}, {"label", "L"}}},
        {"future", {{"nested", true}}},
    };
    const auto p = decode(wire);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->agent.displayMid, "Claude");
    EXPECT_EQ(p->agent.tier, "verified");
    EXPECT_EQ(p->badgeClass, "destroy");
    EXPECT_EQ(p->badgeText, "Deletes");
    EXPECT_EQ(p->commandText, "rm -rf build/");
    EXPECT_EQ(p->commandSpan, (std::vector<std::int64_t>{0, 2}));
    EXPECT_EQ(p->why, "Rule: no-rm");
    EXPECT_EQ(p->whereText, "~/src");
    EXPECT_EQ(p->notShown, "env");
    EXPECT_EQ(p->holdReasonClass, "policy");
    EXPECT_EQ(p->holdReason, "matched no-rm");
    EXPECT_EQ(p->lines, (std::vector<std::string>{"one", "two"}));
    EXPECT_EQ(p->deadline, "10:00");
    EXPECT_EQ(p->authReason, "delete build/");
    EXPECT_EQ(p->redacted, "r");
    EXPECT_EQ(p->retryNote, "again");
    EXPECT_EQ(p->urgency, "high");
    EXPECT_EQ(p->relevance, 3.0) << "an integer is a number too";
    EXPECT_EQ(p->groupKey, "k");
    EXPECT_EQ(p->groupLabel, "L");
}

TEST(ApprovalPresentationDecoder, VersionAndTitleRules) {
    EXPECT_FALSE(decode(with(kMinimal, "pv", 2)));
    EXPECT_FALSE(decode(with(kMinimal, "pv", "1")));
    EXPECT_FALSE(decode(with(kMinimal, "pv", 1.0)));
    EXPECT_FALSE(decode(with(kMinimal, "pv", nullptr)));
    EXPECT_FALSE(decode(with(kMinimal, "title", "")));
    EXPECT_FALSE(decode(with(kMinimal, "title", nullptr)));
    EXPECT_FALSE(decode(json{{"pv", 1}}));
}

TEST(ApprovalPresentationDecoder, WrongTypeAnywhereDropsThePresentation) {
    const std::vector<std::pair<std::string, json>> cases = {
        {"why", 5},
        {"where", true},
        {"lines", json::array({"a", 1})},
        {"lines", "a"},
        {"relevance", "1"},
        {"agent", "claude"},
        {"badge", json::array()},
        {"group", 1},
        {"command", "ls"},
        {"deadline", json::object()},
        {"urgency", false},
        {"auth_reason", 1},
    };
    for (const auto& [key, value] : cases) EXPECT_FALSE(decode(with(kMinimal, key, value))) << key << " " << value;
    EXPECT_FALSE(decode(with(kMinimal, "agent", {{"display", 1}})));
    EXPECT_FALSE(decode(with(kMinimal, "command", {{"span", {0, "2"}}})));
    EXPECT_FALSE(decode(with(kMinimal, "command", {{"span", {0, 2.5}}})));
    EXPECT_FALSE(decode(with(kMinimal, "group", {{"label", json::array()}})));
}

TEST(ApprovalPresentationDecoder, PartialNestedObjects) {
    const auto onlyText = decode(with(kMinimal, "command", {{"text", "ls"}}));
    ASSERT_TRUE(onlyText);
    EXPECT_EQ(onlyText->commandText, "ls");
    EXPECT_FALSE(onlyText->commandSpan);
    const auto onlySpan = decode(with(kMinimal, "command", {{"span", {1, 5, 9}}}));
    ASSERT_TRUE(onlySpan);
    EXPECT_EQ(onlySpan->commandText, "");
    EXPECT_EQ(onlySpan->commandSpan, (std::vector<std::int64_t>{1, 5, 9})) << "spans are not checked here";
    const auto agent = decode(with(kMinimal, "agent", {{"display", "D"}, {"other", 1}}));
    ASSERT_TRUE(agent);
    EXPECT_EQ(agent->agent.display, "D");
    EXPECT_EQ(agent->agent.label, "");
    const auto nulls = decode(with(with(kMinimal, "why", nullptr), "agent", nullptr));
    ASSERT_TRUE(nulls);
    EXPECT_EQ(nulls->why, "");
}

// MARK: enrich

std::optional<ApprovalPresentation::Enrich> enrichOf(const json& enrich) {
    const auto p = decode(with(kMinimal, "enrich", enrich));
    EXPECT_TRUE(p) << "the enrich block never spoils the presentation: " << enrich;
    return p ? p->enrich : std::nullopt;
}

TEST(ApprovalPresentationEnrich, ShellBlockIsRead) {
    const json wire = {
        {"v", 1},
        {"kind", "shell"},
        {"steps",
         {{{"text", "cat a"}, {"program", "cat"}, {"reads", "a"}, {"count", 2}, {"span", {0, 3}}},
          {{"text", ""}, {"program", "dropped"}},
          {{"text", "tee b"},
           {"program", "tee"},
           {"args_cut", true},
           {"origin", "pipe"},
           {"via", "sudo"},
           {"writes", {"b", "c"}},
           {"gap_before", 1},
           {"heredoc", {"l1"}},
           {"heredoc_more", 4},
           {"count", -1}}}},
        {"steps_more", -3},
        {"why_plain", "copies a file"},
        {"not_shown", "env"},
        {"fields_more", 2},
    };
    const auto e = enrichOf(wire);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->kind, "shell");
    ASSERT_EQ(e->steps.size(), 2u) << "the empty step is dropped, order kept";
    EXPECT_EQ(e->steps[0].text, "cat a");
    EXPECT_EQ(e->steps[0].count, 2);
    EXPECT_EQ(e->steps[0].span, (std::vector<std::int64_t>{0, 3}));
    EXPECT_FALSE(e->steps[0].argsCut);
    const auto& tee = e->steps[1];
    EXPECT_EQ(tee.text, "tee b");
    EXPECT_TRUE(tee.argsCut);
    EXPECT_EQ(tee.origin, "pipe");
    EXPECT_EQ(tee.via, "sudo");
    EXPECT_EQ(tee.writes, (std::vector<std::string>{"b", "c"}));
    EXPECT_EQ(tee.gapBefore, 1);
    EXPECT_EQ(tee.heredoc, std::vector<std::string>{"l1"});
    EXPECT_EQ(tee.heredocMore, 4);
    EXPECT_EQ(tee.count, 0) << "negative counts become 0";
    EXPECT_FALSE(tee.span);
    EXPECT_EQ(e->stepsMore, 0);
    EXPECT_EQ(e->whyPlain, "copies a file");
    EXPECT_EQ(e->fieldsMore, 2);
}

TEST(ApprovalPresentationEnrich, ToolBlockKeepsAllFieldsEvenNone) {
    const auto e = enrichOf({{"v", 1},
                             {"kind", "tool"},
                             {"tool_label", "Write"},
                             {"fields", {{{"key", "path"}, {"value", "/a"}, {"cut", true}}, json::object()}}});
    ASSERT_TRUE(e);
    EXPECT_EQ(e->toolLabel, "Write");
    ASSERT_EQ(e->fields.size(), 2u);
    EXPECT_EQ(e->fields[0], (ApprovalPresentation::Field{"path", "/a", false, true}));
    EXPECT_EQ(e->fields[1], ApprovalPresentation::Field{});
    const auto bare = enrichOf({{"v", 1}, {"kind", "tool"}});
    ASSERT_TRUE(bare);
    EXPECT_TRUE(bare->fields.empty());
    EXPECT_EQ(bare->fieldsMore, 0);
}

TEST(ApprovalPresentationEnrich, BlocksDroppedWholeWhileThePresentationStays) {
    const std::vector<json> dropped = {
        with(shellEnrich(), "v", 2),
        with(shellEnrich(), "v", nullptr),
        with(shellEnrich(), "kind", "Shell"),
        with(shellEnrich(), "kind", nullptr),
        with(shellEnrich(), "kind", "other"),
        with(shellEnrich(), "steps", "ls"),
        with(shellEnrich(), "steps", json::array({{{"text", "ls"}}, "ls"})),
        with(shellEnrich(), "steps", json::array({{{"text", "ls"}, {"count", "2"}}})),
        with(shellEnrich(), "steps", json::array({{{"text", "ls"}, {"writes", {1}}}})),
        with(shellEnrich(), "steps", json::array({{{"text", ""}}, {{"program", "x"}}})),
        with(shellEnrich(), "steps", nullptr),
        with(shellEnrich(), "fields", json::array({{{"nested", "yes"}}})),
        with(shellEnrich(), "why_plain", 1),
        "enrich",
        json::array(),
    };
    for (const auto& e : dropped) EXPECT_FALSE(enrichOf(e)) << e;
    EXPECT_FALSE(enrichOf(nullptr));
}

TEST(ApprovalPresentationEnrich, DecodeEnrichReadsOnlyThePresentationsEnrich) {
    const json body = frameWith(with(with(kMinimal, "why", 5), "enrich", shellEnrich()));
    EXPECT_FALSE(ApprovalPresentationDecoder::decode(body.dump()));
    EXPECT_TRUE(ApprovalPresentationDecoder::decodeEnrich(body.dump())) << "read through its own envelope";
    EXPECT_FALSE(ApprovalPresentationDecoder::decodeEnrich(json{{"enrich", shellEnrich()}}.dump()));
}

// MARK: local context

std::optional<ApprovalLocalContext> context(const json& lc) {
    return ApprovalLocalContext::decode(json{{"type", "request"}, {"local_context", lc}}.dump());
}

TEST(ApprovalLocalContext, AbsentEmptyOrUnreadableGivesNone) {
    EXPECT_FALSE(ApprovalLocalContext::decode(R"({"type":"request"})"));
    EXPECT_FALSE(context(nullptr));
    EXPECT_FALSE(context(json::object()));
    EXPECT_FALSE(context({{"agent_says", ""}, {"you_asked", ""}, {"agent_reason", nullptr}}));
    EXPECT_FALSE(context({{"agent_says", "x"}, {"you_asked", 5}}));
    EXPECT_FALSE(context("text"));
}

TEST(ApprovalLocalContext, RowsInFixedOrderOnlyWithText) {
    const auto one = context({{"agent_says", "done soon"}});
    ASSERT_TRUE(one);
    EXPECT_EQ(one->rows(), (std::vector<ApprovalLocalContext::Row>{{"Agent's note", "done soon"}}));
    const auto all = context({{"agent_says", "n"}, {"agent_reason", "r"}, {"you_asked", "q"}, {"x", 1}});
    ASSERT_TRUE(all);
    EXPECT_EQ(all->rows(),
              (std::vector<ApprovalLocalContext::Row>{
                  {"From transcript (unverified)", "q"}, {"Agent's reasoning", "r"}, {"Agent's note", "n"}}));
    const auto blanks = context({{"you_asked", "   "}});
    ASSERT_TRUE(blanks);
    EXPECT_EQ(blanks->rows().size(), 1u) << "blanks are not empty";
    EXPECT_FALSE(blanks->isEmpty());
}

// MARK: command view

std::optional<std::string> commandView(const json& toolInput) {
    return ApprovalCommandView::make(json{{"type", "request_full"}, {"tool_input", toolInput}}.dump());
}

TEST(ApprovalCommandView, CommandStringIsTakenAsSent) {
    EXPECT_EQ(commandView({{"command", "echo 'a b' \"c\""}}), "echo 'a b' \"c\"");
    EXPECT_EQ(commandView({{"command", "ls"}, {"description", "list"}}), "ls") << "description is never listed";
}

TEST(ApprovalCommandView, ArgumentListsAreShellQuoted) {
    EXPECT_EQ(commandView({{"command", {"rm", "", "a b", "it's", "-rf", "x/y=z:1,2@h%+_."}}}),
              "rm '' 'a b' 'it'\\''s' -rf x/y=z:1,2@h%+_.");
    EXPECT_EQ(commandView({{"cmd", {"caf\u00e9", "$HOME", "a;b", "*"}}}), "'caf\u00e9' '$HOME' 'a;b' '*'");
    EXPECT_EQ(ApprovalCommandView::shellQuote(""), "''");
    EXPECT_EQ(ApprovalCommandView::shellQuote("'"), "''\\'''");
}

TEST(ApprovalCommandView, EmptyOrUnusableCommandFallsThroughToCmd) {
    EXPECT_EQ(commandView({{"command", ""}, {"cmd", "ls"}}), "ls\n\ncommand: ");
    EXPECT_EQ(commandView({{"command", json::array()}, {"cmd", "ls"}}), "ls\n\ncommand: []");
    EXPECT_EQ(commandView({{"command", {"ls", 1}}, {"cmd", "pwd"}}), "pwd\n\ncommand: [\"ls\",1]");
    EXPECT_FALSE(commandView({{"command", {"ls", 1}}}));
    EXPECT_FALSE(commandView({{"command", 5}}));
    EXPECT_FALSE(commandView({{"path", "/a"}}));
    EXPECT_FALSE(commandView("ls"));
    EXPECT_FALSE(ApprovalCommandView::make(R"({"type":"request_full"})"));
    EXPECT_FALSE(ApprovalCommandView::make("[1]"));
}

TEST(ApprovalCommandView, OtherKeysFollowInSortedOrder) {
    EXPECT_EQ(commandView({{"command", "make"}, {"timeout", 5000}, {"path", "/a/b c"}, {"description", "d"}}),
              "make\n\npath: /a/b c\ntimeout: 5000");
    EXPECT_EQ(commandView({{"command", "x"}, {"paths", {"/a/b", "/c"}}}), "x\n\npaths: [\"/a/b\",\"/c\"]");
    EXPECT_EQ(commandView({{"command", "x"}, {"opts", {{"z", true}, {"a", nullptr}}}, {"n", nullptr}, {"f", false}}),
              "x\n\nf: false\nn: null\nopts: {\"a\":null,\"z\":true}");
    // Keys sort by their scalars after NFC: a decomposed "é" sorts as the precomposed one.
    EXPECT_EQ(commandView({{"command", "x"}, {"e\u0301", 1}, {"f", 2}, {"\u00e9a", 3}}),
              "x\n\nf: 2\ne\u0301: 1\n\u00e9a: 3");
}

// MARK: spans

TEST(NeedleSpan, ResolvesScalarOffsets) {
    const std::string text = "\U0001F468\u200D\U0001F469 rm e\u0301x";
    // Scalars: man, ZWJ, woman, space, r, m, space, e, combining acute, x
    struct Case {
        std::optional<std::vector<std::int64_t>> span;
        std::optional<std::string> stretch;
    };
    const std::vector<Case> cases = {
        {std::vector<std::int64_t>{4, 6}, "rm"},
        {std::vector<std::int64_t>{0, 1}, "\U0001F468"},
        {std::vector<std::int64_t>{1, 3}, "\u200D\U0001F469"},
        {std::vector<std::int64_t>{8, 10}, "\u0301x"},
        {std::vector<std::int64_t>{0, 10}, text},
        {std::vector<std::int64_t>{3, 3}, std::nullopt},
        {std::vector<std::int64_t>{5, 4}, std::nullopt},
        {std::vector<std::int64_t>{-1, 2}, std::nullopt},
        {std::vector<std::int64_t>{0, 11}, std::nullopt},
        {std::vector<std::int64_t>{1, 2, 3}, std::nullopt},
        {std::vector<std::int64_t>{1}, std::nullopt},
        {std::vector<std::int64_t>{}, std::nullopt},
        {std::vector<std::int64_t>{INT64_MAX - 1, INT64_MAX}, std::nullopt},
        {std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto r = NeedleSpan::range(text, c.span);
        ASSERT_EQ(r.has_value(), c.stretch.has_value());
        if (r) {
            EXPECT_EQ(text.substr(r->begin, r->end - r->begin), *c.stretch);
        }
    }
    const auto r = NeedleSpan::range(text, std::vector<std::int64_t>{4, 6});
    EXPECT_EQ(r->utf16Begin, 6u) << "two astral scalars, a joiner and a space";
    EXPECT_EQ(r->utf16End, 8u);
}

TEST(NeedleSpan, EmojiOfTwoScalarsThenText) {
    const std::string text = "\u2764\uFE0Fok";
    const auto r = NeedleSpan::range(text, std::vector<std::int64_t>{2, 4});
    ASSERT_TRUE(r);
    EXPECT_EQ(text.substr(r->begin), "ok");
    EXPECT_EQ(r->end, text.size());
    EXPECT_FALSE(NeedleSpan::range("", std::vector<std::int64_t>{0, 1}));
    EXPECT_TRUE(
        NeedleSpan::range("a\xff"
                          "b",
                          std::vector<std::int64_t>{2, 3}))
        << "an ill-formed byte counts as one scalar";
}

}  // namespace
}  // namespace velko::agent
