#pragma once
// What the notch surface shows and how large it is, decided without drawing: the closed and open
// sizes, radii and shadow of the surface, its accessibility label, the closed strip's pages and
// which pieces the open panel holds for a state of the model and the approval store. The views
// (NotchSurface.hpp) only draw what these say; tests check them without a display.
#include "LocalAgents/LocalAgents.hpp"
#include "Notch/NotchGeometry.hpp"
#include "Notch/NotchShape.hpp"
#include "velko/platform/Clock.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace velko::agent {

// The state the surface's sizes follow.
struct NotchSurfaceState {
    NotchGeometry geometry;
    bool expanded = false;
    bool hovering = false;
    bool showAgents = true;
    std::size_t agentCount = 0;
    bool hasCoordinator = false;  // an approval page can be shown
    std::size_t approvals = 0;    // queued approval items
    bool hasNotice = false;
};

struct NotchShadow {
    double opacity = 0;
    double radius = 8;
    double offsetY = 4;
    bool operator==(const NotchShadow&) const = default;
};

struct NotchSurfaceLayout {
    static constexpr double stripExtraWidth = 20, stripExtraHeight = 24;
    static constexpr double hoverExtraWidth = 22, hoverExtraHeight = 6;
    static constexpr double openWidth = 720, openInnerWidth = 688, sidePadding = 16;
    static constexpr double stripHeightShown = 24;

    bool showsStrip = false;
    double closedWidth = 0;
    double closedHeight = 0;
    double stripHeight = 0;  // 24 with the strip, else 0
    NotchShape radii;        // top (ears) and bottom corners
    bool approving = false;
    double panelWidth = openWidth;
    double innerWidth = openInnerWidth;
    NotchShadow shadow;
    // The black body's width (without the ears): the panel's when open, else the closed width.
    double bodyWidth = 0;

    static NotchSurfaceLayout of(const NotchSurfaceState& state);

    // "Velko, 3 agents running: Claude Code 2, Codex 1, 1 approval waiting".
    static std::string closedLabel(std::size_t agents, const std::vector<AgentRuntime>& runtimes,
                                   std::size_t approvals);
};

// The closed strip's paging: four tools to a page, one page further every 1.4 s while hovered.
struct ClosedStripPaging {
    static constexpr int tilesPerPage = 4;
    static constexpr double dwell = 1.4;
    static constexpr double idlePeriod = 3600;

    // 1 for up to four tools (also none), else the count divided by four, rounded up.
    static int pages(std::size_t count);
    // 1.4 s while hovered with more than one page, 3600 s otherwise.
    static double refreshPeriod(int pages, bool hovered);
    // The page shown at `now`: 0 while not hovered, else the carousel's hover page.
    static int page(const std::optional<platform::clock::WallTime>& hoverStarted, platform::clock::WallTime now,
                    int pages);
    // Positions [first, last) of the tools on a page.
    static std::pair<std::size_t, std::size_t> range(int page, std::size_t count);
    // When the page may next change: the first hoverStarted + k × 1.4 s after `now`; nothing
    // when the strip does not page.
    static std::optional<platform::clock::WallTime> nextTick(
        const std::optional<platform::clock::WallTime>& hoverStarted, platform::clock::WallTime now, int pages);
};

// What the open panel holds for a state.
struct NotchOpenContent {
    enum class Leading { back, tabs, none };
    enum class Approval { view, notice, none };
    enum class Body { settings, tabs, none };

    Leading leading = Leading::tabs;
    bool settingsButton = true;
    Approval approval = Approval::none;
    Body body = Body::tabs;
    double sideWidth = 0;     // each of the header's two groups: (inner width − notch width) / 2, at least 0
    double gapWidth = 0;      // the notch's width, behind the camera
    double headerHeight = 0;  // the notch's height, at least 26

    static constexpr double minimumHeaderHeight = 26;

    struct State {
        bool showingSettings = false;
        bool approving = false;
        bool hasCoordinator = false;
        bool hasItems = false;
        bool hasNotice = false;
        double innerWidth = NotchSurfaceLayout::openInnerWidth;
        platform::graphics::Rect notch;
    };
    static NotchOpenContent of(const State& state);
    bool operator==(const NotchOpenContent&) const = default;
};

}  // namespace velko::agent
