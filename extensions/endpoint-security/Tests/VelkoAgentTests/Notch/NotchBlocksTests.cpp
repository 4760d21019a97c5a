// The tab pill, the pulse dot and the blur fade, rendered offscreen.
#include "Notch/NotchPieces.hpp"
#include "Notch/NotchView.hpp"

#include "support/NotchViewTestSupport.hpp"

#include <velko/viewkit/Render.hpp>
#include <velko/viewkit/TestApp.hpp>

#include <QAccessible>
#include <QMouseEvent>
#include <QPainter>

#include <gtest/gtest.h>

using velko::agent::BlurFade;
using velko::agent::PulseDot;
using velko::agent::TabPill;

namespace {

using velko::agent::test::click;

TEST(TabPill, LayoutSelectionAndClicks) {
    velko::viewkit::testing::app();
    int clicks = 0;
    TabPill plain("Agents", "sparkles", std::nullopt, false, [&] { ++clicks; });
    TabPill dotted("Agents", "sparkles", QColor(Qt::green), false, [&] { ++clicks; });
    TabPill selected("Health", "waveform.path.ecg", std::nullopt, true, [&] { ++clicks; });
    plain.resize(plain.sizeHint());
    dotted.resize(dotted.sizeHint());
    selected.resize(selected.sizeHint());
    // The dot adds itself and the spacing before it.
    EXPECT_NEAR(dotted.sizeHint().width() - plain.sizeHint().width(), 10, 1);
    EXPECT_GE(plain.sizeHint().height(), 10 + 12);

    const QImage off = velko::viewkit::render::grab(plain);
    const QImage on = velko::viewkit::render::grab(selected);
    // Saved on the panel's black, as a person sees them.
    const auto onBlack = [](const QImage& img) {
        QImage out(img.size(), QImage::Format_ARGB32);
        out.fill(Qt::black);
        QPainter p(&out);
        p.drawImage(QPoint(0, 0), img);
        return out;
    };
    velko::viewkit::render::savePng(onBlack(off), "tab-pill-unselected");
    velko::viewkit::render::savePng(onBlack(on), "tab-pill-selected");
    velko::viewkit::render::savePng(onBlack(velko::viewkit::render::grab(dotted)), "tab-pill-dot");
    // The symbol is drawn: some pixels left of the title are foreground.
    int symbolPixels = 0;
    for (int y = 0; y < on.height(); ++y)
        for (int x = 20; x < 20 + 24; ++x) symbolPixels += qAlpha(on.pixel(x, y)) > 128;
    EXPECT_GT(symbolPixels, 10);
    // Unselected: no background at the capsule's left end, beside the symbol. Selected: white at 14 %.
    const QPoint background(off.width() * 3 / 100 + 6, off.height() / 2);
    EXPECT_EQ(qAlpha(off.pixel(background)), 0);
    EXPECT_NEAR(qAlpha(on.pixel(QPoint(on.width() * 3 / 100 + 6, on.height() / 2))), 0.14 * 255, 3);
    EXPECT_EQ(selected.foreground(), QColor(Qt::white));
    EXPECT_NE(plain.foreground(), QColor(Qt::white));
    // Unselected: the dark surface's secondary colour, a light grey that reads on the black panel.
    EXPECT_EQ(plain.foreground(), velko::agent::notch::secondary());
    EXPECT_EQ(plain.foreground().lightness(), 255);
    EXPECT_GT(plain.foreground().alphaF(), 0.4);
    EXPECT_TRUE(selected.selected());
    EXPECT_FALSE(plain.selected());

    // The transparent capsule takes clicks; its rounded-off corner does not.
    click(plain, QPoint(plain.width() / 2, plain.height() / 2));
    click(plain, QPoint(3, plain.height() / 2));  // the capsule's left end, no symbol there
    click(plain, QPoint(0, 0));
    EXPECT_EQ(clicks, 2);
    EXPECT_FALSE(plain.selected());  // the parent says which tab is selected
}

TEST(TabPill, AnnouncedAsAButtonTheCurrentOneSelected) {
    velko::viewkit::testing::app();
    int clicks = 0;
    TabPill plain("Agents", "sparkles", std::nullopt, false, [&] { ++clicks; });
    TabPill selected("Health", "waveform.path.ecg", QColor(Qt::green), true, [&] { ++clicks; });
    for (auto [pill, isSelected] : {std::pair{&plain, false}, std::pair{&selected, true}}) {
        QAccessibleInterface* a = QAccessible::queryAccessibleInterface(pill);
        ASSERT_NE(a, nullptr);
        SCOPED_TRACE(pill->text().toStdString());
        EXPECT_EQ(a->role(), QAccessible::Button);
        EXPECT_EQ(a->text(QAccessible::Name), pill->text());
        EXPECT_FALSE(a->state().checkable);
        EXPECT_FALSE(a->state().checked);
        EXPECT_TRUE(a->state().selectable);
        EXPECT_EQ(bool(a->state().selected), isSelected);
        ASSERT_NE(a->actionInterface(), nullptr);
        a->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    }
    EXPECT_EQ(clicks, 2);
    EXPECT_FALSE(plain.selected());
}

TEST(PulseDot, StartsSmallAndBreathes) {
    velko::viewkit::testing::app();
    velko::viewkit::ManualFrameClock clock;
    PulseDot dot(clock);
    dot.resize(8, 8);
    EXPECT_FALSE(dot.on());
    dot.show();
    EXPECT_TRUE(dot.on());
    EXPECT_DOUBLE_EQ(dot.scale(), 0.6);
    EXPECT_DOUBLE_EQ(dot.opacity(), 0.5);
    clock.advance(0.45);
    EXPECT_GT(dot.scale(), 0.6);
    EXPECT_LT(dot.scale(), 1.0);
    clock.advance(0.45);
    EXPECT_NEAR(dot.scale(), 1.0, 1e-6);
    EXPECT_NEAR(dot.opacity(), 1.0, 1e-6);
    clock.advance(0.9);  // and back
    EXPECT_NEAR(dot.scale(), 0.6, 1e-6);
    EXPECT_GT(clock.activeRequests(), 0u);  // forever
    dot.hide();
    dot.show();
    EXPECT_TRUE(dot.on());
}

TEST(BlurFade, IdentityActiveAndInBetween) {
    velko::viewkit::testing::app();
    QImage content(100, 60, QImage::Format_ARGB32_Premultiplied);
    content.fill(Qt::transparent);
    {
        QPainter p(&content);
        p.fillRect(QRect(20, 10, 60, 40), Qt::white);
    }
    EXPECT_EQ(velko::viewkit::render::difference(BlurFade::identity().apply(content), content), 0.0);
    const QImage gone = BlurFade::active().apply(content);
    bool anyVisible = false;
    for (int y = 0; y < gone.height(); ++y)
        for (int x = 0; x < gone.width(); ++x) anyVisible |= qAlpha(gone.pixel(x, y)) != 0;
    EXPECT_FALSE(anyVisible);
    // Blurred and shrunk towards the top edge, still visible.
    const QImage half = BlurFade{8, 0.96, 1}.apply(content);
    velko::viewkit::render::savePng(half, "blur-fade-8-0.96");
    EXPECT_GT(qAlpha(half.pixel(50, 30)), 200);  // the middle stays solid
    EXPECT_GT(qAlpha(half.pixel(18, 30)), 0);    // the edge is soft
    EXPECT_LT(qAlpha(half.pixel(22, 30)), 255);
    EXPECT_EQ(qAlpha(half.pixel(50, 59)), 0);  // shrunk upwards: the bottom rows are empty
}

}  // namespace
