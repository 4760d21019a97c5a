#pragma once
// The open notch panel's content, top to bottom with 12 points between the pieces shown:
//  - the header row at the height of the camera notch (at least 26 points): on the left of the
//    notch the Agents and Health tab pills, or the back button while the settings page shows
//    (nothing while an approval is shown); on its right the settings button (not while
//    approving) and the close button;
//  - the approval slot: the notch approval view while a request waits and the approval page can
//    be shown, else the last decision's notice with its Dismiss button;
//  - the content slot (not while approving): the settings page (sliding in from the trailing
//    edge), or the pager with the Agents and Health tabs (fading in); choosing the other tab
//    slides the pager inside the tab change's spring. The page it held leaves with the same
//    change: the settings page towards the trailing edge, fading, the tabs fading where they
//    stood (also when an approval takes their place).
// What shows follows NotchOpenContent (NotchLayout.hpp); the surface hands it in. Main thread.
#include "Approval/ApprovalModel.hpp"
#include "ApprovalViews/ApprovalPromptCard.hpp"
#include "LocalAgents/LocalAgents.hpp"
#include "Notch/NotchLayout.hpp"
#include "Notch/NotchModel.hpp"
#include "Notch/NotchViewEnvironment.hpp"
#include "Status/StatusPoller.hpp"

#include <velko/viewkit/Fonts.hpp>
#include <velko/viewkit/Motion.hpp>

#include <QAbstractButton>
#include <QColor>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <optional>
#include <string>

class QHBoxLayout;
class QSpacerItem;
class QVBoxLayout;

namespace velko::viewkit {
class TextView;
}

namespace velko::agent {

class AgentPanel;
class HealthPanel;
class NotchApprovalView;
class NotchSettingsPanel;
class TabPager;
class TabPill;

namespace notchpanel {

// The colour of the Health pill's dot for a health state.
QColor healthColour(StatusPoller::OverallHealth health);

// A symbol on a circle, 24 × 24: the settings and close buttons of the header.
class CircleButton : public QAbstractButton {
    Q_OBJECT
public:
    CircleButton(std::string symbol, QColor foreground, double fillOpacity, QString accessibleLabel,
                 std::function<void()> action, QWidget* parent = nullptr);
    QSize sizeHint() const override { return {24, 24}; }
    QColor foreground() const { return foreground_; }
    double fillOpacity() const { return fillOpacity_; }
    void setLook(QColor foreground, double fillOpacity);

protected:
    void paintEvent(QPaintEvent*) override;

private:
    std::string symbol_;
    QColor foreground_;
    double fillOpacity_;
};

// "‹ Settings" on a capsule: leaves the settings page.
class BackButton : public QAbstractButton {
    Q_OBJECT
public:
    BackButton(std::function<void()> action, QWidget* parent = nullptr);
    QSize sizeHint() const override;
    static viewkit::FontSpec titleFont() { return {11.5, viewkit::Weight::semibold}; }

protected:
    void paintEvent(QPaintEvent*) override;
};

// A symbol alone that acts as a button (the notice's Dismiss).
class SymbolButton : public QAbstractButton {
    Q_OBJECT
public:
    SymbolButton(std::string symbol, double pointSize, QColor colour, QString accessibleLabel,
                 std::function<void()> action, QWidget* parent = nullptr);
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent*) override;

private:
    std::string symbol_;
    double size_;
    QColor colour_;
};

// The notice after a decision: a check mark, the whole text verbatim (wrapping) and Dismiss,
// on a tile.
class NoticeRow : public QWidget {
    Q_OBJECT
public:
    NoticeRow(const QString& text, std::function<void()> dismiss, QWidget* parent = nullptr);
    QString text() const;
    viewkit::TextView* textView() const { return text_; }
    QAbstractButton* dismissButton() const { return dismiss_; }

protected:
    void paintEvent(QPaintEvent*) override;

private:
    viewkit::TextView* text_;
    QAbstractButton* dismiss_;
};

// Holds the content slot's one page at the slot's width and as tall as the page, and brings a
// new page in: fading, and from the trailing edge when asked.
class ContentSlot : public QWidget {
    Q_OBJECT
public:
    ContentSlot(QWidget* page, int width, bool fromTrailing, std::optional<viewkit::Animation> animation,
                viewkit::FrameClock& clock, QWidget* parent = nullptr);
    QWidget* page() const { return page_; }
    // 0 as the page comes in, 1 once it is in place.
    double entrance() const { return entrance_.value(); }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int) const override { return pageHeight(); }

protected:
    bool event(QEvent* event) override;
    void resizeEvent(QResizeEvent*) override;

private:
    int pageHeight() const;
    void place();

    QWidget* page_;
    int width_;
    bool fromTrailing_;
    viewkit::Animated<double> entrance_;
    platform::Subscription moved_;
};

}  // namespace notchpanel

class NotchOpenPanel : public QWidget {
    Q_OBJECT
public:
    static constexpr int spacing = 12, padding = 16;
    // The Agents tab's numbers: statistics column, gap between cards, card height.
    static constexpr double agentsStatsWidth = 104, agentsSpacing = 8, agentsCardHeight = 132;
    static constexpr int pagerWidth = 688;

    // What the panel shows besides the content kind.
    struct Inputs {
        NotchOpenContent content;
        double innerWidth = NotchSurfaceLayout::openInnerWidth;
        NotchModel::Tab tab = NotchModel::Tab::agents;
        StatusPoller::OverallHealth health = StatusPoller::OverallHealth::starting;
        std::optional<std::string> notice;
        bool operator==(const Inputs&) const = default;
    };

    NotchOpenPanel(NotchModel& model, StatusPoller& poller, LocalAgentScanner& agents, ApprovalStore& store,
                   std::optional<ApprovalViewActions> approvals, NotchViewEnvironment& environment,
                   std::function<void(NotchModel::Tab)> select, QWidget* parent = nullptr);

    // Shows the inputs; what changed moves with `animation` (the model's transaction).
    void apply(const Inputs& inputs, std::optional<viewkit::Animation> animation = std::nullopt);
    const Inputs& inputs() const { return inputs_; }
    // The height the panel takes at its width.
    int contentHeight() const;
    int panelWidth() const;

    QWidget* header() const { return header_; }
    QWidget* leftGroup() const { return left_; }
    QWidget* rightGroup() const { return right_; }
    NotchApprovalView* approvalView() const { return approvalView_; }
    notchpanel::NoticeRow* noticeRow() const { return notice_; }
    notchpanel::ContentSlot* contentSlot() const { return contentSlot_; }
    // What the content slot holds now; null when it holds something else or nothing.
    NotchSettingsPanel* settingsPage() const { return settingsPage_; }
    TabPager* pager() const { return pager_; }
    AgentPanel* agentPanel() const { return agentPanel_; }
    HealthPanel* healthPanel() const { return healthPanel_; }
    // The page that is leaving, while it does; its opacity (1 as it starts to leave) and how far
    // it has moved from where it stood.
    QWidget* leavingPage() const { return leaving_ ? leaving_->page() : nullptr; }
    double leavingOpacity() const;
    int leavingShift() const;

    // A session's "Show in": brings its host application to the front through the workspace
    // (nothing when the host has quit), then closes the panel.
    void focusHost(const SessionHost& host);

private:
    void buildHeader();
    void updateHeader();
    void rebuildApprovalSlot(const Inputs& previous);
    void rebuildContentSlot(std::optional<viewkit::Animation> animation);
    // Takes the content slot out of the column and lets it leave with the animation.
    void leave(notchpanel::ContentSlot* slot, bool toTrailing, const viewkit::Animation& animation);
    void placeLeaving();

    NotchModel& model_;
    StatusPoller& poller_;
    LocalAgentScanner& agents_;
    ApprovalStore& store_;
    std::optional<ApprovalViewActions> approvals_;
    NotchViewEnvironment& env_;
    std::function<void(NotchModel::Tab)> select_;
    std::optional<Inputs> shown_;
    Inputs inputs_;

    QVBoxLayout* column_;
    // The header keeps its buttons while what they show changes; only those that appear or
    // leave (the tab pills, the back button, the gear) are made or retired.
    QWidget* header_;
    QWidget* left_ = nullptr;
    QWidget* right_ = nullptr;
    QHBoxLayout* leftRow_ = nullptr;
    QHBoxLayout* rightRow_ = nullptr;
    QSpacerItem* gap_ = nullptr;
    std::optional<NotchOpenContent::Leading> leading_;
    QWidget* back_ = nullptr;
    TabPill* agentsPill_ = nullptr;
    TabPill* healthPill_ = nullptr;
    notchpanel::CircleButton* gear_ = nullptr;
    notchpanel::CircleButton* close_ = nullptr;
    NotchApprovalView* approvalView_ = nullptr;
    notchpanel::NoticeRow* notice_ = nullptr;
    notchpanel::ContentSlot* contentSlot_ = nullptr;
    NotchSettingsPanel* settingsPage_ = nullptr;
    TabPager* pager_ = nullptr;
    AgentPanel* agentPanel_ = nullptr;
    HealthPanel* healthPanel_ = nullptr;
    QPointer<notchpanel::ContentSlot> leaving_;
    QPoint leavingFrom_;
    bool leavingToTrailing_ = false;
    viewkit::Animated<double> departure_;  // 1 where the page stood, 0 gone
    platform::Subscription departed_;
};

}  // namespace velko::agent
