#include <velko/viewkit/Fonts.hpp>

#include <QFileInfo>
#include <QFontDatabase>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QScreen>
#include <QGlyphRun>
#include <QRawFont>
#include <QTextLayout>

#include <algorithm>
#include <cmath>
#include <map>
#include <mutex>
#include <tuple>

namespace velko::viewkit {
namespace {

constexpr const char* kInterDir = "/usr/share/fonts/opentype/inter/";
constexpr const char* kDejaVuDir = "/usr/share/fonts/truetype/dejavu/";

struct Loaded {
    QStringList files;
    QStringList missing;
    QString standardFamily = QStringLiteral("Inter");
    QString monoFamily = QStringLiteral("DejaVu Sans Mono");
    double pointScale = 0.75;  // Qt points per logical pixel: 72 / logical DPI
};

Loaded& loaded() {
    static Loaded state;
    static std::once_flag once;
    std::call_once(once, [] {
        const QStringList inter = {"Thin",     "ExtraLight", "Light",     "Regular", "Medium",
                                   "SemiBold", "Bold",       "ExtraBold", "Black"};
        for (const auto& face : inter) {
            const QString path = QString::fromLatin1(kInterDir) + "Inter-" + face + ".otf";
            if (!QFileInfo::exists(path) || QFontDatabase::addApplicationFont(path) < 0) {
                state.missing << path;
                continue;
            }
            state.files << path;
        }
        for (const char* face : {"DejaVuSansMono.ttf", "DejaVuSansMono-Bold.ttf"}) {
            const QString path = QString::fromLatin1(kDejaVuDir) + face;
            if (!QFileInfo::exists(path) || QFontDatabase::addApplicationFont(path) < 0) {
                state.missing << path;
                continue;
            }
            state.files << path;
        }
        double dpi = 96.0;
        if (auto* screen = QGuiApplication::primaryScreen()) dpi = screen->logicalDotsPerInchY();
        if (dpi > 0) state.pointScale = 72.0 / dpi;
    });
    return state;
}

QFont::Weight qtWeight(Weight w, Design design) {
    if (design == Design::monospaced) return w >= Weight::semibold ? QFont::Bold : QFont::Normal;
    switch (w) {
        case Weight::ultraLight: return QFont::ExtraLight;
        case Weight::thin: return QFont::Thin;
        case Weight::light: return QFont::Light;
        case Weight::regular: return QFont::Normal;
        case Weight::medium: return QFont::Medium;
        case Weight::semibold: return QFont::DemiBold;
        case Weight::bold: return QFont::Bold;
        case Weight::heavy: return QFont::ExtraBold;
        case Weight::black: return QFont::Black;
    }
    return QFont::Normal;
}

QTextCharFormat formatFor(const FontSpec& spec) {
    QTextCharFormat format;
    format.setFont(Fonts::font(spec));
    return format;
}

}  // namespace

const QStringList& Fonts::loadedFiles() { return loaded().files; }
const QStringList& Fonts::missingFiles() { return loaded().missing; }

QString Fonts::family(Design design) {
    return design == Design::monospaced ? loaded().monoFamily : loaded().standardFamily;
}

QFont Fonts::font(const FontSpec& spec) {
    // Views ask for the same few fonts on every paint; each is built once.
    static std::mutex mutex;
    static std::map<std::tuple<double, Weight, Design>, QFont> cache;
    const auto key = std::make_tuple(spec.size, spec.weight, spec.design);
    {
        std::lock_guard lock(mutex);
        if (auto it = cache.find(key); it != cache.end()) return it->second;
    }
    QFont built = makeFont(spec);
    std::lock_guard lock(mutex);
    return cache.emplace(key, built).first->second;
}

QFont Fonts::makeFont(const FontSpec& spec) {
    const auto& state = loaded();
    QFont font(family(spec.design));
    font.setFamilies({family(spec.design)});
    font.setPointSizeF(std::max(spec.size, 1.0) * state.pointScale);
    font.setWeight(qtWeight(spec.weight, spec.design));
    font.setStyleHint(spec.design == Design::monospaced ? QFont::Monospace : QFont::SansSerif, QFont::PreferMatch);
    font.setHintingPreference(QFont::PreferNoHinting);
    font.setKerning(true);
    return font;
}

namespace TextMeasure {

double lineHeight(const FontSpec& font) {
    QFontMetricsF m(Fonts::font(font));
    return m.ascent() + m.descent() + m.leading();
}

double ascent(const FontSpec& font) { return QFontMetricsF(Fonts::font(font)).ascent(); }

double naturalWidth(const QString& text, const FontSpec& font) {
    QFontMetricsF m(Fonts::font(font));
    if (!font.monospacedDigits) return m.horizontalAdvance(text);
    double cell = 0;
    for (char d = '0'; d <= '9'; ++d) cell = std::max(cell, m.horizontalAdvance(QChar(d)));
    double width = 0;
    QString segment;
    for (const QChar c : text) {
        if (c >= QChar('0') && c <= QChar('9')) {
            width += m.horizontalAdvance(segment) + cell;
            segment.clear();
        } else {
            segment += c;
        }
    }
    return width + m.horizontalAdvance(segment);
}

namespace {
// A space a line may end after: not the no-break spaces.
bool breaksAfter(QChar c) {
    if (c == QChar::Tabulation || c == QChar::LineSeparator || c == QChar::ParagraphSeparator) return true;
    if (c == QChar::Nbsp || c.unicode() == 0x2007 || c.unicode() == 0x202F) return false;
    return c.category() == QChar::Separator_Space;
}
}  // namespace

void layOutLine(QTextLayout& layout, QTextLine& line, double width) {
    const QString text = layout.text();
    const double w = std::max(width, 1.0);
    line.setLineWidth(w);
    const int start = line.textStart();
    const int end = start + line.textLength();
    if (end >= text.size() || end <= start || breaksAfter(text[end - 1])) return;
    for (int cut = end - 1; cut > start; --cut) {
        if (breaksAfter(text[cut - 1])) {
            line.setNumColumns(cut - start, w);
            return;
        }
    }
    // No space in the line. Where the layout ends it after a slash, the short line is worth it
    // only when the run after the slash (to the next space or slash) then fits on a line: before
    // a longer run, which is broken where it must anyway, the line is filled instead, so that no
    // slash is left alone at the end of a line.
    if (text[end - 1] != QLatin1Char('/')) return;
    int next = end;
    while (next < text.size() && text[next] != QLatin1Char('/') && !breaksAfter(text[next])) ++next;
    if (next < text.size() && text[next] == QLatin1Char('/')) ++next;
    // The run in the font the slash is drawn in.
    const QList<QGlyphRun> slash = line.glyphRuns(end - 1, 1);
    if (slash.isEmpty()) return;
    const QRawFont font = slash.front().rawFont();
    const QList<QPointF> advances = font.advancesForGlyphIndexes(font.glyphIndexesForString(text.mid(end, next - end)));
    double run = 0;
    for (const QPointF& a : advances) run += a.x();
    if (run <= w) return;
    // This one line is laid out again breaking anywhere (at a grapheme boundary): it holds as
    // much of the run as fits.
    const QTextOption option = layout.textOption();
    QTextOption anywhere = option;
    anywhere.setWrapMode(QTextOption::WrapAnywhere);
    layout.setTextOption(anywhere);
    line.setLineWidth(w);
    layout.setTextOption(option);
}

double boundingHeight(const std::vector<TextRun>& runs, double width, double minLineHeight) {
    QString text;
    QList<QTextLayout::FormatRange> formats;
    FontSpec first = runs.empty() ? FontSpec{} : runs.front().font;
    for (const auto& run : runs) {
        QTextLayout::FormatRange range;
        range.start = static_cast<int>(text.size());
        range.length = static_cast<int>(run.text.size());
        range.format = formatFor(run.font);
        text += run.text;
        if (range.length > 0) formats << range;
    }
    if (text.isEmpty()) {
        text = QStringLiteral(" ");
        formats.clear();
    }
    QTextLayout layout(text, Fonts::font(first));
    layout.setFormats(formats);
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    option.setUseDesignMetrics(true);
    layout.setTextOption(option);
    double y = 0;
    layout.beginLayout();
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        layOutLine(layout, line, width);
        y += std::max(line.height(), minLineHeight);
    }
    layout.endLayout();
    return y;
}

double boundingHeight(const QString& text, const FontSpec& font, double width, double minLineHeight) {
    return boundingHeight(std::vector<TextRun>{{text, font}}, width, minLineHeight);
}

int lineCount(const QString& text, const FontSpec& font, double width) {
    const QString laid = text.isEmpty() ? QStringLiteral(" ") : text;
    QTextLayout layout(laid, Fonts::font(font));
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    option.setUseDesignMetrics(true);
    layout.setTextOption(option);
    int lines = 0;
    layout.beginLayout();
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        layOutLine(layout, line, width);
        ++lines;
    }
    layout.endLayout();
    return lines;
}

}  // namespace TextMeasure
}  // namespace velko::viewkit
