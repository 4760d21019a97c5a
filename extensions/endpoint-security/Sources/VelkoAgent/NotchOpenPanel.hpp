#pragma once
// The open notch panel's content, top to bottom with 12 points between the pieces shown:
//  - the header row at the height of the camera notch (at least 26 points): on the left of the
//    notch the Agents and Health tab pills, or the back button while the settings page shows
//    (nothing while an approval is shown); on its right the settings button (not while
//    approving) and the close button;
//  - the approval slot: the notch approval view while a request waits and the approval page can
//    be shown, else the last decision's notice with its Dismiss button;
//  - the content slot (not while approving): the settings page, or the pager with the Agents
//    and Health tabs.
// What shows follows NotchOpenContent (NotchLayout.hpp); the surface hands it in. Main thread.
#include "ApprovalModel.hpp"
#include "ApprovalPromptCard.hpp"
#include "NotchLayout.hpp"
#include "NotchModel.hpp"
#include "NotchSurface.hpp"
#include "StatusPoller.hpp"

#include <velko/viewkit/Fonts.hpp>

#include <QAbstractButton>
#include <QColor>
#include <QWidget>

#include <functional>
#include <optional>
#include <string>

class QHBoxLayout;
class QVBoxLayout;

namespace velko::viewkit {
class TextView;
}

namespace velko::agent {

class NotchApprovalView;

namespace notchpanel {

// The dark appearance's secondary foreground.
QColor secondary();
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

// The notice after a decision: a check mark, the text verbatim and Dismiss, on a tile.
class NoticeRow : public QWidget {
    Q_OBJECT
public:
    NoticeRow(const QString& text, std::function<void()> dismiss, QWidget* parent = nullptr);
    QString text() const;
    QAbstractButton* dismissButton() const { return dismiss_; }

protected:
    void paintEvent(QPaintEvent*) override;

private:
    viewkit::TextView* text_;
    QAbstractButton* dismiss_;
};

}  // namespace notchpanel

class NotchOpenPanel : public QWidget {
    Q_OBJECT
public:
    static constexpr int spacing = 12, padding = 16;

    // What the panel shows besides the content kind.
    struct Inputs {
        NotchOpenContent content;
        double innerWidth = NotchSurfaceLayout::openInnerWidth;
        NotchModel::Tab tab = NotchModel::Tab::agents;
        StatusPoller::OverallHealth health = StatusPoller::OverallHealth::starting;
        std::optional<std::string> notice;
        bool operator==(const Inputs&) const = default;
    };

    NotchOpenPanel(NotchModel& model, StatusPoller& poller, ApprovalStore& store,
                   std::optional<ApprovalViewActions> approvals, NotchViewEnvironment& environment,
                   std::function<void(NotchModel::Tab)> select, QWidget* parent = nullptr);

    void apply(const Inputs& inputs);
    const Inputs& inputs() const { return inputs_; }
    // The height the panel takes at its width.
    int contentHeight() const;
    int panelWidth() const;

    QWidget* header() const { return header_; }
    QWidget* leftGroup() const { return left_; }
    QWidget* rightGroup() const { return right_; }
    NotchApprovalView* approvalView() const { return approvalView_; }
    notchpanel::NoticeRow* noticeRow() const { return notice_; }
    QWidget* contentSlot() const { return contentSlot_; }

private:
    void rebuildHeader();
    void rebuildApprovalSlot(const Inputs& previous);
    void rebuildContentSlot(const Inputs& previous);

    NotchModel& model_;
    StatusPoller& poller_;
    ApprovalStore& store_;
    std::optional<ApprovalViewActions> approvals_;
    NotchViewEnvironment& env_;
    std::function<void(NotchModel::Tab)> select_;
    std::optional<Inputs> shown_;
    Inputs inputs_;

    QVBoxLayout* column_;
    QWidget* header_;
    QWidget* left_ = nullptr;
    QWidget* right_ = nullptr;
    NotchApprovalView* approvalView_ = nullptr;
    notchpanel::NoticeRow* notice_ = nullptr;
    QWidget* contentSlot_ = nullptr;
};

}  // namespace velko::agent
