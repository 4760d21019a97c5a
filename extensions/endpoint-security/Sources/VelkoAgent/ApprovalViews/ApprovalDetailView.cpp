// The review page of one approval request.
#include "ApprovalViews/ApprovalDetailView.hpp"

#include <QFontMetricsF>
#include <QHBoxLayout>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTextCursor>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace velko::agent {

using viewkit::Design;
using viewkit::FontSpec;
using viewkit::Weight;
using viewkit::Palette::secondaryLabel;
using namespace ApprovalViewText;

namespace {

// A read-only, selectable plain-text box that takes its text's height up to a cap.
class TextBox : public QPlainTextEdit {
public:
    TextBox(const QString& text, const FontSpec& font, int maxHeight, int padding)
        : font_(font), max_(maxHeight), pad_(padding) {
        setReadOnly(true);
        setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
        setFrameStyle(QFrame::NoFrame);
        document()->setDocumentMargin(padding);
        setFont(viewkit::Fonts::font(font));
        setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        setPlainText(text);
        QPalette pal = palette();
        pal.setColor(QPalette::Base, Qt::transparent);
        setPalette(pal);
        viewport()->setAutoFillBackground(false);
        QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
        policy.setHeightForWidth(true);
        setSizePolicy(policy);
    }
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override {
        // The box draws its text with its own line spacing, one block per line of the text.
        QString text = toPlainText();
        text.replace(QChar('\n'), QChar::LineSeparator);
        const int lines = viewkit::TextMeasure::lineCount(text, font_, std::max(width - 2 * pad_, 1));
        const double h = lines * QFontMetricsF(viewkit::Fonts::font(font_)).lineSpacing() + 2 * pad_ + 2;
        return static_cast<int>(std::ceil(std::min<double>(h, max_)));
    }
    QSize sizeHint() const override { return {240, heightForWidth(240)}; }
    QSize minimumSizeHint() const override { return {40, 20}; }

private:
    FontSpec font_;
    int max_;
    int pad_;
};

}  // namespace

ApprovalDetailView::ApprovalDetailView(ApprovalRequest request, ApprovalStore& store, ApprovalViewActions actions,
                                       ApprovalTicker& ticker, QWidget* parent)
    : QWidget(parent),
      request_(std::move(request)),
      store_(store),
      actions_(std::move(actions)),
      ticker_(ticker),
      prompt_(request_.summary, request_.detail, request_.harness, request_.cwd, request_.rule, request_.allowOnToast,
              request_.page1, request_.toolInputPretty, request_.presentation, request_.localContext,
              request_.commandView) {
    layout_ = !request_.presentation ? Layout::legacy : prompt_.isEnriched() ? Layout::enriched : Layout::presented;
    setAttribute(Qt::WA_TranslucentBackground);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(8, 8, 8, 8);
    column->setSpacing(8);

    // Header: back to the queue, and the countdown.
    auto* header = new QWidget;
    auto* h = new QHBoxLayout(header);
    h->setContentsMargins(0, 0, 0, 0);
    auto* back = new ApprovalLabelButton(QStringLiteral("Queue"), "chevron.left", sys(10), viewkit::Palette::label());
    connect(back, &QAbstractButton::clicked, this, [this] { store_.detail = std::nullopt; });
    h->addWidget(back);
    h->addStretch(1);
    h->addWidget(new ApprovalCountdown(request_.expiresAt, ticker_));
    column->addWidget(header);

    buildRequest(column);
    if (request_.retry) {
        column->addWidget(wrappedText(
            QStringLiteral("This call was already refused. Allow lets the agent retry it once."), sys(10),
            secondaryLabel()));
    }
    decisions_ = new QWidget;
    decisions_->setObjectName("decisions");
    decisionsColumn_ = new QVBoxLayout(decisions_);
    decisionsColumn_->setContentsMargins(0, 0, 0, 0);
    decisionsColumn_->setSpacing(6);
    column->addWidget(decisions_);
    rebuildDecisions();

    observation_ = std::make_unique<viewkit::Observation>(this, [this] { refresh(); });
    observation_->on(store_.busy).on(store_.canAllow).on(store_.denyOnlyReason).on(store_.guidanceEnabled);
}

void ApprovalDetailView::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing, true);
    p.setPen(QPen(viewkit::Palette::withOpacity(viewkit::Palette::orange(), 0.5), 1.0, Qt::SolidLine, Qt::FlatCap,
                  Qt::MiterJoin));
    p.setBrush(Qt::NoBrush);
    p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 8, 8);
}

QWidget* ApprovalDetailView::field(const QString& name, const QString& value) {
    auto* row = new QWidget;
    auto* h = new QHBoxLayout(row);
    h->setContentsMargins(0, 0, 0, 0);
    h->setSpacing(6);
    // The label and the value share their first baseline.
    const FontSpec keyFont = sys(10), valueFont = sys(11);
    auto* key = oneLineText(name, keyFont, secondaryLabel());
    key->setFixedWidth(34);
    h->addWidget(ApprovalViewText::onBaselineOf(key, keyFont, valueFont), 0, Qt::AlignTop);
    // Plain text with invisible characters made visible, like every other daemon text; it wraps
    // at spaces, and inside a run without any (a hash, a long folder name) rather than running
    // past the page's edge; and it is selectable, so a folder or a rule can be copied.
    auto* text = new viewkit::TextView(value, valueFont, viewkit::Palette::label());
    text->setObjectName("fieldValue");
    text->setSelectable(true);
    h->addWidget(text, 1, Qt::AlignTop);
    return row;
}

QWidget* ApprovalDetailView::fullTextBox(const std::string& text, int maxHeight) {
    auto* ground = new ApprovalRoundedBox(6, QColor(Qt::transparent), viewkit::Palette::withOpacity(secondaryLabel(), 0.08));
    ground->setObjectName("fullTextBox");
    auto* g = new QVBoxLayout(ground);
    g->setContentsMargins(0, 0, 0, 0);
    g->addWidget(new TextBox(q(text), mono(11), maxHeight, 6));
    return ground;
}

QWidget* ApprovalDetailView::rawInputDisclosure() {
    auto* holder = new QWidget;
    auto* column = new QVBoxLayout(holder);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(4);
    auto* toggle = new ApprovalLabelButton(QStringLiteral("Show raw tool input"), "chevron.right", sys(10),
                                           viewkit::Palette::label());
    toggle->setObjectName("rawInputToggle");
    // The pretty input is escaped like every other daemon text: no direction override or
    // zero-width character reaches the box unseen.
    auto* box = new TextBox(q(ApprovalText::visibleEscapes(*request_.toolInputPretty)),
                            mono(10), 120, 0);
    box->setObjectName("rawInput");
    box->hide();
    // The chevron turns down while the raw input shows.
    connect(toggle, &QAbstractButton::clicked, box, [box, toggle] {
        box->setVisible(!box->isVisible());
        toggle->setSymbol(box->isVisible() ? "chevron.down" : "chevron.right");
    });
    column->addWidget(toggle, 0, Qt::AlignLeft);
    column->addWidget(box);
    return holder;
}

void ApprovalDetailView::buildRequest(QVBoxLayout* column) {
    const auto& p = request_.presentation;
    const QColor labelColour = viewkit::Palette::label();
    auto oneLine = [](const std::string& s, std::int64_t n) { return q(ApprovalText::oneLine(s, n)); };
    // Where the request runs; a row with nothing to say is not shown.
    const std::string in = request_.detailCwd ? *request_.detailCwd : (p ? p->whereText : std::string());
    // Daemon texts shown whole are escaped like every other: the pretty input and the detail may
    // hold direction overrides or zero-width characters.
    const std::string pretty =
        request_.toolInputPretty ? ApprovalText::visibleEscapes(*request_.toolInputPretty) : std::string();
    switch (layout_) {
        case Layout::enriched: {
            column->addWidget(wrappedText(oneLine(p->title, 120), sys(12, Weight::semibold), labelColour));
            auto* ground = new ApprovalRoundedBox(14, QColor(Qt::transparent), QColor::fromRgbF(0, 0, 0, 0.88f));
            ground->setObjectName("cardGround");
            auto* g = new QVBoxLayout(ground);
            g->setContentsMargins(0, 0, 0, 0);
            g->addWidget(new ApprovalPromptCard(prompt_, false, false));
            column->addWidget(ground);
            if (!in.empty()) column->addWidget(field(QStringLiteral("In"), oneLine(in, 400)));
            column->addWidget(
                oneLineText(prompt_.toolLabel ? QStringLiteral("Full input") : QStringLiteral("Full command"),
                            sys(10, Weight::medium), secondaryLabel()));
            column->addWidget(fullTextBox(prompt_.fullText, 120));
            if (request_.toolInputPretty) column->addWidget(rawInputDisclosure());
            break;
        }
        case Layout::presented: {
            column->addWidget(wrappedText(oneLine(p->title, 120), sys(12, Weight::semibold), labelColour));
            if (!p->badgeText.empty()) {
                column->addWidget(
                    new ApprovalBadgePill(p->badgeText,
                                          p->badgeClass.empty() ? std::nullopt : std::optional(p->badgeClass)),
                    0, Qt::AlignLeft);
            }
            const std::string c = ApprovalText::oneLine(p->commandText, 160);
            const auto span = c == p->commandText ? NeedleSpan::range(p->commandText, p->commandSpan) : std::nullopt;
            auto* command = new ApprovalRichText(ApprovalPromptCard::attributedCommand(c, span),
                                                 mono(11), labelColour);
            command->setLineLimit(0);
            column->addWidget(command);
            column->addWidget(wrappedText(oneLine(p->why, 160), sys(10), secondaryLabel()));
            if (!in.empty()) column->addWidget(field(QStringLiteral("In"), oneLine(in, 400)));
            if (!p->notShown.empty())
                column->addWidget(
                    wrappedText(oneLine(p->notShown, 200), sys(10, Weight::medium), viewkit::Palette::yellow()));
            if (!p->holdReason.empty())
                column->addWidget(
                    wrappedText(oneLine(p->holdReason, 280), sys(10, Weight::medium), viewkit::Palette::yellow()));
            column->addWidget(oneLineText(QStringLiteral("Full command"), sys(10, Weight::medium), secondaryLabel()));
            column->addWidget(
                fullTextBox(request_.toolInputPretty ? pretty : ApprovalText::visibleEscapes(request_.detail), 120));
            if (request_.toolInputPretty) column->addWidget(rawInputDisclosure());
            break;
        }
        case Layout::legacy: {
            column->addWidget(
                wrappedText(q(ApprovalCopy::title(request_.tool)), sys(12, Weight::semibold), labelColour));
            column->addWidget(field(QStringLiteral("Agent"), q(ApprovalCopy::harnessName(request_.harness))));
            if (!request_.cwd.empty()) column->addWidget(field(QStringLiteral("In"), q(request_.cwd)));
            if (!request_.rule.empty()) column->addWidget(field(QStringLiteral("Rule"), q(request_.rule)));
            column->addWidget(oneLineText(QStringLiteral("Action"), sys(10, Weight::medium), secondaryLabel()));
            column->addWidget(fullTextBox(ApprovalText::visibleEscapes(request_.detail), 180));
            break;
        }
    }
}

QString ApprovalDetailView::counterText(const QString& note) {
    return QString::number(note.toUcs4().size()) + QStringLiteral("/") + QString::number(kNoteLimit);
}

bool ApprovalDetailView::overLimit(const QString& note) {
    return static_cast<std::size_t>(note.toUcs4().size()) > kNoteLimit;
}

void ApprovalDetailView::setGuidance(const QString& text) {
    guidance_ = text;
    if (noteField_ && noteField_->toPlainText() != text) noteField_->setPlainText(text);
    refresh();
}

void ApprovalDetailView::refresh() { rebuildDecisions(); }

void ApprovalDetailView::rebuildDecisions() {
    const bool busy = store_.busy->count(request_.id) > 0;
    // Where the keyboard is, when it is in the decision controls: the note field (and its
    // cursor), or a control this rebuild replaces. It goes back there afterwards, so a person
    // writing a note keeps writing whatever else changed in the store meanwhile. The window's
    // focus widget counts also while the popover is not the active window.
    QWidget* focused = window()->focusWidget();
    const bool noteHadFocus = noteField_ && focused == noteField_;
    const bool focusInControls = focused && decisions_->isAncestorOf(focused);
    const QString focusedControl = !noteHadFocus && focusInControls ? focused->accessibleName() : QString();
    const QTextCursor cursor = noteField_ ? noteField_->textCursor() : QTextCursor();
    // While the controls are replaced the keyboard waits on the page itself: a focused control
    // that is hidden hands it to the next one in the chain, which could be one that acts.
    if (focusInControls) setFocus(Qt::OtherFocusReason);
    // The note field survives a rebuild: it is parked, hidden, on the page itself before the old
    // controls go, so it always has an owner and never takes the keyboard while not shown.
    if (noteField_) {
        noteField_->hide();
        noteField_->setParent(this);
    }
    // The old controls are retired, not deleted: this may run inside one of their own clicks.
    while (auto* item = decisionsColumn_->takeAt(0)) {
        viewkit::retire(item->widget());
        delete item;
    }
    buildDecisions(busy);
    if (focusInControls) restoreFocus(focusedControl, cursor);
}

void ApprovalDetailView::restoreFocus(const QString& control, const QTextCursor& cursor) {
    // The control of the same name when there is one that can take the keyboard; else the note,
    // while it is written (a control of the editor, Deny & send, is disabled while busy); else
    // the page itself, where a key presses nothing.
    if (!control.isEmpty()) {
        for (auto* b : decisions_->findChildren<QAbstractButton*>()) {
            if (b->accessibleName() == control && b->isEnabled() && b->isVisibleTo(this)) {
                b->setFocus(Qt::OtherFocusReason);
                return;
            }
        }
    }
    if (!writing_ || !noteField_) return;
    noteField_->setFocus(Qt::OtherFocusReason);
    if (control.isEmpty()) noteField_->setTextCursor(cursor);
}

void ApprovalDetailView::buildDecisions(bool busy) {
    if (!writing_) {
        auto* row = new QWidget;
        auto* h = new QHBoxLayout(row);
        h->setContentsMargins(0, 0, 0, 0);
        h->setSpacing(6);
        auto* allow = approvalSmallButton(QStringLiteral("Allow"));
        allow->setEnabled(!busy && *store_.canAllow);
        // No tip at all where there is no reason to give.
        const QString help = *store_.canAllow ? QStringLiteral("Asks for your Velko passphrase")
                                              : q(store_.denyOnlyReason->value_or(""));
        allow->setToolTip(viewkit::toolTip(help));
        connect(allow, &QPushButton::clicked, this, [this] { actions_.allowCall(request_.id, false, request_); });
        auto* deny = approvalSmallButton(QStringLiteral("Deny"));
        deny->setEnabled(!busy);
        connect(deny, &QPushButton::clicked, this, [this] { actions_.denyCall(request_.id, std::nullopt); });
        h->addWidget(allow);
        h->addWidget(deny);
        if (*store_.guidanceEnabled && !request_.retry) {
            auto* note = approvalSmallButton(QStringLiteral("Deny with note\u2026"));
            note->setEnabled(!busy);
            connect(note, &QPushButton::clicked, this, [this] {
                writing_ = true;
                rebuildDecisions();
                if (noteField_) noteField_->setFocus();
            });
            h->addWidget(note);
        }
        h->addStretch(1);
        decisionsColumn_->addWidget(row);
        auto* session =
            new ApprovalLabelButton(QStringLiteral("Deny all from this session"), "", sys(10), viewkit::Palette::red());
        session->setEnabled(!busy);
        connect(session, &QAbstractButton::clicked, this, [this] { actions_.denySession(request_.id); });
        decisionsColumn_->addWidget(session, 0, Qt::AlignLeft);
        return;
    }
    if (!noteField_) {
        noteField_ = new ApprovalNoteField(sys(11), this);
        noteField_->setPlaceholderText(QStringLiteral("Tell the agent why"));
        noteField_->setPlainText(guidance_);
        connect(noteField_, &QPlainTextEdit::textChanged, this, [this] {
            guidance_ = noteField_->toPlainText();
            if (auto* counter = findChild<viewkit::TextView*>("noteCounter")) {
                counter->setText(counterText(guidance_));
                counter->setColour(overLimit(guidance_) ? viewkit::Palette::red() : viewkit::Palette::gray());
            }
        });
    }
    decisionsColumn_->addWidget(noteField_);
    noteField_->show();
    auto* row = new QWidget;
    auto* h = new QHBoxLayout(row);
    h->setContentsMargins(0, 0, 0, 0);
    auto* counter = new viewkit::TextView(counterText(guidance_), FontSpec{9, Weight::regular, Design::standard, true},
                                          overLimit(guidance_) ? viewkit::Palette::red() : viewkit::Palette::gray());
    counter->setObjectName("noteCounter");
    h->addWidget(counter);
    h->addStretch(1);
    auto* cancel = approvalSmallButton(QStringLiteral("Cancel"));
    connect(cancel, &QPushButton::clicked, this, [this] {
        writing_ = false;
        rebuildDecisions();
    });
    auto* send = approvalSmallButton(QStringLiteral("Deny & send"));
    // The note goes as typed: the coordinator cleans it and keeps at most 500 scalars.
    connect(send, &QPushButton::clicked, this, [this] { actions_.denyCall(request_.id, guidance_.toStdString()); });
    for (auto* b : {cancel, send}) {
        b->setEnabled(!busy);
        h->addWidget(b);
    }
    // The field itself stays editable while busy: only the row below it waits for the answer.
    decisionsColumn_->addWidget(row);
}

}  // namespace velko::agent
