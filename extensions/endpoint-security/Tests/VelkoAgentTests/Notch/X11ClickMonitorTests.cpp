// The outside-click monitor on a real X server (Xvfb, started by the test) with the xcb platform:
// real pointer presses through XTEST (xdotool) on a window of another X client, on the root
// window and on a window of ours. Presses that go elsewhere are reported on the main thread;
// presses on our window are not, except where its mask lets them through to the window below or
// another client's window lies over it; the other client still receives its clicks; a cleared
// handler or a destroyed monitor reports nothing; and a click on the closed notch opens the panel
// (which stays open) while a click on the desktop closes it. Skipped when Xvfb or xdotool is missing.
#include <gtest/gtest.h>

#include <QApplication>
#include <QPainter>
#include <QRegion>
#include <QThread>
#include <QWindow>

#include <xcb/xcb.h>

#include <poll.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "Notch/NotchController.hpp"
#include "Notch/X11ClickMonitor.hpp"
#include "support/NotchTestSupport.hpp"
#include "support/XServerSupport.hpp"
#include "velko/platform/Log.hpp"

namespace velko::agent {
namespace {

using test::runUntil;
using test::safetyNet;
using test::xApplication;
using test::XServer;

// A plain window of another X client: its own connection, white, taking its button presses.
class ForeignWindow {
public:
    ForeignWindow(int x, int y, int width, int height) : c_(xcb_connect(nullptr, nullptr)) {
        EXPECT_EQ(xcb_connection_has_error(c_), 0);
        const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
        window_ = xcb_generate_id(c_);
        const std::uint32_t values[] = {screen->white_pixel, XCB_EVENT_MASK_BUTTON_PRESS | XCB_EVENT_MASK_EXPOSURE};
        xcb_create_window(c_, XCB_COPY_FROM_PARENT, window_, screen->root, std::int16_t(x), std::int16_t(y),
                          std::uint16_t(width), std::uint16_t(height), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                          screen->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_EVENT_MASK, values);
        xcb_map_window(c_, window_);
        xcb_flush(c_);
        EXPECT_TRUE(next(XCB_EXPOSE)) << "the other client's window is never shown";
    }
    ~ForeignWindow() { xcb_disconnect(c_); }
    ForeignWindow(const ForeignWindow&) = delete;
    ForeignWindow& operator=(const ForeignWindow&) = delete;

    // The button of the next press this window receives; 0 when none comes.
    int nextPress() {
        const auto event = next(XCB_BUTTON_PRESS);
        return event ? event->detail : 0;
    }

private:
    std::optional<xcb_button_press_event_t> next(std::uint8_t type) {
        const auto deadline = std::chrono::steady_clock::now() + safetyNet;
        while (std::chrono::steady_clock::now() < deadline) {
            while (xcb_generic_event_t* event = xcb_poll_for_event(c_)) {
                const bool match = (event->response_type & 0x7f) == type;
                xcb_button_press_event_t copy{};
                if (match && type == XCB_BUTTON_PRESS) copy = *reinterpret_cast<xcb_button_press_event_t*>(event);
                std::free(event);
                if (match) return copy;
            }
            pollfd in{xcb_get_file_descriptor(c_), POLLIN, 0};
            ::poll(&in, 1, 100);
        }
        return std::nullopt;
    }

    xcb_connection_t* c_;
    xcb_window_t window_ = 0;
};

// A window of ours that counts the presses Qt delivers to it.
class OurWindow final : public QWidget {
public:
    OurWindow() : QWidget(nullptr, Qt::FramelessWindowHint | Qt::X11BypassWindowManagerHint) {}
    int presses = 0;

protected:
    void mousePressEvent(QMouseEvent*) override { ++presses; }
    void paintEvent(QPaintEvent*) override { QPainter(this).fillRect(rect(), QColor(20, 20, 20)); }
};

// A real press and release through XTEST at (x, y) of the screen.
void pressAt(int x, int y, int button) {
    // xdotool's synchronous move waits for a movement, so it is skipped when there is none.
    static std::optional<std::pair<int, int>> pointer;
    std::string command = "xdotool";
    if (pointer != std::pair{x, y}) command += " mousemove --sync " + std::to_string(x) + " " + std::to_string(y);
    command += " click " + std::to_string(button);
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    pointer = {x, y};
}

class X11ClickMonitors : public ::testing::Test {
protected:
    void SetUp() override {
        if (const auto& skip = XServer::shared().skipReason()) GTEST_SKIP() << *skip;
        if (!test::onPath("xdotool")) GTEST_SKIP() << "xdotool is not installed (scripts/setup installs it)";
        xApplication();
        ASSERT_EQ(QGuiApplication::platformName(), QStringLiteral("xcb"));
    }

    // Our window at (0, 0), 300 × 200; its mask keeps only the left half (x < 150).
    void showOurWindow() {
        ours = std::make_unique<OurWindow>();
        ours->setGeometry(0, 0, 300, 200);
        ours->setMask(QRegion(0, 0, 150, 200));
        ours->show();
        ASSERT_TRUE(runUntil([this] { return ours->windowHandle() && ours->windowHandle()->isExposed(); }));
    }

    std::unique_ptr<X11ClickMonitor> monitorCounting() {
        auto monitor = X11ClickMonitor::make();
        if (monitor) {
            monitor->setHandler([this] {
                ++reports;
                if (QThread::currentThread() != QCoreApplication::instance()->thread()) ++offMainThread;
            });
        }
        return monitor;
    }

    std::unique_ptr<OurWindow> ours;  // made once the application is there
    int reports = 0;
    int offMainThread = 0;
};

TEST_F(X11ClickMonitors, ReportsLeftAndRightPressesThatGoToOtherClientsOnly) {
    showOurWindow();
    ForeignWindow other(400, 0, 200, 200);
    ForeignWindow over(40, 120, 80, 60);  // another client's window over the kept part of ours
    platform::log::CaptureSink log;
    auto monitor = monitorCounting();
    ASSERT_NE(monitor, nullptr);
    EXPECT_TRUE(log.contains("Outside clicks: watching the X display's button presses"));

    enum class Target { other, over, root, ours, oursMaskedOut };
    struct Case {
        const char* what;
        Target target;
        int x, y, button;
        bool reported;
    };
    const Case cases[] = {
        {"left press on another client's window", Target::other, 500, 100, 1, true},
        {"right press on another client's window", Target::other, 500, 100, 3, true},
        {"middle press on another client's window", Target::other, 500, 100, 2, false},
        {"left press on the root window", Target::root, 800, 600, 1, true},
        {"left press on our window", Target::ours, 75, 60, 1, false},
        {"right press on our window", Target::ours, 75, 60, 3, false},
        {"left press where our window's mask lets it through", Target::oursMaskedOut, 225, 100, 1, true},
        {"left press on another client's window over ours", Target::over, 80, 150, 1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const int before = reports;
        const int oursBefore = ours->presses;
        pressAt(c.x, c.y, c.button);
        // The press has reached whoever it went to (no grab keeps it from them) ...
        if (c.target == Target::other) {
            EXPECT_EQ(other.nextPress(), c.button);
        }
        if (c.target == Target::over) {
            EXPECT_EQ(over.nextPress(), c.button);
        }
        if (c.target == Target::ours) {
            EXPECT_TRUE(runUntil([&] { return ours->presses > oursBefore; }));
        }
        // ... and, when it is one to report, the monitor reports it once.
        if (c.reported) {
            EXPECT_TRUE(runUntil([&] { return reports > before; }));
        }
        monitor->sync();
        EXPECT_EQ(reports, before + (c.reported ? 1 : 0));
        if (c.target != Target::ours) {
            EXPECT_EQ(ours->presses, oursBefore);
        }
    }
    EXPECT_EQ(offMainThread, 0);
}

TEST_F(X11ClickMonitors, AClearedHandlerOrADestroyedMonitorReportsNothing) {
    ForeignWindow other(400, 0, 200, 200);
    auto monitor = monitorCounting();
    ASSERT_NE(monitor, nullptr);
    pressAt(500, 100, 1);
    EXPECT_EQ(other.nextPress(), 1);
    ASSERT_TRUE(runUntil([&] { return reports == 1; }));

    monitor->setHandler(nullptr);
    pressAt(500, 100, 1);
    EXPECT_EQ(other.nextPress(), 1);
    monitor->sync();
    EXPECT_EQ(reports, 1);

    monitor = monitorCounting();  // a new one in its place reports again
    ASSERT_NE(monitor, nullptr);
    pressAt(500, 100, 3);
    EXPECT_EQ(other.nextPress(), 3);
    EXPECT_TRUE(runUntil([&] { return reports == 2; }));

    monitor.reset();
    pressAt(500, 100, 1);
    EXPECT_EQ(other.nextPress(), 1);
    QCoreApplication::processEvents();
    EXPECT_EQ(reports, 2);
}

TEST_F(X11ClickMonitors, AClickOnTheNotchOpensThePanelAndAClickOnTheDesktopClosesIt) {
    test::NotchFixture f;  // its application is this one, on the X server
    NotchController::Services services{.main = f.queue, .defaults = f.defaults, .frames = f.frames, .clock = f.clock};
    auto monitor = X11ClickMonitor::make();
    ASSERT_NE(monitor, nullptr);
    X11ClickMonitor* clicks = monitor.get();
    services.clicks = std::move(monitor);
    services.screens = [] { return std::vector<Screen>{test::screen(0, 0, 1024, 768, 24)}; };
    services.ticker = &f.ticker;
    NotchController controller(f.status.poller, f.store, nullptr, f.scanner, std::move(services));
    controller.setEnabled(true);
    f.settle();
    ASSERT_TRUE(runUntil([&] { return controller.panel().windowHandle()->isExposed(); }));

    pressAt(512, 8, 1);  // the closed strip, in the panel at the top centre: opens it
    ASSERT_TRUE(runUntil([&] { return controller.model().expanded.get(); }));
    clicks->sync();
    f.queue.runUntilIdle();
    f.settle();
    EXPECT_TRUE(controller.model().expanded.get());

    pressAt(900, 700, 1);  // the desktop, far from the panel
    ASSERT_TRUE(runUntil([&] {
        clicks->sync();
        f.queue.runUntilIdle();
        return !controller.model().expanded.get();
    }));
}

}  // namespace
}  // namespace velko::agent
