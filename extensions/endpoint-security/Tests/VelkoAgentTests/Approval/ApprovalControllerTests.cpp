// The approval controller's composition: the sweep before the first connection, events applied
// in order on the main queue, the housekeeping every 5 s, and the routing of notification answers.
#include "Approval/ApprovalController.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "support/PumpUntil.hpp"
#include "support/ApprovalSocketSupport.hpp"

using namespace velko::agent;
using velko::agent::test::DaemonEnd;
using velko::agent::test::ScriptedConnector;
namespace notifications = velko::platform::notifications;
namespace presence = velko::platform::presence;

namespace {

struct ControllerTest : ::testing::Test {
    std::shared_ptr<velko::platform::dispatch::ManualMainQueue> main =
        std::make_shared<velko::platform::dispatch::ManualMainQueue>();
    std::shared_ptr<ScriptedConnector> connector = std::make_shared<ScriptedConnector>();
    std::shared_ptr<notifications::SimulatedNotificationServer> server =
        std::make_shared<notifications::SimulatedNotificationServer>();
    std::shared_ptr<presence::ScriptedPresencePrompt> prompt = std::make_shared<presence::ScriptedPresencePrompt>();

    std::shared_ptr<ApprovalController> make(bool withNotifications, std::string version = "1.4.2") {
        ApprovalController::Platform p;
        p.main = main;
        p.keyStore = std::make_shared<presence::SimulatedSoftwareKeyStore>();
        p.prompt = prompt;
        if (withNotifications) p.notificationServer = server;
        p.shortVersion = std::move(version);
        p.connector = connector;
        return ApprovalController::make("/run/test/approval.sock", std::move(p));
    }
    template <class P>
    bool pumpUntil(P predicate) {
        return velko::agent::testing::pumpUntil(*main, predicate);
    }
    std::vector<std::uint8_t> nonce() { return std::vector<std::uint8_t>(32, 9); }
};

TEST_F(ControllerTest, WithoutNotificationsItConnectsAtOnce) {
    auto c = make(false, "");
    EXPECT_FALSE(c->notifications());
    EXPECT_FALSE(c->banners());
    EXPECT_FALSE(c->core());
    EXPECT_EQ(c->hello()->helperVersion(), "velkoagent/dev");
    c->start();
    EXPECT_TRUE(pumpUntil([&] { return connector->connects() >= 1; }));
    c->client()->stop();
}

TEST_F(ControllerTest, SweepsThenConnectsAndAppliesEventsInOrder) {
    // A notification left by an earlier run of the adapter is on the server.
    notifications::Notification stale;
    stale.summary = "old";
    server->notify(stale, nullptr);
    connector->pair();
    prompt->answer("secret");
    auto c = make(true);
    EXPECT_EQ(c->hello()->helperVersion(), "velkoagent/1.4.2");
    ASSERT_TRUE(c->notifications() && c->banners() && c->core());
    c->start();
    EXPECT_EQ(connector->connects(), 0u);  // the sweep comes first
    DaemonEnd* d = nullptr;
    ASSERT_TRUE(pumpUntil([&] { return connector->connects() == 1; }));
    d = &connector->takeDaemon();
    d->writeFrame(DaemonEnd::challenge(nonce()));
    auto hello = d->readFrame();
    ASSERT_TRUE(hello);
    EXPECT_EQ((*hello)["helper_version"], "velkoagent/1.4.2");
    EXPECT_TRUE(hello->contains("presence_key"));
    ASSERT_TRUE(pumpUntil([&] { return c->store().connection.get().isConnected(); }));
    EXPECT_FALSE(c->store().canAllow.get());  // no welcome yet
    d->writeFrame({{"type", "welcome"}, {"v", 1}, {"enrolled", true}, {"guidance", true}});
    d->writeFrame({{"type", "request"},
                   {"id", "r1"},
                   {"tool", "Bash"},
                   {"summary", "ls"},
                   {"allow_on_toast", true},
                   {"expires_at", "2999-01-01T00:00:00Z"}});
    ASSERT_TRUE(pumpUntil([&] { return !c->store().items.get().empty(); }));
    EXPECT_TRUE(c->store().canAllow.get());
    ASSERT_TRUE(pumpUntil([&] { return !server->open().empty(); }));
    EXPECT_EQ(server->open().back().notification.textHints.at("x-velko-identifier"), "velko-approval.r1");

    // Deny from the notification decides without fetching; Allow from it fetches first.
    c->route(ApprovalNotificationIntent::deny("r1"));
    auto deny = d->readFrame();
    ASSERT_TRUE(deny);
    EXPECT_EQ((*deny)["type"], "decide");
    EXPECT_EQ((*deny)["action"], "deny");
    EXPECT_FALSE(deny->contains("guidance"));
    d->writeFrame({{"type", "decide_result"}, {"id", "r1"}, {"ok", true}});
    ASSERT_TRUE(pumpUntil([&] { return c->store().notice.get() == std::optional<std::string>("Denied."); }));
    c->route(ApprovalNotificationIntent::allow("r1"));
    auto get = d->readFrame();
    ASSERT_TRUE(get);
    EXPECT_EQ((*get)["type"], "get");
    c->client()->stop();
}

TEST_F(ControllerTest, ReviewDenyWithANoteAndOpenQueueReachTheirOperations) {
    connector->pair();
    prompt->answer("secret");
    auto c = make(false);
    int opened = 0;
    c->coordinator()->onOpenPopover = [&] { ++opened; };
    c->start();
    ASSERT_TRUE(pumpUntil([&] { return connector->connects() == 1; }));
    DaemonEnd& d = connector->takeDaemon();
    d.writeFrame(DaemonEnd::challenge(nonce()));
    ASSERT_TRUE(d.readFrame());
    d.writeFrame({{"type", "welcome"}, {"v", 1}, {"enrolled", true}, {"guidance", true}});
    for (const char* id : {"r1", "r2"}) {
        d.writeFrame({{"type", "request"},
                      {"id", id},
                      {"tool", "Bash"},
                      {"summary", "ls"},
                      {"expires_at", "2999-01-01T00:00:00Z"}});
    }
    ASSERT_TRUE(pumpUntil([&] { return c->store().items.get().size() == 2; }));
    opened = 0;

    // Review: a get for that id, and its answer shown on the detail page with the surface brought
    // forward (a prefetch would show it without bringing anything forward).
    c->route(ApprovalNotificationIntent::review("r2"));
    auto get = d.readFrame();
    ASSERT_TRUE(get);
    EXPECT_EQ(*get, (nlohmann::json{{"type", "get"}, {"id", "r2"}}));
    d.writeFrame({{"type", "request_full"},
                  {"id", "r2"},
                  {"tool", "Bash"},
                  {"summary", "ls"},
                  {"expires_at", "2999-01-01T00:00:00Z"}});
    ASSERT_TRUE(pumpUntil([&] { return c->store().detail.get().has_value(); }));
    EXPECT_EQ(c->store().detail.get()->id, "r2");
    EXPECT_EQ(opened, 1);

    // Deny with a note: a deny of that id carrying the note as the person's guidance, cleaned.
    c->route(ApprovalNotificationIntent::denyWithGuidance("r1", "  not in\n  my repo "));
    auto deny = d.readFrame();
    ASSERT_TRUE(deny);
    EXPECT_EQ(*deny,
              (nlohmann::json{{"type", "decide"}, {"id", "r1"}, {"action", "deny"}, {"guidance", "not in my repo"}}));

    // Open queue: the surface comes forward and nothing is sent.
    c->route(ApprovalNotificationIntent::openQueue());
    EXPECT_EQ(opened, 2);
    c->coordinator()->onOpenPopover = nullptr;
    c->route(ApprovalNotificationIntent::openQueue());  // without a surface: nothing happens
    d.writeFrame({{"type", "decide_result"}, {"id", "r1"}, {"ok", true}});
    ASSERT_TRUE(pumpUntil([&] { return c->store().notice.get() == std::optional<std::string>("Denied."); }));
    EXPECT_EQ(c->coordinator()->pending().size(), 0u);  // nothing else was sent or is awaited
    c->client()->stop();
}

TEST_F(ControllerTest, HousekeepingEveryFiveSecondsAfterConnecting) {
    auto c = make(false);
    int ticks = 0;
    c->coordinator()->onBadgeState = [&](const ApprovalStatusBadge&) { ++ticks; };
    c->start();
    main->runUntilIdle();
    main->advance(std::chrono::milliseconds(4999));
    EXPECT_EQ(ticks, 0);
    main->advance(std::chrono::milliseconds(1));
    EXPECT_EQ(ticks, 1);
    main->advance(std::chrono::seconds(5));
    EXPECT_EQ(ticks, 2);
    c->client()->stop();
}

}  // namespace
