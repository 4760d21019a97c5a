// The approval card and the small views the approval surfaces share.
#include "ApprovalViews/ApprovalPromptCard.hpp"

#include <QAbstractButton>
#include <QFontMetricsF>
#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QPlainTextEdit>
#include <QPlainTextDocumentLayout>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextLayout>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace velko::agent {

using viewkit::Design;
using viewkit::FontSpec;
using viewkit::Weight;

namespace {

using ApprovalViewText::mono;
using ApprovalViewText::q;
using ApprovalViewText::sys;

QString joined(const ApprovalAttributedText& runs) {
    std::string out;
    for (const auto& run : runs) out += run.text;
    return q(out);
}

// Qt's layout breaks lines only at U+2028; a line feed of the text itself is one.
QString forLayout(QString text) {
    text.replace(QChar('\n'), QChar::LineSeparator);
    return text;
}

}  // namespace

// A wrapping view's height follows its width: its minimum is one line, not the height it would
// have at its narrowest (which layouts would otherwise hold as the minimum of everything above).
namespace ApprovalViewText {

viewkit::TextView* oneLineText(const QString& text, const FontSpec& font, const QColor& colour,
                               Qt::TextElideMode elide) {
    auto* view = new viewkit::TextView(text, font, colour);
    view->setMaxLines(1, elide);
    view->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    return view;
}

viewkit::TextView* wrappedText(const QString& text, const FontSpec& font, const QColor& colour) {
    auto* view = new viewkit::TextView(text, font, colour);
    view->setWraps(true);
    return view;
}

int firstBaselineOffset(const FontSpec& font, const FontSpec& other) {
    const double mine = QFontMetricsF(viewkit::Fonts::font(font)).ascent();
    const double theirs = QFontMetricsF(viewkit::Fonts::font(other)).ascent();
    return std::max(0, static_cast<int>(std::lround(theirs - mine)));
}

QWidget* onBaselineOf(QWidget* text, const FontSpec& font, const FontSpec& other) {
    const int dy = firstBaselineOffset(font, other);
    if (dy == 0) return text;
    auto* holder = new QWidget;
    holder->setAttribute(Qt::WA_TranslucentBackground);
    holder->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    auto* column = new QVBoxLayout(holder);
    column->setContentsMargins(0, dy, 0, 0);
    column->setSpacing(0);
    column->addWidget(text);
    return holder;
}

}  // namespace ApprovalViewText

void shrinkable(QWidget* widget) {
    QSizePolicy policy = widget->sizePolicy();
    const bool hfw = widget->hasHeightForWidth();
    policy.setVerticalPolicy(hfw ? QSizePolicy::Preferred : QSizePolicy::Fixed);
    policy.setHeightForWidth(hfw);
    widget->setSizePolicy(policy);
}

QPushButton* approvalSmallButton(const QString& title) {
    // The title as it is: an ampersand ("Deny & send") is shown, not taken as a mnemonic.
    auto* b = new QPushButton(QString(title).replace(QLatin1Char('&'), QStringLiteral("&&")));
    b->setFont(viewkit::Fonts::font(sys(11)));
    b->setAccessibleName(title);
    return b;
}

ApprovalNoteField::ApprovalNoteField(const viewkit::FontSpec& font, QWidget* parent)
    : QPlainTextEdit(parent), font_(font) {
    setFont(viewkit::Fonts::font(font));
    setTabChangesFocus(true);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    connect(this, &QPlainTextEdit::textChanged, this, [this] { fit(); });
    fit();
}

void ApprovalNoteField::resizeEvent(QResizeEvent* event) {
    QPlainTextEdit::resizeEvent(event);
    fit();
}

void ApprovalNoteField::fit() {
    // The lines as the field's own layout breaks them at its width, each as tall as that layout
    // makes it (whole pixels), so the field is exactly as tall as its lines: no scroll bar up to
    // four lines, and the last one never cut.
    auto* laid = qobject_cast<QPlainTextDocumentLayout*>(document()->documentLayout());
    int count = 0;
    double line = 0;
    for (QTextBlock block = document()->begin(); block.isValid(); block = block.next()) {
        if (laid) laid->ensureBlockLayout(block);
        const QTextLayout* layout = block.layout();
        count += std::max(layout->lineCount(), 1);
        if (layout->lineCount() > 0) line = std::max(line, layout->lineAt(0).height());
    }
    if (line <= 0) line = std::ceil(viewkit::TextMeasure::lineHeight(font_));
    lines_ = std::clamp(count, kMinLines, kMaxLines);
    // The view scrolls once its lines and both document margins need more than its height less
    // one pixel.
    const double margin = document()->documentMargin();
    const QMargins chrome = contentsMargins();
    setFixedHeight(static_cast<int>(std::ceil(lines_ * line + 2 * margin)) + 1 + chrome.top() + chrome.bottom());
}

// MARK: colours

namespace ApprovalColours {
QColor spanHighlight() { return QColor::fromRgbF(1.0f, 0.42f, 0.38f, 1.0f); }
QColor needleLabel() { return QColor::fromRgbF(1.0f, 0.62f, 0.5f, 1.0f); }
QColor muted() { return QColor::fromRgbF(1.0f, 1.0f, 1.0f, 0.55f); }
QColor darkSecondary() { return QColor::fromRgbF(1.0f, 1.0f, 1.0f, 0.6f); }
QColor white() { return QColor(255, 255, 255); }
}  // namespace ApprovalColours

// MARK: ApprovalRichText

ApprovalRichText::ApprovalRichText(ApprovalAttributedText runs, const FontSpec& font, const QColor& colour,
                                   QWidget* parent)
    : viewkit::TextView(joined(runs), font, colour, parent), runs_(std::move(runs)) {}

void ApprovalRichText::setLineLimit(int lines, Qt::TextElideMode mode) {
    limit_ = std::max(lines, 0);
    elide_ = mode;
    setWraps(limit_ != 1);
    setMaxLines(limit_, mode);
    shrinkable(this);
}

double ApprovalRichText::minLineHeight() const {
    double line = ApprovalPromptCard::viewLineHeight(fontSpec());
    for (const auto& run : runs_) {
        if (run.font) line = std::max(line, ApprovalPromptCard::viewLineHeight(*run.font));
    }
    return line;
}

namespace {

struct Built {
    QString text;
    QList<QTextLayout::FormatRange> formats;
};

Built build(const ApprovalAttributedText& runs, const FontSpec& base, const QColor& colour) {
    Built out;
    for (const auto& run : runs) {
        const QString part = forLayout(viewkit::visibleText(q(run.text)));
        if (part.isEmpty()) continue;
        QTextLayout::FormatRange range;
        range.start = static_cast<int>(out.text.size());
        range.length = static_cast<int>(part.size());
        range.format.setFont(viewkit::Fonts::font(run.font.value_or(base)));
        range.format.setForeground(run.colour.value_or(colour));
        range.format.setFontUnderline(run.underline);
        out.text += part;
        out.formats << range;
    }
    if (out.text.isEmpty()) out.text = QStringLiteral(" ");
    return out;
}

void prepare(QTextLayout& layout, bool wraps) {
    QTextOption option;
    option.setWrapMode(wraps ? QTextOption::WrapAtWordBoundaryOrAnywhere : QTextOption::NoWrap);
    option.setUseDesignMetrics(true);
    layout.setTextOption(option);
}

}  // namespace

double ApprovalRichText::layoutHeight(double width, int* lines, bool* cut) const {
    const Built b = build(runs_, fontSpec(), colour());
    QTextLayout layout(b.text, viewkit::Fonts::font(fontSpec()));
    layout.setFormats(b.formats);
    prepare(layout, wraps());
    const double minLine = minLineHeight();
    double y = 0;
    int count = 0;
    bool more = false;
    layout.beginLayout();
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        viewkit::TextMeasure::layOutLine(layout, line, width);
        if (limit_ > 0 && count >= limit_) {
            more = true;
            break;
        }
        y += std::max(line.height(), minLine);
        ++count;
    }
    layout.endLayout();
    if (lines) *lines = count;
    if (cut) *cut = more;
    return y;
}

int ApprovalRichText::lineCountAt(double width) const {
    const Built b = build(runs_, fontSpec(), colour());
    QTextLayout layout(b.text, viewkit::Fonts::font(fontSpec()));
    layout.setFormats(b.formats);
    prepare(layout, wraps());
    int count = 0;
    layout.beginLayout();
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        viewkit::TextMeasure::layOutLine(layout, line, width);
        ++count;
    }
    layout.endLayout();
    return count;
}

bool ApprovalRichText::truncated() const {
    if (!wraps()) {
        QTextLayout layout(build(runs_, fontSpec(), colour()).text, viewkit::Fonts::font(fontSpec()));
        layout.setFormats(build(runs_, fontSpec(), colour()).formats);
        prepare(layout, false);
        layout.beginLayout();
        QTextLine line = layout.createLine();
        line.setLineWidth(1e6);
        const double natural = line.naturalTextWidth();
        layout.endLayout();
        return natural > width() + 0.5;
    }
    bool cut = false;
    layoutHeight(width(), nullptr, &cut);
    return cut;
}

QSize ApprovalRichText::sizeHint() const {
    const Built b = build(runs_, fontSpec(), colour());
    QTextLayout layout(b.text, viewkit::Fonts::font(fontSpec()));
    layout.setFormats(b.formats);
    prepare(layout, false);
    double natural = 0;
    layout.beginLayout();
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        line.setLineWidth(1e6);
        natural = std::max(natural, line.naturalTextWidth());
    }
    layout.endLayout();
    const int w = static_cast<int>(std::ceil(natural));
    return {w, heightForWidth(std::max(w, 1))};
}

QSize ApprovalRichText::minimumSizeHint() const {
    const double em = QFontMetricsF(viewkit::Fonts::font(fontSpec())).horizontalAdvance(QStringLiteral("W\u2026"));
    // One line: a wrapping text grows with the height its width gives it, never from a minimum
    // taken at the narrowest width.
    return {static_cast<int>(std::ceil(em)), static_cast<int>(std::ceil(minLineHeight() + 2 * kInset))};
}

int ApprovalRichText::heightForWidth(int width) const {
    if (!wraps()) return static_cast<int>(std::ceil(minLineHeight() + 2 * kInset));
    return static_cast<int>(std::ceil(std::ceil(layoutHeight(width, nullptr, nullptr)) + 2 * kInset));
}

void ApprovalRichText::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::TextAntialiasing, true);
    p.setRenderHint(QPainter::Antialiasing, true);
    const Built b = build(runs_, fontSpec(), colour());
    const double w = std::max<double>(width(), 1.0);
    const double minLine = minLineHeight();
    const QFont base = viewkit::Fonts::font(fontSpec());

    // The text cut to fit, ending in an ellipsis in the base run's style.
    auto elided = [&](int start) -> Built {
        Built rest;
        const QString tail = b.text.mid(start);
        const QString dots = QStringLiteral("\u2026");
        if (elide_ == Qt::ElideMiddle) {
            rest.text = QFontMetricsF(base).elidedText(tail, Qt::ElideMiddle, w);
            QTextLayout::FormatRange all;
            all.start = 0;
            all.length = static_cast<int>(rest.text.size());
            all.format.setFont(base);
            all.format.setForeground(b.formats.isEmpty() ? QBrush(colour()) : b.formats.front().format.foreground());
            rest.formats << all;
            return rest;
        }
        auto widthOf = [&](int keep) {
            QString t = tail.left(keep) + dots;
            QTextLayout l(t, base);
            QList<QTextLayout::FormatRange> f;
            for (auto range : b.formats) {
                const int s = std::max(range.start - start, 0);
                const int e = std::min(range.start + range.length - start, keep);
                if (e <= s) continue;
                range.start = s;
                range.length = e - s;
                f << range;
            }
            QTextLayout::FormatRange ellipsis;
            ellipsis.start = keep;
            ellipsis.length = static_cast<int>(dots.size());
            ellipsis.format.setFont(base);
            ellipsis.format.setForeground(f.isEmpty() ? QBrush(colour()) : f.back().format.foreground());
            f << ellipsis;
            l.setFormats(f);
            prepare(l, false);
            l.beginLayout();
            QTextLine line = l.createLine();
            line.setLineWidth(1e6);
            const double natural = line.naturalTextWidth();
            l.endLayout();
            return std::make_pair(natural, f);
        };
        int lo = 0;
        int hi = static_cast<int>(tail.size());
        while (lo < hi) {
            const int mid = (lo + hi + 1) / 2;
            if (widthOf(mid).first <= w)
                lo = mid;
            else
                hi = mid - 1;
        }
        // Never end between the halves of a surrogate pair.
        if (lo > 0 && tail.at(lo - 1).isHighSurrogate()) --lo;
        auto [natural, formats] = widthOf(lo);
        (void)natural;
        rest.text = tail.left(lo) + dots;
        rest.formats = formats;
        return rest;
    };

    auto drawLines = [&](const Built& text, double top, int limit, bool wrap, int* consumedStart, double* bottom) {
        QTextLayout layout(text.text, base);
        layout.setFormats(text.formats);
        prepare(layout, wrap);
        double y = top;
        int count = 0;
        bool more = false;
        layout.beginLayout();
        for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
            viewkit::TextMeasure::layOutLine(layout, line, w);
            if (limit > 0 && count >= limit) {
                more = true;
                if (consumedStart) *consumedStart = line.textStart();
                break;
            }
            const double h = std::max(line.height(), minLine);
            line.setPosition(QPointF(0, y + (h - line.height()) / 2.0));
            y += h;
            ++count;
        }
        layout.endLayout();
        layout.draw(&p, QPointF(0, 0));
        if (bottom) *bottom = y;
        return more;
    };

    const double top = kInset;
    if (!wraps()) {
        int dummy = 0;
        QTextLayout probe(b.text, base);
        probe.setFormats(b.formats);
        prepare(probe, false);
        probe.beginLayout();
        QTextLine line = probe.createLine();
        line.setLineWidth(1e6);
        const bool over = line.naturalTextWidth() > w + 0.5;
        probe.endLayout();
        drawLines(over ? elided(0) : b, top, 1, false, &dummy, nullptr);
        return;
    }
    const int limit = limit_;
    if (limit <= 0) {
        drawLines(b, top, 0, true, nullptr, nullptr);
        return;
    }
    // Lay out all but the last allowed line; the last one gets the rest of the text, cut.
    int restStart = -1;
    double bottom = top;
    QTextLayout layout(b.text, base);
    layout.setFormats(b.formats);
    prepare(layout, true);
    int count = 0;
    std::vector<int> starts;
    layout.beginLayout();
    for (QTextLine l = layout.createLine(); l.isValid(); l = layout.createLine()) {
        viewkit::TextMeasure::layOutLine(layout, l, w);
        starts.push_back(l.textStart());
        ++count;
    }
    layout.endLayout();
    if (count <= limit) {
        drawLines(b, top, 0, true, nullptr, nullptr);
        return;
    }
    restStart = starts[static_cast<std::size_t>(limit - 1)];
    Built head;
    head.text = b.text.left(restStart);
    for (auto range : b.formats) {
        const int e = std::min(range.start + range.length, restStart);
        if (e <= range.start) continue;
        range.length = e - range.start;
        head.formats << range;
    }
    if (limit > 1 && !head.text.isEmpty()) drawLines(head, top, limit - 1, true, nullptr, &bottom);
    Built last = elided(restStart);
    last.text.replace(QChar::LineSeparator, QChar(' '));
    drawLines(last, bottom, 1, false, nullptr, nullptr);
}

// MARK: rounded box, label button, capped scroll

ApprovalRoundedBox::ApprovalRoundedBox(double radius, const QColor& stroke, const QColor& fill, QWidget* parent)
    : QWidget(parent), radius_(radius), stroke_(stroke), fill_(fill) {
    setAttribute(Qt::WA_TranslucentBackground);
}

void ApprovalRoundedBox::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing, true);
    p.setPen(stroke_.alpha() ? QPen(stroke_, 1.0) : QPen(Qt::NoPen));
    p.setBrush(fill_.alpha() ? QBrush(fill_) : QBrush(Qt::NoBrush));
    p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), radius_, radius_);
}

ApprovalLabelButton::ApprovalLabelButton(const QString& title, const std::string& symbol, const FontSpec& font,
                                         const QColor& colour, QWidget* parent)
    : QAbstractButton(parent), symbol_(symbol), font_(font), colour_(colour) {
    viewkit::setTitle(*this, title);
    if (!title.isEmpty()) setAccessibleName(title);
    setCursor(Qt::PointingHandCursor);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    setAttribute(Qt::WA_TranslucentBackground);
}

void ApprovalLabelButton::setExtraHeight(int points) {
    extra_ = std::max(points, 0);
    updateGeometry();
}

void ApprovalLabelButton::setCircle(int diameter, const QColor& fill) {
    circle_ = std::max(diameter, 0);
    circleFill_ = fill;
    updateGeometry();
    update();
}

void ApprovalLabelButton::setSymbol(const std::string& symbol) {
    symbol_ = symbol;
    updateGeometry();
    update();
}

QSize ApprovalLabelButton::sizeHint() const {
    if (circle_ > 0) return {circle_, circle_};
    const double symbol = symbol_.empty() ? 0.0 : viewkit::Symbols::boxSize(font_.size);
    const double title =
        text().isEmpty() ? 0.0 : viewkit::TextMeasure::naturalWidth(viewkit::visibleText(text()), font_);
    const double gap = symbol > 0 && title > 0 ? 4.0 : 0.0;
    const double line = std::ceil(ApprovalPromptCard::viewLineHeight(font_)) + 2 * ApprovalRichText::kInset;
    return {static_cast<int>(std::ceil(symbol + gap + title)),
            static_cast<int>(std::ceil(std::max(line, symbol))) + extra_};
}

void ApprovalLabelButton::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing, true);
    p.setRenderHint(QPainter::TextAntialiasing, true);
    if (!isEnabled()) p.setOpacity(0.4);
    const QRectF area = QRectF(rect());
    if (circle_ > 0) {
        p.setPen(Qt::NoPen);
        p.setBrush(circleFill_);
        p.drawEllipse(area);
        viewkit::Symbols::draw(p, symbol_, area.center(), font_.size, font_.weight, colour_);
        return;
    }
    double x = 0;
    if (!symbol_.empty()) {
        const double box = viewkit::Symbols::boxSize(font_.size);
        viewkit::Symbols::draw(p, symbol_, QPointF(box / 2.0, area.center().y()), font_.size, font_.weight, colour_);
        x = box + 4.0;
    }
    if (!text().isEmpty()) {
        const QFont f = viewkit::Fonts::font(font_);
        QFontMetricsF m(f);
        p.setFont(f);
        p.setPen(colour_);
        const double baseline = area.center().y() - (m.ascent() + m.descent()) / 2.0 + m.ascent();
        p.drawText(QPointF(x, baseline), viewkit::visibleText(text()));
    }
}

ApprovalCappedScroll::ApprovalCappedScroll(QWidget* content, double cap, QWidget* parent)
    : QScrollArea(parent), cap_(cap) {
    setWidget(content);
    setWidgetResizable(true);
    setFrameStyle(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setAttribute(Qt::WA_TranslucentBackground);
    viewport()->setAutoFillBackground(false);
    content->setAutoFillBackground(false);
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
}

int ApprovalCappedScroll::contentHeight(int width) const {
    const QWidget* content = widget();
    if (!content) return 0;
    if (content->hasHeightForWidth()) return content->heightForWidth(std::max(width, 1));
    return std::max(content->sizeHint().height(), content->minimumHeight());
}

bool ApprovalCappedScroll::scrolls() const { return contentHeight(width()) > static_cast<int>(std::floor(cap_)); }

int ApprovalCappedScroll::heightForWidth(int width) const {
    return std::min(contentHeight(width), static_cast<int>(std::floor(cap_)));
}

QSize ApprovalCappedScroll::sizeHint() const {
    const int w = widget() ? widget()->sizeHint().width() : 0;
    return {w, heightForWidth(std::max(w, 1))};
}

QSize ApprovalCappedScroll::minimumSizeHint() const {
    const int w = widget() ? widget()->minimumSizeHint().width() : 0;
    return {w, 0};
}

// MARK: ticker

ApprovalSystemTicker::ApprovalSystemTicker() {
    timer_.setTimerType(Qt::PreciseTimer);
    timer_.setInterval(1000);
    QObject::connect(&timer_, &QTimer::timeout, [this] { tick(); });
    timer_.start();
}

ApprovalTimePoint ApprovalSystemTicker::now() const { return std::chrono::system_clock::now(); }

ApprovalSystemTicker& ApprovalSystemTicker::shared() {
    // Lives as long as the application: countdowns may outlive any one view.
    static auto* ticker = new ApprovalSystemTicker();
    return *ticker;
}

// MARK: badge pill, tier glyph

ApprovalBadgePill::ApprovalBadgePill(const std::string& text, const std::optional<std::string>& verbClass,
                                     QWidget* parent)
    : QWidget(parent), colour_(tint(verbClass)) {
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(7, 2, 7, 2);
    layout->setSpacing(0);
    label_ = new viewkit::TextView(q(text), sys(10, Weight::semibold), colour_, this);
    layout->addWidget(label_);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    setAttribute(Qt::WA_TranslucentBackground);
    setAccessibleName(QStringLiteral("Effect: ") + q(text));
}

QColor ApprovalBadgePill::tint(const std::optional<std::string>& verbClass) {
    if (verbClass && *verbClass == "read") return viewkit::Palette::gray();
    if (verbClass && *verbClass == "mutate") return viewkit::Palette::orange();
    if (verbClass && *verbClass == "destroy") return viewkit::Palette::red();
    return viewkit::Palette::yellow();
}

QSize ApprovalBadgePill::sizeHint() const {
    const QSize text = label_->sizeHint();
    return {text.width() + 14, text.height() + 4};
}

void ApprovalBadgePill::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing, true);
    p.setPen(Qt::NoPen);
    p.setBrush(viewkit::Palette::withOpacity(colour_, 0.16));
    const QRectF r = QRectF(rect());
    p.drawRoundedRect(r, r.height() / 2.0, r.height() / 2.0);
}

ApprovalTierGlyph::ApprovalTierGlyph(const std::optional<std::string>& tier, const QColor& colour, double pointSize,
                                     QWidget* parent)
    : viewkit::SymbolView("checkmark.seal.fill", pointSize, Weight::regular, colour, parent),
      drawn_(tier && *tier == "verified") {
    if (drawn_) {
        setAccessibleName(QStringLiteral("verified identity"));
    } else {
        setFixedSize(0, 0);
        hide();
    }
}

// MARK: decision page

ApprovalDecisionPage::ApprovalDecisionPage(QWidget* header, QWidget* card, QWidget* actions, QWidget* parent)
    : QWidget(parent) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(12);
    column->addWidget(header);
    scroll_ = new ApprovalCappedScroll(card, kCardCap, this);
    column->addWidget(scroll_);
    column->addWidget(actions);
    setAttribute(Qt::WA_TranslucentBackground);
}

bool ApprovalDecisionPage::cardScrolls() const { return static_cast<ApprovalCappedScroll*>(scroll_)->scrolls(); }

QWidget* ApprovalDecisionPage::card() const { return scroll_->widget(); }

void ApprovalDecisionPage::setCard(QWidget* card) {
    const int scrolled = scroll_->verticalScrollBar()->value();
    QWidget* old = scroll_->takeWidget();
    card->setAutoFillBackground(false);
    scroll_->setWidget(card);
    viewkit::retire(old);
    scroll_->updateGeometry();
    // The range follows the new card once it is laid out.
    if (auto* layout = card->layout()) layout->activate();
    scroll_->verticalScrollBar()->setValue(scrolled);
}

// MARK: countdown

ApprovalCountdown::ApprovalCountdown(ApprovalTimePoint expiresAt, ApprovalTicker& ticker, QWidget* parent)
    : viewkit::TextView(QString(), FontSpec{10, Weight::medium, Design::standard, true},
                        viewkit::Palette::secondaryLabel(), parent),
      expiresAt_(expiresAt),
      ticker_(ticker),
      secondary_(viewkit::Palette::secondaryLabel()) {
    tick_ = ticker_.onTick([this] { refresh(); });
    refresh();
}

void ApprovalCountdown::setSecondary(const QColor& colour) {
    secondary_ = colour;
    refresh();
}

void ApprovalCountdown::setExpiresAt(ApprovalTimePoint expiresAt) {
    if (expiresAt == expiresAt_) return;
    expiresAt_ = expiresAt;
    refresh();
}

double ApprovalCountdown::secondsLeft() const {
    const double left = (expiresAt_ - ticker_.now()).count();
    return std::isfinite(left) ? left : 0.0;
}

bool ApprovalCountdown::urgent() const { return secondsLeft() <= 10.0; }

void ApprovalCountdown::refresh() {
    const double left = secondsLeft();
    setText(q(ApprovalCountdownFormat::compact(left)));
    setColour(left <= 10.0 ? viewkit::Palette::red() : secondary_);
    setAccessibleName(q(ApprovalCountdownFormat::spoken(left)));
}

// MARK: the card

FontSpec ApprovalPromptCard::needleFont() { return sys(11.5, Weight::medium); }
FontSpec ApprovalPromptCard::commandFont() { return mono(12.5, Weight::medium); }
FontSpec ApprovalPromptCard::noteFont() { return sys(10.5); }
FontSpec ApprovalPromptCard::stepFont() { return mono(12); }

double ApprovalPromptCard::fullTextMaxHeight() {
    return std::ceil(viewkit::TextMeasure::lineHeight(mono(11.5))) * kFullTextLines;
}

ApprovalAttributedText ApprovalPromptCard::attributedCommand(const std::string& command,
                                                             const std::optional<NeedleSpan::Range>& span) {
    if (!span || span->end > command.size() || span->begin >= span->end) return {{command, {}, {}, false}};
    // The span's bounds are byte offsets of the very text; they must fall on scalar boundaries.
    auto boundary = [&](std::size_t at) {
        return at == command.size() || (static_cast<unsigned char>(command[at]) & 0xC0) != 0x80;
    };
    if (!boundary(span->begin) || !boundary(span->end)) return {{command, {}, {}, false}};
    ApprovalAttributedText out;
    if (span->begin > 0) out.push_back({command.substr(0, span->begin), {}, {}, false});
    out.push_back({command.substr(span->begin, span->end - span->begin), {}, ApprovalColours::spanHighlight(), true});
    if (span->end < command.size()) out.push_back({command.substr(span->end), {}, {}, false});
    return out;
}

ApprovalAttributedText ApprovalPromptCard::attributedStep(const ApprovalPresentation::Step& step) {
    const std::string& text = step.text;
    std::size_t bold = 0;
    if (!step.program.empty() && text.compare(0, step.program.size(), step.program) == 0) bold = step.program.size();
    const auto span = NeedleSpan::range(text, step.span);
    // Cut points: program end and span bounds; each piece gets its styles.
    std::vector<std::size_t> cuts = {0, text.size()};
    if (bold) cuts.push_back(bold);
    if (span) {
        cuts.push_back(span->begin);
        cuts.push_back(span->end);
    }
    std::sort(cuts.begin(), cuts.end());
    cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
    ApprovalAttributedText out;
    for (std::size_t i = 0; i + 1 < cuts.size(); ++i) {
        const std::size_t a = cuts[i];
        const std::size_t b = cuts[i + 1];
        ApprovalTextRun run{text.substr(a, b - a), {}, {}, false};
        if (a < bold) run.font = mono(12, Weight::semibold);
        if (span && a >= span->begin && b <= span->end) {
            run.colour = ApprovalColours::spanHighlight();
            run.underline = true;
        }
        out.push_back(std::move(run));
    }
    if (out.empty()) out.push_back({"", {}, {}, false});
    return out;
}

ApprovalAttributedText ApprovalPromptCard::stepText(const ApprovalPresentation::Step& step) {
    ApprovalAttributedText out = attributedStep(step);
    if (step.count > 1)
        out.push_back(
            {"  \u00D7" + std::to_string(step.count), sys(10.5, Weight::semibold), ApprovalColours::muted(), false});
    if (auto note = stepNote(step)) out.push_back({"  " + *note, noteFont(), ApprovalColours::muted(), false});
    return out;
}

namespace {

ApprovalRichText* text(const ApprovalAttributedText& runs, const FontSpec& font, const QColor& colour, int maxLines,
                       Qt::TextElideMode mode = Qt::ElideRight) {
    auto* view = new ApprovalRichText(runs, font, colour);
    view->setLineLimit(maxLines, mode);
    return view;
}

ApprovalRichText* text(const std::string& s, const FontSpec& font, const QColor& colour, int maxLines,
                       Qt::TextElideMode mode = Qt::ElideRight) {
    return text(ApprovalAttributedText{{s, {}, {}, false}}, font, colour, maxLines, mode);
}

std::string plural(std::int64_t n, const char* one, const char* many) {
    return std::to_string(n) + " more " + (n == 1 ? one : many);
}

// One field of a tool call: the key column and the value column, split as the measuring splits them.
class FieldRow : public QWidget {
public:
    FieldRow(const ApprovalPresentation::Field& field, bool whole, QWidget* parent) : QWidget(parent), field_(field) {
        const int lines = whole ? 0 : 1;
        key_ = text(field.key, mono(11), ApprovalColours::muted(), lines);
        value_ =
            text(field.value, sys(11.5), field.nested ? ApprovalColours::muted() : ApprovalColours::white(), lines);
        key_->setParent(this);
        value_->setParent(this);
        QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
        policy.setHeightForWidth(true);
        setSizePolicy(policy);
        setAccessibleName(q(field.key + ": " + field.value));
    }
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override {
        const auto [keyW, valueW] = columns(width);
        return std::max(keyDy() + key_->heightForWidth(keyW), valueDy() + value_->heightForWidth(valueW));
    }
    QSize sizeHint() const override { return {200, heightForWidth(200)}; }
    QSize minimumSizeHint() const override {
        return {40, std::max(key_->minimumSizeHint().height(), value_->minimumSizeHint().height())};
    }

protected:
    void resizeEvent(QResizeEvent*) override {
        const auto [keyW, valueW] = columns(width());
        key_->setGeometry(0, keyDy(), keyW, key_->heightForWidth(keyW));
        value_->setGeometry(width() - valueW, valueDy(), valueW, value_->heightForWidth(valueW));
    }

private:
    // The key and the value share their first baseline: the one with the smaller ascent starts lower.
    static int keyDy() { return ApprovalViewText::firstBaselineOffset(mono(11), sys(11.5)); }
    static int valueDy() { return ApprovalViewText::firstBaselineOffset(sys(11.5), mono(11)); }
    std::pair<int, int> columns(int width) const {
        const double keyW = std::ceil(viewkit::TextMeasure::naturalWidth(q(field_.key), mono(11)));
        const double valW = std::ceil(viewkit::TextMeasure::naturalWidth(q(field_.value), sys(11.5)));
        const double available = width - 6.0;
        const double half = available / 2.0;
        double keyColumn = 0;
        if (valW + 4 >= keyW)
            keyColumn = std::min(keyW + 2, half);
        else
            keyColumn = available - std::min(half, valW + 2);
        const double valueColumn = width - keyColumn - 6.0;
        auto whole = [](double v) { return static_cast<int>(std::clamp(std::floor(v), 1.0, 100000.0)); };
        return {whole(keyColumn), whole(valueColumn)};
    }
    ApprovalPresentation::Field field_;
    ApprovalRichText* key_;
    ApprovalRichText* value_;
};

// A vertical stack of the given spacing, without margins.
QVBoxLayout* stack(QWidget* owner, int spacing) {
    auto* column = new QVBoxLayout(owner);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(spacing);
    return column;
}

QWidget* plainWidget() {
    auto* w = new QWidget;
    w->setAttribute(Qt::WA_TranslucentBackground);
    return w;
}

// The widget indented on its leading edge.
QWidget* indented(QWidget* inner, int by) {
    auto* holder = plainWidget();
    auto* row = new QHBoxLayout(holder);
    row->setContentsMargins(by, 0, 0, 0);
    row->setSpacing(0);
    row->addWidget(inner);
    return holder;
}

// The full text, selectable, in a box of at most 12 lines that scrolls beyond.
class FullTextArea : public QPlainTextEdit {
public:
    explicit FullTextArea(const std::string& text) {
        setReadOnly(true);
        setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
        setFrameStyle(QFrame::NoFrame);
        document()->setDocumentMargin(0);
        setFont(viewkit::Fonts::font(mono(11.5)));
        QPalette pal = palette();
        pal.setColor(QPalette::Base, Qt::transparent);
        pal.setColor(QPalette::Text, ApprovalColours::white());
        setPalette(pal);
        setAttribute(Qt::WA_TranslucentBackground);
        viewport()->setAutoFillBackground(false);
        setPlainText(q(text));
        setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
        QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
        policy.setHeightForWidth(true);
        setSizePolicy(policy);
    }
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override {
        const double content =
            viewkit::TextMeasure::boundingHeight(forLayout(toPlainText()), mono(11.5), std::max(width, 1));
        return static_cast<int>(std::ceil(std::min(content, ApprovalPromptCard::fullTextMaxHeight())));
    }
    QSize sizeHint() const override { return {240, heightForWidth(240)}; }
    QSize minimumSizeHint() const override {
        return {40, static_cast<int>(std::ceil(viewkit::TextMeasure::lineHeight(mono(11.5))))};
    }
};

}  // namespace

ApprovalPromptCard::ApprovalPromptCard(ApprovalPrompt prompt, bool expanded, bool showsExpand,
                                       std::function<void(bool)> setExpanded, QWidget* parent)
    : QWidget(parent),
      prompt_(std::move(prompt)),
      expanded_(expanded),
      showsExpand_(showsExpand),
      setExpanded_(std::move(setExpanded)) {
    setAttribute(Qt::WA_TranslucentBackground);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(12, 10, 12, 10);
    column->setSpacing(6);
    if (enriched())
        buildEnriched(column);
    else
        buildClassic(column);
    QSizePolicy policy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
    setAccessibleName(q(prompt_.accessibilityText));
}

void ApprovalPromptCard::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing, true);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor::fromRgbF(1, 1, 1, 0.07f));
    p.drawRoundedRect(QRectF(rect()), 14, 14);
}

QWidget* ApprovalPromptCard::makeExpandControl(bool enrichedWording) {
    const std::string what = enrichedWording && prompt_.toolLabel ? "input" : "command";
    const std::string title = (expanded_ ? "Hide full " : "Show full ") + what;
    auto* button = new ApprovalLabelButton(q(title), expanded_ ? "chevron.up" : "chevron.down",
                                           sys(10.5, Weight::semibold), ApprovalColours::darkSecondary());
    button->setExtraHeight(2);
    if (!prompt_.allowOnToast) {
        button->setAccessibleDescription(enrichedWording
                                             ? q("Allow is enabled once the full " + what + " is shown")
                                             : QStringLiteral("Allow is enabled once the full command is shown"));
    }
    QObject::connect(button, &QAbstractButton::clicked, this, [this] {
        if (setExpanded_) setExpanded_(!expanded_);
    });
    expand_ = button;
    return button;
}

QWidget* ApprovalPromptCard::makeFullText() {
    fullText_ = new FullTextArea(prompt_.fullText);
    return fullText_;
}

void ApprovalPromptCard::buildClassic(QVBoxLayout* column) {
    const QColor white = ApprovalColours::white();
    const QColor secondary = ApprovalColours::darkSecondary();
    const QColor yellow = viewkit::Palette::yellow();
    if (!prompt_.presented) column->addWidget(text(prompt_.headline, sys(13, Weight::semibold), white, 1));
    if (prompt_.badge) column->addWidget(new ApprovalBadgePill(*prompt_.badge, prompt_.badgeClass), 0, Qt::AlignLeft);
    if (prompt_.needle && prompt_.presented) column->addWidget(text(*prompt_.needle, needleFont(), secondary, 0));
    if (prompt_.needle && !prompt_.presented) {
        auto* label = plainWidget();
        auto* row = new QHBoxLayout(label);
        row->setContentsMargins(0, 0, 0, 0);
        row->setSpacing(4);
        row->addWidget(new viewkit::SymbolView("scope", 11.5, Weight::medium, ApprovalColours::needleLabel()), 0,
                       Qt::AlignTop);
        row->addWidget(text(*prompt_.needle, needleFont(), ApprovalColours::needleLabel(), 0), 1);
        column->addWidget(label);
    }
    if (prompt_.command && !expanded_) {
        auto* command = text(attributedCommand(*prompt_.command, prompt_.commandSpan), commandFont(), white, 0);
        if (prompt_.commandSpan) {
            const auto& c = *prompt_.command;
            const auto& s = *prompt_.commandSpan;
            command->setAccessibleDescription(q("matched rule text: " + c.substr(s.begin, s.end - s.begin)));
        }
        column->addWidget(command);
    }
    if (prompt_.notShown && prompt_.presented)
        column->addWidget(text(*prompt_.notShown, sys(10.5, Weight::medium), yellow, 0));
    if (prompt_.holdReason)
        column->addWidget(text(*prompt_.holdReason, sys(10.5, Weight::medium), yellow, prompt_.allowOnToast ? 0 : 3));
    if (prompt_.ruleLine) column->addWidget(text(*prompt_.ruleLine, noteFont(), secondary, 1));
    if (!prompt_.context.empty()) column->addWidget(text(prompt_.context, noteFont(), secondary, 1, Qt::ElideMiddle));
    if (prompt_.notShown && !prompt_.presented)
        column->addWidget(text(*prompt_.notShown, sys(10.5, Weight::medium), viewkit::Palette::orange(), 2));
    column->addWidget(makeExpandControl(false), 0, Qt::AlignLeft);
    if (expanded_) column->addWidget(makeFullText());
}

QWidget* ApprovalPromptCard::scrollCapped(QWidget* list) {
    listScroll_ = new ApprovalCappedScroll(list, prompt_.holdReason ? kStepScrollWithHold : kStepScroll);
    return listScroll_;
}

QWidget* ApprovalPromptCard::makeStepRows() {
    auto* block = plainWidget();
    auto* column = stack(block, 5);
    const QColor muted = ApprovalColours::muted();
    for (std::size_t i = 0; i < prompt_.steps.size(); ++i) {
        const auto& step = prompt_.steps[i];
        if (step.gapBefore >= 1)
            column->addWidget(text("\u2026 " + plural(step.gapBefore, "step", "steps"), noteFont(), muted, 0));
        auto* row = plainWidget();
        auto* inner = stack(row, 1);
        inner->addWidget(text(stepText(step), stepFont(), ApprovalColours::white(), prompt_.allowOnToast ? 0 : 2));
        for (const auto& line : step.heredoc) {
            inner->addWidget(indented(text(line.empty() ? " " : line, mono(10.5), muted, 1), 12));
        }
        if (step.heredocMore >= 1)
            inner->addWidget(indented(text("+" + plural(step.heredocMore, "line", "lines"), noteFont(), muted, 0), 12));
        row->setAccessibleName(q(stepAccessibility(step, static_cast<std::int64_t>(i) + 1)));
        column->addWidget(row);
    }
    if (prompt_.stepsMore >= 1) {
        auto* more = text("+" + plural(prompt_.stepsMore, "step", "steps"), noteFont(), muted, 0);
        more->setAccessibleName(q(std::to_string(prompt_.stepsMore) + " more steps not shown"));
        column->addWidget(more);
    }
    if (prompt_.stepLines() > 7 && !prompt_.allowOnToast) return scrollCapped(block);
    return block;
}

QWidget* ApprovalPromptCard::makeToolRows(const std::string& toolLabel) {
    auto* block = plainWidget();
    auto* column = stack(block, 4);
    auto* label =
        text(toolLabel, commandFont(), ApprovalColours::white(), prompt_.allowOnToast ? 0 : 1, Qt::ElideMiddle);
    label->setAccessibleName(q("Tool: " + toolLabel));
    column->addWidget(label);
    auto* list = plainWidget();
    auto* rows = stack(list, 3);
    for (const auto& field : prompt_.fields) rows->addWidget(new FieldRow(field, prompt_.allowOnToast, list));
    if (prompt_.fieldsMore >= 1)
        rows->addWidget(
            text("+" + plural(prompt_.fieldsMore, "field", "fields"), noteFont(), ApprovalColours::muted(), 0));
    if (prompt_.fields.size() >= 6 && !prompt_.allowOnToast)
        column->addWidget(scrollCapped(list));
    else
        column->addWidget(list);
    return block;
}

QWidget* ApprovalPromptCard::makeContextRows() {
    auto* block = plainWidget();
    auto* column = stack(block, 3);
    column->setContentsMargins(0, 2, 0, 0);
    for (const auto& row : prompt_.contextRows) {
        auto* line = plainWidget();
        auto* h = new QHBoxLayout(line);
        h->setContentsMargins(0, 0, 0, 0);
        h->setSpacing(6);
        // The label and the value share their first baseline.
        const FontSpec labelFont = sys(10.5, Weight::medium), valueFont = sys(11);
        auto* label = text(row.label, labelFont, ApprovalColours::muted(), 0);
        label->setFixedWidth(158);
        h->addWidget(ApprovalViewText::onBaselineOf(label, labelFont, valueFont), 0, Qt::AlignTop);
        auto* value = text("\u201C" + row.value + "\u201D", valueFont, ApprovalColours::darkSecondary(), 1);
        value->setToolTip(viewkit::toolTip(q(row.value)));
        h->addWidget(ApprovalViewText::onBaselineOf(value, valueFont, labelFont), 1, Qt::AlignTop);
        line->setAccessibleName(q(row.label + ": " + row.value));
        column->addWidget(line);
    }
    return block;
}

void ApprovalPromptCard::buildEnriched(QVBoxLayout* column) {
    const QColor yellow = viewkit::Palette::yellow();
    const QColor secondary = ApprovalColours::darkSecondary();
    if (prompt_.badge) {
        auto* row = plainWidget();
        auto* h = new QHBoxLayout(row);
        h->setContentsMargins(0, 0, 0, 0);
        h->addWidget(new ApprovalBadgePill(*prompt_.badge, prompt_.badgeClass), 0, Qt::AlignLeft | Qt::AlignVCenter);
        row->setMinimumHeight(24);
        column->addWidget(row);
    }
    if (!expanded_) column->addWidget(prompt_.toolLabel ? makeToolRows(*prompt_.toolLabel) : makeStepRows());
    if (prompt_.holdReason)
        column->addWidget(text(*prompt_.holdReason, sys(10.5, Weight::medium), yellow, prompt_.allowOnToast ? 0 : 3));
    if (prompt_.whyPlain) column->addWidget(text(*prompt_.whyPlain, sys(10.5, Weight::medium), yellow, 0));
    if (prompt_.ruleLine) column->addWidget(text(*prompt_.ruleLine, noteFont(), secondary, 2));
    if (prompt_.enrichedNotShown)
        column->addWidget(text(*prompt_.enrichedNotShown, sys(10.5, Weight::medium), yellow, 0));
    if (!prompt_.contextRows.empty() && !expanded_) column->addWidget(makeContextRows());
    if (!prompt_.context.empty()) column->addWidget(text(prompt_.context, noteFont(), secondary, 1, Qt::ElideMiddle));
    if (showsExpand_) column->addWidget(makeExpandControl(true), 0, Qt::AlignLeft);
    if (expanded_) column->addWidget(makeFullText());
}

}  // namespace velko::agent
