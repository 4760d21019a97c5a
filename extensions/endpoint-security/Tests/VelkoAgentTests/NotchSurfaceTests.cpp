// The notch surface offscreen: the closed strip with one, four and six tools (paging while
// hovered), the surface's sizes, hover, taps and the close after the approval queue empties,
// and the open panel on each tab, on the settings page, with a waiting request and with a
// notice. Animations are run to their end by stepping the frame clock; PNGs go to the view
// artifacts folder.
#include <gtest/gtest.h>

#include "NotchApprovalView.hpp"
#include "NotchClosedStrip.hpp"
#include "NotchOpenPanel.hpp"
#include "NotchSurface.hpp"
#include "support/NotchTestSupport.hpp"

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
    EXPECT_EQ(strip().counts(), (std::vector<std::pair<QString, bool>>{{"4", true}, {"1", true}, {"1", false}, {"1", false}}));
    const QImage four = shot("notch-closed-four-tools");
    EXPECT_EQ(four.height(), 56 * 2 + 24 * 2);

    model.settings->highlightWorking = false;
    settle();
    for (const auto& [text, accent] : strip().counts()) EXPECT_FALSE(accent) << text.toStdString();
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

}  // namespace
}  // namespace velko::agent
