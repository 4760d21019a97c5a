// The runtime and session cards: their texts decided without a display, and the cards and the
// detail page rendered offscreen with their clicks.
#include "Notch/NotchCards.hpp"
#include "Notch/NotchView.hpp"

#include "support/AgentTestSupport.hpp"
#include "support/ApprovalViewTestSupport.hpp"
#include "support/NotchViewTestSupport.hpp"

#include <velko/viewkit/Render.hpp>
#include <velko/viewkit/TestApp.hpp>

#include <gtest/gtest.h>

using namespace velko::agent;
namespace vk = velko::viewkit;
using std::chrono::seconds;

namespace {

const std::string kDot = "\xC2\xB7";
const Date kNow = Date(seconds(1'800'000'000));

LocalAgent session(std::int32_t pid, bool busy = false, std::string project = "api") {
    LocalAgent a;
    a.pid = pid;
    a.harness = "claude-code";
    a.name = "Claude Code";
    a.busy = busy;
    a.project = std::move(project);
    a.cwd = "~/src/" + a.project;
    return a;
}

AgentRuntime runtime(std::vector<LocalAgent> sessions) { return AgentRuntime::group(sessions).front(); }

}  // namespace

TEST(CardText, Uptime) {
    const std::vector<std::pair<long, std::string>> cases = {
        {0, "now"},       {59, "now"},       {60, "1m"},         {3599, "59m"},
        {3600, "1h 0m"},  {11100, "3h 5m"},  {86399, "23h 59m"}, {86400, "1d 0h"},
        {90060, "1d 1h"}, {187200, "2d 4h"}, {-30, "now"},       {-7200, "now"},  // a start in the future
    };
    for (const auto& [age, text] : cases) EXPECT_EQ(CardText::uptime(kNow - seconds(age), kNow), text) << age;
}

TEST(CardText, Resources) {
    const auto of = [](double cpu, std::uint64_t bytes) {
        LocalAgent a;
        a.cpuPercent = cpu;
        a.memoryBytes = bytes;
        return CardText::resources(a);
    };
    EXPECT_EQ(of(0, 0), "0% " + kDot + " 0 MB");
    EXPECT_EQ(of(12.4, 340ull * 1'048'576), "12% " + kDot + " 340 MB");
    EXPECT_EQ(of(104, 1536ull * 1'048'576), "104% " + kDot + " 1.5 GB");
    EXPECT_EQ(of(3, 1023ull * 1'048'576), "3% " + kDot + " 1023 MB");
    EXPECT_EQ(of(3, 1024ull * 1'048'576), "3% " + kDot + " 1.0 GB");  // switches at exactly 1024 MB
    EXPECT_EQ(of(std::nan(""), 0), "0% " + kDot + " 0 MB");
}

TEST(CardText, BadgeProjectCellsAndMore) {
    EXPECT_EQ(CardText::badge(0), "idle");
    EXPECT_EQ(CardText::badge(1), "1 working");
    EXPECT_EQ(CardText::badge(2), "2 working");

    EXPECT_FALSE(CardText::project(runtime({session(1, false, ""), session(2, false, "")})));
    EXPECT_EQ(CardText::project(runtime({session(1, false, "api")})), "api");
    EXPECT_EQ(CardText::project(runtime(
                  {session(1, false, "b"), session(2, false, "a"), session(3, false, "c"), session(4, false, "a")})),
              "a +2");

    std::vector<LocalAgent> thirteen;
    for (int i = 0; i < 13; ++i) thirteen.push_back(session(100 + i, i < 2));
    EXPECT_EQ(CardText::cellsOverflow(thirteen), "+1");
    EXPECT_FALSE(CardText::cellsOverflow(std::vector<LocalAgent>(thirteen.begin(), thirteen.begin() + 12)));
    EXPECT_EQ(CardText::cellsLabel(std::vector<LocalAgent>(thirteen.begin(), thirteen.begin() + 5)),
              "2 of 5 sessions working");

    EXPECT_EQ(CardText::moreSessions(runtime(std::vector<LocalAgent>(thirteen.begin(), thirteen.begin() + 7))),
              "+1 more");
    EXPECT_FALSE(CardText::moreSessions(runtime(std::vector<LocalAgent>(thirteen.begin(), thirteen.begin() + 6))));
}

TEST(CardText, SessionRows) {
    struct Case {
        const char* name;
        bool busy;
        std::optional<std::string> activity;
        std::string symbol, text;
        bool monospaced;
        Tint tint;
    };
    const std::vector<Case> cases = {
        {"idle, no command", false, std::nullopt, "pause.circle", "Idle", false, Tint::secondary},
        {"working, no command", true, std::nullopt, "bolt.fill", "Working", false, Tint::accent},
        {"idle with a command", false, "git log", "terminal", "git log", true, Tint::accent},
        {"working with a command", true, "make", "terminal", "make", true, Tint::accent},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        LocalAgent a = session(7, k.busy);
        a.activity = k.activity;
        const auto s = CardText::session(a, kNow);
        EXPECT_EQ(s.pulsing, k.busy);
        EXPECT_EQ(s.activitySymbol, k.symbol);
        EXPECT_EQ(s.activity, k.text);
        EXPECT_EQ(s.activityMonospaced, k.monospaced);
        EXPECT_EQ(s.activityTint, k.tint);
    }
    LocalAgent bare = session(8, false, "");
    bare.cwd = "";
    const auto s = CardText::session(bare, kNow);
    EXPECT_EQ(s.project, "\xE2\x80\x94");
    EXPECT_FALSE(s.uptime);
    EXPECT_FALSE(s.hostName);
    EXPECT_FALSE(s.showIn);
    EXPECT_EQ(s.help, "Claude Code");  // no working folder: the tool's name

    LocalAgent hosted = session(9);
    hosted.startedAt = kNow - seconds(42 * 60);
    hosted.host = SessionHost{4242, "Terminal", std::nullopt};
    const auto h = CardText::session(hosted, kNow);
    EXPECT_EQ(h.uptime, "42m");
    EXPECT_EQ(h.hostName, "Terminal");
    EXPECT_EQ(h.showIn, "Show in Terminal");
    EXPECT_EQ(h.help, "~/src/api");
}

namespace {

struct CardsFixture {
    bool app = (vk::testing::app(), true);
    vk::ManualFrameClock frames;
    velko::platform::clock::ManualClock clock;
    std::vector<std::string> iconRequests;
    NotchCardEnvironment env{frames, clock, [this](const std::string& path, int side) {
                                 iconRequests.push_back(path);
                                 QImage img(side * 2, side * 2, QImage::Format_ARGB32_Premultiplied);
                                 img.fill(Qt::blue);
                                 return img;
                             }};
    Date now() const { return clock.wallNow(); }
};

}  // namespace

TEST(RuntimeCard, ShowsTheToolAndOpensOnAClickAnywhere) {
    CardsFixture f;
    std::vector<LocalAgent> sessions;
    for (int i = 0; i < 13; ++i)
        sessions.push_back(session(200 + i, i % 3 == 0, i < 6 ? "api" : i < 10 ? "web" : "docs"));
    int opened = 0;
    RuntimeCard card(runtime(sessions), [&] { ++opened; });
    card.setFixedSize(186, 132);
    test::layOut(card, 186);
    test::saveOver(card, Qt::black, "notch-runtime-card");
    const QStringList texts = vk::render::visibleTexts(card);
    for (const char* t : {"5 working", "Claude Code", "13 sessions", "+1", "api +2", "Sessions"})
        EXPECT_TRUE(texts.contains(QString::fromUtf8(t))) << t;
    auto* cells = card.findChild<SessionCells*>();
    ASSERT_NE(cells, nullptr);
    EXPECT_EQ(cells->cellCount(), 12);
    EXPECT_EQ(cells->accessibleName(), "5 of 13 sessions working");
    // The padding and the gaps between rows take the click too.
    test::clickAt(card, QPoint(3, 3));
    test::clickAt(card, QPoint(card.width() - 4, card.height() - 4));
    EXPECT_EQ(opened, 2);

    // An idle tool whose sessions have no project: "idle" and no project text.
    RuntimeCard idle(runtime({session(300, false, "")}), [] {});
    idle.setFixedSize(186, 132);
    test::layOut(idle, 186);
    EXPECT_TRUE(test::shows(idle, "idle"));
    EXPECT_EQ(idle.findChild<QWidget*>("project"), nullptr);
    EXPECT_EQ(idle.findChild<RuntimeBadge*>()->fill().colour, notch::white(0.08));
    EXPECT_EQ(card.findChild<RuntimeBadge*>()->fill().colour, vk::Palette::withOpacity(notch::accent(), 0.16));
}

TEST(SessionCard, RowsHostAndShowIn) {
    CardsFixture f;
    LocalAgent a = session(4321, true);
    a.startedAt = f.now() - seconds(3 * 3600 + 5 * 60);
    a.activity = "cargo build --release";
    a.cpuPercent = 12;
    a.memoryBytes = 340ull * 1'048'576;
    a.host = SessionHost{77, "Terminal", "/usr/share/applications/org.gnome.Terminal.desktop"};
    std::vector<SessionHost> focused;
    SessionCard card(
        a, [&](const SessionHost& h) { focused.push_back(h); }, f.env);
    test::layOut(card, 186);
    test::saveOver(card, Qt::black, "notch-session-card");
    const QStringList texts = vk::render::visibleTexts(card);
    for (const char* t : {"api", "3h 5m", "cargo build --release", "Terminal", "12% \xC2\xB7 340 MB"})
        EXPECT_TRUE(texts.contains(QString::fromUtf8(t))) << t;
    EXPECT_NE(card.findChild<QWidget*>("pulse"), nullptr);
    EXPECT_TRUE(card.toolTip().contains("~/src/api"));
    EXPECT_EQ(f.iconRequests, (std::vector<std::string>{"/usr/share/applications/org.gnome.Terminal.desktop"}));
    EXPECT_FALSE(card.findChild<HostIcon*>()->showsSymbol());
    auto* activity = card.findChild<vk::TextView*>("activity");
    EXPECT_EQ(activity->fontSpec().design, vk::Design::monospaced);
    EXPECT_EQ(activity->colour(), notch::accent());

    auto* show = test::button(card, "Show in Terminal");
    ASSERT_NE(show, nullptr);
    EXPECT_EQ(show->size(), QSize(20, 18));
    EXPECT_TRUE(show->toolTip().contains("Show in Terminal"));
    test::click(*show, QPoint(2, 2));
    ASSERT_EQ(focused.size(), 1u);
    EXPECT_EQ(focused[0].pid, 77);

    // Without a host: resources only; a host without a bundle path shows the window symbol.
    LocalAgent bare = session(5, false);
    SessionCard plain(
        bare, [&](const SessionHost& h) { focused.push_back(h); }, f.env);
    test::layOut(plain, 186);
    EXPECT_EQ(test::button(plain, "Show in Terminal"), nullptr);
    EXPECT_EQ(plain.findChild<HostIcon*>(), nullptr);
    EXPECT_TRUE(test::shows(plain, "Idle"));
    EXPECT_NE(plain.findChild<QWidget*>("idleDot"), nullptr);
    LocalAgent symbolHost = session(6, false);
    symbolHost.host = SessionHost{78, "App", std::nullopt};
    SessionCard hosted(symbolHost, {}, f.env);
    EXPECT_TRUE(hosted.findChild<HostIcon*>()->showsSymbol());
}

TEST(SessionCard, AnUpdateKeepsTheCardItsDotAndItsHostButton) {
    CardsFixture f;
    LocalAgent a = session(4321, true);
    a.cpuPercent = 3;
    a.host = SessionHost{77, "Terminal", "/usr/share/applications/org.gnome.Terminal.desktop"};
    std::vector<SessionHost> focused;
    SessionCard card(
        a, [&](const SessionHost& h) { focused.push_back(h); }, f.env);
    test::layOut(card, 186);
    QWidget* dot = card.dot();
    ASSERT_NE(qobject_cast<PulseDot*>(dot), nullptr);
    QAbstractButton* show = test::button(card, "Show in Terminal");
    ASSERT_NE(show, nullptr);

    // New figures: the same dot and button, the new texts.
    a.cpuPercent = 80;
    a.activity = "npm test";
    card.update(a);
    test::layOut(card, 186);
    EXPECT_EQ(card.dot(), dot);
    EXPECT_EQ(test::button(card, "Show in Terminal"), show);
    EXPECT_TRUE(test::shows(card, QString::fromUtf8("80% \xC2\xB7 0 MB")));
    EXPECT_TRUE(test::shows(card, "npm test"));
    EXPECT_EQ(card.findChild<vk::TextView*>("activity")->fontSpec().design, vk::Design::monospaced);
    EXPECT_EQ(f.iconRequests.size(), 1u);
    show->click();
    ASSERT_EQ(focused.size(), 1u);

    // It stops working: an idle dot; another host: its own name, icon and button.
    a.busy = false;
    a.activity.reset();
    a.host = SessionHost{78, "Code", std::nullopt};
    card.update(a);
    test::layOut(card, 186);
    EXPECT_EQ(qobject_cast<PulseDot*>(card.dot()), nullptr);
    EXPECT_EQ(card.findChild<QWidget*>("idleDot"), card.dot());
    EXPECT_TRUE(test::shows(card, "Idle"));
    EXPECT_EQ(test::button(card, "Show in Terminal"), nullptr);
    ASSERT_NE(test::button(card, "Show in Code"), nullptr);
    EXPECT_TRUE(card.findChild<HostIcon*>()->showsSymbol());
    test::button(card, "Show in Code")->click();
    ASSERT_EQ(focused.size(), 2u);
    EXPECT_EQ(focused[1].pid, 78);
    test::saveOver(card, Qt::black, "notch-session-card-updated");
}

TEST(RuntimeDetail, SixSessionCardsTheRestCountedAndBack) {
    CardsFixture f;
    std::vector<LocalAgent> sessions;
    for (int i = 0; i < 7; ++i) sessions.push_back(session(400 + i, i == 0, "p" + std::to_string(i)));
    int backs = 0;
    RuntimeDetail detail(
        runtime(sessions), [&] { ++backs; }, {}, f.env);
    test::layOut(detail, 574);
    test::saveOver(detail, Qt::black, "notch-runtime-detail");
    EXPECT_EQ(detail.findChildren<SessionCard*>().size(), 6u);
    EXPECT_EQ(detail.findChild<SessionCard*>("session:406"), nullptr);
    EXPECT_TRUE(test::shows(detail, "+1 more"));
    EXPECT_TRUE(test::shows(detail, "1 working"));
    // Three to a row, equally wide.
    auto* first = detail.findChild<SessionCard*>("session:400");
    auto* third = detail.findChild<SessionCard*>("session:402");
    auto* fourth = detail.findChild<SessionCard*>("session:403");
    EXPECT_EQ(first->y(), third->y());
    EXPECT_EQ(first->width(), third->width());
    EXPECT_GT(fourth->y(), first->y());
    auto* back = test::button(detail, "Back to all platforms");
    ASSERT_NE(back, nullptr);
    back->click();
    EXPECT_EQ(backs, 1);
}

TEST(HostIcon, ReadsTheDesktopEntrysIcon) {
    vk::testing::app();
    velko::agent::testing::TempDir dir;
    QImage red(32, 32, QImage::Format_ARGB32);
    red.fill(Qt::red);
    ASSERT_TRUE(red.save(QString::fromStdString(dir / "term.png")));
    velko::agent::testing::writeFile(dir / "term.desktop",
                                     "[Desktop Entry]\nType=Application\nName=Term\nIcon=" + (dir / "term.png") +
                                         "\n[Desktop Action new]\nIcon=other\n");
    const QImage icon = HostIcon::desktopIcon(dir / "term.desktop", 13);
    ASSERT_FALSE(icon.isNull());
    EXPECT_EQ(icon.size(), QSize(26, 26));
    EXPECT_EQ(QColor(icon.pixel(13, 13)), QColor(Qt::red));
    // No entry, no Icon key, or an icon that is not there: no image (the view draws its symbol).
    EXPECT_TRUE(HostIcon::desktopIcon(dir / "missing.desktop", 13).isNull());
    velko::agent::testing::writeFile(dir / "bare.desktop", "[Desktop Entry]\nName=Bare\n");
    EXPECT_TRUE(HostIcon::desktopIcon(dir / "bare.desktop", 13).isNull());
    velko::agent::testing::writeFile(dir / "gone.desktop", "[Desktop Entry]\nIcon=" + (dir / "gone.png") + "\n");
    EXPECT_TRUE(HostIcon::desktopIcon(dir / "gone.desktop", 13).isNull());
    EXPECT_TRUE(HostIcon::desktopIcon(dir.path.string(), 13).isNull());  // a folder
}
