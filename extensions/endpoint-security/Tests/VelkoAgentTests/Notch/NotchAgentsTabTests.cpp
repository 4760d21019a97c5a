// The tab pager and the agents tab: paging decided without a display, and the tab rendered
// offscreen with its cards, next tile and detail page; animations stepped on the view clock.
#include "Notch/NotchAgentsTab.hpp"
#include "Notch/NotchView.hpp"

#include "support/ApprovalViewTestSupport.hpp"
#include "support/NotchViewTestSupport.hpp"

#include <velko/viewkit/Render.hpp>
#include <velko/viewkit/TestApp.hpp>

#include <gtest/gtest.h>

#include <map>
#include <tuple>

using namespace velko::agent;
namespace vk = velko::viewkit;

namespace {

const std::vector<std::pair<std::string, std::string>> kTools = {
    {"amp", "Amp"},       {"claude-code", "Claude Code"}, {"codex", "Codex"},       {"copilot", "Copilot"},
    {"cursor", "Cursor"}, {"gemini-cli", "Gemini CLI"},   {"windsurf", "Windsurf"},
};

// One idle session per tool for the first `count` tools (grouped in the table's order).
std::vector<LocalAgent> tools(std::size_t count) {
    std::vector<LocalAgent> out;
    for (std::size_t i = 0; i < count; ++i) {
        LocalAgent a;
        a.pid = 1000 + static_cast<std::int32_t>(i);
        a.harness = kTools[i].first;
        a.name = kTools[i].second;
        a.project = "proj" + std::to_string(i % 2);
        out.push_back(a);
    }
    return out;
}

std::vector<AgentRuntime> runtimes(std::size_t count) { return AgentRuntime::group(tools(count)); }

}  // namespace

TEST(AgentPaging, CardsAndTheNextTile) {
    const auto three = AgentPaging::of(runtimes(3), 0, 104, 8);
    EXPECT_FALSE(three.nextTile);
    EXPECT_EQ(three.cardWidth, 186);
    EXPECT_EQ(three.pages, 1);

    const auto four = AgentPaging::of(runtimes(4), 0, 104, 8);
    EXPECT_TRUE(four.nextTile);
    EXPECT_EQ(four.cardWidth, 164);
    EXPECT_EQ(four.remaining, 1);
    EXPECT_EQ(four.upcoming, (std::vector<std::size_t>{3}));
    EXPECT_EQ(four.plus, "+1");
    EXPECT_EQ(four.help, "Copilot");
    EXPECT_EQ(four.label, "Next platforms, 1 more");
    EXPECT_EQ(four.dots, 2);
    EXPECT_EQ(four.current, 0);
    EXPECT_EQ(four.offset, 0);

    const auto fourLast = AgentPaging::of(runtimes(4), 1, 104, 8);
    EXPECT_LT(fourLast.remaining, 1);
    EXPECT_EQ(fourLast.help, "Back to the first platforms");
    EXPECT_EQ(fourLast.label, "Back to the first platforms");
    EXPECT_EQ(fourLast.offset, -(8 + 164) * 3);
    EXPECT_EQ(Carousel::next(fourLast.current, 4, 3), 0);

    const auto seven = AgentPaging::of(runtimes(7), 0, 104, 8);
    EXPECT_EQ(seven.upcoming, (std::vector<std::size_t>{3, 4, 5}));
    EXPECT_EQ(seven.plus, "+4");
    EXPECT_EQ(seven.help, "Copilot, Cursor, Gemini CLI, Windsurf");
    EXPECT_EQ(seven.dots, 3);

    // A stored page past the end shows the last page; one before the start the first.
    EXPECT_EQ(AgentPaging::of(runtimes(4), 5, 104, 8).current, 1);
    EXPECT_EQ(AgentPaging::of(runtimes(4), -2, 104, 8).current, 0);
    const auto none = AgentPaging::of({}, 3, 104, 8);
    EXPECT_EQ(none.pages, 0);
    EXPECT_EQ(none.current, 0);
    EXPECT_EQ(none.dots, 1);

    EXPECT_EQ(AgentPanel::upcomingNames(runtimes(7), 1), "Windsurf");
    EXPECT_EQ(AgentPanel::upcomingNames(runtimes(7), 2), "");
}

TEST(AgentStats, TilesValues) {
    EXPECT_EQ(agentStats({}), (AgentStats{0, "Sessions", 0, 0}));
    auto one = tools(1);
    EXPECT_EQ(agentStats(one).sessionsLabel, "Session");
    auto five = tools(5);
    five[1].busy = five[2].busy = true;
    five[4].project = "";
    EXPECT_EQ(agentStats(five), (AgentStats{5, "Sessions", 2, 2}));
}

TEST(PageHeightKey, TheLaterReportWins) {
    PageHeightKey::Value v = PageHeightKey::defaultValue();
    EXPECT_TRUE(v.empty());
    PageHeightKey::reduce(v, {{0, 120}});
    PageHeightKey::reduce(v, {{1, 80}});
    PageHeightKey::reduce(v, {{0, 150}});
    EXPECT_EQ(v, (PageHeightKey::Value{{0, 150}, {1, 80}}));
}

namespace {

class FixedPage : public QWidget {
public:
    explicit FixedPage(int height) : height_(height) {}
    QSize sizeHint() const override { return {688, height_}; }

private:
    int height_;
};

struct TabFixture {
    bool app = (vk::testing::app(), true);
    vk::ManualFrameClock frames;
    velko::platform::clock::ManualClock clock;
    velko::platform::Observable<std::vector<LocalAgent>> agents;
    std::vector<SessionHost> focused;
    std::map<std::string, int> iconReads;  // by desktop entry
    AgentPanel panel{agents,
                     104,
                     8,
                     132,
                     [this](const SessionHost& h) { focused.push_back(h); },
                     {frames, clock, [this](const std::string& path, int) {
                          ++iconReads[path];
                          return QImage();
                      }}};

    void show() {
        panel.rebuild();
        test::layOut(panel, 688);
    }
    // Two tools, Claude Code's one session working, shown; returns the list.
    std::vector<LocalAgent> showTwoToolsOneWorking() {
        auto list = tools(2);
        list[1].busy = true;
        agents = list;
        show();
        return list;
    }
    // Frames (a second and a half, a pulse keeps going) and the turns that lay out what they moved.
    void runTransition() {
        frames.step(1.0 / 60, 90);
        QApplication::processEvents();
    }
    void publish(std::vector<LocalAgent> list) {
        agents = std::move(list);
        QApplication::processEvents();  // the panel redraws on the next turn
        test::layOut(panel, 688);
    }
};

}  // namespace

TEST(TabPager, SlidesToTheSecondPageAndTakesItsHeight) {
    vk::testing::app();
    vk::ManualFrameClock frames;
    auto* agents = new FixedPage(150);
    auto* health = new FixedPage(90);
    TabPager pager(0, 688, agents, health, frames);
    EXPECT_EQ(pager.heights(), (PageHeightKey::Value{{0, 150}, {1, 90}}));
    EXPECT_EQ(pager.height(), 150);
    EXPECT_EQ(pager.width(), 688);

    pager.setSelected(1, vk::Animation{NotchMotion::slide()});
    frames.advance(0.05);
    EXPECT_LT(pager.offset(), 0);
    EXPECT_GT(pager.offset(), -688);
    EXPECT_LT(pager.currentHeight(), 150);
    EXPECT_GT(pager.currentHeight(), 90);
    frames.runUntilIdle();
    EXPECT_EQ(pager.offset(), -688);
    EXPECT_EQ(pager.height(), 90);
    EXPECT_EQ(health->geometry(), QRect(0, 0, 688, 90));
    EXPECT_EQ(agents->x(), -688);

    // Without an animation the change is at once.
    pager.setSelected(0);
    EXPECT_EQ(pager.offset(), 0);
    EXPECT_EQ(pager.height(), 150);
}

TEST(AgentPanel, EmptyStateWithZeroTiles) {
    TabFixture f;
    f.show();
    test::saveOver(f.panel, Qt::black, "notch-agents-empty");
    EXPECT_EQ(f.panel.showing(), AgentPanel::Showing::empty);
    const QStringList texts = vk::render::visibleTexts(f.panel);
    for (const char* t : {"0", "SESSIONS", "WORKING", "PROJECTS", "No agents running on this computer",
                          "Claude Code, Cursor, Codex and others appear here the moment they start."})
        EXPECT_TRUE(texts.contains(QString::fromUtf8(t))) << t;
    EXPECT_EQ(f.panel.findChild<StatTile*>("stat:Working")->valueColour(), QColor(Qt::white));
    EXPECT_GE(f.panel.findChild<QWidget*>("empty")->height(), 132);
    // Both texts lie inside the right column (not clipped away under the symbol).
    QWidget* empty = f.panel.findChild<QWidget*>("empty");
    for (auto* t : empty->findChildren<vk::TextView*>()) {
        const QRect inPanel(t->mapTo(&f.panel, QPoint(0, 0)), t->size());
        EXPECT_TRUE(empty->parentWidget()->geometry().contains(inPanel)) << t->text().toStdString();
    }
    EXPECT_EQ(f.panel.findChild<QWidget*>("stats")->width(), 104);
}

TEST(AgentPanel, OneToThreeToolsHaveNoNextTile) {
    TabFixture f;
    auto list = tools(3);
    list[0].busy = true;
    f.agents = list;
    f.show();
    test::saveOver(f.panel, Qt::black, "notch-agents-three");
    EXPECT_EQ(f.panel.showing(), AgentPanel::Showing::cards);
    EXPECT_EQ(f.panel.nextTile(), nullptr);
    const auto cards = f.panel.findChildren<RuntimeCard*>();
    ASSERT_EQ(cards.size(), 3u);
    for (auto* c : cards) EXPECT_EQ(c->width(), 186);
    EXPECT_EQ(f.panel.findChild<StatTile*>("stat:Working")->valueColour(), notch::accent());
    EXPECT_TRUE(test::shows(f.panel, "SESSIONS"));

    f.publish({tools(1)});
    EXPECT_TRUE(test::shows(f.panel, "SESSION"));
}

TEST(AgentPanel, FourToolsPageThroughTheNextTile) {
    TabFixture f;
    f.agents = tools(4);
    f.show();
    test::saveOver(f.panel, Qt::black, "notch-agents-four-page0");
    ASSERT_NE(f.panel.nextTile(), nullptr);
    EXPECT_EQ(f.panel.nextTile()->width(), 58);
    EXPECT_EQ(f.panel.nextTile()->height(), 132);
    EXPECT_EQ(f.panel.nextTile()->accessibleName(), "Next platforms, 1 more");
    EXPECT_EQ(f.panel.nextTile()->help(), "Copilot");
    EXPECT_TRUE(test::shows(f.panel, "+1"));
    EXPECT_EQ(f.panel.nextTile()->findChildren<BrandTile*>().size(), 1u);
    auto* dots = f.panel.nextTile()->findChild<PageDots*>();
    EXPECT_EQ(dots->count(), 2);
    EXPECT_EQ(dots->current(), 0);
    for (auto* c : f.panel.findChildren<RuntimeCard*>()) EXPECT_EQ(c->width(), 164);

    // A click slides the row to the second page on the slide spring.
    test::click(*f.panel.nextTile(), QPoint(29, 10));
    f.frames.advance(0.05);
    EXPECT_LT(f.panel.cardsOffset(), 0);
    EXPECT_GT(f.panel.cardsOffset(), -516);
    f.frames.runUntilIdle();
    QApplication::processEvents();
    EXPECT_EQ(f.panel.cardsOffset(), -516);
    EXPECT_EQ(f.panel.cardsRow()->x(), -516);
    EXPECT_EQ(f.panel.storedPage(), 1);
    test::layOut(f.panel, 688);
    test::saveOver(f.panel, Qt::black, "notch-agents-four-page1");
    EXPECT_TRUE(test::shows(f.panel, "Start"));
    EXPECT_EQ(f.panel.nextTile()->help(), "Back to the first platforms");
    EXPECT_EQ(f.panel.nextTile()->findChild<PageDots*>()->current(), 1);

    // And back to the first.
    test::click(*f.panel.nextTile(), QPoint(29, 10));
    f.frames.runUntilIdle();
    EXPECT_EQ(f.panel.cardsOffset(), 0);
    EXPECT_EQ(f.panel.storedPage(), 0);
}

TEST(AgentPanel, SevenToolsAndAStoredPagePastTheEnd) {
    TabFixture f;
    f.agents = tools(7);
    f.show();
    test::saveOver(f.panel, Qt::black, "notch-agents-seven");
    EXPECT_EQ(f.panel.nextTile()->findChildren<BrandTile*>().size(), 3u);
    EXPECT_TRUE(test::shows(f.panel, "+4"));
    EXPECT_EQ(f.panel.nextTile()->help(), "Copilot, Cursor, Gemini CLI, Windsurf");
    f.panel.nextPage();
    f.panel.nextPage();
    f.frames.runUntilIdle();
    EXPECT_EQ(f.panel.storedPage(), 2);
    // Three tools quit: the stored page stays, the view shows the last page there is.
    f.publish(tools(4));
    EXPECT_EQ(f.panel.storedPage(), 2);
    EXPECT_EQ(f.panel.paging().current, 1);
    f.panel.nextPage();
    EXPECT_EQ(f.panel.storedPage(), 0);
}

TEST(AgentPanel, ACardOpensItsDetailPageAndBackReturns) {
    TabFixture f;
    auto list = tools(2);
    list[1].host = SessionHost{55, "Terminal", std::nullopt};
    f.agents = list;
    f.show();
    auto* card = f.panel.findChild<RuntimeCard*>("runtime:claude-code");
    ASSERT_NE(card, nullptr);
    test::click(*card, QPoint(5, card->height() - 5));
    EXPECT_EQ(f.panel.openHarness(), "claude-code");
    EXPECT_EQ(f.panel.showing(), AgentPanel::Showing::detail);
    // The detail page comes in from the trailing edge.
    f.frames.advance(0.05);
    auto* detail = f.panel.findChild<RuntimeDetail*>();
    ASSERT_NE(detail, nullptr);
    EXPECT_GT(detail->x(), 0);
    f.frames.runUntilIdle();
    QApplication::processEvents();
    EXPECT_EQ(detail->x(), 0);
    test::layOut(f.panel, 688);
    test::saveOver(f.panel, Qt::black, "notch-agents-detail");
    EXPECT_TRUE(test::shows(f.panel, "Claude Code"));
    EXPECT_EQ(f.panel.findChildren<RuntimeCard*>().size(), 0u);

    // The session's "Show in" calls focus with its host.
    test::button(f.panel, "Show in Terminal")->click();
    ASSERT_EQ(f.focused.size(), 1u);
    EXPECT_EQ(f.focused[0].pid, 55);

    // The tool quits: the cards come back, and the panel still remembers the tool.
    f.publish(tools(1));
    EXPECT_EQ(f.panel.showing(), AgentPanel::Showing::cards);
    EXPECT_EQ(f.panel.openHarness(), "claude-code");
    // It comes back: so does its page.
    f.publish(list);
    EXPECT_EQ(f.panel.showing(), AgentPanel::Showing::detail);

    test::button(f.panel, "Back to all platforms")->click();
    f.frames.runUntilIdle();
    QApplication::processEvents();
    EXPECT_EQ(f.panel.showing(), AgentPanel::Showing::cards);
    EXPECT_FALSE(f.panel.openHarness());
    EXPECT_EQ(f.panel.findChildren<RuntimeDetail*>().size(), 0u);
}

// MARK: cards across scans

namespace {

// The same sessions as the scanner republishes them every 3 s: new CPU and memory figures.
std::vector<LocalAgent> rescanned(std::vector<LocalAgent> list, int scan) {
    for (auto& a : list) {
        a.cpuPercent = 5.0 + scan;
        a.memoryBytes = static_cast<std::uint64_t>(100 + scan) * 1'048'576;
    }
    return list;
}

std::map<std::string, RuntimeCard*> cardsByHarness(AgentPanel& panel) {
    std::map<std::string, RuntimeCard*> out;
    for (auto* c : panel.findChildren<RuntimeCard*>()) out[c->harness()] = c;
    return out;
}

}  // namespace

TEST(AgentPanel, AScanInTheMiddleOfAPageSlideKeepsTheCardsAndTheSlide) {
    TabFixture f;
    const auto list = tools(4);
    f.agents = list;
    f.show();
    const auto cards = cardsByHarness(f.panel);
    ASSERT_EQ(cards.size(), 4u);
    test::click(*f.panel.nextTile(), QPoint(29, 10));
    f.frames.advance(0.05);
    const double mid = f.panel.cardsOffset();
    ASSERT_LT(mid, -1);
    ASSERT_GT(mid, -515);
    test::layOut(f.panel, 688);
    const QImage before = test::grabOver(f.panel, Qt::black);

    f.publish(rescanned(list, 1));
    // Nothing snapped: the same cards at the same point of the slide, drawn the same.
    EXPECT_EQ(cardsByHarness(f.panel), cards);
    EXPECT_DOUBLE_EQ(f.panel.cardsOffset(), mid);
    const QImage after = test::grabOver(f.panel, Qt::black);
    vk::render::savePng(after, "notch-agents-scan-mid-slide");
    EXPECT_TRUE(before == after);
    // And the slide goes on to its end.
    f.frames.advance(0.05);
    EXPECT_LT(f.panel.cardsOffset(), mid);
    f.frames.runUntilIdle();
    EXPECT_EQ(f.panel.cardsOffset(), -516);
    EXPECT_EQ(f.panel.storedPage(), 1);

    // A tool that quits takes its card along; the others stay.
    f.publish(rescanned(tools(3), 2));
    const auto left = cardsByHarness(f.panel);
    ASSERT_EQ(left.size(), 3u);
    for (const auto& [harness, card] : left) EXPECT_EQ(card, cards.at(harness)) << harness;
    EXPECT_EQ(f.panel.nextTile(), nullptr);
    EXPECT_EQ(f.panel.cardsOffset(), 0);  // one page now
}

TEST(AgentPanel, AScanInTheMiddleOfOpeningAToolKeepsTheTransition) {
    TabFixture f;
    auto list = f.showTwoToolsOneWorking();
    f.panel.openRuntime("claude-code");
    f.frames.advance(0.05);
    auto* detail = f.panel.findChild<RuntimeDetail*>();
    ASSERT_NE(detail, nullptr);
    const int x = detail->x();
    ASSERT_GT(x, 0);
    f.publish(rescanned(list, 1));
    EXPECT_EQ(f.panel.findChild<RuntimeDetail*>(), detail);
    EXPECT_EQ(detail->x(), x);
    EXPECT_NE(f.panel.findChild<RuntimeCard*>("runtime:claude-code"), nullptr);  // the cards still leaving
    EXPECT_TRUE(test::shows(f.panel, QString::fromUtf8("6% \xC2\xB7 101 MB")));
    f.runTransition();
    EXPECT_EQ(detail->x(), 0);
    EXPECT_EQ(f.panel.findChildren<RuntimeCard*>().size(), 0u);

    // Back, and a scan half-way: the cards keep coming in from the leading edge.
    f.panel.back();
    f.frames.advance(0.05);
    QWidget* row = f.panel.findChild<QWidget*>("cards");
    ASSERT_NE(row, nullptr);
    const int from = row->x();
    ASSERT_LT(from, 0);
    f.publish(rescanned(list, 2));
    EXPECT_EQ(f.panel.findChild<QWidget*>("cards"), row);
    EXPECT_EQ(row->x(), from);
}

TEST(AgentPanel, AWorkingSessionsPulseKeepsItsPhaseAcrossScans) {
    TabFixture f;
    auto list = f.showTwoToolsOneWorking();
    f.panel.openRuntime("claude-code");
    f.runTransition();
    auto* card = f.panel.findChild<SessionCard*>("session:1001");
    ASSERT_NE(card, nullptr);
    auto* dot = qobject_cast<PulseDot*>(card->dot());
    ASSERT_NE(dot, nullptr);
    f.frames.step(1.0 / 60, 12);
    const double scale = dot->scale();
    for (int scan = 1; scan <= 3; ++scan) {
        f.publish(rescanned(list, scan));
        EXPECT_EQ(f.panel.findChild<SessionCard*>("session:1001"), card);
        EXPECT_EQ(card->dot(), dot);
    }
    EXPECT_DOUBLE_EQ(dot->scale(), scale);
    EXPECT_TRUE(test::shows(f.panel, QString::fromUtf8("8% \xC2\xB7 103 MB")));
    f.frames.step(1.0 / 60, 6);
    EXPECT_NE(dot->scale(), scale);  // still breathing
    // The session stops working: its dot goes idle, on the same card.
    list[1].busy = false;
    f.publish(list);
    EXPECT_EQ(f.panel.findChild<SessionCard*>("session:1001"), card);
    EXPECT_EQ(qobject_cast<PulseDot*>(card->dot()), nullptr);
}

TEST(AgentPanel, APressAndReleaseAcrossAScanStillClick) {
    TabFixture f;
    auto list = tools(2);
    list[1].host = SessionHost{55, "Terminal", "/apps/term.desktop"};
    f.agents = list;
    f.show();
    // A card: pressed before a scan, released after it.
    auto* card = f.panel.findChild<RuntimeCard*>("runtime:claude-code");
    ASSERT_NE(card, nullptr);
    const QPoint at = card->mapTo(&f.panel, QPoint(6, card->height() - 6));
    auto [pressed, local] = test::under(f.panel, at);
    test::press(*pressed, local);
    f.publish(rescanned(list, 1));
    auto [released, there] = test::under(f.panel, at);
    test::release(*released, there);
    EXPECT_EQ(f.panel.openHarness(), "claude-code");
    f.runTransition();

    // "Show in" on a session card, the same way.
    QAbstractButton* show = test::button(f.panel, "Show in Terminal");
    ASSERT_NE(show, nullptr);
    const QPoint button = show->mapTo(&f.panel, QPoint(4, 4));
    std::tie(pressed, local) = test::under(f.panel, button);
    test::press(*pressed, local);
    f.publish(rescanned(list, 2));
    std::tie(released, there) = test::under(f.panel, button);
    test::release(*released, there);
    ASSERT_EQ(f.focused.size(), 1u);
    EXPECT_EQ(f.focused[0].pid, 55);
}

TEST(AgentPanel, HostIconsAreReadOncePerHost) {
    TabFixture f;
    auto list = tools(2);
    LocalAgent second = list[1];
    second.pid = 2001;
    list.push_back(second);
    list[1].host = SessionHost{55, "Terminal", "/apps/term.desktop"};
    list[2].host = SessionHost{55, "Terminal", "/apps/term.desktop"};
    list[0].host = SessionHost{56, "Code", "/apps/code.desktop"};
    f.agents = list;
    f.show();
    f.panel.openRuntime("claude-code");
    f.runTransition();
    for (int scan = 1; scan <= 4; ++scan) f.publish(rescanned(list, scan));
    f.panel.back();
    f.panel.openRuntime("amp");
    f.panel.back();
    f.panel.openRuntime("claude-code");
    f.runTransition();
    EXPECT_EQ(f.panel.findChildren<HostIcon*>().size(), 2u);
    EXPECT_EQ(f.iconReads, (std::map<std::string, int>{{"/apps/code.desktop", 1}, {"/apps/term.desktop", 1}}));
}
