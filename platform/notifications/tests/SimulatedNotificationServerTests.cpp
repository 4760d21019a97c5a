// The in-process simulation keeps the server semantics the adapter relies on.
#include <gtest/gtest.h>

#include "velko/platform/Notifications.hpp"

using namespace velko::platform::notifications;

namespace {

std::optional<ServerNotificationId> post(SimulatedNotificationServer& s, Notification n) {
    std::optional<ServerNotificationId> id;
    s.notify(n, [&](std::optional<ServerNotificationId> got) { id = got; });
    return id;
}

TEST(SimulatedNotificationServer, PostsReplacesClosesAndAnswers) {
    SimulatedNotificationServer s;
    std::vector<std::string> seen;
    s.setEvents(
        {[&](const ServerNotificationId& id, const std::string& k) { seen.push_back(std::to_string(id.id) + ":" + k); },
         [&](const ServerNotificationId& id, const std::string& t) { seen.push_back(std::to_string(id.id) + "=" + t); },
         [&](const ServerNotificationId& id, std::uint32_t r) {
             seen.push_back(std::to_string(id.id) + "x" + std::to_string(r));
         },
         nullptr});
    Notification a;
    a.summary = "a";
    auto ida = post(s, a);
    auto idb = post(s, a);
    ASSERT_TRUE(ida && idb);
    EXPECT_NE(*ida, *idb);
    Notification a2 = a;
    a2.replaces = *ida;
    a2.summary = "a2";
    EXPECT_EQ(post(s, a2), ida);
    ASSERT_EQ(s.open().size(), 2u);
    EXPECT_EQ(s.posted().size(), 3u);
    s.close(*ida);
    s.close(*ida);  // closing twice reports once
    s.invoke(idb->id, "DENY");
    s.reply(idb->id, "why");
    EXPECT_EQ(seen, (std::vector<std::string>{std::to_string(ida->id) + "x3", std::to_string(idb->id) + ":DENY",
                                              std::to_string(idb->id) + "=why"}));
    EXPECT_EQ(s.closedIds(), std::vector<std::uint32_t>{ida->id});
}

TEST(SimulatedNotificationServer, ARestartedServerCountsAgainAndIgnoresTheIdsOfTheOneBefore) {
    SimulatedNotificationServer s;
    std::vector<std::string> instances;
    s.setEvents({nullptr, nullptr, nullptr, [&](const std::string& i) { instances.push_back(i); }});
    Notification mine;
    mine.summary = "mine";
    const auto before = post(s, mine);
    ASSERT_TRUE(before);
    s.restart();
    EXPECT_EQ(instances, std::vector<std::string>{s.instance()});
    EXPECT_NE(s.instance(), before->instance);
    EXPECT_TRUE(s.open().empty()) << "nothing of before shows";
    Notification theirs;
    theirs.appName = "Other";
    const auto recycled = post(s, theirs);
    ASSERT_TRUE(recycled);
    EXPECT_EQ(recycled->id, before->id);
    s.close(*before);
    Notification again = mine;
    again.replaces = before;
    const auto fresh = post(s, again);
    ASSERT_TRUE(fresh);
    EXPECT_NE(fresh->id, recycled->id) << "posted as a new one";
    ASSERT_EQ(s.open().size(), 2u);
    EXPECT_EQ(s.open()[0].notification.appName, "Other");
    EXPECT_TRUE(s.closedIds().empty());
}

TEST(SimulatedNotificationServer, NoServerAnswersNothing) {
    SimulatedNotificationServer s;
    s.setAnswering(false);
    bool called = false;
    s.capabilities([&](auto caps) {
        called = true;
        EXPECT_FALSE(caps);
    });
    EXPECT_TRUE(called);
    EXPECT_FALSE(post(s, Notification{}));
    EXPECT_TRUE(s.posted().empty());
}

TEST(SimulatedNotificationServer, HeldCompletionsRunWhenReleased) {
    SimulatedNotificationServer s;
    s.holdNotifies(true);
    std::optional<ServerNotificationId> id;
    s.notify(Notification{}, [&](auto got) { id = got; });
    EXPECT_FALSE(id);
    EXPECT_EQ(s.open().size(), 1u);
    s.releaseNotifies();
    EXPECT_TRUE(id);

    s.holdCapabilities(true);
    std::vector<std::optional<std::vector<std::string>>> answers;
    s.capabilities([&](auto caps) { answers.push_back(caps); });
    s.setCapabilities({"body"});  // the answer is the one of when it was asked
    EXPECT_TRUE(answers.empty());
    s.releaseCapabilities();
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0], (std::vector<std::string>{"actions", "body", "inline-reply", "sound"}));
}

}  // namespace
