// The presence dialog, offscreen: its texts (the reason shown as plain text), the secret taken
// from the password field, cancel, a call from another thread answered on the GUI thread's queue,
// and one the queue drops before showing it.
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
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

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
    QtPresencePrompt prompt(std::make_shared<TestGuiQueue>());
    answerNextDialog("hunter2 ✓", true);
    EXPECT_EQ(prompt.ask({PresencePrompt::Purpose::confirm, "Approve: x", false}), std::optional<std::string>("hunter2 ✓"));
    answerNextDialog("ignored", false);
    EXPECT_EQ(prompt.ask({PresencePrompt::Purpose::confirm, "Approve: x", true}), std::nullopt);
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
