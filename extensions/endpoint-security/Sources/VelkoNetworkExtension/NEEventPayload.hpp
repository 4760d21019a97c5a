#pragma once
// The four JSON records the network extension sends to the daemon: ne_flow, ne_filter_flow and the
// two heartbeats. Flow records go through one shared encoder (fields in declaration order, dates
// in UTC with whole seconds, every "/" escaped); heartbeats are plain JSON dictionaries.
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "velko/platform/Clock.hpp"

namespace velko::network {

using WallTime = velko::platform::clock::WallTime;

struct NEFlowEventPayload {
    std::int64_t v = 1;
    std::string type = "ne_flow";
    WallTime timestamp{};
    std::int32_t pid = 0;
    std::int32_t ppid = 0;
    std::int32_t uid = 0;
    std::string remoteHost;
    std::int32_t remotePort = 0;
    std::string provider;
    std::int64_t bytesIn = 0;
    std::int64_t bytesOut = 0;
    std::string platform;
    std::string kind;
    std::int32_t pidVersion = 0;
    bool operator==(const NEFlowEventPayload&) const = default;
};

struct NEFilterFlowEventPayload {
    std::int64_t v = 1;
    std::string type = "ne_filter_flow";
    WallTime timestamp{};
    std::int32_t pid = 0;
    std::string remoteHost;
    std::string remoteIP;
    std::int32_t remotePort = 0;
    std::string source;
    std::int32_t pidVersion = 0;
    bool operator==(const NEFilterFlowEventPayload&) const = default;
};

// The extension's one encoder of flow records. Returns nothing when the record cannot be encoded.
struct NEEncoder {
    static std::optional<std::string> encode(const NEFlowEventPayload& record);
    static std::optional<std::string> encode(const NEFilterFlowEventPayload& record);
};

// Transparent proxy heartbeat values.
struct NEHeartbeatValues {
    WallTime timestamp{};
    std::int64_t extensionPid = 0;
    std::uint64_t flowsStarted = 0;
    std::uint64_t flowsIntercepted = 0;
    std::uint64_t flowsObserved = 0;
    std::uint64_t flowsCompleted = 0;
    std::uint64_t activeFlows = 0;
    std::int64_t uptimeSeconds = 0;
    std::uint64_t nilTokenRecovered = 0;
    std::uint64_t nilTokenDropped = 0;
    // The system's own counts of flows it could not carry as it should, under their keys, beside
    // the twelve (a key of the twelve is never replaced).
    std::map<std::string, std::uint64_t> systemCounts;
};

// Content filter heartbeat values.
struct NEFilterHeartbeatValues {
    WallTime timestamp{};
    std::int64_t extensionPid = 0;
    std::int64_t uptimeSeconds = 0;
    std::uint64_t flowsSeen = 0;
    std::uint64_t flowsEmitted = 0;
    std::uint64_t flowsIpOnly = 0;
    std::uint64_t flowsDropped = 0;
    std::int64_t emitQueueDepth = 0;
    std::uint64_t heartbeatsDropped = 0;
    std::map<std::string, std::uint64_t> giveUps;
    std::map<std::string, std::uint64_t> declined;
    // The system's own state of the filter's kernel path, under their keys, beside the thirteen
    // (a key of the thirteen is never replaced).
    std::map<std::string, std::uint64_t> systemCounts;
};

// Serialised heartbeat dictionaries; nothing when serialisation fails.
std::optional<std::string> serializeHeartbeat(const NEHeartbeatValues& values);
std::optional<std::string> serializeFilterHeartbeat(const NEFilterHeartbeatValues& values);

}  // namespace velko::network
