#pragma once
// A short hold on the deciding controls of an approval surface that has just changed under the
// person's pointer: the next request's page built in the place of the one decided, rows moved up
// into the place of one that left. For ApprovalDecisionHold::kSeconds after start(), no button
// inside the guarded area takes a mouse press, release or double click, nor Space, Return or
// Enter, and nothing in it takes Return or Enter (the note field's send); the view draws its
// controls dimmed meanwhile (holding()), so that the hold is seen, and is told when it ends.
//
// 0.5 s: long enough for a click or a key meant for what was there a moment ago, shorter than
// it takes to read the request that came, and well under the second browsers hold their install
// and permission prompts' buttons for the same reason. Time is the approval ticker's, so tests
// step it; a clock that goes back ends the hold. Main thread.
#include <QObject>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <optional>
#include <vector>

#include "ApprovalViews/ApprovalPromptCard.hpp"

namespace velko::agent {

class ApprovalDecisionHold final : public QObject {
    Q_OBJECT
public:
    static constexpr double kSeconds = 0.5;

    // `area`: the widget whose descendants are held; `ended`: called when a hold ends.
    ApprovalDecisionHold(ApprovalTicker& ticker, QWidget* area, std::function<void()> ended);
    ~ApprovalDecisionHold() override;

    // Holds from now for kSeconds (a hold already running starts again).
    void start();
    // A part of the area that decides nothing (a notice's Dismiss), left out of every hold.
    void exempt(QWidget* part);
    bool holding() const;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void check();

    ApprovalTicker& ticker_;
    QPointer<QWidget> area_;
    std::function<void()> ended_;
    std::optional<ApprovalTimePoint> since_;
    std::vector<QPointer<QWidget>> exempt_;
    bool filtering_ = false;
    platform::Subscription beat_;
};

}  // namespace velko::agent
