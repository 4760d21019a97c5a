// The in-process simulation keeps the server semantics the adapter relies on.
#include <gtest/gtest.h>

#include "velko/platform/Notifications.hpp"

using namespace velko::platform::notifications;

namespace {

std::optional<std::uint32_t> post(SimulatedNotificationServer& s, Notification n) {
    std::optional<std::uint32_t> id;
    s.notify(n, [&](std::optional<std::uint32_t> got) { id = got; });
    return id;
}

TEST(SimulatedNotificationServer, PostsReplacesClosesAndAnswers) {
    SimulatedNotificationServer s;
    std::vector<std::string> seen;
    s.setEvents(
        {[&](std::uint32_t id, const std::string& k) { seen.push_back(std::to_string(id) + ":" + k); },
         [&](std::uint32_t id, const std::string& t) { seen.push_back(std::to_string(id) + "=" + t); },
         [&](std::uint32_t id, std::uint32_t r) { seen.push_back(std::to_string(id) + "x" + std::to_string(r)); }});
    Notification a;
    a.summary = "a";
    auto ida = post(s, a);
    auto idb = post(s, a);
    ASSERT_TRUE(ida && idb);
    EXPECT_NE(*ida, *idb);
    Notification a2 = a;
    a2.replacesId = *ida;
    a2.summary = "a2";
    EXPECT_EQ(post(s, a2), ida);
    ASSERT_EQ(s.open().size(), 2u);
    EXPECT_EQ(s.posted().size(), 3u);
    s.close(*ida);
    s.close(*ida);  // closing twice reports once
    s.invoke(*idb, "DENY");
    s.reply(*idb, "why");
    EXPECT_EQ(seen, (std::vector<std::string>{std::to_string(*ida) + "x3", std::to_string(*idb) + ":DENY",
                                              std::to_string(*idb) + "=why"}));
    EXPECT_EQ(s.closedIds(), std::vector<std::uint32_t>{*ida});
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
    std::optional<std::uint32_t> id;
    s.notify(Notification{}, [&](auto got) { id = got; });
    EXPECT_FALSE(id);
    EXPECT_EQ(s.open().size(), 1u);
    s.releaseNotifies();
    EXPECT_TRUE(id);
}

}  // namespace
