#include <velko/viewkit/Render.hpp>
#include <velko/viewkit/TestApp.hpp>
#include <velko/viewkit/Widgets.hpp>

#include <gtest/gtest.h>

#include <QClipboard>
#include <QHBoxLayout>
#include <QHelpEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QTest>
#include <QTextDocument>
#include <QToolTip>
#include <QVBoxLayout>

namespace vk = velko::viewkit;

class WidgetsTest : public ::testing::Test {
protected:
    void SetUp() override { vk::testing::app(); }
};

TEST(VisibleText, EscapesControlsAndBidiOverridesKeepsTheRest) {
    struct Case {
        QString in, out;
    };
    const Case cases[] = {
        {"plain /usr/bin/ls", "plain /usr/bin/ls"},
        {QString::fromUtf8("evil\u202Etxt.exe"), "evil\\u{202E}txt.exe"},
        {QString::fromUtf8("a\u2066b\u2069"), "a\\u{2066}b\\u{2069}"},
        {QString::fromUtf8("bell\x07"
                           "x"),
         "bell\\u{7}x"},
        {"two\nlines\ttab", "two\nlines\ttab"},
        {QString::fromUtf8("caf\u00E9 \U0001F600 \u05E9\u05DC\u05D5\u05DD"),
         QString::fromUtf8("caf\u00E9 \U0001F600 \u05E9\u05DC\u05D5\u05DD")},
    };
    for (const auto& c : cases) EXPECT_EQ(vk::visibleText(c.in).toStdString(), c.out.toStdString());
}

TEST(ToolTip, MarkupInDataIsShownAsText) {
    for (const QString& text : {QString("<b>bold</b> & <img src=x>"), QString("a<b"), QString("plain")}) {
        const QString tip = vk::toolTip(text);
        EXPECT_TRUE(Qt::mightBeRichText(tip));
        QTextDocument doc;
        doc.setHtml(tip);
        EXPECT_EQ(doc.toPlainText().toStdString(), text.toStdString());
    }
}

// Whether a tool tip shows after the window system asks the widget for one at its centre.
bool tipShownBy(QWidget& widget) {
    const QPoint at(widget.width() / 2, widget.height() / 2);
    QHelpEvent help(QEvent::ToolTip, at, widget.mapToGlobal(at));
    QApplication::sendEvent(&widget, &help);
    return QToolTip::isVisible();
}

TEST_F(WidgetsTest, AnEmptyToolTipTextGivesNoTipAtAll) {
    EXPECT_TRUE(vk::toolTip(QString()).isEmpty());
    EXPECT_TRUE(vk::toolTip(QStringLiteral("")).isEmpty());
    QWidget widget;
    widget.resize(80, 30);
    widget.setAttribute(Qt::WA_DontShowOnScreen, true);
    widget.show();
    widget.setToolTip(vk::toolTip(QString()));
    EXPECT_FALSE(tipShownBy(widget)) << "an empty bubble";
    // A text still gives its tip, as text.
    widget.setToolTip(vk::toolTip(QStringLiteral("<b>Reason</b>")));
    ASSERT_TRUE(tipShownBy(widget));
    QTextDocument shown;
    shown.setHtml(QToolTip::text());
    EXPECT_EQ(shown.toPlainText(), "<b>Reason</b>");
    QToolTip::hideText();
}

// The tip window Qt shows for the widget, as the window system asks for it.
QLabel* tipOf(QWidget& widget) {
    if (!tipShownBy(widget)) return nullptr;
    for (QWidget* top : QApplication::topLevelWidgets()) {
        auto* tip = qobject_cast<QLabel*>(top);
        if (tip && top->objectName() == QLatin1String("qtooltip_label") && top->isVisible()) return tip;
    }
    return nullptr;
}

// A tip of at most 60 characters is one line, as wide as it needs; a longer one wraps.
TEST_F(WidgetsTest, AShortToolTipStaysOnOneLine) {
    QWidget widget;
    widget.resize(80, 30);
    widget.setAttribute(Qt::WA_DontShowOnScreen, true);
    widget.show();
    struct Case {
        QString text;
        bool oneLine;
    };
    const Case cases[] = {
        {"Asks for your Velko passphrase", true},
        {"Show the full command first: this one does not fit on this page", false},  // 64
        {QString(60, 'x').replace(5, 1, ' ').replace(30, 1, ' '), true},
        {QString("word ").repeated(30).trimmed(), false},
    };
    // The height of a tip of one word: one line.
    widget.setToolTip(vk::toolTip("Allow"));
    QLabel* one = tipOf(widget);
    ASSERT_NE(one, nullptr);
    const int oneLine = one->height();
    QToolTip::hideText();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.toStdString());
        widget.setToolTip(vk::toolTip(c.text));
        QLabel* tip = tipOf(widget);
        ASSERT_NE(tip, nullptr);
        if (c.oneLine)
            EXPECT_EQ(tip->height(), oneLine) << "wrapped";
        else
            EXPECT_GT(tip->height(), oneLine) << "a long tip on one line";
        vk::render::savePng(vk::render::grab(*tip), "tooltip-" + QString::number(c.text.size()));
        QToolTip::hideText();
    }
}

TEST_F(WidgetsTest, TextViewDrawsMarkupLiterallyAndWrapsLongPathsInsideItsWidth) {
    QWidget box;
    box.setFixedWidth(200);
    auto* column = new QVBoxLayout(&box);
    column->setContentsMargins(0, 0, 0, 0);
    auto* markup = new vk::TextView("<b>not bold</b>", {11}, vk::Palette::label());
    const QString longPath = "/Users/someone/" + QString("deeply/nested/").repeated(12) + "file.txt";
    auto* path = new vk::TextView(longPath, {10}, vk::Palette::orange());
    path->setWraps(true);
    column->addWidget(markup);
    column->addWidget(path);
    const QImage img = vk::render::grab(box);
    vk::render::savePng(img, "viewkit-textview");
    EXPECT_EQ(box.width(), 200);
    EXPECT_LE(path->width(), 200);
    EXPECT_GT(path->height(), 3 * vk::TextMeasure::lineHeight({10}));
    EXPECT_EQ(markup->shownText(), "<b>not bold</b>");
    const QStringList shown = vk::render::visibleTexts(box);
    EXPECT_TRUE(shown.contains("<b>not bold</b>"));
    EXPECT_TRUE(shown.contains(longPath));
}

TEST_F(WidgetsTest, TextViewLimitsLinesWithAnEllipsisAndCanBeUpperCase) {
    vk::TextView one("a fairly long line that cannot fit in the width", {11}, vk::Palette::label());
    one.setMaxLines(1);
    one.resize(80, one.sizeHint().height());
    EXPECT_TRUE(one.shownText().endsWith(QChar(0x2026)));
    EXPECT_LT(vk::TextMeasure::naturalWidth(one.shownText(), {11}), 81);
    vk::TextView three(QString("word ").repeated(60), {10.5}, vk::Palette::label());
    three.setWraps(true);
    three.setMaxLines(3);
    EXPECT_NEAR(three.heightForWidth(120), 3 * vk::TextMeasure::lineHeight({10.5}),
                3.0);  // lines laid out on whole pixels
    vk::TextView header("Capture", {9, vk::Weight::semibold}, vk::Palette::secondaryLabel());
    header.setUpperCase(true);
    header.setTracking(0.6);
    EXPECT_EQ(header.text(), "Capture");
    EXPECT_EQ(header.shownText(), "CAPTURE");
    EXPECT_GT(header.sizeHint().width(), vk::TextMeasure::naturalWidth("CAPTURE", {9, vk::Weight::semibold}));
}

// A press, moves and a release of the left button, as the window system sends them.
void drag(QWidget& w, QPointF from, QPointF to) {
    auto send = [&w](QEvent::Type type, QPointF at, Qt::MouseButton button, Qt::MouseButtons held) {
        QMouseEvent event(type, at, w.mapToGlobal(at), button, held, Qt::NoModifier);
        QApplication::sendEvent(&w, &event);
    };
    send(QEvent::MouseButtonPress, from, Qt::LeftButton, Qt::LeftButton);
    send(QEvent::MouseMove, (from + to) / 2, Qt::NoButton, Qt::LeftButton);
    send(QEvent::MouseMove, to, Qt::NoButton, Qt::LeftButton);
    send(QEvent::MouseButtonRelease, to, Qt::LeftButton, Qt::NoButton);
}

void keys(QWidget& w, QKeySequence::StandardKey key) {
    const QKeyCombination combination = QKeySequence(key)[0];
    QKeyEvent press(QEvent::KeyPress, combination.key(), combination.keyboardModifiers());
    QApplication::sendEvent(&w, &press);
}

TEST_F(WidgetsTest, ASelectableTextWrapsAtSpacesThenAnywhereAndCopiesWhatIsSelected) {
    struct Case {
        QString text;
        bool spaces;  // a line with a space in it ends after a space (but the last)
    };
    const QString hash = QString("9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08").repeated(3);
    const Case cases[] = {
        {hash, false},
        {"/Users/someone/Library/Application Support/Code/User/workspaceStorage/settings and more words here", true},
        {"Destructive commands that remove whole folders recursively need a person to look first", true},
    };
    for (const Case& c : cases) {
        QWidget box;
        box.setFixedWidth(180);
        auto* column = new QVBoxLayout(&box);
        column->setContentsMargins(0, 0, 0, 0);
        auto* text = new vk::TextView(c.text, {11}, vk::Palette::label());
        text->setSelectable(true);
        column->addWidget(text);
        box.setAttribute(Qt::WA_DontShowOnScreen, true);
        box.show();
        vk::render::savePng(vk::render::grab(box), c.spaces ? "viewkit-selectable-words" : "viewkit-selectable-hash");
        EXPECT_TRUE(text->wraps());
        EXPECT_LE(text->width(), 180);
        const QStringList lines = text->shownLines();
        ASSERT_GT(lines.size(), 1) << c.text.toStdString();
        EXPECT_EQ(lines.join(QString()), c.text) << "every character, once";
        EXPECT_GE(text->height(), lines.size() * vk::TextMeasure::lineHeight({11}) - 1);
        for (int i = 0; i < lines.size(); ++i) {
            EXPECT_LE(vk::TextMeasure::naturalWidth(lines[i].trimmed(), {11}), text->width() + 0.5)
                << lines[i].toStdString();
            if (c.spaces && i + 1 < lines.size() && lines[i].contains(' ')) {
                EXPECT_TRUE(lines[i].endsWith(' ')) << lines[i].toStdString();
            }
        }

        // Dragged over from its start to past its end, the whole text is selected and copied.
        drag(*text, {0.5, 1}, {text->width() - 0.5, text->height() + 4.0});
        EXPECT_EQ(text->selectedText(), c.text);
        QGuiApplication::clipboard()->clear();
        keys(*text, QKeySequence::Copy);
        EXPECT_EQ(QGuiApplication::clipboard()->text(), c.text);
    }
}

TEST_F(WidgetsTest, ASelectableTextSelectsPartOfALineAWordAndAll) {
    auto* text = new vk::TextView("alpha beta gamma", {11}, vk::Palette::label());
    QWidget box;
    box.setFixedWidth(300);
    (new QVBoxLayout(&box))->addWidget(text);
    box.layout()->setContentsMargins(0, 0, 0, 0);
    text->setSelectable(true);
    box.setAttribute(Qt::WA_DontShowOnScreen, true);
    box.show();
    const double beta = vk::TextMeasure::naturalWidth("alpha ", {11});
    const double gamma = vk::TextMeasure::naturalWidth("alpha beta ", {11});
    drag(*text, {beta + 0.5, 5}, {gamma - 0.5, 5});
    EXPECT_EQ(text->selectedText(), "beta ");
    const QImage selected = vk::render::grab(box);
    vk::render::savePng(selected, "viewkit-selectable-part");
    QMouseEvent twice(QEvent::MouseButtonDblClick, QPointF(gamma + 10, 5), text->mapToGlobal(QPointF(gamma + 10, 5)),
                      Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(text, &twice);
    EXPECT_EQ(text->selectedText(), "gamma");
    keys(*text, QKeySequence::SelectAll);
    EXPECT_EQ(text->selectedText(), "alpha beta gamma");
    // A new text drops the selection; a text that cannot be selected ignores the pointer.
    text->setText("other");
    EXPECT_TRUE(text->selectedText().isEmpty());
    vk::TextView fixed("not selectable", {11}, vk::Palette::label());
    fixed.resize(200, 20);
    drag(fixed, {1, 5}, {150, 5});
    EXPECT_TRUE(fixed.selectedText().isEmpty());
}

TEST_F(WidgetsTest, SymbolViewSizesToItsFrame) {
    vk::SymbolView icon("cpu", 10, vk::Weight::medium, vk::Palette::green());
    EXPECT_EQ(icon.sizeHint(), QSize(12, 12));
    icon.setFrameWidth(14);
    EXPECT_EQ(icon.sizeHint(), QSize(14, 12));
    icon.resize(icon.sizeHint());
    const QImage img = vk::render::grab(icon);
    EXPECT_EQ(img.size(), QSize(28, 24));
    icon.setOpacity(0);
    const QImage blank = vk::render::grab(icon);
    EXPECT_EQ(blank.pixel(14, 12), 0u);
}

// A button's title is shown as it is: its ampersand is no shortcut that an Alt-key press,
// meant for the desktop (Alt+Space opens the window menu) or another field, would click.
TEST_F(WidgetsTest, AnAmpersandInAButtonTitleIsNoKeyboardShortcut) {
    struct Case {
        QString title;
        Qt::Key key;
    };
    for (const Case& c : {Case{"Deny & send", Qt::Key_Space}, Case{"R&D tools", Qt::Key_D}}) {
        SCOPED_TRACE(c.title.toStdString());
        QWidget window;
        auto* plain = new QPushButton(&window);
        auto* titled = new QPushButton(&window);
        int plainClicks = 0, titledClicks = 0;
        QObject::connect(plain, &QPushButton::clicked, [&] { ++plainClicks; });
        QObject::connect(titled, &QPushButton::clicked, [&] { ++titledClicks; });
        plain->setText(c.title);
        vk::setTitle(*titled, c.title);
        window.show();
        window.activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&window));

        // A shortcut clicks its button on a later turn (the button shows itself pressed first):
        // the one plain setText made is the sign that the press went through the shortcut map.
        QTest::keyClick(&window, c.key, Qt::AltModifier);
        EXPECT_TRUE(QTest::qWaitFor([&] { return plainClicks == 1; }))
            << "the press reaches the shortcut map (Qt's own reading of \"&\")";
        EXPECT_EQ(titledClicks, 0);
        EXPECT_EQ(titled->text(), c.title);
        vk::setTitle(*titled, c.title + " again");
        QTest::keyClick(&window, c.key, Qt::AltModifier);
        EXPECT_TRUE(QTest::qWaitFor([&] { return plainClicks == 2; }));
        EXPECT_EQ(titledClicks, 0) << "a title set anew";
    }
}
