// The freedesktop backend against the test notification server on a private session bus (the
// harness starts both; see tools/notification-server). Completions and events arrive on the
// thread running the Qt event loop, which the tests pump while they wait for a condition.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QThread>

#include <chrono>
#include <thread>

#include "NotificationServerControl.hpp"
#include "velko/platform/DBusNotificationServer.hpp"

using namespace velko::platform::notifications;
using NotificationServerControl = velko::platform::notifications::testing::NotificationServerControl;

namespace {

// Pumps the event loop until the condition holds; the deadline is a safety net only.
template <class P>
bool pumpUntil(P predicate) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!predicate()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

std::optional<ServerNotificationId> post(DBusNotificationServer& server, const Notification& n) {
    bool done = false;
    std::optional<ServerNotificationId> id;
    server.notify(n, [&](std::optional<ServerNotificationId> got) {
        id = got;
        done = true;
    });
    EXPECT_TRUE(pumpUntil([&] { return done; }));
    return id;
}

Notification sample() {
    Notification n;
    n.summary = "Your agent wants to run a command";
    n.body = "Claude Code · /tmp\nls -la";
    n.actions = {{"ALLOW", "Allow"}, {"default", "Review"}, {kInlineReplyActionKey, "Deny & send"}};
    n.urgency = Urgency::critical;
    n.category = "x-velko.approval";
    n.suppressSound = true;
    n.textHints = {{"x-kde-reply-placeholder-text", "Tell the agent why"}, {"x-velko-thread", "velko-approval"}};
    return n;
}

TEST(DBusNotificationServer, ReportsTheServersCapabilities) {
    DBusNotificationServer server;
    bool done = false;
    std::optional<std::vector<std::string>> caps;
    server.capabilities([&](auto got) {
        caps = got;
        done = true;
    });
    ASSERT_TRUE(pumpUntil([&] { return done; }));
    ASSERT_TRUE(caps.has_value());
    EXPECT_EQ(*caps, (std::vector<std::string>{"actions", "body", "inline-reply", "sound"}));
}

TEST(DBusNotificationServer, PostsWhatTheServerRecordsAndReplacesAndCloses) {
    DBusNotificationServer server;
    NotificationServerControl control;
    ASSERT_TRUE(control.connected());
    std::vector<std::pair<ServerNotificationId, std::uint32_t>> closedEvents;
    server.setEvents(
        {nullptr, nullptr,
         [&](const ServerNotificationId& id, std::uint32_t reason) { closedEvents.emplace_back(id, reason); },
         nullptr});

    auto id = post(server, sample());
    ASSERT_TRUE(id.has_value());
    auto list = control.notifications();
    ASSERT_EQ(list.size(), 1u);
    const auto& n = list[0];
    EXPECT_EQ(n["id"], id->id);
    EXPECT_EQ(n["app_name"], "Velko");
    EXPECT_EQ(n["summary"], "Your agent wants to run a command");
    EXPECT_EQ(n["body"], "Claude Code · /tmp\nls -la");
    EXPECT_EQ(n["actions"],
              nlohmann::json::parse(R"([["ALLOW","Allow"],["default","Review"],["inline-reply","Deny & send"]])"));
    EXPECT_EQ(n["hints"]["urgency"], 2);
    EXPECT_EQ(n["hints"]["category"], "x-velko.approval");
    EXPECT_EQ(n["hints"]["suppress-sound"], true);
    EXPECT_EQ(n["hints"]["x-kde-reply-placeholder-text"], "Tell the agent why");
    EXPECT_EQ(n["hints"]["x-velko-thread"], "velko-approval");
    EXPECT_FALSE(n["hints"].contains("sound-name"));

    Notification update = sample();
    update.replaces = *id;
    update.summary = "under 1 min left";
    update.urgency = Urgency::normal;
    auto again = post(server, update);
    EXPECT_EQ(again, id);
    list = control.notifications();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]["summary"], "under 1 min left");
    EXPECT_EQ(list[0]["hints"]["urgency"], 1);

    server.close(*id);
    ASSERT_TRUE(pumpUntil([&] { return !closedEvents.empty(); }));
    EXPECT_EQ(closedEvents[0], std::make_pair(*id, 3u));
    EXPECT_EQ(control.closed(), nlohmann::json::array({id->id}));
}

TEST(DBusNotificationServer, DeliversThePersonsAnswers) {
    DBusNotificationServer server;
    NotificationServerControl control;
    std::vector<std::pair<ServerNotificationId, std::string>> actions, replies;
    server.setEvents({[&](const ServerNotificationId& id, const std::string& key) { actions.emplace_back(id, key); },
                      [&](const ServerNotificationId& id, const std::string& text) { replies.emplace_back(id, text); },
                      nullptr, nullptr});
    auto id = post(server, sample());
    ASSERT_TRUE(id);
    ASSERT_TRUE(control.invoke(id->id, "ALLOW"));
    ASSERT_TRUE(control.reply(id->id, "not in my repo ✋"));
    ASSERT_TRUE(pumpUntil([&] { return !actions.empty() && !replies.empty(); }));
    EXPECT_EQ(actions[0], std::make_pair(*id, std::string("ALLOW")));
    EXPECT_EQ(replies[0], std::make_pair(*id, std::string("not in my repo ✋")));
}

TEST(DBusNotificationServer, CallsFromAnotherThreadCompleteOnTheEventLoopThread) {
    DBusNotificationServer server;
    std::optional<ServerNotificationId> id;
    bool done = false;
    std::thread::id completedOn;
    std::thread worker([&] {
        server.notify(sample(), [&](std::optional<ServerNotificationId> got) {
            id = got;
            completedOn = std::this_thread::get_id();
            done = true;
        });
    });
    worker.join();
    ASSERT_TRUE(pumpUntil([&] { return done; }));
    EXPECT_TRUE(id.has_value());
    EXPECT_EQ(completedOn, std::this_thread::get_id());
}

// The server restarts (a new connection owns the service, its ids start at 1 again) and another
// client's notification gets the id ours had: closing or replacing ours leaves it alone.
TEST(DBusNotificationServer, AServersIdsReachOnlyTheInstanceThatGaveThem) {
    DBusNotificationServer server;
    DBusNotificationServer other(QDBusConnection::connectToBus(QDBusConnection::SessionBus, "another-client"));
    NotificationServerControl control;
    std::vector<std::string> instances;
    server.setEvents({nullptr, nullptr, nullptr, [&](const std::string& i) { instances.push_back(i); }});
    auto restart = [&] {
        const std::size_t before = instances.size();
        EXPECT_TRUE(control.command({{"cmd", "restart"}}));
        return pumpUntil([&] { return instances.size() > before && !instances.back().empty(); });
    };

    ASSERT_TRUE(restart());  // ids from 1
    const auto mine = post(server, sample());
    ASSERT_TRUE(mine);
    EXPECT_EQ(mine->instance, instances.back()) << "the unique name and the bus id";
    ASSERT_TRUE(restart());
    EXPECT_NE(instances.back(), mine->instance);

    Notification theirs;
    theirs.appName = "Other";
    theirs.summary = "Build finished";
    const auto recycled = post(other, theirs);
    ASSERT_TRUE(recycled);
    ASSERT_EQ(recycled->id, mine->id);
    EXPECT_EQ(recycled->instance, instances.back());

    server.close(*mine);
    Notification again = sample();
    again.replaces = mine;
    const auto fresh = post(server, again);
    ASSERT_TRUE(fresh);
    EXPECT_NE(fresh->id, recycled->id);
    const auto list = control.notifications();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0]["app_name"], "Other");
    EXPECT_EQ(list[0]["summary"], "Build finished");
    EXPECT_EQ(list[0]["open"], true);
    EXPECT_EQ(list[1]["replaces_id"], 0) << "posted as a new one";
    EXPECT_TRUE(control.closed().empty());
}

// Run by the harness on a private bus without a notification server.
TEST(NoServer, NothingAnswersSoNothingIsDeliverable) {
    DBusNotificationServer server;
    bool capsDone = false;
    std::optional<std::vector<std::string>> caps = std::vector<std::string>{"x"};
    server.capabilities([&](auto got) {
        caps = got;
        capsDone = true;
    });
    ASSERT_TRUE(pumpUntil([&] { return capsDone; }));
    EXPECT_FALSE(caps.has_value());
    std::optional<ServerNotificationId> id = ServerNotificationId{7, "x"};
    bool done = false;
    server.notify(sample(), [&](std::optional<ServerNotificationId> got) {
        id = got;
        done = true;
    });
    ASSERT_TRUE(pumpUntil([&] { return done; }));
    EXPECT_FALSE(id.has_value());
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
