#pragma once
// The heartbeat record: every 10 seconds one JSON object with the extension's memory use, the
// state of its daemon link, its delivery losses, its event counters and its guards' state, left
// in the socket client's pending-heartbeat slot. This file holds the record's values, its
// hand-built encoding (fixed key order, no white space), the per-process boot id and the memory
// limit that ends the process.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "SocketClient.hpp"
#include "V1ReadFilter.hpp"
#include "velko/platform/Log.hpp"

namespace velko::endpoint {

struct HeartbeatRecord {
    std::int64_t rssMB = -1;
    std::int64_t bufferDepth = 0;
    std::int64_t spoolDepth = 0;
    std::int64_t oversizeFramesDropped = 0;
    std::int64_t watchedProcesses = 0;
    std::int64_t sweptDead = 0;
    EventCountMap eventCounts;
    std::string authJSON = "{}";  // the file guard's status object, exec fields inside
    std::string bootID;
    SocketClient::DeliveryLoss deliveryLoss;
    std::string noiseMutesJSON = "{}";
    std::string v1ReadRule;
    std::string v1ReadFilterJSON = "{}";

    // {"v":1,"type":"heartbeat","rss_mb":...,...,"v1_read_filter":{...}}
    std::string json() const;
    // "heartbeat: rss=%dMB buf=%d ..." for the info log line.
    std::string logLine() const;
};

// A new random UUID in upper-case 8-4-4-4-12 form (version 4).
std::string makeBootID();
// Made once per process on first use.
const std::string& bootID();

// A footprint in bytes to whole MiB, truncated; -1 when it could not be read.
std::int64_t footprintMegabytes(std::optional<std::uint64_t> bytes);

// The memory limit: above 1,024 MiB an error line, above 2,048 MiB also a fault line and then
// `exitProcess` (which does not return in the product). -1 triggers neither. Returns whether the
// limit was exceeded.
inline constexpr std::int64_t kRSSWarningMB = 1025;
inline constexpr std::int64_t kRSSLimitMB = 2049;
bool enforceMemoryLimit(std::int64_t rssMB, const platform::log::Logger& log, const std::function<void()>& exitProcess);

}  // namespace velko::endpoint
