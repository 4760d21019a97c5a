// The note to the agent typed on a real X server (Xvfb, started by the test) into the notch's
// approval view inside the real notch panel window: the Deny pill clicked and the note typed
// through XTEST (xdotool), as a person's pointer and keyboard would. Another request decided, or
// another arriving while a window of ours has the keyboard, neither takes the note's focus or
// cursor nor makes the panel give up the keyboard. Skipped when Xvfb or xdotool is missing.
#include <gtest/gtest.h>

#include <QPlainTextEdit>
#include <QVBoxLayout>
#include <QWindow>

#include <xcb/xcb.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "ApprovalViews/NotchApprovalView.hpp"
#include "Notch/NotchController.hpp"
#include "support/ApprovalViewTestSupport.hpp"
#include "support/XServerSupport.hpp"

namespace velko::agent {
namespace {

void xdotool(const std::string& arguments) {
    const std::string command = "xdotool " + arguments;
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

// The window that has the X server's input focus.
xcb_window_t inputFocus() {
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    xcb_get_input_focus_reply_t* reply = xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr);
    const xcb_window_t focus = reply ? reply->focus : 0;
    std::free(reply);
    xcb_disconnect(c);
    return focus;
}

ApprovalRequest request(const std::string& id, const test::ManualTicker& ticker) {
    auto r = test::request(id, ticker.in(120));
    r.presentation = test::presentation("Run a command", "ls -la");
    return r;
}

class NotchApprovalKeyboard : public ::testing::Test {
protected:
    void SetUp() override {
        if (const auto& skip = test::XServer::shared().skipReason()) GTEST_SKIP() << *skip;
        if (!test::onPath("xdotool")) GTEST_SKIP() << "xdotool is not installed (scripts/setup installs it)";
        test::xApplication();
        ASSERT_EQ(QGuiApplication::platformName(), QStringLiteral("xcb"));
        store.guidanceEnabled = true;
        store.canAllow = true;
        store.items = std::vector<ApprovalItem>{test::item(request("a", ticker)), test::item(request("b", ticker))};
        store.detail = request("a", ticker);

        // The panel as the open notch holds it: the view's late focus of the note is followed by
        // the panel taking the keyboard for that text field.
        panel = std::make_unique<NotchPanel>();
        auto* column = new QVBoxLayout(panel.get());
        column->setContentsMargins(16, 16, 16, 16);
        NotchPanel* p = panel.get();
        auto after = [p](double seconds, std::function<void()> work) {
            QTimer::singleShot(int(seconds * 1000), Qt::PreciseTimer, p, [p, work = std::move(work)] {
                work();
                p->takeKeyIfNeeded();
            });
        };
        ApprovalViewActions actions;
        actions.deny = [this](const std::string& id, const std::optional<std::string>&) { denied.push_back(id); };
        view = new NotchApprovalView(store, actions, 472, frames, ticker, after);
        column->addWidget(view);
        const QRect frame(200, 0, 504, 330);
        panel->setFrame(frame);
        QPainterPath shape;
        shape.addRect(QRectF(0, 0, frame.width(), frame.height()));
        panel->setOutline(shape, QRect(QPoint(0, 0), frame.size()));
        panel->orderFrontRegardless();
        ASSERT_TRUE(test::runUntil([&] { return panel->windowHandle() && panel->windowHandle()->isExposed(); }));
    }
    void TearDown() override { panel.reset(); }

    // Runs the event loop, and the view's springs to their end, until `done` holds.
    template <class Done>
    bool until(Done done) {
        return test::runUntil([&] {
            frames.runUntilIdle();
            return done();
        });
    }
    QString note() const { return view->noteField()->toPlainText(); }
    int cursor() const { return view->noteField()->textCursor().position(); }
    // Whether the decision page counts the waiting requests ("1 of 2").
    bool counts() const {
        for (auto* t : view->findChildren<viewkit::TextView*>())
            if (t->text().startsWith("1 of ") && t->isVisibleTo(view)) return true;
        return false;
    }
    xcb_window_t panelWindow() const { return xcb_window_t(panel->windowHandle()->winId()); }
    void save(const QString& name) { test::saveOver(*view, Qt::black, name); }

    ApprovalStore store;
    test::ManualTicker ticker;
    viewkit::ManualFrameClock frames;
    std::unique_ptr<NotchPanel> panel;
    NotchApprovalView* view = nullptr;
    std::vector<std::string> denied;
};

TEST_F(NotchApprovalKeyboard, TypingGoesOnIntoTheNoteAcrossChangesOfTheQueue) {
    // Deny, clicked: the note page slides in and, 0.3 s later, its field takes the keyboard.
    const QPoint deny = view->denyPill()->mapToGlobal(view->denyPill()->rect().center());
    xdotool("mousemove --sync " + std::to_string(deny.x()) + " " + std::to_string(deny.y()) + " click 1");
    ASSERT_TRUE(until([&] { return view->denying() && view->noteField()->hasFocus() && panel->isActiveWindow(); }));
    EXPECT_EQ(inputFocus(), panelWindow());
    xdotool("type --delay 20 abc");
    ASSERT_TRUE(until([&] { return note() == "abc"; })) << note().toStdString();
    xdotool("key Left");
    ASSERT_TRUE(until([&] { return cursor() == 2; }));
    save("notch-approval-note-typed");

    // "b" is decided elsewhere while the person writes: the page no longer counts two requests, and the
    // note keeps the keyboard, its text and its cursor; the panel keeps the keyboard too.
    store.items = std::vector<ApprovalItem>{test::item(request("a", ticker))};
    ASSERT_TRUE(until([&] { return !counts(); }));
    EXPECT_TRUE(panel->acceptsFocus()) << "the panel gave the keyboard up";
    EXPECT_EQ(inputFocus(), panelWindow());
    xdotool("type --delay 20 X");
    EXPECT_TRUE(until([&] { return note() == "abXc"; })) << note().toStdString();
    save("notch-approval-note-after-a-decision");

    // A window of ours takes the keyboard (the popover, brought forward for another request), and
    // meanwhile "c" arrives. The panel's note is still where the keyboard goes when the panel
    // takes it back, with its cursor where it was.
    QWidget other;
    other.setGeometry(300, 400, 200, 100);
    other.show();
    ASSERT_TRUE(test::runUntil([&] { return other.windowHandle() && other.windowHandle()->isExposed(); }));
    other.activateWindow();
    ASSERT_TRUE(until([&] { return other.isActiveWindow(); }));
    store.items = std::vector<ApprovalItem>{test::item(request("a", ticker)), test::item(request("c", ticker))};
    ASSERT_TRUE(until([&] { return counts(); }));
    EXPECT_EQ(panel->focusWidget(), view->noteField());
    panel->takeKeyIfNeeded();
    ASSERT_TRUE(until([&] { return panel->isActiveWindow(); })) << "the panel did not take the keyboard back";
    xdotool("type --delay 20 Y");
    EXPECT_TRUE(until([&] { return note() == "abXYc"; })) << note().toStdString();
    save("notch-approval-note-after-an-arrival");
    EXPECT_TRUE(denied.empty());
}

}  // namespace
}  // namespace velko::agent
