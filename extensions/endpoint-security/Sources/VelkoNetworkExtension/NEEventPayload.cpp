#include "NEEventPayload.hpp"

#include "velko/platform/Json.hpp"

namespace velko::network {

namespace {
using velko::platform::json::Json;
using velko::platform::json::OrderedJson;

// The shared encoder's output: compact, in field order, invalid UTF-8 replaced rather than lost,
// and the solidus escaped (it can only occur inside strings, so a plain replacement is exact).
template <typename J>
std::optional<std::string> dumpEscapingSolidus(const J& object) {
    try {
        std::string text = object.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
        std::string out;
        out.reserve(text.size() + 8);
        for (char c : text) {
            if (c == '/') out += '\\';
            out += c;
        }
        return out;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

Json counts(const std::map<std::string, std::uint64_t>& m) {
    Json o = Json::object();
    for (const auto& [k, v] : m) o[k] = v;
    return o;
}

std::optional<std::string> dumpPlain(const Json& j) {
    try {
        return j.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}
}  // namespace

std::optional<std::string> NEEncoder::encode(const NEFlowEventPayload& r) {
    OrderedJson o;
    o["v"] = r.v;
    o["type"] = r.type;
    o["timestamp"] = velko::platform::clock::iso8601(r.timestamp);
    o["pid"] = r.pid;
    o["ppid"] = r.ppid;
    o["uid"] = r.uid;
    o["remote_host"] = r.remoteHost;
    o["remote_port"] = r.remotePort;
    o["provider"] = r.provider;
    o["bytes_in"] = r.bytesIn;
    o["bytes_out"] = r.bytesOut;
    o["platform"] = r.platform;
    o["kind"] = r.kind;
    o["pid_version"] = r.pidVersion;
    return dumpEscapingSolidus(o);
}

std::optional<std::string> NEEncoder::encode(const NEFilterFlowEventPayload& r) {
    OrderedJson o;
    o["v"] = r.v;
    o["type"] = r.type;
    o["timestamp"] = velko::platform::clock::iso8601(r.timestamp);
    o["pid"] = r.pid;
    o["remote_host"] = r.remoteHost;
    o["remote_ip"] = r.remoteIP;
    o["remote_port"] = r.remotePort;
    o["source"] = r.source;
    o["pid_version"] = r.pidVersion;
    return dumpEscapingSolidus(o);
}

std::optional<std::string> serializeHeartbeat(const NEHeartbeatValues& h) {
    Json o;
    o["v"] = 1;
    o["type"] = "ne_heartbeat";
    o["timestamp"] = velko::platform::clock::iso8601Millis(h.timestamp);
    o["extension_pid"] = h.extensionPid;
    o["flows_started"] = h.flowsStarted;
    o["flows_intercepted"] = h.flowsIntercepted;
    o["flows_observed"] = h.flowsObserved;
    o["flows_completed"] = h.flowsCompleted;
    o["active_flows"] = h.activeFlows;
    o["uptime_seconds"] = h.uptimeSeconds;
    o["flows_nil_token_recovered"] = h.nilTokenRecovered;
    o["flows_nil_token_dropped"] = h.nilTokenDropped;
    for (const auto& [key, value] : h.systemCounts) {
        if (!o.contains(key)) o[key] = value;
    }
    return dumpPlain(o);
}

std::optional<std::string> serializeFilterHeartbeat(const NEFilterHeartbeatValues& h) {
    Json o;
    o["v"] = 1;
    o["type"] = "ne_filter_heartbeat";
    o["timestamp"] = velko::platform::clock::iso8601Millis(h.timestamp);
    o["extension_pid"] = h.extensionPid;
    o["uptime_seconds"] = h.uptimeSeconds;
    o["flows_seen"] = h.flowsSeen;
    o["flows_emitted"] = h.flowsEmitted;
    o["flows_ip_only"] = h.flowsIpOnly;
    o["flows_dropped"] = h.flowsDropped;
    o["emit_queue_depth"] = h.emitQueueDepth;
    o["heartbeats_dropped"] = h.heartbeatsDropped;
    o["give_ups"] = counts(h.giveUps);
    o["declined"] = counts(h.declined);
    for (const auto& [key, value] : h.systemCounts) {
        if (!o.contains(key)) o[key] = value;
    }
    return dumpPlain(o);
}

}  // namespace velko::network
