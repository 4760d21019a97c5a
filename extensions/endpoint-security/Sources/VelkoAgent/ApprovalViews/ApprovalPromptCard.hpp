#pragma once
// The approval card: one ApprovalPrompt drawn as a rounded card, and the card's measuring.
//
// Measuring works out the height the enriched card will have at a width without laying out any
// view, from the same fonts, widths and spacings the card uses, with each font's line height
// corrected to the view layer's line heights. An enriched card taller than 330 points cannot
// show the whole call on its first page, so Allow is not offered there until the user opened the
// full command. Heights are cached per (width, spoken text, full-text length), at most 64.
//
// Beside the card live the small views every approval surface shares: the effect badge pill, the
// verified-identity glyph, the decision page that scrolls a tall card, the live countdown, and the
// text view that draws a run-styled text (a command with its matched span, a step with its
// program name, count and note).
// Everything here runs on the GUI thread.
#include <QAbstractButton>
#include <QColor>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QPointer>
#include <QScrollArea>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <velko/platform/Observable.hpp>
#include <velko/viewkit/Fonts.hpp>
#include <velko/viewkit/Widgets.hpp>

#include "Approval/ApprovalPresentation.hpp"
#include "ApprovalViews/ApprovalPrompt.hpp"

namespace velko::agent {

// The colours of the approval views.
namespace ApprovalColours {
QColor spanHighlight();  // sRGB 1.0, 0.42, 0.38: the matched part of a command
QColor needleLabel();    // sRGB 1.0, 0.62, 0.5
QColor muted();          // white at 0.55
QColor darkSecondary();  // the secondary style on the dark card
QColor white();
}  // namespace ApprovalColours

// Texts and fonts as the approval views write them: a UTF-8 text as Qt's, the system font at a
// size and weight, and the same in its monospaced design.
namespace ApprovalViewText {
inline QString q(const std::string& text) { return QString::fromStdString(text); }
inline viewkit::FontSpec sys(double size, viewkit::Weight weight = viewkit::Weight::regular) {
    return viewkit::FontSpec{size, weight, viewkit::Design::standard, false};
}
inline viewkit::FontSpec mono(double size, viewkit::Weight weight = viewkit::Weight::regular) {
    return viewkit::FontSpec{size, weight, viewkit::Design::monospaced, false};
}
// A text on one line, cut with an ellipsis where `elide` says when it is wider than its room
// (its layout gives it the width; it asks for none).
viewkit::TextView* oneLineText(const QString& text, const viewkit::FontSpec& font, const QColor& colour,
                               Qt::TextElideMode elide = Qt::ElideRight);
// A text wrapped onto as many lines as it needs at its width.
viewkit::TextView* wrappedText(const QString& text, const viewkit::FontSpec& font, const QColor& colour);
// How far below the top a text in `font` must start so that its first baseline lines up with
// that of a text in `other` starting at the same top (0 when `font` is the taller one).
int firstBaselineOffset(const viewkit::FontSpec& font, const viewkit::FontSpec& other);
// `text` (in `font`) in a holder that starts it that much lower, for a row whose other text is in
// `other`: the two share their first baseline when both sit at the row's top.
QWidget* onBaselineOf(QWidget* text, const viewkit::FontSpec& font, const viewkit::FontSpec& other);
}  // namespace ApprovalViewText

// What the approval views ask of the approval coordinator. Each call returns at once; its result
// comes back through the store. The application binds these to the coordinator's operations of
// the same names; a call left unset does nothing.
struct ApprovalViewActions {
    enum class FetchPurpose { review, prefetch };
    std::function<void(const std::string& id, FetchPurpose purpose)> fetch;
    std::function<void(const std::string& id, bool fromToast, const std::optional<ApprovalRequest>& seen)> allow;
    std::function<void(const std::string& id, const std::optional<std::string>& guidance)> deny;
    std::function<void(const std::string& id, ApprovalWire::Action action, const ApprovalDecideFrame& frame,
                       const std::optional<ApprovalRequest>& request)>
        decide;
    // Whether the id is busy only with a prefetch of its full request (absent: never), which a
    // deny replaces: Deny stays live meanwhile.
    std::function<bool(const std::string& id)> prefetching;

    bool onlyPrefetching(const std::string& id) const { return prefetching && prefetching(id); }
    void review(const std::string& id) const {
        if (fetch) fetch(id, FetchPurpose::review);
    }
    void prefetch(const std::string& id) const {
        if (fetch) fetch(id, FetchPurpose::prefetch);
    }
    void allowCall(const std::string& id, bool fromToast, const std::optional<ApprovalRequest>& seen) const {
        if (allow) allow(id, fromToast, seen);
    }
    void denyCall(const std::string& id, const std::optional<std::string>& guidance) const {
        if (deny) deny(id, guidance);
    }
    // "Deny all from this session": a decide frame with deny_session, no note, no proof.
    void denySession(const std::string& id) const {
        ApprovalDecideFrame frame;
        frame.id = id;
        frame.action = ApprovalWire::Action::denySession;
        if (decide) decide(id, ApprovalWire::Action::denySession, frame, std::nullopt);
    }
};

// Gives a widget whose height follows its width a one-line minimum in layouts.
void shrinkable(QWidget* widget);

// The push button of the popover's approval blocks (Review, Deny, Allow, Cancel): the title in
// the 11 pt system font, shown as it is (no mnemonic), and as its accessible name.
QPushButton* approvalSmallButton(const QString& title);

// The note to the agent as it is written: plain text in one font, as tall as its text at the
// field's width between two and four lines (it scrolls beyond). Tab moves the focus on.
class ApprovalNoteField : public QPlainTextEdit {
    Q_OBJECT
public:
    static constexpr int kMinLines = 2, kMaxLines = 4;
    explicit ApprovalNoteField(const viewkit::FontSpec& font, QWidget* parent = nullptr);
    // The lines the field is tall for its text at its width (kMinLines to kMaxLines).
    int shownLines() const { return lines_; }

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void fit();
    viewkit::FontSpec font_;
    int lines_ = kMinLines;
};

// One run of a styled text. A run without a font or colour takes the view's.
struct ApprovalTextRun {
    std::string text;
    std::optional<viewkit::FontSpec> font;
    std::optional<QColor> colour;
    bool underline = false;
    bool operator==(const ApprovalTextRun&) const = default;
};
using ApprovalAttributedText = std::vector<ApprovalTextRun>;

// A text of styled runs, drawn as plain text (every run through viewkit::visibleText), wrapping
// at word boundaries or inside a word, with an optional line limit ending in an ellipsis at the
// tail or in the middle. Every line is at least the view line height of the largest font in the
// text, and the text sits between 1.5 pt above and below, as the card's measuring assumes.
// text() is the runs joined, so offscreen tests read it like any TextView.
class ApprovalRichText : public viewkit::TextView {
    Q_OBJECT
public:
    static constexpr double kInset = 1.5;

    ApprovalRichText(ApprovalAttributedText runs, const viewkit::FontSpec& font, const QColor& colour,
                     QWidget* parent = nullptr);
    const ApprovalAttributedText& runs() const { return runs_; }
    // At most this many lines (0: no limit), the last one cut with an ellipsis. One line never
    // wraps; more wrap.
    void setLineLimit(int lines, Qt::TextElideMode mode = Qt::ElideRight);
    int lineLimit() const { return limit_; }
    // Lines the text takes at the width (before the limit).
    int lineCountAt(double width) const;
    // The elision actually applied when painted at its current size.
    bool truncated() const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    bool hasHeightForWidth() const override { return wraps(); }
    int heightForWidth(int width) const override;

protected:
    void paintEvent(QPaintEvent*) override;

private:
    double minLineHeight() const;
    double layoutHeight(double width, int* lines, bool* cut) const;

    ApprovalAttributedText runs_;
    int limit_ = 0;
    Qt::TextElideMode elide_ = Qt::ElideRight;
};

// A plain button drawn as a symbol and an optional title in one font and colour (the card's
// expand control, the Dismiss, Queue and Back buttons). The title is its accessible name unless
// one is set.
class ApprovalLabelButton : public QAbstractButton {
    Q_OBJECT
public:
    ApprovalLabelButton(const QString& title, const std::string& symbol, const viewkit::FontSpec& font,
                        const QColor& colour, QWidget* parent = nullptr);
    // Extra height below and above the text, split evenly.
    void setExtraHeight(int points);
    // Draws the symbol centred in a filled circle of this diameter (0: no circle).
    void setCircle(int diameter, const QColor& fill);
    void setSymbol(const std::string& symbol);
    const std::string& symbol() const { return symbol_; }
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent*) override;

private:
    std::string symbol_;
    viewkit::FontSpec font_;
    QColor colour_;
    int extra_ = 0;
    int circle_ = 0;
    QColor circleFill_;
};

// A container that draws a rounded rectangle behind its content: stroked (1 point) with one
// colour, filled with another; a transparent colour draws nothing.
class ApprovalRoundedBox : public QWidget {
    Q_OBJECT
public:
    ApprovalRoundedBox(double radius, const QColor& stroke, const QColor& fill, QWidget* parent = nullptr);
    double radius() const { return radius_; }
    QColor fill() const { return fill_; }

protected:
    void paintEvent(QPaintEvent*) override;

private:
    double radius_;
    QColor stroke_;
    QColor fill_;
};

// A vertical scroll area that takes its content's height up to a cap and scrolls beyond.
class ApprovalCappedScroll : public QScrollArea {
    Q_OBJECT
public:
    ApprovalCappedScroll(QWidget* content, double cap, QWidget* parent = nullptr);
    double cap() const { return cap_; }
    // True when the content is taller than the cap at the current width.
    bool scrolls() const;
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

private:
    int contentHeight(int width) const;
    double cap_;
};

// The time the countdowns show, and their one-second beat. The application's ticker is the wall
// clock with a precise one-second timer; tests step their own.
class ApprovalTicker {
public:
    virtual ~ApprovalTicker() = default;
    virtual ApprovalTimePoint now() const = 0;
    [[nodiscard]] platform::Subscription onTick(std::function<void()> listener) {
        return ticks_.subscribe([l = std::move(listener)] { l(); });
    }

protected:
    void tick() { ticks_.emit(); }

private:
    platform::Signal<> ticks_;
};

class ApprovalSystemTicker final : public ApprovalTicker {
public:
    ApprovalSystemTicker();
    ApprovalTimePoint now() const override;
    // The one shared by every countdown of the application.
    static ApprovalSystemTicker& shared();

private:
    QTimer timer_;
};

// The coloured effect badge of a request, tinted by its verb class.
class ApprovalBadgePill : public QWidget {
    Q_OBJECT
public:
    ApprovalBadgePill(const std::string& text, const std::optional<std::string>& verbClass, QWidget* parent = nullptr);
    // "read" the secondary colour, "mutate" orange, "destroy" red, anything else or none yellow.
    static QColor tint(const std::optional<std::string>& verbClass);
    QColor colour() const { return colour_; }
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent*) override;

private:
    viewkit::TextView* label_;
    QColor colour_;
};

// The seal beside an agent whose identity tier is exactly "verified"; nothing for any other.
class ApprovalTierGlyph : public viewkit::SymbolView {
    Q_OBJECT
public:
    // At 11 points beside an agent's name; the queue's section headers draw it at 9.
    explicit ApprovalTierGlyph(const std::optional<std::string>& tier, const QColor& colour, double pointSize = 11,
                               QWidget* parent = nullptr);
    bool drawn() const { return drawn_; }

private:
    bool drawn_;
};

// A header, a card that scrolls once it is taller than 330 points, and a row of actions.
class ApprovalDecisionPage : public QWidget {
    Q_OBJECT
public:
    static constexpr int kCardCap = 330;
    ApprovalDecisionPage(QWidget* header, QWidget* card, QWidget* actions, QWidget* parent = nullptr);
    QScrollArea* cardScroll() const { return scroll_; }
    QWidget* card() const;
    // True when the card is taller than the space it has and scrolls.
    bool cardScrolls() const;
    // Puts another card in the scroll area, scrolled as far down as the old one was (as far as
    // it goes); the old card is retired (viewkit::retire), so this may run inside one of its
    // own clicks.
    void setCard(QWidget* card);

private:
    QScrollArea* scroll_;
};

// The time left until expiresAt, redrawn every second: "42s", "1:05", "Expired"; red in the last
// 10 seconds. Its accessible name is the spoken form.
class ApprovalCountdown : public viewkit::TextView {
    Q_OBJECT
public:
    ApprovalCountdown(ApprovalTimePoint expiresAt, ApprovalTicker& ticker, QWidget* parent = nullptr);
    // Seconds left at the ticker's time.
    double secondsLeft() const;
    bool urgent() const;
    // The colour outside the last 10 seconds (the popover's secondary label by default).
    void setSecondary(const QColor& colour);
    void setExpiresAt(ApprovalTimePoint expiresAt);

private:
    void refresh();
    ApprovalTimePoint expiresAt_;
    ApprovalTicker& ticker_;
    QColor secondary_;
    platform::Subscription tick_;
};

class ApprovalPromptCard : public QWidget {
    Q_OBJECT
public:
    static constexpr double kHeightCap = 330.0;
    // Maximum height of the full-text area in lines.
    static constexpr int kFullTextLines = 12;
    static constexpr double kStepScrollWithHold = 80.0;
    static constexpr double kStepScroll = 116.0;

    // The card of a prompt. `expanded` is the caller's flag; the expand control asks the caller
    // to change it through setExpanded (absent: a constant flag, the control does nothing).
    ApprovalPromptCard(ApprovalPrompt prompt, bool expanded, bool showsExpand,
                       std::function<void(bool)> setExpanded = {}, QWidget* parent = nullptr);

    const ApprovalPrompt& prompt() const { return prompt_; }
    bool expanded() const { return expanded_; }
    bool enriched() const { return prompt_.isEnriched(); }
    // The expand control, when the card shows one.
    QWidget* expandControl() const { return expand_; }
    // The scroll area that caps a long steps or fields list, when there is one.
    QScrollArea* listScroll() const { return listScroll_; }
    // The full-text area, while expanded.
    QWidget* fullTextArea() const { return fullText_; }
    // Height of the full-text area's 12 lines.
    static double fullTextMaxHeight();

    // The command with its matched span in the highlight colour and underlined; a span that does
    // not lie inside the command leaves it unstyled.
    static ApprovalAttributedText attributedCommand(const std::string& command,
                                                    const std::optional<NeedleSpan::Range>& span);
    // A step's text with its program name in semibold and its matched span highlighted.
    static ApprovalAttributedText attributedStep(const ApprovalPresentation::Step& step);
    // The step line: the step, "  ×count" and "  note" in muted runs.
    static ApprovalAttributedText stepText(const ApprovalPresentation::Step& step);

    static viewkit::FontSpec needleFont();
    static viewkit::FontSpec commandFont();
    static viewkit::FontSpec noteFont();
    static viewkit::FontSpec stepFont();

    // The prompt with allowOnToast cleared when its enriched card is taller than the cap at
    // this card width. Classic prompts and prompts already without Allow come back unchanged.
    static ApprovalPrompt heightCapped(const ApprovalPrompt& prompt, double width);
    // The enriched card's height; once it is known to exceed stopAbove, some value above it.
    static double textLayoutHeight(const ApprovalPrompt& prompt, double width, double stopAbove);
    // The line height the views give a font.
    static double viewLineHeight(const viewkit::FontSpec& font);
    // "origin · via x · writes a, b · reads c", or nothing.
    static std::optional<std::string> stepNote(const ApprovalPresentation::Step& step);
    // The spoken text of a step at its position (from 1).
    static std::string stepAccessibility(const ApprovalPresentation::Step& step, std::int64_t index);

    // For tests: how many heights are cached, and forgetting them.
    static std::size_t cachedHeights();
    static void clearHeightCache();

protected:
    void paintEvent(QPaintEvent*) override;

private:
    void buildClassic(QVBoxLayout* column);
    void buildEnriched(QVBoxLayout* column);
    QWidget* makeExpandControl(bool enrichedWording);
    QWidget* makeFullText();
    QWidget* makeStepRows();
    QWidget* makeToolRows(const std::string& toolLabel);
    QWidget* makeContextRows();
    QWidget* scrollCapped(QWidget* list);

    ApprovalPrompt prompt_;
    bool expanded_;
    bool showsExpand_;
    std::function<void(bool)> setExpanded_;
    QWidget* expand_ = nullptr;
    QScrollArea* listScroll_ = nullptr;
    QWidget* fullText_ = nullptr;
};

}  // namespace velko::agent
