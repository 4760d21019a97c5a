// The notch panel's window on a real X server (Xvfb, started by the test) with the xcb platform.
// The test's own X connection plays the desktop's parts: a window manager that reads the panel's
// properties when the panel asks to be mapped (so what it sees was set before the map) and drops
// them when the panel is withdrawn, as window managers do; a coloured root window whose pixels
// show wherever the panel's window does not cover it; and a compositing manager that starts and
// stops (an owner of the selection _NET_WM_CM_S0). Skipped without Xvfb.
#include <gtest/gtest.h>

#include <QPaintEvent>
#include <QRegion>
#include <QWindow>

#include <xcb/xcb.h>

#include <poll.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "Notch/NotchController.hpp"
#include "support/NotchTestSupport.hpp"
#include "support/XServerSupport.hpp"

namespace velko::agent {
namespace {

constexpr std::uint32_t desktopColour = 0x3366CC;
constexpr std::uint32_t black = 0x000000;

// The desktop's side of the display: its own connection to the X server.
class Desktop {
public:
    Desktop() : c_(xcb_connect(nullptr, nullptr)) {
        EXPECT_EQ(xcb_connection_has_error(c_), 0);
        root_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root;
        const std::uint32_t colour[] = {desktopColour};
        xcb_change_window_attributes(c_, root_, XCB_CW_BACK_PIXEL, colour);
        xcb_clear_area(c_, 0, root_, 0, 0, 0, 0);
        sync();
    }
    ~Desktop() { xcb_disconnect(c_); }
    Desktop(const Desktop&) = delete;
    Desktop& operator=(const Desktop&) = delete;

    // From now on maps of top-level windows come here as requests (only one client may do so).
    void manageWindows() {
        const std::uint32_t mask[] = {XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY};
        const auto cookie = xcb_change_window_attributes_checked(c_, root_, XCB_CW_EVENT_MASK, mask);
        xcb_generic_error_t* error = xcb_request_check(c_, cookie);
        EXPECT_EQ(error, nullptr) << "another window manager runs";
        std::free(error);
    }

    struct MapRequest {
        xcb_window_t window = 0;
        std::optional<std::uint32_t> desktop;  // _NET_WM_DESKTOP when the request came
        std::set<std::string> states;          // _NET_WM_STATE when the request came
    };
    // Waits (running Qt's events) for the next map request, reads the window's properties, and
    // maps it.
    std::optional<MapRequest> nextMapRequest() {
        std::optional<MapRequest> request;
        test::runUntil([&] {
            handleEvents([&](std::uint8_t type, const xcb_generic_event_t* event) {
                if (type != XCB_MAP_REQUEST || request) return;
                const auto* map = reinterpret_cast<const xcb_map_request_event_t*>(event);
                request = MapRequest{map->window, desktopOf(map->window), statesOf(map->window)};
                xcb_map_window(c_, map->window);
                xcb_flush(c_);
            });
            return request.has_value();
        });
        return request;
    }
    // Waits for a window to be withdrawn; it loses both properties, as window managers do.
    bool withdrawal() {
        bool seen = false;
        test::runUntil([&] {
            handleEvents([&](std::uint8_t type, const xcb_generic_event_t* event) {
                if (type != XCB_UNMAP_NOTIFY) return;
                const auto* unmap = reinterpret_cast<const xcb_unmap_notify_event_t*>(event);
                xcb_delete_property(c_, unmap->window, atom("_NET_WM_DESKTOP"));
                xcb_delete_property(c_, unmap->window, atom("_NET_WM_STATE"));
                sync();
                seen = true;
            });
            return seen;
        });
        return seen;
    }

    // The colour of the screen's pixel at (x, y), 0xRRGGBB.
    std::uint32_t pixel(int x, int y) {
        const auto cookie =
            xcb_get_image(c_, XCB_IMAGE_FORMAT_Z_PIXMAP, root_, std::int16_t(x), std::int16_t(y), 1, 1, ~0u);
        xcb_get_image_reply_t* reply = xcb_get_image_reply(c_, cookie, nullptr);
        std::uint32_t value = 0xFFFFFFFF;
        if (reply && xcb_get_image_data_length(reply) >= 4) {
            std::memcpy(&value, xcb_get_image_data(reply), 4);
            value &= 0xFFFFFF;
        }
        std::free(reply);
        return value;
    }

    // The pixels one window holds, as 0xAARRGGBB (the panel's window has a visual with alpha;
    // the X server keeps what the client drew there, alpha included).
    std::vector<std::uint32_t> windowPixels(xcb_window_t window, const QRect& r) {
        const auto cookie =
            xcb_get_image(c_, XCB_IMAGE_FORMAT_Z_PIXMAP, window, std::int16_t(r.x()), std::int16_t(r.y()),
                          std::uint16_t(r.width()), std::uint16_t(r.height()), ~0u);
        xcb_get_image_reply_t* reply = xcb_get_image_reply(c_, cookie, nullptr);
        std::vector<std::uint32_t> values;
        if (reply && reply->depth == 32 && xcb_get_image_data_length(reply) >= r.width() * r.height() * 4) {
            values.resize(std::size_t(r.width() * r.height()));
            std::memcpy(values.data(), xcb_get_image_data(reply), values.size() * 4);
        }
        std::free(reply);
        return values;
    }

    // A compositing manager starts (owns _NET_WM_CM_S0) or stops.
    void compositor(bool running) {
        if (running && !cm_) {
            cm_ = xcb_generate_id(c_);
            xcb_create_window(c_, XCB_COPY_FROM_PARENT, cm_, root_, -10, -10, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                              XCB_COPY_FROM_PARENT, 0, nullptr);
            xcb_set_selection_owner(c_, cm_, atom("_NET_WM_CM_S0"), XCB_CURRENT_TIME);
        } else if (!running && cm_) {
            xcb_destroy_window(c_, cm_);
            cm_ = 0;
        }
        sync();
    }

private:
    template <class Handle>
    void handleEvents(Handle handle) {
        while (xcb_generic_event_t* event = xcb_poll_for_event(c_)) {
            handle(std::uint8_t(event->response_type & 0x7f), event);
            std::free(event);
        }
    }
    void sync() { std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr)); }

    xcb_atom_t atom(const char* name) {
        xcb_intern_atom_reply_t* reply =
            xcb_intern_atom_reply(c_, xcb_intern_atom(c_, 0, std::uint16_t(std::strlen(name)), name), nullptr);
        const xcb_atom_t a = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
        std::free(reply);
        return a;
    }
    std::string nameOf(xcb_atom_t a) {
        xcb_get_atom_name_reply_t* reply = xcb_get_atom_name_reply(c_, xcb_get_atom_name(c_, a), nullptr);
        std::string name =
            reply ? std::string(xcb_get_atom_name_name(reply), xcb_get_atom_name_name_length(reply)) : "";
        std::free(reply);
        return name;
    }
    xcb_get_property_reply_t* property(xcb_window_t w, const char* name, xcb_atom_t type) {
        return xcb_get_property_reply(c_, xcb_get_property(c_, 0, w, atom(name), type, 0, 1024), nullptr);
    }
    std::optional<std::uint32_t> desktopOf(xcb_window_t w) {
        xcb_get_property_reply_t* reply = property(w, "_NET_WM_DESKTOP", XCB_ATOM_CARDINAL);
        std::optional<std::uint32_t> value;
        if (reply && reply->format == 32 && xcb_get_property_value_length(reply) == 4)
            value = *static_cast<const std::uint32_t*>(xcb_get_property_value(reply));
        std::free(reply);
        return value;
    }
    std::set<std::string> statesOf(xcb_window_t w) {
        xcb_get_property_reply_t* reply = property(w, "_NET_WM_STATE", XCB_ATOM_ATOM);
        std::set<std::string> names;
        if (reply && reply->format == 32) {
            const auto* atoms = static_cast<const xcb_atom_t*>(xcb_get_property_value(reply));
            for (int i = 0; i < xcb_get_property_value_length(reply) / 4; ++i) names.insert(nameOf(atoms[i]));
        }
        std::free(reply);
        return names;
    }

    xcb_connection_t* c_;
    xcb_window_t root_ = 0;
    xcb_window_t cm_ = 0;
};

class NotchPanelOnX11 : public ::testing::Test {
protected:
    void SetUp() override {
        if (const auto& skip = test::XServer::shared().skipReason()) GTEST_SKIP() << *skip;
        test::xApplication();
        ASSERT_EQ(QGuiApplication::platformName(), QStringLiteral("xcb"));
        fixture = std::make_unique<test::NotchFixture>();
        NotchController::Services services{
            .main = fixture->queue, .defaults = fixture->defaults, .frames = fixture->frames, .clock = fixture->clock};
        services.screens = [] { return std::vector<Screen>{test::screen(0, 0, 1024, 768, 24)}; };
        services.ticker = &fixture->ticker;
        controller = std::make_unique<NotchController>(fixture->status.poller, fixture->store, nullptr,
                                                       fixture->scanner, std::move(services));
    }
    void TearDown() override {
        controller.reset();
        fixture.reset();
    }

    NotchSurface& surface() { return controller->rootView().surface(); }
    // The surface's frame (ears included) on the screen.
    QRect frameOnScreen() {
        const QRect f = surface().frame().toAlignedRect();
        return {controller->panel().mapToGlobal(surface().mapTo(&controller->panel(), f.topLeft())), f.size()};
    }
    // Waits until the screen shows the settled surface drawn: black in its middle.
    bool drawn(Desktop& desktop) {
        fixture->settle();
        return test::runUntil([&] { return desktop.pixel(frameOnScreen().center().x(), 8) == black; });
    }

    std::unique_ptr<test::NotchFixture> fixture;
    std::unique_ptr<NotchController> controller;
};

TEST_F(NotchPanelOnX11, IsOnEveryWorkspaceAboveOthersAndOutOfTheTaskBarFromEachMap) {
    Desktop desktop;
    desktop.manageWindows();
    for (const char* round : {"first map", "map after the surface was switched off and on"}) {
        SCOPED_TRACE(round);
        controller->setEnabled(true);
        const auto request = desktop.nextMapRequest();
        ASSERT_TRUE(request);
        EXPECT_EQ(request->window, controller->panel().windowHandle()->winId());
        EXPECT_EQ(request->desktop, 0xFFFFFFFFu);
        for (const char* state :
             {"_NET_WM_STATE_STICKY", "_NET_WM_STATE_ABOVE", "_NET_WM_STATE_SKIP_TASKBAR", "_NET_WM_STATE_SKIP_PAGER"})
            EXPECT_TRUE(request->states.count(state)) << state;
        ASSERT_TRUE(test::runUntil([&] { return controller->panel().windowHandle()->isExposed(); }));
        controller->setEnabled(false);
        ASSERT_TRUE(desktop.withdrawal());
    }
}

TEST_F(NotchPanelOnX11, WithoutACompositorTheWindowTakesTheNotchsShapeAndFollowsItsSprings) {
    Desktop desktop;
    controller->setEnabled(true);
    ASSERT_TRUE(test::runUntil([&] { return controller->panel().windowHandle()->isExposed(); }));

    // Closed (no agents): the pseudo-notch, 160 × 24 with ears of 6 and bottom corners of 12.
    ASSERT_TRUE(drawn(desktop));
    QRect f = frameOnScreen();
    EXPECT_EQ(f.size(), QSize(172, 24));
    struct Spot {
        const char* what;
        QPoint at;
        std::uint32_t colour;
    };
    const auto look = [&](const std::vector<Spot>& spots) {
        for (const Spot& s : spots) EXPECT_EQ(desktop.pixel(s.at.x(), s.at.y()), s.colour) << s.what;
    };
    look({
        {"the body's middle", {f.center().x(), 12}, black},
        {"beside the body, where the shadow's margin is", {f.left() - 6, 6}, desktopColour},
        {"below the bottom-left corner's curve", {f.left() + 6 + 1, f.bottom()}, desktopColour},
        {"below the bottom-right corner's curve", {f.right() - 6 - 1, f.bottom()}, desktopColour},
        {"under the left ear", {f.left() + 1, 4}, desktopColour},
        {"below the panel", {f.center().x(), f.bottom() + 8}, desktopColour},
    });

    // Open: 720 wide with ears of 18 and bottom corners of 28, its shadow's margin bare.
    controller->model().open(NotchModel::Tab::agents);
    ASSERT_TRUE(drawn(desktop));
    f = frameOnScreen();
    EXPECT_EQ(f.width(), 720 + 36);
    look({
        {"the open body", {f.center().x(), f.top() + 40}, black},
        {"below the open bottom-left corner", {f.left() + 18 + 2, f.bottom() - 1}, desktopColour},
        {"under the open left ear", {f.left() + 2, f.top() + 10}, desktopColour},
        {"in the open shadow's margin", {f.left() - 8, f.top() + 40}, desktopColour},
        {"below the open panel, in its shadow", {f.center().x(), f.bottom() + 6}, desktopColour},
    });

    // On the way back, each frame of the spring shapes the window as the surface is drawn.
    controller->model().collapse();
    fixture->frames.step(1.0 / 60, 8);
    const QRect moving = surface().frame().toAlignedRect();
    const QRegion mask = controller->panel().mask();
    EXPECT_LT(moving.width(), 720 + 36);
    EXPECT_GT(moving.width(), 172);
    EXPECT_LE(std::abs(mask.boundingRect().width() - moving.width()), 2);
    EXPECT_LE(std::abs(mask.boundingRect().height() - moving.height()), 2);
    EXPECT_TRUE(mask.contains(moving.center()));
    EXPECT_FALSE(mask.contains(QPoint(moving.left() + 1, moving.bottom() - 1)));  // the corner's outside
}

TEST_F(NotchPanelOnX11, WithACompositorTheShadowShowsAndTheShapeFollowsTheCompositorComingAndGoing) {
    Desktop desktop;
    controller->setEnabled(true);
    ASSERT_TRUE(test::runUntil([&] { return controller->panel().windowHandle()->isExposed(); }));
    controller->model().open(NotchModel::Tab::agents);
    ASSERT_TRUE(drawn(desktop));
    const QRect f = surface().frame().toAlignedRect();
    const auto coversShadow = [&] {
        const QRegion mask = controller->panel().mask();
        return mask.contains(QPoint(f.left() - 8, f.center().y())) && mask.contains(QPoint(f.left() + 1, f.bottom()));
    };
    EXPECT_FALSE(coversShadow());

    desktop.compositor(true);  // translucency shows: the window is the shape and its shadow
    EXPECT_TRUE(test::runUntil(coversShadow));
    desktop.compositor(false);
    EXPECT_TRUE(test::runUntil([&] { return !coversShadow(); }));
    EXPECT_TRUE(test::runUntil([&] { return desktop.pixel(frameOnScreen().left() - 8, 40) == desktopColour; }));
}

// Paint events the panel's window gets (its top-level widget's), with their regions.
class PaintRecorder : public QObject {
public:
    std::vector<QRegion> regions;

protected:
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Paint) regions.push_back(static_cast<QPaintEvent*>(event)->region());
        return false;
    }
};

TEST_F(NotchPanelOnX11, WhenTheCompositorComesOrGoesTheWholeWindowIsDrawnAgain) {
    Desktop desktop;
    controller->setEnabled(true);
    ASSERT_TRUE(test::runUntil([&] { return controller->panel().windowHandle()->isExposed(); }));
    NotchPanel& panel = controller->panel();
    const auto window = static_cast<xcb_window_t>(panel.windowHandle()->winId());

    // Without a compositor the window is the shape. Drawn open and then closed, the X server
    // keeps the open body's pixels where the window is now cut away, below the closed shape.
    controller->model().open(NotchModel::Tab::agents);
    ASSERT_TRUE(drawn(desktop));
    controller->model().collapse();
    ASSERT_TRUE(drawn(desktop));
    const QRect shape = surface().frame().toAlignedRect();
    ASSERT_EQ(shape.size(), QSize(172, 24));
    // In the closed shadow's margin under the body (panel coordinates): inside the window while
    // a compositor runs, and transparent when drawn (closed, the surface casts no shadow).
    const QPoint origin = surface().mapTo(&panel, shape.topLeft());
    const QRect below(origin.x() + 20, origin.y() + shape.height() + 2, shape.width() - 40, 6);
    const auto inWindow = [&](const QRect& r) {
        return panel.mask().contains(r.topLeft()) && panel.mask().contains(r.bottomRight());
    };
    ASSERT_FALSE(inWindow(below));

    // What the window holds there matches what the panel draws there now.
    const auto showsWhatIsDrawn = [&] {
        const QImage now = panel.grab(below).toImage().convertToFormat(QImage::Format_ARGB32);
        const std::vector<std::uint32_t> shown = desktop.windowPixels(window, below);
        if (shown.size() != std::size_t(below.width() * below.height())) return false;
        for (int y = 0; y < below.height(); ++y) {
            for (int x = 0; x < below.width(); ++x) {
                if (std::abs(qAlpha(now.pixel(x, y)) - int(shown[std::size_t(y * below.width() + x)] >> 24)) > 2)
                    return false;
            }
        }
        return true;
    };
    // Qt repaints nothing for a window's new mask, and answers the X server's exposure of the
    // margin with what it drew before: the whole window is drawn again when the compositor comes
    // or goes. (The stale pixels show only until Qt handles that exposure, too briefly for a
    // screen grab to catch; what the window holds afterwards is checked as well.)
    PaintRecorder paints;
    panel.installEventFilter(&paints);
    const auto wholeWindowDrawn = [&] {
        return std::any_of(paints.regions.begin(), paints.regions.end(),
                           [&](const QRegion& r) { return r.contains(panel.rect()); });
    };

    for (const char* round : {"the compositor starts", "it starts again after stopping"}) {
        SCOPED_TRACE(round);
        paints.regions.clear();
        desktop.compositor(true);
        ASSERT_TRUE(test::runUntil([&] { return inWindow(below); }));
        EXPECT_TRUE(test::runUntil(wholeWindowDrawn));
        // The margin the window gains shows what is drawn there now, not the open body.
        EXPECT_TRUE(test::runUntil(showsWhatIsDrawn));

        // It stops: the margin leaves the window and shows the desktop beneath.
        paints.regions.clear();
        desktop.compositor(false);
        ASSERT_TRUE(test::runUntil([&] { return !inWindow(below); }));
        EXPECT_TRUE(test::runUntil(wholeWindowDrawn));
        const QPoint onScreen = panel.mapToGlobal(below.center());
        EXPECT_TRUE(test::runUntil([&] { return desktop.pixel(onScreen.x(), onScreen.y()) == desktopColour; }));

        // Open and closed again without a compositor, for the next round.
        controller->model().open(NotchModel::Tab::agents);
        ASSERT_TRUE(drawn(desktop));
        controller->model().collapse();
        ASSERT_TRUE(drawn(desktop));
    }
    panel.removeEventFilter(&paints);
}

}  // namespace
}  // namespace velko::agent
