#include "Status/StatusPoller.hpp"

#include <unicode/ustring.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

namespace velko::agent {

namespace json = platform::json;
using Json = json::Json;

namespace {

constexpr const char* emDashSeparator = " \xE2\x80\x94 ";  // " — "
constexpr const char* middleDotSeparator = " \xC2\xB7 ";   // " · "

std::int64_t saturatingAdd(std::int64_t a, std::int64_t b) {
    std::int64_t r;
    if (__builtin_add_overflow(a, b, &r))
        return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
    return r;
}

std::int64_t saturatingSub(std::int64_t a, std::int64_t b) {
    std::int64_t r;
    if (__builtin_sub_overflow(a, b, &r))
        return b < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
    return r;
}

// Locale-free "%.Nf".
std::string fixed(double value, int precision) {
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, precision);
    if (r.ec != std::errc{}) return "0";
    return std::string(buf, r.ptr);
}

// A number taken as an integer: integers unchanged, fractions truncated toward zero; booleans,
// non-finite values and magnitudes outside int64 count as "not a number".
std::optional<std::int64_t> intValue(const Json* j) {
    if (!j) return std::nullopt;
    if (j->is_number_unsigned()) {
        const auto u = j->get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return static_cast<std::int64_t>(u);
    }
    if (j->is_number_integer()) return j->get<std::int64_t>();
    if (j->is_number_float()) {
        const double d = std::trunc(j->get<double>());
        constexpr double limit = 9223372036854775808.0;  // 2^63
        if (!std::isfinite(d) || d < -limit || d >= limit) return std::nullopt;
        return static_cast<std::int64_t>(d);
    }
    return std::nullopt;
}

std::int64_t intOf(const Json* j) { return intValue(j).value_or(0); }

const Json* member(const Json& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

const Json* objectMember(const Json& object, std::string_view key) {
    const Json* m = member(object, key);
    return m && m->is_object() ? m : nullptr;
}

std::optional<bool> boolOf(const Json* j) {
    if (j && j->is_boolean()) return j->get<bool>();
    return std::nullopt;
}

std::optional<std::string> stringOf(const Json* j) {
    if (j && j->is_string()) return j->get<std::string>();
    return std::nullopt;
}

std::optional<double> doubleOf(const Json* j) {
    if (j && j->is_number()) return j->get<double>();
    return std::nullopt;
}

// Assigns when the member has the wanted type; otherwise assigns the current value again
// (the field keeps its value, but every field named in a present object is announced).
template <typename T, typename Read>
void assignOrKeep(platform::Observable<T>& field, const Json* j, Read read) {
    if (auto v = read(j))
        field = T(*v);
    else
        field = T(field.get());
}

bool isValidUtf8(std::string_view text) {
    UErrorCode error = U_ZERO_ERROR;
    int32_t length = 0;
    if (text.size() > static_cast<std::size_t>(std::numeric_limits<int32_t>::max())) return false;
    u_strFromUTF8(nullptr, 0, &length, text.data(), static_cast<int32_t>(text.size()), &error);
    return error == U_BUFFER_OVERFLOW_ERROR || error == U_STRING_NOT_TERMINATED_WARNING || U_SUCCESS(error);
}

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

unsigned daysInMonth(int year, unsigned month) {
    static constexpr unsigned days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 && leap ? 29 : days[month - 1];
}

// Reads exactly `count` digits at `pos`.
bool digits(std::string_view s, std::size_t& pos, std::size_t count, int& out) {
    if (pos + count > s.size()) return false;
    int v = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const char c = s[pos + i];
        if (c < '0' || c > '9') return false;
        v = v * 10 + (c - '0');
    }
    pos += count;
    out = v;
    return true;
}

bool literal(std::string_view s, std::size_t& pos, char c) {
    if (pos >= s.size() || s[pos] != c) return false;
    ++pos;
    return true;
}

// "YYYY-MM-DDTHH:MM:SS[.fraction](Z|±HH:MM)"; with `fraction` the fraction is required, without
// it is refused (the two parsers of the internet date-time form).
std::optional<WallTime> parseInternetDateTime(std::string_view s, bool fraction) {
    std::size_t pos = 0;
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    if (!digits(s, pos, 4, year) || !literal(s, pos, '-') || !digits(s, pos, 2, month) || !literal(s, pos, '-') ||
        !digits(s, pos, 2, day) || !literal(s, pos, 'T') || !digits(s, pos, 2, hour) || !literal(s, pos, ':') ||
        !digits(s, pos, 2, minute) || !literal(s, pos, ':') || !digits(s, pos, 2, second)) {
        return std::nullopt;
    }
    if (month < 1 || month > 12 || day < 1 || static_cast<unsigned>(day) > daysInMonth(year, month) || hour > 23 ||
        minute > 59 || second > 59) {
        return std::nullopt;
    }
    std::int64_t nanos = 0;
    if (fraction) {
        if (!literal(s, pos, '.')) return std::nullopt;
        std::size_t count = 0;
        std::int64_t scale = 100'000'000;
        while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
            if (count < 9) {
                nanos += (s[pos] - '0') * scale;
                scale /= 10;
            }
            ++count;
            ++pos;
        }
        if (count == 0) return std::nullopt;
    }
    std::int64_t offsetSeconds = 0;
    if (literal(s, pos, 'Z')) {
    } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
        const int sign = s[pos] == '+' ? 1 : -1;
        ++pos;
        int oh, om;
        if (!digits(s, pos, 2, oh) || !literal(s, pos, ':') || !digits(s, pos, 2, om) || oh > 23 || om > 59) {
            return std::nullopt;
        }
        offsetSeconds = sign * (oh * 3600 + om * 60);
    } else {
        return std::nullopt;
    }
    if (pos != s.size()) return std::nullopt;
    const std::int64_t seconds = daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
                                 hour * 3600 + minute * 60 + second - offsetSeconds;
    // A WallTime counts nanoseconds in 64 bits, from late 1677 to early 2262: a date outside that
    // is no date we can hold, not one to wrap around into another.
    constexpr std::int64_t kSecondsHeld =
        std::chrono::duration_cast<std::chrono::seconds>(WallTime::duration::max()).count() - 1;
    if (seconds < -kSecondsHeld || seconds > kSecondsHeld) return std::nullopt;
    return WallTime(std::chrono::duration_cast<WallTime::duration>(std::chrono::seconds(seconds) +
                                                                   std::chrono::nanoseconds(nanos)));
}

}  // namespace

// ---- CaptureIssue, CaptureChannel, formatCount ----

std::string CaptureIssue::id() const { return category + "|" + severity + "|" + message; }

std::string formatCount(std::int64_t n) {
    if (n < 1000) return std::to_string(n);
    if (n < 1'000'000) return fixed(static_cast<double>(n) / 1000.0, 1) + "k";
    return fixed(static_cast<double>(n) / 1'000'000.0, 1) + "M";
}

namespace {
struct LaneLook {
    std::string_view key, symbol, name;
};
constexpr LaneLook laneLooks[] = {
    {"es", "cpu", "Endpoint Security"},     {"proxy_llm", "arrow.left.arrow.right", "LLM Proxy"},
    {"agent_hook", "link", "Agent Hook"},   {"ne_flow", "network", "Network Flows"},
    {"otel", "chart.bar", "OpenTelemetry"}, {"cloud_delivery", "icloud.and.arrow.up", "Cloud Delivery"},
};
const LaneLook* lookOf(std::string_view key) {
    for (const auto& look : laneLooks) {
        if (look.key == key) return &look;
    }
    return nullptr;
}
}  // namespace

std::string CaptureChannel::symbol() const {
    const LaneLook* look = lookOf(key);
    return std::string(look ? look->symbol : "circle");
}

std::string CaptureChannel::displayName() const {
    const LaneLook* look = lookOf(key);
    return look ? std::string(look->name) : key;
}

bool CaptureChannel::hasSeenEvents() const {
    return lastEventAt && lastEventAt->time_since_epoch() > WallTime::duration::zero() && eventsTotal >= 1;
}

CaptureChannel::Tone CaptureChannel::tone() const {
    const bool losing = windowLost >= 1 && fidelityWindowPct < 99.0;
    if (key == "cloud_delivery") return losing ? Tone::failing : Tone::healthy;
    if (losing) return Tone::failing;
    if (status == "idle" || !hasSeenEvents()) return Tone::idle;
    if (status == "healthy") return Tone::healthy;
    if (status == "degraded") return Tone::degraded;
    if (status == "failing") return Tone::failing;
    return Tone::idle;
}

std::string CaptureChannel::windowSpanLabel() const {
    if (fidelityWindowSource == "cumulative" || fidelityWindowSource == "idle") return "lifetime";
    if (windowSpanSeconds > 59) return "last " + std::to_string(windowSpanSeconds / 60) + " min";
    return "last " + std::to_string(std::max<std::int64_t>(windowSpanSeconds, 1)) + " s";
}

std::optional<std::string> CaptureChannel::caption() const {
    if (status == "idle" && hasSeenEvents() && key != "cloud_delivery") {
        const std::int64_t minutes = windowSpanSeconds > 59 ? windowSpanSeconds / 60 : 1;
        return "no events in the last " + std::to_string(minutes) + " min";
    }
    if (windowLost < 1) return std::nullopt;
    return formatCount(windowLost) + " lost of " + formatCount(saturatingAdd(windowCaptured, windowLost)) +
           middleDotSeparator + fixed(fidelityWindowPct, 1) + "%" + middleDotSeparator + windowSpanLabel();
}

std::optional<std::string> CaptureChannel::lifetimeDetail() const {
    if (eventsDropped < 1) return std::nullopt;
    if (key == "cloud_delivery") {
        return "lifetime: " + formatCount(eventsDropped) + " lost" + middleDotSeparator + fixed(fidelityPct, 2) + "%";
    }
    return "lifetime: " + formatCount(eventsDropped) + " lost of " +
           formatCount(saturatingAdd(eventsTotal, eventsDropped)) + middleDotSeparator + fixed(fidelityPct, 2) + "%";
}

// ---- decoders ----

std::optional<WallTime> StatusPoller::parseDate(std::optional<std::string_view> text) {
    if (!text) return std::nullopt;
    if (auto withFraction = parseInternetDateTime(*text, true)) return withFraction;
    return parseInternetDateTime(*text, false);
}

CaptureChannel StatusPoller::makeChannel(std::string key, const Json& raw) {
    CaptureChannel c;
    c.key = std::move(key);
    c.status = stringOf(member(raw, "status")).value_or("unknown");
    c.eventsTotal = intOf(member(raw, "events_total"));
    if (auto text = stringOf(member(raw, "last_event_at"))) c.lastEventAt = parseDate(*text);
    c.eventsDropped = intOf(member(raw, "events_dropped"));
    c.fidelityPct = doubleOf(member(raw, "fidelity_pct")).value_or(100.0);
    c.fidelityWindowPct = doubleOf(member(raw, "fidelity_window_pct")).value_or(c.fidelityPct);
    c.fidelityWindowSource = stringOf(member(raw, "fidelity_window_source")).value_or("cumulative");
    const Json* captured = member(raw, "window_captured");
    c.windowCaptured = captured ? intOf(captured) : intOf(member(raw, "events_total"));
    const Json* lost = member(raw, "window_lost");
    c.windowLost = lost ? intOf(lost) : intOf(member(raw, "events_dropped"));
    c.windowSpanSeconds = intOf(member(raw, "window_span_seconds"));
    c.eventsSuppressed = intOf(member(raw, "events_suppressed"));
    return c;
}

std::vector<CaptureChannel> StatusPoller::parseChannels(const Json& checks) {
    std::vector<CaptureChannel> lanes;
    if (!checks.is_object()) return lanes;
    for (std::string_view key : channelOrder) {
        if (const Json* raw = objectMember(checks, key)) lanes.push_back(makeChannel(std::string(key), *raw));
    }
    // Other lanes follow in the order the parsed object yields them (sorted by key here).
    for (auto it = checks.begin(); it != checks.end(); ++it) {
        if (!it->is_object()) continue;
        if (std::find(channelOrder.begin(), channelOrder.end(), it.key()) != channelOrder.end()) continue;
        lanes.push_back(makeChannel(it.key(), *it));
    }
    return lanes;
}

std::vector<CaptureIssue> StatusPoller::parseIssues(const Json* issues) {
    std::vector<CaptureIssue> out;
    if (!issues || !issues->is_array()) return out;
    for (const auto& element : *issues) {
        if (!element.is_object()) return {};
    }
    for (const auto& element : *issues) {
        auto message = stringOf(member(element, "message"));
        if (!message || message->empty()) continue;
        out.push_back(CaptureIssue{stringOf(member(element, "severity")).value_or("warn"),
                                   stringOf(member(element, "category")).value_or("capture"), std::move(*message),
                                   intOf(member(element, "duration_seconds"))});
    }
    return out;
}

void StatusPoller::applyHealth(std::string_view body) {
    auto parsed = json::parse(body);
    if (!parsed || !parsed->is_object()) {
        log_.error("Failed to parse /health JSON");
        return;
    }
    const Json& doc = *parsed;
    assignOrKeep(daemonVersion, member(doc, "version"), stringOf);
    assignOrKeep(uptimeSeconds, member(doc, "uptime_seconds"), intValue);
    if (const Json* ca = objectMember(doc, "ca")) assignOrKeep(caTrusted, member(*ca, "trusted"), boolOf);
    if (const Json* proxy = objectMember(doc, "proxy")) {
        assignOrKeep(proxyListening, member(*proxy, "listening"), boolOf);
        assignOrKeep(proxyPort, member(*proxy, "port"), intValue);
    }
    if (const Json* cloud = objectMember(doc, "cloud")) {
        assignOrKeep(cloudConnected, member(*cloud, "connected"), boolOf);
        cloudLocalMode = boolOf(member(*cloud, "local_mode")).value_or(false);
    }
    if (const Json* stats = objectMember(doc, "stats")) {
        const std::int64_t total = intValue(member(*stats, "events_total")).value_or(eventsTotal.get());
        recordThroughput(total);
        eventsTotal = total;
        assignOrKeep(eventsBlocked, member(*stats, "events_blocked"), intValue);
    }
    if (const Json* forwarder = objectMember(doc, "forwarder")) {
        assignOrKeep(forwarderQueueDepth, member(*forwarder, "buffer_len"), intValue);
        const std::int64_t errors = intValue(member(*forwarder, "push_errors_total")).value_or(pushErrors.get());
        recordPushErrors(errors);
        pushErrors = errors;
        assignOrKeep(overflowBytes, member(*forwarder, "overflow_file_bytes"), intValue);
        assignOrKeep(secondsSinceLastPush, member(*forwarder, "seconds_since_last_push"), intValue);
    }
    {
        std::vector<std::string> agents;
        if (const Json* list = member(doc, "agents_detected"); list && list->is_array()) {
            for (const auto& a : *list) {
                if (!a.is_string()) {
                    agents.clear();
                    break;
                }
                agents.push_back(a.get<std::string>());
            }
        }
        agentsDetected = std::move(agents);
    }
    if (const Json* capture = objectMember(doc, "capture")) {
        assignOrKeep(captureStatus, member(*capture, "status"), stringOf);
        if (const Json* checks = objectMember(*capture, "checks")) channels = parseChannels(*checks);
        captureIssues = parseIssues(member(*capture, "issues"));
    }
}

void StatusPoller::applyDiag(std::string_view body) {
    auto parsed = json::parse(body);
    if (!parsed || !parsed->is_object()) return;
    const Json& doc = *parsed;
    assignOrKeep(neAlive, member(doc, "ne_alive"), boolOf);
    assignOrKeep(esAlive, member(doc, "es_alive"), boolOf);
    if (const Json* tamper = objectMember(doc, "tamper")) {
        if (auto trusted = boolOf(member(*tamper, "ca_trusted")); trusted && !caTrusted.get()) caTrusted = *trusted;
    }
}

// ---- polling ----

platform::url::Configuration StatusPoller::sessionConfiguration() {
    auto c = platform::url::Configuration::ephemeral();
    c.requestTimeout = std::chrono::milliseconds(4000);
    c.resourceTimeout = std::chrono::milliseconds(4000);
    return c;
}

StatusPoller::StatusPoller(platform::dispatch::MainQueue& mainQueue, std::shared_ptr<platform::url::Session> session,
                           const platform::clock::Clock& clock)
    : mainQueue_(mainQueue),
      session_(session ? std::move(session) : std::make_shared<platform::url::CurlSession>(sessionConfiguration())),
      clock_(clock) {}

StatusPoller::~StatusPoller() {
    // Pending timer fires and completions find the token gone and do nothing.
    alive_.reset();
}

void StatusPoller::start() {
    log_.info("StatusPoller starting (interval=" + fixed(baseInterval, 0) + "s)");
    poll();
    scheduleTimer();
}

void StatusPoller::poll() {
    fetch(healthURL, &StatusPoller::healthCompleted);
    fetch(diagURL, &StatusPoller::diagCompleted);
}

void StatusPoller::fetch(std::string_view url, void (StatusPoller::*completion)(Body)) {
    std::weak_ptr<int> weak = alive_;
    auto* queue = &mainQueue_;
    session_->dataTask(platform::url::Request{std::string(url), std::chrono::milliseconds(60'000)},
                       [weak, queue, this, completion](platform::url::Result result) {
                           // On the session's queue: only hand the result to the main thread.
                           queue->async([weak, this, completion, result = std::move(result)]() mutable {
                               if (weak.expired()) return;
                               const bool accepted = !result.error && result.httpStatus == 200 && !result.body.empty();
                               (this->*completion)(accepted ? Body(std::move(result.body)) : Body());
                           });
                       });
}

void StatusPoller::healthCompleted(Body body) {
    if (body) {
        applyHealth(*body);
        noteSuccess(*body);
    } else {
        noteFailure("Daemon unreachable on :8080");
    }
    changed.emit();
}

void StatusPoller::diagCompleted(Body body) {
    if (!body) return;
    applyDiag(*body);
    changed.emit();
}

void StatusPoller::noteSuccess(const std::string& body) {
    consecutiveFailures_ = 0;
    warning = std::nullopt;
    lastPollDate = clock_.wallNow();
    lastRawJSON = isValidUtf8(body) ? std::optional<std::string>(body) : std::nullopt;
    daemonAlive = true;
    if (currentInterval_ != baseInterval) {
        currentInterval_ = baseInterval;
        scheduleTimer();
    }
}

void StatusPoller::noteFailure(const std::string& message) {
    consecutiveFailures_ = saturatingAdd(consecutiveFailures_, 1);
    if (consecutiveFailures_ >= 3) daemonAlive = false;
    warning = message;
    log_.info("Poll failed (" + std::to_string(consecutiveFailures_) + " consecutive): " + message);
    const double next =
        std::min(baseInterval * std::pow(2.0, static_cast<double>(std::min<std::int64_t>(consecutiveFailures_, 5))),
                 maxInterval);
    if (next != currentInterval_) {
        currentInterval_ = next;
        scheduleTimer();
    }
}

void StatusPoller::recordThroughput(std::int64_t newTotal) {
    if (lastEventsTotal_) {
        const std::int64_t delta = saturatingSub(newTotal, *lastEventsTotal_);
        if (delta < 0) {
            throughput = std::vector<double>{};
        } else {
            throughput.modify([&](std::vector<double>& history) {
                history.push_back(static_cast<double>(delta));
                if (history.size() > throughputWindow) {
                    history.erase(history.begin(), history.end() - static_cast<std::ptrdiff_t>(throughputWindow));
                }
            });
        }
    }
    lastEventsTotal_ = newTotal;
}

void StatusPoller::recordPushErrors(std::int64_t newTotal) {
    pushErrorsDelta =
        lastPushErrorsTotal_ ? std::max<std::int64_t>(saturatingSub(newTotal, *lastPushErrorsTotal_), 0) : 0;
    lastPushErrorsTotal_ = newTotal;
}

void StatusPoller::scheduleTimer() {
    // A new generation invalidates the pending fire of the old timer.
    ++timerGeneration_;
    armTimer(timerGeneration_);
}

void StatusPoller::armTimer(std::uint64_t generation) {
    std::weak_ptr<int> weak = alive_;
    const auto period = std::chrono::duration_cast<platform::dispatch::MainQueue::Duration>(
        std::chrono::duration<double>(currentInterval_));
    mainQueue_.asyncAfter(period, [weak, this, generation] {
        if (weak.expired() || generation != timerGeneration_) return;
        armTimer(generation);
        // Each fire starts a separate task that polls.
        mainQueue_.async([weak, this] {
            if (!weak.expired()) poll();
        });
    });
}

// ---- derived values ----

StatusPoller::OverallHealth StatusPoller::overallHealth() const {
    if (!lastPollDate.get() && consecutiveFailures_ == 0) return OverallHealth::starting;
    if (!daemonAlive.get() || !neAlive.get() || !esAlive.get()) return OverallHealth::down;
    const bool degraded = consecutiveFailures_ >= 2 || pushErrorsDelta.get() > 0 ||
                          overflowBytes.get() >= overflowCapBytes || (!cloudConnected.get() && !cloudLocalMode.get()) ||
                          !caTrusted.get() || captureStatus.get() == "degraded" || captureStatus.get() == "failing";
    return degraded ? OverallHealth::degraded : OverallHealth::protected_;
}

std::optional<std::string> StatusPoller::degradationReason() const {
    if (!daemonAlive.get()) return "Daemon not responding on :8080";
    if (consecutiveFailures_ >= 2) {
        return warning.get().value_or("Poll failed") + emDashSeparator + std::to_string(consecutiveFailures_) +
               " polls in a row, retrying";
    }
    if (!esAlive.get()) return "Endpoint Security extension is not running";
    if (!neAlive.get()) return "Network extension is not running";
    if (!caTrusted.get()) return std::string("Velko CA is not trusted") + emDashSeparator + "TLS capture will fail";
    if (cloudLocalMode.get())
        return std::string("Local mode") + emDashSeparator + "cloud sync disabled by configuration";
    if (!cloudConnected.get()) return "Not connected to Velko Cloud";
    if (overflowBytes.get() >= overflowCapBytes) {
        return std::string("Forwarder spill is near its cap") + emDashSeparator + "events may be trimmed";
    }
    for (const auto& issue : captureIssues.get()) {
        if (issue.severity == "error") return issue.message;
    }
    for (const auto& issue : captureIssues.get()) {
        if (issue.severity == "warn") return issue.message;
    }
    if (pushErrorsDelta.get() >= 1) {
        return std::to_string(pushErrorsDelta.get()) + " failed cloud pushes in the last " +
               std::to_string(static_cast<std::int64_t>(currentInterval_)) + "s";
    }
    if (captureStatus.get() == "degraded" || captureStatus.get() == "failing") {
        return "Capture pipeline reports " + captureStatus.get();
    }
    return std::nullopt;
}

}  // namespace velko::agent
