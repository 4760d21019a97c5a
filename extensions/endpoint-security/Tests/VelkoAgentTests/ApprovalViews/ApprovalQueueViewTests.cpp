// The popover's approvals block offscreen: the band shows only with something to show, the queue
// rows and their actions, the detail page in each layout with its decision controls, and the band
// inside the real status popover.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCoreApplication>
#include <QMenu>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QToolButton>

#include "ApprovalViews/ApprovalDetailView.hpp"
#include "ApprovalViews/ApprovalQueueView.hpp"
#include "Status/StatusPopoverView.hpp"
#include "support/ApprovalViewTestSupport.hpp"
#include "support/StatusFixtures.hpp"
#include "velko/platform/Log.hpp"

namespace velko::agent {
namespace {

using test::layOut;
using test::shows;

struct Calls {
    std::vector<std::string> log;
    std::optional<std::string> lastGuidance;
    ApprovalViewActions actions() {
        ApprovalViewActions a;
        a.fetch = [this](const std::string& id, ApprovalViewActions::FetchPurpose p) {
            log.push_back((p == ApprovalViewActions::FetchPurpose::review ? "review " : "prefetch ") + id);
        };
        a.allow = [this](const std::string& id, bool fromToast, const std::optional<ApprovalRequest>& seen) {
            log.push_back("allow " + id + (fromToast ? " toast" : "") + (seen ? " seen" : ""));
        };
        a.deny = [this](const std::string& id, const std::optional<std::string>& guidance) {
            log.push_back("deny " + id);
            lastGuidance = guidance;
        };
        a.decide = [this](const std::string& id, ApprovalWire::Action action, const ApprovalDecideFrame& frame,
                          const std::optional<ApprovalRequest>&) {
            log.push_back("decide " + id + " " + std::string(ApprovalWire::text(action)) + " " +
                          std::string(ApprovalWire::text(frame.action)) +
                          (frame.guidance || frame.proof ? " extra" : ""));
        };
        return a;
    }
};

class ApprovalQueueViews : public ::testing::Test {
protected:
    void SetUp() override { viewkit::testing::app(); }
    ApprovalStore store;
    Calls calls;
    test::ManualTicker ticker;
};

TEST_F(ApprovalQueueViews, BandShowsNothingWithoutItemsDetailOrNoticeAndTheHeaderWithOnlyANotice) {
    ApprovalBand band(store, calls.actions(), ticker);
    EXPECT_EQ(band.queueView(), nullptr);
    store.notice = std::string("Velko is not connected.");
    band.refresh();
    ASSERT_NE(band.queueView(), nullptr);
    layOut(band, 320);
    EXPECT_TRUE(shows(band, "APPROVALS"));
    EXPECT_TRUE(shows(band, "Velko is not connected."));
    EXPECT_FALSE(test::showsPart(band, " waiting"));
    test::button(band, "Dismiss")->click();
    EXPECT_FALSE(store.notice->has_value());
    band.refresh();
    EXPECT_EQ(band.queueView(), nullptr);
}

TEST_F(ApprovalQueueViews, RowsShowCommandPlaceRuleAndOfferTheirActions) {
    auto r1 = test::request("a", ticker.in(42));
    r1.presentation = test::presentation("Run a command", "rm -rf build");
    r1.presentation->whereText = "~/project";
    r1.presentation->why = "Matched. Rule: no deletes";
    r1.presentation->badgeText = "Deletes files";
    r1.presentation->badgeClass = "destroy";
    r1.windowMS = 60000;
    r1.expiresAt = ticker.in(15);
    auto r2 = test::request("b", ticker.in(90));
    r2.retry = true;
    r2.cwd = "";
    store.guidanceEnabled = true;
    store.denyOnlyReason = std::string("No secure hardware");
    store.items = std::vector<ApprovalItem>{test::item(r1), test::item(r2)};
    store.busy = std::set<std::string>{"b"};
    ApprovalQueueView view(store, calls.actions(), ticker);
    layOut(view, 320);
    test::saveOver(view, viewkit::Palette::popoverBackground(), "approval-queue");
    EXPECT_TRUE(shows(view, "2 waiting"));
    EXPECT_TRUE(shows(view, "No secure hardware"));
    EXPECT_TRUE(shows(view, "rm -rf build"));
    EXPECT_TRUE(shows(view, "~/project"));
    EXPECT_TRUE(shows(view, "no deletes"));
    EXPECT_TRUE(shows(view, "Deletes files"));
    EXPECT_TRUE(shows(view, "15s"));
    EXPECT_TRUE(shows(view, "Claude Code"));  // the row without place or presentation
    // The window bar of the first row is a quarter full.
    auto* bar = view.findChild<QWidget*>("row:a")->findChild<QProgressBar*>("windowBar");
    ASSERT_NE(bar, nullptr);
    EXPECT_EQ(bar->value(), 250);
    EXPECT_EQ(view.findChild<QWidget*>("row:b")->findChild<QProgressBar*>("windowBar"), nullptr);

    auto* rowA = view.findChild<QWidget*>("row:a");
    auto* rowB = view.findChild<QWidget*>("row:b");
    test::button(*rowA, "Review")->click();
    test::button(*rowA, "Deny")->click();
    EXPECT_FALSE(test::button(*rowB, "Review")->isEnabled());  // busy
    EXPECT_TRUE(test::button(*rowA, "Review")->isEnabled());
    auto menuTitles = [](QWidget& row) {
        QStringList out;
        for (auto* a : row.findChild<QToolButton*>()->menu()->actions()) out << a->text();
        return out;
    };
    EXPECT_EQ(menuTitles(*rowA), QStringList({"Deny with note\u2026", "Deny all from this session"}));
    EXPECT_EQ(menuTitles(*rowB), QStringList({"Deny all from this session"}));  // a retry takes no note
    rowA->findChild<QToolButton*>()->menu()->actions().back()->trigger();
    EXPECT_EQ(calls.log, (std::vector<std::string>{"review a", "deny a", "decide a deny_session deny_session"}));
}

TEST_F(ApprovalQueueViews, DetailReplacesTheSectionsAndKeepsItsNoteAcrossStoreChanges) {
    auto r = test::request("a", ticker.in(120));
    r.presentation = test::presentation("Run a command", "git push --force");
    r.presentation->commandSpan = std::vector<std::int64_t>{4, 8};
    r.toolInputPretty = std::string("{\n  \"command\": \"git push --force\u202E\"\n}");
    store.guidanceEnabled = true;
    store.canAllow = false;
    store.denyOnlyReason = std::string("No secure hardware");
    store.items = std::vector<ApprovalItem>{test::item(r)};
    store.detail = r;
    ApprovalQueueView view(store, calls.actions(), ticker);
    layOut(view, 320);
    ASSERT_NE(view.detailView(), nullptr);
    EXPECT_EQ(view.detailView()->layoutKind(), ApprovalDetailView::Layout::presented);
    EXPECT_TRUE(shows(view, "1 waiting"));
    EXPECT_TRUE(shows(view, "Run a command"));
    EXPECT_TRUE(shows(view, "2:00"));
    // The raw and full input show the override as an escape, never as it is.
    for (auto* box : view.findChildren<QPlainTextEdit*>()) {
        EXPECT_FALSE(box->toPlainText().contains(QChar(0x202E)));
    }
    auto* allow = test::button(view, "Allow");
    ASSERT_NE(allow, nullptr);
    EXPECT_FALSE(allow->isEnabled());
    EXPECT_TRUE(allow->toolTip().contains("No secure hardware"));
    test::saveOver(view, viewkit::Palette::popoverBackground(), "approval-detail-presented");

    ASSERT_NE(test::button(view, "Deny with note\u2026"), nullptr);
    test::button(view, "Deny with note\u2026")->click();
    auto* detail = view.detailView();
    detail->setGuidance(QString(501, 'x'));
    EXPECT_EQ(ApprovalDetailView::counterText(detail->guidance()), "501/500");
    store.busy = std::set<std::string>{"other"};  // a store change rebuilds the queue view
    QCoreApplication::processEvents();
    view.refresh();
    layOut(view, 320);
    EXPECT_EQ(view.detailView(), detail);
    EXPECT_TRUE(view.detailView()->writingGuidance());
    EXPECT_EQ(view.detailView()->guidance().size(), 501);
    ASSERT_NE(test::button(view, "Deny & send"), nullptr);
    test::button(view, "Deny & send")->click();
    EXPECT_EQ(calls.log.back(), "deny a");
    EXPECT_EQ(calls.lastGuidance->size(), 501u);  // sent as typed: the coordinator cleans and cuts it
    test::button(view, "Queue")->click();
    EXPECT_FALSE(store.detail->has_value());
}

TEST_F(ApprovalQueueViews, DetailLayoutsLegacyAndEnriched) {
    auto legacy = test::request("l", ticker.in(30));
    legacy.detail = "rm -rf /\u200B";
    ApprovalStore s;
    ApprovalDetailView page(legacy, s, calls.actions(), ticker);
    layOut(page, 320);
    EXPECT_EQ(page.layoutKind(), ApprovalDetailView::Layout::legacy);
    EXPECT_TRUE(shows(page, "Your agent wants to run a command"));
    EXPECT_TRUE(shows(page, "Claude Code"));
    EXPECT_TRUE(shows(page, "destructive commands"));
    ASSERT_FALSE(page.findChildren<QPlainTextEdit*>().isEmpty());
    EXPECT_TRUE(page.findChildren<QPlainTextEdit*>().front()->toPlainText().contains("\\u{200B}"));
    EXPECT_EQ(test::button(page, "Deny with note\u2026"), nullptr);  // guidance not enabled

    auto rich = test::request("e", ticker.in(30));
    rich.presentation = test::presentation("Run a shell command", "cd /tmp && ls");
    ApprovalPresentation::Enrich e;
    e.kind = "shell";
    e.steps = {test::shellStep("cd /tmp", "cd"), test::shellStep("ls", "ls")};
    rich.presentation->enrich = e;
    s.canAllow = true;
    s.busy = std::set<std::string>{"e"};
    ApprovalDetailView enriched(rich, s, calls.actions(), ticker);
    layOut(enriched, 320);
    EXPECT_EQ(enriched.layoutKind(), ApprovalDetailView::Layout::enriched);
    EXPECT_TRUE(shows(enriched, "Full command"));
    EXPECT_FALSE(test::button(enriched, "Allow")->isEnabled());  // busy
    EXPECT_FALSE(test::button(enriched, "Deny")->isEnabled());
    test::saveOver(enriched, viewkit::Palette::popoverBackground(), "approval-detail-enriched");
}

TEST_F(ApprovalQueueViews, BandSitsInTheStatusPopover) {
    statusfixtures::StatusFixture status;
    platform::desktop::RecordingUrlOpener urls;
    platform::desktop::RecordingAdminRunner admin;
    auto r = test::request("a", ticker.in(42));
    store.items = std::vector<ApprovalItem>{test::item(r)};
    const auto actions = calls.actions();
    StatusPopoverView popover(
        status.poller, [&](QWidget* parent) { return new ApprovalBand(store, actions, ticker, parent); }, {},
        platform::log::Logger("com.velko.security", "status-popover"),
        StatusPopoverEnvironment{urls, admin, status.clock, "/usr/bin/env", [] {}});
    viewkit::render::grab(popover);
    const auto texts = viewkit::render::visibleTexts(popover);
    EXPECT_TRUE(texts.contains("APPROVALS"));
    EXPECT_TRUE(texts.contains("1 waiting"));
    EXPECT_TRUE(texts.contains("rm -rf build"));
    // The band gets the height it asks for: no surplus spread over its headers and rows.
    auto* band = popover.findChild<QWidget*>("approvalBand");
    ASSERT_NE(band, nullptr);
    EXPECT_EQ(band->height(), band->sizeHint().height());
    // The headers stay one line of text high, whatever height the popover has to spare.
    for (const char* name : {"approvalsHeader", "section:Claude Code"}) {
        auto* header = popover.findChild<QWidget*>(name);
        ASSERT_NE(header, nullptr) << name;
        int tallest = 0;
        for (auto* text : header->findChildren<viewkit::TextView*>(Qt::FindDirectChildrenOnly))
            tallest = std::max(tallest, text->sizeHint().height());
        EXPECT_GT(tallest, 0) << name;
        EXPECT_EQ(header->height(), tallest) << name;
    }
    viewkit::render::savePng(viewkit::render::grab(popover), "popover-approval-band");
}

// Columns of the image that hold ink (text drawn over the transparent ground).
std::pair<int, int> inkColumns(const QImage& image) {
    int first = -1, last = -1;
    for (int x = 0; x < image.width(); ++x) {
        for (int y = 0; y < image.height(); ++y) {
            if (qAlpha(image.pixel(x, y)) > 96) {
                if (first < 0) first = x;
                last = x;
                break;
            }
        }
    }
    return {first, last};
}

ApprovalRichText* commandOf(QWidget& root, const std::string& id) {
    auto* row = root.findChild<QWidget*>(QString::fromStdString("row:" + id));
    return row ? row->findChild<ApprovalRichText*>() : nullptr;
}

TEST_F(ApprovalQueueViews, InThePopoverTheRowsCommandIsPaintedAndCutAndTheCountSitsAtTheRightEdge) {
    statusfixtures::StatusFixture status;
    platform::desktop::RecordingUrlOpener urls;
    platform::desktop::RecordingAdminRunner admin;
    auto shortOne = test::request("a", ticker.in(300));
    shortOne.presentation = test::presentation("Force-push to main", "git push --force");
    shortOne.presentation->whereText = "Claude Code \u00B7 repo";
    shortOne.presentation->commandSpan = std::vector<std::int64_t>{4, 8};
    auto longOne = test::request("b", ticker.in(300));
    std::string command = "find . -name '*.tmp'";
    while (command.size() < 150) command += " -o -name '*.bak'";
    longOne.presentation = test::presentation("Clean up", command);
    store.items = std::vector<ApprovalItem>{test::item(shortOne), test::item(longOne)};
    const auto actions = calls.actions();
    StatusPopoverView popover(
        status.poller, [&](QWidget* parent) { return new ApprovalBand(store, actions, ticker, parent); }, {},
        platform::log::Logger("com.velko.security", "status-popover"),
        StatusPopoverEnvironment{urls, admin, status.clock, "/usr/bin/env", [] {}});
    popover.setAttribute(Qt::WA_DontShowOnScreen, true);
    popover.show();
    QApplication::processEvents();
    const QImage whole = viewkit::render::grab(popover);
    viewkit::render::savePng(whole, "popover-queue-rows");
    ASSERT_EQ(popover.width(), 340);

    // Each command takes the row's width left of its countdown and draws its text there.
    for (const char* id : {"a", "b"}) {
        auto* text = commandOf(popover, id);
        ASSERT_NE(text, nullptr) << id;
        auto* row = popover.findChild<QWidget*>(QString("row:") + id);
        EXPECT_GT(text->width(), row->width() / 2) << id;
        EXPECT_GT(text->height(), 0) << id;
        const QImage drawn = viewkit::render::grab(*text, 1.0);
        const auto [first, last] = inkColumns(drawn);
        ASSERT_GE(first, 0) << id << ": nothing painted";
        EXPECT_LT(first, 3) << id;
        if (std::string(id) == "a") {
            EXPECT_FALSE(text->truncated());
            EXPECT_NEAR(last, text->sizeHint().width(), 6);  // the whole command
        } else {
            EXPECT_TRUE(text->truncated());
            EXPECT_GT(last, text->width() - 12);  // cut at the right end, where the ellipsis is
            EXPECT_LE(last, text->width());
        }
    }

    // The header: "APPROVALS" at the left, the count ending at the right edge of the block.
    auto* header = popover.findChild<QWidget*>("approvalsHeader");
    ASSERT_NE(header, nullptr);
    viewkit::TextView* count = nullptr;
    viewkit::TextView* title = nullptr;
    for (auto* t : header->findChildren<viewkit::TextView*>()) {
        if (t->text() == "2 waiting") count = t;
        if (t->text() == "APPROVALS") title = t;
    }
    ASSERT_NE(count, nullptr);
    ASSERT_NE(title, nullptr);
    EXPECT_EQ(title->x(), 0);
    EXPECT_EQ(count->geometry().right(), header->width() - 1);
    EXPECT_GT(count->x(), header->width() / 2);
    // And the block spans the popover's content column, as the rows below it do.
    auto* rowA = popover.findChild<QWidget*>("row:a");
    EXPECT_EQ(header->mapTo(&popover, QPoint(header->width(), 0)).x(),
              rowA->mapTo(&popover, QPoint(rowA->width(), 0)).x());
}

}  // namespace
}  // namespace velko::agent
