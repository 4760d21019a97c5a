#pragma once
// The approvals block of the status popover and the band that holds it.
//
// ApprovalQueueView: a header ("APPROVALS" and how many requests wait), the coordinator's last
// notice with a Dismiss button, the daemon's deny-only reason, and then either the detail page of
// the request fetched for review or the waiting requests in their sections, one row each with its
// badge, command, place, rule, countdown, time bar and the actions Review, Deny and More.
// ApprovalBand: the queue view while there is something to show (waiting requests, a fetched
// request or a notice), else nothing at all. Built with the coordinator, its controls call the
// coordinator's operations (held weakly, see ApprovalViewBinding.hpp).
//
// Both observe the store and rebuild once per change; the detail page is kept across rebuilds
// while it shows the same request, so a note being written survives, and the notice box is kept
// while there is a notice, its text updated in place, so that its Dismiss keeps the keyboard. A
// focus on a widget that a rebuild retires (a row's button) goes to the page itself before it
// goes, never on to the next control in Qt's chain (an Allow or a Deny). When what the block
// lays out changes (a row leaves and the ones below move up, a row or the notice comes, the detail
// page comes or goes), every deciding control in it is held for a moment (ApprovalDecisionHold,
// 0.5 s) and drawn dimmed meanwhile: a click meant for what was under the pointer a moment ago
// decides nothing. The first layout is not held. Main thread.
#include <QWidget>

#include <memory>
#include <string>
#include <vector>

#include <velko/viewkit/Observe.hpp>

#include "ApprovalViews/ApprovalDecisionHold.hpp"
#include "ApprovalViews/ApprovalDetailView.hpp"
#include "Approval/ApprovalModel.hpp"
#include "ApprovalViews/ApprovalPromptCard.hpp"

class QVBoxLayout;

namespace velko::agent {

class ApprovalCoordinator;

class ApprovalQueueView : public QWidget {
    Q_OBJECT
public:
    ApprovalQueueView(ApprovalStore& store, ApprovalViewActions actions,
                      ApprovalTicker& ticker = ApprovalSystemTicker::shared(), QWidget* parent = nullptr);
    // Rebuilds from the store now (normally on the next turn after a change).
    void refresh();
    // Whether the deciding controls are held after a change of the layout.
    bool holding() const;
    ApprovalDetailView* detailView() const { return detail_; }
    // The fraction of its decision window a request has left at `now`, 0 to 1; nothing without a
    // window of at least 1 ms.
    static std::optional<double> windowLeft(const ApprovalItem& item, ApprovalTimePoint now);

private:
    void rebuild();
    QWidget* header();
    QWidget* noticeBox(const std::string& notice);
    QWidget* sectionHeader(const ApprovalQueueSection& section);
    QWidget* row(const ApprovalItem& item);
    void showHold();

    ApprovalStore& store_;
    ApprovalViewActions actions_;
    ApprovalTicker& ticker_;
    QVBoxLayout* column_;
    ApprovalDetailView* detail_ = nullptr;
    QWidget* noticeBox_ = nullptr;
    viewkit::TextView* noticeText_ = nullptr;
    // What the last rebuild laid out, top to bottom ("notice", "row:<id>", ...), and whether one ran.
    std::vector<std::string> laidOut_;
    bool built_ = false;
    ApprovalDecisionHold* hold_ = nullptr;
    std::unique_ptr<viewkit::Observation> observation_;
};

class ApprovalBand : public QWidget {
    Q_OBJECT
public:
    ApprovalBand(ApprovalStore& store, ApprovalCoordinator& coordinator,
                 ApprovalTicker& ticker = ApprovalSystemTicker::shared(), QWidget* parent = nullptr);
    ApprovalBand(ApprovalStore& store, ApprovalViewActions actions,
                 ApprovalTicker& ticker = ApprovalSystemTicker::shared(), QWidget* parent = nullptr);
    // The queue view, or nothing while there is nothing to show.
    ApprovalQueueView* queueView() const { return queue_; }
    void refresh();
    // Whether the band has something to show for this store.
    static bool hasContent(const ApprovalStore& store);

private:
    ApprovalStore& store_;
    ApprovalViewActions actions_;
    ApprovalTicker& ticker_;
    QVBoxLayout* column_;
    ApprovalQueueView* queue_ = nullptr;
    std::unique_ptr<viewkit::Observation> observation_;
};

}  // namespace velko::agent
