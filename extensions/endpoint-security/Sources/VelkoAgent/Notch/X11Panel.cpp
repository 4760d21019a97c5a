#include "Notch/X11Panel.hpp"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QWindow>

#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace velko::agent {
namespace {

xcb_connection_t* qtConnection() {
    auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
    auto* x11 = app ? app->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    return x11 ? x11->connection() : nullptr;
}

xcb_atom_t atom(xcb_connection_t* c, const char* name) {
    const auto cookie = xcb_intern_atom(c, 0, static_cast<std::uint16_t>(std::strlen(name)), name);
    xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(c, cookie, nullptr);
    const xcb_atom_t a = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
    std::free(reply);
    return a;
}

// The screen number DISPLAY names (":1.2" is screen 2), as Qt's connection was opened with it.
int screenNumber() {
    const char* display = std::getenv("DISPLAY");
    if (!display) return 0;
    const std::string d = display;
    const auto colon = d.rfind(':');
    const auto dot = d.find('.', colon == std::string::npos ? 0 : colon);
    if (dot == std::string::npos) return 0;
    return std::max(0, std::atoi(d.c_str() + dot + 1));
}

}  // namespace

bool X11Panel::markOnEveryWorkspace(QWindow& window) {
    xcb_connection_t* c = qtConnection();
    if (!c) return false;
    const auto id = static_cast<xcb_window_t>(window.winId());
    const xcb_atom_t desktop = atom(c, "_NET_WM_DESKTOP");
    const xcb_atom_t state = atom(c, "_NET_WM_STATE");
    const std::uint32_t everyDesktop = 0xFFFFFFFF;
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, id, desktop, XCB_ATOM_CARDINAL, 32, 1, &everyDesktop);

    // The states already set (by us or by Qt) stay; ours are added once.
    std::vector<xcb_atom_t> states;
    const auto cookie = xcb_get_property(c, 0, id, state, XCB_ATOM_ATOM, 0, 1024);
    if (xcb_get_property_reply_t* reply = xcb_get_property_reply(c, cookie, nullptr)) {
        if (reply->format == 32 && reply->type == XCB_ATOM_ATOM) {
            const auto* values = static_cast<const xcb_atom_t*>(xcb_get_property_value(reply));
            states.assign(values, values + xcb_get_property_value_length(reply) / 4);
        }
        std::free(reply);
    }
    for (const char* name :
         {"_NET_WM_STATE_STICKY", "_NET_WM_STATE_ABOVE", "_NET_WM_STATE_SKIP_TASKBAR", "_NET_WM_STATE_SKIP_PAGER"}) {
        const xcb_atom_t a = atom(c, name);
        if (std::find(states.begin(), states.end(), a) == states.end()) states.push_back(a);
    }
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, id, state, XCB_ATOM_ATOM, 32,
                        static_cast<std::uint32_t>(states.size()), states.data());
    xcb_flush(c);
    return true;
}

std::unique_ptr<X11Compositing> X11Compositing::make() {
    xcb_connection_t* c = qtConnection();
    if (!c) return nullptr;
    const std::string name = "_NET_WM_CM_S" + std::to_string(screenNumber());
    const xcb_atom_t selection = atom(c, name.c_str());
    const char extension[] = "XFIXES";
    xcb_query_extension_reply_t* xfixes =
        xcb_query_extension_reply(c, xcb_query_extension(c, sizeof extension - 1, extension), nullptr);
    // Without XFixes the state read now holds (Qt cannot follow the selection either).
    const std::uint8_t firstEvent = xfixes && xfixes->present ? xfixes->first_event : 0;
    std::free(xfixes);
    return std::unique_ptr<X11Compositing>(new X11Compositing(c, selection, firstEvent));
}

X11Compositing::X11Compositing(xcb_connection_t* connection, std::uint32_t selection, std::uint8_t xfixesFirstEvent)
    : connection_(connection), selection_(selection), xfixesFirstEvent_(xfixesFirstEvent) {
    active_ = ownerPresent();
    if (xfixesFirstEvent_ != 0) QCoreApplication::instance()->installNativeEventFilter(this);
}

X11Compositing::~X11Compositing() {
    if (auto* app = QCoreApplication::instance(); app && xfixesFirstEvent_ != 0) app->removeNativeEventFilter(this);
}

bool X11Compositing::ownerPresent() const {
    xcb_get_selection_owner_reply_t* reply =
        xcb_get_selection_owner_reply(connection_, xcb_get_selection_owner(connection_, selection_), nullptr);
    const bool owned = reply && reply->owner != XCB_WINDOW_NONE;
    std::free(reply);
    return owned;
}

bool X11Compositing::nativeEventFilter(const QByteArray& eventType, void* message, qintptr*) {
    if (eventType != "xcb_generic_event_t" || !message) return false;
    const auto* event = static_cast<const xcb_generic_event_t*>(message);
    if ((event->response_type & 0x7f) != xfixesFirstEvent_ + XCB_XFIXES_SELECTION_NOTIFY) return false;
    if (reinterpret_cast<const xcb_xfixes_selection_notify_event_t*>(event)->selection != selection_) return false;
    // The owner is asked again on the next turn, after Qt has handled the event.
    QMetaObject::invokeMethod(
        this,
        [this] {
            const bool now = ownerPresent();
            if (now == active_) return;
            active_ = now;
            Q_EMIT changed(now);
        },
        Qt::QueuedConnection);
    return false;
}

}  // namespace velko::agent
