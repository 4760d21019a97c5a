// The popover's approvals block offscreen: the band shows only with something to show, the queue
// rows and their actions, the detail page in each layout with its decision controls, and the band
// inside the real status popover.
#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QCoreApplication>
#include <QGraphicsOpacityEffect>
#include <QKeyEvent>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPointer>
#include <QProgressBar>
#include <QScrollArea>
#include <QScrollBar>
#include <QTextDocument>
#include <QToolTip>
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

// A request whose presentation breaks "cd /tmp && ls" into its two steps.
ApprovalRequest enrichedRequest(const std::string& id, ApprovalTimePoint expires) {
    auto r = test::request(id, expires);
    r.presentation = test::presentation("Run a shell command", "cd /tmp && ls");
    ApprovalPresentation::Enrich e;
    e.kind = "shell";
    e.steps = {test::shellStep("cd /tmp", "cd"), test::shellStep("ls", "ls")};
    r.presentation->enrich = e;
    return r;
}

class ApprovalQueueViews : public ::testing::Test {
protected:
    void SetUp() override { viewkit::testing::app(); }
    // The real status popover with the approvals band over this fixture's store.
    struct Popover {
        statusfixtures::StatusFixture status;
        platform::desktop::RecordingUrlOpener urls;
        platform::desktop::RecordingAdminRunner admin;
        ApprovalViewActions actions;
        StatusPopoverView view;
        Popover(ApprovalQueueViews& t)
            : actions(t.calls.actions()),
              view(
                  status.poller,
                  [&t, this](QWidget* parent) { return new ApprovalBand(t.store, actions, t.ticker, parent); }, {},
                  platform::log::Logger("com.velko.security", "status-popover"),
                  StatusPopoverEnvironment{urls, admin, status.clock, "/usr/bin/env", [] {}}) {}
    };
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
        for (auto* a : row.findChild<QPushButton*>("more")->menu()->actions()) out << a->text();
        return out;
    };
    EXPECT_EQ(menuTitles(*rowA), QStringList({"Deny with note\u2026", "Deny all from this session"}));
    EXPECT_EQ(menuTitles(*rowB), QStringList({"Deny all from this session"}));  // a retry takes no note
    rowA->findChild<QPushButton*>("more")->menu()->actions().back()->trigger();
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

// The plain text of a tip (tips are escaped markup).
QString tipText(const QLabel& tip) {
    QTextDocument document;
    document.setHtml(tip.text());
    return document.toPlainText();
}

TEST_F(ApprovalQueueViews, AllowsHelpNamesWhatThisComputerAsksForAndEveryTextShowsWhole) {
    // Hovered as the pointer would: Allow asks for the Velko passphrase; without a TPM the reason
    // says so, in the tip and in the queue's band above the page, wrapped and never cut.
    const QString noTPM = QString::fromUtf8(
        "This computer has no TPM 2.0 that Velko can use (none was found, or the one named in "
        "/etc/velko/presence-tcti could not be opened), so Velko cannot prove it was you. You can Deny from here; "
        "Allow is unavailable.");
    const auto r = enrichedRequest("a", ticker.in(60));
    store.canAllow = true;
    store.items = std::vector<ApprovalItem>{test::item(r)};
    store.detail = r;
    ApprovalQueueView view(store, calls.actions(), ticker);
    layOut(view, 320);
    ASSERT_NE(view.detailView(), nullptr);
    auto* allow = test::button(view, "Allow");
    ASSERT_NE(allow, nullptr);
    EXPECT_TRUE(allow->isEnabled());
    QLabel* tip = test::hoverTip(*allow);
    ASSERT_NE(tip, nullptr) << "no tip shown over Allow";
    EXPECT_EQ(tipText(*tip), "Asks for your Velko passphrase");
    EXPECT_GE(tip->width(), tip->sizeHint().width());
    EXPECT_GE(tip->height(), tip->sizeHint().height());
    test::saveWithTip(view, *allow, *tip, viewkit::Palette::popoverBackground(), "approval-detail-allow-help");
    QToolTip::hideText();

    store.canAllow = false;
    store.denyOnlyReason = noTPM.toStdString();
    QCoreApplication::processEvents();
    view.refresh();
    layOut(view, 320);
    allow = test::button(view, "Allow");
    ASSERT_NE(allow, nullptr);
    EXPECT_FALSE(allow->isEnabled());
    // A disabled button shows its tip too: hovered, it tells why Allow is unavailable.
    tip = test::hoverTip(*allow);
    ASSERT_NE(tip, nullptr) << "no tip shown over the unavailable Allow";
    EXPECT_EQ(tipText(*tip), noTPM);
    EXPECT_GE(tip->width(), tip->sizeHint().width());
    EXPECT_GE(tip->height(), tip->sizeHint().height());
    test::saveWithTip(view, *allow, *tip, viewkit::Palette::popoverBackground(), "approval-detail-no-tpm");
    QToolTip::hideText();
    bool shownWhole = false;
    for (auto* t : view.findChildren<viewkit::TextView*>()) {
        if (t->text() != noTPM || !t->isVisibleTo(&view)) continue;
        shownWhole = true;
        EXPECT_EQ(t->shownText(), t->text());
        EXPECT_TRUE(t->wraps());
        const QRect inView(t->mapTo(&view, QPoint(0, 0)), t->size());
        EXPECT_TRUE(view.rect().contains(inView));
    }
    EXPECT_TRUE(shownWhole) << "the band does not show the reason";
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

    const auto rich = enrichedRequest("e", ticker.in(30));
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

// The "In" row of the enriched and presented layouts says where the request runs: the detail's
// folder, else the presentation's place; with neither, there is no row (no label alone).
TEST_F(ApprovalQueueViews, TheInRowShowsOnlyWithAPlace) {
    struct Case {
        const char* what;
        bool enriched;
        std::optional<std::string> detailCwd;
        std::string whereText;
        std::optional<QString> shown;  // the row's value, or no row
    };
    const Case cases[] = {
        {"enriched, no place", true, std::nullopt, "", std::nullopt},
        {"presented, no place", false, std::nullopt, "", std::nullopt},
        {"enriched, the presentation's place", true, std::nullopt, "~/project", QString("~/project")},
        {"presented, the detail's folder first", false, std::string("/srv/app"), "~/project", QString("/srv/app")},
        {"presented, an empty folder of the detail", false, std::string(""), "~/project", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto r = c.enriched ? enrichedRequest("e", ticker.in(30)) : test::request("p", ticker.in(30));
        if (!c.enriched) r.presentation = test::presentation("Run a command", "ls -la");
        r.presentation->whereText = c.whereText;
        r.detailCwd = c.detailCwd;
        ApprovalStore s;
        ApprovalDetailView page(r, s, calls.actions(), ticker);
        layOut(page, 320);
        ASSERT_EQ(page.layoutKind(),
                  c.enriched ? ApprovalDetailView::Layout::enriched : ApprovalDetailView::Layout::presented);
        EXPECT_EQ(shows(page, "In"), c.shown.has_value());
        if (c.shown) {
            EXPECT_TRUE(shows(page, *c.shown));
        }
        test::saveOver(page, viewkit::Palette::popoverBackground(),
                       QString("approval-detail-in-") + (c.enriched ? "enriched-" : "presented-") +
                           (c.shown ? "place" : "none"));
    }
}

// The columns of the button's face (inside its border) that hold dark ink: its title's letters
// and the menu's arrow.
std::vector<bool> inkColumns(QWidget& button) {
    const QImage image = test::grabOver(button, viewkit::Palette::popoverBackground());
    const int ratio = static_cast<int>(image.devicePixelRatio());
    std::vector<bool> ink(static_cast<std::size_t>(image.width()), false);
    for (int x = 4 * ratio; x < image.width() - 4 * ratio; ++x)
        for (int y = 4 * ratio; y < image.height() - 4 * ratio; ++y)
            if (qGray(image.pixel(x, y)) < 110) ink[static_cast<std::size_t>(x)] = true;
    return ink;
}

// "More" shows the arrow of its menu clear of its title: blank columns lie between the title's
// last letter and the arrow.
TEST_F(ApprovalQueueViews, TheMoreMenusArrowStandsClearOfItsTitle) {
    store.items = std::vector<ApprovalItem>{test::item(test::request("a", ticker.in(60)))};
    ApprovalQueueView view(store, calls.actions(), ticker);
    layOut(view, 312);
    QAbstractButton* more = test::button(view, "More");
    ASSERT_NE(more, nullptr);
    test::saveOver(*more, viewkit::Palette::popoverBackground(), "approval-row-more");
    const std::vector<bool> ink = inkColumns(*more);
    // From the right: the arrow, then blank columns, then the title.
    int x = static_cast<int>(ink.size()) - 1;
    while (x >= 0 && !ink[static_cast<std::size_t>(x)]) --x;
    while (x >= 0 && ink[static_cast<std::size_t>(x)]) --x;
    int gap = 0;
    while (x >= 0 && !ink[static_cast<std::size_t>(x)]) --x, ++gap;
    ASSERT_GE(x, 0) << "one run of ink only: the arrow touches the title";
    // At least 4 points, in the image's pixels.
    const int ratio = static_cast<int>(test::grabOver(*more, Qt::white).devicePixelRatio());
    EXPECT_GE(gap, 4 * ratio) << "the arrow stands " << gap << " pixels from the title";
}

TEST_F(ApprovalQueueViews, BandSitsInTheStatusPopover) {
    auto r = test::request("a", ticker.in(42));
    store.items = std::vector<ApprovalItem>{test::item(r)};
    Popover shown(*this);
    StatusPopoverView& popover = shown.view;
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
    auto shortOne = test::request("a", ticker.in(300));
    shortOne.presentation = test::presentation("Force-push to main", "git push --force");
    shortOne.presentation->whereText = "Claude Code \u00B7 repo";
    shortOne.presentation->commandSpan = std::vector<std::int64_t>{4, 8};
    auto longOne = test::request("b", ticker.in(300));
    std::string command = "find . -name '*.tmp'";
    while (command.size() < 150) command += " -o -name '*.bak'";
    longOne.presentation = test::presentation("Clean up", command);
    store.items = std::vector<ApprovalItem>{test::item(shortOne), test::item(longOne)};
    Popover shown(*this);
    StatusPopoverView& popover = shown.view;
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

// The alpha of the widget's own drawing at a point (in its coordinates).
int alphaAt(QWidget& w, QPointF point) {
    const QImage image = viewkit::render::grab(w);
    const double ratio = image.devicePixelRatio();
    return qAlpha(image.pixel(static_cast<int>(point.x() * ratio), static_cast<int>(point.y() * ratio)));
}

TEST_F(ApprovalQueueViews, DetailPageWrapsItsLongTextsRoundsItsBoxesAndLetsItsValuesBeSelected) {
    const std::string title = "Run a shell command that removes the whole build folder and then rebuilds everything";
    const std::string why = "Matched deny rule destructive-commands: removing folders recursively needs a person";
    auto presented = test::request("p", ticker.in(30));
    presented.presentation = test::presentation(title, "rm -rf build");
    presented.presentation->why = why;
    presented.presentation->whereText = "~/project";
    presented.toolInputPretty = "{\n  \"command\": \"rm -rf build\"\n}";
    ApprovalStore s;
    s.canAllow = false;  // and no reason given
    ApprovalDetailView page(presented, s, calls.actions(), ticker);
    layOut(page, 320);
    test::saveOver(page, viewkit::Palette::popoverBackground(), "approval-detail-presented-long-texts");
    // The title and the why line wrap instead of being cut.
    for (const std::string& text : {title, why}) {
        viewkit::TextView* view = nullptr;
        for (auto* t : page.findChildren<viewkit::TextView*>())
            if (t->text() == QString::fromStdString(text)) view = t;
        ASSERT_NE(view, nullptr) << text;
        EXPECT_TRUE(view->wraps()) << text;
        EXPECT_EQ(view->shownText(), view->text()) << text;
        EXPECT_GT(view->height(), viewkit::TextMeasure::lineHeight(view->fontSpec()) * 1.5) << text;
    }
    // Field values can be selected; they are drawn as plain text.
    auto* value = page.findChild<viewkit::TextView*>("fieldValue");
    ASSERT_NE(value, nullptr);
    EXPECT_TRUE(value->selectable());
    // No deny-only reason: Allow has no tip at all.
    EXPECT_TRUE(test::button(page, "Allow")->toolTip().isEmpty());
    // The raw input's chevron turns as it opens and closes.
    auto* toggle = page.findChild<ApprovalLabelButton*>("rawInputToggle");
    ASSERT_NE(toggle, nullptr);
    EXPECT_EQ(toggle->symbol(), "chevron.right");
    toggle->click();
    EXPECT_EQ(toggle->symbol(), "chevron.down");
    toggle->click();
    EXPECT_EQ(toggle->symbol(), "chevron.right");

    s.denyOnlyReason = std::string("No TPM on this computer");
    QCoreApplication::processEvents();
    layOut(page, 320);
    ASSERT_NE(test::button(page, "Allow"), nullptr);
    EXPECT_TRUE(test::button(page, "Allow")->toolTip().contains("No TPM on this computer"));

    // The full-text box and the enriched card's ground are rounded: their corners stay clear.
    const auto rich = enrichedRequest("e", ticker.in(30));
    ApprovalDetailView enriched(rich, s, calls.actions(), ticker);
    layOut(enriched, 320);
    struct Rounded {
        const char* name;
        double radius;
    };
    for (const Rounded r : {Rounded{"cardGround", 14}, Rounded{"fullTextBox", 6}}) {
        auto* box = enriched.findChild<ApprovalRoundedBox*>(r.name);
        ASSERT_NE(box, nullptr) << r.name;
        EXPECT_EQ(box->radius(), r.radius) << r.name;
        const int inside = qAlpha(box->fill().rgba());
        EXPECT_LE(alphaAt(*box, {1, 1}), inside / 4) << r.name;
        EXPECT_NEAR(alphaAt(*box, {box->width() / 2.0, r.radius}), inside, 3) << r.name;
    }
}

TEST_F(ApprovalQueueViews, TheRuleTitleKeepsItsWidthAndThePlaceGivesWayFirst) {
    auto r = test::request("a", ticker.in(40));
    r.presentation = test::presentation("Run a command", "rm -rf build");
    r.presentation->whereText = "~/projects/customer-portal/services/billing/workers/nightly-reconciliation";
    r.presentation->why = "Matched deny rule. Rule: Destructive commands";
    store.items = std::vector<ApprovalItem>{test::item(r)};
    ApprovalQueueView view(store, calls.actions(), ticker);
    layOut(view, 312);
    auto* rule = view.findChild<viewkit::TextView*>("rule");
    auto* place = view.findChild<viewkit::TextView*>("place");
    ASSERT_NE(rule, nullptr);
    ASSERT_NE(place, nullptr);
    EXPECT_EQ(rule->shownText(), "Destructive commands");
    EXPECT_NE(place->shownText(), place->text());
    EXPECT_TRUE(place->shownText().contains(QChar(0x2026)));
    // With a short rule the place takes all the rest of the row.
    r.presentation->why = "Matched deny rule. Rule: rm";
    store.items = std::vector<ApprovalItem>{test::item(r)};
    QCoreApplication::processEvents();
    layOut(view, 312);
    place = view.findChild<viewkit::TextView*>("place");
    rule = view.findChild<viewkit::TextView*>("rule");
    EXPECT_EQ(rule->shownText(), "rm");
    const int row = place->parentWidget()->width();
    EXPECT_GE(place->width(), row - rule->width() - 24);
    // The verified seal of a section header is drawn at 9 points.
    auto* seal = view.findChild<ApprovalTierGlyph*>();
    ASSERT_NE(seal, nullptr);
    EXPECT_TRUE(seal->drawn());
    EXPECT_EQ(seal->sizeHint(), viewkit::SymbolView("checkmark.seal.fill", 9, viewkit::Weight::regular, Qt::black).sizeHint());
}

TEST_F(ApprovalQueueViews, ThePopoversHeightFollowsTheBandComingAndGoing) {
    Popover shown(*this);
    StatusPopoverView& popover = shown.view;
    viewkit::render::grab(popover);
    const int empty = popover.height();
    // Requests come and go without the poller publishing anything.
    store.items = std::vector<ApprovalItem>{test::item(test::request("a", ticker.in(42)))};
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
    EXPECT_GT(popover.height(), empty + 40);
    store.items = std::vector<ApprovalItem>{};
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
    EXPECT_EQ(popover.height(), empty);
}

// The popover on screen (offscreen) and the active window, as when the person has it open.
void showActive(QWidget& popover) {
    popover.setAttribute(Qt::WA_DontShowOnScreen, true);
    popover.show();
    QApplication::setActiveWindow(&popover);
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
}

// Lets queued rebuilds run and the layouts settle.
void pump() {
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
}

// A left click at the middle of the widget, as the window system sends it.
void clickOn(QWidget& w) {
    const QPointF at(w.width() / 2.0, w.height() / 2.0);
    QMouseEvent down(QEvent::MouseButtonPress, at, w.mapToGlobal(at), Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
    QMouseEvent up(QEvent::MouseButtonRelease, at, w.mapToGlobal(at), Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(&w, &down);
    QApplication::sendEvent(&w, &up);
}

// A key typed into the active window: it goes where the keyboard is, or nowhere.
void type(QWidget& window, int key, const QString& text = QString()) {
    QWidget* target = QApplication::focusWidget() ? QApplication::focusWidget() : &window;
    QKeyEvent down(QEvent::KeyPress, key, Qt::NoModifier, text);
    QKeyEvent up(QEvent::KeyRelease, key, Qt::NoModifier, text);
    QApplication::sendEvent(target, &down);
    QApplication::sendEvent(target, &up);
}

TEST_F(ApprovalQueueViews, AStoreChangeWhileANoteIsWrittenLeavesTheKeyboardAndCursorInTheNote) {
    const auto a = test::request("a", ticker.in(120));
    const auto b = test::request("b", ticker.in(120));
    store.guidanceEnabled = true;
    store.canAllow = true;
    store.items = std::vector<ApprovalItem>{test::item(a), test::item(b)};
    store.detail = a;
    Popover shown(*this);
    StatusPopoverView& popover = shown.view;
    showActive(popover);
    QAbstractButton* withNote = test::button(popover, "Deny with note…");
    ASSERT_NE(withNote, nullptr);
    clickOn(*withNote);
    pump();
    auto* field = popover.findChild<ApprovalNoteField*>();
    ASSERT_NE(field, nullptr);
    ASSERT_EQ(QApplication::focusWidget(), field);
    for (const char c : std::string("abc")) type(popover, Qt::Key_A + (c - 'a'), QString(QChar(c)));
    type(popover, Qt::Key_Left);  // the cursor goes back before "c"
    ApprovalDetailView* page = shown.view.findChild<ApprovalDetailView*>();
    ASSERT_NE(page, nullptr);
    ASSERT_EQ(page->guidance(), "abc");

    // Each change rebuilds the decision controls; the next key still lands in the note, where
    // the cursor was.
    struct Change {
        const char* what;
        std::function<void()> apply;
    };
    const Change changes[] = {
        {"another request decided",
         [&] {
             store.busy = std::set<std::string>{"b"};
             pump();
             store.items = std::vector<ApprovalItem>{test::item(a)};
             store.busy = std::set<std::string>{};
         }},
        {"Allow no longer possible",
         [&] {
             store.canAllow = false;
             store.denyOnlyReason = std::string("No TPM on this computer");
         }},
        {"Allow possible again",
         [&] {
             store.canAllow = true;
             store.denyOnlyReason = std::nullopt;
         }},
        {"guidance turned off and on by the daemon",
         [&] {
             store.guidanceEnabled = false;
             pump();
             store.guidanceEnabled = true;
         }},
        {"its own Deny & send failed",
         [&] {
             QAbstractButton* send = test::button(popover, "Deny & send");
             ASSERT_NE(send, nullptr);
             // Its title is shown as it is, with no key bound to "& s".
             EXPECT_TRUE(send->shortcut().isEmpty());
             // The page moved when the deny-only reason came and went: past its hold.
             ticker.advance(ApprovalDecisionHold::kSeconds);
             clickOn(*send);
             ASSERT_FALSE(calls.log.empty());
             EXPECT_EQ(calls.log.back(), "deny a");
             store.busy = std::set<std::string>{"a"};
             pump();
             store.busy = std::set<std::string>{};
             store.notice = std::string("Velko is not connected; nothing was decided.");
         }},
    };
    QString expected = "ab";
    char next = 'd';
    for (const Change& change : changes) {
        change.apply();
        pump();
        ASSERT_EQ(shown.view.findChild<ApprovalDetailView*>(), page) << change.what;
        type(popover, Qt::Key_A + (next - 'a'), QString(QChar(next)));
        expected += QChar(next);
        EXPECT_EQ(page->guidance().toStdString(), (expected + "c").toStdString()) << change.what;
        EXPECT_EQ(QApplication::focusWidget(), field) << change.what;
        ++next;
    }
    viewkit::render::savePng(viewkit::render::grab(popover), "popover-detail-note-after-changes");
}

// A notice's Dismiss holds the keyboard while the store changes around it (another request
// arrives, one expires, the notice itself is replaced, a row's request turns busy): the notice
// keeps its box and its Dismiss, so the keyboard stays there; once the notice goes, the keyboard
// waits on the page. No Space ever lands on Allow or Deny. The same with the queue's rows in
// place of the detail page.
TEST_F(ApprovalQueueViews, AStoreChangeNeverHandsTheKeyboardOfTheNoticeToADecidingControl) {
    struct Change {
        const char* what;
        std::function<void(ApprovalStore&, test::ManualTicker&)> apply;
    };
    const Change changes[] = {
        {"another request arrives",
         [](ApprovalStore& s, test::ManualTicker& t) {
             auto items = *s.items;
             items.push_back(test::item(test::request("c", t.in(90))));
             s.items = items;
         }},
        {"a request expires",
         [](ApprovalStore& s, test::ManualTicker&) {
             auto items = *s.items;
             items.pop_back();
             s.items = items;
         }},
        {"a new notice",
         [](ApprovalStore& s, test::ManualTicker&) {
             s.notice = std::string("Velko is not connected; nothing was decided.");
         }},
        {"a request turns busy", [](ApprovalStore& s, test::ManualTicker&) { s.busy = std::set<std::string>{"b"}; }},
    };
    for (const bool withDetail : {true, false}) {
        SCOPED_TRACE(withDetail ? "detail page" : "queue rows");
        const auto a = test::request("a", ticker.in(120));
        store.guidanceEnabled = false;
        store.canAllow = true;
        store.busy = std::set<std::string>{};
        store.items = std::vector<ApprovalItem>{test::item(a), test::item(test::request("b", ticker.in(120)))};
        store.detail = withDetail ? std::optional(a) : std::nullopt;
        store.notice = std::string("Allow cancelled. The request is still waiting.");
        calls.log.clear();
        Popover shown(*this);
        StatusPopoverView& popover = shown.view;
        showActive(popover);
        QAbstractButton* dismiss = test::button(popover, "Dismiss");
        ASSERT_NE(dismiss, nullptr);
        dismiss->setFocus(Qt::TabFocusReason);
        ASSERT_EQ(QApplication::focusWidget(), dismiss);
        const auto focusName = [] {
            QWidget* f = QApplication::focusWidget();
            return f ? (f->accessibleName().isEmpty() ? QString(f->metaObject()->className()) : f->accessibleName())
                           .toStdString()
                     : std::string("nothing");
        };
        for (const Change& change : changes) {
            change.apply(store, ticker);
            pump();
            EXPECT_EQ(QApplication::focusWidget(), dismiss) << change.what << ": the keyboard is on " << focusName();
        }
        EXPECT_TRUE(shows(popover, "Velko is not connected; nothing was decided.")) << "the notice's text in place";
        viewkit::render::savePng(viewkit::render::grab(popover),
                                 withDetail ? "popover-notice-kept-detail" : "popover-notice-kept-rows");
        // A scroll bar, when the page needs one, keeps the texts' margin: none ends beside it.
        if (auto* scroll = popover.findChild<QScrollArea*>(); scroll && scroll->verticalScrollBar()->isVisible()) {
            const int edge = scroll->viewport()->width();
            for (const auto& t : viewkit::render::texts(*scroll->widget())) {
                if (!t.visible || t.text.isEmpty()) continue;
                EXPECT_LE(t.geometry.right() + 1, edge - 8) << t.text.toStdString() << " ends at the scroll bar";
            }
        }
        // Space on Dismiss dismisses; the keyboard then waits on the page, and the next Space,
        // and one after another request arrives, press nothing.
        type(popover, Qt::Key_Space, " ");
        pump();
        EXPECT_FALSE(*store.notice);
        QWidget* f = QApplication::focusWidget();
        EXPECT_FALSE(qobject_cast<QAbstractButton*>(f)) << "the keyboard is on " << focusName();
        type(popover, Qt::Key_Space, " ");
        changes[0].apply(store, ticker);
        pump();
        EXPECT_FALSE(qobject_cast<QAbstractButton*>(QApplication::focusWidget()))
            << "the keyboard is on " << focusName();
        type(popover, Qt::Key_Space, " ");
        pump();
        EXPECT_EQ(calls.log, std::vector<std::string>{}) << "a Space decided";
    }
}

// In the real popover: the row above leaves and the next row moves up into its place under the
// pointer; a click on its Deny right after, or a Space on it, decides nothing while the rows are
// held (their actions drawn at 45 %); after the hold the same click denies the request shown. A
// request that comes, and the detail page that takes the rows' place, are held the same way; a
// change that moves nothing (a request turning busy) is not.
TEST_F(ApprovalQueueViews, AClickOnARowThatJustMovedUnderThePointerDecidesNothing) {
    store.guidanceEnabled = false;
    store.canAllow = true;
    store.busy = std::set<std::string>{};
    store.items = std::vector<ApprovalItem>{test::item(test::request("a", ticker.in(60))),
                                            test::item(test::request("b", ticker.in(120)))};
    Popover shown(*this);
    StatusPopoverView& popover = shown.view;
    showActive(popover);
    auto* queue = popover.findChild<ApprovalQueueView*>();
    ASSERT_NE(queue, nullptr);
    EXPECT_FALSE(queue->holding()) << "the first layout is not held";
    const auto denyOf = [&](const std::string& id) -> QAbstractButton* {
        auto* row = popover.findChild<QWidget*>(QString::fromStdString("row:" + id));
        return row && row->isVisible() ? test::button(*row, "Deny") : nullptr;
    };
    const auto actionsOpacity = [&](const std::string& id) {
        auto* row = popover.findChild<QWidget*>(QString::fromStdString("row:" + id));
        auto* fade =
            row ? qobject_cast<QGraphicsOpacityEffect*>(row->findChild<QWidget*>("rowActions")->graphicsEffect())
                : nullptr;
        return fade ? fade->opacity() : 1.0;
    };
    ASSERT_NE(denyOf("a"), nullptr);
    const QPoint aAt = denyOf("a")->mapTo(&popover, QPoint(0, 0));

    store.items = std::vector<ApprovalItem>{test::item(test::request("b", ticker.in(120)))};
    pump();
    QAbstractButton* deny = denyOf("b");
    ASSERT_NE(deny, nullptr);
    EXPECT_EQ(deny->mapTo(&popover, QPoint(0, 0)), aAt) << "b's row moved into a's place";
    ASSERT_TRUE(queue->holding());
    EXPECT_DOUBLE_EQ(actionsOpacity("b"), 0.45);
    viewkit::render::savePng(viewkit::render::grab(popover), "popover-rows-held");
    clickOn(*deny);
    deny->setFocus(Qt::TabFocusReason);
    type(popover, Qt::Key_Space, " ");
    EXPECT_EQ(calls.log, std::vector<std::string>{}) << "a click meant for a decided b";

    ticker.advance(ApprovalDecisionHold::kSeconds);
    pump();
    EXPECT_FALSE(queue->holding());
    EXPECT_DOUBLE_EQ(actionsOpacity("b"), 1.0);
    clickOn(*denyOf("b"));
    EXPECT_EQ(calls.log, std::vector<std::string>{"deny b"});
    calls.log.clear();

    // Busy moves nothing: not held.
    store.busy = std::set<std::string>{"b"};
    pump();
    EXPECT_FALSE(queue->holding());
    store.busy = std::set<std::string>{};
    pump();
    EXPECT_FALSE(queue->holding());
    // The detail page in the rows' place (Review's answer): its decisions are held too.
    store.detail = test::request("b", ticker.in(120));
    pump();
    EXPECT_TRUE(queue->holding());
    QAbstractButton* detailDeny = test::button(*queue->detailView(), "Deny");
    ASSERT_NE(detailDeny, nullptr);
    clickOn(*detailDeny);
    EXPECT_EQ(calls.log, std::vector<std::string>{});
    ticker.advance(ApprovalDecisionHold::kSeconds);
    pump();
    clickOn(*test::button(*queue->detailView(), "Deny"));
    EXPECT_EQ(calls.log, std::vector<std::string>{"deny b"});
}

// A control pressed from the keyboard that leaves with no enabled control of its name to take
// its place (Cancel closes the editor; Deny turns busy) leaves the keyboard on the page itself:
// the next Space presses nothing, wherever Qt's chain of controls would have gone on.
TEST_F(ApprovalQueueViews, TheKeyboardOfARetiredControlStaysOnThePageAndPressesNothing) {
    struct Case {
        const char* what;
        bool openEditor;
        const char* control;
        std::vector<std::string> calls;  // what the first Space does
        bool busyAfter;
    };
    const Case cases[] = {
        {"Cancel, pressed from the keyboard", true, "Cancel", {}, false},
        {"Deny, pressed from the keyboard, once the request is busy", false, "Deny", {"deny a"}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto a = test::request("a", ticker.in(120));
        store.guidanceEnabled = true;
        store.canAllow = true;
        store.busy = std::set<std::string>{};
        store.items = std::vector<ApprovalItem>{test::item(a), test::item(test::request("b", ticker.in(120)))};
        store.detail = a;
        calls.log.clear();
        Popover shown(*this);
        StatusPopoverView& popover = shown.view;
        showActive(popover);
        ApprovalDetailView* page = popover.findChild<ApprovalDetailView*>();
        ASSERT_NE(page, nullptr);
        if (c.openEditor) {
            clickOn(*test::button(popover, "Deny with note…"));
            pump();
        }
        QAbstractButton* control = test::button(*page, c.control);
        ASSERT_NE(control, nullptr);
        control->setFocus(Qt::TabFocusReason);
        type(popover, Qt::Key_Space, " ");
        EXPECT_EQ(calls.log, c.calls);
        if (c.busyAfter) store.busy = std::set<std::string>{"a"};
        pump();
        EXPECT_EQ(QApplication::focusWidget(), page)
            << (QApplication::focusWidget() ? QApplication::focusWidget()->metaObject()->className() : "nothing")
            << " " << (QApplication::focusWidget() ? QApplication::focusWidget()->accessibleName().toStdString() : "");
        type(popover, Qt::Key_Space, " ");
        pump();
        EXPECT_EQ(calls.log, c.calls) << "the next Space pressed a control";
        EXPECT_EQ(popover.findChild<ApprovalDetailView*>(), page);
        EXPECT_EQ(page->writingGuidance(), false);
    }
}

// Whether the image holds dark ink (text on the light popover) inside the rectangle.
bool darkInk(const QImage& image, const QRect& area) {
    const QRect inside = area.intersected(image.rect());
    for (int y = inside.top(); y <= inside.bottom(); ++y)
        for (int x = inside.left(); x <= inside.right(); ++x)
            if (qGray(image.pixel(x, y)) < 128) return true;
    return false;
}

TEST_F(ApprovalQueueViews, DetailFieldValuesWrapInsideThePopoverAndStaySelectable) {
    // A folder named by a hash, a long rule with spaces: the legacy page shows both whole.
    const QString hash =
        QString("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855").repeated(4).left(200);
    const std::string rule =
        "destructive commands that remove whole folders recursively need a person at the computer to look first";
    auto r = test::request("h", ticker.in(60));
    r.cwd = "/home/dev/cache/" + hash.toStdString();
    r.rule = rule;
    store.items = std::vector<ApprovalItem>{test::item(r)};
    store.detail = r;
    Popover shown(*this);
    StatusPopoverView& popover = shown.view;
    showActive(popover);
    const QImage whole = viewkit::render::grab(popover);
    viewkit::render::savePng(whole, "popover-detail-long-values");
    auto* page = popover.findChild<ApprovalDetailView*>();
    ASSERT_NE(page, nullptr);

    struct Case {
        QString value;
        bool spaces;
    };
    for (const Case& c : {Case{QString::fromStdString(r.cwd), false}, Case{QString::fromStdString(rule), true}}) {
        viewkit::TextView* value = nullptr;
        for (auto* t : page->findChildren<viewkit::TextView*>("fieldValue"))
            if (t->text() == c.value) value = t;
        ASSERT_NE(value, nullptr) << c.value.toStdString();
        // Wholly inside the page's orange outline and the popover, every character on a line.
        const QRect onPage(value->mapTo(page, QPoint(0, 0)), value->size());
        EXPECT_TRUE(QRect(QPoint(0, 0), page->size()).adjusted(8, 8, -8, -8).contains(onPage)) << c.value.toStdString();
        EXPECT_LE(value->mapTo(&popover, QPoint(value->width(), 0)).x(), popover.width());
        // At least as many lines as the text's width needs at the value's width.
        const double needed =
            std::ceil(viewkit::TextMeasure::naturalWidth(c.value, value->fontSpec()) / value->width());
        EXPECT_GE(value->height(), needed * viewkit::TextMeasure::lineHeight(value->fontSpec()) - 1);
        const QStringList lines = value->shownLines();
        EXPECT_GT(lines.size(), 1);
        EXPECT_EQ(lines.join(QString()), c.value);
        EXPECT_GE(value->height(), lines.size() * viewkit::TextMeasure::lineHeight(value->fontSpec()) - 1);
        for (int i = 0; i < lines.size(); ++i) {
            EXPECT_LE(viewkit::TextMeasure::naturalWidth(lines[i].trimmed(), value->fontSpec()), value->width() + 0.5);
            // Texts with spaces still break at them.
            if (c.spaces && i + 1 < lines.size()) {
                EXPECT_TRUE(lines[i].endsWith(' ')) << lines[i].toStdString();
            }
        }
        // The last line is drawn too, inside the value (the image is in device pixels).
        const double line = viewkit::TextMeasure::lineHeight(value->fontSpec());
        const QRectF lastLine(QPointF(value->mapTo(&popover, QPoint(0, value->height()))) - QPointF(0, line),
                              QSizeF(value->width(), line));
        const double ratio = whole.devicePixelRatio();
        EXPECT_TRUE(darkInk(whole, QRectF(lastLine.topLeft() * ratio, lastLine.size() * ratio).toAlignedRect()))
            << c.value.toStdString();

        // Selected with the mouse from its first character past its last, and copied.
        value->setFocus();
        const QPointF from(0.5, 1), to(value->width() - 0.5, value->height() + 4.0);
        QMouseEvent down(QEvent::MouseButtonPress, from, value->mapToGlobal(from), Qt::LeftButton, Qt::LeftButton,
                         Qt::NoModifier);
        QMouseEvent move(QEvent::MouseMove, to, value->mapToGlobal(to), Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
        QMouseEvent up(QEvent::MouseButtonRelease, to, value->mapToGlobal(to), Qt::LeftButton, Qt::NoButton,
                       Qt::NoModifier);
        QApplication::sendEvent(value, &down);
        QApplication::sendEvent(value, &move);
        QApplication::sendEvent(value, &up);
        QGuiApplication::clipboard()->clear();
        QKeyEvent copy(QEvent::KeyPress, Qt::Key_C, Qt::ControlModifier);
        QApplication::sendEvent(QApplication::focusWidget(), &copy);
        EXPECT_EQ(QGuiApplication::clipboard()->text(), c.value);
    }
}

TEST_F(ApprovalQueueViews, TheDetailNoteGrowsFromTwoToFourLinesAndStaysOwnedByItsPage) {
    auto r = test::request("n", ticker.in(40));
    ApprovalStore s;
    s.guidanceEnabled = true;
    QPointer<ApprovalNoteField> field;
    {
        ApprovalDetailView page(r, s, calls.actions(), ticker);
        layOut(page, 320);
        test::button(page, "Deny with note\u2026")->click();
        layOut(page, 320);
        field = page.findChild<ApprovalNoteField*>();
        ASSERT_NE(field, nullptr);
        EXPECT_EQ(field->shownLines(), 2);
        const int two = field->height();
        field->setPlainText("one\ntwo\nthree");
        EXPECT_EQ(field->shownLines(), 3);
        EXPECT_GT(field->height(), two);
        field->setPlainText("1\n2\n3\n4\n5\n6\n7");
        EXPECT_EQ(field->shownLines(), 4);
        test::button(page, "Cancel")->click();
        // Put away with its text, still the page's.
        EXPECT_FALSE(field->isVisibleTo(&page));
        EXPECT_EQ(field->parent(), &page);
    }
    EXPECT_TRUE(field.isNull());
}

}  // namespace
}  // namespace velko::agent
