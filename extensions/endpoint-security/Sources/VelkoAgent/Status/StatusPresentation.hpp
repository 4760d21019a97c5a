#pragma once
// What the status item and the status popover show, decided without a screen: the three text
// formatters of the popover, the sparkline's points, and the popover's whole content (which
// sections, rows and pills appear, with their texts and colour classes) as a plain value built
// from the poller. The Qt views (StatusBarController, StatusPopoverView) only draw these values.
//
// Numbers are formatted locale-free (snprintf under the C locale's rules for integers and
// to_chars-equivalent "%.1f"), so a user's decimal comma never reaches these texts.
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Status/StatusPoller.hpp"

namespace velko::agent {

// Byte counts in binary multiples labelled KB and MB: "1023 B", "1 KB", "80.0 MB".
std::string formatBytes(std::int64_t n);
// Time since `then` measured at `now`: "—" when absent, "now" under 2 s (also in the future),
// then "59s", "59m", "23h", "1d".
std::string relativeShort(std::optional<WallTime> then, WallTime now);
// A two-unit duration: "59s", "1m", "1h 0m", "1d 1h".
std::string formatDuration(std::int64_t seconds);

// The sparkline's geometry in a w × h rectangle (origin top-left, y down).
struct SparklineShape {
    struct Point {
        double x, y;
        bool operator==(const Point&) const = default;
    };
    // Under two values: no points (the view draws its dashed base line at y = h − 1).
    static std::vector<Point> points(const std::vector<double>& values, double w, double h);
    // The largest value, at least 1.0 (values below 1 are scaled against 1, not their maximum).
    static double peak(const std::vector<double>& values);
};

// Colour classes of the popover: the label styles and the four colours of its tokens.
enum class Ink { primary, secondary, tertiary, good, warn, bad, idle };

struct OverallPresentation {
    Ink colour;
    std::string label;   // "Protected", "Degraded", "Down", "Starting…"
    std::string symbol;  // system symbol name
    bool operator==(const OverallPresentation&) const = default;
};
OverallPresentation overallPresentation(StatusPoller::OverallHealth health);
Ink laneIconInk(CaptureChannel::Tone tone);

struct LaneRow {
    std::string key;
    std::string symbol;
    Ink iconInk;
    std::string displayName;
    std::optional<std::string> caption;
    Ink captionInk = Ink::secondary;
    std::optional<std::string> rolledUp;        // "1.5k rolled up (build artifacts)"
    std::optional<std::string> lifetimeDetail;  // only when expanded
    bool expandable = false;                    // a tap toggles it (it has a lifetime detail)
    bool expanded = false;
    std::string countText;
    Ink countInk = Ink::secondary;
    std::string lastEventText;
    std::string chevronSymbol;  // "chevron.down" when expanded, else "chevron.right"
    bool operator==(const LaneRow&) const = default;
};

struct MetricRow {
    std::string label;
    std::string value;
    Ink valueInk;
    bool operator==(const MetricRow&) const = default;
};

struct Pill {
    std::string label;
    bool on;
    bool operator==(const Pill&) const = default;
};

struct PopoverContent {
    OverallPresentation overall;
    std::optional<std::string> uptime;  // "· up 1h 1m", only while the uptime is above 0
    std::vector<double> throughput;
    std::string eventsText;             // "1.2k events"
    std::optional<std::string> banner;  // the first reason for trouble
    std::string captureTrailing;        // the capture status word, capitalised
    bool waitingForDaemon = false;      // no lanes yet: "Waiting for daemon…"
    std::vector<LaneRow> lanes;
    std::string deliveryTrailing;  // "Connected" or "Offline"
    std::vector<MetricRow> delivery;
    std::vector<std::vector<Pill>> pillRows;
    std::optional<std::string> agents;  // detected agents joined with ", "
    std::string version;
    bool operator==(const PopoverContent&) const = default;
};

PopoverContent popoverContent(const StatusPoller& poller, const std::set<std::string>& expandedLanes, WallTime now);
LaneRow laneRow(const CaptureChannel& channel, bool expanded, WallTime now);
// Each word with an upper-case first letter and the rest in lower case ("unknown" -> "Unknown").
std::string capitalised(const std::string& text);
// The expansion set after a tap on a lane: toggles lanes that have a lifetime detail only.
std::set<std::string> afterLaneTap(std::set<std::string> expanded, const CaptureChannel& channel);

// The status item's icon: "shield.slash" while down, else the application's mark; the key
// changes only on the passage into or out of down, and the icon is rebuilt only then.
struct StatusIcon {
    std::string symbol;
    bool down;
    std::string key;  // symbol + "|down=" + "true" / "false"
    bool operator==(const StatusIcon&) const = default;
};
StatusIcon statusIcon(StatusPoller::OverallHealth health);
// "Velko — " + the reason, or "Velko — capture healthy".
std::string statusTooltip(const std::optional<std::string>& reason);

}  // namespace velko::agent
