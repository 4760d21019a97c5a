// The approval page of the notch panel.
#include "ApprovalViews/NotchApprovalView.hpp"

#include <QEvent>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QPainter>
#include <QPlainTextEdit>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace velko::agent {

using viewkit::Design;
using viewkit::FontSpec;
using viewkit::Weight;

namespace {

using ApprovalViewText::q;
using ApprovalViewText::sys;

// The slide between the two pages.
const viewkit::Spring kSlide{0.38, 0.9};

QWidget* plain() {
    auto* w = new QWidget;
    w->setAttribute(Qt::WA_TranslucentBackground);
    return w;
}

QHBoxLayout* row(QWidget* owner, int spacing) {
    auto* h = new QHBoxLayout(owner);
    h->setContentsMargins(0, 0, 0, 0);
    h->setSpacing(spacing);
    return h;
}

// The note without white space and newlines at both ends.
std::string trimmed(const QString& note) { return note.trimmed().toStdString(); }

// A rounded field frame: translucent fill and a border that says over-limit or focus.
class NoteFrame : public QWidget {
public:
    using QWidget::QWidget;
    QColor border;

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing, true);
        const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
        p.setPen(Qt::NoPen);
        p.setBrush(QColor::fromRgbF(1, 1, 1, 0.07f));
        p.drawRoundedRect(r, 14, 14);
        p.setPen(QPen(border, 1.0));
        p.setBrush(Qt::NoBrush);
        p.drawRoundedRect(r, 14, 14);
    }
};

// A capsule behind the countdown.
class Capsule : public QWidget {
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing, true);
        p.setPen(Qt::NoPen);
        p.setBrush(QColor::fromRgbF(1, 1, 1, 0.08f));
        const QRectF r = QRectF(rect());
        p.drawRoundedRect(r, r.height() / 2, r.height() / 2);
    }
};

// The raised hand in its accent circle.
class HandMark : public QWidget {
public:
    HandMark() { setFixedSize(30, 30); }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing, true);
        p.setPen(Qt::NoPen);
        p.setBrush(viewkit::Palette::withOpacity(NotchApprovalView::accent(), 0.16));
        p.drawEllipse(QRectF(rect()));
        viewkit::Symbols::draw(p, "hand.raised.fill", QRectF(rect()).center(), 13, Weight::semibold,
                               NotchApprovalView::accent());
    }
};

}  // namespace

namespace notchapproval {

// MARK: Pill

QColor Pill::Style::fill() const {
    switch (kind) {
        case Kind::primary: return colour;
        case Kind::neutral: return QColor::fromRgbF(1, 1, 1, 0.12f);
        case Kind::danger: return QColor::fromRgbF(0.86f, 0.18f, 0.16f, 1.0f);
    }
    return colour;
}

Pill::Pill(const QString& title, const std::string& icon, Style style, bool enabled, std::function<void()> action,
           viewkit::FrameClock& clock, QWidget* parent)
    : QAbstractButton(parent), icon_(icon), style_(style), scale_(clock, 1.0) {
    viewkit::setTitle(*this, title);
    setAccessibleName(title);
    setPillEnabled(enabled);
    setFocusPolicy(Qt::StrongFocus);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setAttribute(Qt::WA_TranslucentBackground);
    repaint_ = scale_.onChange([this] { update(); });
    const viewkit::Spring press{0.25, 0.7};
    connect(this, &QAbstractButton::pressed, this, [this, press] { scale_.set(0.96, press); });
    connect(this, &QAbstractButton::released, this, [this, press] { scale_.set(1.0, press); });
    connect(this, &QAbstractButton::clicked, this, [action = std::move(action)] {
        if (action) action();
    });
}

void Pill::setPillEnabled(bool enabled) {
    enabled_ = enabled;
    setEnabled(enabled);
    update();
}

QSize Pill::sizeHint() const {
    const double title = viewkit::TextMeasure::naturalWidth(text(), sys(14, Weight::semibold));
    return {static_cast<int>(std::ceil(title + viewkit::Symbols::boxSize(12) + 7 + 32)), kHeight};
}

void Pill::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing, true);
    p.setRenderHint(QPainter::TextAntialiasing, true);
    p.setOpacity(drawnOpacity());
    const QRectF r = QRectF(rect());
    const double s = scale_.value();
    p.translate(r.center());
    p.scale(s, s);
    p.translate(-r.center());
    p.setPen(Qt::NoPen);
    p.setBrush(style_.fill());
    p.drawRoundedRect(r, r.height() / 2, r.height() / 2);
    const QFont font = viewkit::Fonts::font(sys(14, Weight::semibold));
    const double titleW = viewkit::TextMeasure::naturalWidth(text(), sys(14, Weight::semibold));
    const double box = viewkit::Symbols::boxSize(12);
    const double total = box + 7 + titleW;
    const double x = r.center().x() - total / 2;
    viewkit::Symbols::draw(p, icon_, QPointF(x + box / 2, r.center().y()), 12, Weight::bold, Qt::white);
    QFontMetricsF m(font);
    p.setFont(font);
    p.setPen(Qt::white);
    p.drawText(QPointF(x + box + 7, r.center().y() - (m.ascent() + m.descent()) / 2 + m.ascent()), text());
}

// MARK: TwoPage

TwoPage::TwoPage(QWidget* first, QWidget* second, int width, viewkit::FrameClock& clock, QWidget* parent)
    : QWidget(parent), first_(first), secondPage_(second), width_(std::max(width, 1)), offset_(clock, 0.0) {
    first_->setParent(this);
    secondPage_->setParent(this);
    setAttribute(Qt::WA_TranslucentBackground);
    QSizePolicy policy(QSizePolicy::Fixed, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
    setFixedWidth(width_);
    secondPage_->setEnabled(false);
    moved_ = offset_.onChange([this] { place(); });
}

void TwoPage::setShowSecond(bool second, std::optional<viewkit::Animation> animation) {
    second_ = second;
    QWidget* showing = second ? secondPage_ : first_;
    QWidget* leaving = second ? first_ : secondPage_;
    // A disabled page's focused control would hand the keyboard to the next one in the chain,
    // wherever that is: it comes to the container instead.
    if (QWidget* focus = window()->focusWidget(); focus && leaving->isAncestorOf(focus)) setFocus(Qt::OtherFocusReason);
    showing->setEnabled(true);
    leaving->setEnabled(false);
    offset_.set(second ? -static_cast<double>(width_) : 0.0, animation);
    place();
}

int TwoPage::pageHeight(QWidget* page) const {
    return page->hasHeightForWidth() ? page->heightForWidth(width_) : page->sizeHint().height();
}

int TwoPage::heightForWidth(int) const { return std::max(pageHeight(first_), pageHeight(secondPage_)); }

bool TwoPage::event(QEvent* event) {
    // The pages are placed by hand, not by a layout: when one asks for another height (its
    // layout changed), it is placed again, and the container asks its own parent for room.
    if (event->type() == QEvent::LayoutRequest) {
        place();
        updateGeometry();
    }
    return QWidget::event(event);
}

void TwoPage::resizeEvent(QResizeEvent*) { place(); }

void TwoPage::place() {
    // The offset is clamped to the strip before it becomes a pixel position.
    const double x = std::clamp(offset_.value(), -static_cast<double>(width_), 0.0);
    const int dx = static_cast<int>(std::lround(x));
    first_->setGeometry(dx, 0, width_, pageHeight(first_));
    secondPage_->setGeometry(dx + width_, 0, width_, pageHeight(secondPage_));
}

}  // namespace notchapproval

using notchapproval::Pill;
using notchapproval::TwoPage;

// MARK: header

// The header row of the decision page: the raised hand, the agent line with its tier glyph, the
// count of waiting requests (from 2) and the countdown on its capsule.
class NotchApprovalView::Header : public QWidget {
public:
    explicit Header(ApprovalTicker& ticker) {
        setAttribute(Qt::WA_TranslucentBackground);
        row_ = row(this, 10);
        row_->addWidget(new HandMark, 0, Qt::AlignVCenter);
        count_ = new viewkit::TextView(QString(), sys(10.5, Weight::medium), ApprovalColours::darkSecondary());
        count_->setObjectName("queueCount");
        row_->addWidget(count_);
        auto* capsule = new Capsule;
        auto* c = row(capsule, 0);
        c->setContentsMargins(8, 3, 8, 3);
        countdown_ = new ApprovalCountdown(ApprovalTimePoint{}, ticker);
        countdown_->setSecondary(ApprovalColours::darkSecondary());
        c->addWidget(countdown_);
        row_->addWidget(capsule, 0, Qt::AlignVCenter);
    }

    void present(const ApprovalItem& shown, std::size_t waiting) {
        std::string text;
        if (shown.presentation) {
            text = ApprovalText::oneLine(shown.presentation->title, 80);
        } else {
            text = ApprovalCopy::title(shown.tool);
            const std::string name = ApprovalCopy::harnessName(shown.harness);
            for (std::size_t at = text.find("Your agent"); at != std::string::npos;
                 at = text.find("Your agent", at + name.size()))
                text.replace(at, 10, name);
        }
        const std::optional<std::string> tier =
            shown.presentation ? std::optional(shown.presentation->agent.tier) : std::nullopt;
        if (!agent_ || text != text_ || tier != tier_) {
            text_ = text;
            tier_ = tier;
            viewkit::retire(agent_);
            agent_ = plain();
            auto* a = row(agent_, 4);
            const bool unidentified = tier == "unidentified";
            auto* line = new ApprovalRichText({{text, {}, {}, false}}, sys(13.5, Weight::semibold),
                                              unidentified ? viewkit::Palette::yellow() : ApprovalColours::white());
            line->setLineLimit(2);
            // The glyph follows the text's end; the space left over stays behind both.
            a->addWidget(line);
            a->addWidget(new ApprovalTierGlyph(tier, ApprovalColours::darkSecondary()));
            a->addStretch(1);
            row_->insertWidget(1, agent_, 1);
            agent_->show();
        }
        count_->setText(QStringLiteral("1 of ") + QString::number(waiting));
        count_->setVisible(waiting >= 2);
        countdown_->setExpiresAt(shown.expiresAt);
    }

private:
    QHBoxLayout* row_;
    QWidget* agent_ = nullptr;
    std::string text_;
    std::optional<std::string> tier_;
    viewkit::TextView* count_;
    ApprovalCountdown* countdown_;
};

// MARK: NotchApprovalView

QColor NotchApprovalView::accent() { return QColor::fromRgbF(1.0f, 0.235f, 0.133f, 1.0f); }

NotchApprovalView::NotchApprovalView(ApprovalStore& store, ApprovalViewActions actions, int width,
                                     viewkit::FrameClock& clock, ApprovalTicker& ticker, After after, QWidget* parent)
    : QWidget(parent),
      store_(store),
      actions_(std::move(actions)),
      width_(std::max(width, 1)),
      clock_(clock),
      ticker_(ticker),
      after_(std::move(after)) {
    if (!after_) {
        after_ = [this](double seconds, std::function<void()> work) {
            const int ms = static_cast<int>(std::lround(std::clamp(seconds, 0.0, 3600.0) * 1000.0));
            QTimer::singleShot(ms, Qt::PreciseTimer, this, std::move(work));
        };
    }
    setAttribute(Qt::WA_TranslucentBackground);
    column_ = new QVBoxLayout(this);
    column_->setContentsMargins(0, 0, 0, 0);

    noteField_ = new ApprovalNoteField(sys(13), this);
    noteField_->hide();
    noteField_->setObjectName("noteField");
    noteField_->setPlaceholderText(QStringLiteral("Tell the agent why"));
    noteField_->setFrameStyle(QFrame::NoFrame);
    QPalette pal = noteField_->palette();
    pal.setColor(QPalette::Base, Qt::transparent);
    pal.setColor(QPalette::Text, Qt::white);
    pal.setColor(QPalette::PlaceholderText, ApprovalColours::muted());
    noteField_->setPalette(pal);
    noteField_->installEventFilter(this);
    connect(noteField_, &QPlainTextEdit::textChanged, this, [this] { updateNoteState(); });

    hold_ = new ApprovalDecisionHold(ticker_, this, [this] {
        if (const auto shown = item()) present(*shown);
    });
    const auto first = item();
    shownID_ = first ? std::optional(first->id) : std::nullopt;
    detailID_ = *store_.detail ? std::optional((*store_.detail)->id) : std::nullopt;
    if (first) {
        build(*first);
        present(*first);
    }
    observation_ = std::make_unique<viewkit::Observation>(this, [this] { refresh(); });
    observation_->on(store_.items)
        .on(store_.detail)
        .on(store_.busy)
        .on(store_.canAllow)
        .on(store_.denyOnlyReason)
        .on(store_.guidanceEnabled);
}

NotchApprovalView::~NotchApprovalView() = default;

std::optional<ApprovalItem> NotchApprovalView::item() const {
    const auto& items = *store_.items;
    if (items.empty()) return std::nullopt;
    if (const auto& d = *store_.detail) {
        for (const auto& i : items)
            if (i.id == d->id) return i;
    }
    return items.front();
}

std::optional<ApprovalRequest> NotchApprovalView::full() const {
    const auto shown = item();
    const auto& d = *store_.detail;
    if (shown && d && d->id == shown->id) return d;
    return std::nullopt;
}

QString NotchApprovalView::note() const { return noteField_->toPlainText(); }

void NotchApprovalView::setNote(const QString& text) { noteField_->setPlainText(text); }

bool NotchApprovalView::overLimit(const QString& note) {
    return static_cast<std::size_t>(note.toUcs4().size()) > kNoteLimit;
}

QString NotchApprovalView::overLimitText(const QString& note) {
    return QString::number(note.toUcs4().size()) + QStringLiteral("/") + QString::number(kNoteLimit) +
           QStringLiteral(" \u2014 too long");
}

bool NotchApprovalView::allowEnabled() const {
    const auto shown = item();
    if (!shown || !*store_.canAllow || !full()) return false;
    const ApprovalPrompt capped = ApprovalPromptCard::heightCapped(ApprovalPrompt(*shown, full()), width_);
    return capped.allowOnToast || expandedID_ == shown->id;
}

QString NotchApprovalView::allowHelp() const {
    if (!*store_.canAllow) return q(store_.denyOnlyReason->value_or(""));
    if (allowEnabled() || !full()) return QStringLiteral("Asks for your Velko passphrase");
    return QStringLiteral("Show the full command first: this one does not fit on this page");
}

void NotchApprovalView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    prefetchUnlessHeld();
}

void NotchApprovalView::prefetchUnlessHeld() {
    const auto shown = item();
    if (!shown) return;
    const auto& d = *store_.detail;
    if (!(d && d->id == shown->id)) actions_.prefetch(shown->id);
}

void NotchApprovalView::reset() {
    denying_ = false;
    expandedID_.reset();
    noteFocused_ = false;
    noteField_->clear();
}

bool NotchApprovalView::holding() const { return hold_->holding(); }

double NotchApprovalView::actionRowOpacity() const { return actionFade_ ? actionFade_->opacity() : 1.0; }

bool NotchApprovalView::held(const std::string& id) const {
    return store_.busy->count(id) > 0 && !actions_.onlyPrefetching(id);
}

bool NotchApprovalView::actsOn(const std::string& id, bool denying) const {
    if (denying ? held(id) : store_.busy->count(id) > 0) return false;
    const auto& items = *store_.items;
    return std::any_of(items.begin(), items.end(), [&](const ApprovalItem& i) { return i.id == id; });
}

void NotchApprovalView::keepFocusOutOf(QWidget* leaving) {
    if (!leaving) return;
    // The window's focus widget, also while the panel is not the active window.
    QWidget* focus = window()->focusWidget();
    if (focus && (focus == leaving || leaving->isAncestorOf(focus))) setFocus(Qt::OtherFocusReason);
}

void NotchApprovalView::refresh() {
    observation_->flush();
    const auto shown = item();
    const auto newShown = shown ? std::optional(shown->id) : std::nullopt;
    const auto newDetail = *store_.detail ? std::optional((*store_.detail)->id) : std::nullopt;
    if (newShown != shownID_) {
        // Another request in front: its own pages, from their start. Built where the pages of the
        // one that left were, under the pointer that was on them: held for a moment.
        const bool replaces = shownID_.has_value();
        shownID_ = newShown;
        clearPages();
        reset();
        if (shown) {
            build(*shown);
            if (replaces) hold_->start();
        }
        if (newShown && newDetail != newShown) actions_.prefetch(*newShown);
    } else if (newDetail != detailID_ && newShown && newDetail != newShown) {
        actions_.prefetch(*newShown);
    }
    detailID_ = newDetail;
    if (shown) present(*shown);
    updateGeometry();
}

bool NotchApprovalView::eventFilter(QObject* watched, QEvent* event) {
    if (watched == noteField_ && event->type() == QEvent::KeyPress) {
        auto* key = static_cast<QKeyEvent*>(event);
        if (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) {
            send();
            return true;
        }
    }
    if (watched == noteField_ && (event->type() == QEvent::FocusIn || event->type() == QEvent::FocusOut)) {
        noteFocused_ = event->type() == QEvent::FocusIn;
        updateNoteState();
    }
    return QWidget::eventFilter(watched, event);
}

void NotchApprovalView::pressDeny(const std::string& id) {
    if (!actsOn(id, true)) return;
    const auto& items = *store_.items;
    const auto shown = std::find_if(items.begin(), items.end(), [&](const ApprovalItem& i) { return i.id == id; });
    if (*store_.guidanceEnabled && !shown->retry) {
        // The note is written on this request's own note page; a request that is no longer the
        // one its page was made for has none to go to (its page is about to be replaced).
        if (shownID_ != id || !pages_) return;
        denying_ = true;
        pages_->setShowSecond(true, kSlide);
        QPointer<NotchApprovalView> self(this);
        after_(kFocusDelay, [self, id] {
            // Only while this very request is still being denied: a late focus on another
            // request would hand its deny to the Return key.
            if (!self || !self->denying_ || self->shownID_ != id) return;
            self->noteFocused_ = true;
            self->noteField_->setFocus(Qt::OtherFocusReason);
            self->updateNoteState();
        });
        return;
    }
    actions_.denyCall(id, std::nullopt);
}

void NotchApprovalView::send() {
    // The note goes to the request whose note page it was written on.
    if (!shownID_ || !denying_ || !actsOn(*shownID_, true)) return;
    const QString text = note();
    if (overLimit(text)) return;
    const std::string guidance = trimmed(text);
    actions_.denyCall(*shownID_, guidance.empty() ? std::nullopt : std::optional(guidance));
}

void NotchApprovalView::updateNoteState() {
    const QString text = note();
    const bool over = overLimit(text);
    if (auto* frame = static_cast<NoteFrame*>(noteFrame_)) {
        frame->border = over ? viewkit::Palette::withOpacity(viewkit::Palette::red(), 0.7)
                             : QColor::fromRgbF(1, 1, 1, noteFocused_ ? 0.18f : 0.06f);
        frame->update();
    }
    if (noteStatus_) {
        noteStatus_->setText(over ? overLimitText(text)
                                  : QStringLiteral("The agent sees this as a note from its reviewer."));
        noteStatus_->setColour(over ? viewkit::Palette::red() : viewkit::Palette::gray());
    }
    if (send_) {
        const bool empty = trimmed(text).empty();
        const QString title = empty ? QStringLiteral("Deny") : QStringLiteral("Deny & send");
        if (send_->text() != title) {
            viewkit::setTitle(*send_, title);
            send_->setAccessibleName(title);
            send_->updateGeometry();
        }
        if (send_->pillEnabled() != !over) {
            if (over) keepFocusOutOf(send_);
            send_->setPillEnabled(!over);
        }
    }
}

ApprovalPromptCard* NotchApprovalView::makeCard(const ApprovalItem& shown) {
    const auto fullRequest = full();
    const ApprovalPrompt capped = ApprovalPromptCard::heightCapped(ApprovalPrompt(shown, fullRequest), width_);
    const bool expanded = expandedID_ == shown.id;
    drawnPrompt_ = capped;
    drawnExpanded_ = expanded;
    drawnFull_ = fullRequest;
    const std::string id = shown.id;
    QPointer<NotchApprovalView> self(this);
    return new ApprovalPromptCard(capped, expanded, true, [self, id](bool open) {
        if (!self || self->shownID_ != id) return;
        if (open)
            self->expandedID_ = id;
        else
            self->expandedID_.reset();
        if (const auto shown = self->item(); shown && shown->id == id) self->present(*shown);
    });
}

void NotchApprovalView::presentCard(const ApprovalItem& shown) {
    const auto fullRequest = full();
    const ApprovalPrompt capped = ApprovalPromptCard::heightCapped(ApprovalPrompt(shown, fullRequest), width_);
    const bool expanded = expandedID_ == shown.id;
    if (drawnPrompt_ == capped && drawnExpanded_ == expanded) {
        // The same card, drawn alike from this full request.
        drawnFull_ = fullRequest;
        return;
    }
    // The card alone is replaced; a focus on its expand control goes to the new card's.
    QWidget* focus = window()->focusWidget();
    const bool focusInCard = focus && card_ && card_->isAncestorOf(focus);
    keepFocusOutOf(card_);
    card_ = makeCard(shown);
    decision_->setCard(card_);
    if (focusInCard && card_->expandControl()) card_->expandControl()->setFocus(Qt::OtherFocusReason);
}

QWidget* NotchApprovalView::decidePage(const ApprovalItem& shown) {
    header_ = new Header(ticker_);
    card_ = makeCard(shown);

    actionRow_ = plain();
    auto* a = row(actionRow_, 10);
    const std::string id = shown.id;
    deny_ = new Pill(
        QStringLiteral("Deny"), "xmark", Pill::Style::neutral(), true, [this, id] { pressDeny(id); }, clock_);
    allow_ = new Pill(
        QStringLiteral("Allow"), "checkmark", Pill::Style::primary(accent()), false,
        [this, id] {
            // What the person saw: the full request this card was drawn from.
            if (!actsOn(id) || !drawnFull_ || drawnFull_->id != id || shownID_ != id) return;
            actions_.allowCall(id, false, drawnFull_);
        },
        clock_);
    a->addWidget(deny_);
    a->addWidget(allow_);

    auto* page = plain();
    auto* column = new QVBoxLayout(page);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(12);
    decision_ = new ApprovalDecisionPage(header_, card_, actionRow_);
    column->addWidget(decision_);
    retryNote_ = plain();
    auto* r = row(retryNote_, 4);
    r->addWidget(new viewkit::SymbolView("info.circle", 10.5, Weight::regular, ApprovalColours::darkSecondary()), 0,
                 Qt::AlignTop);
    auto* text = new ApprovalRichText(
        {{ApprovalCopy::harnessName(shown.harness) +
              " was already stopped and can't receive a note. Allow lets it retry this exact action once.",
          {},
          {},
          false}},
        sys(10.5), ApprovalColours::darkSecondary());
    text->setLineLimit(0);
    r->addWidget(text, 1);
    column->addWidget(retryNote_);
    return page;
}

QWidget* NotchApprovalView::notePage(const ApprovalItem& shown) {
    auto* page = plain();
    auto* column = new QVBoxLayout(page);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(12);

    auto* top = plain();
    auto* t = row(top, 8);
    auto* back =
        new ApprovalLabelButton(QString(), "chevron.left", sys(10, Weight::bold), ApprovalColours::darkSecondary());
    back->setCircle(24, QColor::fromRgbF(1, 1, 1, 0.1f));
    back->setAccessibleName(QStringLiteral("Back"));
    connect(back, &QAbstractButton::clicked, this, [this] {
        denying_ = false;
        if (pages_) pages_->setShowSecond(false, kSlide);
    });
    t->addWidget(back);
    t->addWidget(new viewkit::TextView(QStringLiteral("Tell the agent why"), sys(13, Weight::semibold),
                                       ApprovalColours::white()));
    t->addWidget(new viewkit::TextView(QStringLiteral("optional"), sys(11), ApprovalColours::darkSecondary()));
    t->addStretch(1);
    noteCountdown_ = new ApprovalCountdown(shown.expiresAt, ticker_);
    noteCountdown_->setSecondary(ApprovalColours::darkSecondary());
    t->addWidget(noteCountdown_);
    column->addWidget(top);

    auto* frame = new NoteFrame;
    noteFrame_ = frame;
    auto* f = new QVBoxLayout(frame);
    f->setContentsMargins(14, 11, 14, 11);
    f->addWidget(noteField_);
    noteField_->show();
    column->addWidget(frame);

    noteRow_ = plain();
    auto* b = row(noteRow_, 10);
    noteStatus_ = new viewkit::TextView(QString(), sys(10.5), viewkit::Palette::gray());
    b->addWidget(noteStatus_, 1);
    send_ = new Pill(
        QStringLiteral("Deny"), "xmark", Pill::Style::danger(), true, [this] { send(); }, clock_);
    send_->setFixedWidth(200);
    b->addWidget(send_);
    column->addWidget(noteRow_);
    return page;
}

void NotchApprovalView::build(const ApprovalItem& shown) {
    pages_ = new TwoPage(decidePage(shown), notePage(shown), width_, clock_);
    pages_->setShowSecond(denying_);
    column_->addWidget(pages_);
    updateNoteState();
}

void NotchApprovalView::clearPages() {
    if (!pages_) return;
    // The pages of the request that left, with what they held: a focus inside them (a pill, the
    // note being written for that request) comes to the view, never to a control of the request
    // now in front. The note field itself lives on, parked, hidden, on the view.
    keepFocusOutOf(pages_);
    noteField_->hide();
    noteField_->setParent(this);
    viewkit::retire(pages_);
    pages_ = nullptr;
    decision_ = nullptr;
    header_ = nullptr;
    card_ = nullptr;
    actionRow_ = nullptr;
    actionFade_ = nullptr;
    retryNote_ = nullptr;
    allow_ = deny_ = send_ = nullptr;
    noteFrame_ = nullptr;
    noteCountdown_ = nullptr;
    noteRow_ = nullptr;
    noteStatus_ = nullptr;
    drawnPrompt_.reset();
    drawnExpanded_ = false;
    drawnFull_.reset();
}

void NotchApprovalView::present(const ApprovalItem& shown) {
    if (!pages_) return;
    const bool busy = held(shown.id);
    header_->present(shown, store_.items->size());
    presentCard(shown);

    const QString title = *store_.canAllow ? QStringLiteral("Allow") : QStringLiteral("Allow unavailable");
    if (allow_->text() != title) {
        viewkit::setTitle(*allow_, title);
        allow_->setAccessibleName(title);
        allow_->updateGeometry();
    }
    const bool enabled = allowEnabled();
    if (allow_->pillEnabled() != enabled) {
        if (!enabled) keepFocusOutOf(allow_);
        allow_->setPillEnabled(enabled);
    }
    // Set only when it changes, so that a tip being shown stays as it is.
    if (const QString tip = viewkit::toolTip(allowHelp()); tip != allow_->toolTip()) allow_->setToolTip(tip);
    if (busy) keepFocusOutOf(actionRow_);
    actionRow_->setEnabled(!busy);
    // Busy draws the row at 60 %, a hold at 45 %.
    const double opacity = busy ? 0.6 : hold_->holding() ? 0.45 : 1.0;
    if (opacity < 1.0) {
        if (!actionFade_) {
            actionFade_ = new QGraphicsOpacityEffect(actionRow_);
            actionRow_->setGraphicsEffect(actionFade_);
        }
        actionFade_->setOpacity(opacity);
    } else if (actionFade_) {
        actionRow_->setGraphicsEffect(nullptr);  // deletes it
        actionFade_ = nullptr;
    }
    retryNote_->setVisible(shown.retry);

    noteCountdown_->setExpiresAt(shown.expiresAt);
    if (busy) keepFocusOutOf(noteRow_);
    noteRow_->setEnabled(!busy);
    updateNoteState();
}

}  // namespace velko::agent
