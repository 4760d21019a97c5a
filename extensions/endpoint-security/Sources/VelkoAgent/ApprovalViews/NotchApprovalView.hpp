#pragma once
// The approval page of the notch panel: one request at a time on two pages that slide sideways
// inside a fixed width. The decision page has a header with the agent and the time left, the
// approval card capped at 330 points, and the Deny and Allow pills; the note page, reached from
// Deny when the daemon accepts a note, has the note field and "Deny & send".
//
// Allow is offered only when this computer can allow, the full request has been fetched, and the
// card fits its page or the user opened the full command. The note field is focused 0.3 s after
// the slide to the note page, and only while the view still denies that same request: a late
// focus never lands on another request (whose Return would then deny it).
//
// The pages are made for the request in front and keep their widgets while it stays there: a
// change in the store (another request arriving or decided, busy, Allow's availability, the
// full request fetched) is drawn in place, so a press, a scroll position, a tool tip and the
// note's focus and cursor survive it; the card alone is replaced when what it shows changes.
// Every control acts on the request its page was made for, and only while that request still
// waits and is not busy: a click or a Return already queued when the store changes never decides
// a request the person has not seen. When another request comes to the front in the place of
// the one shown, its page holds its controls for a moment (ApprovalDecisionHold, 0.5 s), drawn
// dimmed meanwhile: a click or a key meant for the page that was there decides nothing. The background prefetch of the
// full request does not hold Deny: a deny replaces it, and the row then shows the deny in flight (dimmed, inert). Allow
// hands on the full request the card was drawn from. Main thread.
#include <QAbstractButton>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <velko/viewkit/Motion.hpp>
#include <velko/viewkit/Observe.hpp>

#include "Approval/ApprovalModel.hpp"
#include "ApprovalViews/ApprovalDecisionHold.hpp"
#include "ApprovalViews/ApprovalPromptCard.hpp"

class QGraphicsOpacityEffect;
class QPlainTextEdit;
class QVBoxLayout;

namespace velko::agent {

// The building blocks of the notch approval view, its own (the popover has pills of its own).
namespace notchapproval {

// The large capsule button of the notch approval pages; it shrinks to 96 % while pressed and
// springs back (response 0.25 s, damping 0.7).
class Pill : public QAbstractButton {
    Q_OBJECT
public:
    struct Style {
        enum class Kind { primary, neutral, danger };
        Kind kind = Kind::neutral;
        QColor colour;  // primary only
        static Style primary(QColor c) { return {Kind::primary, c}; }
        static Style neutral() { return {Kind::neutral, {}}; }
        static Style danger() { return {Kind::danger, {}}; }
        QColor fill() const;
    };
    static constexpr int kHeight = 42;

    Pill(const QString& title, const std::string& icon, Style style, bool enabled, std::function<void()> action,
         viewkit::FrameClock& clock, QWidget* parent = nullptr);
    double scale() const { return scale_.value(); }
    const Style& style() const { return style_; }
    // The pill's own enabled state: it is inert and drawn at 40 % when false. A disabled row
    // around it makes it inert too but leaves its opacity to the row.
    void setPillEnabled(bool enabled);
    bool pillEnabled() const { return enabled_; }
    // The opacity the pill draws itself at.
    double drawnOpacity() const { return enabled_ ? 1.0 : 0.4; }
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return {60, kHeight}; }

protected:
    void paintEvent(QPaintEvent*) override;

private:
    std::string icon_;
    Style style_;
    bool enabled_ = true;
    viewkit::Animated<double> scale_;
    platform::Subscription repaint_;
};

// Two pages side by side in a window one page wide; the second shows by moving the strip one
// width to the left. Both pages stay laid out; the container is as tall as the taller one, and
// follows a page whose height changes (a note field that grows a line). Only the page that shows
// takes the keyboard: the other one (while sliding, the one sliding out) is disabled, out of the
// Tab chain, and a focus inside it moves to the container before it goes.
class TwoPage : public QWidget {
    Q_OBJECT
public:
    TwoPage(QWidget* first, QWidget* second, int width, viewkit::FrameClock& clock, QWidget* parent = nullptr);
    void setShowSecond(bool second, std::optional<viewkit::Animation> animation = std::nullopt);
    bool showsSecond() const { return second_; }
    double offset() const { return offset_.value(); }
    QWidget* first() const { return first_; }
    QWidget* secondPage() const { return secondPage_; }
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int) const override;
    QSize sizeHint() const override { return {width_, heightForWidth(width_)}; }
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    bool event(QEvent* event) override;
    void resizeEvent(QResizeEvent*) override;

private:
    int pageHeight(QWidget* page) const;
    void place();
    QWidget* first_;
    QWidget* secondPage_;
    int width_;
    bool second_ = false;
    viewkit::Animated<double> offset_;
    platform::Subscription moved_;
};

}  // namespace notchapproval

class NotchApprovalView : public QWidget {
    Q_OBJECT
public:
    using Pill = notchapproval::Pill;
    using TwoPage = notchapproval::TwoPage;
    static constexpr std::size_t kNoteLimit = 500;
    static constexpr double kFocusDelay = 0.3;
    // Runs the work after the delay on the main thread (the application: a precise Qt timer).
    using After = std::function<void(double seconds, std::function<void()> work)>;

    NotchApprovalView(ApprovalStore& store, ApprovalViewActions actions, int width, viewkit::FrameClock& clock,
                      ApprovalTicker& ticker = ApprovalSystemTicker::shared(), After after = {},
                      QWidget* parent = nullptr);
    ~NotchApprovalView() override;

    static QColor accent();

    // What shows: the waiting request whose id is the store's detail, else the first one.
    std::optional<ApprovalItem> item() const;
    std::optional<ApprovalRequest> full() const;
    bool denying() const { return denying_; }
    const std::optional<std::string>& expandedID() const { return expandedID_; }
    QString note() const;
    bool noteFocused() const { return noteFocused_; }
    bool allowEnabled() const;
    QString allowHelp() const;
    Pill* allowPill() const { return allow_; }
    Pill* denyPill() const { return deny_; }
    Pill* sendPill() const { return send_; }
    QPlainTextEdit* noteField() const { return noteField_; }
    TwoPage* pages() const { return pages_; }
    ApprovalPromptCard* card() const { return card_; }

    // Brings the view up to the store now (normally on the next turn after a change).
    void refresh();
    // Whether the page's controls are held because it just took the place of another request's.
    bool holding() const;
    // The opacity the decision page's row of pills is drawn at (busy 60 %, held 45 %).
    double actionRowOpacity() const;
    void setNote(const QString& text);
    // The note page's verdict on a note: more than 500 scalars as typed.
    static bool overLimit(const QString& note);
    // "612/500 — too long".
    static QString overLimitText(const QString& note);

protected:
    void showEvent(QShowEvent*) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    class Header;

    // The pages are made for one request (the one in front when they are made) and shown for as
    // long as it stays in front; every change of the store for that request is drawn in place.
    void build(const ApprovalItem& shown);
    void clearPages();
    void present(const ApprovalItem& shown);
    void presentCard(const ApprovalItem& shown);
    void reset();
    // Whether a control made for the request `id` may act now: the request still waits and no
    // operation for it is in flight; for a deny, a prefetch of its full request in flight does
    // not count (the deny replaces it), so Deny is never dead while the card waits for it.
    bool actsOn(const std::string& id, bool denying = false) const;
    // Whether the request's decision controls are held: busy with more than a prefetch.
    bool held(const std::string& id) const;
    void pressDeny(const std::string& id);
    void send();
    void prefetchUnlessHeld();
    // Takes the keyboard from inside `leaving` (about to go, or to be disabled) to the view
    // itself, so that Qt never hands it on to another control, one that acts.
    void keepFocusOutOf(QWidget* leaving);
    QWidget* decidePage(const ApprovalItem& item);
    QWidget* notePage(const ApprovalItem& item);
    ApprovalPromptCard* makeCard(const ApprovalItem& item);
    void updateNoteState();

    ApprovalStore& store_;
    ApprovalViewActions actions_;
    int width_;
    viewkit::FrameClock& clock_;
    ApprovalTicker& ticker_;
    After after_;

    bool denying_ = false;
    std::optional<std::string> expandedID_;
    bool noteFocused_ = false;
    // The request the pages were made for, and the id of the store's detail last seen.
    std::optional<std::string> shownID_;
    std::optional<std::string> detailID_;
    // What the card shows: the prompt it was drawn from (capped), whether it was drawn expanded,
    // and the full request it was drawn from, which Allow hands on as the request seen.
    std::optional<ApprovalPrompt> drawnPrompt_;
    bool drawnExpanded_ = false;
    std::optional<ApprovalRequest> drawnFull_;

    QVBoxLayout* column_;
    TwoPage* pages_ = nullptr;
    ApprovalDecisionPage* decision_ = nullptr;
    Header* header_ = nullptr;
    ApprovalPromptCard* card_ = nullptr;
    QWidget* actionRow_ = nullptr;
    QGraphicsOpacityEffect* actionFade_ = nullptr;
    QWidget* retryNote_ = nullptr;
    Pill* allow_ = nullptr;
    Pill* deny_ = nullptr;
    Pill* send_ = nullptr;
    ApprovalNoteField* noteField_ = nullptr;
    QWidget* noteFrame_ = nullptr;
    ApprovalCountdown* noteCountdown_ = nullptr;
    QWidget* noteRow_ = nullptr;
    viewkit::TextView* noteStatus_ = nullptr;
    ApprovalDecisionHold* hold_ = nullptr;
    std::unique_ptr<viewkit::Observation> observation_;
};

}  // namespace velko::agent
