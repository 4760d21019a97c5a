// The presence dialog, offscreen: its texts (the reason shown as plain text), the secret taken
// from the password field, cancel, a call from another thread answered on the GUI thread, and one
// the application drops before showing it.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDialog>
#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "velko/platform/QtPresencePrompt.hpp"

using namespace velko::platform::presence;

namespace {

// Answers the next dialog that opens, as a person would.
void answerNextDialog(const QString& secret, bool accept) {
    QTimer::singleShot(0, [secret, accept] {
        for (QWidget* w : QApplication::topLevelWidgets()) {
            auto* dialog = qobject_cast<QDialog*>(w);
            if (!dialog || !dialog->isVisible()) continue;
            dialog->findChild<QLineEdit*>("secret")->setText(secret);
            auto* box = dialog->findChild<QDialogButtonBox*>();
            box->button(accept ? QDialogButtonBox::Ok : QDialogButtonBox::Cancel)->click();
            return;
        }
        answerNextDialog(secret, accept);  // not open yet
    });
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
    QtPresencePrompt prompt;
    answerNextDialog("hunter2 ✓", true);
    EXPECT_EQ(prompt.ask({PresencePrompt::Purpose::confirm, "Approve: x", false}), std::optional<std::string>("hunter2 ✓"));
    answerNextDialog("ignored", false);
    EXPECT_EQ(prompt.ask({PresencePrompt::Purpose::confirm, "Approve: x", true}), std::nullopt);
}

TEST(QtPresencePrompt, AnotherThreadIsAnsweredOnTheGuiThread) {
    QtPresencePrompt prompt;
    std::optional<std::string> answer;
    std::atomic<bool> done = false;
    std::thread asker([&] {
        answer = prompt.ask({PresencePrompt::Purpose::choose, "", false});
        done = true;
    });
    answerNextDialog("chosen", true);
    while (!done) QApplication::processEvents(QEventLoop::AllEvents, 20);
    asker.join();
    EXPECT_EQ(answer, std::optional<std::string>("chosen"));
}

TEST(QtPresencePrompt, APromptTheApplicationDropsUnshownCountsAsCancelled) {
    // An application that ends drops its queued calls: the asking thread must not wait for good.
    QtPresencePrompt prompt;
    std::optional<std::string> answer = "not answered";
    std::atomic<bool> done = false;
    std::thread asker([&] {
        answer = prompt.ask({PresencePrompt::Purpose::confirm, "Approve: x", false});
        done = true;
    });
    while (!done) {
        QCoreApplication::removePostedEvents(QCoreApplication::instance(), QEvent::MetaCall);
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
