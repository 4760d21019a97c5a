#include "Status/StatusPopoverView.hpp"

#include "ApprovalViews/ApprovalQueueView.hpp"

#include <gtest/gtest.h>

#include <QAction>
#include <QCoreApplication>
#include <QMenu>
#include <QPointer>
#include <QTimer>
#include <QWindow>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstdio>

#include "support/ApprovalViewTestSupport.hpp"
#include "support/NotchViewTestSupport.hpp"
#include "support/StatusFixtures.hpp"
#include "velko/platform/Log.hpp"
#include "velko/viewkit/Render.hpp"
#include "velko/viewkit/TestApp.hpp"
#include "velko/viewkit/Widgets.hpp"

using namespace velko::agent;
namespace fx = velko::agent::statusfixtures;
namespace vk = velko::viewkit;
namespace desktop = velko::platform::desktop;

namespace {

struct PopoverFixture {
    PopoverFixture() { vk::testing::app(); }
    fx::StatusFixture status;
    desktop::RecordingUrlOpener urls;
    desktop::RecordingAdminRunner admin;
    ApprovalStore approvals;
    test::ManualTicker ticker;
    int notchified = 0;

    std::unique_ptr<StatusPopoverView> make(bool withBand, bool withNotch, std::string tool = "/usr/bin/env") {
        StatusPopoverView::ApprovalBandFactory band;
        if (withBand) {
            // The approval views' own band, with two requests waiting.
            auto first = test::request("r1", ticker.in(300));
            first.presentation = test::presentation("Force-push to main", "git push --force");
            auto second = test::request("r2", ticker.in(120));
            approvals.items = std::vector<ApprovalItem>{test::item(first), test::item(second)};
            band = [this](QWidget* parent) {
                return new ApprovalBand(approvals, ApprovalViewActions{}, ticker, parent);
            };
        }
        std::function<void()> notch;
        if (withNotch) notch = [this] { ++notchified; };
        auto view = std::make_unique<StatusPopoverView>(
            status.poller, band, notch, velko::platform::log::Logger("com.velko.security", "status-popover"),
            StatusPopoverEnvironment{urls, admin, status.clock, tool, [] {}});
        return view;
    }
};

QStringList shown(QWidget& w) {
    vk::render::grab(w);
    return vk::render::visibleTexts(w);
}

QStringList menuTexts(QMenu* menu) {
    QStringList out;
    for (QAction* a : menu->actions()) out << (a->isSeparator() ? QString("—sep—") : a->text());
    return out;
}

void render(QWidget& w, const char* name) {
    const QImage img = vk::render::grab(w);
    EXPECT_EQ(img.width(), 2 * 340) << name;
    EXPECT_FALSE(vk::render::savePng(img, QString("popover-") + name).isEmpty()) << name;
}

}  // namespace

TEST(StatusPopoverView, StartingShowsThePollersDefaults) {
    PopoverFixture f;
    auto view = f.make(false, true);
    render(*view, "starting");
    const QStringList texts = shown(*view);
    for (const char* t : {"Velko",
                          "Starting\xE2\x80\xA6",
                          "0 events",
                          "Daemon not responding on :8080",
                          "Capture",
                          "Unknown",
                          "Waiting for daemon\xE2\x80\xA6",
                          "Cloud delivery",
                          "Offline",
                          "Queue depth",
                          "0",
                          "Last push",
                          "just now",
                          "Daemon",
                          "ES ext",
                          "NE ext",
                          "CA trusted",
                          "Proxy :0",
                          "Version",
                          "\xE2\x80\x94"})
        EXPECT_TRUE(texts.contains(QString::fromUtf8(t))) << t;
    EXPECT_FALSE(texts.contains("Agents"));
    EXPECT_FALSE(texts.contains("Push errors"));
    EXPECT_EQ(view->width(), 340);
    EXPECT_EQ(view->approvalBand(), nullptr);
}

TEST(StatusPopoverView, ProtectedWithLanesAndAnApprovalsBand) {
    PopoverFixture f;
    f.status.poll(fx::healthDoc(fx::kLanes), fx::kAliveDiag);
    // Protected needs the cloud connected and the CA trusted, which the document says.
    auto view = f.make(true, true);
    render(*view, "protected-with-approvals");
    EXPECT_EQ(view->content().overall.label, "Protected");
    const QStringList texts = shown(*view);
    for (const char* t : {"Protected",
                          "\xC2\xB7 up 1h 1m",
                          "12.8k events",
                          "Healthy",
                          "Endpoint Security",
                          "LLM Proxy",
                          "Agent Hook",
                          "Network Flows",
                          "OpenTelemetry",
                          "Cloud Delivery",
                          "9.1k",
                          "5s",
                          "never",
                          "Connected",
                          "Agents",
                          "claude, codex",
                          "2.4.1",
                          "Proxy :9090",
                          "APPROVALS",
                          "2 waiting",
                          "git push --force"})
        EXPECT_TRUE(texts.contains(QString::fromUtf8(t))) << t;
    EXPECT_FALSE(texts.contains("Daemon not responding on :8080"));
    ASSERT_NE(view->approvalBand(), nullptr);
    EXPECT_TRUE(view->approvalBand()->isVisibleTo(view.get()));
    // The band comes first among the bands, above the capture section; its count stands at the
    // right edge of the content column, as the capture section's state does.
    const auto items = vk::render::texts(*view);
    int bandY = -1, captureY = -1, countRight = -1, healthyRight = -1, titleX = -1;
    for (const auto& i : items) {
        if (i.text == "APPROVALS") bandY = i.geometry.y(), titleX = i.geometry.x();
        if (i.text == "2 waiting") countRight = i.geometry.right();
        if (i.text == "Healthy") healthyRight = i.geometry.right();
        if (i.text == "Capture") captureY = i.geometry.y();
    }
    EXPECT_LT(bandY, captureY);
    EXPECT_GT(countRight, view->width() / 2);
    EXPECT_NEAR(countRight, healthyRight, 1);
    EXPECT_EQ(titleX, view->approvalBand()->mapTo(view.get(), QPoint(0, 0)).x());

    // Expanding the lane with a lifetime detail adds its line; a lane without one ignores taps.
    const QString detail = QString::fromUtf8("lifetime: 12 lost of 9.1k \xC2\xB7 99.87%");
    EXPECT_FALSE(shown(*view).contains(detail));
    const int before = view->height();
    view->tapLane("es");
    EXPECT_TRUE(shown(*view).contains(detail));
    EXPECT_GE(view->height(), before);  // grows until the bands reach their 460 limit
    render(*view, "protected-lane-expanded");
    view->tapLane("agent_hook");
    EXPECT_EQ(view->expandedLanes(), (std::set<std::string>{"es"}));
    view->tapLane("es");
    EXPECT_FALSE(shown(*view).contains(detail));
}

// A click on a lane is a real press and release on its row. The row whose release expands the
// lane is still there when its own handler returns (the rows it made stale leave on a later turn),
// and the lane shows expanded after that turn.
TEST(StatusPopoverView, AClickOnALaneNeverDeletesTheRowWhileItHandlesTheRelease) {
    PopoverFixture f;
    f.status.poll(fx::healthDoc(fx::kLanes), fx::kAliveDiag);
    auto view = f.make(false, false);
    view->setAttribute(Qt::WA_DontShowOnScreen, true);
    view->show();
    QCoreApplication::processEvents();
    const QString detail = QString::fromUtf8("lifetime: 12 lost of 9.1k \xC2\xB7 99.87%");
    ASSERT_FALSE(shown(*view).contains(detail));

    QPointer<QWidget> row = view->findChild<QWidget*>("lane:es");
    ASSERT_NE(row, nullptr);
    const QPoint centre = row->rect().center();
    test::press(*row, centre);
    test::release(*row, centre);
    EXPECT_NE(row, nullptr) << "the row was deleted inside its own release handler";

    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(view->expandedLanes(), (std::set<std::string>{"es"}));
    EXPECT_EQ(shown(*view).count(detail), 1);
    // The second click on the row now shown folds the lane again.
    QPointer<QWidget> again = view->findChild<QWidget*>("lane:es");
    ASSERT_NE(again, nullptr);
    ASSERT_TRUE(again->isVisibleTo(view.get()));
    test::press(*again, centre);
    test::release(*again, centre);
    EXPECT_NE(again, nullptr);
    QCoreApplication::processEvents();
    EXPECT_TRUE(view->expandedLanes().empty());
    EXPECT_FALSE(shown(*view).contains(detail));
}

TEST(StatusPopoverView, DegradedWithAReasonAndDown) {
    PopoverFixture f;
    f.status.poll(
        fx::healthDoc(
            fx::kLanes, R"("x":0)", "degraded",
            R"([{"severity":"error","message":"Proxy lane lost 30 events in the last 5 minutes; the agent hook is quiet"}])"),
        fx::kAliveDiag);
    auto view = f.make(false, false);
    render(*view, "degraded");
    QStringList texts = shown(*view);
    EXPECT_TRUE(texts.contains("Degraded"));
    EXPECT_TRUE(texts.contains("Proxy lane lost 30 events in the last 5 minutes; the agent hook is quiet"));
    auto* banner = view->findChild<QWidget*>("banner");
    ASSERT_NE(banner, nullptr);
    EXPECT_LE(banner->width(), 340 - 28);
    EXPECT_GT(banner->height(), 30);  // the reason wraps

    for (int i = 0; i < 3; ++i) f.status.poll(std::nullopt, std::nullopt);
    view->refresh();  // as the event loop would on the poller's change
    render(*view, "down");
    texts = shown(*view);
    EXPECT_TRUE(texts.contains("Down"));
    EXPECT_TRUE(texts.contains("Daemon not responding on :8080"));
    EXPECT_TRUE(texts.contains("Network Flows"));  // the last known lanes stay
}

TEST(StatusPopoverView, RepaintsOnceOnThePollersChange) {
    PopoverFixture f;
    auto view = f.make(false, false);
    EXPECT_TRUE(shown(*view).contains("Starting\xE2\x80\xA6"));
    f.status.poll(fx::healthDoc(fx::kLanes), fx::kAliveDiag);
    QCoreApplication::processEvents();  // the queued rebuild
    EXPECT_TRUE(shown(*view).contains("Protected"));
}

TEST(StatusPopoverView, HostileTextsStayPlainAndInsideTheWidth) {
    PopoverFixture f;
    const std::string longPath = "/Users/dev/" + [] {
        std::string s;
        for (int i = 0; i < 30; ++i) s += "nested-folder/";
        return s;
    }() + "x.lock";
    const std::string issues = R"([{"severity":"error","message":"<b>bold</b> <a href='x'>link</a> evil)"
                               "\xE2\x80\xAE"
                               R"(txt.exe )" +
                               longPath + R"("}])";
    f.status.poll(fx::healthDoc(fx::kLanes,
                                R"("version":"<i>9</i>)"
                                "\xE2\x80\xAE"
                                R"(1")",
                                "degraded", issues),
                  fx::kAliveDiag);
    auto view = f.make(false, false);
    render(*view, "hostile-texts");
    EXPECT_EQ(view->width(), 340);
    bool found = false;
    for (auto* t : view->findChildren<vk::TextView*>()) {
        if (!t->text().startsWith("<b>bold</b>")) continue;
        found = true;
        EXPECT_TRUE(t->shownText().contains("<a href='x'>link</a>"));  // markup drawn as text
        EXPECT_TRUE(t->shownText().contains("evil\\u{202E}txt.exe"));  // the override is visible, not obeyed
        EXPECT_FALSE(t->shownText().contains(QChar(0x202E)));
        EXPECT_LE(t->mapTo(view.get(), QPoint(t->width(), 0)).x(), 340);
        EXPECT_GT(t->height(), 4 * vk::TextMeasure::lineHeight({10}));  // the path wrapped
    }
    EXPECT_TRUE(found);
    EXPECT_TRUE(
        shown(*view).contains(QString::fromUtf8("<i>9</i>\xE2\x80\xAE"
                                                "1")));
}

TEST(StatusPopoverView, ActionMenuViewerAndNotchify) {
    PopoverFixture f;
    auto with = f.make(false, true);
    EXPECT_EQ(menuTexts(with->actionMenu()), (QStringList{"Open Local Viewer", "Notchify", "—sep—",
                                                          "Panic: Turn Capture Off", "—sep—", "Quit Velko Agent"}));
    auto without = f.make(false, false);
    EXPECT_EQ(menuTexts(without->actionMenu()),
              (QStringList{"Open Local Viewer", "—sep—", "Panic: Turn Capture Off", "—sep—", "Quit Velko Agent"}));
    with->actionMenu()->actions()[0]->trigger();
    EXPECT_EQ(f.urls.opened, (std::vector<std::string>{"http://127.0.0.1:8080/viewer"}));
    with->actionMenu()->actions()[1]->trigger();
    EXPECT_EQ(f.notchified, 1);
    with->openURL("file:///etc/passwd");  // only web addresses
    EXPECT_EQ(f.urls.opened.size(), 1u);
}

// Turns the main queue until the panic switch's tool has come back (its thread logs the outcome).
void settlePanic(StatusPopoverView& view) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (view.panicRunning() && std::chrono::steady_clock::now() < deadline)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    ASSERT_FALSE(view.panicRunning()) << "the panic switch's tool never came back";
}

TEST(StatusPopoverView, PanicSwitchRunsOnlyARootOwnedToolAsAdministrator) {
    PopoverFixture f;
    velko::platform::log::CaptureSink log;
    if (desktop::rootOwnedProblem("/usr/bin/env")) GTEST_SKIP() << "no root-owned tool on this machine";
    // A root-owned tool: asked through the prompt, outcome logged, nothing shown.
    auto view = f.make(false, false, "/usr/bin/env");
    view->panicOff();
    settlePanic(*view);
    EXPECT_EQ(f.admin.runs, (std::vector<std::vector<std::string>>{{"/usr/bin/env", "off"}}));
    EXPECT_TRUE(log.contains("Panic off requested \xE2\x80\x94 running /usr/bin/env off"));
    EXPECT_TRUE(log.contains("Panic off succeeded"));
    EXPECT_TRUE(view->panicNotice().isEmpty());
    f.admin.result = {false, "Authentication was cancelled or not granted"};
    view->panicOff();
    settlePanic(*view);
    EXPECT_TRUE(log.contains("Panic off failed: Authentication was cancelled or not granted"));
    EXPECT_TRUE(view->panicNotice().isEmpty());

    // A tool someone else could have planted: refused before any prompt, logged and shown.
    char tmpl[] = "/tmp/velko-panic-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const std::string planted = std::string(tmpl) + "/velko";
    {
        FILE* fp = std::fopen(planted.c_str(), "w");
        ASSERT_NE(fp, nullptr);
        std::fclose(fp);
    }
    auto unsafe = f.make(false, false, planted);
    f.admin.runs.clear();
    unsafe->panicOff();
    EXPECT_TRUE(f.admin.runs.empty());
    EXPECT_FALSE(unsafe->panicNotice().isEmpty());
    bool refusedLogged = false;
    for (const auto& m : log.messages("status-popover")) refusedLogged |= m.rfind("Panic off refused: ", 0) == 0;
    EXPECT_TRUE(refusedLogged);
    EXPECT_TRUE(shown(*unsafe).contains(unsafe->panicNotice()));
    render(*unsafe, "panic-refused");
    std::remove(planted.c_str());
    ::rmdir(tmpl);
}

// The window system's own delivery of a mouse event to a window (what a pointer does): Qt finds
// the widget under it, and sends a release to the widget that took the press.
QT_BEGIN_NAMESPACE
Q_GUI_EXPORT void qt_handleMouseEvent(QWindow* window, const QPointF& local, const QPointF& global,
                                      Qt::MouseButtons state, Qt::MouseButton button, QEvent::Type type,
                                      Qt::KeyboardModifiers mods, int timestamp);
QT_END_NAMESPACE

namespace {
void pointer(QWidget& window, QPoint at, QEvent::Type type) {
    static int time = 1000;
    time += 50;
    const Qt::MouseButtons held = type == QEvent::MouseButtonPress ? Qt::LeftButton : Qt::NoButton;
    qt_handleMouseEvent(window.windowHandle(), QPointF(at), QPointF(window.mapToGlobal(at)), held, Qt::LeftButton,
                        type, Qt::NoModifier, time);
}
// A turn of the event loop, with the deletions it makes at its end.
void turn() {
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}
// An administrator prompt the person leaves open (a runner that does not come back until the test
// lets it): the panic switch returns at once, the main queue keeps turning (a timer posted after
// the press fires while the prompt is up and is what lets the runner go), the popover says that it
// waits and takes no second run meanwhile; the outcome is logged as before once the tool is back,
// and the waiting text leaves.
class HeldAdminRunner final : public desktop::AdminRunner {
public:
    desktop::AdminResult run(const std::vector<std::string>& argv) override {
        std::unique_lock lock(mutex_);
        runs_.push_back(argv);
        // The bound only keeps a broken build from hanging: it is not what the test waits for.
        releasedInTime_ = changed_.wait_for(lock, std::chrono::seconds(10), [this] { return released_; });
        return {false, "Authentication was cancelled or not granted"};
    }
    void release() {
        std::lock_guard lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }
    std::size_t runs() {
        std::lock_guard lock(mutex_);
        return runs_.size();
    }
    bool releasedInTime() {
        std::lock_guard lock(mutex_);
        return releasedInTime_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::vector<std::string>> runs_;
    bool released_ = false;
    bool releasedInTime_ = false;
};

TEST(StatusPopoverView, APanicPromptLeftOpenDoesNotHoldTheMainThread) {
    if (desktop::rootOwnedProblem("/usr/bin/env")) GTEST_SKIP() << "no root-owned tool on this machine";
    PopoverFixture f;
    velko::platform::log::CaptureSink log;
    f.status.poll(fx::healthDoc(fx::kLanes), fx::kAliveDiag);
    HeldAdminRunner held;
    auto view = std::make_unique<StatusPopoverView>(
        f.status.poller, nullptr, nullptr, velko::platform::log::Logger("com.velko.security", "status-popover"),
        StatusPopoverEnvironment{f.urls, held, f.status.clock, "/usr/bin/env", [] {}});
    const int height = view->sizeHint().height();
    bool turned = false;
    QTimer::singleShot(0, [&] {
        turned = true;
        EXPECT_TRUE(view->panicRunning());
        EXPECT_TRUE(shown(*view).contains(StatusPopoverView::panicWaitingText()));
        render(*view, "panic-waiting");
        view->panicOff();  // a second press while the prompt is up: no second prompt
        held.release();
    });
    view->panicOff();
    EXPECT_FALSE(turned) << "the press returned before the main queue turned";
    settlePanic(*view);
    EXPECT_TRUE(turned);
    EXPECT_TRUE(held.releasedInTime()) << "the main thread was held while the prompt was up";
    EXPECT_EQ(held.runs(), 1u);
    EXPECT_TRUE(log.contains("Panic off failed: Authentication was cancelled or not granted"));
    EXPECT_FALSE(shown(*view).contains(StatusPopoverView::panicWaitingText()));
    EXPECT_EQ(view->sizeHint().height(), height);
}

}  // namespace

// Lanes keep their rows across polls, whose figures they take in place: a click whose press and
// release straddle a poll that moves every lane's time still expands its lane.
TEST(StatusPopoverView, LanesKeepTheirRowsAcrossPollsAndAClickAcrossAPollCounts) {
    PopoverFixture f;
    f.status.poll(fx::healthDoc(fx::kLanes), fx::kAliveDiag);
    auto view = f.make(false, false);
    view->show();
    turn();
    ASSERT_NE(view->windowHandle(), nullptr);
    const QPointer<QWidget> row = view->findChild<QWidget*>("lane:es");
    const QPointer<QWidget> flows = view->findChild<QWidget*>("lane:ne_flow");
    ASSERT_NE(row, nullptr);
    ASSERT_NE(flows, nullptr);
    const QString before = vk::render::visibleTexts(*row).join("|");

    const QPoint at = row->mapTo(view.get(), row->rect().center());
    pointer(*view, at, QEvent::MouseButtonPress);
    f.status.clock.advance(std::chrono::seconds(7));  // every "…s" ago moves on
    f.status.poll(fx::healthDoc(fx::kLanes), fx::kAliveDiag);
    turn();
    ASSERT_FALSE(row.isNull()) << "the poll took the lane's row away";
    EXPECT_NE(vk::render::visibleTexts(*row).join("|"), before) << "the poll's figures are shown";
    pointer(*view, at, QEvent::MouseButtonRelease);
    turn();
    EXPECT_EQ(view->expandedLanes(), (std::set<std::string>{"es"}));
    ASSERT_EQ(view->findChild<QWidget*>("lane:es"), row.data());
    EXPECT_EQ(view->findChild<QWidget*>("lane:ne_flow"), flows.data());
    EXPECT_TRUE(vk::render::visibleTexts(*view).contains(QString::fromUtf8("lifetime: 12 lost of 9.1k \xC2\xB7 99.87%")));
    render(*view, "lane-expanded-across-a-poll");
}

// A refusal of the panic switch is shown until a later panic goes ahead; then it leaves, and the
// popover is as tall as before it came.
TEST(StatusPopoverView, ARefusalNoticeLeavesNoStripOnceAPanicGoesAhead) {
    if (::geteuid() != 0) GTEST_SKIP() << "the tool must be root's alone, which only root can make here";
    PopoverFixture f;
    f.status.poll(fx::healthDoc(fx::kLanes), fx::kAliveDiag);
    // A folder of root's alone under /run, where the tool is missing at first.
    char folder[] = "/run/velko-panic-XXXXXX";
    ASSERT_NE(::mkdtemp(folder), nullptr);
    const std::string tool = std::string(folder) + "/velko";
    auto view = f.make(false, false, tool);
    const int height = view->sizeHint().height();
    view->panicOff();
    ASSERT_FALSE(view->panicNotice().isEmpty());
    EXPECT_GT(view->sizeHint().height(), height);

    {
        FILE* fp = std::fopen(tool.c_str(), "w");
        ASSERT_NE(fp, nullptr);
        std::fclose(fp);
        ::chmod(tool.c_str(), 0755);
    }
    view->panicOff();
    settlePanic(*view);
    EXPECT_EQ(f.admin.runs, (std::vector<std::vector<std::string>>{{tool, "off"}}));
    EXPECT_TRUE(view->panicNotice().isEmpty());
    EXPECT_EQ(view->sizeHint().height(), height) << "the notice left a blank strip";
    render(*view, "panic-after-refusal");
    std::remove(tool.c_str());
    ::rmdir(folder);
}
