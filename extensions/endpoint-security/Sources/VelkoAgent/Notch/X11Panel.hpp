#pragma once
// What the notch panel asks of an X11 desktop beyond Qt's window flags, through Qt's own X
// connection. Off X11 (offscreen, Wayland) nothing here does anything.
//
// - On every workspace: the panel's window carries _NET_WM_DESKTOP 0xFFFFFFFF and the states
//   sticky, above, skip-taskbar and skip-pager in _NET_WM_STATE. A window manager reads both when
//   the window is mapped and drops them when it is withdrawn, so they are written before every
//   map (Qt keeps states it finds there when it adds its own).
// - Compositing: only while a compositing manager draws the screen (it owns the selection
//   _NET_WM_CM_S<screen>) does a translucent window show what lies below it; without one its
//   transparent pixels are drawn black. X11Compositing says which it is and follows a compositor
//   starting and stopping (the XFixes selection events Qt's connection receives for that
//   selection).
#include <QAbstractNativeEventFilter>
#include <QObject>

#include <cstdint>
#include <memory>

class QWindow;
struct xcb_connection_t;

namespace velko::agent {

struct X11Panel {
    // Marks the top-level `window` (not yet mapped) as one on every workspace, above other
    // windows and in neither the task bar nor the pager. False off X11.
    static bool markOnEveryWorkspace(QWindow& window);
};

class X11Compositing final : public QObject, public QAbstractNativeEventFilter {
    Q_OBJECT
public:
    // Nothing when the application does not run on X11.
    static std::unique_ptr<X11Compositing> make();
    ~X11Compositing() override;

    bool active() const { return active_; }

Q_SIGNALS:
    void changed(bool active);

protected:
    bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr* result) override;

private:
    X11Compositing(xcb_connection_t* connection, std::uint32_t selection, std::uint8_t xfixesFirstEvent);
    bool ownerPresent() const;

    xcb_connection_t* connection_;
    std::uint32_t selection_;
    std::uint8_t xfixesFirstEvent_;
    bool active_ = false;
};

}  // namespace velko::agent
