#include "Notch/NotchLayout.hpp"

#include "Notch/NotchModel.hpp"

#include <algorithm>
#include <cmath>

namespace velko::agent {

NotchSurfaceLayout NotchSurfaceLayout::of(const NotchSurfaceState& s) {
    NotchSurfaceLayout l;
    const auto& n = s.geometry.notch;
    const bool peeking = s.hovering && !s.expanded;
    l.showsStrip = s.showAgents && s.agentCount > 0;
    l.closedWidth = n.width + (l.showsStrip ? stripExtraWidth : 0) + (peeking ? hoverExtraWidth : 0);
    l.closedHeight = n.height + (l.showsStrip ? stripExtraHeight : 0) + (peeking ? hoverExtraHeight : 0);
    l.stripHeight = l.showsStrip ? stripHeightShown : 0;
    l.radii = s.expanded ? NotchShape{18, 28} : s.hovering ? NotchShape{8, 16} : NotchShape{6, 12};
    l.approving = s.hasCoordinator && (s.approvals > 0 || s.hasNotice);
    l.panelWidth = l.approving ? NTok::approvalWidth : openWidth;
    l.innerWidth = l.approving ? NTok::approvalWidth - 2 * sidePadding : openInnerWidth;
    l.shadow = {s.expanded ? 0.5 : s.hovering ? 0.3 : 0.0, s.expanded ? 18.0 : 8.0, 4};
    l.bodyWidth = s.expanded ? l.panelWidth : l.closedWidth;
    return l;
}

std::string NotchSurfaceLayout::closedLabel(std::size_t agents, const std::vector<AgentRuntime>& runtimes,
                                            std::size_t approvals) {
    std::string label = "Velko, " + std::to_string(agents) + " agent" + (agents == 1 ? "" : "s") + " running";
    if (!runtimes.empty()) {
        label += ": ";
        for (std::size_t i = 0; i < runtimes.size(); ++i) {
            if (i > 0) label += ", ";
            label += runtimes[i].name + " " + std::to_string(runtimes[i].sessions.size());
        }
    }
    if (approvals > 0) {
        label += ", " + std::to_string(approvals) + " approval" + (approvals == 1 ? "" : "s") + " waiting";
    }
    return label;
}

// MARK: closed strip

int ClosedStripPaging::pages(std::size_t count) {
    if (count <= static_cast<std::size_t>(tilesPerPage)) return 1;
    const std::size_t pages = (count + tilesPerPage - 1) / tilesPerPage;
    return static_cast<int>(std::min<std::size_t>(pages, 1'000'000));
}

double ClosedStripPaging::refreshPeriod(int pages, bool hovered) { return pages > 1 && hovered ? dwell : idlePeriod; }

namespace {

double secondsBetween(platform::clock::WallTime from, platform::clock::WallTime to) {
    return std::chrono::duration<double>(to - from).count();
}

}  // namespace

int ClosedStripPaging::page(const std::optional<platform::clock::WallTime>& hoverStarted, platform::clock::WallTime now,
                            int pages) {
    if (!hoverStarted) return 0;
    return Carousel::hoverPage(secondsBetween(*hoverStarted, now), dwell, pages);
}

std::pair<std::size_t, std::size_t> ClosedStripPaging::range(int page, std::size_t count) {
    const std::size_t first = std::min(static_cast<std::size_t>(std::max(page, 0)) * tilesPerPage, count);
    return {first, std::min(first + tilesPerPage, count)};
}

std::optional<platform::clock::WallTime> ClosedStripPaging::nextTick(
    const std::optional<platform::clock::WallTime>& hoverStarted, platform::clock::WallTime now, int pages) {
    if (!hoverStarted || pages < 2) return std::nullopt;
    const double elapsed = std::max(0.0, secondsBetween(*hoverStarted, now));
    // The tick that ends the current dwell; a time exactly on a tick has already shown it.
    const double k = std::floor(elapsed / dwell) + 1;
    if (!std::isfinite(k)) return std::nullopt;
    return *hoverStarted +
           std::chrono::duration_cast<platform::clock::WallTime::duration>(std::chrono::duration<double>(k * dwell));
}

// MARK: open panel

NotchOpenContent NotchOpenContent::of(const State& s) {
    NotchOpenContent c;
    c.leading = s.showingSettings ? Leading::back : s.approving ? Leading::none : Leading::tabs;
    c.settingsButton = !s.approving;
    c.approval = s.hasCoordinator && s.hasItems ? Approval::view : s.hasNotice ? Approval::notice : Approval::none;
    c.body = s.approving ? Body::none : s.showingSettings ? Body::settings : Body::tabs;
    c.sideWidth = std::max((s.innerWidth - s.notch.width) * 0.5, 0.0);
    c.gapWidth = s.notch.width;
    c.headerHeight = std::max(s.notch.height, minimumHeaderHeight);
    return c;
}

}  // namespace velko::agent
