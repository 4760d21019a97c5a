#include "Notch/X11ClickMonitor.hpp"

#include "velko/platform/Log.hpp"

#include <QGuiApplication>
#include <QSocketNotifier>

#include <xcb/xcb.h>
#include <xcb/xinput.h>

#include <cstdlib>
#include <string>

namespace velko::agent {
namespace {

const platform::log::Logger& log() {
    static const platform::log::Logger logger("com.velko.security", "notch");
    return logger;
}

constexpr const char* withoutMonitor = "; the notch panel does not close on clicks in other applications";

struct Free {
    void operator()(void* p) const { std::free(p); }
};
template <class T>
using Reply = std::unique_ptr<T, Free>;

// Root, a window manager's frame, a top-level window and a native child are the usual chain;
// the walk stops here on a server that answers oddly.
constexpr int maxDepth = 32;

constexpr bool isLeftOrRight(std::uint32_t button) { return button == 1 || button == 3; }

}  // namespace

void X11ClickMonitor::Disconnect::operator()(xcb_connection_t* connection) const { xcb_disconnect(connection); }

std::unique_ptr<X11ClickMonitor> X11ClickMonitor::make() {
    auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
    auto* x11 = app ? app->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    xcb_connection_t* qt = x11 ? x11->connection() : nullptr;
    if (!qt) {
        const std::string platform = app ? QGuiApplication::platformName().toStdString() : std::string("no GUI");
        log().info("Outside clicks: the " + platform + " platform is not X11" + withoutMonitor);
        return nullptr;
    }
    // Every window that Qt creates takes its id from its connection's range.
    const xcb_setup_t* qtSetup = xcb_get_setup(qt);
    const Ours ours{qtSetup->resource_id_base, qtSetup->resource_id_mask};

    int screenNumber = 0;
    Connection connection(xcb_connect(nullptr, &screenNumber));
    xcb_connection_t* c = connection.get();
    if (const int error = xcb_connection_has_error(c)) {
        log().error("Outside clicks: cannot reach the X display (error " + std::to_string(error) + ")" +
                    withoutMonitor);
        return nullptr;
    }
    xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(c));
    for (int i = 0; i < screenNumber && screens.rem > 0; ++i) xcb_screen_next(&screens);
    if (screens.rem <= 0) {
        log().error("Outside clicks: the X display has no screen " + std::to_string(screenNumber) + withoutMonitor);
        return nullptr;
    }
    const xcb_window_t root = screens.data->root;

    const xcb_query_extension_reply_t* xinput = xcb_get_extension_data(c, &xcb_input_id);
    const Reply<xcb_input_xi_query_version_reply_t> version(
        xinput && xinput->present ? xcb_input_xi_query_version_reply(c, xcb_input_xi_query_version(c, 2, 2), nullptr)
                                  : nullptr);
    if (!version || version->major_version < 2) {
        log().info(std::string("Outside clicks: the X server has no XInput 2") + withoutMonitor);
        return nullptr;
    }
    // Master devices only: a slave's press comes again through its master.
    struct {
        xcb_input_event_mask_t head;
        std::uint32_t bits;
    } mask{{XCB_INPUT_DEVICE_ALL_MASTER, 1}, XCB_INPUT_XI_EVENT_MASK_RAW_BUTTON_PRESS};
    if (const Reply<xcb_generic_error_t> refused(
            xcb_request_check(c, xcb_input_xi_select_events_checked(c, root, 1, &mask.head)));
        refused) {
        log().error("Outside clicks: the X server refused raw button presses (error " +
                    std::to_string(refused->error_code) + ")" + withoutMonitor);
        return nullptr;
    }
    log().info("Outside clicks: watching the X display's button presses");
    return std::unique_ptr<X11ClickMonitor>(
        new X11ClickMonitor(std::move(connection), root, xinput->major_opcode, ours));
}

X11ClickMonitor::X11ClickMonitor(Connection connection, std::uint32_t root, std::uint8_t xinputOpcode, Ours ours)
    : connection_(std::move(connection)), root_(root), xinputOpcode_(xinputOpcode), ours_(ours) {
    notifier_ = std::make_unique<QSocketNotifier>(xcb_get_file_descriptor(connection_.get()), QSocketNotifier::Read);
    QObject::connect(notifier_.get(), &QSocketNotifier::activated, notifier_.get(), [this] { readEvents(); });
}

// The notifier goes before the connection whose descriptor it watches.
X11ClickMonitor::~X11ClickMonitor() { notifier_.reset(); }

void X11ClickMonitor::setHandler(std::function<void()> onClick) { onClick_ = std::move(onClick); }

void X11ClickMonitor::sync() {
    xcb_connection_t* c = connection_.get();
    // Events come before the reply to a later request: once it is in, they are all queued.
    const Reply<xcb_get_input_focus_reply_t> barrier(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    readEvents();
}

void X11ClickMonitor::readEvents() {
    xcb_connection_t* c = connection_.get();
    // Also drains what the pointer queries' round trips have queued meanwhile.
    while (const Reply<xcb_generic_event_t> event{xcb_poll_for_event(c)}) handle(event.get());
    if (const int error = xcb_connection_has_error(c); error && notifier_->isEnabled()) {
        notifier_->setEnabled(false);
        log().error("Outside clicks: the X connection broke (error " + std::to_string(error) + ")" + withoutMonitor);
    }
}

void X11ClickMonitor::handle(const void* raw) {
    const auto* event = static_cast<const xcb_generic_event_t*>(raw);
    if ((event->response_type & 0x7f) != XCB_GE_GENERIC) return;
    const auto* generic = static_cast<const xcb_ge_generic_event_t*>(raw);
    if (generic->extension != xinputOpcode_ || generic->event_type != XCB_INPUT_RAW_BUTTON_PRESS) return;
    const auto* press = static_cast<const xcb_input_raw_button_press_event_t*>(raw);
    if (!isLeftOrRight(press->detail) || !onClick_) return;
    if (ours_.owns(windowUnderPointer())) return;
    const auto onClick = onClick_;  // the handler may replace itself
    onClick();
}

std::uint32_t X11ClickMonitor::windowUnderPointer() const {
    xcb_connection_t* c = connection_.get();
    xcb_window_t window = root_;
    for (int depth = 0; depth < maxDepth; ++depth) {
        const Reply<xcb_query_pointer_reply_t> pointer(
            xcb_query_pointer_reply(c, xcb_query_pointer(c, window), nullptr));
        if (!pointer || !pointer->same_screen || pointer->child == XCB_WINDOW_NONE) break;
        window = pointer->child;
    }
    return window;
}

}  // namespace velko::agent
