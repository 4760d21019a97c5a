// What decides what the notch surface shows, without a display: its closed and open sizes,
// radii and shadow, its accessibility label, the closed strip's pages and which pieces the open
// panel holds for each state.
#include <gtest/gtest.h>

#include "Notch/NotchLayout.hpp"
#include "Notch/NotchModel.hpp"

namespace velko::agent {
namespace {

using std::chrono::milliseconds;
using WallTime = platform::clock::WallTime;

NotchGeometry notch200() { return {{656, 950, 200, 32}, true}; }
NotchGeometry pseudo() { return {{640, 876, 160, 24}, false}; }

TEST(NotchSurfaceLayout, SizesRadiiAndShadowFollowTheState) {
    struct Case {
        const char* name;
        NotchSurfaceState state;
        double closedWidth, closedHeight, bodyWidth;
        NotchShape radii;
        NotchShadow shadow;
        bool approving;
        double innerWidth;
    };
    const auto state = [](NotchGeometry g, bool expanded, bool hovering, bool showAgents, std::size_t agents,
                          bool coordinator, std::size_t approvals, bool notice) {
        return NotchSurfaceState{g, expanded, hovering, showAgents, agents, coordinator, approvals, notice};
    };
    const std::vector<Case> cases = {
        {"closed, no agents: exactly the pseudo-notch",
         state(pseudo(), false, false, true, 0, true, 0, false),
         160,
         24,
         160,
         {6, 12},
         {0, 8, 4},
         false,
         688},
        {"closed, agents hidden by the setting",
         state(notch200(), false, false, false, 3, true, 0, false),
         200,
         32,
         200,
         {6, 12},
         {0, 8, 4},
         false,
         688},
        {"closed with the strip",
         state(notch200(), false, false, true, 3, true, 0, false),
         220,
         56,
         220,
         {6, 12},
         {0, 8, 4},
         false,
         688},
        {"hovered: wider, taller, rounder, a light shadow",
         state(notch200(), false, true, true, 3, true, 0, false),
         242,
         62,
         242,
         {8, 16},
         {0.3, 8, 4},
         false,
         688},
        {"open without approvals",
         state(notch200(), true, true, true, 3, true, 0, false),
         220,
         56,
         720,
         {18, 28},
         {0.5, 18, 4},
         false,
         688},
        {"open with an approval",
         state(notch200(), true, false, true, 3, true, 1, false),
         220,
         56,
         504,
         {18, 28},
         {0.5, 18, 4},
         true,
         472},
        {"open with a notice",
         state(notch200(), true, false, true, 3, true, 0, true),
         220,
         56,
         504,
         {18, 28},
         {0.5, 18, 4},
         true,
         472},
        {"a notice without a coordinator",
         state(notch200(), true, false, true, 3, false, 2, true),
         220,
         56,
         720,
         {18, 28},
         {0.5, 18, 4},
         false,
         688},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto l = NotchSurfaceLayout::of(c.state);
        EXPECT_EQ(l.closedWidth, c.closedWidth);
        EXPECT_EQ(l.closedHeight, c.closedHeight);
        EXPECT_EQ(l.bodyWidth, c.bodyWidth);
        EXPECT_EQ(l.radii, c.radii);
        EXPECT_EQ(l.shadow, c.shadow);
        EXPECT_EQ(l.approving, c.approving);
        EXPECT_EQ(l.innerWidth, c.innerWidth);
        EXPECT_EQ(l.panelWidth, c.innerWidth + 32);
        EXPECT_EQ(l.stripHeight, l.showsStrip ? 24 : 0);
    }
}

TEST(NotchSurfaceLayout, ClosedLabelCountsAgentsToolsAndApprovals) {
    const auto runtime = [](const std::string& name, int sessions) {
        AgentRuntime r;
        r.name = name;
        r.harness = name;
        r.sessions.resize(static_cast<std::size_t>(sessions));
        return r;
    };
    EXPECT_EQ(NotchSurfaceLayout::closedLabel(0, {}, 0), "Velko, 0 agents running");
    EXPECT_EQ(NotchSurfaceLayout::closedLabel(1, {runtime("Codex", 1)}, 0), "Velko, 1 agent running: Codex 1");
    EXPECT_EQ(NotchSurfaceLayout::closedLabel(3, {runtime("Claude Code", 2), runtime("Codex", 1)}, 1),
              "Velko, 3 agents running: Claude Code 2, Codex 1, 1 approval waiting");
    EXPECT_EQ(NotchSurfaceLayout::closedLabel(0, {}, 2), "Velko, 0 agents running, 2 approvals waiting");
}

TEST(ClosedStripPaging, PagesPeriodsAndRanges) {
    struct Case {
        std::size_t tools;
        int pages;
        std::vector<std::pair<std::size_t, std::size_t>> ranges;
    };
    const std::vector<Case> cases = {
        {0, 1, {{0, 0}}},         {1, 1, {{0, 1}}},         {4, 1, {{0, 4}}},
        {5, 2, {{0, 4}, {4, 5}}}, {6, 2, {{0, 4}, {4, 6}}}, {9, 3, {{0, 4}, {4, 8}, {8, 9}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tools);
        EXPECT_EQ(ClosedStripPaging::pages(c.tools), c.pages);
        for (int p = 0; p < c.pages; ++p) EXPECT_EQ(ClosedStripPaging::range(p, c.tools), c.ranges[std::size_t(p)]);
        EXPECT_EQ(ClosedStripPaging::refreshPeriod(c.pages, true), c.pages > 1 ? 1.4 : 3600);
        EXPECT_EQ(ClosedStripPaging::refreshPeriod(c.pages, false), 3600);
    }
}

TEST(ClosedStripPaging, HoveredStripMovesAtEachTickAfterTheHoverBegan) {
    const WallTime start(std::chrono::seconds(1'700'000'000));
    const auto at = [&](int ms) { return start + milliseconds(ms); };
    // Two pages: page 1 at once, then 0, 1, ... at each 1.4 s tick; not hovered: page 0.
    const std::vector<std::pair<int, int>> twoPages = {{0, 1}, {1399, 1}, {1400, 0}, {2799, 0}, {2800, 1}, {4200, 0}};
    for (const auto& [ms, page] : twoPages) EXPECT_EQ(ClosedStripPaging::page(start, at(ms), 2), page) << ms;
    EXPECT_EQ(ClosedStripPaging::page(std::nullopt, at(2000), 2), 0);
    EXPECT_EQ(ClosedStripPaging::page(start, at(5000), 1), 0);
    // Three pages wrap: 1, 2, 0, 1.
    EXPECT_EQ(ClosedStripPaging::page(start, at(2800), 3), 0);
    EXPECT_EQ(ClosedStripPaging::page(start, at(4200), 3), 1);

    // The next tick is the end of the current dwell; a time on a tick waits for the next.
    EXPECT_EQ(ClosedStripPaging::nextTick(start, at(0), 2), at(1400));
    EXPECT_EQ(ClosedStripPaging::nextTick(start, at(1399), 2), at(1400));
    EXPECT_EQ(ClosedStripPaging::nextTick(start, at(1400), 2), at(2800));
    EXPECT_EQ(ClosedStripPaging::nextTick(start, at(-50), 2), at(1400));  // a clock set back
    EXPECT_EQ(ClosedStripPaging::nextTick(start, at(500), 1), std::nullopt);
    EXPECT_EQ(ClosedStripPaging::nextTick(std::nullopt, at(500), 2), std::nullopt);
}

TEST(NotchOpenContent, WhatTheOpenPanelHoldsForEachState) {
    using C = NotchOpenContent;
    struct Case {
        const char* name;
        C::State state;
        C::Leading leading;
        bool settingsButton;
        C::Approval approval;
        C::Body body;
    };
    const platform::graphics::Rect n{656, 950, 200, 32};
    const auto st = [&](bool settings, bool approving, bool coordinator, bool items, bool notice) {
        return C::State{settings, approving, coordinator, items, notice, approving ? 472.0 : 688.0, n};
    };
    const std::vector<Case> cases = {
        {"the tabs", st(false, false, true, false, false), C::Leading::tabs, true, C::Approval::none, C::Body::tabs},
        {"the settings page", st(true, false, true, false, false), C::Leading::back, true, C::Approval::none,
         C::Body::settings},
        {"a waiting request", st(false, true, true, true, false), C::Leading::none, false, C::Approval::view,
         C::Body::none},
        {"a request while the settings page was open", st(true, true, true, true, true), C::Leading::back, false,
         C::Approval::view, C::Body::none},
        {"a notice after the queue emptied", st(false, true, true, false, true), C::Leading::none, false,
         C::Approval::notice, C::Body::none},
        {"a notice without a coordinator", st(false, false, false, true, true), C::Leading::tabs, true,
         C::Approval::notice, C::Body::tabs},
        {"items without a coordinator", st(false, false, false, true, false), C::Leading::tabs, true, C::Approval::none,
         C::Body::tabs},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const C content = C::of(c.state);
        EXPECT_EQ(content.leading, c.leading);
        EXPECT_EQ(content.settingsButton, c.settingsButton);
        EXPECT_EQ(content.approval, c.approval);
        EXPECT_EQ(content.body, c.body);
    }
}

TEST(NotchOpenContent, HeaderGroupsFlankTheNotch) {
    const auto header = [](double inner, double w, double h) {
        NotchOpenContent::State s;
        s.innerWidth = inner;
        s.notch = {0, 0, w, h};
        const auto c = NotchOpenContent::of(s);
        return std::tuple{c.sideWidth, c.gapWidth, c.headerHeight};
    };
    EXPECT_EQ(header(688, 200, 32), std::tuple(244.0, 200.0, 32.0));
    EXPECT_EQ(header(472, 200, 32), std::tuple(136.0, 200.0, 32.0));
    EXPECT_EQ(header(688, 160, 24), std::tuple(264.0, 160.0, 26.0));  // a pseudo-notch: at least 26 high
    EXPECT_EQ(header(472, 500, 40), std::tuple(0.0, 500.0, 40.0));    // wider than the panel: no room beside it
}

}  // namespace
}  // namespace velko::agent
