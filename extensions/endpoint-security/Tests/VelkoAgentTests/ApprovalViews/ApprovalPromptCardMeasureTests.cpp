// Measuring the approval card without views: line heights, the step texts, the height cap with
// its cache and early stop.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include <velko/viewkit/Fonts.hpp>
#include <velko/viewkit/TestApp.hpp>

#include "ApprovalViews/ApprovalPromptCard.hpp"

namespace velko::agent {
namespace {

using Step = ApprovalPresentation::Step;
using viewkit::Design;
using viewkit::FontSpec;
using viewkit::Weight;

class ApprovalPromptCardMeasure : public ::testing::Test {
protected:
    void SetUp() override {
        viewkit::testing::app();
        ApprovalPromptCard::clearHeightCache();
    }
};

Step step(std::string text) {
    Step s;
    s.text = std::move(text);
    return s;
}

ApprovalPrompt enriched(std::vector<Step> steps, std::string spoken = "spoken") {
    ApprovalPrompt p;
    p.headline = "Run a command";
    p.steps = std::move(steps);
    p.allowOnToast = true;
    p.accessibilityText = std::move(spoken);
    p.fullText = "full";
    return p;
}

TEST_F(ApprovalPromptCardMeasure, ViewLineHeightsComeFromTheTableElseTheFontPlusTwo) {
    EXPECT_EQ(ApprovalPromptCard::viewLineHeight(FontSpec{10.5}), 13);
    EXPECT_EQ(ApprovalPromptCard::viewLineHeight(FontSpec{11, Weight::bold, Design::monospaced}), 14);
    EXPECT_EQ(ApprovalPromptCard::viewLineHeight(FontSpec{11.5}), 14);
    EXPECT_EQ(ApprovalPromptCard::viewLineHeight(FontSpec{12}), 15);
    EXPECT_EQ(ApprovalPromptCard::viewLineHeight(FontSpec{12.5}), 15);
    const FontSpec thirteen{13};
    EXPECT_EQ(ApprovalPromptCard::viewLineHeight(thirteen), std::ceil(viewkit::TextMeasure::lineHeight(thirteen)) + 2);
}

TEST_F(ApprovalPromptCardMeasure, StepNoteAndSpokenStep) {
    Step writes = step("tee a b");
    writes.writes = {"a", "b"};
    EXPECT_EQ(ApprovalPromptCard::stepNote(writes), "writes a, b");
    EXPECT_FALSE(ApprovalPromptCard::stepNote(step("ls")));
    Step all = step("cat x");
    all.origin = "from script";
    all.via = "sudo";
    all.reads = "x";
    EXPECT_EQ(ApprovalPromptCard::stepNote(all), "from script \u00B7 via sudo \u00B7 reads x");

    Step here = step("cat <<EOF");
    here.heredoc = {"x", "y"};
    here.heredocMore = 2;
    here.count = 1;
    EXPECT_EQ(ApprovalPromptCard::stepAccessibility(here, 1), "Step 1: cat <<EOF, heredoc begins: x; y, 2 more lines");
    Step spanned = step("rm -rf \u00E9t\u00E9");
    spanned.count = 3;
    spanned.span = std::vector<std::int64_t>{7, 10};
    EXPECT_EQ(ApprovalPromptCard::stepAccessibility(spanned, 2),
              "Step 2: rm -rf \u00E9t\u00E9, 3 times, matched rule text: \u00E9t\u00E9");
    spanned.span = std::vector<std::int64_t>{7, 11};
    EXPECT_EQ(ApprovalPromptCard::stepAccessibility(spanned, 2), "Step 2: rm -rf \u00E9t\u00E9, 3 times");
}

TEST_F(ApprovalPromptCardMeasure, ClassicAndAlreadyRefusedPromptsAreNotMeasured) {
    ApprovalPrompt classic;
    classic.allowOnToast = true;
    classic.command = std::string(400, 'x');
    EXPECT_TRUE(ApprovalPromptCard::heightCapped(classic, 316).allowOnToast);
    auto refused = enriched({step("ls")});
    refused.allowOnToast = false;
    EXPECT_EQ(ApprovalPromptCard::heightCapped(refused, 316), refused);
    EXPECT_EQ(ApprovalPromptCard::cachedHeights(), 0u);
}

TEST_F(ApprovalPromptCardMeasure, ShortCardFitsAndTallCardLosesAllowAndStopsEarly) {
    const auto small = enriched({step("ls -la")});
    EXPECT_TRUE(ApprovalPromptCard::heightCapped(small, 316).allowOnToast);
    const double height = ApprovalPromptCard::textLayoutHeight(small, 316, 1e9);
    EXPECT_GT(height, 40);
    EXPECT_LT(height, 120);

    std::vector<Step> many;
    for (int i = 0; i < 40; ++i) many.push_back(step("echo " + std::to_string(i)));
    auto tall = enriched(many, "forty steps");
    tall.ruleLine = "Rule: x";
    tall.context = "in ~/src";
    EXPECT_FALSE(ApprovalPromptCard::heightCapped(tall, 316).allowOnToast);
    const double stopped = ApprovalPromptCard::textLayoutHeight(tall, 316, 330);
    const double full = ApprovalPromptCard::textLayoutHeight(tall, 316, 1e9);
    EXPECT_GT(stopped, 330);
    EXPECT_LT(stopped, full) << "the steps block stops as soon as it is over the bound";
}

TEST_F(ApprovalPromptCardMeasure, RefusedPromptCountsALongHoldReasonAsThreeLines) {
    auto p = enriched({step("ls")});
    p.holdReason = std::string(2000, 'h');
    const double open = ApprovalPromptCard::textLayoutHeight(p, 316, 1e9);
    p.allowOnToast = false;
    const double capped = ApprovalPromptCard::textLayoutHeight(p, 316, 1e9);
    EXPECT_LT(capped, open);
    auto none = p;
    none.holdReason.reset();
    const double threeLines = (ApprovalPromptCard::viewLineHeight(FontSpec{10.5, Weight::medium}) + 3) * 3 + 3;
    EXPECT_DOUBLE_EQ(capped - ApprovalPromptCard::textLayoutHeight(none, 316, 1e9), threeLines + 6);
}

TEST_F(ApprovalPromptCardMeasure, CacheSharesEqualKeysAndEmptiesAtSixtyFour) {
    auto a = enriched({step("ls")}, "same");
    auto b = enriched({step("rm -rf / --no-preserve-root && echo a very different and much longer step")}, "same");
    b.fullText = "abcd";  // the same number of characters as "full"
    EXPECT_TRUE(ApprovalPromptCard::heightCapped(a, 316).allowOnToast);
    EXPECT_EQ(ApprovalPromptCard::cachedHeights(), 1u);
    ApprovalPromptCard::heightCapped(b, 316);
    EXPECT_EQ(ApprovalPromptCard::cachedHeights(), 1u) << "same width, spoken text and full-text length";
    ApprovalPromptCard::heightCapped(b, 316.5);
    EXPECT_EQ(ApprovalPromptCard::cachedHeights(), 2u);

    for (int i = 0; ApprovalPromptCard::cachedHeights() < 64; ++i) {
        ApprovalPromptCard::heightCapped(enriched({step("ls")}, "key " + std::to_string(i)), 316);
    }
    ApprovalPromptCard::heightCapped(enriched({step("ls")}, "one more"), 316);
    EXPECT_EQ(ApprovalPromptCard::cachedHeights(), 1u);
}

}  // namespace
}  // namespace velko::agent
