#include <velko/viewkit/Fonts.hpp>
#include <velko/viewkit/TestApp.hpp>

#include <gtest/gtest.h>

#include <QFontInfo>
#include <QTextLayout>

namespace vk = velko::viewkit;
namespace measure = velko::viewkit::TextMeasure;

class FontsTest : public ::testing::Test {
protected:
    void SetUp() override { vk::testing::app(); }
};

TEST_F(FontsTest, TheInstalledFilesAreLoadedAndMatched) {
    EXPECT_TRUE(vk::Fonts::missingFiles().isEmpty()) << vk::Fonts::missingFiles().join(", ").toStdString()
                                                     << " (scripts/setup installs fonts-inter and fonts-dejavu-core)";
    EXPECT_EQ(vk::Fonts::loadedFiles().size(), 11);
    struct Case {
        vk::FontSpec spec;
        const char* family;
        const char* style;
    };
    const Case cases[] = {
        {{11}, "Inter", "Regular"},
        {{11, vk::Weight::medium}, "Inter", "Medium"},
        {{13, vk::Weight::semibold}, "Inter", "Semi Bold"},
        {{11, vk::Weight::medium, vk::Design::monospaced}, "DejaVu Sans Mono", "Book"},
        {{12, vk::Weight::semibold, vk::Design::monospaced}, "DejaVu Sans Mono", "Bold"},
    };
    for (const auto& c : cases) {
        QFontInfo info(vk::Fonts::font(c.spec));
        EXPECT_TRUE(info.family().startsWith(c.family)) << info.family().toStdString();
        EXPECT_EQ(info.styleName().toStdString(), c.style) << c.spec.size;
    }
}

TEST_F(FontsTest, OnePointIsOneLogicalPixel) {
    // Inter's ascender and descender (0.96875 + 0.2421875 em): 13.3 px at 11 pt on any screen.
    EXPECT_NEAR(measure::lineHeight({11}), 13.31, 0.1);
    EXPECT_NEAR(measure::lineHeight({22}), 2 * measure::lineHeight({11}), 0.2);
    EXPECT_GT(measure::lineHeight({11, vk::Weight::regular, vk::Design::monospaced}), 12.0);
}

TEST_F(FontsTest, MonospacedDigitsGiveEveryDigitOneWidth) {
    const vk::FontSpec tabular{10, vk::Weight::regular, vk::Design::standard, true};
    EXPECT_DOUBLE_EQ(measure::naturalWidth("1111", tabular), measure::naturalWidth("8888", tabular));
    EXPECT_NE(measure::naturalWidth("1111", {10}), measure::naturalWidth("8888", {10}));
    EXPECT_GT(measure::naturalWidth("12 events", tabular), measure::naturalWidth("12", tabular));
}

TEST_F(FontsTest, BoundingHeightWrapsWordsAndLongPaths) {
    const vk::FontSpec caption{10};
    const double one = measure::boundingHeight("short", caption, 300);
    EXPECT_NEAR(one, measure::lineHeight(caption), 1.0);                // Qt lays lines out on whole pixels
    EXPECT_NEAR(measure::boundingHeight("", caption, 300), one, 0.01);  // measured as a space
    const QString words = "Daemon unreachable on :8080 — 2 polls in a row, retrying";
    EXPECT_EQ(measure::lineCount(words, caption, 1000), 1);
    EXPECT_GE(measure::lineCount(words, caption, 80), 3);
    const QString path = "/Users/someone/" + QString("very-long-folder-name/").repeated(20) + "file.txt";
    EXPECT_GE(measure::lineCount(path, caption, 200), 5);  // broken inside the unbroken path
    EXPECT_NEAR(measure::boundingHeight("a", caption, 100, 30), 30, 0.01);
    const double mixed = measure::boundingHeight(
        {{"rm -rf", {12, vk::Weight::semibold, vk::Design::monospaced}}, {"  ×3", {10.5}}}, 300);
    EXPECT_NEAR(mixed, measure::lineHeight({12, vk::Weight::semibold, vk::Design::monospaced}), 1.0);
}

namespace {
// The lines a wrapping layout of the text gives at the width, each as its characters.
QStringList linesAt(const QString& text, const vk::FontSpec& font, double width) {
    QTextLayout layout(text, vk::Fonts::font(font));
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    option.setUseDesignMetrics(true);
    layout.setTextOption(option);
    QStringList lines;
    layout.beginLayout();
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        measure::layOutLine(layout, line, width);
        lines << text.mid(line.textStart(), line.textLength());
    }
    layout.endLayout();
    return lines;
}
}  // namespace

TEST_F(FontsTest, LinesBreakAtSpacesAndInsideAWordOnlyWhenItHasNoSpace) {
    const vk::FontSpec font{11};
    const QString daemon = QStringLiteral("Daemon not responding on :8080");
    // Wide enough for everything but the last two digits.
    const double tight = measure::naturalWidth(QStringLiteral("Daemon not responding on :80"), font);
    struct Case {
        QString text;
        double width;
        QStringList lines;
    };
    const Case cases[] = {
        {daemon, tight, {QStringLiteral("Daemon not responding on "), QStringLiteral(":8080")}},
        {daemon, 1000, {daemon}},
        // A slash or a hyphen is no place to break while the line has a space.
        {QStringLiteral("see /usr/local/bin"), measure::naturalWidth(QStringLiteral("see /usr/local/"), font),
         {QStringLiteral("see "), QStringLiteral("/usr/local/bin")}},
        {QStringLiteral("a long-running job"), measure::naturalWidth(QStringLiteral("a long-running"), font) - 1,
         {QStringLiteral("a "), QStringLiteral("long-running "), QStringLiteral("job")}},
        // A no-break space holds its neighbours together.
        {QStringLiteral("port\u00A0:8080 is down"), measure::naturalWidth(QStringLiteral("port\u00A0:8080 is"), font),
         {QStringLiteral("port\u00A0:8080 is "), QStringLiteral("down")}},
    };
    for (const auto& c : cases) EXPECT_EQ(linesAt(c.text, font, c.width), c.lines) << c.text.toStdString();

    // A slash ends a line only when the run after it then fits on a line: before a longer run the
    // line is filled, and the run broken where it must.
    {
        const QString run = QString(60, 'a');
        const double narrow = measure::naturalWidth(QString(20, 'a'), font);
        for (const QString& text : {QStringLiteral("/") + run, QStringLiteral("/home/dev/") + run}) {
            SCOPED_TRACE(text.toStdString());
            const QStringList lines = linesAt(text, font, narrow);
            ASSERT_GT(lines.size(), 1);
            EXPECT_EQ(lines.join(QString()), text);
            EXPECT_FALSE(lines.front().endsWith('/')) << "a slash left at the line's end: " << lines.front().toStdString();
            for (const QString& line : lines) EXPECT_LE(measure::naturalWidth(line, font), narrow + 0.5);
        }
        const QString short_ = QStringLiteral("/srv/application");
        EXPECT_EQ(linesAt(short_, font, measure::naturalWidth(QStringLiteral("application"), font) + 1),
                  (QStringList{QStringLiteral("/srv/"), QStringLiteral("application")}));
    }

    // One word wider than the line breaks inside itself, and every character is kept.
    const QString path = QStringLiteral("/very/long/path/without/any/space/in/it");
    const QStringList pieces = linesAt(path, font, measure::naturalWidth(QStringLiteral("/very/long/pa"), font));
    EXPECT_GT(pieces.size(), 1);
    EXPECT_EQ(pieces.join(QString()), path);
    // The measuring agrees with the lines.
    EXPECT_EQ(measure::lineCount(daemon, font, tight), 2);
}
