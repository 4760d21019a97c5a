#include "Handler.hpp"

namespace velko::systemservice {

using json::Json;
using platform::neconfig::Error;
using platform::neconfig::FilterRecord;
using platform::neconfig::ProxyRecord;
using platform::systemservice::Reply;
namespace method = platform::systemservice::method;
namespace action = platform::systemservice::action;
namespace neconfig = platform::neconfig;

namespace {

constexpr const char* sysextDomain = "OSSystemExtensionErrorDomain";
constexpr long sysextUnknown = 1, sysextNotFound = 4;
constexpr long vpnInvalid = 1, filterInvalid = 1;
constexpr const char* networkExtension = "com.velko.security.ne-extension";
constexpr std::size_t maxRecordBytes = 64 * 1024;
constexpr std::size_t maxTextBytes = 256;

Outcome ok(Json payload = Json::object()) {
    return Outcome{Outcome::Kind::reply, Reply{"", 0, "", std::move(payload)}, ""};
}
Outcome error(const std::string& domain, long code, std::string text) {
    return Outcome{Outcome::Kind::reply, Reply{domain, code, std::move(text), Json::object()}, ""};
}
Outcome error(const Error& e) { return error(e.domain, e.code, e.localizedDescription); }
// The save would now switch protection off, which its authorisation did not cover.
Outcome changedMeanwhile() {
    return Outcome{
        Outcome::Kind::refused, {}, "The configuration was switched on while this save was authorised; ask again"};
}

// A caller's text: printable, short, valid UTF-8 as far as the store and the log need.
std::optional<std::string> badText(const Json& j, const char* key, bool required) {
    auto it = j.find(key);
    if (it == j.end()) return required ? std::optional<std::string>(std::string(key) + " is missing") : std::nullopt;
    if (!it->is_string()) return std::string(key) + " is not a text";
    const auto& s = it->get_ref<const std::string&>();
    if (s.size() > maxTextBytes) return std::string(key) + " is longer than 256 bytes";
    for (unsigned char c : s) {
        if (c < 0x20 || c == 0x7f) return std::string(key) + " holds a control character";
    }
    return std::nullopt;
}

std::optional<std::string> badFlag(const Json& j, const char* key) {
    auto it = j.find(key);
    if (it != j.end() && !it->is_boolean()) return std::string(key) + " is not true or false";
    return std::nullopt;
}

bool validIdentifier(const std::string& id) {
    if (id.size() != 32) return false;
    for (char c : id) {
        if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
    }
    return true;
}

std::variant<Json, std::string> object(const std::string& text) {
    auto doc = json::parse(text, json::Limits{maxRecordBytes, 8});
    if (!doc || !doc->is_object()) return std::string("it is not one JSON object of at most 64 KiB");
    return std::move(*doc);
}

template <class... Problems>
std::optional<std::string> first(Problems... problems) {
    std::optional<std::string> found;
    ((found = found ? found : problems), ...);
    return found;
}

}  // namespace

const std::map<std::string, std::string>& extensionUnits() {
    static const std::map<std::string, std::string> units = {
        {"com.velko.security.extension", "com.velko.security.extension.service"},
        {"com.velko.security.ne-extension", "com.velko.security.ne-extension.service"},
    };
    return units;
}

std::variant<ProxyRecord, std::string> validProxy(const std::string& text) {
    auto parsed = object(text);
    if (auto* e = std::get_if<std::string>(&parsed)) return *e;
    const Json& j = std::get<Json>(parsed);
    if (auto e = first(badText(j, "id", false), badText(j, "localizedDescription", false), badFlag(j, "enabled")))
        return *e;
    const std::string id = json::stringAt(j, "id").value_or("").data();
    if (!id.empty() && !validIdentifier(id)) return std::string("id is not an identifier the system gave");
    auto protocol = j.find("protocol");
    if (protocol == j.end() || !protocol->is_object()) return std::string("the protocol configuration is missing");
    if (auto e =
            first(badText(*protocol, "providerBundleIdentifier", true), badText(*protocol, "serverAddress", false)))
        return *e;
    if (protocol->at("providerBundleIdentifier") != networkExtension)
        return std::string("the provider is not the Velko network extension");
    // Rebuilt from the fields the store knows; the tunnel's status is the system's, not the caller's.
    ProxyRecord record = neconfig::proxyFrom(j);
    record.status = neconfig::VPNStatus::disconnected;
    return record;
}

std::variant<FilterRecord, std::string> validFilter(const std::string& text) {
    auto parsed = object(text);
    if (auto* e = std::get_if<std::string>(&parsed)) return *e;
    const Json& j = std::get<Json>(parsed);
    if (auto e = first(badText(j, "localizedDescription", false), badFlag(j, "enabled"))) return *e;
    auto provider = j.find("provider");
    if (provider == j.end() || !provider->is_object()) return std::string("the provider configuration is missing");
    if (auto e = first(badText(*provider, "organization", false), badText(*provider, "providerBundleIdentifier", false),
                       badFlag(*provider, "filterSockets"), badFlag(*provider, "filterPackets")))
        return *e;
    if (provider->contains("providerBundleIdentifier") && provider->at("providerBundleIdentifier") != networkExtension)
        return std::string("the provider is not the Velko network extension");
    return neconfig::filterFrom(j);
}

Handler::Handler(Authority& authority, Units& units, std::string storePath, std::string extensionsPath)
    : authority_(authority), units_(units), store_(std::move(storePath)), extensions_(std::move(extensionsPath)) {}

std::optional<Outcome> Handler::authorise(const Call& call, const std::string& actionId,
                                          const std::map<std::string, std::string>& details) {
    switch (authority_.check(call.sender, actionId, details, call.interactive)) {
        case Decision::authorised:
            // A caller that left while it was being authorised asked for nothing any more.
            if (!authority_.connected(call.sender))
                return Outcome{Outcome::Kind::refused, {}, "The caller left the bus before it was answered"};
            return std::nullopt;
        case Decision::needsInteraction:
            return Outcome{
                Outcome::Kind::needsInteraction,
                {},
                "Authorization of " + actionId + " needs an administrator: ask again with interaction allowed"};
        case Decision::refused: break;
    }
    return Outcome{Outcome::Kind::refused, {}, "Not authorized for " + actionId};
}

Outcome Handler::handle(const Call& call) {
    const std::string& m = call.method;
    if (m == method::extensionState) return extensionState(call);
    if (m == method::activateExtension) return activateExtension(call);
    if (m == method::deactivateExtension) return deactivateExtension(call);
    return configuration(call);
}

Outcome Handler::extensionState(const Call& call) {
    if (auto refusal = authorise(call, action::readConfiguration)) return *refusal;
    auto unit = extensionUnits().find(call.argument);
    if (unit == extensionUnits().end())
        return error(sysextDomain, sysextNotFound, "No extension with this identifier is managed here");
    auto state = units_.state(unit->second);
    if (auto* e = std::get_if<std::string>(&state)) return error(sysextDomain, sysextUnknown, *e);
    const auto& s = std::get<Units::State>(state);
    if (s.loadState == "not-found") return error(sysextDomain, sysextNotFound, "The extension is not installed");
    Json payload{{"loadState", s.loadState},
                 {"activeState", s.activeState},
                 {"unitFileState", s.unitFileState},
                 {"installed", nullptr}};
    // Activated before and still enabled: the version it was activated with is the installed one.
    if (s.unitFileState == "enabled") {
        if (auto doc = extensions_.read(); doc && doc->contains(call.argument) && (*doc)[call.argument].is_object())
            payload["installed"] = (*doc)[call.argument];
    }
    return ok(payload);
}

Outcome Handler::activateExtension(const Call& call) {
    auto parsed = object(call.argument);
    std::string id;
    if (auto* j = std::get_if<Json>(&parsed)) id = json::stringAt(*j, "identifier").value_or("").data();
    auto unit = extensionUnits().find(id);
    const std::map<std::string, std::string> details{{"unit", unit == extensionUnits().end() ? "" : unit->second}};
    if (auto refusal = authorise(call, action::activateExtension, details)) return *refusal;
    if (unit == extensionUnits().end())
        return error(sysextDomain, sysextNotFound, "No extension with this identifier is managed here");
    const Json& j = std::get<Json>(parsed);
    if (auto e =
            first(badText(j, "bundleVersion", true), badText(j, "bundleShortVersion", true), badFlag(j, "replace")))
        return error(sysextDomain, sysextUnknown, "The activation request is invalid: " + *e);

    std::lock_guard lock(work_);
    auto state = units_.state(unit->second);
    if (auto* e = std::get_if<std::string>(&state)) return error(sysextDomain, sysextUnknown, *e);
    if (std::get<Units::State>(state).loadState == "not-found")
        return error(sysextDomain, sysextNotFound, "The extension is not installed");
    if (auto e = units_.enable(unit->second)) return error(sysextDomain, sysextUnknown, *e);
    if (json::boolAt(j, "replace").value_or(false)) {
        if (auto e = units_.tryRestart(unit->second)) return error(sysextDomain, sysextUnknown, *e);
    }
    if (auto e = units_.start(unit->second)) return error(sysextDomain, sysextUnknown, *e);
    extensions_.update([&](Json& doc) {
        doc[id] = Json{{"bundleVersion", j.at("bundleVersion")}, {"bundleShortVersion", j.at("bundleShortVersion")}};
        return true;
    });
    return ok(Json{{"result", 0}});
}

Outcome Handler::deactivateExtension(const Call& call) {
    auto unit = extensionUnits().find(call.argument);
    const std::map<std::string, std::string> details{{"unit", unit == extensionUnits().end() ? "" : unit->second}};
    if (auto refusal = authorise(call, action::deactivateExtension, details)) return *refusal;
    if (unit == extensionUnits().end())
        return error(sysextDomain, sysextNotFound, "No extension with this identifier is managed here");

    std::lock_guard lock(work_);
    auto state = units_.state(unit->second);
    if (auto* e = std::get_if<std::string>(&state)) return error(sysextDomain, sysextUnknown, *e);
    if (std::get<Units::State>(state).loadState == "not-found")
        return error(sysextDomain, sysextNotFound, "The extension is not installed");
    if (auto e = units_.stop(unit->second)) return error(sysextDomain, sysextUnknown, *e);
    if (auto e = units_.disable(unit->second)) return error(sysextDomain, sysextUnknown, *e);
    extensions_.update([&](Json& doc) { return doc.erase(call.argument) > 0; });
    return ok(Json{{"result", 0}});
}

Outcome Handler::configuration(const Call& call) {
    const std::string& m = call.method;
    const std::string& arg = call.argument;
    auto vpnInvalidError = [](const std::string& why) {
        return error(neconfig::vpnErrorDomain, vpnInvalid, "The VPN configuration is invalid: " + why);
    };
    auto variantOutcome = [](auto result, auto toPayload) {
        if (auto* e = std::get_if<Error>(&result)) return error(*e);
        return ok(toPayload(std::get<0>(result)));
    };
    auto optionalOutcome = [](const std::optional<Error>& e) { return e ? error(*e) : ok(); };

    if (m == method::loadProxies || m == method::loadProxy || m == method::loadFilter) {
        if (auto refusal = authorise(call, action::readConfiguration)) return *refusal;
        if (m == method::loadFilter) {
            return variantOutcome(store_.loadFilter(), [](const std::optional<FilterRecord>& f) {
                return Json{{"filter", f ? neconfig::toJson(*f) : Json(nullptr)}};
            });
        }
        if (m == method::loadProxy) {
            if (!validIdentifier(arg)) return error(neconfig::vpnErrorDomain, 4, "The VPN configuration is stale");
            return variantOutcome(store_.loadProxy(arg), [](const ProxyRecord& r) { return neconfig::toJson(r); });
        }
        return variantOutcome(store_.loadProxies(), [](const std::vector<ProxyRecord>& list) {
            Json out = Json::array();
            for (const auto& r : list) out.push_back(neconfig::toJson(r));
            return Json{{"proxies", out}};
        });
    }
    if (m == method::saveProxy) {
        auto record = validProxy(arg);
        if (auto* why = std::get_if<std::string>(&record)) {
            if (auto refusal = authorise(call, action::saveConfiguration)) return *refusal;
            return vpnInvalidError(*why);
        }
        const auto& r = std::get<ProxyRecord>(record);
        // Switching a saved, enabled configuration off is taking protection away.
        auto disables = [&] {
            for (const auto& saved : store_.savedProxies()) {
                if (saved.id == r.id && !r.id.empty() && saved.enabled && !r.enabled) return true;
            }
            return false;
        };
        const bool switchesOff = disables();
        if (auto refusal = authorise(call, switchesOff ? action::removeConfiguration : action::saveConfiguration))
            return *refusal;
        std::lock_guard lock(work_);
        // Enabled by someone else while this caller was being authorised only to save.
        if (!switchesOff && disables()) return changedMeanwhile();
        return variantOutcome(store_.saveProxy(r), [](const ProxyRecord& saved) { return neconfig::toJson(saved); });
    }
    if (m == method::saveFilter) {
        auto record = validFilter(arg);
        if (auto* why = std::get_if<std::string>(&record)) {
            if (auto refusal = authorise(call, action::saveConfiguration)) return *refusal;
            return error(neconfig::filterErrorDomain, filterInvalid, "The filter configuration is invalid: " + *why);
        }
        const auto& r = std::get<FilterRecord>(record);
        auto filtering = [](const FilterRecord& f) { return f.enabled && f.provider && f.provider->filterSockets; };
        auto disables = [&] {
            const auto saved = store_.savedFilter();
            return saved && filtering(*saved) && !filtering(r);
        };
        const bool switchesOff = disables();
        if (auto refusal = authorise(call, switchesOff ? action::removeConfiguration : action::saveConfiguration))
            return *refusal;
        std::lock_guard lock(work_);
        if (!switchesOff && disables()) return changedMeanwhile();
        return optionalOutcome(store_.saveFilter(r));
    }
    if (m == method::startTunnel) {
        if (auto refusal = authorise(call, action::saveConfiguration)) return *refusal;
        if (!validIdentifier(arg)) return error(neconfig::vpnErrorDomain, 6, "The VPN configuration is unknown");
        std::lock_guard lock(work_);
        return optionalOutcome(store_.startTunnel(arg));
    }
    if (m == method::stopTunnel || m == method::removeProxy || m == method::removeFilter) {
        if (auto refusal = authorise(call, action::removeConfiguration)) return *refusal;
        std::lock_guard lock(work_);
        if (m == method::removeFilter) return optionalOutcome(store_.removeFilter());
        if (!validIdentifier(arg)) return error(neconfig::vpnErrorDomain, 6, "The VPN configuration is unknown");
        if (m == method::removeProxy) return optionalOutcome(store_.removeProxy(arg));
        store_.stopTunnel(arg);
        return ok();
    }
    return Outcome{Outcome::Kind::unknownMethod, {}, "Unknown method " + m};
}

}  // namespace velko::systemservice
