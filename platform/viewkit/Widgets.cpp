#include <velko/viewkit/Widgets.hpp>

#include <QAbstractButton>
#include <QContextMenuEvent>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QTextBoundaryFinder>
#include <QTextLayout>

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace velko::viewkit {

namespace Palette {
QColor green() { return QColor(52, 199, 89); }
QColor orange() { return QColor(255, 149, 0); }
QColor red() { return QColor(255, 59, 48); }
QColor yellow() { return QColor(255, 204, 0); }
QColor blue() { return QColor(0, 122, 255); }
QColor gray() { return QColor(142, 142, 147); }
QColor label() { return QColor(0, 0, 0, 217); }
QColor secondaryLabel() { return QColor(0, 0, 0, 128); }
QColor tertiaryLabel() { return QColor(0, 0, 0, 66); }
QColor separator() { return QColor(0, 0, 0, 26); }
QColor popoverBackground() { return QColor(242, 242, 242); }
QColor withOpacity(const QColor& colour, double opacity) {
    QColor c = colour;
    c.setAlphaF(static_cast<float>(std::clamp(colour.alphaF() * opacity, 0.0, 1.0)));
    return c;
}
}  // namespace Palette

namespace {
bool mustEscape(char32_t c) {
    if (c == U'\n' || c == U'\t') return false;
    if (c < 0x20 || (c >= 0x7F && c < 0xA0)) return true;
    if (c >= 0x202A && c <= 0x202E) return true;  // embeddings and overrides
    if (c >= 0x2066 && c <= 0x2069) return true;  // isolates
    return c == 0x200E || c == 0x200F || c == 0x061C || c == 0xFEFF || c == 0x2028 || c == 0x2029;
}
}  // namespace

QString visibleText(const QString& text) {
    QString out;
    out.reserve(text.size());
    for (char32_t c : text.toUcs4()) {
        if (mustEscape(c)) {
            char buf[16];
            std::snprintf(buf, sizeof buf, "\\u{%X}", static_cast<unsigned>(c));
            out += QString::fromLatin1(buf);
        } else {
            out += QString::fromUcs4(&c, 1);
        }
    }
    return out;
}

QString toolTip(const QString& text) {
    // Nothing to say is no tip at all: Qt shows a tip for any text that is not empty, markup that
    // holds nothing included.
    if (text.isEmpty()) return QString();
    // Escaped and wrapped, so the tip is always read as markup that holds only this text. Qt
    // wraps a tip of markup at a width of its own choosing, which splits even a short one: a tip
    // of up to 60 characters keeps to one line (its own line breaks aside).
    const QString shown = visibleText(text);
    const bool oneLine = shown.toUcs4().size() <= kOneLineToolTip;
    return (oneLine ? QStringLiteral("<p style='white-space:pre'>") : QStringLiteral("<p style='white-space:pre-wrap'>")) +
           shown.toHtmlEscaped() + QStringLiteral("</p>");
}

void setTitle(QAbstractButton& button, const QString& title) {
    // QAbstractButton takes "&x" in its text as the shortcut Alt+x (and "& " as Alt+Space).
    button.setText(title);
    button.setShortcut(QKeySequence());
}

// ---- TextView ----

TextView::TextView(const QString& text, const FontSpec& font, const QColor& colour, QWidget* parent)
    : QWidget(parent), text_(text), spec_(font), colour_(colour) {
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    setAttribute(Qt::WA_TranslucentBackground);
    setAccessibleName(visibleText(text_));  // painted text: what a screen reader reads
}

void TextView::changed() {
    updateGeometry();
    update();
}
void TextView::setText(const QString& text) {
    if (text == text_) return;
    text_ = text;
    anchor_ = cursor_ = 0;  // positions in the old text mean nothing in the new one
    setAccessibleName(visibleText(text_));
    changed();
}
void TextView::setFontSpec(const FontSpec& spec) {
    spec_ = spec;
    changed();
}
void TextView::setColour(const QColor& colour) {
    colour_ = colour;
    update();
}
void TextView::setWraps(bool wraps) {
    wraps_ = wraps;
    QSizePolicy policy(QSizePolicy::Preferred, wraps ? QSizePolicy::Preferred : QSizePolicy::Fixed);
    policy.setHeightForWidth(wraps);
    setSizePolicy(policy);
    changed();
}
void TextView::setMaxLines(int lines, Qt::TextElideMode mode) {
    maxLines_ = std::max(lines, 0);
    elide_ = mode;
    changed();
}
void TextView::setAlignment(Qt::Alignment alignment) {
    alignment_ = alignment & Qt::AlignHorizontal_Mask;
    update();
}
void TextView::setTracking(double points) {
    tracking_ = points;
    changed();
}
void TextView::setUpperCase(bool upper) {
    upper_ = upper;
    changed();
}

QFont TextView::qfont() const {
    QFont f = Fonts::font(spec_);
    if (tracking_ != 0.0) f.setLetterSpacing(QFont::AbsoluteSpacing, tracking_);
    return f;
}

QString TextView::displayText() const {
    QString t = visibleText(text_);
    return upper_ ? t.toUpper() : t;
}

double TextView::digitCell() const {
    QFontMetricsF m(qfont());
    double cell = 0;
    for (char d = '0'; d <= '9'; ++d) cell = std::max(cell, m.horizontalAdvance(QChar(d)));
    return cell;
}

double TextView::singleLineWidth(const QString& text) const {
    QFontMetricsF m(qfont());
    if (!spec_.monospacedDigits) return m.horizontalAdvance(text);
    const double cell = digitCell();
    double width = 0;
    QString segment;
    for (const QChar c : text) {
        if (c.isDigit() && c.unicode() < 128) {
            width += m.horizontalAdvance(segment) + cell;
            segment.clear();
        } else {
            segment += c;
        }
    }
    return width + m.horizontalAdvance(segment);
}

QString TextView::shownText() const {
    QString t = displayText();
    if (!wraps_ && maxLines_ > 0 && width() > 0 && singleLineWidth(t) > width() + 0.5)
        return QFontMetricsF(qfont()).elidedText(t, elide_, width());
    return t;
}

QSize TextView::sizeHint() const {
    QFontMetricsF m(qfont());
    const double lh = m.ascent() + m.descent() + m.leading();
    const QString t = displayText();
    if (wraps_) {
        QStringList lines = t.split('\n');
        double w = 0;
        for (const auto& line : lines) w = std::max(w, m.horizontalAdvance(line));
        const int width = static_cast<int>(std::ceil(w));
        return {width, heightForWidth(std::max(width, 1))};
    }
    return {static_cast<int>(std::ceil(singleLineWidth(t))), static_cast<int>(std::ceil(lh))};
}

QSize TextView::minimumSizeHint() const {
    QSize hint = sizeHint();
    if (wraps_ || maxLines_ > 0) {
        QFontMetricsF m(qfont());
        hint.setWidth(static_cast<int>(std::ceil(m.horizontalAdvance(QStringLiteral("W…")))));
        // One line: the layout asks heightForWidth() for the real height at the width it gives.
        if (wraps_) hint.setHeight(static_cast<int>(std::ceil(m.ascent() + m.descent() + m.leading())));
    }
    return hint;
}

bool TextView::hasHeightForWidth() const { return wraps_; }

QString TextView::wrappedText() const {
    const QString text = displayText();
    return text.isEmpty() ? QStringLiteral(" ") : text;
}

TextView::Laid TextView::layOutWrapped(QTextLayout& layout, double width) const {
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    option.setUseDesignMetrics(true);
    option.setAlignment(alignment_);
    layout.setTextOption(option);
    const QString text = layout.text();
    Laid laid;
    layout.beginLayout();
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        TextMeasure::layOutLine(layout, line, width);
        if (maxLines_ > 0 && laid.lines >= maxLines_) {
            laid.truncated = true;
            break;
        }
        line.setPosition(QPointF(0, laid.height));
        laid.height += line.height();
        ++laid.lines;
    }
    layout.endLayout();
    return laid;
}

int TextView::heightForWidth(int width) const {
    QFontMetricsF m(qfont());
    const double lh = m.ascent() + m.descent() + m.leading();
    if (!wraps_) return static_cast<int>(std::ceil(lh));
    QTextLayout layout(wrappedText(), qfont());
    return static_cast<int>(std::ceil(layOutWrapped(layout, width).height));
}

QStringList TextView::shownLines() const {
    if (!wraps_) return {shownText()};
    const QString text = wrappedText();
    QTextLayout layout(text, qfont());
    const Laid laid = layOutWrapped(layout, width());
    QStringList lines;
    for (int i = 0; i < laid.lines; ++i) {
        const QTextLine line = layout.lineAt(i);
        lines << text.mid(line.textStart(), line.textLength());
    }
    return lines;
}

// ---- selection ----

void TextView::setSelectable(bool selectable) {
    selectable_ = selectable;
    anchor_ = cursor_ = 0;
    dragging_ = false;
    if (selectable) {
        setMaxLines(0);
        setWraps(true);
        setCursor(Qt::IBeamCursor);
    } else {
        unsetCursor();
    }
    // A click puts the keyboard here, so Copy and Select All reach the text; Tab passes it by.
    setFocusPolicy(selectable ? Qt::ClickFocus : Qt::NoFocus);
    update();
}

QString TextView::selectedText() const {
    const int from = std::min(anchor_, cursor_), to = std::max(anchor_, cursor_);
    return displayText().mid(from, to - from);
}

void TextView::selectAll() {
    anchor_ = 0;
    cursor_ = static_cast<int>(displayText().size());
    update();
}

int TextView::positionAt(QPointF point) const {
    const QString text = displayText();
    if (text.isEmpty() || point.y() < 0) return 0;
    QTextLayout layout(text, qfont());
    const Laid laid = layOutWrapped(layout, width());
    for (int i = 0; i < laid.lines; ++i) {
        const QTextLine line = layout.lineAt(i);
        if (point.y() < line.y() + line.height()) return line.xToCursor(point.x());
    }
    return static_cast<int>(text.size());  // below the last line: its end
}

void TextView::copySelection(QClipboard::Mode mode) const {
    const QString selected = selectedText();
    if (selected.isEmpty()) return;
    QClipboard* clipboard = QGuiApplication::clipboard();
    if (mode == QClipboard::Selection && !clipboard->supportsSelection()) return;
    clipboard->setText(selected, mode);
}

void TextView::mousePressEvent(QMouseEvent* event) {
    if (!selectable_ || event->button() != Qt::LeftButton) return QWidget::mousePressEvent(event);
    const int at = positionAt(event->position());
    // Shift extends the selection there is; a plain press starts a new one.
    if (!(event->modifiers() & Qt::ShiftModifier)) anchor_ = at;
    cursor_ = at;
    dragging_ = true;
    update();
    event->accept();
}

void TextView::mouseMoveEvent(QMouseEvent* event) {
    if (!selectable_ || !dragging_ || !(event->buttons() & Qt::LeftButton)) return QWidget::mouseMoveEvent(event);
    cursor_ = positionAt(event->position());
    update();
    event->accept();
}

void TextView::mouseReleaseEvent(QMouseEvent* event) {
    if (!selectable_ || event->button() != Qt::LeftButton) return QWidget::mouseReleaseEvent(event);
    if (dragging_) cursor_ = positionAt(event->position());
    dragging_ = false;
    copySelection(QClipboard::Selection);  // the X11 primary selection, where there is one
    update();
    event->accept();
}

void TextView::mouseDoubleClickEvent(QMouseEvent* event) {
    if (!selectable_ || event->button() != Qt::LeftButton) return QWidget::mouseDoubleClickEvent(event);
    // The word under the pointer.
    const QString text = displayText();
    const int at = positionAt(event->position());
    QTextBoundaryFinder words(QTextBoundaryFinder::Word, text);
    words.setPosition(std::min(at, static_cast<int>(text.size())));
    int from = words.isAtBoundary() && (words.boundaryReasons() & QTextBoundaryFinder::StartOfItem)
                   ? at
                   : static_cast<int>(words.toPreviousBoundary());
    words.setPosition(at);
    int to = words.isAtBoundary() && (words.boundaryReasons() & QTextBoundaryFinder::EndOfItem)
                 ? at
                 : static_cast<int>(words.toNextBoundary());
    if (from < 0) from = 0;
    if (to < 0) to = static_cast<int>(text.size());
    anchor_ = from;
    cursor_ = to;
    dragging_ = false;
    copySelection(QClipboard::Selection);
    update();
    event->accept();
}

void TextView::keyPressEvent(QKeyEvent* event) {
    if (selectable_ && event->matches(QKeySequence::Copy)) {
        copySelection(QClipboard::Clipboard);
        event->accept();
        return;
    }
    if (selectable_ && event->matches(QKeySequence::SelectAll)) {
        selectAll();
        event->accept();
        return;
    }
    QWidget::keyPressEvent(event);
}

void TextView::contextMenuEvent(QContextMenuEvent* event) {
    if (!selectable_) return QWidget::contextMenuEvent(event);
    // Shown without a nested event loop: the view may go while its menu is open, and the menu
    // (its child) with it.
    auto* menu = new QMenu(this);
    menu->setAttribute(Qt::WA_DeleteOnClose);
    QAction* copy = menu->addAction(QStringLiteral("Copy"), this, [this] { copySelection(QClipboard::Clipboard); });
    copy->setEnabled(!selectedText().isEmpty());
    menu->addAction(QStringLiteral("Select All"), this, [this] { selectAll(); });
    menu->popup(event->globalPos());
    event->accept();
}

void TextView::drawSingleLine(QPainter& p, const QString& text, const QRectF& rect) const {
    QFontMetricsF m(qfont());
    const double w = singleLineWidth(text);
    double x = rect.left();
    if (alignment_ & Qt::AlignRight)
        x = rect.right() - w;
    else if (alignment_ & Qt::AlignHCenter)
        x = rect.left() + (rect.width() - w) / 2.0;
    const double baseline = rect.top() + (rect.height() - (m.ascent() + m.descent())) / 2.0 + m.ascent();
    if (!spec_.monospacedDigits) {
        p.drawText(QPointF(x, baseline), text);
        return;
    }
    const double cell = digitCell();
    QString segment;
    auto flush = [&] {
        if (segment.isEmpty()) return;
        p.drawText(QPointF(x, baseline), segment);
        x += m.horizontalAdvance(segment);
        segment.clear();
    };
    for (const QChar c : text) {
        if (c.isDigit() && c.unicode() < 128) {
            flush();
            const double adv = m.horizontalAdvance(c);
            p.drawText(QPointF(x + (cell - adv) / 2.0, baseline), QString(c));
            x += cell;
        } else {
            segment += c;
        }
    }
    flush();
}

void TextView::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::TextAntialiasing, true);
    p.setFont(qfont());
    p.setPen(colour_);
    const QRectF area = rect();
    if (!wraps_) {
        drawSingleLine(p, shownText(), area);
        return;
    }
    const QString text = wrappedText();
    QTextLayout layout(text, qfont());
    const Laid laid = layOutWrapped(layout, area.width());
    if (!laid.truncated) {
        QList<QTextLayout::FormatRange> selection;
        if (selectable_ && anchor_ != cursor_) {
            QTextLayout::FormatRange range;
            range.start = std::min(anchor_, cursor_);
            range.length = std::abs(cursor_ - anchor_);
            range.format.setBackground(palette().brush(QPalette::Highlight));
            range.format.setForeground(palette().brush(QPalette::HighlightedText));
            selection << range;
        }
        layout.draw(&p, QPointF(0, 0), selection);
        return;
    }
    // Every line but the last as laid out; the last one gets the rest of the text, elided.
    for (int i = 0; i + 1 < laid.lines; ++i) layout.lineAt(i).draw(&p, QPointF(0, 0));
    const QTextLine last = layout.lineAt(laid.lines - 1);
    QString rest = text.mid(last.textStart());
    rest.replace('\n', ' ');
    const QString elided = QFontMetricsF(qfont()).elidedText(rest, elide_, area.width());
    QFontMetricsF m(qfont());
    drawSingleLine(p, elided, QRectF(0, last.y(), area.width(), m.ascent() + m.descent()));
}

// ---- SymbolView ----

SymbolView::SymbolView(const std::string& name, double pointSize, Weight weight, const QColor& colour, QWidget* parent)
    : QWidget(parent), name_(name), size_(pointSize), weight_(weight), colour_(colour) {
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    setAttribute(Qt::WA_TranslucentBackground);
}

void SymbolView::setSymbol(const std::string& name) {
    if (name == name_) return;
    name_ = name;
    update();
}
void SymbolView::setColour(const QColor& colour) {
    colour_ = colour;
    update();
}
void SymbolView::setFrameWidth(double width) {
    frameWidth_ = width;
    updateGeometry();
    update();
}
void SymbolView::setOpacity(double opacity) {
    opacity_ = opacity;
    update();
}

QSize SymbolView::sizeHint() const {
    const double box = Symbols::boxSize(size_);
    const double w = frameWidth_ > 0 ? frameWidth_ : box;
    return {static_cast<int>(std::ceil(w)), static_cast<int>(std::ceil(box))};
}

void SymbolView::paintEvent(QPaintEvent*) {
    if (opacity_ <= 0.0) return;
    QPainter p(this);
    p.setOpacity(opacity_);
    Symbols::draw(p, name_, QRectF(rect()).center(), size_, weight_, colour_);
}

// ---- Divider ----

Divider::Divider(const QColor& colour, QWidget* parent) : QWidget(parent), colour_(colour) {
    setFixedHeight(1);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setAttribute(Qt::WA_TranslucentBackground);
}

void Divider::paintEvent(QPaintEvent*) { QPainter(this).fillRect(rect(), colour_); }

void retire(QWidget* widget) {
    if (!widget) return;
    QWidget* owner = widget->parentWidget();
    widget->hide();
    widget->setParent(nullptr);
    // Out of its parent, the widget would no longer go with the view it came from, yet it still
    // refers to what that view was given (clocks, models): when the view goes before the next
    // turn, the widget goes with it.
    if (owner) QObject::connect(owner, &QObject::destroyed, widget, [widget] { delete widget; });
    widget->deleteLater();
}

}  // namespace velko::viewkit
