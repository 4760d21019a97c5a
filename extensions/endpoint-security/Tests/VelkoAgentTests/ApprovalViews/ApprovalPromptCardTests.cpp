// The approval card and the small approval views, rendered offscreen: which elements each body
// shows, the styled command and step runs, the badge tints, the decision page's scroll cap, the
// countdown's colour in its last 10 seconds, and the card's measured height against its real
// laid-out height.
#include <gtest/gtest.h>

#include <QApplication>
#include <QScrollArea>

#include <cmath>
#include <limits>

#include "ApprovalViews/ApprovalPrompt.hpp"
#include "ApprovalViews/ApprovalPromptCard.hpp"
#include "support/ApprovalViewTestSupport.hpp"

namespace velko::agent {
namespace {

using test::layOut;
using test::shows;
using test::showsPart;
using Step = ApprovalPresentation::Step;
using Field = ApprovalPresentation::Field;

class ApprovalPromptCardView : public ::testing::Test {
protected:
    void SetUp() override {
        viewkit::testing::app();
        ApprovalPromptCard::clearHeightCache();
    }
};

ApprovalPrompt compose(const ApprovalPresentation& p, bool allowOnToast = true,
                       const std::optional<ApprovalLocalContext>& local = std::nullopt) {
    return ApprovalPrompt("summary", "detail line one\ndetail line two", "claude-code", "/work", "rule", allowOnToast,
                          ApprovalPage1{}, std::nullopt, p, local, std::nullopt);
}

ApprovalPresentation shell(std::vector<Step> steps, const std::string& command) {
    ApprovalPresentation p = test::presentation("Run a shell command", command);
    p.badgeText = "Deletes files";
    p.badgeClass = "destroy";
    p.whereText = "~/project";
    p.why = "Matched deny rule. Rule: rm -rf";
    ApprovalPresentation::Enrich e;
    e.kind = "shell";
    e.steps = std::move(steps);
    p.enrich = e;
    return p;
}

ApprovalPresentation tool(std::vector<Field> fields, std::int64_t more = 0) {
    ApprovalPresentation p = test::presentation("Use a tool", "mcp.write_file");
    p.badgeText = "Writes a file";
    p.badgeClass = "mutate";
    ApprovalPresentation::Enrich e;
    e.kind = "tool";
    e.toolLabel = "mcp.write_file";
    e.fields = std::move(fields);
    e.fieldsMore = more;
    e.whyPlain = "Writes outside the project folder";
    p.enrich = e;
    return p;
}

std::vector<ApprovalPrompt> measuredTable() {
    std::vector<ApprovalPrompt> table;
    // 1: two steps, one line each.
    table.push_back(compose(
        shell({test::shellStep("cd /tmp", "cd"), test::shellStep("rm -rf build", "rm")}, "cd /tmp && rm -rf build")));
    // 2: a step with a note and a count, a hold reason and local context.
    {
        Step s = test::shellStep("curl -s https://example.com/install.sh", "curl");
        s.count = 3;
        s.writes = {"/tmp/a", "/tmp/b"};
        ApprovalPresentation p = shell({s}, "curl -s https://example.com/install.sh");
        p.holdReason = "The command downloads code from the network and the agent did not say why it needs it.";
        ApprovalLocalContext local;
        local.youAsked = "install the dependencies";
        local.agentReason = "the build needs the tool";
        table.push_back(compose(p, true, local));
    }
    // 3: a long wrapping step.
    table.push_back(compose(shell({test::shellStep(std::string("echo ") + std::string(140, 'x'), "echo")},
                                  std::string("echo ") + std::string(140, 'x'))));
    // 4: a tool with short and long fields.
    table.push_back(compose(tool({{"path", "/home/dev/project/src/main.cpp", false, false},
                                  {"content", "int main() { return 0; }", false, false},
                                  {"mode", "0644", false, false}})));
    // 5: many steps, past the cap.
    {
        std::vector<Step> steps;
        for (int i = 0; i < 24; ++i) steps.push_back(test::shellStep("touch file" + std::to_string(i), "touch"));
        // A short classic line that the steps show, so nothing was clipped for the first page.
        table.push_back(compose(shell(steps, "touch file0")));
    }
    // 6: here-document lines.
    {
        Step s = test::shellStep("cat <<EOF > notes.txt", "cat");
        s.heredoc = {"first line", "", "third line"};
        table.push_back(compose(shell({s}, "cat <<EOF > notes.txt")));
    }
    return table;
}

TEST_F(ApprovalPromptCardView, MeasuredHeightMatchesTheLaidOutCardAndTheCapDecisionAgrees) {
    constexpr double kTolerance = 8.0;
    int index = 0;
    for (const auto& prompt : measuredTable()) {
        ++index;
        ASSERT_TRUE(prompt.isEnriched()) << index;
        for (int width : {316, 472}) {
            const double measured =
                ApprovalPromptCard::textLayoutHeight(prompt, width, std::numeric_limits<double>::infinity());
            ApprovalPromptCard card(prompt, false, true);
            layOut(card, width);
            const double real = card.height();
            EXPECT_NEAR(measured, real, kTolerance) << "prompt " << index << " at width " << width;
            EXPECT_EQ(measured <= ApprovalPromptCard::kHeightCap, real <= ApprovalPromptCard::kHeightCap)
                << "prompt " << index << " at width " << width;
            if (width == 316) test::saveOver(card, QColor(28, 28, 30), QStringLiteral("card-measured-%1").arg(index));
        }
    }
}

TEST_F(ApprovalPromptCardView, ClassicBodyWithoutPresentationShowsHeadlineScopeNeedleAndOrangeNotShown) {
    ApprovalPage1 page1;
    page1.argvHead = "rm -rf build";
    page1.ruleReason = "Deletes files recursively";
    page1.moreCommands = 2;
    ApprovalPrompt prompt("rm -rf build", "rm -rf build", "claude-code", "/work", "destructive", true, page1,
                          std::nullopt, std::nullopt, std::nullopt, std::nullopt);
    bool expanded = false;
    ApprovalPromptCard card(prompt, false, false, [&](bool v) { expanded = v; });
    layOut(card, 316);
    EXPECT_FALSE(card.enriched());
    EXPECT_TRUE(shows(card, "Claude Code"));
    EXPECT_TRUE(shows(card, "Deletes files recursively"));
    EXPECT_TRUE(shows(card, "rm -rf build"));
    EXPECT_TRUE(shows(card, "Not everything is shown: 2 more commands in this line."));
    // The classic body always offers the expand control, also with showsExpand false.
    auto* expand = test::button(card, "Show full command");
    ASSERT_NE(expand, nullptr);
    EXPECT_EQ(expand->accessibleDescription(), "");
    expand->click();
    EXPECT_TRUE(expanded);
    test::saveOver(card, QColor(28, 28, 30), "card-classic");

    ApprovalPromptCard open(prompt, true, false);
    layOut(open, 316);
    EXPECT_FALSE(shows(open, "rm -rf build"));
    EXPECT_NE(test::button(open, "Hide full command"), nullptr);
    ASSERT_NE(open.fullTextArea(), nullptr);
    EXPECT_TRUE(open.fullTextArea()->isVisibleTo(&open));
}

TEST_F(ApprovalPromptCardView, PresentedClassicBodyHasNoHeadlineAndAHintWhileAllowIsWithdrawn) {
    ApprovalPresentation p = test::presentation("Run a command", "git push --force origin main");
    p.commandSpan = std::vector<std::int64_t>{4, 10};
    p.why = "Matched ask rule. Rule: force push";
    p.notShown = "Some output is hidden";
    ApprovalPrompt prompt = compose(p, false);
    ApprovalPromptCard card(prompt, false, true);
    layOut(card, 316);
    EXPECT_FALSE(shows(card, "Run a command"));
    EXPECT_TRUE(shows(card, "Rule: force push"));
    EXPECT_TRUE(shows(card, "Some output is hidden"));
    auto* expand = test::button(card, "Show full command");
    ASSERT_NE(expand, nullptr);
    EXPECT_EQ(expand->accessibleDescription(), "Allow is enabled once the full command is shown");
    bool hinted = false;
    for (auto* t : card.findChildren<ApprovalRichText*>())
        if (t->text() == "git push --force origin main")
            hinted = t->accessibleDescription() == "matched rule text: push -";
    EXPECT_TRUE(hinted);
    test::saveOver(card, QColor(28, 28, 30), "card-presented");
}

// The command line's accessibility hint names the stretch the rule matched, counted in Unicode
// scalars; without a span that resolves in the command the hint is empty.
TEST_F(ApprovalPromptCardView, CommandHintNamesTheMatchedRuleText) {
    struct Case {
        const char* name;
        std::string command;
        std::optional<std::vector<std::int64_t>> span;
        QString hint;
    };
    const std::vector<Case> cases = {
        {"ascii", "git push --force origin main", std::vector<std::int64_t>{4, 10}, "matched rule text: push -"},
        {"accents and an astral character", "rm -rf \u00E9t\u00E9 \U0001F600 x", std::vector<std::int64_t>{7, 12},
         QString::fromUtf8("matched rule text: \u00E9t\u00E9 \U0001F600")},
        {"no span", "git push --force origin main", std::nullopt, ""},
        {"span past the end", "ls -la", std::vector<std::int64_t>{3, 40}, ""},
    };
    for (const auto& c : cases) {
        ApprovalPresentation p = test::presentation("Run a command", c.command);
        p.commandSpan = c.span;
        ApprovalPromptCard card(compose(p), false, true);
        layOut(card, 316);
        const ApprovalRichText* line = nullptr;
        for (auto* t : card.findChildren<ApprovalRichText*>())
            if (t->text() == QString::fromStdString(c.command)) line = t;
        ASSERT_NE(line, nullptr) << c.name;
        EXPECT_EQ(line->accessibleDescription(), c.hint) << c.name;
    }
}

TEST_F(ApprovalPromptCardView, CommandSpanStylesExactlyItsStretchAndAnOutOfRangeSpanNothing) {
    const std::string command = "rm -rf /tmp/x";  // 13 characters
    const auto runs =
        ApprovalPromptCard::attributedCommand(command, NeedleSpan::range(command, std::vector<std::int64_t>{0, 6}));
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs[0].text, "rm -rf");
    EXPECT_EQ(runs[0].colour, ApprovalColours::spanHighlight());
    EXPECT_TRUE(runs[0].underline);
    EXPECT_EQ(runs[1].text, " /tmp/x");
    EXPECT_FALSE(runs[1].colour.has_value());
    EXPECT_FALSE(runs[1].underline);

    NeedleSpan::Range past{0, 40, 0, 40};
    const auto plain = ApprovalPromptCard::attributedCommand(command, past);
    ASSERT_EQ(plain.size(), 1u);
    EXPECT_FALSE(plain[0].underline);
    // A bound inside a multi-byte character is no span.
    const std::string accented = "café ok";
    const auto inside = ApprovalPromptCard::attributedCommand(accented, NeedleSpan::Range{0, 4, 0, 4});
    ASSERT_EQ(inside.size(), 1u);

    Step step = test::shellStep("curl -s x", "curl");
    step.count = 3;
    step.via = "sh";
    const auto line = ApprovalPromptCard::stepText(step);
    ASSERT_GE(line.size(), 4u);
    EXPECT_EQ(line[0].text, "curl");
    EXPECT_EQ(line[0].font->weight, viewkit::Weight::semibold);
    EXPECT_EQ(line[line.size() - 2].text, "  ×3");
    EXPECT_EQ(line.back().text, "  via sh");
    EXPECT_EQ(line.back().colour, ApprovalColours::muted());
    Step other = test::shellStep("ls -la", "cd");
    EXPECT_EQ(ApprovalPromptCard::attributedStep(other).size(), 1u);
}

TEST_F(ApprovalPromptCardView, BadgeTintsAndTierGlyph) {
    struct Case {
        std::optional<std::string> verb;
        QColor colour;
    } cases[] = {{"read", viewkit::Palette::gray()},    {"mutate", viewkit::Palette::orange()},
                 {"destroy", viewkit::Palette::red()},  {"Read", viewkit::Palette::yellow()},
                 {"other", viewkit::Palette::yellow()}, {std::nullopt, viewkit::Palette::yellow()}};
    for (const auto& c : cases) {
        EXPECT_EQ(ApprovalBadgePill::tint(c.verb), c.colour) << c.verb.value_or("none");
    }
    ApprovalBadgePill pill("Deletes files", std::string("destroy"));
    EXPECT_EQ(pill.accessibleName(), "Effect: Deletes files");
    EXPECT_TRUE(ApprovalTierGlyph(std::string("verified"), Qt::white).drawn());
    EXPECT_FALSE(ApprovalTierGlyph(std::string("Verified"), Qt::white).drawn());
    EXPECT_FALSE(ApprovalTierGlyph(std::string(""), Qt::white).drawn());
    EXPECT_FALSE(ApprovalTierGlyph(std::nullopt, Qt::white).drawn());
}

TEST_F(ApprovalPromptCardView, DecisionPageTakesTheCardsHeightUpTo330AndScrollsBeyond) {
    for (int cardHeight : {200, 500}) {
        auto* card = new QWidget;
        card->setFixedHeight(cardHeight);
        auto* header = new QWidget;
        header->setFixedHeight(30);
        auto* actions = new QWidget;
        actions->setFixedHeight(42);
        ApprovalDecisionPage page(header, card, actions);
        layOut(page, 472);
        EXPECT_EQ(page.cardScroll()->height(), std::min(cardHeight, 330)) << cardHeight;
        EXPECT_EQ(page.cardScrolls(), cardHeight > 330) << cardHeight;
        EXPECT_EQ(page.height(), 30 + 12 + std::min(cardHeight, 330) + 12 + 42) << cardHeight;
    }
}

TEST_F(ApprovalPromptCardView, CountdownTurnsRedInItsLastTenSecondsAndKeepsTickingPastExpiry) {
    test::ManualTicker ticker;
    ApprovalCountdown countdown(ticker.in(12.5), ticker);
    EXPECT_EQ(countdown.text(), "13s");
    EXPECT_EQ(countdown.colour(), viewkit::Palette::secondaryLabel());
    ticker.advance(1.5);  // 11 s left
    EXPECT_EQ(countdown.text(), "11s");
    EXPECT_EQ(countdown.colour(), viewkit::Palette::secondaryLabel());
    ticker.advance(1.0);  // 10 s left
    EXPECT_EQ(countdown.text(), "10s");
    EXPECT_EQ(countdown.colour(), viewkit::Palette::red());
    EXPECT_EQ(countdown.accessibleName(), "10 seconds left");
    ticker.advance(9.8);  // 0.2 s left
    EXPECT_EQ(countdown.text(), "1s");
    EXPECT_EQ(countdown.accessibleName(), "1 second left");
    ticker.advance(5);
    EXPECT_EQ(countdown.text(), "Expired");
    EXPECT_EQ(countdown.accessibleName(), "expired");
    EXPECT_EQ(countdown.colour(), viewkit::Palette::red());

    ApprovalCountdown minutes(ticker.in(59.5), ticker);
    EXPECT_EQ(minutes.text(), "1:00");
}

TEST_F(ApprovalPromptCardView, EnrichedBodyCountsLeftOutStepsScrollsLongListsAndExpands) {
    Step gap = test::shellStep("make install", "make");
    gap.gapBefore = 2;
    ApprovalPresentation p = shell({test::shellStep("cd /src", "cd"), gap}, "cd /src && make install");
    p.enrich->stepsMore = 4;
    ApprovalPrompt prompt = compose(p);
    ApprovalPromptCard card(prompt, false, false);
    layOut(card, 472);
    EXPECT_TRUE(shows(card, "… 2 more steps"));
    EXPECT_TRUE(shows(card, "+4 more steps"));
    EXPECT_EQ(card.expandControl(), nullptr);  // showsExpand false: none in this body

    std::vector<Step> many;
    for (int i = 0; i < 9; ++i) many.push_back(test::shellStep("echo " + std::to_string(i), "echo"));
    ApprovalPrompt tall = compose(shell(many, "echo 0"), false);
    ApprovalPromptCard capped(tall, false, true);
    layOut(capped, 472);
    ASSERT_NE(capped.listScroll(), nullptr);
    EXPECT_LE(capped.listScroll()->height(), 116);
    EXPECT_NE(test::button(capped, "Show full command"), nullptr);
    EXPECT_EQ(test::button(capped, "Show full command")->accessibleDescription(),
              "Allow is enabled once the full command is shown");

    ApprovalPromptCard open(tall, true, true);
    layOut(open, 472);
    EXPECT_FALSE(shows(open, "echo 0"));
    EXPECT_NE(test::button(open, "Hide full command"), nullptr);
    EXPECT_NE(open.fullTextArea(), nullptr);
    test::saveOver(open, QColor(28, 28, 30), "card-enriched-expanded");

    ApprovalPrompt toolPrompt = compose(tool({{"path", "/etc/hosts", false, false}}));
    ApprovalPromptCard toolCard(toolPrompt, false, true);
    layOut(toolCard, 472);
    EXPECT_NE(test::button(toolCard, "Show full input"), nullptr);
    test::saveOver(toolCard, QColor(28, 28, 30), "card-enriched-tool");
}

// Where a text's first baseline lies in `root`: its top there plus its font's ascent.
double firstBaseline(QWidget& root, viewkit::TextView* text) {
    return text->mapTo(&root, QPoint(0, 0)).y() + viewkit::TextMeasure::ascent(text->fontSpec());
}

TEST_F(ApprovalPromptCardView, FieldAndContextRowsShareTheirFirstBaseline) {
    ApprovalLocalContext local;
    local.youAsked = "install the dependencies";
    local.agentReason = "the build needs the tool";
    ApprovalPromptCard card(compose(tool({{"path", "/home/dev/project/src/main.cpp", false, false}}), true, local),
                            false, false);
    layOut(card, 330);
    test::saveOver(card, Qt::black, "approval-card-field-and-context-rows");
    int rows = 0;
    for (auto* row : card.findChildren<QWidget*>()) {
        // A field row or a context row: one accessibility element named "label: value".
        const QString name = row->accessibleName();
        if (!(name.startsWith("path: ") || name.startsWith("From transcript (unverified): ") ||
              name.startsWith("Agent's reasoning: ")) ||
            row->findChildren<viewkit::TextView*>().size() != 2)
            continue;
        const auto texts = row->findChildren<viewkit::TextView*>();
        EXPECT_NEAR(firstBaseline(card, texts[0]), firstBaseline(card, texts[1]), 1.0) << name.toStdString();
        ++rows;
    }
    EXPECT_EQ(rows, 3);
}

}  // namespace
}  // namespace velko::agent
