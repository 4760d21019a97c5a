// The notch surface offscreen: the closed strip with one, four and six tools (paging while
// hovered), the surface's sizes, hover, taps and the close after the approval queue empties,
// and the open panel on each tab, on the settings page, with a waiting request and with a
// notice. Animations are run to their end by stepping the frame clock; PNGs go to the view
// artifacts folder.
#include <gtest/gtest.h>

#include "Notch/NotchAgentsTab.hpp"
#include "ApprovalViews/NotchApprovalView.hpp"
#include "Notch/NotchCards.hpp"
#include "Notch/NotchClosedStrip.hpp"
#include "Notch/NotchHealthTab.hpp"
#include "Notch/NotchOpenPanel.hpp"
#include "Notch/NotchSettingsPage.hpp"
#include "Notch/NotchSurface.hpp"
#include "support/NotchTestSupport.hpp"
#include "support/NotchViewTestSupport.hpp"

#include <QAccessible>
#include <QKeyEvent>
#include <QPointer>

namespace velko::agent {
namespace {

using test::NotchFixture;

const NotchGeometry kNotch{{656, 950, 200, 32}, true};

class NotchSurfaces : public ::testing::Test, protected NotchFixture {
protected:
    void SetUp() override {
        model.geometry = kNotch;
        root = std::make_unique<NotchRootView>(model, status.poller, scanner, store, approvals, environment());
        root->setAttribute(Qt::WA_DontShowOnScreen, true);
        root->resize(800, 520);
        root->show();
        settle();
    }
    NotchSurface& surface() { return root->surface(); }
    ClosedStrip& strip() { return surface().strip(); }
    void showAgents(std::vector<LocalAgent> agents) {
        scanner.agents = std::move(agents);
        surface().refresh();
        settle();
    }
    // The surface and its shadow, cut out of the panel and put on a desktop colour.
    QImage shot(const QString& name, int margin = 24) {
        QApplication::processEvents();
        const QImage whole = viewkit::render::grab(*root);
        const QRect frame = surface().frame().toAlignedRect().adjusted(-margin, 0, margin, margin);
        const double ratio = whole.devicePixelRatio();
        QImage cut = whole.copy(QRect(frame.topLeft() * ratio, frame.size() * ratio));
        cut.setDevicePixelRatio(ratio);
        const QImage shown = test::onDesktop(cut);
        viewkit::render::savePng(shown, name);
        return cut;
    }

    NotchModel model{queue, defaults, clock};
    std::optional<ApprovalViewActions> approvals;
    std::unique_ptr<NotchRootView> root;
};

TEST_F(NotchSurfaces, ClosedWithoutAgentsIsExactlyTheNotch) {
    EXPECT_EQ(surface().frame(), QRectF(400 - 106, 0, 212, 32));  // 200 wide plus the 6-point ears
    EXPECT_EQ(strip().sizeHint().height(), 0);
    EXPECT_EQ(surface().closedLabel(), "Velko, 0 agents running");
    EXPECT_EQ(surface().accessibleName(), "Velko, 0 agents running");
    const QImage image = shot("notch-closed-empty");
    // Black under the camera, transparent beside the ears.
    EXPECT_EQ(image.pixelColor(image.width() / 2, image.height() / 2), QColor(Qt::black));
    EXPECT_EQ(qAlpha(image.pixel(4, 4)), 0);
}

TEST_F(NotchSurfaces, ClosedStripShowsOneGroupPerTool) {
    showAgents(test::sessions(1));
    EXPECT_EQ(surface().frame(), QRectF(400 - 116, 0, 232, 56));
    EXPECT_EQ(strip().pages(), 1);
    EXPECT_EQ(strip().counts(), (std::vector<std::pair<QString, bool>>{{"1", false}}));
    EXPECT_EQ(surface().closedLabel(), "Velko, 1 agent running: Claude Code 1");
    shot("notch-closed-one-tool");

    // Four tools, the first two working and three more Claude Code sessions: the working
    // tools' counts in the accent colour.
    showAgents(test::sessions(4, 2, 3));
    EXPECT_EQ(strip().pages(), 1);
    EXPECT_EQ(strip().counts(),
              (std::vector<std::pair<QString, bool>>{{"4", true}, {"1", true}, {"1", false}, {"1", false}}));
    const QImage four = shot("notch-closed-four-tools");
    EXPECT_EQ(four.height(), 56 * 2 + 24 * 2);

    model.settings->highlightWorking = false;
    settle();
    for (const auto& [text, accent] : strip().counts()) EXPECT_FALSE(accent) << text.toStdString();
}

// The names of the accessible tree below an interface, depth first.
void accessibleNames(QAccessibleInterface* node, QStringList& out) {
    for (int i = 0; node && i < node->childCount(); ++i) {
        QAccessibleInterface* child = node->child(i);
        if (!child) continue;
        out << child->text(QAccessible::Name);
        accessibleNames(child, out);
    }
}

TEST_F(NotchSurfaces, ClosedIsOneButtonThatOpensAndOpenIsAGroupOfItsControls) {
    showAgents(test::sessions(2));
    QAccessibleInterface* a = QAccessible::queryAccessibleInterface(&surface());
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->role(), QAccessible::Button);
    EXPECT_EQ(a->text(QAccessible::Name), "Velko, 2 agents running: Claude Code 1, Codex 1");
    EXPECT_EQ(a->childCount(), 0);  // the strip's painted tiles are not announced
    EXPECT_EQ(a->rect(),
              QRect(surface().mapToGlobal(QPoint(400 - 116, 0)), QSize(232, 56)));  // the shape, not the panel
    ASSERT_NE(a->actionInterface(), nullptr);
    EXPECT_EQ(a->actionInterface()->actionNames(), QStringList{QAccessibleActionInterface::pressAction()});

    a->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    EXPECT_TRUE(model.expanded.get());
    settle();
    EXPECT_EQ(a->role(), QAccessible::Grouping);
    EXPECT_TRUE(a->text(QAccessible::Name).isEmpty());
    EXPECT_TRUE(a->actionInterface()->actionNames().isEmpty());
    ASSERT_EQ(a->childCount(), 1);
    EXPECT_EQ(a->child(0)->object(), surface().openPanel());
    EXPECT_EQ(a->indexOfChild(a->child(0)), 0);
    EXPECT_EQ(a->indexOfChild(QAccessible::queryAccessibleInterface(&strip())), -1);
    QStringList names;
    accessibleNames(a, names);
    for (const char* n : {"Agents", "Health", "Settings", "Close"}) EXPECT_TRUE(names.contains(n)) << n;
}

TEST_F(NotchSurfaces, SixToolsPageWhileHoveredAndSlideBackWhenThePointerLeaves) {
    showAgents(test::sessions(6));
    ASSERT_EQ(strip().pages(), 2);
    EXPECT_EQ(strip().page(), 0);
    shot("notch-closed-six-tools-page-1");

    model.hover(true);
    settle();
    EXPECT_EQ(surface().frame().width(), 200 + 20 + 22 + 16);  // peeking, with 8-point ears
    EXPECT_EQ(surface().radii(), (NotchShape{8, 16}));
    EXPECT_NEAR(surface().shadowOpacity(), 0.3, 1e-9);
    EXPECT_EQ(strip().page(), 1);  // at once
    EXPECT_DOUBLE_EQ(strip().offset(), 242);
    EXPECT_EQ(strip().counts().size(), 6u);
    shot("notch-closed-six-tools-page-2");

    advance(1.399);
    EXPECT_EQ(strip().page(), 1);
    advance(0.001);  // the tick, on the dot
    EXPECT_EQ(strip().page(), 0);
    settle();
    EXPECT_DOUBLE_EQ(strip().offset(), 0);
    advance(1.4);
    EXPECT_EQ(strip().page(), 1);

    model.hover(false);
    settle();
    EXPECT_EQ(strip().page(), 0);
    EXPECT_DOUBLE_EQ(strip().offset(), 0);
    EXPECT_EQ(surface().frame().width(), 200 + 20 + 12);
    advance(5);
    EXPECT_EQ(strip().page(), 0);  // nothing pages without the pointer
}

TEST_F(NotchSurfaces, PointerOverTheSurfaceFeedsTheHoverRuleAndATapOpensIt) {
    showAgents(test::sessions(2));
    const QPointF inside = surface().frame().center();
    test::sendMouse(surface(), QEvent::MouseMove, inside);
    EXPECT_TRUE(model.hovering.get());
    test::sendMouse(surface(), QEvent::MouseMove, QPointF(20, 300));  // beside the surface
    EXPECT_FALSE(model.hovering.get());
    test::sendMouse(surface(), QEvent::MouseMove, inside);
    test::leave(surface());
    EXPECT_FALSE(model.hovering.get());

    test::clickAt(surface(), QPointF(20, 300));  // a click beside it opens nothing
    EXPECT_FALSE(model.expanded.get());
    test::clickAt(surface(), inside);
    EXPECT_TRUE(model.expanded.get());
    settle();
    EXPECT_EQ(surface().frame().width(), 720 + 36);
    EXPECT_TRUE(surface().accessibleName().isEmpty());
    // A tap on the open surface leaves it open, and keeps a panel the hover rule opened open.
    model.openedByHover = true;
    test::clickAt(*surface().openPanel(), QPointF(300, 10));
    EXPECT_TRUE(model.expanded.get());
    EXPECT_FALSE(model.openedByHover);
}

TEST_F(NotchSurfaces, OnlyThePrimaryButtonOpensTheClosedSurface) {
    showAgents(test::sessions(2));
    const QPointF inside = surface().frame().center();
    for (Qt::MouseButton button : {Qt::RightButton, Qt::MiddleButton, Qt::BackButton}) {
        SCOPED_TRACE(button);
        test::sendMouse(surface(), QEvent::MouseButtonPress, inside, button);
        test::sendMouse(surface(), QEvent::MouseButtonRelease, inside, button);
        EXPECT_FALSE(model.expanded.get());
    }
    test::sendMouse(surface(), QEvent::MouseButtonPress, inside, Qt::LeftButton);
    test::sendMouse(surface(), QEvent::MouseButtonRelease, inside, Qt::LeftButton);
    EXPECT_TRUE(model.expanded.get());
}

TEST_F(NotchSurfaces, OpenAndCloseRunTheirSpringsToTheEnd) {
    showAgents(test::sessions(3));
    model.open(NotchModel::Tab::agents);
    EXPECT_TRUE(surface().animating());
    frames.step(1.0 / 60, 6);  // a tenth of a second in: on the way
    EXPECT_GT(surface().openProgress(), 0.05);
    EXPECT_LT(surface().frame().width(), 720 + 36);
    EXPECT_GT(surface().frame().width(), 232);
    settle();
    EXPECT_FALSE(surface().animating());
    EXPECT_DOUBLE_EQ(surface().openProgress(), 1);
    EXPECT_EQ(surface().stripOpacity(), 0);
    EXPECT_EQ(surface().radii(), (NotchShape{18, 28}));
    EXPECT_NEAR(surface().shadowOpacity(), 0.5, 1e-9);
    ASSERT_NE(surface().openPanel(), nullptr);
    EXPECT_EQ(surface().openPanel()->graphicsEffect(), nullptr);  // drawn sharp once settled

    model.collapse();
    frames.step(1.0 / 60, 3);
    EXPECT_NE(surface().openPanel(), nullptr);  // fading out
    settle();
    EXPECT_EQ(surface().openPanel(), nullptr);
    EXPECT_EQ(surface().frame(), QRectF(400 - 116, 0, 232, 56));
    EXPECT_EQ(surface().stripOpacity(), 1);
}

TEST_F(NotchSurfaces, OpenContentIsClippedToTheShapeWhileTheBodySpringsToItsHeight) {
    showAgents(test::sessions(3));
    model.open(NotchModel::Tab::agents);
    settle();
    // The content grows by a notice row once the panel has settled: the body follows with its
    // spring while the content already has its new size.
    store.notice = std::string("Denied.");
    for (int round = 0; round < 3; ++round) QApplication::processEvents();
    frames.step(1.0 / 60, 3);
    const QRectF f = surface().frame();
    const NotchOpenPanel* open = surface().openPanel();
    ASSERT_NE(open, nullptr);
    const QRect content = open->geometry();
    ASSERT_GT(content.bottom(), f.bottom() + 20) << "the content is not taller than the body mid-spring";
    QApplication::processEvents();
    const QImage whole = viewkit::render::grab(*root);
    const double ratio = whole.devicePixelRatio();
    viewkit::render::savePng(test::onDesktop(whole), "notch-open-body-springing");
    // Below the body the content draws nothing: only the shadow (black, translucent) is there.
    int drawn = 0;
    for (int y = int(f.bottom()) + 2; y < content.bottom(); ++y)
        for (int x = content.left(); x < content.right(); x += 2) {
            const QColor c = whole.pixelColor(QPoint(int(x * ratio), int(y * ratio)));
            if (c.alpha() > 0 && std::max({c.red(), c.green(), c.blue()}) > 24) ++drawn;
        }
    EXPECT_EQ(drawn, 0);
}

TEST_F(NotchSurfaces, HealthTabSlidesInAndPollsOnce) {
    model.open(NotchModel::Tab::agents);
    settle();
    surface().select(NotchModel::Tab::health);
    surface().select(NotchModel::Tab::health);
    EXPECT_EQ(model.tab.get(), NotchModel::Tab::health);
    EXPECT_EQ(status.session->held.size(), 2u);  // one poll: the health and diagnostics documents
    surface().select(NotchModel::Tab::agents);
    EXPECT_EQ(status.session->held.size(), 2u);  // the Agents tab never polls
}

TEST_F(NotchSurfaces, HealthPillDotFollowsTheOverallHealthWhileOpen) {
    model.open(NotchModel::Tab::health);
    settle();
    const auto dot = [this] {
        return qobject_cast<TabPill*>(test::button(*surface().openPanel(), "Health"))->dotColour();
    };
    status.poll(statusfixtures::healthDoc(statusfixtures::kLanes), statusfixtures::kAliveDiag);
    settle();
    ASSERT_EQ(status.poller.overallHealth(), StatusPoller::OverallHealth::protected_);
    EXPECT_EQ(dot(), viewkit::Palette::green());
    // Two failed polls in a row make the health degraded (the daemon still counts as alive):
    // the pill says so at once, as the Health tab does.
    status.poll(std::nullopt, std::nullopt);
    status.poll(std::nullopt, std::nullopt);
    settle();
    ASSERT_EQ(status.poller.overallHealth(), StatusPoller::OverallHealth::degraded);
    EXPECT_EQ(surface().openPanel()->inputs().health, StatusPoller::OverallHealth::degraded);
    EXPECT_EQ(dot(), viewkit::Palette::orange());
    EXPECT_TRUE(test::shows(*surface().openPanel(), "Degraded"));
    // And back once a poll succeeds.
    status.poll(statusfixtures::healthDoc(statusfixtures::kLanes), statusfixtures::kAliveDiag);
    settle();
    EXPECT_EQ(dot(), viewkit::Palette::green());
}

// A pill pressed just as the health changes (a poll lands between the press and the release)
// still takes its click: the header shows the new health on the same pills, so the release
// reaches the pill that took the press, and the tab changes.
TEST_F(NotchSurfaces, APillPressedAsTheHealthChangesStillTakesTheClick) {
    status.poll(statusfixtures::healthDoc(statusfixtures::kLanes), statusfixtures::kAliveDiag);
    model.open(NotchModel::Tab::health);
    settle();
    NotchOpenPanel* open = surface().openPanel();
    ASSERT_NE(open, nullptr);
    QPointer<QAbstractButton> agents = test::button(*open, "Agents");
    QPointer<QAbstractButton> health = test::button(*open, "Health");
    QPointer<QAbstractButton> gear = test::button(*open, "Settings");
    ASSERT_TRUE(agents && health && gear);
    const QPoint at = agents->mapTo(root.get(), agents->rect().center());
    const auto [pressed, local] = test::under(*root, at);
    ASSERT_EQ(pressed, agents.data());
    test::press(*pressed, local);
    ASSERT_TRUE(agents->isDown());

    // Two failed polls: the daemon counts as degraded, and the Health pill's dot turns orange.
    status.poll(std::nullopt, std::nullopt);
    status.poll(std::nullopt, std::nullopt);
    settle();
    ASSERT_EQ(open->inputs().health, StatusPoller::OverallHealth::degraded);
    EXPECT_EQ(qobject_cast<TabPill*>(test::button(*open, "Health"))->dotColour(), viewkit::Palette::orange());

    const auto [released, where] = test::under(*root, at);
    EXPECT_EQ(released, agents.data()) << "the pill under the pointer is not the one pressed";
    test::release(*released, where);
    EXPECT_EQ(model.tab.get(), NotchModel::Tab::agents);
    settle();
    // The header keeps its buttons; only what they show changed.
    ASSERT_TRUE(agents && health && gear);
    EXPECT_EQ(test::button(*open, "Agents"), agents.data());
    EXPECT_EQ(test::button(*open, "Health"), health.data());
    EXPECT_EQ(test::button(*open, "Settings"), gear.data());
    EXPECT_TRUE(qobject_cast<TabPill*>(agents.data())->selected());
    EXPECT_FALSE(qobject_cast<TabPill*>(health.data())->selected());
}

// MARK: open panel

std::vector<QString> buttonNames(QWidget& group) {
    std::vector<QString> names;
    for (auto* b : group.findChildren<QAbstractButton*>())
        if (b->isVisibleTo(&group)) names.push_back(b->accessibleName().isEmpty() ? b->text() : b->accessibleName());
    return names;
}

TEST_F(NotchSurfaces, OpenPanelHeaderOnEachTabAndOnTheSettingsPage) {
    showAgents(test::sessions(2, 1));
    status.poll(std::nullopt, std::nullopt);  // the daemon does not answer
    model.open(NotchModel::Tab::agents);
    settle();
    NotchOpenPanel* open = surface().openPanel();
    ASSERT_NE(open, nullptr);
    EXPECT_EQ(open->header()->height(), 32);
    EXPECT_EQ(open->leftGroup()->width(), 244);  // (688 - 200) / 2
    EXPECT_EQ(open->rightGroup()->width(), 244);
    EXPECT_EQ(buttonNames(*open->leftGroup()), (std::vector<QString>{"Agents", "Health"}));
    EXPECT_EQ(buttonNames(*open->rightGroup()), (std::vector<QString>{"Settings", "Close"}));
    EXPECT_EQ(open->inputs().health, StatusPoller::OverallHealth::down);
    EXPECT_EQ(notchpanel::healthColour(open->inputs().health), viewkit::Palette::red());
    auto* agents = qobject_cast<TabPill*>(test::button(*open, "Agents"));
    ASSERT_NE(agents, nullptr);
    EXPECT_TRUE(agents->selected());

    // The Agents tab fills the content slot: the pager on its first page, 688 wide, as tall as
    // the tab, and the surface as tall as header, tab and padding.
    TabPager* pager = open->pager();
    ASSERT_NE(pager, nullptr);
    ASSERT_NE(open->agentPanel(), nullptr);
    ASSERT_NE(open->healthPanel(), nullptr);
    EXPECT_EQ(open->settingsPage(), nullptr);
    EXPECT_EQ(pager->selected(), 0);
    EXPECT_EQ(pager->width(), 688);
    EXPECT_EQ(open->contentSlot()->width(), 688);
    EXPECT_EQ(open->agentPanel()->showing(), AgentPanel::Showing::cards);
    const int agentsHeight = open->agentPanel()->height();
    EXPECT_GE(agentsHeight, 132);
    EXPECT_EQ(pager->height(), agentsHeight);
    EXPECT_EQ(open->contentSlot()->height(), agentsHeight);
    EXPECT_EQ(open->contentSlot()->y(), 32 + 12);
    EXPECT_EQ(surface().frame().height(), 32 + 12 + agentsHeight + 16);
    EXPECT_EQ(open->agentPanel()->stats(), (AgentStats{2, "Sessions", 1, 1}));
    for (const char* t : {"SESSIONS", "WORKING", "PROJECTS", "Claude Code", "Codex"})
        EXPECT_TRUE(test::shows(*open, t)) << t;
    EXPECT_NE(open->findChild<RuntimeCard*>("runtime:claude-code"), nullptr);
    shot("notch-open-agents");

    // Health slides the same pager one page to the left inside the tab change's spring; the
    // pager's height becomes the health tab's.
    test::button(*open, "Health")->click();
    EXPECT_EQ(surface().openPanel(), open);
    EXPECT_EQ(open->pager(), pager);
    EXPECT_EQ(pager->selected(), 1);
    frames.step(1.0 / 60, 6);
    EXPECT_LT(pager->offset(), -1);
    EXPECT_GT(pager->offset(), -687);
    settle();
    EXPECT_EQ(model.tab.get(), NotchModel::Tab::health);
    EXPECT_TRUE(qobject_cast<TabPill*>(test::button(*open, "Health"))->selected());
    EXPECT_DOUBLE_EQ(pager->offset(), -688);
    EXPECT_EQ(pager->page(1)->x(), 0);
    const int healthHeight = pager->heights().at(1);
    EXPECT_GT(healthHeight, 60);
    EXPECT_EQ(pager->height(), healthHeight);
    EXPECT_EQ(surface().frame().height(), 32 + 12 + healthHeight + 16);
    for (const char* t : {"Down", "Capture", "Delivery", "System", "Daemon", "Offline"})
        EXPECT_TRUE(test::shows(*open, t)) << t;
    EXPECT_LT(pager->page(0)->geometry().right(), 0);  // the Agents page lies outside the window
    shot("notch-open-health");

    // The gear brings the settings page in from the trailing edge in place of the tabs.
    test::button(*open, "Settings")->click();
    EXPECT_EQ(open->pager(), nullptr);
    ASSERT_NE(open->settingsPage(), nullptr);
    frames.step(1.0 / 60, 4);
    EXPECT_GT(open->settingsPage()->x(), 0);
    EXPECT_LT(open->contentSlot()->entrance(), 1);
    settle();
    EXPECT_TRUE(model.showingSettings.get());
    EXPECT_EQ(open->settingsPage()->x(), 0);
    EXPECT_EQ(open->settingsPage()->width(), 688);
    EXPECT_EQ(open->settingsPage()->graphicsEffect(), nullptr);
    EXPECT_EQ(buttonNames(*open->leftGroup()), std::vector<QString>{"Back from settings"});
    auto* gear = qobject_cast<notchpanel::CircleButton*>(test::button(*open->rightGroup(), "Settings"));
    ASSERT_NE(gear, nullptr);
    EXPECT_EQ(gear->foreground(), QColor(Qt::white));
    EXPECT_DOUBLE_EQ(gear->fillOpacity(), 0.2);
    for (const char* t : {"Show active agents in notch", "Highlight working agents", "Open on hover",
                          "Move to Menu Bar", "Open Local Viewer", "Quit"})
        EXPECT_TRUE(test::shows(*open, t)) << t;
    EXPECT_EQ(surface().frame().height(), 32 + 12 + open->settingsPage()->height() + 16);
    shot("notch-open-settings");

    // Back returns to the tabs, on the tab left; a row of the page still flips its setting.
    open->settingsPage()->row(1)->click();
    EXPECT_FALSE(model.settings->highlightWorking.get());
    test::button(*open, "Back from settings")->click();
    settle();
    EXPECT_FALSE(model.showingSettings.get());
    ASSERT_NE(open->pager(), nullptr);
    EXPECT_EQ(open->pager()->selected(), 1);
    test::button(*surface().openPanel(), "Close")->click();
    settle();
    EXPECT_FALSE(model.expanded.get());
}

TEST_F(NotchSurfaces, ThePageLeftLeavesWithItsTransition) {
    showAgents(test::sessions(2, 1));
    model.open(NotchModel::Tab::agents);
    settle();
    NotchOpenPanel* open = surface().openPanel();
    ASSERT_NE(open, nullptr);
    EXPECT_EQ(open->leavingPage(), nullptr);

    // Tabs to settings: the tabs fade where they stood while the settings page slides in.
    QWidget* tabs = open->pager();
    test::button(*open, "Settings")->click();
    frames.step(1.0 / 60, 6);
    EXPECT_EQ(open->leavingPage(), tabs);
    EXPECT_EQ(open->leavingShift(), 0);
    EXPECT_GT(open->leavingOpacity(), 0.05);
    EXPECT_LT(open->leavingOpacity(), 0.95);
    settle();
    EXPECT_EQ(open->leavingPage(), nullptr);

    // Settings back to the tabs: the settings page moves towards the trailing edge and fades,
    // the tabs fade in.
    QWidget* settings = open->settingsPage();
    test::button(*open, "Back from settings")->click();
    frames.step(1.0 / 60, 6);
    ASSERT_EQ(open->leavingPage(), settings);
    EXPECT_GT(open->leavingShift(), 20);
    EXPECT_LT(open->leavingShift(), 688);
    EXPECT_GT(open->leavingOpacity(), 0.05);
    EXPECT_LT(open->leavingOpacity(), 0.95);
    EXPECT_LT(open->contentSlot()->entrance(), 1.0);
    shot("notch-settings-leaving");
    // What leaves takes no clicks: the tabs' pills and the new page do.
    EXPECT_TRUE(open->leavingPage()->parentWidget()->testAttribute(Qt::WA_TransparentForMouseEvents));
    settle();
    EXPECT_EQ(open->leavingPage(), nullptr);
    EXPECT_NE(open->pager(), nullptr);
}

TEST_F(NotchSurfaces, ShowInActivatesTheSessionsHostAndClosesThePanel) {
    struct Case {
        const char* name;
        bool hostRunning;
        std::vector<pid_t> activated;
    };
    const std::vector<Case> cases = {{"host running", true, {555}}, {"host quit", false, {}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        platform::workspace::SimulatedWorkspace apps;
        if (c.hostRunning)
            apps.set({{555, "org.gnome.Terminal", platform::workspace::ActivationPolicy::regular, "Terminal", {}}});
        auto env = environment();
        env.workspace = &apps;
        NotchModel m{queue, defaults, clock};
        m.geometry = kNotch;
        NotchRootView view(m, status.poller, scanner, store, std::nullopt, env);
        view.setAttribute(Qt::WA_DontShowOnScreen, true);
        view.resize(800, 520);
        view.show();
        auto list = test::sessions(1);
        list[0].host = SessionHost{555, "Terminal", std::nullopt};
        scanner.agents = list;
        m.open(NotchModel::Tab::agents);
        settle();
        NotchOpenPanel* open = view.surface().openPanel();
        ASSERT_NE(open, nullptr);
        ASSERT_NE(open->agentPanel(), nullptr);
        open->agentPanel()->openRuntime("claude-code");
        settle();
        QAbstractButton* show = test::button(*open, "Show in Terminal");
        ASSERT_NE(show, nullptr);
        show->click();
        EXPECT_EQ(apps.activated(), c.activated);
        EXPECT_FALSE(m.expanded.get());
        settle();
    }
}

class NotchSurfacesWithApprovals : public NotchSurfaces {
protected:
    NotchSurfacesWithApprovals() {
        ApprovalViewActions a;
        a.fetch = [this](const std::string& id, ApprovalViewActions::FetchPurpose) { calls.push_back("fetch " + id); };
        a.allow = [this](const std::string& id, bool, const std::optional<ApprovalRequest>&) {
            calls.push_back("allow " + id);
        };
        a.deny = [this](const std::string& id, const std::optional<std::string>&) { calls.push_back("deny " + id); };
        approvals = a;
    }
    void waiting(std::vector<std::string> ids) {
        std::vector<ApprovalItem> items;
        for (const auto& id : ids) {
            auto r = test::request(id, ticker.in(90));
            r.presentation = test::presentation("Run a command", "rm -rf build");
            items.push_back(test::item(r));
        }
        store.items = items;
        settle();
    }
    std::vector<std::string> calls;
};

TEST_F(NotchSurfacesWithApprovals, WaitingRequestShowsTheApprovalPageAlone) {
    showAgents(test::sessions(2));
    store.canAllow = true;
    waiting({"a"});
    model.open(NotchModel::Tab::agents);
    settle();
    EXPECT_EQ(surface().frame().width(), 504 + 36);
    NotchOpenPanel* open = surface().openPanel();
    ASSERT_NE(open, nullptr);
    ASSERT_NE(open->approvalView(), nullptr);
    EXPECT_EQ(open->approvalView()->width(), 472);
    EXPECT_EQ(open->approvalView()->item()->id, "a");
    EXPECT_EQ(open->leftGroup()->width(), 136);            // (472 - 200) / 2
    EXPECT_TRUE(buttonNames(*open->leftGroup()).empty());  // no tabs while approving
    EXPECT_EQ(buttonNames(*open->rightGroup()), std::vector<QString>{"Close"});
    EXPECT_EQ(open->contentSlot(), nullptr);
    EXPECT_EQ(calls, std::vector<std::string>{"fetch a"});  // the page prefetches the request
    EXPECT_TRUE(test::shows(*open, "Run a command"));
    EXPECT_GE(surface().frame().height(), open->approvalView()->height() + 32 + 12 + 16);
    shot("notch-open-approval");
}

TEST_F(NotchSurfacesWithApprovals, TheTabsFadeOutWhenAnApprovalArrives) {
    showAgents(test::sessions(2));
    model.open(NotchModel::Tab::agents);
    settle();
    NotchOpenPanel* open = surface().openPanel();
    QWidget* tabs = open->pager();
    ASSERT_NE(tabs, nullptr);
    auto r = test::request("a", ticker.in(90));
    r.presentation = test::presentation("Run a command", "rm -rf build");
    store.items = std::vector<ApprovalItem>{test::item(r)};
    for (int frame = 0; frame < 6; ++frame) {  // the event loop turns between frames
        QApplication::processEvents();
        frames.advance(1.0 / 60);
    }
    ASSERT_NE(open->approvalView(), nullptr);
    EXPECT_EQ(open->contentSlot(), nullptr);
    EXPECT_EQ(open->leavingPage(), tabs);
    EXPECT_GT(open->leavingOpacity(), 0.05);
    EXPECT_LT(open->leavingOpacity(), 0.95);
    shot("notch-tabs-leaving-for-approval");
    settle();
    EXPECT_EQ(open->leavingPage(), nullptr);
}

TEST_F(NotchSurfacesWithApprovals, PanelClosesTwoSecondsAfterTheQueueEmpties) {
    waiting({"a"});
    model.open(NotchModel::Tab::agents);
    settle();
    store.notice = std::string("Allowed. The agent goes on.");
    waiting({});
    NotchOpenPanel* open = surface().openPanel();
    ASSERT_NE(open, nullptr);
    ASSERT_NE(open->noticeRow(), nullptr);  // the decision's notice in place of the page
    EXPECT_EQ(open->noticeRow()->text(), "Allowed. The agent goes on.");
    EXPECT_EQ(surface().frame().width(), 504 + 36);
    shot("notch-open-notice");

    advance(1.99);
    EXPECT_TRUE(model.expanded.get());
    advance(0.01);
    EXPECT_FALSE(model.expanded.get());
    EXPECT_EQ(store.notice.get(), std::nullopt);

    // A request that arrives within the 2 s keeps the panel open.
    waiting({"b"});
    model.open(NotchModel::Tab::agents);
    waiting({});
    advance(1.0);
    waiting({"c"});
    advance(1.5);
    EXPECT_TRUE(model.expanded.get());
}

TEST_F(NotchSurfacesWithApprovals, TheNoticeRowShowsTheWholeNotice) {
    const std::string notice =
        "Allow is unavailable on this computer: the presence key is not enrolled, so only Deny can be sent. "
        "Enroll it from the menu bar to allow requests again.";
    waiting({"a"});
    model.open(NotchModel::Tab::agents);
    settle();
    store.notice = notice;
    waiting({});
    NotchOpenPanel* open = surface().openPanel();
    ASSERT_NE(open, nullptr);
    notchpanel::NoticeRow* row = open->noticeRow();
    ASSERT_NE(row, nullptr);
    viewkit::TextView* text = row->textView();
    // Every word is shown, over more than one line, and the row (and the panel) grow with it.
    EXPECT_EQ(text->shownText().toStdString(), notice);
    const int oneLine = static_cast<int>(std::ceil(viewkit::TextMeasure::lineHeight(text->fontSpec())));
    EXPECT_GE(text->height(), 2 * oneLine);
    EXPECT_GE(row->height(), text->height() + 9 + 9);
    EXPECT_TRUE(QRect(QPoint(0, 0), row->size()).contains(QRect(text->pos(), text->size())));
    EXPECT_LE(row->mapTo(open, QPoint(0, row->height())).y() + 16, static_cast<int>(surface().frame().height()));
    shot("notch-open-long-notice");
}

// Rows of the image, inside the rectangle, that hold bright ink (white text on the dark panel),
// grouped into bands of touching rows: one band per line of text.
int inkBands(const QImage& image, const QRect& area) {
    int bands = 0;
    bool inBand = false;
    for (int y = area.top(); y <= area.bottom(); ++y) {
        bool ink = false;
        for (int x = area.left(); x <= area.right() && !ink; ++x) ink = qGray(image.pixel(x, y)) > 150;
        if (ink && !inBand) ++bands;
        inBand = ink;
    }
    return bands;
}

TEST_F(NotchSurfacesWithApprovals, AFourLineNoteGrowsItsFrameTheNotePageAndThePanel) {
    store.guidanceEnabled = true;
    waiting({"a"});
    model.open(NotchModel::Tab::agents);
    settle();
    NotchOpenPanel* open = surface().openPanel();
    ASSERT_NE(open, nullptr);
    NotchApprovalView* view = open->approvalView();
    ASSERT_NE(view, nullptr);
    QApplication::setActiveWindow(root.get());

    // Deny, clicked: the note page slides in and its field takes the keyboard 0.3 s later.
    QWidget* deny = view->denyPill();
    test::clickAt(*deny, QPointF(deny->width() / 2.0, deny->height() / 2.0));
    settle();
    advance(0.3);
    settle();
    ASSERT_TRUE(view->denying());
    auto* field = qobject_cast<ApprovalNoteField*>(view->noteField());
    ASSERT_NE(field, nullptr);
    ASSERT_EQ(QApplication::focusWidget(), field);
    QWidget* page = view->pages()->secondPage();
    QWidget* frame = field->parentWidget();
    const int pageBefore = page->height(), pagesBefore = view->pages()->height(), panelBefore = open->height();
    const double surfaceBefore = surface().frame().height();
    EXPECT_EQ(field->shownLines(), 2);

    // Typed word by word (letters without ascenders or descenders, so lines stay apart in the
    // image) until the note takes four lines.
    const QStringList words = {"summer", "across", "oceans", "never",  "seems", "so",   "near", "as",
                               "once",   "a",      "canvas", "covers", "our",   "worn", "menu", "names"};
    QString typed;
    for (int i = 0; field->shownLines() < 4 && i < 400; ++i) {
        const QString word = words[i % words.size()] + QStringLiteral(" ");
        for (const QChar c : word) {
            const int key = c == ' ' ? Qt::Key_Space : Qt::Key_A + (c.unicode() - 'a');
            QKeyEvent down(QEvent::KeyPress, key, Qt::NoModifier, QString(c));
            QKeyEvent up(QEvent::KeyRelease, key, Qt::NoModifier, QString(c));
            QApplication::sendEvent(QApplication::focusWidget(), &down);
            QApplication::sendEvent(QApplication::focusWidget(), &up);
        }
        typed += word;
        QApplication::processEvents();  // the field fits its new text
    }
    settle();
    ASSERT_EQ(field->shownLines(), 4);
    EXPECT_EQ(view->note(), typed);

    // The frame holds the field, the page the frame and the row under it, and the page grows by
    // the two lines; the pages' window is as tall as the page, and the panel and the surface
    // grow with it.
    const int twoLines = static_cast<int>(2 * viewkit::TextMeasure::lineHeight({13}));
    EXPECT_TRUE(QRect(QPoint(0, 0), frame->size()).contains(field->geometry()));
    const QRect inPage(QPoint(0, 0), page->size());
    EXPECT_TRUE(inPage.contains(QRect(frame->mapTo(page, QPoint(0, 0)), frame->size())));
    QWidget* send = view->sendPill();
    EXPECT_TRUE(inPage.contains(QRect(send->mapTo(page, QPoint(0, 0)), send->size())));
    EXPECT_GE(page->height(), pageBefore + twoLines - 1);
    const int grown = view->pages()->height() - pagesBefore;
    EXPECT_GE(view->pages()->height(), page->height());
    EXPECT_GT(grown, 0);
    EXPECT_EQ(open->height() - panelBefore, grown);
    EXPECT_NEAR(surface().frame().height() - surfaceBefore, grown, 1.0);
    EXPECT_LE(send->mapTo(root.get(), QPoint(0, send->height())).y() + NotchOpenPanel::padding,
              static_cast<int>(std::ceil(surface().frame().height())));

    // What a person sees: all four lines of the note inside its frame.
    shot("notch-open-note-four-lines");
    const QImage whole = viewkit::render::grab(*root);
    const double ratio = whole.devicePixelRatio();
    const QRect inside(field->mapTo(root.get(), QPoint(0, 0)), field->size());
    const QRect pixels(QPoint(static_cast<int>(inside.left() * ratio), static_cast<int>(inside.top() * ratio)),
                       QPoint(static_cast<int>(inside.right() * ratio), static_cast<int>(inside.bottom() * ratio)));
    EXPECT_EQ(inkBands(whole, pixels), 4);
}

TEST_F(NotchSurfaces, NoticeWithoutACoordinatorShowsBesideTheTabsAndIsDismissed) {
    store.items = std::vector<ApprovalItem>{test::item(test::request("a", ticker.in(60)))};
    store.notice = std::string("Denied.");
    model.open(NotchModel::Tab::agents);
    settle();
    EXPECT_EQ(surface().frame().width(), 720 + 36);
    NotchOpenPanel* open = surface().openPanel();
    ASSERT_NE(open->noticeRow(), nullptr);
    EXPECT_EQ(open->approvalView(), nullptr);
    EXPECT_EQ(buttonNames(*open->leftGroup()), (std::vector<QString>{"Agents", "Health"}));
    open->noticeRow()->dismissButton()->click();
    EXPECT_EQ(store.notice.get(), std::nullopt);
    settle();
    EXPECT_EQ(surface().openPanel()->noticeRow(), nullptr);
}

// The pointer's first move onto the open panel feeds the hover rule, which redraws the panel at
// once, while the move is still on its way to the widget under the pointer. A notice replaced just
// before (a second decision in the same turn, its own redraw still queued) leaves the view then,
// but is not deleted under the event being delivered to it.
TEST_F(NotchSurfaces, ANoticeReplacedAsThePointerArrivesOutlivesTheMoveDeliveredToIt) {
    store.notice = std::string("Denied.");
    model.open(NotchModel::Tab::agents);
    settle();
    NotchOpenPanel* open = surface().openPanel();
    ASSERT_NE(open->noticeRow(), nullptr);
    ASSERT_FALSE(model.hovering.get());
    QPointer<QWidget> text = open->noticeRow()->textView();

    store.notice = std::string("Allowed.");
    test::sendMouse(*text, QEvent::MouseMove, QPointF(text->rect().center()));
    EXPECT_TRUE(model.hovering.get());
    EXPECT_NE(text, nullptr) << "the notice was deleted while the pointer's move was delivered to it";
    settle();
    ASSERT_NE(open->noticeRow(), nullptr);
    EXPECT_EQ(open->noticeRow()->text(), "Allowed.");
    EXPECT_TRUE(open->noticeRow()->isVisibleTo(open));
}

}  // namespace
}  // namespace velko::agent
