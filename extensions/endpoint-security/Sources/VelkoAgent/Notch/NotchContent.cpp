#include "Notch/NotchContent.hpp"

#include "Status/StatusPresentation.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>

namespace velko::agent {
namespace {

const std::string kEmDash = "\xE2\x80\x94";
const std::string kMiddleDot = "\xC2\xB7";
const std::string kBackToFirst = "Back to the first platforms";

// printf's "%.Nf" under the C locale, whatever the user's locale.
std::string fixed(double value, int precision) {
    char buf[64];
    const auto r =
        std::to_chars(buf, buf + sizeof buf, std::isfinite(value) ? value : 0.0, std::chars_format::fixed, precision);
    return std::string(buf, r.ptr);
}

}  // namespace

// MARK: health tab

Tint healthTint(StatusPoller::OverallHealth health) {
    switch (health) {
        case StatusPoller::OverallHealth::protected_: return Tint::green;
        case StatusPoller::OverallHealth::degraded: return Tint::orange;
        case StatusPoller::OverallHealth::down: return Tint::red;
        case StatusPoller::OverallHealth::starting: return Tint::gray;
    }
    return Tint::gray;
}

Tint toneTint(CaptureChannel::Tone tone) {
    switch (tone) {
        case CaptureChannel::Tone::idle: return Tint::idle;
        case CaptureChannel::Tone::healthy: return Tint::green;
        case CaptureChannel::Tone::degraded: return Tint::orange;
        case CaptureChannel::Tone::failing: return Tint::red;
    }
    return Tint::idle;
}

LaneCellContent laneCell(const CaptureChannel& ch) {
    LaneCellContent cell;
    cell.key = ch.key;
    cell.symbol = ch.symbol();
    cell.tone = toneTint(ch.tone());
    cell.displayName = ch.displayName();
    cell.countText = ch.key == "cloud_delivery" ? kEmDash : formatCount(ch.eventsTotal);
    cell.countTint = ch.hasSeenEvents() ? Tint::primary : Tint::secondary;
    const auto caption = ch.caption();
    if (ch.windowLost >= 1 && ch.fidelityWindowPct < 99.0 && caption) cell.lossCaption = caption;
    cell.help = caption ? *caption : cell.displayName;
    return cell;
}

HealthContent healthContent(const StatusPoller& p) {
    HealthContent c;
    const auto overall = overallPresentation(p.overallHealth());
    c.status.colour = healthTint(p.overallHealth());
    c.status.symbol = overall.symbol;
    c.status.label = overall.label;
    c.status.throughput = *p.throughput;
    c.status.eventsText = formatCount(*p.eventsTotal) + " events";
    if (*p.uptimeSeconds >= 1) c.status.uptimeText = "up " + formatDuration(*p.uptimeSeconds);
    c.status.reason = p.degradationReason();

    c.captureTrailing = capitalised(*p.captureStatus);
    c.waitingForDaemon = p.channels->empty();
    for (const auto& ch : *p.channels) c.lanes.push_back(laneCell(ch));

    c.deliveryTrailing = *p.cloudConnected ? "Connected" : "Offline";
    const std::int64_t depth = *p.forwarderQueueDepth;
    c.metrics.push_back({"Queue", std::to_string(depth), depth > 15'000 ? Tint::orange : Tint::white});
    const std::int64_t since = *p.secondsSinceLastPush;
    c.metrics.push_back(
        {"Last push", since == 0 ? "now" : std::to_string(since) + "s", since > 120 ? Tint::orange : Tint::white});
    if (*p.pushErrors > 0) c.metrics.push_back({"Errors", std::to_string(*p.pushErrors), Tint::red});
    c.pills = {{"Daemon", *p.daemonAlive},
               {"ES", *p.esAlive},
               {"NE", *p.neAlive},
               {"CA", *p.caTrusted},
               {"Proxy", *p.proxyListening}};
    return c;
}

// MARK: cards

namespace CardText {

std::string uptime(Date start, Date now) {
    const auto s = std::chrono::duration_cast<std::chrono::seconds>(now - start).count();  // truncates towards zero
    if (s < 60) return "now";
    if (s < 3'600) return std::to_string(s / 60) + "m";
    if (s < 86'400) return std::to_string(s / 3'600) + "h " + std::to_string((s / 60) % 60) + "m";
    return std::to_string(s / 86'400) + "d " + std::to_string((s / 3'600) % 24) + "h";
}

std::string resources(const LocalAgent& session) {
    const double megabytes = static_cast<double>(session.memoryBytes) / 1'048'576.0;
    const std::string memory = megabytes >= 1'024 ? fixed(megabytes / 1'024, 1) + " GB" : fixed(megabytes, 0) + " MB";
    return fixed(session.cpuPercent, 0) + "% " + kMiddleDot + " " + memory;
}

std::string badge(int working) { return working < 1 ? "idle" : std::to_string(working) + " working"; }

std::optional<std::string> project(const AgentRuntime& runtime) {
    const auto tally = AgentRuntime::tally(runtime.sessions);
    if (tally.empty()) return std::nullopt;
    std::string text = tally.front().first;
    if (tally.size() > 1) text += " +" + std::to_string(tally.size() - 1);
    return text;
}

std::optional<std::string> cellsOverflow(const std::vector<LocalAgent>& sessions) {
    if (sessions.size() <= maxCells) return std::nullopt;
    return "+" + std::to_string(sessions.size() - maxCells);
}

std::string cellsLabel(const std::vector<LocalAgent>& sessions) {
    const auto busy = std::count_if(sessions.begin(), sessions.end(), [](const LocalAgent& a) { return a.busy; });
    return std::to_string(busy) + " of " + std::to_string(sessions.size()) + " sessions working";
}

std::optional<std::string> moreSessions(const AgentRuntime& runtime) {
    if (runtime.sessions.size() <= maxSessionCards) return std::nullopt;
    return "+" + std::to_string(runtime.sessions.size() - maxSessionCards) + " more";
}

Session session(const LocalAgent& a, Date now) {
    Session s;
    s.pulsing = a.busy;
    s.project = a.project.empty() ? kEmDash : a.project;
    if (a.startedAt) s.uptime = uptime(*a.startedAt, now);
    s.activitySymbol = a.activity ? "terminal" : a.busy ? "bolt.fill" : "pause.circle";
    s.activity = a.activity ? *a.activity : a.busy ? "Working" : "Idle";
    s.activityMonospaced = a.activity.has_value();
    s.activityTint = a.activity || a.busy ? Tint::accent : Tint::secondary;
    if (a.host) {
        s.hostName = a.host->name;
        s.showIn = "Show in " + a.host->name;
    }
    s.resources = resources(a);
    s.help = a.cwd.empty() ? a.name : a.cwd;
    return s;
}

}  // namespace CardText

// MARK: agents tab

AgentStats agentStats(const std::vector<LocalAgent>& agents) {
    AgentStats s;
    s.sessions = static_cast<int>(agents.size());
    s.sessionsLabel = s.sessions == 1 ? "Session" : "Sessions";
    s.working =
        static_cast<int>(std::count_if(agents.begin(), agents.end(), [](const LocalAgent& a) { return a.busy; }));
    s.projects = static_cast<int>(AgentRuntime::tally(agents).size());
    return s;
}

std::string AgentPaging::upcomingNames(const std::vector<AgentRuntime>& runtimes, int page) {
    const long long skip = std::max(0LL, (static_cast<long long>(page) + 1) * perPage);
    std::string out;
    for (std::size_t i = 0; i < runtimes.size(); ++i) {
        if (static_cast<long long>(i) < skip) continue;
        if (!out.empty()) out += ", ";
        out += runtimes[i].name;
    }
    return out;
}

AgentPaging AgentPaging::of(const std::vector<AgentRuntime>& runtimes, int storedPage, double statsWidth,
                            double spacing) {
    AgentPaging p;
    p.count = static_cast<int>(runtimes.size());
    p.pages = (p.count + perPage - 1) / perPage;
    p.current = p.pages < 1 ? 0 : std::clamp(storedPage, 0, p.pages - 1);
    p.remaining = p.count - (p.current + 1) * perPage;
    const std::size_t first = static_cast<std::size_t>(p.current + 1) * perPage;
    for (std::size_t i = first; i < runtimes.size() && i < first + perPage; ++i) p.upcoming.push_back(i);
    p.nextTile = p.count >= 4;
    p.row = rowWidth - statsWidth - columnGap - (p.nextTile ? nextTileWidth + spacing : 0.0);
    p.cardWidth = (p.row - 2 * spacing) / perPage;
    p.offset = -(p.current * (spacing + p.cardWidth) * perPage);
    const bool last = p.remaining < 1;
    if (!last) p.plus = "+" + std::to_string(p.remaining);
    p.help = last ? kBackToFirst : upcomingNames(runtimes, p.current);
    p.label = last ? kBackToFirst : "Next platforms, " + std::to_string(p.remaining) + " more";
    p.dots = std::max((p.count + perPage - 1) / perPage, 1);
    return p;
}

}  // namespace velko::agent
