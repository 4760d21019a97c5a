#pragma once
// The status item's popover: a panel 340 points wide that shows, top to bottom, the name with
// the daemon's overall health, uptime and throughput; the approvals band; the first reason for
// trouble; the capture lanes; cloud delivery; the system checks; and a menu of actions (local
// viewer, notch panel, the panic switch, quit).
//
// It draws what popoverContent() (StatusPresentation.hpp) decides from the poller once after any
// change the poller publishes; a change that finds the same content touches no widget. The capture
// lanes keep their rows (by channel key) and take new figures in place, so a click whose press and
// release straddle a poll, or a hover, survives it. Data texts are drawn as plain text through
// viewkit::TextView.
//
// The panic switch runs "/usr/local/bin/velko off" as administrator through the desktop's
// authentication prompt, but only after checking that the tool and every folder above it are
// root's alone; otherwise it refuses, logs why, and says so in the popover. The tool runs on a
// thread of its own, so that the main thread (every approval surface, their countdowns) goes on
// while the authentication prompt is up; the popover says that it waits meanwhile, and a second
// press while one runs does nothing. Its outcome is logged as before, by that thread.
#include <QWidget>

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "Status/StatusPoller.hpp"
#include "Status/StatusPresentation.hpp"
#include "velko/platform/Clock.hpp"
#include "velko/platform/Desktop.hpp"
#include "velko/platform/Log.hpp"
#include "velko/viewkit/Fonts.hpp"
#include "velko/viewkit/Observe.hpp"

class QMenu;
class QScrollArea;
class QTimer;
class QVBoxLayout;

namespace velko::viewkit {
class TextView;
class SymbolView;
}  // namespace velko::viewkit

namespace velko::agent {

// The popover's fonts and colours, built once.
struct Tok {
    static const viewkit::FontSpec& label();          // 11 pt regular
    static const viewkit::FontSpec& value();          // 11 pt medium monospaced
    static const viewkit::FontSpec& title();          // 13 pt semibold
    static const viewkit::FontSpec& caption();        // 10 pt regular
    static const viewkit::FontSpec& sectionHeader();  // 9 pt semibold
    static QColor good();
    static QColor warn();
    static QColor bad();
    static QColor idle();
    static QColor ink(Ink ink);
};

// A miniature line chart of the values, oldest first, filling the rectangle it is given. Its
// line takes the colour the container sets (setLineColour); under two values it draws a dashed
// base line only.
class Sparkline : public QWidget {
    Q_OBJECT
public:
    explicit Sparkline(QWidget* parent = nullptr);
    void setValues(std::vector<double> values);
    const std::vector<double>& values() const { return values_; }
    void setLineColour(const QColor& colour);
    // The colour the area under the line fades from (the primary label colour by default).
    void setAreaColour(const QColor& colour);
    QSize sizeHint() const override { return {62, 16}; }

protected:
    void paintEvent(QPaintEvent*) override;

private:
    std::vector<double> values_;
    QColor line_;
    QColor area_;
};

// Where the viewer page lives and what the panic switch runs.
struct StatusPopoverEnvironment {
    platform::desktop::UrlOpener& urls;
    platform::desktop::AdminRunner& admin;
    const platform::clock::Clock& clock;
    std::string panicTool = "/usr/local/bin/velko";
    std::function<void()> quit;  // default: QCoreApplication::quit
};

class StatusPopoverView : public QWidget {
    Q_OBJECT
public:
    static constexpr const char* viewerURL = "http://127.0.0.1:8080/viewer";
    // Builds the approvals band with the popover as parent; absent: no band.
    using ApprovalBandFactory = std::function<QWidget*(QWidget* parent)>;

    StatusPopoverView(StatusPoller& poller, ApprovalBandFactory approvals, std::function<void()> onNotchify,
                      platform::log::Logger log, StatusPopoverEnvironment environment, QWidget* parent = nullptr);
    ~StatusPopoverView() override;

    // Redraws from the poller now (normally this runs on the next turn after a change).
    void refresh();
    const PopoverContent& content() const { return content_; }
    const std::set<std::string>& expandedLanes() const { return expanded_; }
    void tapLane(const std::string& key);
    QMenu* actionMenu() const { return menu_; }
    QWidget* approvalBand() const { return band_; }
    // The refusal of the panic switch shown in the popover, empty when there is none.
    QString panicNotice() const;

    void panicOff();
    // Whether a panic switch's tool is running (its authentication prompt may be up).
    bool panicRunning() const { return panicRun_ != nullptr; }
    // What the popover says while it runs.
    static QString panicWaitingText();
    void openURL(const std::string& address);

protected:
    // The approvals band grows, shrinks, comes and goes with the approval store, not with the
    // poller: its layout changes fit the popover again.
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void buildFrame();
    class LaneRowView;
    void presentBands();
    void updateHeader();
    void relayout();

    bool relayoutPending_ = false;
    StatusPoller& poller_;
    std::function<void()> onNotchify_;
    platform::log::Logger log_;
    StatusPopoverEnvironment env_;
    std::set<std::string> expanded_;
    PopoverContent content_;
    bool built_ = false;
    std::unique_ptr<viewkit::Observation> observation_;

    // header
    QWidget* badge_ = nullptr;
    viewkit::TextView* healthLabel_ = nullptr;
    viewkit::TextView* uptime_ = nullptr;
    Sparkline* sparkline_ = nullptr;
    viewkit::TextView* events_ = nullptr;
    // bands
    QScrollArea* scroll_ = nullptr;
    QWidget* bandsHost_ = nullptr;
    QVBoxLayout* bands_ = nullptr;
    QWidget* band_ = nullptr;
    QWidget* sections_ = nullptr;
    QWidget* banner_ = nullptr;
    viewkit::TextView* captureTrailing_ = nullptr;
    viewkit::TextView* waiting_ = nullptr;
    QVBoxLayout* lanes_ = nullptr;
    std::vector<LaneRowView*> laneRows_;  // in the order of the lanes
    QWidget* rest_ = nullptr;             // the delivery and system sections
    PopoverContent restShown_;
    viewkit::TextView* panicNotice_ = nullptr;
    viewkit::TextView* panicWaiting_ = nullptr;
    // The running panic switch: whether its thread is done, read here on the main thread.
    struct PanicRun;
    std::shared_ptr<PanicRun> panicRun_;
    QTimer* panicCheck_ = nullptr;
    void finishPanic();
    QMenu* menu_ = nullptr;
};

}  // namespace velko::agent
