// The notch approval view offscreen: which request shows, when Allow is offered, the slide to the
// note page, the note's focus (never late on another request), Return and the 500-scalar limit.
#include <gtest/gtest.h>

#include <QApplication>
#include <QHelpEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPointer>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QToolTip>

#include "Approval/ApprovalCoordinator.hpp"
#include "ApprovalViews/ApprovalViewBinding.hpp"
#include "ApprovalViews/NotchApprovalView.hpp"
#include "support/ApprovalViewTestSupport.hpp"
#include "support/NotchViewTestSupport.hpp"

namespace velko::agent {
namespace {

using notchapproval::Pill;
using test::layOut;
using test::shows;

class NotchApprovalViews : public ::testing::Test {
protected:
    void SetUp() override { viewkit::testing::app(); }

    ApprovalViewActions actions() {
        ApprovalViewActions a;
        a.fetch = [this](const std::string& id, ApprovalViewActions::FetchPurpose p) {
            log.push_back((p == ApprovalViewActions::FetchPurpose::prefetch ? "prefetch " : "review ") + id);
        };
        a.allow = [this](const std::string& id, bool, const std::optional<ApprovalRequest>& seen) {
            log.push_back("allow " + id + (seen ? " seen" : ""));
            seenDetail = seen ? std::optional(seen->detail) : std::nullopt;
        };
        a.deny = [this](const std::string& id, const std::optional<std::string>& guidance) {
            log.push_back("deny " + id);
            guidanceSent = guidance;
        };
        return a;
    }
    std::unique_ptr<NotchApprovalView> make() {
        auto view = std::make_unique<NotchApprovalView>(store, actions(), 472, frames, ticker,
                                                        [this](double s, std::function<void()> w) {
                                                            delays.push_back(s);
                                                            timers.push_back(std::move(w));
                                                        });
        layOut(*view, 472);
        return view;
    }
    void runTimers() {
        auto pending = std::move(timers);
        timers.clear();
        for (auto& t : pending) t();
    }
    void press(QWidget* target, int key) {
        QKeyEvent down(QEvent::KeyPress, key, Qt::NoModifier);
        QApplication::sendEvent(target, &down);
    }

    ApprovalStore store;
    test::ManualTicker ticker;
    viewkit::ManualFrameClock frames;
    std::vector<std::string> log;
    std::optional<std::string> guidanceSent;
    std::optional<std::string> seenDetail;
    std::vector<std::function<void()>> timers;
    std::vector<double> delays;
};

ApprovalRequest fits(const std::string& id, ApprovalTimePoint expires) {
    auto r = test::request(id, expires);
    r.presentation = test::presentation("Run a command", "ls -la");
    return r;
}

TEST_F(NotchApprovalViews, ShowsTheRequestHeldInDetailAndOffersAllowOnlyOnceItsFullRequestIsThere) {
    store.canAllow = true;
    store.items = std::vector<ApprovalItem>{test::item(fits("a", ticker.in(50))), test::item(fits("b", ticker.in(80)))};
    auto view = make();
    EXPECT_EQ(view->item()->id, "a");
    EXPECT_EQ(log, std::vector<std::string>{"prefetch a"});
    EXPECT_TRUE(shows(*view, "1 of 2"));
    EXPECT_FALSE(view->allowEnabled());
    EXPECT_EQ(view->allowHelp(), "Asks for your Velko passphrase");

    store.detail = fits("b", ticker.in(80));
    view->refresh();
    layOut(*view, 472);
    EXPECT_EQ(view->item()->id, "b");
    EXPECT_TRUE(view->allowEnabled());
    EXPECT_TRUE(view->allowPill()->isEnabled());
    test::saveOver(*view, Qt::black, "notch-approval-decision");
    {
        // The pointer resting on Allow shows what it asks for, whole.
        QLabel* tip = test::hoverTip(*view->allowPill());
        ASSERT_NE(tip, nullptr) << "no tip shown over Allow";
        EXPECT_TRUE(tip->text().contains("Asks for your Velko passphrase"));
        EXPECT_GE(tip->width(), tip->sizeHint().width());
        EXPECT_GE(tip->height(), tip->sizeHint().height());
        test::saveWithTip(*view, *view->allowPill(), *tip, Qt::black, "notch-approval-allow-help");
        QToolTip::hideText();
    }
    {
        // The verified glyph sits right after the agent line's text, not at the far end of the row.
        const ApprovalTierGlyph* glyph = nullptr;
        for (auto* g : view->findChildren<ApprovalTierGlyph*>())
            if (g->drawn() && g->isVisibleTo(view.get())) glyph = g;
        ASSERT_NE(glyph, nullptr);
        const ApprovalRichText* agent = nullptr;
        for (auto* t : view->findChildren<ApprovalRichText*>())
            if (t->text() == "Run a command" && t->isVisibleTo(view.get())) agent = t;
        ASSERT_NE(agent, nullptr);
        const double textEnd = agent->mapTo(view.get(), QPoint(0, 0)).x() +
                               viewkit::TextMeasure::naturalWidth("Run a command", {13.5, viewkit::Weight::semibold});
        const int glyphX = glyph->mapTo(view.get(), QPoint(0, 0)).x();
        EXPECT_GE(glyphX, textEnd);
        EXPECT_LE(glyphX, textEnd + 4 + 3) << "spacing 4, and a few points of rounding";
    }
    view->allowPill()->click();
    EXPECT_EQ(log.back(), "allow b seen");

    store.canAllow = false;
    store.denyOnlyReason = std::string("No secure hardware");
    view->refresh();
    EXPECT_EQ(view->allowPill()->text(), "Allow unavailable");
    EXPECT_EQ(view->allowHelp(), "No secure hardware");
}

// Whether a tool tip shows after the window system asks the widget for one at its centre.
bool tipShownBy(QWidget& widget) {
    const QPoint at(widget.width() / 2, widget.height() / 2);
    QHelpEvent help(QEvent::ToolTip, at, widget.mapToGlobal(at));
    QApplication::sendEvent(&widget, &help);
    return QToolTip::isVisible();
}

TEST_F(NotchApprovalViews, AllowUnavailableWithoutAReasonShowsNoTipAndWithOneShowsIt) {
    store.canAllow = false;  // and the daemon gave no reason
    store.items = std::vector<ApprovalItem>{test::item(fits("a", ticker.in(50)))};
    store.detail = fits("a", ticker.in(50));
    auto view = make();
    ASSERT_EQ(view->allowPill()->text(), "Allow unavailable");
    EXPECT_TRUE(view->allowPill()->toolTip().isEmpty());
    EXPECT_FALSE(tipShownBy(*view->allowPill())) << "an empty bubble over Allow";

    store.denyOnlyReason = std::string("No TPM on this computer");
    view->refresh();
    layOut(*view, 472);
    ASSERT_TRUE(tipShownBy(*view->allowPill()));
    EXPECT_TRUE(QToolTip::text().contains("No TPM on this computer"));
    QToolTip::hideText();
}

TEST_F(NotchApprovalViews, ACardThatDoesNotFitOffersAllowOnlyOnceExpanded) {
    store.canAllow = true;
    auto r = test::request("t", ticker.in(50));
    r.presentation = test::presentation("Run a shell command", "touch f0");
    ApprovalPresentation::Enrich e;
    e.kind = "shell";
    for (int i = 0; i < 30; ++i) e.steps.push_back(test::shellStep("touch f" + std::to_string(i), "touch"));
    r.presentation->enrich = e;
    store.items = std::vector<ApprovalItem>{test::item(r)};
    store.detail = r;
    auto view = make();
    EXPECT_FALSE(view->allowEnabled());
    EXPECT_EQ(view->allowHelp(), "Show the full command first: this one does not fit on this page");
    test::button(*view, "Show full command")->click();
    EXPECT_EQ(view->expandedID(), std::optional<std::string>("t"));
    EXPECT_TRUE(view->allowEnabled());
    EXPECT_TRUE(view->allowPill()->isEnabled());
}

TEST_F(NotchApprovalViews, DenySlidesToTheNotePageFocusesTheFieldAndReturnSendsTheTrimmedNote) {
    store.guidanceEnabled = true;
    store.items = std::vector<ApprovalItem>{test::item(fits("a", ticker.in(50)))};
    auto view = make();
    view->denyPill()->click();
    EXPECT_TRUE(view->denying());
    frames.runUntilIdle();
    EXPECT_DOUBLE_EQ(view->pages()->offset(), -472.0);
    ASSERT_EQ(delays, std::vector<double>{0.3});
    view->window()->activateWindow();
    runTimers();
    EXPECT_TRUE(view->noteFocused());
    layOut(*view, 472);
    test::saveOver(*view, Qt::black, "notch-approval-note");
    EXPECT_TRUE(shows(*view, "Tell the agent why"));
    EXPECT_EQ(view->sendPill()->text(), "Deny");

    view->setNote("   ");
    press(view->noteField(), Qt::Key_Return);
    EXPECT_EQ(log.back(), "deny a");
    EXPECT_FALSE(guidanceSent.has_value());

    view->setNote(QString(501, 'x'));
    EXPECT_FALSE(view->sendPill()->isEnabled());
    EXPECT_EQ(NotchApprovalView::overLimitText(view->note()), "501/500 \u2014 too long");
    log.clear();
    press(view->noteField(), Qt::Key_Return);
    EXPECT_TRUE(log.empty());

    view->setNote(QString(" because ") + QString(490, 'y'));
    EXPECT_EQ(view->sendPill()->text(), "Deny & send");
    press(view->noteField(), Qt::Key_Enter);
    ASSERT_TRUE(guidanceSent.has_value());
    EXPECT_EQ(guidanceSent->rfind("because", 0), 0u);

    // Back keeps the note; a new request clears it.
    test::button(*view, "Back")->click();
    EXPECT_FALSE(view->denying());
    EXPECT_FALSE(view->note().isEmpty());
    store.items = std::vector<ApprovalItem>{test::item(fits("b", ticker.in(50)))};
    view->refresh();
    EXPECT_TRUE(view->note().isEmpty());
    EXPECT_EQ(log.back(), "prefetch b");
}

TEST_F(NotchApprovalViews, ALateFocusTimerNeverFocusesAnotherRequest) {
    store.guidanceEnabled = true;
    store.items = std::vector<ApprovalItem>{test::item(fits("a", ticker.in(50))), test::item(fits("b", ticker.in(60)))};
    auto view = make();
    view->denyPill()->click();
    // "a" is resolved before the focus timer fires; "b" moves to the front.
    store.items = std::vector<ApprovalItem>{test::item(fits("b", ticker.in(60)))};
    view->refresh();
    layOut(*view, 472);
    EXPECT_FALSE(view->denying());
    runTimers();
    EXPECT_FALSE(view->noteFocused());
    EXPECT_FALSE(view->noteField()->hasFocus());
    log.clear();
    press(view->noteField(), Qt::Key_Return);
    EXPECT_TRUE(log.empty());  // no deny of "b" from a stray Return

    // Going back before the timer fires also leaves the focus alone.
    view->denyPill()->click();
    ASSERT_NE(test::button(*view, "Back"), nullptr);
    test::button(*view, "Back")->click();
    runTimers();
    EXPECT_FALSE(view->noteFocused());
}

// The daemon's side of the approval channel: every frame the application wrote to it.
struct DaemonChannel final : ApprovalChannelSending {
    std::vector<ApprovalOutbound> sent;
    bool send(const ApprovalOutbound& frame) override {
        sent.push_back(frame);
        return true;
    }
    std::vector<std::string> kinds() const {
        std::vector<std::string> out;
        for (const auto& f : sent) {
            if (auto* g = std::get_if<ApprovalOutbound::Get>(&f.value)) out.push_back("get " + g->id);
            if (auto* d = std::get_if<ApprovalOutbound::Decide>(&f.value))
                out.push_back("decide " + d->frame.id + " " + std::string(ApprovalWire::text(d->frame.action)));
        }
        return out;
    }
};

struct NoKey final : PresenceSigning {
    PresenceResult<std::optional<PresencePublicKey>> storedKey() override { return std::optional<PresencePublicKey>{}; }
    PresenceResult<PresencePublicKey> enrollmentKey() override { return PresenceError::noSecureEnclave(); }
    PresenceResult<PresenceBytes> signAllow(std::string_view, std::span<const std::uint8_t>,
                                            std::string_view) override {
        return PresenceError::noSecureEnclave();
    }
    bool secureEnclaveAvailable() override { return false; }
};

// The notch's own prefetch of the request it shows marks it busy for a round trip; a Deny
// pressed meanwhile (the daemon slow to send the full request) is carried out: it reaches the
// daemon at once, replacing the prefetch, and the row shows it taken (dimmed and inert) until the
// daemon answers. The full request that comes back afterwards changes nothing.
TEST_F(NotchApprovalViews, ADenyDuringThePrefetchReachesTheDaemonAndShowsItWasTaken) {
    for (const bool guidance : {false, true}) {
        SCOPED_TRACE(guidance ? "with a note page" : "no note");
        ApprovalStore s;
        auto channel = std::make_shared<DaemonChannel>();
        auto signer = std::make_shared<NoKey>();
        platform::dispatch::ManualMainQueue main;
        auto coordinator = ApprovalCoordinator::make(
            s, channel, nullptr, signer, std::make_shared<ApprovalHelloBuilder>(signer, "test"),
            [this] { return ticker.now(); }, [](std::function<void()>) {},
            [&main](std::function<void()> w) { main.async(std::move(w)); }, [](double, std::function<void()>) {});
        s.connection = ApprovalStore::Connection::connected();
        s.guidanceEnabled = guidance;
        const auto r = fits("r1", ticker.in(120));
        coordinator->handle({ApprovalInbound::Request{r}});
        auto view = std::make_unique<NotchApprovalView>(s, bindApprovalViewActions(*coordinator), 472, frames, ticker,
                                                        [](double, std::function<void()>) {});
        layOut(*view, 472);
        view->refresh();
        ASSERT_EQ(channel->kinds(), std::vector<std::string>{"get r1"});
        ASSERT_TRUE(s.busy->count("r1")) << "the prefetch is in flight";
        EXPECT_TRUE(view->denyPill()->isEnabledTo(view.get())) << "Deny is live during the prefetch";
        view->denyPill()->click();
        if (guidance) {
            ASSERT_TRUE(view->denying());
            view->sendPill()->click();
        }
        EXPECT_EQ(channel->kinds(), (std::vector<std::string>{"get r1", "decide r1 deny"}));
        view->refresh();
        EXPECT_FALSE(view->denyPill()->isEnabledTo(view.get())) << "the deny in flight holds the row";
        EXPECT_FALSE(view->sendPill()->isEnabledTo(view.get()));
        EXPECT_FALSE(
            test::saveOver(*view, Qt::black, guidance ? "notch-deny-taken-note" : "notch-deny-taken").isEmpty());

        // The full request arrives late: no detail, still held; the daemon's answer ends it.
        auto late = r;
        late.challenge = ApprovalBytes(32, 1);
        coordinator->handle({ApprovalInbound::RequestFull{late}});
        view->refresh();
        EXPECT_FALSE(*s.detail);
        EXPECT_FALSE(view->denyPill()->isEnabledTo(view.get()));
        coordinator->handle({ApprovalResolved{"r1", "denied", std::nullopt}});
        view->refresh();
        EXPECT_TRUE(s.items->empty());
        EXPECT_EQ(channel->kinds(), (std::vector<std::string>{"get r1", "decide r1 deny"}));
    }
}

// A click and a Space as the window system and the keyboard send them (through the
// application's event filters, as real input goes).
void realClick(QWidget& w) {
    const QPointF at(w.width() / 2.0, w.height() / 2.0);
    QMouseEvent down(QEvent::MouseButtonPress, at, w.mapToGlobal(at), Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
    QMouseEvent up(QEvent::MouseButtonRelease, at, w.mapToGlobal(at), Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(&w, &down);
    QApplication::sendEvent(&w, &up);
}
void realSpace(QWidget& w) {
    QKeyEvent down(QEvent::KeyPress, Qt::Key_Space, Qt::NoModifier, " ");
    QKeyEvent up(QEvent::KeyRelease, Qt::Key_Space, Qt::NoModifier, " ");
    QApplication::sendEvent(&w, &down);
    QApplication::sendEvent(&w, &up);
}

// The request in front is decided elsewhere and the next one's page is built in its place: a click
// or a Space on its Deny right after the swap decides nothing while the page is held (drawn at
// 45 %); once the hold is over they decide the request shown. The first page shown is not held,
// and a clock that goes back ends a hold.
TEST_F(NotchApprovalViews, AClickOrKeyRightAfterTheRequestInFrontChangesDecidesNothing) {
    store.guidanceEnabled = false;
    store.items = std::vector<ApprovalItem>{test::item(fits("a", ticker.in(50))), test::item(fits("b", ticker.in(60)))};
    auto view = make();
    // The decisions the view made (its prefetches left out).
    const auto decided = [&] {
        std::vector<std::string> out;
        for (const auto& l : log)
            if (l.rfind("prefetch ", 0) != 0) out.push_back(l);
        return out;
    };
    EXPECT_FALSE(view->holding()) << "the first page is not held";
    realClick(*view->denyPill());
    EXPECT_EQ(decided(), std::vector<std::string>{"deny a"});
    log.clear();

    store.items = std::vector<ApprovalItem>{test::item(fits("b", ticker.in(60)))};
    view->refresh();
    layOut(*view, 472);
    ASSERT_TRUE(view->holding());
    EXPECT_DOUBLE_EQ(view->actionRowOpacity(), 0.45);
    EXPECT_FALSE(test::saveOver(*view, Qt::black, "notch-approval-held").isEmpty());
    realClick(*view->denyPill());
    view->denyPill()->setFocus(Qt::TabFocusReason);
    realSpace(*view->denyPill());
    ticker.advance(ApprovalDecisionHold::kSeconds * 0.8);
    realClick(*view->denyPill());
    EXPECT_EQ(decided(), std::vector<std::string>{}) << "a click meant for the page that was there decided";

    ticker.advance(ApprovalDecisionHold::kSeconds * 0.2);
    EXPECT_FALSE(view->holding());
    EXPECT_DOUBLE_EQ(view->actionRowOpacity(), 1.0);
    realClick(*view->denyPill());
    EXPECT_EQ(decided(), std::vector<std::string>{"deny b"});
    log.clear();
    realSpace(*view->denyPill());
    EXPECT_EQ(decided(), std::vector<std::string>{"deny b"});

    // Another swap, then the clock goes back: the hold ends rather than lasting for good.
    store.items = std::vector<ApprovalItem>{test::item(fits("c", ticker.in(60)))};
    view->refresh();
    ASSERT_TRUE(view->holding());
    ticker.advance(-60);
    EXPECT_FALSE(view->holding());
}

TEST_F(NotchApprovalViews, RetryAndNoGuidanceDenyAtOnceAndBusyDisablesThePills) {
    auto r = fits("r", ticker.in(50));
    r.retry = true;
    store.guidanceEnabled = true;
    store.items = std::vector<ApprovalItem>{test::item(r)};
    auto view = make();
    EXPECT_TRUE(test::showsPart(*view, "was already stopped and can't receive a note"));
    view->denyPill()->click();
    EXPECT_FALSE(view->denying());
    EXPECT_EQ(log.back(), "deny r");

    store.busy = std::set<std::string>{"r"};
    view->refresh();
    EXPECT_FALSE(view->denyPill()->isEnabledTo(view.get()));
    EXPECT_FALSE(view->allowPill()->isEnabledTo(view.get()));

    store.items = std::vector<ApprovalItem>{};
    view->refresh();
    EXPECT_EQ(view->pages(), nullptr);
}

TEST_F(NotchApprovalViews, PillPressesToNinetySixPercentAndSpringsBack) {
    Pill pill(
        "Allow", "checkmark", Pill::Style::primary(NotchApprovalView::accent()), true, [] {}, frames);
    layOut(pill, 200);
    EXPECT_EQ(pill.height(), 42);
    EXPECT_EQ(pill.style().fill(), NotchApprovalView::accent());
    EXPECT_EQ(Pill::Style::danger().fill(), QColor::fromRgbF(0.86f, 0.18f, 0.16f, 1.0f));
    QMetaObject::invokeMethod(&pill, "pressed");
    frames.runUntilIdle();
    EXPECT_NEAR(pill.scale(), 0.96, 1e-3);
    QMetaObject::invokeMethod(&pill, "released");
    frames.runUntilIdle();
    EXPECT_NEAR(pill.scale(), 1.0, 1e-3);
    Pill off(
        "Deny", "xmark", Pill::Style::neutral(), false, [] {}, frames);
    EXPECT_FALSE(off.isEnabled());
}

// The colour the view draws at a point of one of its children, over black.
QColor drawnAt(QWidget& view, QWidget* child, QPoint point) {
    const QImage image = test::grabOver(view, Qt::black);
    const QPoint at = child->mapTo(&view, point) * image.devicePixelRatio();
    return image.pixelColor(at);
}

TEST_F(NotchApprovalViews, PillsTakeTheirOpacityFromTheirOwnState) {
    store.guidanceEnabled = true;
    store.canAllow = true;
    store.items = std::vector<ApprovalItem>{test::item(fits("a", ticker.in(50)))};
    auto view = make();
    auto* deny = view->denyPill();
    // The neutral Deny pill's fill, a few points in from its left end, away from its title.
    const QColor idle = drawnAt(*view, deny, {24, notchapproval::Pill::kHeight / 2});

    // Busy: the row is inert and drawn at 60 %, the pills themselves at full opacity.
    store.busy = std::set<std::string>{"a"};
    view->refresh();
    layOut(*view, 472);
    deny = view->denyPill();
    EXPECT_FALSE(deny->isEnabledTo(view.get()));
    EXPECT_DOUBLE_EQ(deny->drawnOpacity(), 1.0);
    const QColor busy = drawnAt(*view, deny, {24, notchapproval::Pill::kHeight / 2});
    EXPECT_NEAR(busy.redF(), idle.redF() * 0.6, 0.03);
    test::saveOver(*view, Qt::black, "notch-approval-busy");

    // The note page's Deny stays at full opacity while the row around it is inert.
    store.busy = std::set<std::string>{};
    view->refresh();
    view->denyPill()->click();
    frames.runUntilIdle();
    store.busy = std::set<std::string>{"a"};
    view->refresh();
    layOut(*view, 472);
    auto* send = view->sendPill();
    EXPECT_FALSE(send->isEnabledTo(view.get()));
    EXPECT_DOUBLE_EQ(send->drawnOpacity(), 1.0);
    const QColor danger = drawnAt(*view, send, {12, notchapproval::Pill::kHeight / 2});
    EXPECT_NEAR(danger.redF(), 0.86, 0.03);
    // Over the limit the pill is disabled by its own state and drawn at 40 %.
    store.busy = std::set<std::string>{};
    view->refresh();
    view->setNote(QString(501, 'x'));
    EXPECT_DOUBLE_EQ(view->sendPill()->drawnOpacity(), 0.4);
}

TEST_F(NotchApprovalViews, ANewRequestTakesTheKeyboardAwayFromTheHiddenNoteField) {
    store.guidanceEnabled = true;
    store.items = std::vector<ApprovalItem>{test::item(fits("a", ticker.in(50)))};
    auto view = make();
    view->denyPill()->click();
    QApplication::setActiveWindow(view->window());
    runTimers();
    ASSERT_TRUE(view->noteField()->hasFocus());
    // "a" is decided elsewhere and "b" arrives: the decision page of "b" shows.
    store.items = std::vector<ApprovalItem>{test::item(fits("b", ticker.in(60)))};
    view->refresh();
    layOut(*view, 472);
    EXPECT_FALSE(view->denying());
    EXPECT_FALSE(view->noteField()->hasFocus());
    log.clear();
    press(view->noteField(), Qt::Key_Return);
    EXPECT_TRUE(log.empty());  // no deny of "b" from what was typed for "a"
}

TEST_F(NotchApprovalViews, TheNoteFieldGrowsToFourLinesAndNeverOutlivesItsView) {
    store.guidanceEnabled = true;
    store.items = std::vector<ApprovalItem>{test::item(fits("a", ticker.in(50)))};
    auto view = make();
    view->denyPill()->click();
    frames.runUntilIdle();
    layOut(*view, 472);
    auto* field = qobject_cast<ApprovalNoteField*>(view->noteField());
    ASSERT_NE(field, nullptr);
    EXPECT_EQ(field->shownLines(), 2);
    view->setNote("first\nsecond\nthird");
    EXPECT_EQ(field->shownLines(), 3);
    view->setNote(QString(400, 'w'));
    EXPECT_EQ(field->shownLines(), 4);
    // Nothing waits any more: no page shows, and the field stays the view's.
    store.items = std::vector<ApprovalItem>{};
    view->refresh();
    EXPECT_EQ(view->pages(), nullptr);
    EXPECT_EQ(field->parent(), view.get());
    QPointer<QWidget> kept(field);
    view.reset();
    EXPECT_TRUE(kept.isNull());
}

// A left click as the window system delivers it: press and release posted to the widget, so
// they are handled on the next pass of the event loop, after whatever was posted before them.
void postClick(QWidget& w) {
    const QPointF at = QRectF(w.rect()).center();
    QCoreApplication::postEvent(&w, new QMouseEvent(QEvent::MouseButtonPress, at, w.mapToGlobal(at), Qt::LeftButton,
                                                    Qt::LeftButton, Qt::NoModifier));
    QCoreApplication::postEvent(&w, new QMouseEvent(QEvent::MouseButtonRelease, at, w.mapToGlobal(at), Qt::LeftButton,
                                                    Qt::NoButton, Qt::NoModifier));
}

void postKey(QWidget& w, int key) {
    QCoreApplication::postEvent(&w, new QKeyEvent(QEvent::KeyPress, key, Qt::NoModifier));
    QCoreApplication::postEvent(&w, new QKeyEvent(QEvent::KeyRelease, key, Qt::NoModifier));
}

// A press or a key already waiting when the store changes is handled before the view sees the
// change (the view redraws on a later pass): it acts on the request its page showed, while that
// one still waits, and never on the one now in front.
TEST_F(NotchApprovalViews, AQueuedClickOrReturnDecidesTheRequestShownOrNothing) {
    struct Case {
        const char* name;
        bool guidance;            // Deny goes to the note page, the note is sent with Return
        bool shownStillWaits;     // else "a" was decided elsewhere
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"Deny pill, another request put in front", false, true, {"deny a"}},
        {"Deny pill, the shown request decided elsewhere", false, false, {}},
        {"Return in the note, another request put in front", true, true, {"deny a"}},
        {"Return in the note, the shown request decided elsewhere", true, false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        store.guidanceEnabled = c.guidance;
        store.detail = std::nullopt;
        store.items = std::vector<ApprovalItem>{test::item(fits("a", ticker.in(50))), test::item(fits("b", ticker.in(60)))};
        auto view = make();
        ASSERT_EQ(view->item()->id, "a");
        if (c.guidance) {
            view->denyPill()->click();
            frames.runUntilIdle();
            runTimers();
            view->setNote("not this one");
            postKey(*view->noteField(), Qt::Key_Return);
        } else {
            postClick(*view->denyPill());
        }
        log.clear();
        // The store changes after the event was queued: "b" is put in front (the popover fetched
        // it for review), or "a" leaves the queue.
        if (c.shownStillWaits)
            store.detail = fits("b", ticker.in(60));
        else
            store.items = std::vector<ApprovalItem>{test::item(fits("b", ticker.in(60)))};
        QApplication::processEvents();
        std::vector<std::string> decided;
        for (const auto& l : log)
            if (l.rfind("deny ", 0) == 0 || l.rfind("allow ", 0) == 0) decided.push_back(l);
        EXPECT_EQ(decided, c.expected);
        EXPECT_EQ(view->item()->id, "b");
    }
}

// Allow hands on the full request the card was drawn from: a detail replaced in the same pass is
// the coordinator's to catch (it compares what was seen with what it fetches).
TEST_F(NotchApprovalViews, AllowHandsOnTheFullRequestTheCardWasDrawnFrom) {
    store.canAllow = true;
    auto seen = fits("a", ticker.in(50));
    seen.detail = "ls -la";
    store.items = std::vector<ApprovalItem>{test::item(seen)};
    store.detail = seen;
    auto view = make();
    ASSERT_TRUE(view->allowPill()->isEnabled());
    postClick(*view->allowPill());
    auto changed = seen;
    changed.detail = "ls -la ~/.ssh";
    store.detail = changed;
    QApplication::processEvents();
    ASSERT_EQ(log.back(), "allow a seen");
    EXPECT_EQ(seenDetail, std::optional<std::string>("ls -la"));

    // Once drawn from the new detail, that one is what was seen.
    postClick(*view->allowPill());
    QApplication::processEvents();
    EXPECT_EQ(seenDetail, std::optional<std::string>("ls -la ~/.ssh"));
}

// The page keeps its widgets while the same request shows: a pill being pressed, a scrolled card,
// a focus and a tip survive every change of the store; only the card is replaced, and only when
// what it shows changes (the full request arrives).
TEST_F(NotchApprovalViews, ThePageOfTheSameRequestKeepsItsWidgetsAndUpdatesThemInPlace) {
    store.guidanceEnabled = false;
    auto r = test::request("t", ticker.in(50));
    r.presentation = test::presentation("Run a shell command", "touch f0");
    ApprovalPresentation::Enrich e;
    e.kind = "shell";
    for (int i = 0; i < 30; ++i) e.steps.push_back(test::shellStep("touch f" + std::to_string(i), "touch"));
    r.presentation->enrich = e;
    store.items = std::vector<ApprovalItem>{test::item(r)};
    auto view = make();
    QApplication::setActiveWindow(view->window());
    test::saveOver(*view, Qt::black, "notch-approval-inplace-before");

    const QPointer<QWidget> pages = view->pages(), deny = view->denyPill(), allow = view->allowPill(),
                            note = view->noteField();
    QPointer<QWidget> card = view->card();

    // The full request arrives, with the tool input the queue's item lacks: the card shows it
    // (its own widget); everything else stays.
    auto fullRequest = r;
    fullRequest.toolInputPretty = std::string("{\"command\": \"touch f0\"}");
    store.detail = fullRequest;
    QApplication::processEvents();
    layOut(*view, 472);
    EXPECT_NE(view->card(), card.data()) << "the card is drawn from the full request";
    ASSERT_EQ(view->pages(), pages.data());
    ASSERT_EQ(view->denyPill(), deny.data());
    card = view->card();
    // The long list of steps scrolls inside the card; the person has scrolled half way down it.
    QScrollArea* scroll = view->card()->listScroll();
    ASSERT_NE(scroll, nullptr);
    ASSERT_GT(scroll->verticalScrollBar()->maximum(), 0) << "the steps scroll";
    scroll->verticalScrollBar()->setValue(scroll->verticalScrollBar()->maximum() / 2);
    const int scrolled = scroll->verticalScrollBar()->value();
    deny->setFocus(Qt::OtherFocusReason);

    // A pill pressed while the store changes keeps its press and takes the release as a click.
    store.canAllow = true;
    test::press(*view->denyPill(), view->denyPill()->rect().center());
    const std::vector<std::function<void()>> changes = {
        [&] { store.items = std::vector<ApprovalItem>{test::item(r), test::item(fits("u", ticker.in(90)))}; },
        [&] { store.denyOnlyReason = std::string("No TPM"); },
        [&] { store.canAllow = false; },
        [&] { store.guidanceEnabled = false; },
        [&] { store.busy = std::set<std::string>{"u"}; },
        [&] { store.items = std::vector<ApprovalItem>{test::item(r)}; },
    };
    for (const auto& change : changes) {
        change();
        QApplication::processEvents();
        ASSERT_EQ(view->pages(), pages.data());
        ASSERT_EQ(view->denyPill(), deny.data());
        EXPECT_EQ(view->allowPill(), allow.data());
        EXPECT_EQ(view->noteField(), note.data());
        EXPECT_EQ(view->card(), card.data());
        EXPECT_EQ(scroll->verticalScrollBar()->value(), scrolled);
        EXPECT_EQ(QApplication::focusWidget(), deny.data());
    }
    ASSERT_FALSE(deny.isNull());
    test::release(*view->denyPill(), view->denyPill()->rect().center());
    EXPECT_EQ(log.back(), "deny t");
    layOut(*view, 472);
    test::saveOver(*view, Qt::black, "notch-approval-inplace-after");
    EXPECT_EQ(view->allowPill()->text(), "Allow unavailable");
    EXPECT_FALSE(test::shows(*view, "1 of 2"));

    // Busy: the same pills, inert; the focus leaves the row for the view, not for a control.
    store.busy = std::set<std::string>{"t"};
    QApplication::processEvents();
    EXPECT_EQ(view->denyPill(), deny.data());
    EXPECT_FALSE(deny->isEnabledTo(view.get()));
    EXPECT_EQ(QApplication::focusWidget(), view.get());
}

// Both pages stay in the view, but only the one that shows takes the keyboard: Tab never reaches
// a control of the other one, and a key sent to one of those does nothing.
TEST_F(NotchApprovalViews, OnlyThePageThatShowsTakesTheKeyboard) {
    store.guidanceEnabled = true;
    store.canAllow = true;
    store.items = std::vector<ApprovalItem>{test::item(fits("a", ticker.in(50)))};
    store.detail = fits("a", ticker.in(50));
    auto view = make();
    QApplication::setActiveWindow(view->window());
    ASSERT_TRUE(view->allowPill()->isEnabled());
    auto tabs = [&](QWidget* from) {
        std::vector<QWidget*> reached;
        from->setFocus(Qt::TabFocusReason);
        for (int i = 0; i < 8; ++i) {
            press(QApplication::focusWidget(), Qt::Key_Tab);
            reached.push_back(QApplication::focusWidget());
        }
        return reached;
    };
    // The decision page: Tab goes round its pills, never into the note page.
    for (QWidget* w : tabs(view->denyPill())) {
        ASSERT_NE(w, nullptr);
        EXPECT_FALSE(view->pages()->secondPage()->isAncestorOf(w)) << w->metaObject()->className();
    }
    // The note page, during the slide and after it: the decision page's pills are out of reach.
    view->denyPill()->click();
    ASSERT_TRUE(view->denying());
    for (bool settled : {false, true}) {
        if (settled) frames.runUntilIdle();
        for (QWidget* w : tabs(view->noteField())) {
            ASSERT_NE(w, nullptr);
            EXPECT_FALSE(view->pages()->first()->isAncestorOf(w)) << w->metaObject()->className();
        }
    }
    log.clear();
    QKeyEvent space(QEvent::KeyPress, Qt::Key_Space, Qt::NoModifier), up(QEvent::KeyRelease, Qt::Key_Space, Qt::NoModifier);
    QApplication::sendEvent(view->allowPill(), &space);
    QApplication::sendEvent(view->allowPill(), &up);
    EXPECT_TRUE(log.empty()) << "the hidden Allow pill took a key";

    // Back on the decision page, the note field is out of the chain and keeps its text.
    view->setNote("kept");
    test::button(*view, "Back")->click();
    for (QWidget* w : tabs(view->denyPill())) EXPECT_FALSE(view->pages()->secondPage()->isAncestorOf(w));
    EXPECT_EQ(view->note(), "kept");
}

}  // namespace
}  // namespace velko::agent
