#pragma once
// Fonts and text measuring for the application's views.
//
// The views name "the system font" at a size in points with a weight and a design (default or
// monospaced, sometimes with monospaced digits). They are mapped once, here, to fonts that
// scripts/setup installs from Debian, loaded from their files so that no measurement depends on
// whatever else the machine has installed:
//   default design    -> Inter (fonts-inter), every static weight from Thin to Black
//   monospaced design -> DejaVu Sans Mono (fonts-dejavu-core); it has a book and a bold face:
//                        weights up to medium use the book face, semibold and above the bold one
// One point is one logical pixel (as on the system the views were drawn for), whatever the
// screen's DPI. Monospaced digits: Inter's figures are proportional and Qt 6.4 cannot switch
// OpenType features, so TextView and naturalWidth() place each digit in a cell as wide as the
// widest digit; everything else in the text keeps its own advance.
//
//   QFont f = viewkit::Fonts::font({11, viewkit::Weight::medium, viewkit::Design::monospaced});
//   double h = viewkit::TextMeasure::lineHeight({11});
// A QGuiApplication must exist before any of this is used.
#include <QFont>
#include <QString>
#include <QStringList>

#include <vector>

class QTextLayout;
class QTextLine;

namespace velko::viewkit {

enum class Weight { ultraLight, thin, light, regular, medium, semibold, bold, heavy, black };
enum class Design { standard, monospaced };

struct FontSpec {
    double size = 13.0;  // points (= logical pixels)
    Weight weight = Weight::regular;
    Design design = Design::standard;
    bool monospacedDigits = false;
    bool operator==(const FontSpec&) const = default;
};

struct Fonts {
    // The font files loaded, in load order; loading happens once, on first use.
    static const QStringList& loadedFiles();
    // Files that should have been there and were not (empty on a machine set up by scripts/setup).
    static const QStringList& missingFiles();
    static QString family(Design design);
    static QFont font(const FontSpec& spec);

private:
    static QFont makeFont(const FontSpec& spec);
};

// One run of an attributed text: its characters and their font.
struct TextRun {
    QString text;
    FontSpec font;
};

namespace TextMeasure {
// The default line height of a font: ascent + descent + leading, unrounded.
double lineHeight(const FontSpec& font);
double ascent(const FontSpec& font);
// Width of the text on one line, without wrapping.
double naturalWidth(const QString& text, const FontSpec& font);
// Height of the runs laid out together at the given width (Qt places lines on whole pixels, so
// each line is its line height rounded up), breaking at word boundaries and
// inside a word that does not fit; every line is at least minLineHeight tall. An empty text is
// measured as one space.
double boundingHeight(const std::vector<TextRun>& runs, double width, double minLineHeight = 0.0);
double boundingHeight(const QString& text, const FontSpec& font, double width, double minLineHeight = 0.0);
// Number of lines the text takes at the width.
int lineCount(const QString& text, const FontSpec& font, double width);
// Lays out one line of a wrapping layout at the width, breaking at spaces: where the layout's
// own rules would end the line elsewhere (after a colon, a slash or a hyphen, or not before a
// colon that follows a space), the line ends after its last space instead, so "responding on
// :8080" breaks before ":8080". A line without a space breaks where it must, inside its word; it
// ends after a slash only when the run after the slash then fits on a line, so a slash is never
// left alone at a line's end before a longer run ("/" above "srv…"). Every wrapping layout of the
// views lays its lines out with this.
void layOutLine(QTextLayout& layout, QTextLine& line, double width);
}  // namespace TextMeasure

}  // namespace velko::viewkit
