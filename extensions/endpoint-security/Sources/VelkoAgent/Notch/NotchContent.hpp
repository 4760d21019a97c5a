#pragma once
// What the open notch panel's pages show, decided without a screen: the health tab's three cards
// from the poller, the texts of the runtime and session cards, and the agents tab's statistics
// and paging. The Qt views (NotchHealthTab, NotchCards, NotchAgentsTab) only draw these values.
//
// Numbers are formatted locale-free.
#include "LocalAgents/LocalAgents.hpp"
#include "Status/StatusPoller.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace velko::agent {

// The colours of the notch's texts and marks; the views map them to the dark surface's colours.
enum class Tint { white, primary, secondary, idle, accent, green, orange, red, gray };

// MARK: health tab

struct HealthStatusCard {
    Tint colour;
    std::string symbol;  // system symbol name
    std::string label;   // "Protected", "Degraded", "Down", "Starting…"
    std::vector<double> throughput;
    std::string eventsText;                 // "12.8k events"
    std::optional<std::string> uptimeText;  // "up 1h 1m", only from one second of uptime
    std::optional<std::string> reason;      // the degradation reason, orange, up to 3 lines
    bool operator==(const HealthStatusCard&) const = default;
};

struct LaneCellContent {
    std::string key;
    std::string symbol;
    Tint tone;
    std::string displayName;
    std::string countText;                   // "—" for cloud delivery
    Tint countTint;                          // primary once the lane has seen events, secondary before
    std::optional<std::string> lossCaption;  // red: events lost below 99 % in the window
    std::string help;                        // the caption, or the display name
    bool operator==(const LaneCellContent&) const = default;
};

struct HealthMetric {
    std::string label;
    std::string value;
    Tint valueTint;
    bool operator==(const HealthMetric&) const = default;
};

struct FlowPill {
    std::string label;
    bool on;
    bool operator==(const FlowPill&) const = default;
};

struct HealthContent {
    HealthStatusCard status;
    std::string captureTrailing;  // the capture status, each word capitalised
    bool waitingForDaemon = false;
    std::vector<LaneCellContent> lanes;
    std::string deliveryTrailing;  // "Connected" or "Offline"
    std::vector<HealthMetric> metrics;
    std::vector<FlowPill> pills;
    bool operator==(const HealthContent&) const = default;
};

HealthContent healthContent(const StatusPoller& poller);
LaneCellContent laneCell(const CaptureChannel& channel);
Tint healthTint(StatusPoller::OverallHealth health);
Tint toneTint(CaptureChannel::Tone tone);

// The items cut, in order, into rows of `per` (the last row holds the rest).
template <typename T>
std::vector<std::vector<T>> rowsOf(const std::vector<T>& items, std::size_t per) {
    std::vector<std::vector<T>> rows;
    for (std::size_t i = 0; i < items.size(); i += per)
        rows.emplace_back(items.begin() + static_cast<std::ptrdiff_t>(i),
                          items.begin() + static_cast<std::ptrdiff_t>(std::min(items.size(), i + per)));
    return rows;
}

// MARK: runtime and session cards

namespace CardText {
// The age of a session started at `start`: "now" under a minute (and for a start in the future),
// "42m", "3h 5m", "2d 4h".
std::string uptime(Date start, Date now);
// "12% · 340 MB", "104% · 1.5 GB".
std::string resources(const LocalAgent& session);
// "idle", "2 working".
std::string badge(int working);
// The main project and how many more: "api", "api +2"; nothing without projects.
std::optional<std::string> project(const AgentRuntime& runtime);
// The cells of a runtime's sessions: at most twelve, then "+3".
constexpr std::size_t maxCells = 12;
std::optional<std::string> cellsOverflow(const std::vector<LocalAgent>& sessions);
// "2 of 5 sessions working".
std::string cellsLabel(const std::vector<LocalAgent>& sessions);
// The detail page shows at most six sessions, then "+3 more".
constexpr std::size_t maxSessionCards = 6;
std::optional<std::string> moreSessions(const AgentRuntime& runtime);

// One session card's rows.
struct Session {
    bool pulsing;         // a pulse dot (busy), else a faint dot
    std::string project;  // "—" when empty
    std::optional<std::string> uptime;
    std::string activitySymbol;  // "terminal", "bolt.fill" or "pause.circle"
    std::string activity;        // the command, "Working" or "Idle"
    bool activityMonospaced;
    Tint activityTint;  // accent when there is a command or the session works
    std::optional<std::string> hostName;
    std::string resources;
    std::optional<std::string> showIn;  // "Show in Terminal", with a host only
    std::string help;                   // the working folder, or the tool's name
    bool operator==(const Session&) const = default;
};
Session session(const LocalAgent& session, Date now);
}  // namespace CardText

// MARK: agents tab

struct AgentStats {
    int sessions = 0;
    std::string sessionsLabel;  // "Session" for exactly one, else "Sessions"
    int working = 0;
    int projects = 0;
    bool operator==(const AgentStats&) const = default;
};
AgentStats agentStats(const std::vector<LocalAgent>& agents);

// The cards row of the agents tab for a stored page.
struct AgentPaging {
    static constexpr int perPage = 3;
    static constexpr double rowWidth = 688, columnGap = 10, nextTileWidth = 58;

    int count = 0;  // runtimes
    int pages = 0;
    int current = 0;    // the stored page clamped to the pages
    int remaining = 0;  // runtimes after the current page (zero or less on the last page)
    double row = 0;     // width of the cards' window
    double cardWidth = 0;
    double offset = 0;                  // of the cards' row: the current page's first card at the window's start
    bool nextTile = false;              // four or more runtimes
    std::vector<std::size_t> upcoming;  // indices of the next page's runtimes
    std::string plus;                   // "+4"; empty on the last page
    std::string help;                   // the tile's tool tip
    std::string label;                  // the tile's accessibility label
    int dots = 1;
    bool operator==(const AgentPaging&) const = default;

    static AgentPaging of(const std::vector<AgentRuntime>& runtimes, int storedPage, double statsWidth, double spacing);
    // The names of every runtime after the given page, joined with ", ".
    static std::string upcomingNames(const std::vector<AgentRuntime>& runtimes, int page);
};

}  // namespace velko::agent
