#pragma once
// The notch surface's window side.
//
// NotchPanel is the window: a frameless, translucent, always-on-top tool window that takes no
// focus and is shown without activating the application. It becomes able to take the keyboard
// only while a text field in it needs it (the approval page's note), and gives that up again
// when the field loses focus. On X11 it is on every workspace, above other windows and in
// neither the task bar nor the pager, from each time it is mapped (X11Panel.hpp).
//
// The window is only as large as what the surface draws: the rest lets input (and the desktop)
// through. With a compositing manager that is the surface's shape and its shadow, drawn with
// alpha; without one (translucent pixels would be drawn black) the window takes the exact shape
// of the surface as it grows, shrinks and changes its corners, and the shadow is left out. When a
// compositing manager starts or stops, the window takes the other outline and is drawn again
// whole, so that the margin it gains or loses shows nothing of an earlier shape.
//
// NotchController builds the model, the panel and its view hierarchy once, keeps the panel at
// 800 × 520 points at the top centre of the preferred screen (repositioning on a later turn of
// the main queue after a screen is added, removed or changes), switches the surface on and off
// (remembered under "notch.enabled" in the preferences), opens the panel on its Agents tab when
// a new approval arrives while it is shown, and closes it when the user clicks in another
// application (when an outside-click monitor is available). Main thread only.
#include "Approval/ApprovalCoordinator.hpp"
#include "Approval/ApprovalModel.hpp"
#include "LocalAgents/LocalAgents.hpp"
#include "Notch/NotchGeometry.hpp"
#include "Notch/NotchModel.hpp"
#include "Notch/NotchSurface.hpp"
#include "Notch/X11Panel.hpp"
#include "Status/StatusPoller.hpp"

#include "velko/platform/Clock.hpp"
#include "velko/platform/Desktop.hpp"
#include "velko/platform/MainQueue.hpp"
#include "velko/platform/Observable.hpp"
#include "velko/platform/Preferences.hpp"
#include "velko/platform/Workspace.hpp"

#include <velko/viewkit/Motion.hpp>

#include <QPainterPath>
#include <QRegion>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace velko::agent {

// Left and right button presses that go to other applications (clicks on our own windows are
// not reported): X11ClickMonitor on an X11 desktop. The controller works without one, and then
// the panel is not closed by clicks elsewhere.
class OutsideClickMonitor {
public:
    virtual ~OutsideClickMonitor() = default;
    // Replaces the handler; it is called on the main thread.
    virtual void setHandler(std::function<void()> onClick) = 0;
};

class NotchPanel : public QWidget {
    Q_OBJECT
public:
    NotchPanel();
    ~NotchPanel() override;

    // Shows the panel in front of other windows without activating the application.
    void orderFrontRegardless();
    void orderOut();
    // The frame in Qt's global coordinates (origin top-left).
    void setFrame(const QRect& frame);

    // Lets the panel take the keyboard when the focused widget in it is a text field, and
    // activates it; otherwise nothing.
    void takeKeyIfNeeded();
    // Back to a panel that takes no focus.
    void resignKey();
    bool acceptsFocus() const;

    // What the surface draws (panel coordinates): its shape, and the rectangle of the shape with
    // its shadow. The window keeps one of them (see above); input elsewhere goes to the windows
    // below.
    void setOutline(const QPainterPath& shape, const QRect& withShadow);
    // Whether translucent pixels show what lies below (a compositing manager runs, or the
    // platform is not X11).
    bool translucent() const;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    static bool isTextField(const QWidget* widget);
    void setAcceptsFocus(bool accepts);
    void applyOutline();
    bool acceptsFocus_ = false;
    QMetaObject::Connection focusWatch_;
    QPainterPath shape_;
    QRect withShadow_;
    QRegion region_;
    bool translucentOutline_ = true;  // the kind of outline region_ was made for
    std::unique_ptr<X11Compositing> compositing_;
};

class NotchController {
public:
    static constexpr const char* enabledKey = "notch.enabled";
    static constexpr int panelWidth = 800, panelHeight = 520;
    static constexpr double scanInterval = 3.0;

    // What the controller needs of the application beyond the four objects it shows.
    struct Services {
        platform::dispatch::MainQueue& main;
        platform::preferences::Preferences& defaults;  // "notch.enabled" and the display settings
        viewkit::FrameClock& frames;
        const platform::clock::Clock& clock = platform::clock::systemClock();
        // Absent: the panel is not closed by clicks in other applications.
        std::unique_ptr<OutsideClickMonitor> clicks = nullptr;
        // The screens in the platform's order; absent: Qt's screens (Screen::all()).
        std::function<std::vector<Screen>()> screens = nullptr;
        // Absent: the approval page counts down with the system ticker.
        ApprovalTicker* ticker = nullptr;
        // "Open Local Viewer" of the settings page; absent: nothing opens.
        platform::desktop::UrlOpener* urls = nullptr;
        // "Quit" of the settings page; absent: QCoreApplication::quit.
        std::function<void()> quit = nullptr;
        // Brings a session's host application forward; absent: "Show in" only closes the panel.
        platform::workspace::Workspace* workspace = nullptr;
    };

    // Builds the model, the panel and its views and starts watching the approval queue, the
    // screens and outside clicks. Shows nothing and starts no scan. `coordinator` may be absent:
    // then the panel has no approval page.
    NotchController(StatusPoller& poller, ApprovalStore& store, std::shared_ptr<ApprovalCoordinator> coordinator,
                    LocalAgentScanner& agents, Services services);
    // Ends the observations; the panel goes with the controller.
    ~NotchController();
    NotchController(const NotchController&) = delete;
    NotchController& operator=(const NotchController&) = delete;

    // The stored flag: true only when "notch.enabled" holds the Boolean true.
    static bool isEnabled(const platform::preferences::Preferences& defaults);

    // Stores the switch, then applies it: off collapses the panel and orders it out (the
    // scanner keeps running); on, once the stored flag reads back true, starts the scanner
    // (every 3 s; a running scanner keeps its timer), repositions the panel and orders it front.
    // Then tells onEnabledChange the state applied: on only when the flag read back true.
    void setEnabled(bool on);

    // Puts the preferred screen's notch into the model and the panel over it: 800 × 520,
    // centred on the notch, its top on the screen's top edge. Nothing without a screen.
    void reposition();

    NotchPanel& panel() { return *panel_; }
    NotchModel& model() { return *model_; }
    LocalAgentScanner& agents() { return agents_; }
    NotchRootView& rootView() { return *root_; }

    std::function<void(bool)> onEnabledChange;

private:
    void observeApprovals(ApprovalStore& store);
    void observeScreens();
    void scheduleReposition();

    platform::dispatch::MainQueue& main_;
    platform::preferences::Preferences& defaults_;
    std::function<std::vector<Screen>()> screens_;
    std::unique_ptr<NotchModel> model_;
    std::unique_ptr<NotchPanel> panel_;
    NotchRootView* root_ = nullptr;  // owned by the panel
    LocalAgentScanner& agents_;
    std::unique_ptr<OutsideClickMonitor> clicks_;
    std::set<std::string> queuedIDs_;
    platform::Subscription itemsSubscription_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace velko::agent
