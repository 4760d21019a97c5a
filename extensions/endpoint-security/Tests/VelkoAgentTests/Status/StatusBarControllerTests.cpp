#include "Status/StatusBarController.hpp"

#include <gtest/gtest.h>

#include <QAction>
#include <QMenu>
#include <QTextDocument>

#include "support/StatusFixtures.hpp"
#include "velko/viewkit/Render.hpp"
#include "velko/viewkit/TestApp.hpp"

using namespace velko::agent;
namespace fx = velko::agent::statusfixtures;
namespace vk = velko::viewkit;
namespace desktop = velko::platform::desktop;
using Health = StatusPoller::OverallHealth;

namespace {
struct ItemFixture {
    // The application exists before the first member that needs it.
    QApplication& app = vk::testing::app();
    fx::StatusFixture status;
    desktop::RecordingUrlOpener urls;
    desktop::RecordingAdminRunner admin;
    StatusBarController item{
        status.poller, {}, StatusPopoverEnvironment{urls, admin, status.clock, "/usr/local/bin/velko", [] {}}};
};

QString plainTip(const QString& tip) {
    QTextDocument doc;
    doc.setHtml(tip);
    return doc.toPlainText();
}
}  // namespace

TEST(StatusBarController, IconIsRebuiltOnlyAcrossDownAndTooltipFollowsTheReason) {
    ItemFixture f;
    EXPECT_EQ(f.item.currentSymbolName(), "velko.mark|down=false");
    EXPECT_FALSE(f.item.statusItem().icon().isNull());
    EXPECT_TRUE(f.item.statusItem().toolTip().isEmpty());  // until the first tick
    const auto builds = f.item.iconBuilds();
    f.item.refreshTick();  // still starting
    EXPECT_EQ(f.item.iconBuilds(), builds);
    EXPECT_EQ(plainTip(f.item.statusItem().toolTip()),
              QString::fromUtf8("Velko \xE2\x80\x94 Daemon not responding on :8080"));
    f.item.applySymbol(Health::down);
    f.item.applySymbol(Health::down);
    EXPECT_EQ(f.item.currentSymbolName(), "shield.slash|down=true");
    EXPECT_EQ(f.item.iconBuilds(), builds + 1);
    f.item.applySymbol(Health::degraded);
    f.item.applySymbol(Health::protected_);
    EXPECT_EQ(f.item.iconBuilds(), builds + 2);

    f.status.poll(fx::healthDoc(fx::kLanes), fx::kAliveDiag);
    f.item.refreshTick();
    EXPECT_EQ(plainTip(f.item.statusItem().toolTip()), QString::fromUtf8("Velko \xE2\x80\x94 capture healthy"));
    f.status.poll(
        fx::healthDoc(fx::kLanes, R"("x":0)", "degraded", R"([{"severity":"error","message":"<b>x</b> & y"}])"),
        fx::kAliveDiag);
    f.item.refreshTick();
    EXPECT_EQ(plainTip(f.item.statusItem().toolTip()), QString::fromUtf8("Velko \xE2\x80\x94 <b>x</b> & y"));
}

TEST(StatusBarController, BadgeAndItsAccessibilityLabel) {
    ItemFixture f;
    const QImage plain = f.item.statusItem().icon().pixmap(44, 44).toImage();
    f.item.setApprovalBadge({"3", true, true, "3 approvals waiting"});
    EXPECT_EQ(f.item.accessibilityLabel(), "Velko, 3 approvals waiting");
    const QImage badged = f.item.statusItem().icon().pixmap(44, 44).toImage();
    EXPECT_GT(vk::render::difference(plain, badged), 0.005);
    vk::render::savePng(badged, "status-item-badge");
    f.item.setApprovalBadge({"", false, false, ""});
    EXPECT_EQ(f.item.accessibilityLabel(), "Velko");
    EXPECT_LT(vk::render::difference(plain, f.item.statusItem().icon().pixmap(44, 44).toImage()), 1e-6);
}

TEST(StatusBarController, MenuViewerAndNotch) {
    ItemFixture f;
    auto texts = [](QMenu* m) {
        QStringList out;
        for (QAction* a : m->actions()) out << (a->isSeparator() ? QString("—sep—") : a->text());
        return out;
    };
    std::unique_ptr<QMenu> menu(f.item.buildMenu());
    EXPECT_EQ(texts(menu.get()), (QStringList{QString::fromUtf8("Velko Agent \xE2\x80\x94"), "—sep—",
                                              "Open Local Viewer", "—sep—", "Quit"}));
    EXPECT_FALSE(menu->actions()[0]->isEnabled());
    EXPECT_EQ(menu->actions()[2]->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_V));
    menu->actions()[2]->trigger();
    EXPECT_EQ(f.urls.opened, (std::vector<std::string>{"http://127.0.0.1:8080/viewer"}));

    bool enabled = false;
    std::vector<bool> calls;
    f.item.notch = NotchToggle{[&] { return enabled; },
                               [&](bool on) {
                                   calls.push_back(on);
                                   enabled = on;
                               }};
    menu.reset(f.item.buildMenu());
    EXPECT_EQ(texts(menu.get()), (QStringList{QString::fromUtf8("Velko Agent \xE2\x80\x94"), "—sep—",
                                              "Open Local Viewer", "Notchify", "—sep—", "Quit"}));
    EXPECT_FALSE(menu->actions()[3]->isChecked());
    menu->actions()[3]->trigger();
    EXPECT_EQ(calls, (std::vector<bool>{true}));
    menu.reset(f.item.buildMenu());
    EXPECT_TRUE(menu->actions()[3]->isChecked());
    f.item.toggleNotch();
    EXPECT_EQ(calls, (std::vector<bool>{true, false}));
}

TEST(StatusBarController, PopoverPollsOpensClosesAndNotchifies) {
    ItemFixture f;
    EXPECT_FALSE(f.item.popover().isVisible());
    f.item.togglePopover();
    EXPECT_EQ(f.status.session->held.size(), 2u);  // one poll: health and diagnostics
    EXPECT_TRUE(f.item.popover().isVisible());
    EXPECT_EQ(f.item.popover().width(), 340);
    f.item.togglePopover();
    EXPECT_FALSE(f.item.popover().isVisible());
    EXPECT_EQ(f.status.session->held.size(), 2u);  // closing does not poll

    std::vector<bool> calls;
    f.item.notch = NotchToggle{[] { return false; }, [&](bool on) { calls.push_back(on); }};
    f.item.togglePopover();
    f.item.popover().view()->actionMenu()->actions()[1]->trigger();  // "Notchify"
    EXPECT_FALSE(f.item.popover().isVisible());
    EXPECT_EQ(calls, (std::vector<bool>{true}));
}
