#pragma once
// Outside clicks on an X11 desktop: left and right button presses anywhere on the display that
// land on a window of another client (the root window included), never on one of ours.
//
// The monitor has an X connection of its own, separate from Qt's, and selects XInput 2 raw
// button presses on the root window: the server sends those for every press on the display,
// whoever receives the press, without a grab, so other applications keep receiving their clicks
// as before. A raw press says nothing about where it happened, so on each left or right press
// the monitor walks down from the root to the deepest window under the pointer (the window the
// press went to: input shapes count, so a click through the transparent part of a masked panel
// lands on the window below) and reports the press unless that window was created by the Qt
// application's own X connection. Windows of ours inside another client's window (a tray icon)
// count as ours; another client's decoration around one of our windows does not.
//
// The pointer is asked for when the press is handled, on the main thread's next turn, so a
// pointer that has moved on by then decides. Everything runs on the main thread: the monitor is
// made there and reads its connection from a socket notifier of the Qt event loop.
#include "Notch/NotchController.hpp"

#include <cstdint>
#include <functional>
#include <memory>

struct xcb_connection_t;
class QSocketNotifier;

namespace velko::agent {

class X11ClickMonitor final : public OutsideClickMonitor {
public:
    // A monitor of the X display that Qt shows the application's windows on (named by DISPLAY).
    // Nothing when the Qt application does not run on X11 (offscreen, Wayland), when the display
    // cannot be reached or when the X server has no XInput 2; one log line (category "notch")
    // says which it is.
    static std::unique_ptr<X11ClickMonitor> make();

    ~X11ClickMonitor() override;
    X11ClickMonitor(const X11ClickMonitor&) = delete;
    X11ClickMonitor& operator=(const X11ClickMonitor&) = delete;

    void setHandler(std::function<void()> onClick) override;

    // Handles now every press that the X server sent before this call (one round trip), instead
    // of on the event loop's next turn.
    void sync();

private:
    struct Ours {
        std::uint32_t base = 0, mask = 0;  // the resource ids of Qt's connection
        bool owns(std::uint32_t window) const { return mask != 0 && (window & ~mask) == base; }
    };
    struct Disconnect {
        void operator()(xcb_connection_t* connection) const;
    };
    using Connection = std::unique_ptr<xcb_connection_t, Disconnect>;
    X11ClickMonitor(Connection connection, std::uint32_t root, std::uint8_t xinputOpcode, Ours ours);

    void readEvents();
    void handle(const void* event);  // one event as xcb read it
    std::uint32_t windowUnderPointer() const;

    Connection connection_;
    std::uint32_t root_;
    std::uint8_t xinputOpcode_;
    Ours ours_;
    std::unique_ptr<QSocketNotifier> notifier_;
    std::function<void()> onClick_;
};

}  // namespace velko::agent
