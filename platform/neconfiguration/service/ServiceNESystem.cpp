#include "velko/platform/ServiceNESystem.hpp"

namespace velko::platform::neconfig {

using json::Json;
using systemservice::CallError;
using systemservice::Client;
using systemservice::Reply;
namespace method = systemservice::method;

namespace {
// The framework's codes for a store that cannot be reached and for a refusal.
constexpr long vpnReadWriteFailed = 5, filterPermissionDenied = 5, filterInternalError = 6;

Error failure(bool vpn, const CallError& e) {
    if (e.kind == CallError::Kind::unavailable) {
        return vpn ? Error{vpnErrorDomain, vpnReadWriteFailed,
                           "The VPN configuration could not be read or written: " + e.message}
                   : Error{filterErrorDomain, filterInternalError,
                           "The filter configuration could not be read or written: " + e.message};
    }
    const std::string text = e.kind == CallError::Kind::needsInteraction
                                 ? "permission denied: an administrator's authorisation is needed"
                                 : "permission denied";
    return vpn ? Error{vpnErrorDomain, vpnReadWriteFailed, text}
               : Error{filterErrorDomain, filterPermissionDenied, text};
}
}  // namespace

ServiceNESystem::ServiceNESystem(Client client) : client_(std::move(client)) {}

std::variant<Json, Error> ServiceNESystem::call(const char* method, const std::string& argument, Domain domain) {
    const bool vpn = domain == Domain::vpn;
    auto result = client_.call(method, argument, false, Client::defaultTimeout);
    if (auto* e = std::get_if<CallError>(&result); e && e->kind == CallError::Kind::needsInteraction && !closed_) {
        result = client_.call(method, argument, true, Client::interactiveTimeout);
    }
    if (auto* e = std::get_if<CallError>(&result)) return failure(vpn, *e);
    auto& reply = std::get<Reply>(result);
    if (!reply.ok()) return Error{reply.domain, reply.code, reply.description};
    return std::move(reply.payload);
}

std::variant<std::vector<ProxyRecord>, Error> ServiceNESystem::loadProxies() {
    auto r = call(method::loadProxies, "", Domain::vpn);
    if (auto* e = std::get_if<Error>(&r)) return *e;
    std::vector<ProxyRecord> out;
    const Json& doc = std::get<Json>(r);
    if (auto it = doc.find("proxies"); it != doc.end() && it->is_array()) {
        for (const auto& j : *it) {
            if (j.is_object()) out.push_back(proxyFrom(j));
        }
    }
    return out;
}

std::variant<ProxyRecord, Error> ServiceNESystem::saveProxy(const ProxyRecord& record) {
    auto r = call(method::saveProxy, toJson(record).dump(), Domain::vpn);
    if (auto* e = std::get_if<Error>(&r)) return *e;
    return proxyFrom(std::get<Json>(r));
}

std::variant<ProxyRecord, Error> ServiceNESystem::loadProxy(const std::string& id) {
    auto r = call(method::loadProxy, id, Domain::vpn);
    if (auto* e = std::get_if<Error>(&r)) return *e;
    return proxyFrom(std::get<Json>(r));
}

std::optional<Error> ServiceNESystem::removeProxy(const std::string& id) {
    auto r = call(method::removeProxy, id, Domain::vpn);
    if (auto* e = std::get_if<Error>(&r)) return *e;
    return std::nullopt;
}

std::optional<Error> ServiceNESystem::startTunnel(const std::string& id) {
    auto r = call(method::startTunnel, id, Domain::vpn);
    if (auto* e = std::get_if<Error>(&r)) return *e;
    return std::nullopt;
}

void ServiceNESystem::stopTunnel(const std::string& id) { (void)call(method::stopTunnel, id, Domain::vpn); }

std::variant<std::optional<FilterRecord>, Error> ServiceNESystem::loadFilter() {
    auto r = call(method::loadFilter, "", Domain::filter);
    if (auto* e = std::get_if<Error>(&r)) return *e;
    const Json& doc = std::get<Json>(r);
    auto it = doc.find("filter");
    if (it == doc.end() || !it->is_object()) return std::optional<FilterRecord>{};
    return std::optional<FilterRecord>{filterFrom(*it)};
}

std::optional<Error> ServiceNESystem::saveFilter(const FilterRecord& record) {
    auto r = call(method::saveFilter, toJson(record).dump(), Domain::filter);
    if (auto* e = std::get_if<Error>(&r)) return *e;
    return std::nullopt;
}

std::optional<Error> ServiceNESystem::removeFilter() {
    auto r = call(method::removeFilter, "", Domain::filter);
    if (auto* e = std::get_if<Error>(&r)) return *e;
    return std::nullopt;
}

}  // namespace velko::platform::neconfig
