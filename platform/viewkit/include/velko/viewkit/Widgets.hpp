#pragma once
// Small widgets and helpers the application's views are built from:
//  - Palette: the system colours the views name (light appearance).
//  - visibleText(): data text made safe to show: control characters and bidirectional
//    overrides, embeddings and isolates are written as visible escapes ("\u{202E}"), so a text
//    from outside can neither reorder what is drawn around it nor hide characters.
//  - toolTip(): a tool tip for data text, escaped so that Qt never reads it as markup; an empty
//    text gives no tip at all (the empty string). A tip of up to 60 characters stays on one line;
//    a longer one wraps.
//  - setTitle(): the title of a button that draws its own text: an ampersand is a character of
//    the title ("Deny & send"), never a keyboard mnemonic that a stray Alt-key press would click.
//    (A QPushButton draws "&" as a mnemonic: its title takes "&&".)
//  - TextView: a text in one FontSpec, drawn as plain text (never rich text), on one line or
//    wrapping (inside a word when it must, so a long path never widens its container), with an
//    optional line limit that ends in an ellipsis, tracking, and monospaced digits. A wrapping
//    text can be made selectable: dragged over, double-clicked for a word, Select All, and
//    copied (Copy, or its context menu).
//  - SymbolView: one system symbol (Symbols.hpp) in a frame.
//  - Divider: a one-point horizontal rule as wide as its container.
//  - retire(): takes a widget out of the view at once and frees it on a later turn, so a view
//    may drop widgets from inside one of their own event handlers (a click that changes what is
//    shown).
// Everything here runs on the GUI thread.
#include <velko/viewkit/Fonts.hpp>
#include <velko/viewkit/Symbols.hpp>

#include <QClipboard>
#include <QColor>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <string>

class QAbstractButton;
class QTextLayout;

namespace velko::viewkit {

namespace Palette {
QColor green();
QColor orange();
QColor red();
QColor yellow();
QColor blue();
QColor gray();
QColor label();  // primary label colour
QColor secondaryLabel();
QColor tertiaryLabel();
QColor separator();
QColor popoverBackground();
// The colour with its alpha multiplied by opacity.
QColor withOpacity(const QColor& colour, double opacity);
}  // namespace Palette

QString visibleText(const QString& text);
inline constexpr int kOneLineToolTip = 60;
QString toolTip(const QString& text);
void setTitle(QAbstractButton& button, const QString& title);

class TextView : public QWidget {
    Q_OBJECT
public:
    TextView(const QString& text, const FontSpec& font, const QColor& colour, QWidget* parent = nullptr);

    QString text() const { return text_; }  // as given
    QString shownText() const;              // after visibleText() and elision
    void setText(const QString& text);
    const FontSpec& fontSpec() const { return spec_; }
    void setFontSpec(const FontSpec& spec);
    QColor colour() const { return colour_; }
    void setColour(const QColor& colour);
    // Wraps onto as many lines as it needs (its height follows its width).
    void setWraps(bool wraps);
    bool wraps() const { return wraps_; }
    // At most this many lines (0: no limit); the last one shown ends in an ellipsis.
    void setMaxLines(int lines, Qt::TextElideMode mode = Qt::ElideRight);
    void setAlignment(Qt::Alignment alignment);  // horizontal
    void setTracking(double points);
    void setUpperCase(bool upper);
    // Lets the person select the shown text and copy it; a selectable text wraps, without a
    // line limit (what is cut off could not be selected).
    void setSelectable(bool selectable);
    bool selectable() const { return selectable_; }
    // The part of the shown text selected now; empty without a selection.
    QString selectedText() const;
    void selectAll();
    // The shown text as it is laid out at the view's width, one entry per line.
    QStringList shownLines() const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    bool hasHeightForWidth() const override;
    int heightForWidth(int width) const override;

protected:
    void paintEvent(QPaintEvent*) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;

private:
    struct Laid {
        int lines = 0;
        double height = 0;
        bool truncated = false;
    };
    QFont qfont() const;
    QString displayText() const;
    // The text a wrapping layout lays out: the shown text, or one space for an empty one.
    QString wrappedText() const;
    // Lays a wrapping text out at the width, line under line, up to the line limit.
    Laid layOutWrapped(QTextLayout& layout, double width) const;
    // The position in the shown text nearest to a point of the view.
    int positionAt(QPointF point) const;
    void copySelection(QClipboard::Mode mode) const;
    double digitCell() const;
    double singleLineWidth(const QString& text) const;
    void drawSingleLine(QPainter& p, const QString& text, const QRectF& rect) const;
    void changed();

    QString text_;
    FontSpec spec_;
    QColor colour_;
    bool wraps_ = false;
    int maxLines_ = 0;
    Qt::TextElideMode elide_ = Qt::ElideRight;
    Qt::Alignment alignment_ = Qt::AlignLeft;
    double tracking_ = 0.0;
    bool upper_ = false;
    bool selectable_ = false;
    // The selection runs between these positions of the shown text (equal: none).
    int anchor_ = 0;
    int cursor_ = 0;
    bool dragging_ = false;
};

class SymbolView : public QWidget {
    Q_OBJECT
public:
    SymbolView(const std::string& name, double pointSize, Weight weight, const QColor& colour,
               QWidget* parent = nullptr);

    const std::string& symbolName() const { return name_; }
    void setSymbol(const std::string& name);
    void setColour(const QColor& colour);
    QColor colour() const { return colour_; }
    // The frame the symbol is centred in; 0 keeps the symbol's own box.
    void setFrameWidth(double width);
    void setOpacity(double opacity);
    double opacity() const { return opacity_; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent*) override;

private:
    std::string name_;
    double size_;
    Weight weight_;
    QColor colour_;
    double frameWidth_ = 0;
    double opacity_ = 1.0;
};

class Divider : public QWidget {
    Q_OBJECT
public:
    explicit Divider(const QColor& colour, QWidget* parent = nullptr);
    QColor colour() const { return colour_; }

protected:
    void paintEvent(QPaintEvent*) override;

private:
    QColor colour_;
};

// Hides the widget, takes it out of its parent (and so out of its parent's layout) and deletes
// it once control is back in the event loop, or with its former parent when that goes first.
// Nothing when null.
void retire(QWidget* widget);

}  // namespace velko::viewkit
