#include "KernelNoiseMutes.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "SocketClient.hpp"
#include "velko/platform/Log.hpp"

namespace velko::endpoint {

namespace {

using platform::json::Json;

const platform::log::Logger& muteLog() {
    static const platform::log::Logger logger("com.velko.security.extension", "main");
    return logger;
}

// A JSON number (not a Boolean) whose value is a whole number from 0 to 2^63 - 1.
std::optional<std::uint64_t> wholeNumber(const Json& body, const char* key) {
    if (!body.is_object()) return std::nullopt;
    auto it = body.find(key);
    if (it == body.end() || !it->is_number()) return std::nullopt;
    if (it->is_number_unsigned()) {
        auto n = it->get<std::uint64_t>();
        if (n > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
        return n;
    }
    if (it->is_number_integer()) {
        auto n = it->get<std::int64_t>();
        if (n < 0) return std::nullopt;
        return static_cast<std::uint64_t>(n);
    }
    double d = it->get<double>();
    if (!(d >= 0.0 && d < 9223372036854775808.0) || std::floor(d) != d) return std::nullopt;
    return static_cast<std::uint64_t>(d);
}

template <class T>
bool containsEntry(const std::vector<T>& list, const T& entry) {
    return std::find(list.begin(), list.end(), entry) != list.end();
}

template <class T>
void removeEntry(std::vector<T>& list, const T& entry) {
    list.erase(std::remove(list.begin(), list.end(), entry), list.end());
}

std::set<std::string> eventNames(const NoiseMuteTemplate& t) {
    std::set<std::string> names;
    for (NoiseMuteEvent e : t.events) names.insert(std::string(rawValue(e)));
    return names;
}

bool sharesName(const std::set<std::string>& a, const std::set<std::string>& b) {
    for (const auto& name : a) {
        if (b.count(name)) return true;
    }
    return false;
}

// The prefix less its final "/", or the prefix itself.
std::string withoutFinalSlash(const std::string& p) {
    return !p.empty() && p.back() == '/' ? p.substr(0, p.size() - 1) : p;
}

void appendInt(std::string& out, std::uint64_t n) {
    char buf[24];
    auto res = std::to_chars(buf, buf + sizeof buf, n);
    out.append(buf, res.ptr);
}

void appendKeyInt(std::string& out, std::string_view key, std::uint64_t n) {
    out += '"';
    out += key;
    out += "\":";
    appendInt(out, n);
}

void appendMuteArray(std::string& out, const std::vector<NoiseMuter::Applied>& list) {
    out += '[';
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (i) out += ',';
        out += "{\"id\":";
        out += jsonQuoted(list[i].tmpl.id);
        out += ",\"prefix\":";
        out += jsonQuoted(list[i].prefix);
        out += ",\"events\":[";
        for (std::size_t k = 0; k < list[i].tmpl.events.size(); ++k) {
            if (k) out += ',';
            out += jsonQuoted(rawValue(list[i].tmpl.events[k]));
        }
        out += "]}";
    }
    out += ']';
}

}  // namespace

std::string_view rawValue(NoiseMuteEvent event) {
    switch (event) {
        case NoiseMuteEvent::open: return "open";
    }
    return "";
}

const std::vector<NoiseMuteTemplate>& NoiseMuteTable::templates() {
    static const std::vector<NoiseMuteTemplate> table = {
        {"claude_plugin_cache_open", "claude_plugin_read", ".claude/plugins/cache/", {NoiseMuteEvent::open}},
    };
    return table;
}

std::string NoiseMuteError::describe() const {
    switch (case_) {
        case Case::unsupportedVersion: return "unsupportedVersion";
        case Case::badHome: return "badHome";
        case Case::badBody: return "badBody(\"" + detail_ + "\")";
    }
    return "";
}

std::string describe(const NoiseMuteFrameDecoder::Error& error) {
    return std::visit([](const auto& e) { return e.describe(); }, error);
}

bool NoiseMuteHome::isValid(std::string_view home) {
    if (home.size() < 2) return false;
    if (home.front() != '/' || home.back() == '/') return false;
    if (home.find('\0') != std::string_view::npos) return false;
    if (home.size() > 900) return false;
    for (std::string_view root : {std::string_view("/var/root"), std::string_view("/private/var/root")}) {
        if (home == root) return false;
        if (home.size() > root.size() && home.starts_with(root) && home[root.size()] == '/') return false;
    }
    std::string_view rest = home.substr(1);
    while (true) {
        std::size_t slash = rest.find('/');
        std::string_view piece = rest.substr(0, slash);
        if (piece.empty() || piece == "." || piece == "..") return false;
        if (slash == std::string_view::npos) break;
        rest = rest.substr(slash + 1);
    }
    return true;
}

std::variant<NoiseMuteRequest, NoiseMuteError> NoiseMuteFrameDecoder::parse(const Json& body) {
    auto version = wholeNumber(body, "v");
    if (!version || *version != 1) return NoiseMuteError::unsupportedVersion();
    auto epoch = wholeNumber(body, "epoch");
    if (!epoch) return NoiseMuteError::badBody("epoch/serial");
    auto serial = wholeNumber(body, "serial");
    if (!serial) return NoiseMuteError::badBody("epoch/serial");
    auto ttl = wholeNumber(body, "ttl_sec");
    if (!ttl || *ttl == 0) return NoiseMuteError::badBody("ttl_sec");

    auto mutes = body.find("mutes");
    if (mutes == body.end() || !mutes->is_array()) return NoiseMuteError::badBody("mutes");
    std::vector<std::string> ids;
    for (const Json& element : *mutes) {
        if (!element.is_string()) return NoiseMuteError::badBody("mutes");
        ids.push_back(element.get<std::string>());
    }
    auto home = body.find("home");
    if (home == body.end() || !home->is_string()) return NoiseMuteError::badBody("home");

    NoiseMuteRequest request{*epoch, *serial, *ttl, {}, std::move(ids)};
    if (!request.muteIDs.empty()) {
        std::string text = home->get<std::string>();
        if (!NoiseMuteHome::isValid(text)) return NoiseMuteError::badHome();
        request.home = std::move(text);
    }
    return request;
}

NoiseMuteFrameDecoder::Result NoiseMuteFrameDecoder::decode(std::span<const std::uint8_t> frame) const {
    auto opened = ControlEnvelope::open(frame, secretProvider_);
    if (!opened.ok()) return Error(opened.error());
    const std::optional<Json>& body = opened.value();
    if (!body) return std::monostate{};
    auto type = platform::json::stringAt(*body, "type");
    if (!type || *type != "noise_mutes") return std::monostate{};
    auto parsed = parse(*body);
    if (auto* request = std::get_if<NoiseMuteRequest>(&parsed)) return std::move(*request);
    return Error(std::get<NoiseMuteError>(parsed));
}

void NoiseMuter::apply(const NoiseMuteRequest& request, std::uint64_t nowNanos) {
    std::lock_guard guard(lock_);
    const std::pair stamp{request.epoch, request.serial};
    if (highWater_ && !(stamp > *highWater_)) {
        requestsRejected_ += 1;
        lastReject_ = "replay";
        return;
    }

    std::vector<Applied> wanted;
    std::vector<std::string> unknown;
    const auto& templates = NoiseMuteTable::templates();
    for (const std::string& id : request.muteIDs) {
        auto t = std::find_if(templates.begin(), templates.end(),
                              [&](const NoiseMuteTemplate& row) { return row.id == id; });
        if (t == templates.end()) {
            unknown.push_back(id);
            continue;
        }
        Applied entry{*t, request.home + "/" + t->homeRelativePrefix};
        if (!containsEntry(wanted, entry)) wanted.push_back(std::move(entry));
    }

    for (const Applied& entry : applied_) {
        if (!containsEntry(wanted, entry)) withdraw(entry);
    }

    std::vector<Applied> revived;
    for (const Applied& entry : withdrawn_) {
        if (containsEntry(wanted, entry)) revived.push_back(entry);
    }
    for (const Applied& entry : wanted) {
        removeEntry(withdrawn_, entry);
        removeEntry(retryUnmute_, entry);
    }

    std::vector<Applied> kept;
    for (const Applied& entry : wanted) {
        if (es_.mutePrefix(entry.prefix, entry.tmpl.events)) {
            kept.push_back(entry);
            continue;
        }
        muteFailures_ += 1;
        if (containsEntry(applied_, entry) || containsEntry(revived, entry)) kept.push_back(entry);
    }

    applied_ = std::move(kept);
    highWater_ = stamp;
    leaseExpiresAt_ = nowNanos + std::min(request.ttlSec, maxLeaseSec) * 1'000'000'000ULL;
    lastRequest_ = request;
    unknownIDs_ = std::move(unknown);
    requestsApplied_ += 1;
}

void NoiseMuter::withdraw(const Applied& entry) {
    bool anySucceeded = es_.unmutePrefix(entry.prefix, entry.tmpl.events);
    if (!entry.prefix.empty() && entry.prefix.back() == '/') {
        if (es_.unmutePrefix(withoutFinalSlash(entry.prefix), entry.tmpl.events)) anySucceeded = true;
    }
    if (!containsEntry(withdrawn_, entry)) withdrawn_.push_back(entry);
    if (!anySucceeded) {
        unmuteFailures_ += 1;
        if (!containsEntry(retryUnmute_, entry)) retryUnmute_.push_back(entry);
    } else {
        removeEntry(retryUnmute_, entry);
    }
}

void NoiseMuter::expireLease(std::uint64_t nowNanos) {
    std::lock_guard guard(lock_);
    const std::vector<Applied> retries = retryUnmute_;
    for (const Applied& entry : retries) withdraw(entry);
    if (leaseExpiresAt_ && nowNanos >= *leaseExpiresAt_) {
        leaseExpiresAt_.reset();
        if (!applied_.empty()) {
            leaseExpiries_ += 1;
            for (const Applied& entry : applied_) withdraw(entry);
            applied_.clear();
        }
    }
}

void NoiseMuter::recordRejected(const std::string& text) {
    {
        std::lock_guard guard(lock_);
        requestsRejected_ += 1;
        lastReject_ = text;
    }
    muteLog().error("noise mute frame rejected: " + text);
}

std::string NoiseMuter::readbackJSON() {
    auto object = [](bool available, std::string_view reason, std::uint64_t verified, std::uint64_t broader,
                     std::uint64_t missing, std::uint64_t resident, std::uint64_t entries) {
        std::string out = available ? "{\"available\":true" : "{\"available\":false";
        if (!reason.empty()) {
            out += ",\"reason\":";
            out += jsonQuoted(reason);
        }
        out += ',';
        appendKeyInt(out, "verified", verified);
        out += ',';
        appendKeyInt(out, "broader_than_requested", broader);
        out += ',';
        appendKeyInt(out, "missing", missing);
        out += ',';
        appendKeyInt(out, "resident_after_unmute", resident);
        out += ',';
        appendKeyInt(out, "target_prefix_entries", entries);
        out += '}';
        return out;
    };

    if (applied_.empty() && withdrawn_.empty()) return object(false, "not_holding", 0, 0, 0, 0, 0);
    auto readback = es_.targetPrefixReadback();
    if (!readback) return object(false, "readback_failed", 0, 0, applied_.size(), 0, 0);

    std::uint64_t verified = 0;
    std::uint64_t broader = 0;
    for (const Applied& entry : applied_) {
        const std::set<std::string> requested = eventNames(entry.tmpl);
        const std::string& p = entry.prefix;
        const std::string k = withoutFinalSlash(p);
        bool isBroader = false;
        if (k != p) {
            for (const auto& r : *readback) {
                if (r.path == k && !r.events.empty() && sharesName(r.events, requested)) {
                    isBroader = true;
                    break;
                }
            }
        }
        if (isBroader) {
            broader += 1;
            continue;
        }
        for (const auto& r : *readback) {
            if (r.path == p && std::includes(r.events.begin(), r.events.end(), requested.begin(), requested.end())) {
                verified += 1;
                break;
            }
        }
    }

    std::vector<Applied> resident;
    for (const Applied& entry : withdrawn_) {
        const std::set<std::string> requested = eventNames(entry.tmpl);
        const std::string k = withoutFinalSlash(entry.prefix);
        for (const auto& r : *readback) {
            if ((r.path == entry.prefix || r.path == k) && sharesName(r.events, requested)) {
                resident.push_back(entry);
                break;
            }
        }
    }
    withdrawn_ = resident;
    retryUnmute_ = resident;

    const std::uint64_t missing = applied_.size() - verified - broader;
    return object(true, "", verified, broader, missing, resident.size(), readback->size());
}

std::string NoiseMuter::statusJSON(std::uint64_t nowNanos) {
    std::lock_guard guard(lock_);
    const std::string readback = readbackJSON();

    std::string_view state;
    if (!lastRequest_ && requestsRejected_ == 0) {
        state = "idle";
    } else if (!applied_.empty()) {
        state = "active";
    } else if (!withdrawn_.empty()) {
        state = "withdrawing";
    } else {
        state = "inactive";
    }
    const std::uint64_t remaining =
        leaseExpiresAt_ && *leaseExpiresAt_ > nowNanos ? (*leaseExpiresAt_ - nowNanos) / 1'000'000'000ULL : 0;

    std::string out = "{\"state\":";
    out += jsonQuoted(state);
    out += ',';
    appendKeyInt(out, "epoch", lastRequest_ ? lastRequest_->epoch : 0);
    out += ',';
    appendKeyInt(out, "serial", lastRequest_ ? lastRequest_->serial : 0);
    out += ",\"home\":";
    out += jsonQuoted(lastRequest_ ? std::string_view(lastRequest_->home) : std::string_view());
    out += ',';
    appendKeyInt(out, "lease_remaining_sec", remaining);
    out += ",\"applied\":";
    appendMuteArray(out, applied_);
    out += ",\"withdrawn\":";
    appendMuteArray(out, withdrawn_);
    out += ",\"unknown_mutes\":[";
    for (std::size_t i = 0; i < unknownIDs_.size(); ++i) {
        if (i) out += ',';
        out += jsonQuoted(unknownIDs_[i]);
    }
    out += "],";
    appendKeyInt(out, "requests_applied", requestsApplied_);
    out += ',';
    appendKeyInt(out, "requests_rejected", requestsRejected_);
    if (!lastReject_.empty()) {
        out += ",\"last_reject\":";
        out += jsonQuoted(lastReject_);
    }
    out += ',';
    appendKeyInt(out, "mute_failures", muteFailures_);
    out += ',';
    appendKeyInt(out, "unmute_failures", unmuteFailures_);
    out += ',';
    appendKeyInt(out, "lease_expiries", leaseExpiries_);
    out += ",\"readback\":";
    out += readback;
    out += '}';
    return out;
}

}  // namespace velko::endpoint
