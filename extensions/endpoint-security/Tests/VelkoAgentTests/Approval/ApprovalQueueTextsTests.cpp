// Texts made from the approval queue: sections and their order, queue rows, the menu-bar badge
// and the countdowns, as tables over the edge cases (empty queue, expired items, ties, plurals).
#include <gtest/gtest.h>

#include "Approval/ApprovalModel.hpp"
#include "support/ApprovalTestSupport.hpp"

namespace velko::agent {
namespace {

using test::at;

ApprovalItem item(std::string id, double expires, std::string harness = "claude-code") {
    ApprovalRequest r;
    r.id = std::move(id);
    r.harness = std::move(harness);
    r.summary = "summary of " + r.id;
    r.cwd = "/work";
    r.expiresAt = at(expires);
    return ApprovalItem(r, at(0));
}

ApprovalItem presented(std::string id, double expires, std::string group, double relevance, std::string label = "") {
    ApprovalItem i = item(std::move(id), expires);
    i.presentation = ApprovalPresentation{};
    i.presentation->title = "t";
    i.presentation->groupKey = std::move(group);
    i.presentation->groupLabel = std::move(label);
    i.presentation->relevance = relevance;
    return i;
}

std::vector<std::string> keys(const std::vector<ApprovalQueueSection>& sections) {
    std::vector<std::string> out;
    for (const auto& s : sections) out.push_back(s.key);
    return out;
}

std::vector<std::string> ids(const std::vector<ApprovalItem>& items) {
    std::vector<std::string> out;
    for (const auto& i : items) out.push_back(i.id);
    return out;
}

// MARK: sections

TEST(ApprovalQueueGrouping, EmptyQueueHasNoSections) { EXPECT_TRUE(ApprovalQueueGrouping::sections({}).empty()); }

TEST(ApprovalQueueGrouping, HighestRelevanceOfASectionRanksIt) {
    const auto sections = ApprovalQueueGrouping::sections(
        {presented("a1", 100, "A", 0.2), presented("b1", 50, "B", 0.5), presented("a2", 200, "A", 0.9)});
    EXPECT_EQ(keys(sections), (std::vector<std::string>{"A", "B"}));
    EXPECT_EQ(ids(sections[0].items), (std::vector<std::string>{"a1", "a2"}));
}

TEST(ApprovalQueueGrouping, TiesGoToTheSoonestExpiryThenToFirstSeen) {
    const auto bySoonest = ApprovalQueueGrouping::sections(
        {presented("a", 300, "A", 0.5), presented("b", 100, "B", 0.5), presented("c", 200, "C", 0.5)});
    EXPECT_EQ(keys(bySoonest), (std::vector<std::string>{"B", "C", "A"}));
    const auto bySeen = ApprovalQueueGrouping::sections(
        {presented("a", 100, "A", 0.5), presented("b", 100, "B", 0.5), presented("c", 100, "C", 0.5)});
    EXPECT_EQ(keys(bySeen), (std::vector<std::string>{"A", "B", "C"}));
}

TEST(ApprovalQueueGrouping, ItemsSortBySoonestExpiryStably) {
    const auto sections = ApprovalQueueGrouping::sections({presented("x", 300, "G", 0), presented("y", 100, "G", 0),
                                                           presented("z", 300, "G", 0), presented("w", 100, "G", 0)});
    ASSERT_EQ(sections.size(), 1u);
    EXPECT_EQ(ids(sections[0].items), (std::vector<std::string>{"y", "w", "x", "z"}));
}

TEST(ApprovalQueueGrouping, LegacyItemsGroupByHarnessWithItsDisplayName) {
    ApprovalItem verifiedCursor = item("c1", 10, "cursor");
    const auto sections = ApprovalQueueGrouping::sections({item("l1", 100), verifiedCursor, item("l2", 50)});
    ASSERT_EQ(sections.size(), 2u);
    EXPECT_EQ(sections[0].key, "legacy:cursor") << "equal relevance 0, sooner expiry first";
    EXPECT_EQ(sections[0].label, "Cursor");
    EXPECT_EQ(sections[1].key, "legacy:claude-code");
    EXPECT_EQ(sections[1].label, "Claude Code");
    EXPECT_FALSE(sections[1].verified);
    EXPECT_EQ(ids(sections[1].items), (std::vector<std::string>{"l2", "l1"}));
    EXPECT_EQ(ApprovalQueueGrouping::sections({item("e", 1, "")})[0].label, "Your agent");
}

TEST(ApprovalQueueGrouping, FirstItemNamesTheSection) {
    ApprovalItem first = presented("a", 100, "", 0.1, "");
    first.presentation->agent.label = "agent label";
    first.presentation->agent.tier = "verified";
    ApprovalItem second = presented("b", 50, "", 0.1, "another label");
    const auto sections = ApprovalQueueGrouping::sections({first, second});
    ASSERT_EQ(sections.size(), 1u);
    EXPECT_EQ(sections[0].key, "default");
    EXPECT_EQ(sections[0].label, "agent label") << "the group label is empty, so the agent's label";
    EXPECT_TRUE(sections[0].verified);
    EXPECT_EQ(ids(sections[0].items), (std::vector<std::string>{"b", "a"}));

    const auto labelled =
        ApprovalQueueGrouping::sections({presented("x", 1, "g", 0, "line\none " + std::string(100, 'w'))});
    EXPECT_EQ(labelled[0].label, "line\\none " + std::string(69, 'w') + "\u2026") << "one line, 80 characters";
}

TEST(ApprovalQueueGrouping, PresentationRelevanceBeatsLegacyZero) {
    const auto sections = ApprovalQueueGrouping::sections({item("legacy", 1), presented("p", 999, "P", 0.01)});
    EXPECT_EQ(keys(sections), (std::vector<std::string>{"P", "legacy:claude-code"}));
    const auto negative = ApprovalQueueGrouping::sections({presented("n", 1, "N", -1.0), item("legacy", 999)});
    EXPECT_EQ(keys(negative), (std::vector<std::string>{"legacy:claude-code", "N"}));
}

// MARK: row

TEST(ApprovalQueueRow, WithoutPresentationShowsSummaryAndCwd) {
    ApprovalItem i = item("r", 10);
    i.summary = "echo\thi\nthere";
    i.cwd = "/tmp/\u202Ex";
    i.retry = true;
    const ApprovalQueueRow row(i);
    EXPECT_EQ(row.id, "r");
    EXPECT_FALSE(row.badge);
    EXPECT_EQ(row.command, "echo\\thi\\nthere");
    EXPECT_FALSE(row.commandSpan);
    EXPECT_EQ(row.whereText, "/tmp/\\u{202E}x");
    EXPECT_EQ(row.ruleTitle, "");
    EXPECT_FALSE(row.offersNote) << "a retry offers no note";
    EXPECT_FALSE(row.offersAllow);
}

TEST(ApprovalQueueRow, WithPresentation) {
    ApprovalItem i = presented("p", 10, "g", 0);
    auto& p = *i.presentation;
    p.badgeText = "Deletes";
    p.commandText = "\U0001F600 rm -rf build";
    p.commandSpan = std::vector<std::int64_t>{2, 4};
    p.whereText = "~/src";
    p.why = "Held. Rule: no-rm\tv2 Rule: other";
    const ApprovalQueueRow row(i);
    EXPECT_EQ(row.badge, "Deletes");
    EXPECT_EQ(row.command, "\U0001F600 rm -rf build");
    ASSERT_TRUE(row.commandSpan);
    EXPECT_EQ(row.command.substr(row.commandSpan->begin, row.commandSpan->end - row.commandSpan->begin), "rm");
    EXPECT_EQ(row.whereText, "~/src");
    EXPECT_EQ(row.ruleTitle, "no-rm\\tv2 Rule: other");
    EXPECT_TRUE(row.offersNote);

    p.badgeText.clear();
    p.why = "no marker here, rule: lower case";
    const ApprovalQueueRow plain(i);
    EXPECT_FALSE(plain.badge);
    EXPECT_EQ(plain.ruleTitle, "");
}

TEST(ApprovalQueueRow, CommandThatNeededClippingOrEscapingHasNoHighlight) {
    ApprovalItem i = presented("p", 10, "g", 0);
    i.presentation->commandSpan = std::vector<std::int64_t>{0, 2};
    i.presentation->commandText = "rm " + std::string(200, 'x');
    EXPECT_FALSE(ApprovalQueueRow(i).commandSpan);
    i.presentation->commandText = "rm\r\n";
    EXPECT_FALSE(ApprovalQueueRow(i).commandSpan);
    i.presentation->commandText = "rm -r";
    EXPECT_TRUE(ApprovalQueueRow(i).commandSpan);
}

// MARK: badge

TEST(ApprovalStatusBadge, Cases) {
    const double now = 1000;
    struct Case {
        std::vector<ApprovalItem> items;
        ApprovalStatusBadge badge;
    };
    ApprovalItem urgent = presented("u", now + 300, "g", 0);
    urgent.presentation->urgency = "high";
    ApprovalItem notUrgent = presented("n", now + 300, "g", 0);
    notUrgent.presentation->urgency = "High";
    const std::vector<Case> cases = {
        {{}, {"", false, false, "No approvals waiting"}},
        {{item("a", now + 30)}, {"1 \u00B7 30s", false, true, "1 approval waiting, soonest expires in under a minute"}},
        {{item("a", now + 120), item("b", now + 121), item("c", now + 500)},
         {"3", false, false, "3 approvals waiting"}},
        {{item("a", now - 3)},
         {"1 \u00B7 Expired", false, true, "1 approval waiting, soonest expires in under a minute"}},
        {{item("a", now + 600), item("b", now + 59.5)},
         {"2 \u00B7 1:00", false, true, "2 approvals waiting, soonest expires in under a minute"}},
        {{item("a", now + 60)}, {"1", false, false, "1 approval waiting"}},
        {{notUrgent, urgent}, {"2", true, false, "2 approvals waiting"}},
        {{notUrgent}, {"1", false, false, "1 approval waiting"}},
    };
    for (std::size_t k = 0; k < cases.size(); ++k)
        EXPECT_EQ(ApprovalStatusBadge::make(cases[k].items, at(now)), cases[k].badge) << "case " << k;
}

// MARK: countdowns

TEST(ApprovalCountdownFormat, CompactAndSpoken) {
    struct Case {
        double remaining;
        const char* compact;
        const char* spoken;
    };
    const std::vector<Case> cases = {
        {-5, "Expired", "expired"},
        {0, "Expired", "expired"},
        {0.2, "1s", "1 second left"},
        {1, "1s", "1 second left"},
        {2, "2s", "2 seconds left"},
        {45, "45s", "45 seconds left"},
        {59, "59s", "59 seconds left"},
        {59.01, "1:00", "1 minute left"},
        {61, "1:01", "1 minute 1 second left"},
        {62, "1:02", "1 minute 2 seconds left"},
        {120, "2:00", "2 minutes left"},
        {121, "2:01", "2 minutes 1 second left"},
        {125, "2:05", "2 minutes 5 seconds left"},
        {3600, "60:00", "60 minutes left"},
        {86399.5, "1440:00", "1440 minutes left"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ApprovalCountdownFormat::compact(c.remaining), c.compact) << c.remaining;
        EXPECT_EQ(ApprovalCountdownFormat::spoken(c.remaining), c.spoken) << c.remaining;
    }
    EXPECT_EQ(ApprovalCountdownFormat::compact(std::nan("")), "Expired");
    EXPECT_EQ(ApprovalCountdownFormat::compact(-1e300), "Expired");
    EXPECT_FALSE(ApprovalCountdownFormat::compact(1e300).empty());
}

}  // namespace
}  // namespace velko::agent
