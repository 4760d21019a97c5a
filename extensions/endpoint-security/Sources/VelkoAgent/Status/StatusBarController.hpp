#pragma once
// The application's item in the desktop's status area (a tray icon): its icon follows the
// daemon's overall health, its tool tip gives the first reason for trouble, a count badge shows
// pending approvals, a left click opens the status popover under the item and a right click a
// small menu (version line, local viewer, notch panel switch, quit).
//
// The popover is a frameless popup window of the popover view's fixed width, placed under the
// item (or under the pointer when the desktop does not say where the item is); like the system's
// transient popovers it closes on a click outside it, on a second click on the item and when
// the notch panel takes over. Icon and tool tip change only on the 2 s refresh tick.
//
// The badge is drawn into the icon's corner: a tray icon is one square image, so the count sits
// on the mark instead of beside it.
#include <QObject>
#include <QPointer>
#include <QSystemTrayIcon>
#include <QTimer>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Approval/ApprovalModel.hpp"
#include "Status/StatusPopoverView.hpp"
#include "Status/StatusPoller.hpp"
#include "velko/platform/Log.hpp"

class QMenu;

namespace velko::agent {

// What the status item needs of the notch panel's controller.
struct NotchToggle {
    std::function<bool()> isEnabled;
    std::function<void(bool)> setEnabled;
};

// The popover's window: frameless, closes when the pointer is pressed outside it.
class StatusPopover : public QWidget {
    Q_OBJECT
public:
    explicit StatusPopover(StatusPopoverView* view);
    StatusPopoverView* view() const { return view_; }
    // Shows the window with its top edge centred under `anchor` (global coordinates), kept on
    // the screen.
    void showUnder(const QRect& anchor);
    void performClose() { close(); }

private:
    StatusPopoverView* view_;
};

class StatusBarController : public QObject {
    Q_OBJECT
public:
    StatusBarController(StatusPoller& poller, StatusPopoverView::ApprovalBandFactory approvals,
                        StatusPopoverEnvironment environment, QObject* parent = nullptr);
    ~StatusBarController() override;

    QSystemTrayIcon& statusItem() { return statusItem_; }
    StatusPopover& popover() { return *popover_; }
    StatusPoller& poller() { return poller_; }
    const platform::log::Logger& log() const { return log_; }
    std::optional<NotchToggle> notch;

    void applySymbol(StatusPoller::OverallHealth health);
    void setApprovalBadge(const ApprovalStatusBadge& badge);
    void updateTooltip();
    void showMenu();
    void togglePopover();
    // Polls once and shows the popover under the item (the surface an approval brings forward).
    void showPopover();
    void toggleNotch();
    void openViewer();
    // One tick of the 2 s refresh: icon from the overall health, then the tool tip; a change of
    // either (or of the health behind them) is logged as "Status item: health=… icon=… tooltip=…".
    void refreshTick();

    const std::optional<std::string>& currentSymbolName() const { return currentSymbolName_; }
    std::uint64_t iconBuilds() const { return iconBuilds_; }
    const ApprovalStatusBadge& badge() const { return badge_; }
    const QString& accessibilityLabel() const { return accessibilityLabel_; }
    // The right-click menu while it is open (built afresh each time), for tests.
    QMenu* buildMenu();

private:
    void rebuildIcon();

    StatusPoller& poller_;
    platform::log::Logger log_{"com.velko.security", "statusbar"};
    StatusPopoverEnvironment env_;
    QSystemTrayIcon statusItem_;
    std::unique_ptr<StatusPopover> popover_;
    QTimer refresh_;
    std::optional<std::string> currentSymbolName_;
    std::string shownState_;
    bool down_ = false;
    ApprovalStatusBadge badge_;
    QString accessibilityLabel_ = "Velko";
    std::uint64_t iconBuilds_ = 0;
    QPointer<QMenu> menu_;
};

}  // namespace velko::agent
