// The notch controller and its panel: the switch and its persistence (also with preferences
// that refuse the write), the placement on simulated screens with and without a notch, screen
// changes, the approval auto-open, outside clicks, the exit to the menu bar and the window's
// focus behaviour.
#include <gtest/gtest.h>

#include <QPlainTextEdit>
#include <QScreen>
#include <QWindow>

#include "Notch/NotchController.hpp"
#include "Notch/NotchOpenPanel.hpp"
#include "Notch/NotchSettingsPage.hpp"
#include "support/AgentTestSupport.hpp"
#include "support/NotchTestSupport.hpp"

namespace velko::agent {
namespace {

namespace prefs = platform::preferences;
using test::NotchFixture;

class NotchControllers : public ::testing::Test, protected NotchFixture {
protected:
    std::unique_ptr<NotchController> make(prefs::Preferences& store,
                                          std::unique_ptr<OutsideClickMonitor> clicks = nullptr) {
        NotchController::Services services{.main = queue, .defaults = store, .frames = frames, .clock = clock};
        services.clicks = std::move(clicks);
        services.screens = [this] { return screens; };
        services.ticker = &ticker;
        auto controller =
            std::make_unique<NotchController>(status.poller, this->store, nullptr, scanner, std::move(services));
        controller->onEnabledChange = [this](bool on) { reported.push_back(on); };
        return controller;
    }
    std::unique_ptr<NotchController> make() { return make(defaults); }
    void queueItems(std::vector<std::string> ids) {
        std::vector<ApprovalItem> items;
        for (const auto& id : ids) items.push_back(test::item(test::request(id, ticker.in(60))));
        store.items = items;
    }

    std::vector<Screen> screens{test::screen(0, 0, 1440, 900, 24)};
    std::vector<bool> reported;
};

TEST_F(NotchControllers, EnabledFlagIsStoredAndSurvivesARestart) {
    testing::TempDir dir;
    const std::string file = dir / "preferences.json";
    {
        prefs::FilePreferences store(file);
        EXPECT_FALSE(NotchController::isEnabled(store));  // first launch: no key
        auto controller = make(store);
        EXPECT_FALSE(controller->panel().isVisible());  // building shows nothing
        EXPECT_FALSE(scanner.started());
        controller->setEnabled(true);
        EXPECT_TRUE(controller->panel().isVisible());
        EXPECT_TRUE(scanner.started());
    }
    prefs::FilePreferences reopened(file);  // the next run of the application
    EXPECT_TRUE(NotchController::isEnabled(reopened));
    auto controller = make(reopened);
    controller->setEnabled(false);
    EXPECT_FALSE(controller->panel().isVisible());
    EXPECT_TRUE(scanner.started());  // the scanner keeps running once started
    EXPECT_FALSE(NotchController::isEnabled(prefs::FilePreferences(file)));
    EXPECT_EQ(reported, (std::vector<bool>{true, false}));
}

TEST_F(NotchControllers, OnlyAStoredBooleanTrueCountsAsEnabled) {
    const std::vector<std::pair<std::optional<prefs::Value>, bool>> cases = {
        {std::nullopt, false},
        {prefs::Value{true}, true},
        {prefs::Value{false}, false},
        {prefs::Value{std::string("true")}, false},
        {prefs::Value{std::int64_t{1}}, false},
    };
    for (const auto& [stored, enabled] : cases) {
        prefs::InMemoryPreferences store;
        if (stored) store.setValue(NotchController::enabledKey, *stored);
        EXPECT_EQ(NotchController::isEnabled(store), enabled);
    }
}

TEST_F(NotchControllers, ASwitchThePreferencesRefuseIsReportedAsNotMade) {
    test::RefusingPreferences store;
    auto controller = make(store);
    controller->setEnabled(true);
    EXPECT_EQ(store.refused, 1);
    EXPECT_FALSE(controller->panel().isVisible());
    EXPECT_FALSE(scanner.started());
    EXPECT_EQ(reported, std::vector<bool>{false});

    // A flag that stays on whatever is written: off still hides the panel, and says so.
    store.kept.setBoolean(NotchController::enabledKey, true);
    controller->setEnabled(true);
    EXPECT_TRUE(controller->panel().isVisible());
    controller->setEnabled(false);
    EXPECT_FALSE(controller->panel().isVisible());
    EXPECT_EQ(reported, (std::vector<bool>{false, true, false}));
}

TEST_F(NotchControllers, TurningOnTwiceShowsTwiceAndLeavesTheRunningScannerAlone) {
    auto controller = make();
    controller->setEnabled(true);
    ASSERT_TRUE(scanner.started());
    controller->panel().orderOut();  // hidden behind the controller's back
    controller->setEnabled(true);
    EXPECT_TRUE(controller->panel().isVisible());
    EXPECT_TRUE(scanner.started());
    EXPECT_EQ(reported, (std::vector<bool>{true, true}));
}

TEST_F(NotchControllers, TurningOffClosesAnOpenPanelAndLeavesTheSettingsPage) {
    auto controller = make();
    controller->setEnabled(true);
    controller->model().open(NotchModel::Tab::health);
    controller->model().showingSettings = true;
    controller->setEnabled(false);
    EXPECT_FALSE(controller->model().expanded.get());
    EXPECT_FALSE(controller->model().showingSettings.get());
    EXPECT_FALSE(controller->panel().isVisible());
    EXPECT_EQ(defaults.boolean(NotchController::enabledKey), false);
}

TEST_F(NotchControllers, PanelHangsAtTheTopCentreOfThePreferredScreen) {
    struct Case {
        const char* name;
        std::vector<Screen> screens;
        NotchGeometry geometry;
        QRect frame;  // Qt's global coordinates
    };
    const std::vector<Case> cases = {
        {"no notch: pseudo-notch under the menu bar",
         {test::screen(0, 0, 1440, 900, 24)},
         {{640, 876, 160, 24}, false},
         {320, 0, 800, 520}},
        {"menu bar hidden: 24 points",
         {test::screen(0, 0, 1440, 900, 0)},
         {{640, 876, 160, 24}, false},
         {320, 0, 800, 520}},
        {"a notch 200 wide and 32 high",
         {test::screen(0, 0, 1512, 982, 32, 200, 32)},
         {{656, 950, 200, 32}, true},
         {356, 0, 800, 520}},
        {"the second screen has the notch",
         {test::screen(0, 0, 1920, 1080, 25), test::screen(1920, 0, 1512, 982, 32, 200, 32)},
         {{2576, 950, 200, 32}, true},
         {2276, 98, 800, 520}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        screens = c.screens;
        auto controller = make();
        controller->reposition();
        EXPECT_EQ(controller->model().geometry.get(), c.geometry);
        EXPECT_EQ(controller->panel().geometry(), c.frame);
    }
    // Without a screen nothing moves.
    screens = {test::screen(0, 0, 1440, 900, 24)};
    auto controller = make();
    controller->reposition();
    screens.clear();
    controller->reposition();
    EXPECT_EQ(controller->panel().geometry(), QRect(320, 0, 800, 520));
    EXPECT_FALSE(controller->model().geometry->hasNotch);
}

TEST_F(NotchControllers, AScreenChangeMovesThePanelOnALaterTurn) {
    auto controller = make();
    controller->setEnabled(true);
    queue.runUntilIdle();
    ASSERT_EQ(controller->panel().geometry(), QRect(320, 0, 800, 520));

    screens = {test::screen(0, 0, 1512, 982, 32, 200, 32)};  // a display with a notch plugged in
    QScreen* qt = QGuiApplication::primaryScreen();
    ASSERT_NE(qt, nullptr);
    Q_EMIT qt->geometryChanged(qt->geometry());
    EXPECT_EQ(controller->panel().geometry(), QRect(320, 0, 800, 520));  // not yet
    queue.runUntilIdle();
    EXPECT_EQ(controller->panel().geometry(), QRect(356, 0, 800, 520));
    EXPECT_TRUE(controller->model().geometry->hasNotch);
}

TEST_F(NotchControllers, NewApprovalsOpenTheShownPanelOnItsAgentsTab) {
    auto controller = make();
    auto& model = controller->model();

    queueItems({"a"});  // surface off: nothing
    EXPECT_FALSE(model.expanded.get());

    controller->setEnabled(true);
    queueItems({"a", "b"});  // shown and closed
    EXPECT_TRUE(model.expanded.get());
    EXPECT_EQ(model.tab.get(), NotchModel::Tab::agents);

    model.tab = NotchModel::Tab::health;  // shown and open on the settings page
    model.showingSettings = true;
    queueItems({"a", "b", "c"});
    EXPECT_EQ(model.tab.get(), NotchModel::Tab::agents);
    EXPECT_FALSE(model.showingSettings.get());

    model.collapse();
    queueItems({"c"});  // a queue that only shrinks
    EXPECT_FALSE(model.expanded.get());
    queueItems({"d", "e"});  // replaced by new ids in one update
    EXPECT_TRUE(model.expanded.get());
}

TEST_F(NotchControllers, AClickInAnotherApplicationClosesThePanelOnALaterTurn) {
    auto monitor = std::make_unique<test::InjectedClicks>();
    auto* clicks = monitor.get();
    auto controller = make(defaults, std::move(monitor));
    ASSERT_TRUE(clicks->hasHandler());
    controller->setEnabled(true);
    queue.runUntilIdle();

    queueItems({"a"});  // opened by an approval
    ASSERT_TRUE(controller->model().expanded.get());
    clicks->click();
    EXPECT_TRUE(controller->model().expanded.get());
    queue.runUntilIdle();
    EXPECT_FALSE(controller->model().expanded.get());

    clicks->click();  // already closed: nothing changes
    queue.runUntilIdle();
    EXPECT_FALSE(controller->model().expanded.get());
}

TEST_F(NotchControllers, MoveToMenuBarOnTheSettingsPageTurnsTheSurfaceOff) {
    auto controller = make();
    controller->setEnabled(true);
    NotchModel& model = controller->model();
    model.open(NotchModel::Tab::agents);
    model.showingSettings = true;
    settle();
    NotchOpenPanel* open = controller->rootView().surface().openPanel();
    ASSERT_NE(open, nullptr);
    ASSERT_NE(open->settingsPage(), nullptr);
    QAbstractButton* move = test::button(*open, "Move to Menu Bar");
    ASSERT_NE(move, nullptr);
    move->click();
    // The panel closed and went away, the switch is stored off, and the application was told
    // (it shows the status item again); the display settings stay as they were.
    EXPECT_FALSE(model.expanded.get());
    EXPECT_FALSE(controller->panel().isVisible());
    EXPECT_EQ(defaults.boolean(NotchController::enabledKey), false);
    EXPECT_EQ(reported, (std::vector<bool>{true, false}));
    EXPECT_TRUE(model.settings->showAgents.get());
    settle();
    EXPECT_EQ(controller->rootView().surface().openPanel(), nullptr);
}

TEST_F(NotchControllers, WhatThePanelLeftGoesWithTheControllerBeforeTheQueueRunsAgain) {
    const auto widgetsBefore = QApplication::allWidgets().size();
    {
        // A frame clock that goes with the controller, as the application's goes at exit.
        viewkit::ManualFrameClock ownFrames;
        NotchController::Services services{.main = queue, .defaults = defaults, .frames = ownFrames, .clock = clock};
        services.screens = [this] { return screens; };
        services.ticker = &ticker;
        NotchController controller(status.poller, store, nullptr, scanner, std::move(services));
        const auto settleOwn = [&] {
            for (int round = 0; round < 6; ++round) {
                QApplication::processEvents();
                ownFrames.runUntilIdle();
            }
        };
        controller.setEnabled(true);
        controller.model().open(NotchModel::Tab::health);
        settleOwn();
        // The gear, pressed and released: the header it sits in and the tabs' page are left (the
        // page slides out), each freed on a later turn.
        QAbstractButton* gear = test::button(controller.panel(), "Settings");
        ASSERT_NE(gear, nullptr);
        test::clickAt(*gear, QPointF(gear->width() / 2.0, gear->height() / 2.0));
        settleOwn();
        ASSERT_TRUE(controller.model().showingSettings.get());
        // Off again without a turn in between: the settings page and the panel are left too.
        controller.model().showingSettings = false;
        controller.setEnabled(false);
    }
    // Nothing built for the panel outlives the controller, so nothing is left to run against the
    // clock, the model or the views that are gone.
    QStringList left;
    if (QApplication::allWidgets().size() != widgetsBefore)
        for (QWidget* w : QApplication::topLevelWidgets()) left << QString::fromLatin1(w->metaObject()->className());
    ASSERT_EQ(QApplication::allWidgets().size(), widgetsBefore) << left.join(QLatin1Char(' ')).toStdString();
    QApplication::processEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    queue.runUntilIdle();
}

TEST_F(NotchControllers, PanelIsAFramelessTopWindowThatTakesTheKeyboardOnlyForATextField) {
    auto controller = make();
    NotchPanel& panel = controller->panel();
    const Qt::WindowFlags flags = panel.windowFlags();
    EXPECT_TRUE(flags.testFlag(Qt::FramelessWindowHint));
    EXPECT_TRUE(flags.testFlag(Qt::WindowStaysOnTopHint));
    EXPECT_EQ(flags & Qt::WindowType_Mask, Qt::Tool);
    EXPECT_TRUE(panel.testAttribute(Qt::WA_TranslucentBackground));
    EXPECT_TRUE(panel.testAttribute(Qt::WA_ShowWithoutActivating));
    ASSERT_NE(panel.windowHandle(), nullptr);
    EXPECT_TRUE(panel.windowHandle()->flags().testFlag(Qt::WindowDoesNotAcceptFocus));

    controller->setEnabled(true);
    panel.takeKeyIfNeeded();  // nothing in it needs the keyboard
    EXPECT_FALSE(panel.acceptsFocus());

    // On the surface: the rest of the panel takes no input.
    auto* field = new QPlainTextEdit(&panel);
    field->setGeometry(390, 2, 20, 18);
    field->show();
    field->setFocus();
    panel.takeKeyIfNeeded();
    EXPECT_TRUE(panel.acceptsFocus());
    EXPECT_FALSE(panel.windowHandle()->flags().testFlag(Qt::WindowDoesNotAcceptFocus));
    panel.resignKey();
    EXPECT_TRUE(panel.windowHandle()->flags().testFlag(Qt::WindowDoesNotAcceptFocus));

    // A press on the field through the window makes the panel take the keyboard as well.
    QMouseEvent press(QEvent::MouseButtonPress, QPointF(395, 10), QPointF(395, 10), Qt::LeftButton, Qt::LeftButton,
                      Qt::NoModifier);
    QCoreApplication::sendEvent(panel.windowHandle(), &press);
    EXPECT_TRUE(panel.acceptsFocus());
    controller->setEnabled(false);
    EXPECT_FALSE(panel.acceptsFocus());
}

TEST_F(NotchControllers, InputPassesThroughEverywhereButTheSurface) {
    auto controller = make();
    controller->setEnabled(true);
    settle();
    EXPECT_EQ(controller->panel().childAt(QPoint(10, 400)), nullptr);
    const QRegion closed = controller->panel().mask();
    ASSERT_FALSE(closed.isEmpty());
    const QRectF frame = controller->rootView().surface().frame();
    EXPECT_TRUE(closed.boundingRect().contains(frame.toAlignedRect()));
    EXPECT_LT(closed.boundingRect().width(), 260);  // 160 wide, plus shadow margins
    EXPECT_FALSE(closed.contains(QPoint(10, 400)));

    controller->model().open(NotchModel::Tab::agents);
    settle();
    EXPECT_GE(controller->panel().mask().boundingRect().width(), 720 + 2 * 18);
}

}  // namespace
}  // namespace velko::agent
