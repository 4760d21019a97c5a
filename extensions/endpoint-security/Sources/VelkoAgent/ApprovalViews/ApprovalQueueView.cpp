// The approvals block of the status popover and its band.
#include "ApprovalViews/ApprovalQueueView.hpp"

#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QMenu>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

#include "ApprovalViews/ApprovalViewBinding.hpp"

namespace velko::agent {

using viewkit::Weight;
using viewkit::Palette::secondaryLabel;
using namespace ApprovalViewText;

ApprovalQueueView::ApprovalQueueView(ApprovalStore& store, ApprovalViewActions actions, ApprovalTicker& ticker,
                                     QWidget* parent)
    : QWidget(parent), store_(store), actions_(std::move(actions)), ticker_(ticker) {
    setAttribute(Qt::WA_TranslucentBackground);
    column_ = new QVBoxLayout(this);
    column_->setContentsMargins(0, 0, 0, 0);
    column_->setSpacing(8);
    hold_ = new ApprovalDecisionHold(ticker_, this, [this] { showHold(); });
    rebuild();
    observation_ = std::make_unique<viewkit::Observation>(this, [this] { rebuild(); });
    observation_->on(store_.items)
        .on(store_.detail)
        .on(store_.notice)
        .on(store_.denyOnlyReason)
        .on(store_.busy)
        .on(store_.guidanceEnabled);
}

bool ApprovalQueueView::holding() const { return hold_->holding(); }

void ApprovalQueueView::showHold() {
    // The rows' actions and the detail page's decisions, at 45 % while held.
    const bool held = hold_->holding();
    std::vector<QWidget*> controls;
    for (auto* w : findChildren<QWidget*>(QStringLiteral("rowActions"))) controls.push_back(w);
    if (detail_)
        if (auto* decisions = detail_->findChild<QWidget*>(QStringLiteral("decisions"))) controls.push_back(decisions);
    for (QWidget* w : controls) {
        auto* fade = qobject_cast<QGraphicsOpacityEffect*>(w->graphicsEffect());
        if (held && !fade) {
            fade = new QGraphicsOpacityEffect(w);
            fade->setOpacity(0.45);
            w->setGraphicsEffect(fade);
        } else if (!held && fade) {
            w->setGraphicsEffect(nullptr);  // deletes it
        }
    }
}

void ApprovalQueueView::refresh() {
    observation_->flush();
    rebuild();
}

std::optional<double> ApprovalQueueView::windowLeft(const ApprovalItem& item, ApprovalTimePoint now) {
    if (!item.windowMS || *item.windowMS < 1) return std::nullopt;
    const double window = static_cast<double>(*item.windowMS) / 1000.0;
    const double left = (item.expiresAt - now).count();
    if (!std::isfinite(left)) return 0.0;
    return std::clamp(left, 0.0, window) / window;
}

QWidget* ApprovalQueueView::header() {
    auto* w = new QWidget;
    w->setObjectName("approvalsHeader");
    // One line high, whatever height the popover has to spare.
    w->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    auto* h = new QHBoxLayout(w);
    h->setContentsMargins(0, 0, 0, 0);
    auto* title = new viewkit::TextView(QStringLiteral("APPROVALS"), sys(9, Weight::semibold), secondaryLabel());
    title->setTracking(0.6);
    h->addWidget(title);
    h->addStretch(1);
    if (!store_.items->empty()) {
        h->addWidget(new viewkit::TextView(QString::number(store_.items->size()) + QStringLiteral(" waiting"),
                                           sys(10, Weight::medium), viewkit::Palette::orange()));
    }
    return w;
}

QWidget* ApprovalQueueView::noticeBox(const std::string& notice) {
    auto* box = new ApprovalRoundedBox(6, QColor(Qt::transparent), viewkit::Palette::withOpacity(viewkit::Palette::gray(), 0.1));
    box->setObjectName("noticeBox");
    auto* h = new QHBoxLayout(box);
    h->setContentsMargins(8, 8, 8, 8);
    h->setSpacing(6);
    h->addWidget(new viewkit::SymbolView("info.circle", 10, Weight::regular, viewkit::Palette::label()), 0,
                 Qt::AlignTop);
    noticeText_ = wrappedText(q(notice), sys(11), viewkit::Palette::label());
    noticeText_->setObjectName("noticeText");
    h->addWidget(noticeText_, 1);
    auto* dismiss = new ApprovalLabelButton(QString(), "xmark", sys(9), viewkit::Palette::label());
    dismiss->setAccessibleName(QStringLiteral("Dismiss"));
    connect(dismiss, &QAbstractButton::clicked, this, [this] { store_.notice = std::nullopt; });
    h->addWidget(dismiss, 0, Qt::AlignTop);
    return box;
}

QWidget* ApprovalQueueView::sectionHeader(const ApprovalQueueSection& section) {
    auto* w = new QWidget;
    w->setObjectName(q("section:" + section.label));
    w->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    auto* h = new QHBoxLayout(w);
    h->setContentsMargins(0, 0, 0, 0);
    h->setSpacing(4);
    h->addWidget(oneLineText(q(section.label), sys(10, Weight::semibold), secondaryLabel()), 1);
    if (section.verified) h->addWidget(new ApprovalTierGlyph(std::string("verified"), secondaryLabel(), 9));
    return w;
}

QWidget* ApprovalQueueView::row(const ApprovalItem& item) {
    const bool busy = store_.busy->count(item.id) > 0;
    const ApprovalQueueRow texts(item);
    auto* box = new ApprovalRoundedBox(8, viewkit::Palette::withOpacity(viewkit::Palette::orange(), 0.35), QColor(Qt::transparent));
    box->setObjectName(q("row:" + item.id));
    auto* column = new QVBoxLayout(box);
    column->setContentsMargins(8, 8, 8, 8);
    column->setSpacing(4);

    // Command line.
    auto* command = new QWidget;
    auto* c = new QHBoxLayout(command);
    c->setContentsMargins(0, 0, 0, 0);
    c->setSpacing(6);
    if (texts.badge) {
        const std::optional<std::string> verb = item.presentation && !item.presentation->badgeClass.empty()
                                                    ? std::optional(item.presentation->badgeClass)
                                                    : std::nullopt;
        c->addWidget(new ApprovalBadgePill(*texts.badge, verb));
    } else {
        c->addWidget(new viewkit::SymbolView(item.retry ? "arrow.clockwise.circle" : "hand.raised.fill", 10,
                                             Weight::regular, viewkit::Palette::orange()));
    }
    auto* text =
        new ApprovalRichText(ApprovalPromptCard::attributedCommand(texts.command, texts.commandSpan),
                             mono(11), viewkit::Palette::label());
    text->setLineLimit(1);
    text->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    c->addWidget(text, 1);
    c->addSpacing(4);
    c->addWidget(new ApprovalCountdown(item.expiresAt, ticker_));
    column->addWidget(command);

    // Place and rule.
    auto* place = new QWidget;
    auto* p = new QHBoxLayout(place);
    p->setContentsMargins(0, 0, 0, 0);
    p->setSpacing(4);
    std::string where = texts.whereText;
    if (where.empty())
        where = item.presentation ? item.presentation->agent.label : ApprovalCopy::harnessName(item.harness);
    // The rule title has its whole width first; the place takes what is left and gives way first.
    auto* placeText = oneLineText(q(where), sys(10), secondaryLabel(), Qt::ElideMiddle);
    placeText->setObjectName("place");
    p->addWidget(placeText, 1);
    if (!texts.ruleTitle.empty()) {
        p->addWidget(new viewkit::TextView(QStringLiteral("\u00B7"), sys(10), secondaryLabel()));
        auto* rule = oneLineText(q(texts.ruleTitle), sys(10), secondaryLabel());
        rule->setObjectName("rule");
        rule->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
        p->addWidget(rule);
    }
    column->addWidget(place);

    if (auto left = windowLeft(item, ticker_.now())) {
        auto* bar = new QProgressBar;
        bar->setObjectName("windowBar");
        bar->setRange(0, 1000);
        bar->setValue(static_cast<int>(std::lround(*left * 1000.0)));
        bar->setTextVisible(false);
        bar->setFixedHeight(4);
        column->addWidget(bar);
    }

    // Actions.
    auto* actions = new QWidget;
    actions->setObjectName("rowActions");
    auto* a = new QHBoxLayout(actions);
    a->setContentsMargins(0, 0, 0, 0);
    a->setSpacing(6);
    const std::string id = item.id;
    auto* review = approvalSmallButton(QStringLiteral("Review"));
    connect(review, &QPushButton::clicked, this, [this, id] { actions_.review(id); });
    auto* deny = approvalSmallButton(QStringLiteral("Deny"));
    connect(deny, &QPushButton::clicked, this, [this, id] { actions_.denyCall(id, std::nullopt); });
    // A push button with a menu keeps room for the menu's arrow beside its title (a tool button
    // draws the arrow over the title's end); a press opens the menu.
    auto* more = approvalSmallButton(QStringLiteral("More"));
    more->setObjectName("more");
    auto* menu = new QMenu(more);
    if (texts.offersNote && *store_.guidanceEnabled) {
        menu->addAction(QStringLiteral("Deny with note\u2026"), this, [this, id] { actions_.review(id); });
    }
    menu->addAction(QStringLiteral("Deny all from this session"), this, [this, id] { actions_.denySession(id); });
    more->setMenu(menu);
    a->addWidget(review);
    a->addWidget(deny);
    a->addStretch(1);
    a->addWidget(more);
    actions->setEnabled(!busy);
    column->addWidget(actions);
    return box;
}

void ApprovalQueueView::rebuild() {
    const auto& detail = *store_.detail;
    // The detail page stays while it shows the same request, keeping the note being written.
    ApprovalDetailView* keep = detail && detail_ && detail_->request() == *detail ? detail_ : nullptr;
    QWidget* keepNotice = *store_.notice ? noticeBox_ : nullptr;
    // The window's focus widget, also while the popover is not the active window. A focus inside
    // a widget about to go comes to the page first: hidden with the focus, the widget would hand
    // it on to the next control in the chain, which may decide a request.
    QWidget* focus = window()->focusWidget();
    for (int i = 0; focus && i < column_->count(); ++i) {
        QWidget* w = column_->itemAt(i)->widget();
        if (w && w != keep && w != keepNotice && (w == focus || w->isAncestorOf(focus))) {
            if (keep)
                keep->setFocus(Qt::OtherFocusReason);
            else
                setFocus(Qt::OtherFocusReason);
            break;
        }
    }
    while (auto* item = column_->takeAt(0)) {
        if (auto* w = item->widget(); w && w != keep && w != keepNotice) {
            w->hide();
            w->deleteLater();
        }
        delete item;
    }
    detail_ = keep;
    noticeBox_ = keepNotice;
    if (!noticeBox_) noticeText_ = nullptr;
    column_->addWidget(header());
    if (*store_.notice) {
        if (noticeBox_) {
            if (const QString text = q(**store_.notice); noticeText_->text() != text) noticeText_->setText(text);
        } else {
            noticeBox_ = noticeBox(**store_.notice);
            hold_->exempt(noticeBox_);
        }
        column_->addWidget(noticeBox_);
    }
    if (*store_.denyOnlyReason && !store_.items->empty()) {
        column_->addWidget(wrappedText(q(**store_.denyOnlyReason), sys(10), secondaryLabel()));
    }
    std::vector<std::string> laidOut;
    if (*store_.notice) laidOut.emplace_back("notice");
    if (*store_.denyOnlyReason && !store_.items->empty()) laidOut.emplace_back("denyOnly");
    if (detail) {
        if (!detail_) detail_ = new ApprovalDetailView(*detail, store_, actions_, ticker_);
        column_->addWidget(detail_);
        laidOut.push_back("detail:" + detail->id);
    } else {
        for (const auto& section : ApprovalQueueGrouping::sections(*store_.items)) {
            column_->addWidget(sectionHeader(section));
            laidOut.push_back("section:" + section.key);
            for (const auto& item : section.items) {
                column_->addWidget(row(item));
                laidOut.push_back("row:" + item.id);
            }
        }
    }
    // Something came, went or moved: what is under the pointer now may not be what the person
    // aimed at.
    if (built_ && laidOut != laidOut_) hold_->start();
    laidOut_ = std::move(laidOut);
    built_ = true;
    showHold();
}

ApprovalBand::ApprovalBand(ApprovalStore& store, ApprovalCoordinator& coordinator, ApprovalTicker& ticker,
                           QWidget* parent)
    : ApprovalBand(store, bindApprovalViewActions(coordinator), ticker, parent) {}

ApprovalBand::ApprovalBand(ApprovalStore& store, ApprovalViewActions actions, ApprovalTicker& ticker, QWidget* parent)
    : QWidget(parent), store_(store), actions_(std::move(actions)), ticker_(ticker) {
    setAttribute(Qt::WA_TranslucentBackground);
    column_ = new QVBoxLayout(this);
    column_->setContentsMargins(0, 0, 0, 0);
    refresh();
    observation_ = std::make_unique<viewkit::Observation>(this, [this] { refresh(); });
    observation_->on(store_.items).on(store_.detail).on(store_.notice);
}

bool ApprovalBand::hasContent(const ApprovalStore& store) {
    return !store.items->empty() || store.detail->has_value() || store.notice->has_value();
}

void ApprovalBand::refresh() {
    if (hasContent(store_)) {
        if (!queue_) {
            queue_ = new ApprovalQueueView(store_, actions_, ticker_);
            column_->addWidget(queue_);
        }
        setVisible(true);
    } else {
        if (queue_) {
            queue_->hide();
            queue_->deleteLater();
            queue_ = nullptr;
        }
        // Nothing to show takes no space.
        setVisible(false);
    }
    updateGeometry();
}

}  // namespace velko::agent
