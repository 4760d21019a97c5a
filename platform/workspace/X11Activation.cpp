// Activation through the X11 window manager (EWMH): the top-level windows it manages are listed
// in the root window's _NET_CLIENT_LIST, each names its process in _NET_WM_PID, and a client
// message _NET_ACTIVE_WINDOW to the root window asks the manager to raise and focus one.
#include "velko/platform/Workspace.hpp"

#include <xcb/xcb.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace velko::platform::workspace {
namespace {

struct Free {
    void operator()(void* p) const { std::free(p); }
};
template <typename T>
using Reply = std::unique_ptr<T, Free>;

xcb_atom_t atom(xcb_connection_t* c, const char* name) {
    Reply<xcb_intern_atom_reply_t> reply(
        xcb_intern_atom_reply(c, xcb_intern_atom(c, 1, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr));
    return reply ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
}

// The 32-bit values of a property of type CARDINAL or WINDOW; empty when it is absent.
std::vector<std::uint32_t> values(xcb_connection_t* c, xcb_window_t window, xcb_atom_t property, xcb_atom_t type) {
    Reply<xcb_get_property_reply_t> reply(
        xcb_get_property_reply(c, xcb_get_property(c, 0, window, property, type, 0, 4096), nullptr));
    if (!reply || reply->format != 32 || reply->type != type) return {};
    const auto* data = static_cast<const std::uint32_t*>(xcb_get_property_value(reply.get()));
    const int count = xcb_get_property_value_length(reply.get()) / 4;
    return {data, data + std::max(count, 0)};
}

}  // namespace

bool activateX11Windows(pid_t pid, const std::string& display) {
    if (pid <= 0) return false;
    int screenNumber = 0;
    std::unique_ptr<xcb_connection_t, void (*)(xcb_connection_t*)> connection(
        xcb_connect(display.empty() ? nullptr : display.c_str(), &screenNumber), xcb_disconnect);
    xcb_connection_t* c = connection.get();
    if (!c || xcb_connection_has_error(c)) return false;
    xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(c));
    for (int i = 0; i < screenNumber && screens.rem; ++i) xcb_screen_next(&screens);
    if (!screens.rem) return false;
    const xcb_window_t root = screens.data->root;

    const xcb_atom_t clientList = atom(c, "_NET_CLIENT_LIST"), wmPid = atom(c, "_NET_WM_PID"),
                     active = atom(c, "_NET_ACTIVE_WINDOW");
    if (clientList == XCB_ATOM_NONE || wmPid == XCB_ATOM_NONE || active == XCB_ATOM_NONE) return false;

    std::vector<xcb_window_t> windows;
    for (const std::uint32_t w : values(c, root, clientList, XCB_ATOM_WINDOW)) {
        const auto owner = values(c, w, wmPid, XCB_ATOM_CARDINAL);
        if (!owner.empty() && owner.front() == static_cast<std::uint32_t>(pid)) windows.push_back(w);
    }
    for (const xcb_window_t w : windows) {
        xcb_client_message_event_t event{};
        event.response_type = XCB_CLIENT_MESSAGE;
        event.format = 32;
        event.window = w;
        event.type = active;
        event.data.data32[0] = 2;  // the request comes from a pager: the user asked for it
        event.data.data32[1] = XCB_CURRENT_TIME;
        event.data.data32[2] = 0;  // no window of ours is active
        xcb_send_event(c, 0, root, XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                       reinterpret_cast<const char*>(&event));
    }
    // A round trip, so that the server has taken the requests before the connection closes.
    std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    return !windows.empty();
}

}  // namespace velko::platform::workspace
