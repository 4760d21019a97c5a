// The approval controller's composition: the sweep before the first connection, events applied
// in order on the main queue, the housekeeping every 5 s, and the routing of notification answers.
#include "Approval/ApprovalController.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "support/PumpUntil.hpp"
#include "support/ApprovalSocketSupport.hpp"

using namespace velko::agent;
using velko::agent::test::DaemonEnd;
using velko::agent::test::ScriptedConnector;
namespace notifications = velko::platform::notifications;
namespace presence = velko::platform::presence;

namespace {

// Hands out the scripted connector's connections, each running a hook on the client's thread
// right after its first write (the hello) and before the client reports the connection.
class HelloHookConnector final : public ApprovalConnector {
public:
    HelloHookConnector(std::shared_ptr<ScriptedConnector> inner, std::function<void()> afterHello)
        : inner_(std::move(inner)), afterHello_(std::move(afterHello)) {}
    ApprovalConnectResult<std::shared_ptr<ApprovalConnection>> connect(const std::string& path) override {
        auto made = inner_->connect(path);
        if (!made) return made.error();
        return std::shared_ptr<ApprovalConnection>(std::make_shared<Hooked>(std::move(made).value(), afterHello_));
    }

private:
    struct Hooked final : ApprovalConnection {
        Hooked(std::shared_ptr<ApprovalConnection> c, std::function<void()> h) : conn(std::move(c)), hook(std::move(h)) {}
        ApprovalConnectResult<ApprovalVoid> write(std::string_view bytes) override {
            auto written = conn->write(bytes);
            if (std::exchange(first, false) && hook) hook();
            return written;
        }
        ApprovalConnectResult<std::string> readChunk(ApprovalDeadline deadline) override {
            return conn->readChunk(deadline);
        }
        void close() override { conn->close(); }
        std::shared_ptr<ApprovalConnection> conn;
        std::function<void()> hook;
        bool first = true;
    };
    std::shared_ptr<ScriptedConnector> inner_;
    std::function<void()> afterHello_;
};

// A presence prompt whose dialog stays up until the test answers it, as a person takes their time.
class HeldPrompt final : public presence::PresencePrompt {
public:
    std::optional<std::string> ask(const Request& request) override {
        std::unique_lock lock(mutex_);
        asked_.push_back(request);
        changed_.notify_all();
        changed_.wait(lock, [&] { return ended_ || !answers_.empty(); });
        if (ended_) return std::nullopt;
        auto answer = answers_.front();
        answers_.pop_front();
        return answer;
    }
    void end() override {
        std::lock_guard lock(mutex_);
        ended_ = true;
        changed_.notify_all();
    }
    void give(std::optional<std::string> answer) {
        std::lock_guard lock(mutex_);
        answers_.push_back(std::move(answer));
        changed_.notify_all();
    }
    std::vector<Request> asked() const {
        std::lock_guard lock(mutex_);
        return asked_;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Request> asked_;
    std::deque<std::optional<std::string>> answers_;
    bool ended_ = false;
};

struct ControllerTest : ::testing::Test {
    std::shared_ptr<velko::platform::dispatch::ManualMainQueue> main =
        std::make_shared<velko::platform::dispatch::ManualMainQueue>();
    std::shared_ptr<ScriptedConnector> connector = std::make_shared<ScriptedConnector>();
    std::shared_ptr<notifications::SimulatedNotificationServer> server =
        std::make_shared<notifications::SimulatedNotificationServer>();
    std::shared_ptr<presence::ScriptedPresencePrompt> prompt = std::make_shared<presence::ScriptedPresencePrompt>();

    std::shared_ptr<ApprovalController> make(bool withNotifications, std::string version = "1.4.2",
                                             std::shared_ptr<ApprovalConnector> through = nullptr,
                                             std::shared_ptr<presence::PresencePrompt> dialogs = nullptr,
                                             std::shared_ptr<presence::HardwareKeyStore> keys = nullptr) {
        ApprovalController::Platform p;
        p.main = main;
        p.keyStore = keys ? keys : std::make_shared<presence::SimulatedSoftwareKeyStore>();
        p.prompt = dialogs ? dialogs : prompt;
        if (withNotifications) p.notificationServer = server;
        p.shortVersion = std::move(version);
        p.connector = through ? through : connector;
        return ApprovalController::make("/run/test/approval.sock", std::move(p));
    }
    template <class P>
    bool pumpUntil(P predicate) {
        return velko::agent::testing::pumpUntil(*main, predicate);
    }
    std::vector<std::uint8_t> nonce() { return std::vector<std::uint8_t>(32, 9); }
    // A key store with the presence key enrolled on an earlier run.
    static std::shared_ptr<presence::SimulatedSoftwareKeyStore> enrolledKeys() {
        auto keys = std::make_shared<presence::SimulatedSoftwareKeyStore>();
        EXPECT_TRUE(keys->create(std::string(PresenceKeyConstants::accessGroup) + "/" +
                                     std::string(PresenceKeyConstants::tag),
                                 "secret")
                        .ok());
        return keys;
    }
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
    auto c = make(true, "1.4.2", nullptr, nullptr, enrolledKeys());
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
    auto c = make(false, "1.4.2", nullptr, nullptr, enrolledKeys());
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

// The notification server's answer lands on the main queue after the hello read the values and
// before the connected event: the hello said "not deliverable", so the daemon is told now.
TEST_F(ControllerTest, ANotificationAnswerBetweenTheHelloAndTheConnectedEventIsReported) {
    server->holdCapabilities(true);
    connector->pair();
    auto c = make(true, "1.4.2",
                  std::make_shared<HelloHookConnector>(connector, [this] { server->releaseCapabilities(); }), nullptr,
                  enrolledKeys());
    c->start();
    ASSERT_TRUE(pumpUntil([&] { return connector->connects() == 1; }));
    DaemonEnd& d = connector->takeDaemon();
    d.writeFrame(DaemonEnd::challenge(nonce()));
    auto hello = d.readFrame();
    ASSERT_TRUE(hello);
    EXPECT_EQ((*hello)["notifications_deliverable"], false);
    EXPECT_FALSE(hello->contains("notify_caps"));
    ASSERT_TRUE(pumpUntil([&] { return c->store().connection.get().isConnected(); }));
    EXPECT_TRUE(c->hello()->deliverable());

    c->coordinator()->deny("r-after", std::nullopt);  // a frame after whatever the connection made due
    auto status = d.readFrame();
    ASSERT_TRUE(status);
    EXPECT_EQ((*status)["type"], "status");
    EXPECT_EQ((*status)["notifications_deliverable"], true);
    ASSERT_TRUE(status->contains("notify_caps")) << status->dump();
    EXPECT_EQ((*status)["notify_caps"]["time_sensitive"], "available");
    auto next = d.readFrame();
    ASSERT_TRUE(next);
    EXPECT_EQ((*next)["type"], "decide") << "one status frame, then the deny";
    c->client()->stop();
}

// The first run: the hello goes out at once without a key while the person chooses the
// passphrase; the connection is up meanwhile, so a request shows and can be denied; once the
// passphrase is chosen the client connects again at once, with no delay, and that hello carries
// the new key.
TEST_F(ControllerTest, EnrolmentNeverHoldsTheConnection) {
    auto dialog = std::make_shared<HeldPrompt>();
    auto keys = std::make_shared<presence::SimulatedSoftwareKeyStore>();
    velko::agent::test::HeldPause pause;
    connector->pair();
    connector->pair();
    auto c = make(false, "1.4.2", nullptr, dialog, keys);
    c->client()->setPause([&pause](double s) { pause(s); });
    c->start();
    DaemonEnd& first = connector->takeDaemon();
    first.setReadTimeout(std::chrono::seconds(20));
    first.writeFrame(DaemonEnd::challenge(nonce()));
    auto hello = first.readFrame();
    ASSERT_TRUE(hello) << "no hello while the enrolment dialog is up";
    EXPECT_FALSE(hello->contains("presence_key"));
    ASSERT_TRUE(pumpUntil([&] { return !dialog->asked().empty(); })) << "the enrolment dialog was not shown";
    EXPECT_EQ(dialog->asked()[0].purpose, presence::PresencePrompt::Purpose::choose);
    EXPECT_TRUE(c->store().connection.get().isConnected());

    first.writeFrame({{"type", "welcome"}, {"v", 1}, {"enrolled", false}, {"guidance", true}});
    first.writeFrame({{"type", "request"},
                      {"id", "r1"},
                      {"tool", "Bash"},
                      {"summary", "ls"},
                      {"expires_at", "2999-01-01T00:00:00Z"}});
    ASSERT_TRUE(pumpUntil([&] { return !c->store().items.get().empty(); }));
    EXPECT_FALSE(c->store().canAllow.get());
    EXPECT_EQ(c->store().denyOnlyReason.get(),
              std::optional<std::string>("Allow is unavailable until you choose your Velko passphrase."));
    c->coordinator()->deny("r1", std::nullopt);
    auto deny = first.readFrame();
    ASSERT_TRUE(deny);
    EXPECT_EQ((*deny)["type"], "decide");
    EXPECT_EQ((*deny)["action"], "deny");

    dialog->give("chosen at last");
    ASSERT_TRUE(pumpUntil([&] { return connector->connects() == 2; })) << "no second connection";
    EXPECT_FALSE(first.readFrame()) << "the first connection was closed";
    EXPECT_TRUE(pause.delays().empty()) << "the client waited before connecting again";
    DaemonEnd& second = connector->takeDaemon();
    second.setReadTimeout(std::chrono::seconds(20));
    second.writeFrame(DaemonEnd::challenge(nonce()));
    auto keyed = second.readFrame();
    ASSERT_TRUE(keyed);
    ASSERT_TRUE(keyed->contains("presence_key")) << keyed->dump();
    const auto stored = keys->publicKey(std::string(PresenceKeyConstants::accessGroup) + "/" +
                                        std::string(PresenceKeyConstants::tag));
    ASSERT_TRUE(stored.ok() && stored.value());
    EXPECT_EQ((*keyed)["presence_key"]["public"], velko::platform::crypto::base64Encode(*stored.value()));
    EXPECT_EQ(dialog->asked().size(), 1u);
    pause.stop();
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
