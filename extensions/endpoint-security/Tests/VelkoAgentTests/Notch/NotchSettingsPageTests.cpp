// The notch settings page, rendered offscreen: its rows flip and store their settings, the
// switch springs to its end state on the view layer's clock, and the buttons do what they say.
#include "Notch/NotchSettingsPage.hpp"

#include "support/ApprovalViewTestSupport.hpp"
#include "support/NotchViewTestSupport.hpp"
#include "velko/platform/Preferences.hpp"

#include <velko/viewkit/Render.hpp>
#include <velko/viewkit/TestApp.hpp>

#include <QAccessible>

#include <gtest/gtest.h>

using namespace velko::agent;
namespace prefs = velko::platform::preferences;
namespace vk = velko::viewkit;

namespace {

struct SettingsFixture {
    bool app = (vk::testing::app(), true);  // before any widget
    prefs::InMemoryPreferences store;
    NotchSettings settings{store};
    vk::ManualFrameClock clock;
    velko::platform::desktop::RecordingUrlOpener urls;
    int exits = 0, quits = 0;
    NotchSettingsPanel panel{settings, [this] { ++exits; }, {&urls, [this] { ++quits; }}, clock};

    void layOut() { test::layOut(panel, 688); }
};

}  // namespace

TEST(NotchSettingsPanel, ShowsTheRowsAndActions) {
    SettingsFixture f;
    f.layOut();
    test::saveOver(f.panel, Qt::black, "notch-settings");
    const QStringList texts = vk::render::visibleTexts(f.panel);
    for (const auto& row : NotchSettingsPanel::rows()) {
        EXPECT_TRUE(texts.contains(QString::fromUtf8(row.title))) << row.title;
        EXPECT_TRUE(texts.contains(QString::fromUtf8(row.detail))) << row.detail;
    }
    for (const char* t : {"WHERE VELKO LIVES", "In the notch. Approvals open here instead of as notifications.",
                          "Move to Menu Bar", "Open Local Viewer", "Quit"})
        EXPECT_TRUE(texts.contains(QString::fromUtf8(t))) << t;

    // The actions card is 220 wide; the settings card takes the rest of the row.
    auto* actions = f.panel.findChild<QWidget*>("actionsCard");
    auto* card = f.panel.findChild<QWidget*>("settingsCard");
    ASSERT_TRUE(actions && card);
    EXPECT_EQ(actions->width(), 220);
    EXPECT_EQ(card->width(), 688 - 220 - 10);
    EXPECT_EQ(card->y(), 0);
    EXPECT_EQ(actions->y(), 0);
    // The explanation wraps inside the card instead of being cut.
    for (const auto& item : vk::render::texts(f.panel))
        if (item.text.startsWith("In the notch.")) {
            EXPECT_LE(item.geometry.right(), actions->geometry().right() - 12 + 1);
            EXPECT_GT(item.geometry.height(), 20);
        }
    EXPECT_EQ(f.panel.findChild<QWidget*>("moveToMenuBar")->height(), 34);

    // Defaults: the first two on (knob right, accent), hover off (knob left, faint white).
    EXPECT_TRUE(f.panel.row(0)->control()->isOn());
    EXPECT_TRUE(f.panel.row(1)->control()->isOn());
    EXPECT_FALSE(f.panel.row(2)->control()->isOn());
    const auto* on = f.panel.row(0)->control();
    const auto* off = f.panel.row(2)->control();
    EXPECT_EQ(on->knobRect(), QRectF(16, 2, 16, 16));
    EXPECT_EQ(off->knobRect(), QRectF(2, 2, 16, 16));
    EXPECT_EQ(on->capsuleColour(), notch::accent());
    EXPECT_EQ(off->capsuleColour(), notch::white(0.18));
    EXPECT_EQ(f.panel.row(0)->accessibilityValue(), "On");
    EXPECT_EQ(f.panel.row(2)->accessibilityValue(), "Off");
    EXPECT_EQ(f.panel.row(2)->accessibleName(), "Open on hover");
    // Accessibility reads a row as one button, its title with the value "On" or "Off" (not a
    // checked toggle).
    for (std::size_t i = 0; i < NotchSettingsPanel::rows().size(); ++i) {
        QAccessibleInterface* a = QAccessible::queryAccessibleInterface(f.panel.row(i));
        ASSERT_NE(a, nullptr);
        EXPECT_EQ(a->role(), QAccessible::Button);
        EXPECT_EQ(a->text(QAccessible::Name), NotchSettingsPanel::rows()[i].title);
        EXPECT_EQ(a->text(QAccessible::Value), i == 2 ? "Off" : "On");
        EXPECT_FALSE(a->state().checkable);
        EXPECT_FALSE(a->state().checked);
        EXPECT_EQ(a->childCount(), 0);
    }
    QAccessibleInterface* hover = QAccessible::queryAccessibleInterface(f.panel.row(2));
    hover->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    EXPECT_TRUE(f.settings.openOnHover.get());
    EXPECT_EQ(hover->text(QAccessible::Value), "On");
}

TEST(NotchSettingsPanel, AClickAnywhereOnARowFlipsAndStoresItsSetting) {
    SettingsFixture f;
    f.layOut();
    SettingRow* hover = f.panel.row(2);
    // Between the texts and the switch: the spacer takes the click too.
    const QPoint gap = hover->mapTo(&f.panel, QPoint(hover->control()->x() - 6, hover->height() / 2));
    test::clickAt(f.panel, gap);
    EXPECT_TRUE(f.settings.openOnHover.get());
    EXPECT_EQ(f.store.boolean(NotchSettings::openOnHoverKey), true);  // written at once
    EXPECT_EQ(hover->accessibilityValue(), "On");
    EXPECT_TRUE(hover->isChecked());

    // The knob springs to the right: under way after one frame, settled at the end.
    f.clock.advance(1.0 / 60);
    const double moving = hover->control()->position();
    EXPECT_GT(moving, 0.0);
    EXPECT_LT(moving, 1.0);
    f.clock.runUntilIdle();
    EXPECT_EQ(hover->control()->position(), 1.0);
    EXPECT_EQ(hover->control()->knobRect(), QRectF(16, 2, 16, 16));
    EXPECT_EQ(hover->control()->capsuleColour(), notch::accent());
    test::saveOver(f.panel, Qt::black, "notch-settings-hover-on");

    // A second click, on the title, flips it back; the other settings stay as they were.
    test::clickAt(f.panel, hover->mapTo(&f.panel, QPoint(4, hover->height() / 2)));
    f.clock.runUntilIdle();
    EXPECT_FALSE(f.settings.openOnHover.get());
    EXPECT_EQ(f.store.boolean(NotchSettings::openOnHoverKey), false);
    EXPECT_EQ(hover->control()->position(), 0.0);
    EXPECT_TRUE(f.settings.showAgents.get());
    EXPECT_TRUE(f.settings.highlightWorking.get());

    // A change made elsewhere shows at once, without a spring.
    f.settings.highlightWorking = false;
    EXPECT_EQ(f.panel.row(1)->control()->position(), 0.0);
    EXPECT_EQ(f.panel.row(1)->accessibilityValue(), "Off");
}

TEST(NotchSettingsPanel, ButtonsExitOpenTheViewerAndQuit) {
    SettingsFixture f;
    f.layOut();
    auto* move = test::button(f.panel, "Move to Menu Bar");
    ASSERT_NE(move, nullptr);
    // The whole capsule takes the click, its ends beside the label too.
    test::click(*move, QPoint(6, move->height() / 2));
    EXPECT_EQ(f.exits, 1);
    test::button(f.panel, "Open Local Viewer")->click();
    EXPECT_EQ(f.urls.opened, (std::vector<std::string>{"http://127.0.0.1:8080/viewer"}));
    test::button(f.panel, "Quit")->click();
    EXPECT_EQ(f.quits, 1);
    // Moving to the menu bar leaves the settings as they are.
    EXPECT_TRUE(f.settings.showAgents.get());
    EXPECT_FALSE(f.settings.openOnHover.get());
}
