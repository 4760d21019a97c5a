// Approval notifications: the notifier's decisions over a recording notification centre, the
// budget and the muting wrapper; the content builders and intents; the adapter on the simulated
// notification server with the main queue run by hand.
#include "Approval/ApprovalNotifier.hpp"

#include <gtest/gtest.h>

#include "../VelkoEndpointExtensionTests/support/ShellTools.hpp"
#include "support/ApprovalTestSupport.hpp"

using namespace velko::agent;
using velko::agent::test::at;
namespace notifications = velko::platform::notifications;

namespace {

// Records what the notifier asks of the centre; add completions run when the test says so.
struct RecordingCenter : ApprovalNotificationCenter {
    std::vector<ApprovalNotificationRequest> added;
    std::vector<std::vector<std::string>> removed;
    std::vector<Done> pendingAdds;
    std::set<ApprovalNotificationCategory> categories;
    int removeAll = 0;
    bool holdAdds = false;
    NotifyCapabilities caps{"alert", "always", TimeSensitiveCapability::available, true, 0};

    void requestAuthorization(std::function<void(bool)> c) override { c(true); }
    void setCategories(std::set<ApprovalNotificationCategory> c) override { categories = std::move(c); }
    void add(const ApprovalNotificationRequest& r, Done c) override {
        added.push_back(r);
        if (holdAdds)
            pendingAdds.push_back(std::move(c));
        else if (c)
            c();
    }
    void sweepDeliveredApprovals(Done c) override {
        if (c) c();
    }
    void remove(const std::vector<std::string>& ids) override { removed.push_back(ids); }
    void removeAllApprovals() override { ++removeAll; }
    void fetchDeliverable(std::function<void(bool)> c) override { c(true); }
    void fetchCapabilities(std::function<void(NotifyCapabilities)> c) override { c(caps); }
};

ApprovalItem item(const std::string& id, const std::string& summary = "", bool withPresentation = true) {
    ApprovalItem i;
    i.id = id;
    i.tool = "Bash";
    i.harness = "claude-code";
    i.summary = summary.empty() ? "cmd " + id : summary;
    i.cwd = "/tmp";
    i.allowOnToast = true;
    i.expiresAt = at(1000);
    i.receivedAt = at(0);
    if (withPresentation) {
        ApprovalPresentation p;
        p.title = "Run " + id;
        p.whereText = "Claude Code · repo";
        p.deadline = "12:00";
        p.lines = {"line one", "line two"};
        p.relevance = 0.5;
        p.groupKey = "g-" + id;
        i.presentation = p;
    }
    return i;
}

struct NotifierTest : ::testing::Test {
    std::shared_ptr<RecordingCenter> center = std::make_shared<RecordingCenter>();
    std::shared_ptr<ApprovalNotifier> notifier = ApprovalNotifier::make(center, ApprovalNotificationPlanner{});
    void SetUp() override {
        notifier->now = [] { return at(500); };
    }
    void capabilitiesAvailable() {
        notifier->fetchCapabilities([](auto) {});
    }
    std::vector<std::string> addedIds() const {
        std::vector<std::string> out;
        for (const auto& r : center->added) out.push_back(r.identifier);
        return out;
    }
};

TEST_F(NotifierTest, SixBannersAMinuteThenTheSummary) {
    for (int i = 0; i < 8; ++i) notifier->requestArrived(item("r" + std::to_string(i)), true, at(i));
    ASSERT_EQ(center->added.size(), 8u);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(center->added[i].identifier, "velko-approval.r" + std::to_string(i));
    EXPECT_EQ(center->added[6].identifier, "velko-approval.waiting");
    EXPECT_EQ(center->added[6].title, "1 approval waiting");
    EXPECT_EQ(center->added[6].body, "Click Velko in the menu bar to review them.");
    EXPECT_EQ(center->added[7].title, "2 approvals waiting");
    // 60 s after the first banner it no longer counts.
    notifier->requestArrived(item("late"), true, at(60));
    EXPECT_EQ(center->added.back().identifier, "velko-approval.late");

    // Resolving summarised requests shrinks the summary, then removes it.
    notifier->requestGone(item("r6"));
    EXPECT_EQ(center->added.back().title, "1 approval waiting");
    notifier->requestGone(item("r7"));
    EXPECT_EQ(center->removed.back(), std::vector<std::string>{"velko-approval.waiting"});
}

TEST_F(NotifierTest, DuplicatesAreHeldAndPromotedSilentlyWhenTheirBannerGoes) {
    auto first = item("a", "same");
    auto second = item("b", "same");
    second.receivedAt = at(1);
    notifier->requestArrived(first, true, at(0));
    notifier->requestArrived(second, true, at(1));
    EXPECT_EQ(addedIds(), std::vector<std::string>{"velko-approval.a"});
    notifier->requestGone(first);
    ASSERT_EQ(addedIds(), (std::vector<std::string>{"velko-approval.a", "velko-approval.b"}));
    EXPECT_FALSE(center->added.back().sound);
    EXPECT_EQ(center->added.back().interruptionLevel, BannerLevel::active);

    // A held duplicate that goes first is never promoted.
    auto c = item("c", "other"), d = item("d", "other");
    notifier->requestArrived(c, true, at(2));
    notifier->requestArrived(d, true, at(3));
    notifier->requestGone(d);
    const auto before = center->added.size();
    notifier->requestGone(c);
    EXPECT_EQ(center->added.size(), before);
}

TEST_F(NotifierTest, BannerTextsUnderAndWithoutRedaction) {
    notifier->requestArrived(item("a"), true, at(0));
    EXPECT_EQ(center->added.back().title, "Approval needed");
    EXPECT_EQ(center->added.back().subtitle, "");
    EXPECT_EQ(center->added.back().body, "line one\nline two");
    EXPECT_EQ(center->added.back().categoryIdentifier, "VELKO_APPROVAL");
    EXPECT_EQ(center->added.back().threadIdentifier, "velko-approval.g-a");
    EXPECT_EQ(center->added.back().userInfo.at("group_key"), "g-a");

    notifier->setRedaction(false);
    struct Case {
        std::string where, deadline, subtitle;
    };
    int n = 0;
    for (const auto& c :
         std::vector<Case>{{"", "D", "until D"}, {"", "", ""}, {"W", "D", "W · until D"}, {"W", "", "W"}}) {
        auto i = item("s" + std::to_string(n++));
        i.presentation->whereText = c.where;
        i.presentation->deadline = c.deadline;
        notifier->requestArrived(i, true, at(0));
        EXPECT_EQ(center->added.back().subtitle, c.subtitle);
        EXPECT_EQ(center->added.back().title, i.presentation->title);
    }
}

TEST_F(NotifierTest, CategoriesByToastPermissionRetryAndCanAllow) {
    struct Case {
        bool toast, retry, canAllow;
        const char* category;
    };
    int n = 0;
    for (const auto& c : std::vector<Case>{{true, false, true, "VELKO_APPROVAL"},
                                           {true, false, false, "VELKO_APPROVAL_REVIEW"},
                                           {true, true, true, "VELKO_APPROVAL_RETRY"},
                                           {true, true, false, "VELKO_APPROVAL_RETRY_REVIEW"},
                                           {false, false, true, "VELKO_APPROVAL_REVIEW"},
                                           {false, true, true, "VELKO_APPROVAL_RETRY_REVIEW"}}) {
        auto i = item("c" + std::to_string(n++));
        i.allowOnToast = c.toast;
        i.retry = c.retry;
        notifier->requestArrived(i, c.canAllow, at(n * 100));
        EXPECT_EQ(center->added.back().categoryIdentifier, c.category);
    }
}

TEST_F(NotifierTest, OneChimePerThreadInTenSeconds) {
    auto in = [](const std::string& id) {
        auto i = item(id);
        i.presentation->groupKey = "same";
        return i;
    };
    notifier->requestArrived(in("a"), true, at(0));
    notifier->requestArrived(in("b"), true, at(9));
    notifier->requestArrived(in("c"), true, at(10));
    notifier->requestArrived(item("other"), true, at(10.5));
    ASSERT_EQ(center->added.size(), 4u);
    EXPECT_TRUE(center->added[0].sound);
    EXPECT_FALSE(center->added[1].sound);
    EXPECT_TRUE(center->added[2].sound);
    EXPECT_TRUE(center->added[3].sound);
}

TEST_F(NotifierTest, TimeSensitiveOnlyWithinTheBudget) {
    // Before capabilities arrive nothing breaks through.
    notifier->requestArrived(item("x"), true, at(0));
    EXPECT_EQ(center->added.back().interruptionLevel, BannerLevel::active);
    capabilitiesAvailable();
    std::vector<BannerLevel> levels;
    for (int i = 0; i < 4; ++i) {
        notifier->requestArrived(item("t" + std::to_string(i)), true, at(100 + i));
        levels.push_back(center->added.back().interruptionLevel);
    }
    EXPECT_EQ(levels, (std::vector<BannerLevel>{BannerLevel::timeSensitive, BannerLevel::timeSensitive,
                                                BannerLevel::timeSensitive, BannerLevel::active}));
    EXPECT_EQ(notifier->budget().exhausted, 1);
    // A retry or a replay never asks the budget.
    auto retry = item("retry");
    retry.retry = true;
    notifier->requestArrived(retry, true, at(2000));
    notifier->requestBackfilled(item("replay"), true, at(2001));
    EXPECT_EQ(notifier->budget().exhausted, 1);
    EXPECT_EQ(center->added.back().interruptionLevel, BannerLevel::active);
    // The refusals reach the capabilities report.
    std::optional<NotifyCapabilities> reported;
    notifier->fetchCapabilities([&](auto c) { reported = c; });
    EXPECT_EQ(reported->breakthroughBudgetExhausted, 1);
}

TEST(BreakthroughBudget, ThreePerTenMinutesOnePerGroupPerMinute) {
    BreakthroughBudget b;
    EXPECT_TRUE(b.take("g", at(0)));
    EXPECT_FALSE(b.take("g", at(59.9)));
    EXPECT_TRUE(b.take("g", at(60)));
    EXPECT_TRUE(b.take("h", at(61)));
    EXPECT_FALSE(b.take("i", at(62)));
    EXPECT_EQ(b.exhausted, 2);
    EXPECT_TRUE(b.take("i", at(600)));  // the first one left the window
    EXPECT_TRUE(b.take("", at(1300)));
}

TEST_F(NotifierTest, DeadlineRefreshOnceInTheLastMinute) {
    notifier->setRedaction(false);
    auto i = item("a");
    i.presentation->relevance = 0.95;
    notifier->requestArrived(i, true, at(0));
    const auto posted = center->added.size();
    for (double now : {1000 - 60.5, 1000.0, 1001.0}) notifier->tick({i}, true, at(now));
    EXPECT_EQ(center->added.size(), posted);
    notifier->tick({i}, true, at(940));
    ASSERT_EQ(center->added.size(), posted + 1);
    EXPECT_EQ(center->added.back().subtitle, "Claude Code · repo · under 1 min left");
    EXPECT_EQ(center->added.back().relevanceScore, 1.0);
    EXPECT_FALSE(center->added.back().sound);
    notifier->tick({i}, true, at(950));
    EXPECT_EQ(center->added.size(), posted + 1);
    // Legacy banners are never refreshed.
    auto legacy = item("legacy", "", false);
    notifier->requestArrived(legacy, true, at(1));
    notifier->tick({legacy}, true, at(950));
    EXPECT_EQ(center->added.back().identifier, "velko-approval.legacy");
}

TEST_F(NotifierTest, ARequestGoneWhileItsBannerIsAddedLeavesNothing) {
    center->holdAdds = true;
    notifier->requestArrived(item("a"), true, at(0));
    notifier->requestGone(item("a"));
    center->removed.clear();
    center->pendingAdds.front()();
    EXPECT_EQ(center->removed, (std::vector<std::vector<std::string>>{{"velko-approval.a"}}));
}

TEST_F(NotifierTest, TombstonesAreCapped) {
    for (std::size_t i = 0; i < ApprovalNotifier::kMaxTombstones + 10; ++i)
        notifier->requestGone(item("g" + std::to_string(i)));
    EXPECT_EQ(notifier->tombstoneCount(), ApprovalNotifier::kMaxTombstones);
    EXPECT_FALSE(notifier->isTombstoned("g0"));
    EXPECT_TRUE(notifier->isTombstoned("g" + std::to_string(ApprovalNotifier::kMaxTombstones + 9)));
    // A new post of a gone id takes it out.
    notifier->requestArrived(item("g20"), true, at(0));
    EXPECT_FALSE(notifier->isTombstoned("g20"));
}

TEST_F(NotifierTest, ClearAllForgetsPerRequestStateAndRemovesEverything) {
    notifier->requestArrived(item("a", "same"), true, at(0));
    notifier->clearAll();
    EXPECT_EQ(center->removeAll, 1);
    // The duplicate key is free again.
    notifier->requestArrived(item("b", "same"), true, at(1));
    EXPECT_EQ(center->added.back().identifier, "velko-approval.b");
}

TEST(MutableApprovalNotifier, HoldsArrivalsWhileMutedAndReplaysThemInOrder) {
    auto center = std::make_shared<RecordingCenter>();
    auto inner = ApprovalNotifier::make(center, ApprovalNotificationPlanner{});
    MutableApprovalNotifier wrapper(inner);
    wrapper.now = [] { return at(5); };
    wrapper.setMuted(true);
    wrapper.requestArrived(item("a"), true, at(0));
    wrapper.requestArrived(item("b"), false, at(0));
    wrapper.requestArrived(item("c"), true, at(0));
    wrapper.requestGone(item("b"));
    center->added.clear();
    wrapper.setMuted(false);
    ASSERT_EQ(center->added.size(), 2u);
    EXPECT_EQ(center->added[0].identifier, "velko-approval.a");
    EXPECT_EQ(center->added[1].identifier, "velko-approval.c");
    EXPECT_FALSE(center->added[0].sound);  // backfills are silent
    wrapper.setMuted(false);
    EXPECT_EQ(center->added.size(), 2u);
}

// MARK: content

TEST(ApprovalNotificationContent, CategoriesOfferTheNoteOnlyWithGuidance) {
    auto actions = [](bool guidance, const std::string& id) {
        std::vector<std::string> out;
        for (const auto& c : ApprovalNotificationContent::categories(guidance))
            if (c.identifier == id)
                for (const auto& a : c.actions) out.push_back(a.identifier);
        return out;
    };
    using V = std::vector<std::string>;
    EXPECT_EQ(actions(false, "VELKO_APPROVAL"), (V{"ALLOW", "REVIEW", "DENY"}));
    EXPECT_EQ(actions(true, "VELKO_APPROVAL"), (V{"ALLOW", "REVIEW", "DENY", "DENY_GUIDANCE"}));
    EXPECT_EQ(actions(true, "VELKO_APPROVAL_REVIEW"), (V{"REVIEW", "DENY", "DENY_GUIDANCE"}));
    EXPECT_EQ(actions(true, "VELKO_APPROVAL_RETRY"), (V{"ALLOW", "REVIEW", "DENY"}));
    EXPECT_EQ(actions(true, "VELKO_APPROVAL_RETRY_REVIEW"), (V{"REVIEW", "DENY"}));
    EXPECT_EQ(actions(true, "VELKO_APPROVAL_WAITING"), (V{"REVIEW"}));
    for (const auto& c : ApprovalNotificationContent::categories(true))
        EXPECT_EQ(c.hiddenPreviewsBodyPlaceholder, "An agent action is waiting for your approval");
}

TEST(ApprovalNotificationContent, LegacyBannerAndSummary) {
    auto i = item("r1", "ls -la", false);
    i.retry = true;
    auto r = ApprovalNotificationContent::request(i, true);
    EXPECT_EQ(r.title, "Your agent wants to run a command");
    EXPECT_EQ(r.subtitle, "Claude Code · /tmp");
    EXPECT_EQ(r.body, "ls -la\nAlready refused — Allow lets the agent retry once.");
    EXPECT_EQ(r.categoryIdentifier, "VELKO_APPROVAL");
    i.rule = "no-rm";
    i.allowOnToast = false;
    r = ApprovalNotificationContent::request(i, true);
    EXPECT_EQ(r.body, "ls -la\nRule: no-rm\nAlready refused — Allow lets the agent retry once.");
    EXPECT_EQ(r.categoryIdentifier, "VELKO_APPROVAL_REVIEW");
    EXPECT_EQ(r.threadIdentifier, "velko-approval");
    auto w = ApprovalNotificationContent::waiting(3, true);
    EXPECT_EQ(w.title, "3 approvals waiting");
    EXPECT_EQ(w.body, "Open the notch to review them.");
    EXPECT_EQ(w.userInfo.at("kind"), "waiting");
}

TEST(ApprovalNotificationContent, IntentsFromAnswers) {
    const std::map<std::string, std::string> banner{{"request_id", "abc"}};
    const std::map<std::string, std::string> summary{{"kind", "waiting"}};
    using I = ApprovalNotificationIntent;
    struct Case {
        std::string action;
        std::map<std::string, std::string> info;
        std::optional<std::string> text;
        std::optional<I> expected;
    };
    const std::vector<Case> cases = {
        {"ALLOW", banner, std::nullopt, I::allow("abc")},
        {"REVIEW", banner, std::nullopt, I::review("abc")},
        {"default", banner, std::nullopt, I::review("abc")},
        {"DENY", banner, std::nullopt, I::deny("abc")},
        {"DENY_GUIDANCE", banner, "why", I::denyWithGuidance("abc", "why")},
        {"DENY_GUIDANCE", banner, std::nullopt, I::denyWithGuidance("abc", "")},
        {"dismiss", banner, std::nullopt, std::nullopt},
        {"OTHER", banner, std::nullopt, std::nullopt},
        {"default", summary, std::nullopt, I::openQueue()},
        {"REVIEW", summary, std::nullopt, I::openQueue()},
        {"dismiss", summary, std::nullopt, std::nullopt},
        {"REVIEW", {{"request_id", std::string(128, 'a')}}, std::nullopt, I::review(std::string(128, 'a'))},
        {"REVIEW", {{"request_id", std::string(129, 'a')}}, std::nullopt, std::nullopt},
        {"REVIEW", {{"request_id", ""}}, std::nullopt, std::nullopt},
        {"REVIEW", {{"request_id", "a.b"}}, std::nullopt, std::nullopt},
        {"REVIEW", {{"request_id", "a b"}}, std::nullopt, std::nullopt},
        {"REVIEW", {}, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ApprovalNotificationContent::intent(c.action, c.info, c.text), c.expected) << c.action;
    EXPECT_EQ(ApprovalLaunchSweep::identifiers({"a", "velko-approval.x", "velko-approvalx", "velko-approval.waiting"}),
              (std::vector<std::string>{"velko-approval.x", "velko-approval.waiting"}));
}

// MARK: the adapter on the simulated server

struct AdapterTest : ::testing::Test {
    std::shared_ptr<notifications::SimulatedNotificationServer> server =
        std::make_shared<notifications::SimulatedNotificationServer>();
    std::shared_ptr<velko::platform::dispatch::ManualMainQueue> main =
        std::make_shared<velko::platform::dispatch::ManualMainQueue>();
    velko::test::TempDir dir;
    std::vector<ApprovalNotificationIntent> intents;

    std::shared_ptr<SystemApprovalNotificationCenter> make() {
        auto c = SystemApprovalNotificationCenter::make(server, main, dir.file("notifications.json"));
        c->onIntent = [this](const ApprovalNotificationIntent& i) { intents.push_back(i); };
        c->setCategories(ApprovalNotificationContent::categories(true));
        bool known = false;
        c->fetchDeliverable([&](bool) { known = true; });
        main->runUntilIdle();
        EXPECT_TRUE(known);
        return c;
    }
    ApprovalNotificationRequest banner(const std::string& id, BannerLevel level = BannerLevel::active) {
        BannerContent b{"Title", "Sub", "Body", level, "velko-approval.g", 0.25, true, "VELKO_APPROVAL"};
        return ApprovalNotificationContent::request(item(id), b, "g");
    }
};

TEST_F(AdapterTest, MapsCategoriesToActionsUrgencyAndSound) {
    auto center = make();
    bool done = false;
    center->add(banner("r1", BannerLevel::timeSensitive), [&] { done = true; });
    main->runUntilIdle();
    EXPECT_TRUE(done);
    ASSERT_EQ(server->posted().size(), 1u);
    const auto n = server->posted()[0].notification;
    EXPECT_EQ(n.summary, "Title");
    EXPECT_EQ(n.body, "Sub\nBody");
    using A = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(n.actions, (A{{"default", "Review"},
                            {"ALLOW", "Allow"},
                            {"REVIEW", "Review"},
                            {"DENY", "Deny"},
                            {"inline-reply", "Deny with note…"}}));
    EXPECT_EQ(n.textHints.at("x-kde-reply-placeholder-text"), "Tell the agent why");
    EXPECT_EQ(n.textHints.at("x-kde-reply-submit-button-text"), "Deny & send");
    EXPECT_EQ(n.expireTimeout, -1);  // the desktop's own expiry
    EXPECT_EQ(n.textHints.at("x-velko-relevance"), "0.25");
    EXPECT_EQ(n.urgency, notifications::Urgency::critical);
    EXPECT_FALSE(n.suppressSound);

    // The same identifier replaces the banner on the server.
    center->add(banner("r1"), nullptr);
    main->runUntilIdle();
    EXPECT_EQ(server->open().size(), 1u);
    EXPECT_EQ(server->open()[0].notification.urgency, notifications::Urgency::normal);

    // Without inline replies there is no note action.
    server->setCapabilities({"actions", "body"});
    center->fetchDeliverable([](bool) {});
    main->runUntilIdle();
    center->add(banner("r2"), nullptr);
    main->runUntilIdle();
    const auto last = server->posted().back().notification;
    for (const auto& [key, label] : last.actions) EXPECT_NE(key, "inline-reply");
}

TEST_F(AdapterTest, AnswersBecomeIntentsOnTheMainQueueAndForeignIdsAreIgnored) {
    auto center = make();
    center->add(banner("r1"), nullptr);
    main->runUntilIdle();
    const auto id = server->posted()[0].id;
    server->invoke(id, "ALLOW");
    server->invoke(id, "default");
    server->reply(id, "not here");
    server->invoke(id + 100, "ALLOW");  // another application's notification
    EXPECT_TRUE(intents.empty());       // nothing before the main queue runs
    main->runUntilIdle();
    EXPECT_EQ(intents, (std::vector<ApprovalNotificationIntent>{
                           ApprovalNotificationIntent::allow("r1"), ApprovalNotificationIntent::review("r1"),
                           ApprovalNotificationIntent::denyWithGuidance("r1", "not here")}));
    center->remove({"velko-approval.r1"});
    EXPECT_EQ(server->closedIds(), std::vector<std::uint32_t>{id});
}

// The server's id for an add comes back later; a remove or a newer add of the same identifier
// made meanwhile must still leave at most one notification showing, however many cycles run.
TEST_F(AdapterTest, AddsAnsweredAfterARemoveOrANewerAddLeaveNothingBehind) {
    const std::string waiting(ApprovalNotificationIds::waiting);
    struct Case {
        const char* name;
        std::vector<std::string> steps;  // "add:ID", "remove:ID", "answer" (the server answers what it holds)
        std::size_t open;
    };
    const std::vector<Case> cases = {
        {"removed before its id came back", {"add:r1", "remove:velko-approval.r1", "answer"}, 0},
        {"summary updated twice in flight", {"add:w", "add:w", "add:w", "answer"}, 1},
        {"summary updated then removed in flight", {"add:w", "add:w", "remove:" + waiting, "answer"}, 0},
        {"removed and added again in flight", {"add:w", "remove:" + waiting, "add:w", "answer"}, 1},
        {"updated in flight while an earlier one shows", {"add:w", "answer", "add:w", "add:w", "answer"}, 1},
    };
    for (const auto& c : cases) {
        server = std::make_shared<notifications::SimulatedNotificationServer>();
        auto center = make();
        server->holdNotifies(true);
        std::int64_t count = 0;
        for (const auto& step : c.steps) {
            if (step == "answer") {
                server->releaseNotifies();
                main->runUntilIdle();
            } else if (step == "add:w") {
                center->add(ApprovalNotificationContent::waiting(++count, false), nullptr);
            } else if (step.rfind("add:", 0) == 0) {
                center->add(banner(step.substr(4)), nullptr);
            } else {
                center->remove({step.substr(7)});
            }
        }
        EXPECT_EQ(server->open().size(), c.open) << c.name;
        if (c.open == 1) {
            EXPECT_EQ(server->open()[0].notification.summary, std::to_string(count) + " approvals waiting") << c.name;
        }
    }

    // A thousand requests resolved before the server answers leave nothing showing.
    server = std::make_shared<notifications::SimulatedNotificationServer>();
    auto center = make();
    server->holdNotifies(true);
    for (int i = 0; i < 1000; ++i) {
        center->add(ApprovalNotificationContent::waiting(1, false), nullptr);
        center->add(banner("m" + std::to_string(i)), nullptr);
        center->remove({"velko-approval.m" + std::to_string(i), waiting});
        if (i % 10 == 9) {
            server->releaseNotifies();
            main->runUntilIdle();
        }
    }
    EXPECT_TRUE(server->open().empty()) << server->open().size() << " left showing";
}

TEST_F(AdapterTest, TheNextRunSweepsApprovalsLeftByThisOne) {
    {
        auto center = make();
        center->add(banner("r1"), nullptr);
        center->add(ApprovalNotificationContent::waiting(2, false), nullptr);
        main->runUntilIdle();
    }
    ASSERT_EQ(server->open().size(), 2u);
    auto next = make();
    bool swept = false;
    next->sweepDeliveredApprovals([&] { swept = true; });
    main->runUntilIdle();
    EXPECT_TRUE(swept);
    EXPECT_TRUE(server->open().empty());
}

// A restarted server counts its ids from 1 again: what the one before gave is forgotten (also in
// the record), and a banner refreshed or removed afterwards never touches another application's
// notification holding the same id.
TEST_F(AdapterTest, IdsOfAServerThatRestartedAreForgotten) {
    auto center = make();
    center->add(banner("r1"), nullptr);
    main->runUntilIdle();
    EXPECT_NE(velko::test::readFile(dir.file("notifications.json")).find(R"("server_instance":")" + server->instance()),
              std::string::npos);
    server->restart();
    main->runUntilIdle();
    EXPECT_EQ(velko::test::readFile(dir.file("notifications.json")), R"({"notifications":[]})");
    notifications::Notification theirs;
    theirs.appName = "Other";
    server->notify(theirs, nullptr);
    center->remove({"velko-approval.r1"});
    center->add(banner("r1"), nullptr);
    main->runUntilIdle();
    ASSERT_EQ(server->open().size(), 2u);
    EXPECT_EQ(server->open()[0].notification.appName, "Other");
    EXPECT_FALSE(server->open()[1].notification.replaces) << "posted as a new one";
    EXPECT_TRUE(server->closedIds().empty());
}

// Banners wait for a server instance's first answer about what it supports, at start and after
// another instance takes over, or for the deadline on the main queue's clock. An add removed,
// swept or made anew while it waited goes out as its newest add or not at all, and every
// completion runs.
TEST_F(AdapterTest, BannersWaitForTheCapabilitiesOfEachServerInstance) {
    using namespace std::chrono_literals;
    server->holdCapabilities(true);
    auto center = SystemApprovalNotificationCenter::make(server, main, dir.file("notifications.json"));
    center->setCategories(ApprovalNotificationContent::categories(true));
    int completions = 0;
    auto completed = [&] { ++completions; };
    auto withBody = [&](const std::string& id, const std::string& body) {
        BannerContent b{"Title", "", body, BannerLevel::active, "velko-approval.g", 0.25, true, "VELKO_APPROVAL"};
        return ApprovalNotificationContent::request(item(id), b, "g");
    };
    center->add(banner("r0"), completed);
    center->sweepDeliveredApprovals(nullptr);
    center->add(withBody("r1", "a & <b>"), completed);
    center->add(banner("r2"), completed);
    center->remove({"velko-approval.r2"});
    center->add(ApprovalNotificationContent::waiting(1, false), completed);
    center->add(ApprovalNotificationContent::waiting(2, false), completed);
    center->add(banner("r3"), completed);
    main->runUntilIdle();
    EXPECT_TRUE(server->posted().empty()) << "nothing before the server has answered";
    server->releaseCapabilities();
    main->runUntilIdle();
    std::vector<std::string> summaries;
    for (const auto& p : server->posted()) summaries.push_back(p.notification.summary);
    EXPECT_EQ(summaries, (std::vector<std::string>{"Title", "2 approvals waiting", "Title"}));
    EXPECT_EQ(server->posted()[0].notification.body, "a & <b>") << "a server that does not read markup";
    ASSERT_EQ(server->posted().size(), 3u);
    EXPECT_EQ(server->posted()[2].notification.textHints.at("x-velko-identifier"), "velko-approval.r3");
    EXPECT_EQ(completions, 6);

    // Another instance: the next banner waits for its answer, here until the deadline.
    server->restart();
    main->runUntilIdle();
    center->add(withBody("r5", "a & <b>"), completed);
    main->runUntilIdle();
    main->advance(SystemApprovalNotificationCenter::kCapabilitiesDeadline - 1ms);
    EXPECT_EQ(server->posted().size(), 3u) << "still waiting";
    main->advance(1ms);
    ASSERT_EQ(server->posted().size(), 4u);
    EXPECT_EQ(server->posted()[3].notification.body, "a &amp; &lt;b&gt;") << "unknown: escaped";
    EXPECT_EQ(completions, 7);
    center->add(banner("r6"), nullptr);
    main->runUntilIdle();
    EXPECT_EQ(server->posted().size(), 5u) << "after the deadline banners go at once";

    // The late answer still counts for this instance.
    server->releaseCapabilities();
    main->runUntilIdle();
    center->add(withBody("r7", "a & <b>"), nullptr);
    main->runUntilIdle();
    ASSERT_EQ(server->posted().size(), 6u);
    EXPECT_EQ(server->posted()[5].notification.body, "a & <b>");
}

// An answer asked of an instance that has gone since says nothing about the one now running.
TEST_F(AdapterTest, AnAnswerOfTheServerBeforeIsNotTakenForTheNewOne) {
    auto center = make();
    server->holdCapabilities(true);
    center->fetchDeliverable([](bool) {});  // asked of this instance, answered after the restart
    server->setCapabilities({"actions", "body", "body-markup"});
    server->restart();  // the next instance reads markup
    main->runUntilIdle();
    BannerContent b{"Title", "", "a & b", BannerLevel::active, "velko-approval.g", 0.25, true, "VELKO_APPROVAL"};
    center->add(ApprovalNotificationContent::request(item("r1"), b, "g"), nullptr);
    main->runUntilIdle();
    EXPECT_TRUE(server->posted().empty());
    server->releaseCapabilities();  // both questions: the first one's answer is of the instance before
    main->runUntilIdle();
    ASSERT_EQ(server->posted().size(), 1u);
    EXPECT_EQ(server->posted()[0].notification.body, "a &amp; b");
}

TEST_F(AdapterTest, DeliverabilityAndCapabilitiesComeFromWhetherAServerAnswers) {
    auto center = make();
    std::optional<NotifyCapabilities> caps;
    std::optional<bool> deliverable;
    center->fetchCapabilities([&](NotifyCapabilities c) { caps = c; });
    center->fetchDeliverable([&](bool d) { deliverable = d; });
    main->runUntilIdle();
    EXPECT_EQ(caps, (NotifyCapabilities{"banner", "always", TimeSensitiveCapability::available, true, 0}));
    EXPECT_EQ(deliverable, true);
    // A call that fails says nothing new of the instance that answered: its answer holds.
    server->setAnswering(false);
    center->fetchCapabilities([&](NotifyCapabilities c) { caps = c; });
    center->fetchDeliverable([&](bool d) { deliverable = d; });
    main->runUntilIdle();
    EXPECT_EQ(caps, (NotifyCapabilities{"banner", "always", TimeSensitiveCapability::available, true, 0}));
    EXPECT_EQ(deliverable, true);
    // Another owner of the service is asked afresh: one that never answered delivers nothing.
    server->restart();
    main->runUntilIdle();
    center->fetchCapabilities([&](NotifyCapabilities c) { caps = c; });
    center->fetchDeliverable([&](bool d) { deliverable = d; });
    main->runUntilIdle();
    EXPECT_EQ(caps, (NotifyCapabilities{"none", "never", TimeSensitiveCapability::notSupported, false, 0}));
    EXPECT_EQ(deliverable, false);
}

}  // namespace
