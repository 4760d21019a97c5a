// The presence dialog, offscreen: its texts (the reason shown as plain text), the secret taken
// from the password field, cancel, an empty new passphrase refused, a call from another thread
// answered on the GUI thread's queue, and one the queue drops before showing it.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDialog>
#include <QDialogButtonBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPushButton>
#include <QTimer>
#include <QtTest/QTest>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "velko/platform/QtPresencePrompt.hpp"

using namespace velko::platform::presence;

namespace {

// The GUI thread's queue as the test drives it: work runs when the test's loop says so, and can be
// dropped unrun, as an ending application's queue drops it.
class TestGuiQueue final : public velko::platform::dispatch::MainQueue {
public:
    void async(Work work) override {
        std::lock_guard lock(mutex_);
        pending_.push_back(std::move(work));
    }
    void asyncAfter(Duration, Work work) override { async(std::move(work)); }
    bool isCurrent() const override { return std::this_thread::get_id() == owner_; }
    void runPending() {
        std::deque<Work> batch;
        {
            std::lock_guard lock(mutex_);
            batch.swap(pending_);
        }
        for (auto& work : batch) work();
    }
    void dropPending() {
        std::deque<Work> dropped;
        std::lock_guard lock(mutex_);
        dropped.swap(pending_);
    }

private:
    std::mutex mutex_;
    std::deque<Work> pending_;
    std::thread::id owner_ = std::this_thread::get_id();
};

// Runs `step` on the dialog that is open, as soon as one is.
void withOpenDialog(std::function<void(QDialog*)> step) {
    QTimer::singleShot(0, [step = std::move(step)]() mutable {
        for (QWidget* w : QApplication::topLevelWidgets()) {
            auto* dialog = qobject_cast<QDialog*>(w);
            if (!dialog || !dialog->isVisible()) continue;
            step(dialog);
            return;
        }
        withOpenDialog(std::move(step));  // not open yet
    });
}

// Types into the dialog's fields (the second one only where it has one) and presses a button.
void answer(QDialog* dialog, const QString& secret, bool accept, const QString& again) {
    dialog->findChild<QLineEdit*>("secret")->setText(secret);
    if (auto* field = dialog->findChild<QLineEdit*>("secretAgain")) field->setText(again);
    auto* box = dialog->findChild<QDialogButtonBox*>();
    box->button(accept ? QDialogButtonBox::Ok : QDialogButtonBox::Cancel)->click();
}

// Answers the next dialog that opens, as a person would, typing the same secret in every field.
void answerNextDialog(const QString& secret, bool accept) {
    withOpenDialog([secret, accept](QDialog* dialog) { answer(dialog, secret, accept, secret); });
}

// A person's typing into a field: one key press and release per character.
void typeInto(QWidget* field, const QString& text) {
    for (const QChar c : text) {
        const int key = c.isLetterOrNumber() && c.unicode() < 0x80 ? c.toUpper().unicode() : 0;
        QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier, QString(c));
        QApplication::sendEvent(field, &press);
        QKeyEvent release(QEvent::KeyRelease, key, Qt::NoModifier, QString(c));
        QApplication::sendEvent(field, &release);
    }
}

void pressKey(QWidget* target, int key) {
    QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier);
    QApplication::sendEvent(target, &press);
    QKeyEvent release(QEvent::KeyRelease, key, Qt::NoModifier);
    QApplication::sendEvent(target, &release);
}

// A left click in the middle of a button: press, then release.
void clickOn(QAbstractButton* button) {
    const QPointF at(button->width() / 2.0, button->height() / 2.0);
    QMouseEvent press(QEvent::MouseButtonPress, at, button->mapToGlobal(at), Qt::LeftButton, Qt::LeftButton,
                      Qt::NoModifier);
    QApplication::sendEvent(button, &press);
    QMouseEvent release(QEvent::MouseButtonRelease, at, button->mapToGlobal(at), Qt::LeftButton, Qt::NoButton,
                        Qt::NoModifier);
    QApplication::sendEvent(button, &release);
}

// The dialog as drawn; saved as <name>.png in $VELKO_PROMPT_PNG_DIR when that is set.
QImage render(QDialog* dialog, const char* name) {
    dialog->adjustSize();
    QImage image(dialog->size(), QImage::Format_ARGB32);
    image.fill(Qt::white);
    dialog->render(&image);
    if (const char* dir = std::getenv("VELKO_PROMPT_PNG_DIR")) image.save(QString("%1/%2.png").arg(dir, name));
    return image;
}

TEST(QtPresencePrompt, ShowsTheReasonAsPlainTextAndRendersOffscreen) {
    PresencePrompt::Request r{PresencePrompt::Purpose::confirm, "Approve: Bash <b>rm</b> -rf build in /tmp", false};
    QDialog* dialog = QtPresencePrompt::makeDialog(r);
    auto* reason = dialog->findChild<QLabel*>("reason");
    EXPECT_EQ(reason->textFormat(), Qt::PlainText);
    EXPECT_EQ(reason->text(), QString("Approve: Bash <b>rm</b> -rf build in /tmp"));
    EXPECT_EQ(dialog->findChild<QLineEdit*>("secret")->echoMode(), QLineEdit::Password);
    EXPECT_EQ(dialog->windowTitle(), QString("Velko approval"));
    dialog->adjustSize();
    QImage image(dialog->size(), QImage::Format_ARGB32);
    image.fill(Qt::white);
    dialog->render(&image);
    EXPECT_GE(image.width(), 420);
    const char* out = std::getenv("VELKO_PROMPT_PNG");
    if (out) image.save(out);
    delete dialog;
    EXPECT_EQ(QtPresencePrompt::title({PresencePrompt::Purpose::choose, "", false}), QString("Set up Velko approvals"));
}

TEST(QtPresencePrompt, ReturnsTheSecretOrNothingWhenCancelled) {
    QtPresencePrompt prompt(std::make_shared<TestGuiQueue>());
    answerNextDialog("hunter2 ✓", true);
    EXPECT_EQ(prompt.ask({PresencePrompt::Purpose::confirm, "Approve: x", false}),
              std::optional<std::string>("hunter2 ✓"));
    answerNextDialog("ignored", false);
    EXPECT_EQ(prompt.ask({PresencePrompt::Purpose::confirm, "Approve: x", true}), std::nullopt);
}

TEST(QtPresencePrompt, ANewPassphraseIsTypedTwiceAndADifferenceAsksAgain) {
    QtPresencePrompt prompt(std::make_shared<TestGuiQueue>());
    const PresencePrompt::Request choose{PresencePrompt::Purpose::choose, "Choose the passphrase", false};
    bool sawMismatch = false;
    int freshHeight = 0;
    withOpenDialog([&](QDialog* dialog) {
        auto* first = dialog->findChild<QLineEdit*>("secret");
        auto* second = dialog->findChild<QLineEdit*>("secretAgain");
        ASSERT_TRUE(first && second);
        EXPECT_EQ(first->echoMode(), QLineEdit::Password);
        EXPECT_EQ(second->echoMode(), QLineEdit::Password);
        EXPECT_FALSE(dialog->findChild<QLabel*>("mismatch")->isVisible());
        freshHeight = render(dialog, "presence-enrol").height();
        answer(dialog, "correct horse", true, "correct hrose");
        // The typo keeps the dialog open, says why, and empties both fields.
        withOpenDialog([&sawMismatch, &freshHeight, dialog](QDialog* again) {
            EXPECT_EQ(again, dialog);
            auto* differ = again->findChild<QLabel*>("mismatch");
            sawMismatch = differ->isVisible();
            // The open window grew to take the message (nothing squeezed), before any render.
            EXPECT_GE(again->height(), again->sizeHint().height());
            EXPECT_EQ(differ->text(), QtPresencePrompt::mismatch());
            EXPECT_EQ(differ->textFormat(), Qt::PlainText);
            EXPECT_TRUE(again->findChild<QLineEdit*>("secret")->text().isEmpty());
            EXPECT_TRUE(again->findChild<QLineEdit*>("secretAgain")->text().isEmpty());
            EXPECT_GT(render(again, "presence-enrol-mismatch").height(), freshHeight);  // the message takes room
            answer(again, "correct horse", true, "correct horse");
        });
    });
    EXPECT_EQ(prompt.ask(choose), std::optional<std::string>("correct horse"));
    EXPECT_TRUE(sawMismatch);

    // A difference and then Cancel returns nothing, so no key is made with either text.
    withOpenDialog([](QDialog* dialog) {
        answer(dialog, "one", true, "two");
        withOpenDialog([](QDialog* again) { answer(again, "", false, ""); });
    });
    EXPECT_EQ(prompt.ask(choose), std::nullopt);
    // An approval asks once: its dialog has one field.
    QDialog* confirm = QtPresencePrompt::makeDialog({PresencePrompt::Purpose::confirm, "Approve: x", false});
    EXPECT_FALSE(confirm->findChild<QLineEdit*>("secretAgain"));
    delete confirm;
}

TEST(QtPresencePrompt, AnEmptyNewPassphraseIsRefusedAndTheDialogSaysWhy) {
    // Typed and clicked as a person would. A key bound to the empty passphrase would sign for any
    // program of the user, so an empty choice keeps the dialog open with its reason, as a
    // difference between the two fields does; every other passphrase, a single blank too, is taken.
    QtPresencePrompt prompt(std::make_shared<TestGuiQueue>());
    const PresencePrompt::Request choose{PresencePrompt::Purpose::choose, "Choose the passphrase", false};
    bool checked = false;
    withOpenDialog([&](QDialog* dialog) {
        auto* first = dialog->findChild<QLineEdit*>("secret");
        auto* second = dialog->findChild<QLineEdit*>("secretAgain");
        auto* empty = dialog->findChild<QLabel*>("empty");
        auto* differ = dialog->findChild<QLabel*>("mismatch");
        auto* set = dialog->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Ok);
        if (!(first && second && empty && differ && set)) {
            ADD_FAILURE() << "the enrolment dialog lacks a field, a message or its button";
            dialog->reject();
            return;
        }
        EXPECT_EQ(set->text(), QString("Set passphrase"));
        EXPECT_FALSE(empty->isVisible());
        const int freshHeight = render(dialog, "presence-enrol-fresh").height();

        clickOn(set);  // both fields empty
        EXPECT_TRUE(dialog->isVisible());
        EXPECT_EQ(dialog->result(), QDialog::Rejected);  // not accepted: nothing is returned yet
        EXPECT_TRUE(empty->isVisible());
        EXPECT_FALSE(differ->isVisible());
        EXPECT_EQ(empty->text(), QtPresencePrompt::emptyPassphrase());
        EXPECT_EQ(empty->textFormat(), Qt::PlainText);
        EXPECT_GE(dialog->height(), dialog->sizeHint().height());  // the window grew to take the message
        EXPECT_GT(render(dialog, "presence-enrol-empty").height(), freshHeight);

        pressKey(first, Qt::Key_Return);  // Return in the empty field is refused the same way
        EXPECT_TRUE(dialog->isVisible());
        EXPECT_TRUE(empty->isVisible());

        typeInto(first, "x");  // one field empty, the other not: they differ
        clickOn(set);
        EXPECT_TRUE(dialog->isVisible());
        EXPECT_TRUE(differ->isVisible());
        EXPECT_FALSE(empty->isVisible());
        EXPECT_TRUE(first->text().isEmpty());

        typeInto(first, " ");
        typeInto(second, " ");
        checked = true;
        clickOn(set);
    });
    EXPECT_EQ(prompt.ask(choose), std::optional<std::string>(" "));
    EXPECT_TRUE(checked);

    // Return in the second field with both filled in sets the passphrase.
    withOpenDialog([](QDialog* dialog) {
        typeInto(dialog->findChild<QLineEdit*>("secret"), "correct horse");
        auto* second = dialog->findChild<QLineEdit*>("secretAgain");
        typeInto(second, "correct horse");
        pressKey(second, Qt::Key_Return);
    });
    EXPECT_EQ(prompt.ask(choose), std::optional<std::string>("correct horse"));

}

// An empty passphrase can only be wrong, and each wrong one spends one of the TPM's tries: the
// approval's dialog refuses it itself, says what to do, and takes the passphrase typed then.
TEST(QtPresencePrompt, AnEmptyApprovalPassphraseIsRefusedInTheDialog) {
    QtPresencePrompt prompt(std::make_shared<TestGuiQueue>());
    bool checked = false;
    withOpenDialog([&](QDialog* dialog) {
        auto* field = dialog->findChild<QLineEdit*>("secret");
        auto* empty = dialog->findChild<QLabel*>("empty");
        auto* allow = dialog->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Ok);
        if (!(field && empty && allow)) {
            ADD_FAILURE() << "the approval dialog lacks its field, its message or its button";
            dialog->reject();
            return;
        }
        EXPECT_FALSE(empty->isVisible());
        const int freshHeight = render(dialog, "presence-allow-fresh").height();
        clickOn(allow);
        EXPECT_TRUE(dialog->isVisible());
        EXPECT_EQ(dialog->result(), QDialog::Rejected);
        EXPECT_TRUE(empty->isVisible());
        EXPECT_EQ(empty->text(), QString("Enter your Velko passphrase."));
        EXPECT_EQ(empty->textFormat(), Qt::PlainText);
        EXPECT_GT(render(dialog, "presence-allow-empty").height(), freshHeight);
        pressKey(field, Qt::Key_Return);  // Return in the empty field: the same
        EXPECT_TRUE(dialog->isVisible());
        typeInto(field, "tpm secret");
        checked = true;
        pressKey(field, Qt::Key_Return);
    });
    EXPECT_EQ(prompt.ask({PresencePrompt::Purpose::confirm, "Approve: x", false}),
              std::optional<std::string>("tpm secret"));
    EXPECT_TRUE(checked);
}

// With one try left before the TPM locks the key, the dialog says so, and the person may still
// use it; with more left, or when the TPM does not say, nothing is said.
TEST(QtPresencePrompt, TheLastTryIsNamedAndStillTaken) {
    for (const auto& [tries, shown] : {std::pair{std::optional<std::uint32_t>(1), true},
                                       std::pair{std::optional<std::uint32_t>(2), false},
                                       std::pair{std::optional<std::uint32_t>(), false}}) {
        QDialog* dialog = QtPresencePrompt::makeDialog({PresencePrompt::Purpose::confirm, "Approve: x", true, tries});
        auto* last = dialog->findChild<QLabel*>("lastTry");
        EXPECT_EQ(last != nullptr, shown) << (tries ? *tries : 0);
        if (last) {
            EXPECT_FALSE(last->isHidden());
            EXPECT_EQ(last->text(), QString("One try left before the TPM locks Allow for a while."));
            EXPECT_EQ(last->textFormat(), Qt::PlainText);
        }
        delete dialog;
    }
    QtPresencePrompt prompt(std::make_shared<TestGuiQueue>());
    withOpenDialog([](QDialog* dialog) {
        render(dialog, "presence-allow-last-try");
        typeInto(dialog->findChild<QLineEdit*>("secret"), "last");
        clickOn(dialog->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Ok));
    });
    EXPECT_EQ(prompt.ask({PresencePrompt::Purpose::confirm, "Approve: x", true, 1}), std::optional<std::string>("last"));
}

// While the person chooses the passphrase, the rest of the application takes input: a click,
// delivered as the window system delivers one, reaches another window. An approval's dialog, by
// contrast, holds the application's input until it is answered.
TEST(QtPresencePrompt, TheEnrolmentDialogLeavesTheRestOfTheApplicationTakingInput) {
    auto gui = std::make_shared<TestGuiQueue>();
    QtPresencePrompt prompt(gui);
    QPushButton elsewhere("Deny");
    elsewhere.resize(120, 40);
    elsewhere.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&elsewhere));
    int clicks = 0;
    QObject::connect(&elsewhere, &QPushButton::clicked, [&] { ++clicks; });
    const auto clickElsewhere = [&] {
        QTest::mouseClick(elsewhere.windowHandle(), Qt::LeftButton, Qt::NoModifier, QPoint(60, 20));
    };

    for (const auto purpose : {PresencePrompt::Purpose::choose, PresencePrompt::Purpose::confirm}) {
        const bool choosing = purpose == PresencePrompt::Purpose::choose;
        SCOPED_TRACE(choosing ? "enrolment" : "approval");
        clicks = 0;
        std::atomic<bool> done = false;
        std::optional<std::string> secret;
        std::thread asker([&] {
            secret = prompt.ask({purpose, "Choose the passphrase", false});
            done = true;
        });
        bool checked = false;
        withOpenDialog([&](QDialog* dialog) {
            EXPECT_EQ(QApplication::activeModalWidget() == nullptr, choosing);
            clickElsewhere();
            EXPECT_EQ(clicks, choosing ? 1 : 0);
            checked = true;
            answer(dialog, "chosen", true, "chosen");
        });
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!done && std::chrono::steady_clock::now() < deadline) {
            gui->runPending();
            QApplication::processEvents(QEventLoop::AllEvents, 20);
        }
        ASSERT_TRUE(done) << "the dialog was not answered";
        asker.join();
        EXPECT_TRUE(checked);
        EXPECT_EQ(secret, std::optional<std::string>("chosen"));
    }
}

TEST(QtPresencePrompt, AnotherThreadIsAnsweredOnTheGuiThread) {
    auto gui = std::make_shared<TestGuiQueue>();
    QtPresencePrompt prompt(gui);
    std::optional<std::string> answer;
    std::atomic<bool> done = false;
    std::thread asker([&] {
        answer = prompt.ask({PresencePrompt::Purpose::choose, "", false});
        done = true;
    });
    answerNextDialog("chosen", true);
    while (!done) {
        gui->runPending();
        QApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    asker.join();
    EXPECT_EQ(answer, std::optional<std::string>("chosen"));
}

// The visible dialogs, in the order Qt lists its windows.
std::vector<QDialog*> openDialogs() {
    std::vector<QDialog*> open;
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* dialog = qobject_cast<QDialog*>(w); dialog && dialog->isVisible()) open.push_back(dialog);
    return open;
}

// Two askers at once (two Allows signing on two threads): one dialog at a time, each naming the
// request it answers; the second opens only when the first is closed, and typing reaches the one
// shown. An asker released by end() while it waits behind another gets no dialog at all.
TEST(QtPresencePrompt, OneDialogAtATimeTheNextWhenTheFirstCloses) {
    auto gui = std::make_shared<TestGuiQueue>();
    QtPresencePrompt prompt(gui);
    std::optional<std::string> first, second;
    std::atomic<int> done = 0;
    std::thread a([&] {
        first = prompt.ask({PresencePrompt::Purpose::confirm, "Approve: Bash rm -rf build", false});
        ++done;
    });
    std::thread b([&] {
        second = prompt.ask({PresencePrompt::Purpose::confirm, "Approve: Write notes.txt", false});
        ++done;
    });
    const auto turnUntil = [&](const std::function<bool()>& ready) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!ready() && std::chrono::steady_clock::now() < deadline) {
            gui->runPending();
            QApplication::processEvents(QEventLoop::AllEvents, 20);
        }
        return ready();
    };
    const auto shownReason = [] {
        const auto open = openDialogs();
        return open.size() == 1 ? open[0]->findChild<QLabel*>("reason")->text() : QString();
    };
    // Both asks have reached the GUI thread: one dialog, whichever came first.
    ASSERT_TRUE(turnUntil([&] { return openDialogs().size() == 1; }));
    for (int i = 0; i < 20; ++i) {
        gui->runPending();
        QApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    ASSERT_EQ(openDialogs().size(), 1u) << "a second dialog opened over the first";
    const QString one = shownReason();
    ASSERT_TRUE(one == "Approve: Bash rm -rf build" || one == "Approve: Write notes.txt") << one.toStdString();
    QDialog* dialog = openDialogs()[0];
    auto* field = dialog->findChild<QLineEdit*>("secret");
    typeInto(field, "pass one");
    EXPECT_EQ(field->text(), "pass one");
    clickOn(dialog->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Ok));
    ASSERT_TRUE(turnUntil([&] { return done == 1 && openDialogs().size() == 1; }));
    const QString two = shownReason();
    EXPECT_NE(two, one) << "the second dialog names the other request";
    dialog = openDialogs()[0];
    typeInto(dialog->findChild<QLineEdit*>("secret"), "pass two");
    clickOn(dialog->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Ok));
    ASSERT_TRUE(turnUntil([&] { return done == 2; }));
    a.join();
    b.join();
    const bool firstWasShownFirst = one == "Approve: Bash rm -rf build";
    EXPECT_EQ(first, std::optional<std::string>(firstWasShownFirst ? "pass one" : "pass two"));
    EXPECT_EQ(second, std::optional<std::string>(firstWasShownFirst ? "pass two" : "pass one"));

    // A waiting asker that end() releases never gets its dialog.
    std::thread c([&] {
        first = prompt.ask({PresencePrompt::Purpose::confirm, "Approve: c", false});
        ++done;
    });
    ASSERT_TRUE(turnUntil([&] { return openDialogs().size() == 1; }));
    std::thread d([&] {
        second = prompt.ask({PresencePrompt::Purpose::confirm, "Approve: d", false});
        ++done;
    });
    for (int i = 0; i < 20; ++i) {
        gui->runPending();
        QApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    prompt.end();
    ASSERT_TRUE(turnUntil([&] { return done == 4; }));
    c.join();
    d.join();
    EXPECT_EQ(first, std::nullopt);
    EXPECT_EQ(second, std::nullopt);
    openDialogs()[0]->reject();  // the open one stays until answered; nothing opens after it
    for (int i = 0; i < 5; ++i) QApplication::processEvents(QEventLoop::AllEvents, 5);
    EXPECT_TRUE(openDialogs().empty());
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

TEST(QtPresencePrompt, APromptTheQueueDropsUnshownCountsAsCancelled) {
    // An application that ends drops its queued work: the asking thread must not wait for good.
    auto gui = std::make_shared<TestGuiQueue>();
    QtPresencePrompt prompt(gui);
    std::optional<std::string> answer = "not answered";
    std::atomic<bool> done = false;
    std::thread asker([&] {
        answer = prompt.ask({PresencePrompt::Purpose::confirm, "Approve: x", false});
        done = true;
    });
    while (!done) {
        gui->dropPending();
        std::this_thread::yield();
    }
    asker.join();
    EXPECT_EQ(answer, std::nullopt);
    EXPECT_TRUE(QApplication::topLevelWidgets().isEmpty());
}

}  // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
