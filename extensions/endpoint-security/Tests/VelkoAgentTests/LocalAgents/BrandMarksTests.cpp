// The brand mark table, the brand shape's fitting and cache, and our path parser checked against
// an outside SVG renderer: every mark (and a set of arcs and curves that exercise the grammar)
// is rendered by rsvg-convert and by our parser with Qt, and the filled pixels must match.
#include "LocalAgents/BrandMarks.generated.hpp"
#include "Notch/NotchView.hpp"
#include "LocalAgents/SVGPath.hpp"

#include <QImage>
#include <QPainter>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

using velko::agent::BrandMark;
using velko::agent::BrandMarks;
using velko::agent::BrandShape;
namespace fs = std::filesystem;

namespace {

TEST(BrandMarks, Table) {
    const struct {
        const char* harness;
        const char* title;  // nullptr: no mark
        std::optional<std::uint32_t> hex;
        BrandMark::Plate plate;
    } rows[] = {
        {"claude-code", "Claude", 0xD97757, BrandMark::Plate::dark},
        {"claude-desktop", "Claude", 0xD97757, BrandMark::Plate::dark},
        {"cursor", "Cursor", 0x000000, BrandMark::Plate::light},
        {"cursor-cli", "Cursor", 0x000000, BrandMark::Plate::light},
        {"copilot-cli", "GitHub Copilot", 0x000000, BrandMark::Plate::light},
        {"copilot-vscode", "GitHub Copilot", 0x000000, BrandMark::Plate::light},
        {"codex-cli", "Codex", std::nullopt, BrandMark::Plate::dark},
        {"codex-app", "Codex", std::nullopt, BrandMark::Plate::dark},
        {"gemini-cli", "Google Gemini", 0x8E75B2, BrandMark::Plate::dark},
        {"windsurf", "Windsurf", 0x0B100F, BrandMark::Plate::light},
        {"cline", "Cline", 0x18181B, BrandMark::Plate::light},
    };
    for (const auto& r : rows) {
        const BrandMark* mark = BrandMarks::mark(r.harness);
        ASSERT_NE(mark, nullptr) << r.harness;
        EXPECT_EQ(mark->title, r.title);
        EXPECT_EQ(mark->hex, r.hex) << r.harness;
        EXPECT_EQ(mark->plate, r.plate) << r.harness;
        EXPECT_EQ(mark->viewBox, (velko::platform::graphics::Rect{0, 0, 24, 24}));
        EXPECT_FALSE(mark->path.empty());
    }
    EXPECT_EQ(BrandMarks::mark("claude-code"), BrandMarks::mark("claude-desktop"));  // one shared mark
    for (const char* none :
         {"Claude-Code", "opencode", "amp", "goose", "aider", "crush", "kilo-code", "qwen-code", "droid", ""}) {
        EXPECT_EQ(BrandMarks::mark(none), nullptr) << none;
    }
    EXPECT_EQ(BrandMarks::all().size(), 7u);
}

TEST(BrandShape, FitsTheViewBoxCentredAndCachesByTitle) {
    BrandMark square{"Test square", std::nullopt, {0, 0, 24, 24}, BrandMark::Plate::dark, "M0 0H24V24H0Z"};
    const std::size_t before = BrandShape::cacheSize();
    // A wide rectangle: scale by the height, centred horizontally.
    EXPECT_EQ(BrandShape{square}.path(QRectF(10, 20, 96, 48)).boundingRect(), QRectF(34, 20, 48, 48));
    EXPECT_EQ(BrandShape{square}.path(QRectF(0, 0, 12, 30)).boundingRect(), QRectF(0, 9, 12, 12));
    EXPECT_EQ(BrandShape::cacheSize(), before + 1);
    // The cache key is the title: a second mark of the same title draws the first one's path.
    BrandMark impostor = square;
    impostor.path = "M0 0H12V12Z";
    EXPECT_EQ(BrandShape{impostor}.path(QRectF(0, 0, 24, 24)).boundingRect(), QRectF(0, 0, 24, 24));
    EXPECT_EQ(BrandShape::cacheSize(), before + 1);
    // A view box that does not start at the origin.
    BrandMark offset{"Offset box", std::nullopt, {10, 10, 4, 4}, BrandMark::Plate::dark, "M10 10h4v4h-4z"};
    EXPECT_EQ(BrandShape{offset}.path(QRectF(0, 0, 8, 8)).boundingRect(), QRectF(0, 0, 8, 8));
    EXPECT_EQ(BrandShape{square}.path(QRectF(0, 0, 24, 24)).fillRule(), Qt::WindingFill);
}

// MARK: against rsvg-convert

constexpr int kSide = 192;

fs::path outputDir() {
    fs::path dir = fs::current_path() / "test-output" / "brand-marks";
    fs::create_directories(dir);
    return dir;
}

std::optional<QImage> renderWithRsvg(const std::string& name, const std::string& d, const std::string& viewBox) {
    const fs::path dir = outputDir();
    const fs::path svg = dir / (name + ".svg");
    const fs::path png = dir / (name + ".rsvg.png");
    std::ofstream(svg) << "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"" << viewBox << "\" width=\"" << kSide
                       << "\" height=\"" << kSide << "\"><path fill=\"#000\" d=\"" << d << "\"/></svg>\n";
    const std::string command = "rsvg-convert -w " + std::to_string(kSide) + " -h " + std::to_string(kSide) + " -o '" +
                                png.string() + "' '" + svg.string() + "'";
    if (std::system(command.c_str()) != 0) return std::nullopt;
    QImage image(QString::fromStdString(png.string()));
    if (image.isNull()) return std::nullopt;
    return image.convertToFormat(QImage::Format_ARGB32);
}

QImage renderWithOurs(const std::string& name, const BrandMark& mark) {
    QImage image(kSide, kSide, QImage::Format_ARGB32);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.fillPath(BrandShape{mark}.path(QRectF(0, 0, kSide, kSide)), Qt::black);
    painter.end();
    image.save(QString::fromStdString((outputDir() / (name + ".ours.png")).string()));
    return image;
}

// Intersection over union of the pixels at least half covered.
double overlap(const QImage& a, const QImage& b) {
    long both = 0, either = 0;
    for (int y = 0; y < kSide; ++y) {
        for (int x = 0; x < kSide; ++x) {
            const bool pa = qAlpha(a.pixel(x, y)) >= 128, pb = qAlpha(b.pixel(x, y)) >= 128;
            both += pa && pb;
            either += pa || pb;
        }
    }
    return either == 0 ? 1.0 : static_cast<double>(both) / static_cast<double>(either);
}

long filled(const QImage& a) {
    long n = 0;
    for (int y = 0; y < kSide; ++y)
        for (int x = 0; x < kSide; ++x) n += qAlpha(a.pixel(x, y)) >= 128;
    return n;
}

void compare(const std::string& name, const BrandMark& mark) {
    const auto& box = mark.viewBox;
    const std::string viewBox = std::to_string(box.x) + " " + std::to_string(box.y) + " " + std::to_string(box.width) +
                                " " + std::to_string(box.height);
    auto reference = renderWithRsvg(name, mark.path, viewBox);
    ASSERT_TRUE(reference) << "rsvg-convert failed for " << name;
    const QImage ours = renderWithOurs(name, mark);
    EXPECT_GT(filled(*reference), kSide * kSide / 50) << name << ": the reference is (nearly) empty";
    EXPECT_GE(overlap(*reference, ours), 0.98) << name;
}

TEST(BrandMarksAgainstRsvg, EveryMark) {
    for (const BrandMark* mark : BrandMarks::all()) {
        std::string name = mark->title;
        for (char& c : name)
            if (c == ' ') c = '-';
        compare(name, *mark);
    }
}

TEST(BrandMarksAgainstRsvg, ArcsAndCurves) {
    const std::pair<const char*, const char*> shapes[] = {
        // Every pair of flags, with and without rotation, radii too small, compact flags.
        {"arc-flags-00", "M6 12a6 4 0 0 0 12 0z"},
        {"arc-flags-01", "M6 12a6 4 0 0 1 12 0z"},
        {"arc-flags-10", "M6 12a6 4 0 1 0 12 0 4 4 0 0 0-12 0z"},
        {"arc-flags-11", "M6 14A7 5 0 1 1 18 14z"},
        {"arc-rotated", "M4 12A9 4 30 1 0 20 12A9 4 30 1 0 4 12z"},
        {"arc-rotated-small", "M4 16A9 4 -60 0 1 20 8z"},
        {"arc-scaled-up", "M2 12A1 1 0 0 1 22 12z"},
        {"arc-compact", "M2 12a5 5 0 1110 0 5 5 0 1110 0v6H2z"},
        {"arc-ring", "M12 2a10 10 0 1 0 0 20 10 10 0 1 0 0-20zm0 4a6 6 0 1 1 0 12 6 6 0 1 1 0-12z"},
        // Smooth curves and implicit repetitions.
        {"smooth-cubic", "M2 12C2 4 10 4 12 12S22 20 22 12 14 2 12 2z"},
        {"smooth-quad", "M2 20Q6 2 12 12T22 4V22H2z"},
        {"implicit-lines", "m2 2 20 0 0 20-20 0z"},
        {"relative-mix", "M12 1l3 7h7l-6 5 2 8-6-5-6 5 2-8-6-5h7z"},
        {"nonzero-overlap", "M2 2h14v14H2zM8 8h14v14H8z"},
    };
    for (const auto& [name, d] : shapes) {
        compare(name, BrandMark{name, std::nullopt, {0, 0, 24, 24}, BrandMark::Plate::dark, d});
    }
}

}  // namespace
