#include "Status/StatusPresentation.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>

namespace velko::agent {
namespace {

const std::string kEmDash = "\xE2\x80\x94";

std::string fixed(double value, int precision) {
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, precision);
    return std::string(buf, r.ptr);
}

std::string joined(const std::vector<std::string>& parts, const std::string& separator) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) out += separator;
        out += parts[i];
    }
    return out;
}

}  // namespace

std::string formatBytes(std::int64_t n) {
    if (n >= 1'048'576) return fixed(static_cast<double>(n) / 1'048'576.0, 1) + " MB";
    if (n >= 1'024) return fixed(static_cast<double>(n) / 1'024.0, 0) + " KB";
    return std::to_string(n) + " B";
}

std::string relativeShort(std::optional<WallTime> then, WallTime now) {
    if (!then) return kEmDash;
    const auto s = std::chrono::duration_cast<std::chrono::seconds>(now - *then).count();  // truncates
    if (s < 2) return "now";
    if (s < 60) return std::to_string(s) + "s";
    if (s < 3'600) return std::to_string(s / 60) + "m";
    if (s < 86'400) return std::to_string(s / 3'600) + "h";
    return std::to_string(s / 86'400) + "d";
}

std::string formatDuration(std::int64_t s) {
    if (s < 60) return std::to_string(s) + "s";
    if (s < 3'600) return std::to_string(s / 60) + "m";
    if (s < 86'400) return std::to_string(s / 3'600) + "h " + std::to_string((s / 60) % 60) + "m";
    return std::to_string(s / 86'400) + "d " + std::to_string((s / 3'600) % 24) + "h";
}

double SparklineShape::peak(const std::vector<double>& values) {
    double peak = 1.0;
    for (double v : values)
        if (std::isfinite(v)) peak = std::max(peak, v);
    return peak;
}

std::vector<SparklineShape::Point> SparklineShape::points(const std::vector<double>& values, double w, double h) {
    std::vector<Point> out;
    if (values.size() < 2) return out;
    const double top = peak(values);
    const double stepX = w / static_cast<double>(values.size() - 1);
    out.reserve(values.size());
    for (std::size_t i = 0; i < values.size(); ++i) {
        // A value that is not a number would poison the path; it is drawn as 0.
        const double v = std::isfinite(values[i]) ? values[i] : 0.0;
        out.push_back({static_cast<double>(i) * stepX, h - (h - 2.0) * (v / top) - 1.0});
    }
    return out;
}

OverallPresentation overallPresentation(StatusPoller::OverallHealth health) {
    switch (health) {
        case StatusPoller::OverallHealth::protected_: return {Ink::good, "Protected", "shield.lefthalf.filled"};
        case StatusPoller::OverallHealth::degraded: return {Ink::warn, "Degraded", "exclamationmark.triangle.fill"};
        case StatusPoller::OverallHealth::down: return {Ink::bad, "Down", "shield.slash"};
        case StatusPoller::OverallHealth::starting: return {Ink::idle, "Starting\xE2\x80\xA6", "hourglass"};
    }
    return {Ink::idle, "Starting\xE2\x80\xA6", "hourglass"};
}

Ink laneIconInk(CaptureChannel::Tone tone) {
    switch (tone) {
        case CaptureChannel::Tone::idle: return Ink::idle;
        case CaptureChannel::Tone::healthy: return Ink::good;
        case CaptureChannel::Tone::degraded: return Ink::warn;
        case CaptureChannel::Tone::failing: return Ink::bad;
    }
    return Ink::idle;
}

std::string capitalised(const std::string& text) {
    // ASCII letters change case; every other byte (UTF-8 included) stays as it is.
    std::string out = text;
    bool wordStart = true;
    for (char& c : out) {
        const bool space = c == ' ' || c == '\t' || c == '\n';
        if (c >= 'a' && c <= 'z' && wordStart)
            c = static_cast<char>(c - 'a' + 'A');
        else if (c >= 'A' && c <= 'Z' && !wordStart)
            c = static_cast<char>(c - 'A' + 'a');
        wordStart = space;
    }
    return out;
}

LaneRow laneRow(const CaptureChannel& ch, bool expanded, WallTime now) {
    LaneRow row;
    row.key = ch.key;
    row.symbol = ch.symbol();
    row.iconInk = laneIconInk(ch.tone());
    row.displayName = ch.displayName();
    row.caption = ch.caption();
    row.captionInk = (ch.windowLost >= 1 && ch.fidelityWindowPct < 99.0) ? Ink::bad : Ink::secondary;
    if (!row.caption && ch.eventsSuppressed >= 1)
        row.rolledUp = formatCount(ch.eventsSuppressed) + " rolled up (build artifacts)";
    const auto detail = ch.lifetimeDetail();
    row.expandable = detail.has_value();
    row.expanded = expanded;
    if (expanded && detail) row.lifetimeDetail = detail;
    const bool seen = ch.hasSeenEvents();
    const bool delivery = ch.key == "cloud_delivery";
    row.countText = delivery ? kEmDash : formatCount(ch.eventsTotal);
    row.countInk = seen ? Ink::primary : Ink::secondary;
    row.lastEventText = delivery ? kEmDash : (seen ? relativeShort(ch.lastEventAt, now) : "never");
    row.chevronSymbol = expanded ? "chevron.down" : "chevron.right";
    return row;
}

std::set<std::string> afterLaneTap(std::set<std::string> expanded, const CaptureChannel& channel) {
    if (!channel.lifetimeDetail()) return expanded;
    if (!expanded.erase(channel.key)) expanded.insert(channel.key);
    return expanded;
}

PopoverContent popoverContent(const StatusPoller& p, const std::set<std::string>& expandedLanes, WallTime now) {
    PopoverContent c;
    c.overall = overallPresentation(p.overallHealth());
    if (*p.uptimeSeconds > 0) c.uptime = "\xC2\xB7 up " + formatDuration(*p.uptimeSeconds);
    c.throughput = *p.throughput;
    c.eventsText = formatCount(*p.eventsTotal) + " events";
    c.banner = p.degradationReason();

    c.captureTrailing = capitalised(*p.captureStatus);
    c.waitingForDaemon = p.channels->empty();
    for (const auto& ch : *p.channels) c.lanes.push_back(laneRow(ch, expandedLanes.count(ch.key) > 0, now));

    c.deliveryTrailing = *p.cloudConnected ? "Connected" : "Offline";
    const std::int64_t depth = *p.forwarderQueueDepth;
    c.delivery.push_back({"Queue depth", std::to_string(depth), depth > 15'000 ? Ink::warn : Ink::primary});
    const std::int64_t since = *p.secondsSinceLastPush;
    c.delivery.push_back({"Last push", since == 0 ? "just now" : std::to_string(since) + "s ago",
                          since > 120 ? Ink::warn : Ink::primary});
    if (*p.pushErrors >= 1) c.delivery.push_back({"Push errors", std::to_string(*p.pushErrors), Ink::bad});
    const std::int64_t spill = *p.overflowBytes;
    if (spill >= 1) {
        const Ink ink = spill >= 83'886'080 ? Ink::bad : spill >= 41'943'040 ? Ink::warn : Ink::primary;
        c.delivery.push_back({"Disk spill", formatBytes(spill), ink});
    }
    if (*p.eventsBlocked >= 1) c.delivery.push_back({"Blocked", std::to_string(*p.eventsBlocked), Ink::primary});

    c.pillRows = {
        {{"Daemon", *p.daemonAlive}, {"ES ext", *p.esAlive}, {"NE ext", *p.neAlive}},
        {{"CA trusted", *p.caTrusted}, {"Proxy :" + std::to_string(*p.proxyPort), *p.proxyListening}},
    };
    if (!p.agentsDetected->empty()) c.agents = joined(*p.agentsDetected, ", ");
    c.version = *p.daemonVersion;
    return c;
}

StatusIcon statusIcon(StatusPoller::OverallHealth health) {
    const bool down = health == StatusPoller::OverallHealth::down;
    const std::string symbol = down ? "shield.slash" : "velko.mark";
    return {symbol, down, symbol + "|down=" + (down ? "true" : "false")};
}

std::string statusTooltip(const std::optional<std::string>& reason) {
    return "Velko \xE2\x80\x94 " + (reason ? *reason : std::string("capture healthy"));
}

}  // namespace velko::agent
