#include "Heartbeat.hpp"

#include <array>
#include <charconv>
#include <random>

#include "velko/platform/Crypto.hpp"

namespace velko::endpoint {

namespace {

void appendInt(std::string& out, std::int64_t value) {
    std::array<char, 24> buf{};
    const auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), value);
    (void)ec;
    out.append(buf.data(), end);
}

void appendKey(std::string& out, const char* key) {
    out += '"';
    out += key;
    out += "\":";
}

void appendIntMember(std::string& out, const char* key, std::int64_t value) {
    appendKey(out, key);
    appendInt(out, value);
    out += ',';
}

}  // namespace

std::string HeartbeatRecord::json() const {
    std::string out;
    out.reserve(1024 + authJSON.size() + noiseMutesJSON.size() + eventCounts.size() * 32);
    out += R"({"v":1,"type":"heartbeat",)";
    appendIntMember(out, "rss_mb", rssMB);
    appendIntMember(out, "buffer_depth", bufferDepth);
    appendIntMember(out, "spool_depth", spoolDepth);
    appendIntMember(out, "oversize_frames_dropped", oversizeFramesDropped);
    appendIntMember(out, "watched_processes", watchedProcesses);
    appendIntMember(out, "swept_dead", sweptDead);
    appendKey(out, "event_counts");
    out += '{';
    bool first = true;
    for (const auto& [name, count] : eventCounts) {
        if (!first) out += ',';
        first = false;
        out += jsonQuoted(name);
        out += ':';
        appendInt(out, count);
    }
    out += "},";
    appendKey(out, "auth");
    out += authJSON;
    out += ',';
    appendKey(out, "boot_id");
    out += jsonQuoted(bootID);
    out += ',';
    appendKey(out, "delivery_loss");
    out += '{';
    appendIntMember(out, "ring_dropped", deliveryLoss.ringDropped);
    appendIntMember(out, "spool_refused", deliveryLoss.spoolRefused);
    appendIntMember(out, "spool_failed", deliveryLoss.spoolFailed);
    appendKey(out, "spool_discarded_bytes");
    appendInt(out, deliveryLoss.spoolDiscardedBytes);
    out += "},";
    appendKey(out, "noise_mutes");
    out += noiseMutesJSON;
    out += ',';
    appendKey(out, "v1_read_rule");
    out += jsonQuoted(v1ReadRule);
    out += ',';
    appendKey(out, "v1_read_filter");
    out += v1ReadFilterJSON;
    out += '}';
    return out;
}

std::string HeartbeatRecord::logLine() const {
    std::string out = "heartbeat: rss=";
    appendInt(out, rssMB);
    out += "MB buf=";
    appendInt(out, bufferDepth);
    out += " spool=";
    appendInt(out, spoolDepth);
    out += " oversize_dropped=";
    appendInt(out, oversizeFramesDropped);
    out += " ring_dropped=";
    appendInt(out, deliveryLoss.ringDropped);
    out += " spool_refused=";
    appendInt(out, deliveryLoss.spoolRefused);
    out += " spool_failed=";
    appendInt(out, deliveryLoss.spoolFailed);
    out += " spool_discarded_bytes=";
    appendInt(out, deliveryLoss.spoolDiscardedBytes);
    out += " watched=";
    appendInt(out, watchedProcesses);
    out += " swept=";
    appendInt(out, sweptDead);
    return out;
}

std::string makeBootID() {
    std::array<std::uint8_t, 16> bytes{};
    if (!platform::crypto::randomBytes(bytes)) {
        // The id only tells processes apart; without the random source, mix in what differs.
        std::random_device rd;
        for (auto& b : bytes) b = static_cast<std::uint8_t>(rd());
    }
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(36);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 0x0F];
    }
    return out;
}

const std::string& bootID() {
    static const std::string id = makeBootID();
    return id;
}

std::int64_t footprintMegabytes(std::optional<std::uint64_t> bytes) {
    if (!bytes) return -1;
    return static_cast<std::int64_t>(*bytes >> 20);
}

bool enforceMemoryLimit(std::int64_t rssMB, const platform::log::Logger& log,
                        const std::function<void()>& exitProcess) {
    if (rssMB < kRSSWarningMB) return false;
    std::string mb;
    appendInt(mb, rssMB);
    log.error("ES RSS warning: " + mb + " MB — approaching 2GB cap");
    if (rssMB < kRSSLimitMB) return false;
    log.fault("ES RSS exceeded 2GB (" + mb + " MB) — exiting for framework restart");
    exitProcess();
    return true;
}

}  // namespace velko::endpoint
