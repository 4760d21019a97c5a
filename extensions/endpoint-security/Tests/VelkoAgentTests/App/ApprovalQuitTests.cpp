// The application quits while a presence dialog is pending: the approval controller's end comes
// back, with nothing enrolled or signed.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDialog>
#include <QTimer>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "App/QtMainQueue.hpp"
#include "Approval/ApprovalController.hpp"
#include "support/ApprovalSocketSupport.hpp"
#include "velko/platform/Crypto.hpp"
#include "velko/platform/QtPresencePrompt.hpp"
#include "velko/viewkit/TestApp.hpp"

using namespace velko::agent;
using velko::agent::test::DaemonEnd;
using velko::agent::test::ScriptedConnector;
namespace presence = velko::platform::presence;

namespace {

// Quitting while a presence dialog waits: the application's main queue has ended, so a dialog
// still queued on it is never shown (a queue that keeps its work and never runs it stands for
// it), or the dialog is open when the person quits (the real main queue, quit from its own event
// loop). In each case the controller's end comes back, with nothing enrolled or signed. The
// watchdog only turns a hang into a failure.
class HeldQueue final : public velko::platform::dispatch::MainQueue {
public:
    void async(Work work) override {
        std::lock_guard lock(mutex_);
        held_.push_back(std::move(work));
    }
    void asyncAfter(Duration, Work work) override { async(std::move(work)); }
    bool isCurrent() const override { return std::this_thread::get_id() == owner_; }
    std::size_t held() {
        std::lock_guard lock(mutex_);
        return held_.size();
    }

private:
    std::mutex mutex_;
    std::vector<Work> held_;
    std::thread::id owner_ = std::this_thread::get_id();
};

class Watchdog {
public:
    explicit Watchdog(const std::string& what)
        : thread_([this, what] {
              std::unique_lock lock(mutex_);
              if (!done_.wait_for(lock, std::chrono::seconds(60), [this] { return finished_; })) {
                  std::fprintf(stderr, "FAIL: %s did not end\n", what.c_str());
                  std::_Exit(1);
              }
          }) {}
    ~Watchdog() {
        {
            std::lock_guard lock(mutex_);
            finished_ = true;
        }
        done_.notify_all();
        thread_.join();
    }

private:
    std::mutex mutex_;
    std::condition_variable done_;
    bool finished_ = false;
    std::thread thread_;
};

struct QuitCase {
    const char* name;
    bool allow;  // the Allow dialog, else the enrolment dialog
    bool open;   // open when the person quits, else still queued
};

void PrintTo(const QuitCase& c, std::ostream* os) { *os << c.name; }

class QuitWithADialogPending : public ::testing::TestWithParam<QuitCase> {};

TEST_P(QuitWithADialogPending, EndsTheControllerWithNothingEnrolledOrSigned) {
    const QuitCase k = GetParam();
    velko::viewkit::testing::app();
    auto main = std::make_shared<QtMainQueue>();
    auto held = std::make_shared<HeldQueue>();
    std::shared_ptr<velko::platform::dispatch::MainQueue> dialogs = main;
    if (!k.open) dialogs = held;
    auto keys = std::make_shared<presence::SimulatedSoftwareKeyStore>();
    const std::string slot =
        std::string(PresenceKeyConstants::accessGroup) + "/" + std::string(PresenceKeyConstants::tag);
    if (k.allow) {
        ASSERT_TRUE(keys->create(slot, "enrolled earlier").ok());
    }
    auto connector = std::make_shared<ScriptedConnector>();
    connector->pair();
    ApprovalController::Platform p;
    p.main = main;
    p.keyStore = keys;
    p.prompt = std::make_shared<presence::QtPresencePrompt>(dialogs);
    p.connector = connector;
    auto c = ApprovalController::make("/run/test/approval.sock", std::move(p));
    c->start();

    // The daemon's side: the opening exchange and, for an Allow, a request and its full form.
    std::thread daemon([&] {
        while (connector->connects() < 1) std::this_thread::yield();
        DaemonEnd& d = connector->takeDaemon();
        d.writeFrame(DaemonEnd::challenge(std::vector<std::uint8_t>(32, 9)));
        if (!d.readFrame() || !k.allow) return;
        d.writeFrame({{"type", "welcome"}, {"v", 1}, {"enrolled", true}, {"guidance", true}});
        d.writeFrame({{"type", "request"},
                      {"id", "r1"},
                      {"tool", "Bash"},
                      {"summary", "ls"},
                      {"expires_at", "2999-01-01T00:00:00Z"}});
        if (!d.readFrame()) return;  // the get of the Allow
        d.writeFrame({{"type", "request_full"},
                      {"id", "r1"},
                      {"tool", "Bash"},
                      {"summary", "ls"},
                      {"expires_at", "2999-01-01T00:00:00Z"},
                      {"challenge", velko::platform::crypto::base64Encode(std::vector<std::uint8_t>(32, 3))}});
    });

    // The main thread as the person drives it: Allow once the request is there; and, with the
    // dialog open, Quit.
    bool allowed = false;
    bool sawDialog = false;
    const auto step = [&] {
        if (k.allow && !allowed && !c->store().items.get().empty()) {
            allowed = true;
            c->coordinator()->allow("r1", false, std::nullopt);
        }
        for (QWidget* w : QApplication::topLevelWidgets()) {
            if (qobject_cast<QDialog*>(w) && w->isVisible()) sawDialog = true;
        }
    };
    if (k.open) {
        QTimer driver;
        QObject::connect(&driver, &QTimer::timeout, [&] {
            step();
            if (sawDialog) QCoreApplication::quit();
        });
        driver.start(5);
        QTimer::singleShot(60000, [] { QCoreApplication::quit(); });  // safety net only
        QApplication::exec();
        EXPECT_TRUE(sawDialog);
    } else {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);  // safety net only
        while (held->held() == 0 && std::chrono::steady_clock::now() < deadline) {
            step();
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        }
        EXPECT_EQ(held->held(), 1u);  // the dialog's work, never to be shown
        EXPECT_FALSE(sawDialog);
    }
    {
        Watchdog watchdog(std::string("the controller's end with the dialog ") + k.name);
        c.reset();
    }
    daemon.join();
    auto enrolled = keys->publicKey(slot);
    ASSERT_TRUE(enrolled.ok());
    EXPECT_EQ(enrolled.value().has_value(), k.allow);  // no key made at the enrolment
    EXPECT_EQ(keys->signCount(), 0);
}

INSTANTIATE_TEST_SUITE_P(Dialogs, QuitWithADialogPending,
                         ::testing::Values(QuitCase{"EnrolmentQueued", false, false},
                                           QuitCase{"EnrolmentOpen", false, true}, QuitCase{"AllowQueued", true, false},
                                           QuitCase{"AllowOpen", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
