#include <velko/viewkit/Render.hpp>
#include <velko/viewkit/Symbols.hpp>
#include <velko/viewkit/TestApp.hpp>

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QPainter>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <cstdlib>
#include <string>

namespace vk = velko::viewkit;
namespace sym = velko::viewkit::Symbols;

namespace {
// Every system symbol name the application's views use.
const char* const kUsed[] = {
    "arrow.clockwise.circle",
    "arrow.left.arrow.right",
    "arrow.up.forward.app",
    "bolt.fill",
    "chart.bar",
    "checkmark",
    "checkmark.circle.fill",
    "checkmark.seal.fill",
    "chevron.down",
    "chevron.left",
    "chevron.right",
    "chevron.up",
    "circle",
    "cpu",
    "ellipsis.circle",
    "exclamationmark.triangle.fill",
    "gearshape.fill",
    "hand.raised.fill",
    "hourglass",
    "icloud.and.arrow.up",
    "info.circle",
    "link",
    "macwindow",
    "menubar.rectangle",
    "moon.zzz",
    "network",
    "pause.circle",
    "scope",
    "shield.lefthalf.filled",
    "shield.slash",
    "sparkles",
    "terminal",
    "velko.mark",
    "waveform.path.ecg",
    "xmark",
};

double inkCoverage(const QImage& img) {
    double sum = 0;
    for (int y = 0; y < img.height(); ++y)
        for (int x = 0; x < img.width(); ++x) sum += qAlpha(img.pixel(x, y));
    return sum / (255.0 * img.width() * img.height());
}

// SVG path data of a glyph, for an outside renderer.
QString svgPathData(const QPainterPath& path) {
    QString d;
    for (int i = 0; i < path.elementCount(); ++i) {
        const auto e = path.elementAt(i);
        switch (e.type) {
            case QPainterPath::MoveToElement: d += QString::asprintf("M%.4f %.4f ", e.x, e.y); break;
            case QPainterPath::LineToElement: d += QString::asprintf("L%.4f %.4f ", e.x, e.y); break;
            case QPainterPath::CurveToElement: {
                const auto c2 = path.elementAt(i + 1), end = path.elementAt(i + 2);
                d += QString::asprintf("C%.4f %.4f %.4f %.4f %.4f %.4f ", e.x, e.y, c2.x, c2.y, end.x, end.y);
                i += 2;
                break;
            }
            default: break;
        }
    }
    return d;
}
}  // namespace

class SymbolsTest : public ::testing::Test {
protected:
    void SetUp() override { vk::testing::app(); }
};

TEST_F(SymbolsTest, EveryUsedNameHasAGlyphInsideItsBox) {
    for (const char* name : kUsed) {
        ASSERT_TRUE(sym::has(name)) << name;
        const QPainterPath p = sym::path(name, 20, vk::Weight::regular);
        EXPECT_FALSE(p.isEmpty()) << name;
        EXPECT_EQ(p.fillRule(), Qt::WindingFill) << name;
        const QRectF box(0, 0, sym::boxSize(20), sym::boxSize(20));
        EXPECT_TRUE(box.adjusted(-0.5, -0.5, 0.5, 0.5).contains(p.boundingRect())) << name;
        EXPECT_GT(std::max(p.boundingRect().width(), p.boundingRect().height()), box.width() * 0.5) << name;
    }
    EXPECT_FALSE(sym::has("no.such.symbol"));
    EXPECT_TRUE(sym::path("no.such.symbol", 12).isEmpty());
}

TEST_F(SymbolsTest, HeavierWeightsDrawThickerStrokesAndSizesScale) {
    for (const char* name : {"chevron.right", "circle", "xmark", "network"}) {
        const double light = inkCoverage(sym::image(name, 24, vk::Weight::light, Qt::black, 2));
        const double regular = inkCoverage(sym::image(name, 24, vk::Weight::regular, Qt::black, 2));
        const double bold = inkCoverage(sym::image(name, 24, vk::Weight::bold, Qt::black, 2));
        EXPECT_LT(light, regular) << name;
        EXPECT_LT(regular, bold) << name;
    }
    EXPECT_EQ(sym::image("cpu", 10, vk::Weight::medium, Qt::black, 2).size(), QSize(24, 24));
    EXPECT_NEAR(sym::path("circle", 30).boundingRect().width(), 3 * sym::path("circle", 10).boundingRect().width(),
                0.5);
}

// Each glyph against the reference image of ours kept beside the tests. VELKO_UPDATE_REFERENCES=1
// rewrites the references (after a deliberate change to a glyph; look at them before committing).
TEST_F(SymbolsTest, GlyphsMatchTheirReferenceImages) {
    const QDir refs(QStringLiteral(VELKO_VIEWKIT_REFERENCE_DIR));
    const bool update = std::getenv("VELKO_UPDATE_REFERENCES") != nullptr;
    for (const char* name : kUsed) {
        const QImage img = sym::image(name, 32, vk::Weight::regular, Qt::black, 1.0);
        vk::render::savePng(img, QStringLiteral("symbol-") + name);
        const QString path = refs.filePath(QString::fromLatin1(name) + ".png");
        if (update) {
            ASSERT_TRUE(img.save(path, "PNG")) << path.toStdString();
            continue;
        }
        QImage ref(path);
        ASSERT_FALSE(ref.isNull()) << "missing reference " << path.toStdString();
        EXPECT_LT(vk::render::difference(img, ref), 0.01) << name;
    }
    // One sheet with every glyph at three weights, for a person to look at.
    QImage sheet(6 * 3 * 44, ((std::size(kUsed) + 5) / 6) * 48, QImage::Format_ARGB32_Premultiplied);
    sheet.fill(Qt::white);
    QPainter painter(&sheet);
    for (std::size_t i = 0; i < std::size(kUsed); ++i) {
        int k = 0;
        for (auto weight : {vk::Weight::light, vk::Weight::regular, vk::Weight::bold}) {
            const QPointF centre((i % 6) * 132 + k++ * 44 + 22, (i / 6) * 48 + 24);
            sym::draw(painter, kUsed[i], centre, 30, weight, Qt::black);
        }
    }
    painter.end();
    vk::render::savePng(sheet, "symbols-sheet");
    // The comparison itself notices a different glyph.
    EXPECT_GT(vk::render::difference(sym::image("chevron.left", 32, vk::Weight::regular, Qt::black),
                                     sym::image("chevron.right", 32, vk::Weight::regular, Qt::black)),
              0.02);
}

// The same outlines drawn by an outside SVG renderer (rsvg-convert) with the nonzero rule give
// the image Qt draws: the paths hold no hole or overlap that only one fill rule would show.
TEST_F(SymbolsTest, OutsideSvgRendererDrawsTheSameGlyphs) {
    const QString rsvg = QStandardPaths::findExecutable(QStringLiteral("rsvg-convert"));
    if (rsvg.isEmpty()) GTEST_SKIP() << "rsvg-convert (librsvg2-bin) is not installed";
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    for (const char* name : kUsed) {
        const double side = sym::boxSize(40);
        const QString svg = QString::asprintf(
            "<svg xmlns='http://www.w3.org/2000/svg' width='%g' height='%g'><path fill='black' fill-rule='nonzero' "
            "d='%s'/></svg>",
            side, side, svgPathData(sym::path(name, 40)).toLatin1().constData());
        const QString in = dir.filePath(QString::fromLatin1(name) + ".svg"),
                      out = dir.filePath(QString::fromLatin1(name) + ".png");
        QFile f(in);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(svg.toUtf8());
        f.close();
        ASSERT_EQ(QProcess::execute(rsvg, {in, "-o", out}), 0) << name;
        const QImage outside = QImage(out).convertToFormat(QImage::Format_ARGB32_Premultiplied);
        const QImage ours = sym::image(name, 40, vk::Weight::regular, Qt::black, 1.0);
        ASSERT_EQ(outside.size(), ours.size()) << name;
        EXPECT_LT(vk::render::difference(ours, outside), 0.01) << name;
    }
}
