// The approval store announces every assignment; items copy their request; the queue removes
// and prunes in order; the fixed wording of approvals as tables.
#include <gtest/gtest.h>

#include "Approval/ApprovalModel.hpp"
#include "support/ApprovalTestSupport.hpp"

namespace velko::agent {
namespace {

using test::at;

ApprovalRequest request(std::string id, double expires) {
    ApprovalRequest r;
    r.id = std::move(id);
    r.summary = "ls";
    r.detail = "Bash: ls";
    r.tool = "Bash";
    r.harness = "claude-code";
    r.cwd = "/tmp";
    r.expiresAt = at(expires);
    return r;
}

ApprovalItem item(std::string id, double expires) { return ApprovalItem(request(std::move(id), expires), at(0)); }

// MARK: store

TEST(ApprovalStore, StartsOfflineWithNothingQueued) {
    ApprovalStore store;
    EXPECT_EQ(*store.connection, ApprovalStore::Connection::offline("Starting"));
    EXPECT_FALSE(store.connection->isConnected());
    EXPECT_EQ(store.connection->reason(), "Starting");
    EXPECT_TRUE(store.items->empty());
    EXPECT_FALSE(store.detail->has_value());
    EXPECT_FALSE(*store.canAllow);
    EXPECT_FALSE(store.denyOnlyReason->has_value());
    EXPECT_FALSE(*store.guidanceEnabled);
    EXPECT_TRUE(store.busy->empty());
    EXPECT_FALSE(store.notice->has_value());
}

TEST(ApprovalStore, EveryAssignmentIsAnnouncedAlsoOfAnEqualValueAndObserversSeeTheNewState) {
    ApprovalStore store;
    int announced = 0;
    std::vector<bool> canAllowSeen;
    auto sub = store.subscribe([&] {
        ++announced;
        canAllowSeen.push_back(*store.canAllow);
    });
    store.canAllow = true;
    store.canAllow = true;
    store.items = {item("a", 10)};
    store.detail = request("a", 10);
    store.connection = ApprovalStore::Connection::connected();
    store.denyOnlyReason = std::string("no key");
    store.guidanceEnabled = false;
    store.busy.modify([](auto& ids) { ids.insert("a"); });
    store.notice = std::nullopt;
    EXPECT_EQ(announced, 9);
    EXPECT_EQ(canAllowSeen.front(), true);

    int noticeOnly = 0;
    auto fieldSub = store.notice.subscribe([&](const std::optional<std::string>&) { ++noticeOnly; });
    store.notice = std::string("Denied");
    store.canAllow = false;
    EXPECT_EQ(noticeOnly, 1);
    EXPECT_EQ(announced, 11);

    sub.reset();
    store.notice = std::nullopt;
    EXPECT_EQ(announced, 11) << "an ended subscription hears nothing";
}

TEST(ApprovalStoreConnection, EqualityByCaseAndReason) {
    using C = ApprovalStore::Connection;
    EXPECT_EQ(C::connected(), C::connected());
    EXPECT_EQ(C::offline("x"), C::offline("x"));
    EXPECT_NE(C::offline("x"), C::offline("y"));
    EXPECT_NE(C::offline(""), C::connected());
}

// MARK: item

TEST(ApprovalItem, CopiesTheRequestsQueuedFieldsAndItsArrival) {
    ApprovalRequest r = request("r", 50);
    r.allowOnToast = true;
    r.permissionMode = "plan";
    r.retry = true;
    r.page1.binary = "/bin/ls";
    r.presentation = ApprovalPresentation{};
    r.presentation->title = "List";
    r.issuedAt = at(20);
    r.windowMS = 30000;
    r.localContext = ApprovalLocalContext{"note", "", ""};
    r.toolInputPretty = "{}";
    r.challenge = ApprovalBytes(32, 7);
    r.detailCwd = "~";
    r.commandView = "ls";
    const ApprovalItem i(r, at(21));
    EXPECT_EQ(i.id, "r");
    EXPECT_EQ(i.detail, "Bash: ls");
    EXPECT_EQ(i.expiresAt, at(50));
    EXPECT_TRUE(i.allowOnToast);
    EXPECT_EQ(i.permissionMode, "plan");
    EXPECT_TRUE(i.retry);
    EXPECT_EQ(i.receivedAt, at(21));
    EXPECT_EQ(i.page1, r.page1);
    EXPECT_EQ(i.presentation, r.presentation);
    EXPECT_EQ(i.issuedAt, at(20));
    EXPECT_EQ(i.windowMS, 30000);
    EXPECT_EQ(i.localContext, r.localContext);

    ApprovalItem j = i;
    EXPECT_EQ(i, j);
    j.receivedAt = at(22);
    EXPECT_NE(i, j);
}

TEST(ApprovalItem, DedupKeyJoinsFiveTextsWithoutTerminator) {
    const ApprovalItem i = item("x", 1);
    const std::string nul(1, '\0');
    EXPECT_EQ(i.dedupKey(), "Bash" + nul + "claude-code" + nul + "ls" + nul + "/tmp" + nul);
}

// MARK: queue

std::vector<std::string> ids(const std::vector<ApprovalItem>& items) {
    std::vector<std::string> out;
    for (const auto& i : items) out.push_back(i.id);
    return out;
}

TEST(ApprovalQueue, RemoveTakesTheItemAndKeepsTheOrderOfTheRest) {
    ApprovalQueue q{{item("a", 1), item("b", 2), item("c", 3)}};
    EXPECT_FALSE(q.remove("zz"));
    EXPECT_EQ(ids(q.items), (std::vector<std::string>{"a", "b", "c"}));
    const auto removed = q.remove("b");
    ASSERT_TRUE(removed);
    EXPECT_EQ(removed->id, "b");
    EXPECT_EQ(ids(q.items), (std::vector<std::string>{"a", "c"}));
}

TEST(ApprovalQueue, PruneExpiredRemovesOnlyItemsPastExpiryPlusGrace) {
    const double noon = 43200;
    ApprovalQueue q{{item("late", noon + 60), item("noon", noon), item("early", noon - 30), item("early2", noon - 6),
                     item("later", noon + 120)}};
    EXPECT_TRUE(q.pruneExpired(at(noon - 100), 5.0).empty());
    EXPECT_EQ(q.items.size(), 5u);
    EXPECT_EQ(ids(q.pruneExpired(at(noon + 5), 5.0)), (std::vector<std::string>{"early", "early2"}))
        << "expiry plus grace equal to now stays";
    EXPECT_EQ(ids(q.pruneExpired(at(noon + 5.001), 5.0)), (std::vector<std::string>{"noon"}));
    EXPECT_EQ(ids(q.items), (std::vector<std::string>{"late", "later"}));
    EXPECT_TRUE(q.pruneExpired(at(noon + 6), 5.0).empty());
}

// MARK: wording

TEST(ApprovalCopy, Titles) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"Bash", "Your agent wants to run a command"},
        {"Write", "Your agent wants to change a file"},
        {"Edit", "Your agent wants to change a file"},
        {"MultiEdit", "Your agent wants to change a file"},
        {"NotebookEdit", "Your agent wants to change a file"},
        {"Read", "Your agent wants to read a file"},
        {"", "Your agent wants to act"},
        {"bash", "Your agent wants to use bash"},
        {"WebFetch", "Your agent wants to use WebFetch"},
    };
    for (const auto& [tool, title] : cases) EXPECT_EQ(ApprovalCopy::title(tool), title) << tool;
}

TEST(ApprovalCopy, HarnessNames) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"claude-code", "Claude Code"},
        {"cursor", "Cursor"},
        {"codex-cli", "Codex CLI"},
        {"codex", "Codex CLI"},
        {"copilot-vscode", "Copilot (VS Code)"},
        {"", "Your agent"},
        {"gemini-cli", "gemini-cli"},
        {"Cursor", "Cursor"},
    };
    for (const auto& [id, name] : cases) EXPECT_EQ(ApprovalCopy::harnessName(id), name) << id;
}

TEST(ApprovalCopy, ResolvedTexts) {
    struct Case {
        std::string status;
        std::optional<std::string> reason;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"approved", std::nullopt, "Allowed"},
        {"consumed", "x", "Allowed"},
        {"denied", std::nullopt, "Denied"},
        {"expired", std::nullopt, "Timed out \u2014 refused"},
        {"cancelled", "session_denied_all", "Denied with the rest of its session"},
        {"cancelled", std::nullopt, "Cancelled"},
        {"cancelled", "user", "Cancelled"},
        {"timeout", std::nullopt, "Timeout"},
        {"SUPERSEDED by policy", std::nullopt, "Superseded By Policy"},
        {"two  spaces\tand\ntabs", std::nullopt, "Two  Spaces\tAnd\nTabs"},
        {"\u00e9chec \u00dfig", std::nullopt, "\u00c9chec SSig"},
        {"", std::nullopt, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(ApprovalCopy::resolvedText(c.status, c.reason), c.text) << c.status;
}

TEST(ApprovalCopy, AfterAllow) {
    EXPECT_EQ(ApprovalCopy::afterAllow(true, "default", "cursor"), "Allowed once. Ask your agent to retry.");
    EXPECT_EQ(ApprovalCopy::afterAllow(false, "default", "cursor"),
              "Allowed. Cursor may ask you to confirm once more.");
    EXPECT_EQ(ApprovalCopy::afterAllow(false, "default", ""), "Allowed. Claude Code may ask you to confirm once more.");
    EXPECT_EQ(ApprovalCopy::afterAllow(false, "default", "claude-code"),
              "Allowed. Claude Code may ask you to confirm once more.");
    EXPECT_EQ(ApprovalCopy::afterAllow(false, "default", "gemini-cli"),
              "Allowed. gemini-cli may ask you to confirm once more.");
    EXPECT_EQ(ApprovalCopy::afterAllow(false, "plan", "cursor"), "Allowed.");
    EXPECT_EQ(ApprovalCopy::afterAllow(false, std::nullopt, "cursor"), "Allowed.");
}

}  // namespace
}  // namespace velko::agent
