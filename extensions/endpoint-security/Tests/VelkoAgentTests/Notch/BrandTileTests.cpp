// The brand tile: its style worked out for each kind of tool, and tiles rendered offscreen.
#include "Notch/NotchView.hpp"

#include <velko/viewkit/Render.hpp>
#include <velko/viewkit/TestApp.hpp>

#include <gtest/gtest.h>

using velko::agent::BrandTile;
using velko::agent::BrandTileStyle;
using Rgba = BrandTileStyle::Rgba;

namespace {

const Rgba darkPlate{0.055, 0.055, 0.067, 1}, lightPlate{0.98, 0.98, 0.98, 1};

TEST(BrandTileStyle, ForEachKindOfTool) {
    const struct {
        const char* harness;
        const char* name;
        bool hasMark;
        Rgba plate, content;
        const char* letter;
    } rows[] = {
        {"opencode", "OpenCode", false, darkPlate, {1, 1, 1, 0.85}, "O"},
        {"aider", "aider", false, darkPlate, {1, 1, 1, 0.85}, "a"},  // case unchanged
        {"x", "\u00C9clair", false, darkPlate, {1, 1, 1, 0.85}, "\u00C9"},
        {"x", "e\u0301tude", false, darkPlate, {1, 1, 1, 0.85}, "e\u0301"},  // one character with its accent
        {"x", "", false, darkPlate, {1, 1, 1, 0.85}, ""},
        {"cursor", "Cursor", true, lightPlate, {0, 0, 0, 1}, ""},
        {"codex-cli", "Codex CLI", true, darkPlate, {1, 1, 1, 1}, ""},  // neutral mark: white on dark
        {"claude-code", "Claude Code", true, darkPlate, {0xD9 / 255.0, 0x77 / 255.0, 0x57 / 255.0, 1}, ""},
    };
    for (const auto& r : rows) {
        const auto s = BrandTileStyle::of(r.harness, QString::fromUtf8(r.name), 14);
        EXPECT_EQ(s.mark != nullptr, r.hasMark) << r.harness;
        EXPECT_EQ(s.plate, r.plate) << r.harness;
        EXPECT_EQ(s.content, r.content) << r.harness;
        EXPECT_EQ(s.letter, QString::fromUtf8(r.letter)) << r.harness;
        EXPECT_EQ(s.border, (Rgba{0.45, 0.45, 0.45, 0.55}));
    }
    const auto s = BrandTileStyle::of("opencode", "OpenCode", 14);
    EXPECT_DOUBLE_EQ(s.cornerRadius, 3.78);
    EXPECT_DOUBLE_EQ(s.markSide, 8.4);
    EXPECT_DOUBLE_EQ(s.letterSize, 6.44);
}

// Share of the pixels near the centre whose colour is close to c.
double centreShare(const QImage& img, QColor c) {
    int near = 0, all = 0;
    const int w = img.width(), h = img.height();
    for (int y = h / 4; y < 3 * h / 4; ++y) {
        for (int x = w / 4; x < 3 * w / 4; ++x) {
            const QColor p = img.pixelColor(x, y);
            ++all;
            if (std::abs(p.red() - c.red()) < 40 && std::abs(p.green() - c.green()) < 40 &&
                std::abs(p.blue() - c.blue()) < 40 && p.alpha() > 200)
                ++near;
        }
    }
    return static_cast<double>(near) / all;
}

TEST(BrandTile, RendersOffscreen) {
    velko::viewkit::testing::app();
    const struct {
        const char* harness;
        const char* name;
        QColor plate, content;
    } rows[] = {
        {"cursor", "Cursor", QColor(250, 250, 250), Qt::black},
        {"codex-cli", "Codex CLI", QColor(14, 14, 17), Qt::white},
        {"claude-code", "Claude Code", QColor(14, 14, 17), QColor(0xD9, 0x77, 0x57)},
        {"gemini-cli", "Gemini CLI", QColor(14, 14, 17), QColor(0x8E, 0x75, 0xB2)},
        {"opencode", "OpenCode", QColor(14, 14, 17), QColor(230, 230, 232)},
    };
    for (const auto& r : rows) {
        BrandTile tile(r.harness, r.name, 48);
        EXPECT_EQ(tile.size(), QSize(48, 48));
        const QImage img = velko::viewkit::render::grab(tile);
        velko::viewkit::render::savePng(img, QString("brand-tile-") + r.harness);
        EXPECT_EQ(img.size(), QSize(96, 96));
        EXPECT_GT(centreShare(img, r.plate), 0.2) << r.harness << ": plate";
        EXPECT_GT(centreShare(img, r.content), 0.03) << r.harness << ": mark or letter";
        EXPECT_EQ(qAlpha(img.pixel(0, 0)), 0) << r.harness << ": the corner is rounded off";
    }
}

}  // namespace
