#include "velko/platform/NEConfiguration.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <random>

namespace velko::platform::neconfig {

using json::Json;

namespace {

std::string text(const Json& j, std::string_view key) { return std::string(json::stringAt(j, key).value_or("")); }

Error vpnError(long code, std::string text) { return Error{vpnErrorDomain, code, std::move(text)}; }
Error filterError(long code, std::string text) { return Error{filterErrorDomain, code, std::move(text)}; }

// The framework's error codes that the simulation gives.
constexpr long vpnConfigurationInvalid = 1, vpnConfigurationDisabled = 2, vpnConfigurationStale = 4,
               vpnConfigurationReadWriteFailed = 5, vpnConfigurationUnknown = 6;
constexpr long filterConfigurationInvalid = 1, filterConfigurationCannotBeRemoved = 4,
               filterConfigurationInternalError = 6;

std::string newIdentifier() {
    unsigned char bytes[16];
    bool filled = false;
    if (int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC); fd >= 0) {
        filled = ::read(fd, bytes, sizeof bytes) == static_cast<ssize_t>(sizeof bytes);
        ::close(fd);
    }
    if (!filled) {
        std::random_device rd;
        for (auto& b : bytes) b = static_cast<unsigned char>(rd());
    }
    char text[33];
    for (int i = 0; i < 16; ++i) std::snprintf(text + 2 * i, 3, "%02X", bytes[i]);
    return std::string(text, 32);
}

}  // namespace

Json toJson(const ProxyRecord& r) {
    Json j{{"id", r.id},
           {"localizedDescription", r.localizedDescription},
           {"enabled", r.enabled},
           {"status", static_cast<int>(r.status)}};
    if (r.protocol) {
        j["protocol"] = Json{{"providerBundleIdentifier", r.protocol->providerBundleIdentifier},
                             {"serverAddress", r.protocol->serverAddress}};
    }
    return j;
}

ProxyRecord proxyFrom(const Json& j) {
    ProxyRecord r;
    r.id = text(j, "id");
    r.localizedDescription = text(j, "localizedDescription");
    r.enabled = json::boolAt(j, "enabled").value_or(false);
    const auto status = json::intAt(j, "status").value_or(1);
    r.status = status >= 0 && status <= 5 ? static_cast<VPNStatus>(status) : VPNStatus::invalid;
    if (auto it = j.find("protocol"); it != j.end() && it->is_object()) {
        r.protocol = TunnelProviderProtocol{text(*it, "providerBundleIdentifier"), text(*it, "serverAddress")};
    }
    return r;
}

Json toJson(const FilterRecord& r) {
    Json j{{"localizedDescription", r.localizedDescription}, {"enabled", r.enabled}};
    if (r.provider) {
        Json p{{"filterSockets", r.provider->filterSockets},
               {"filterPackets", r.provider->filterPackets},
               {"organization", r.provider->organization}};
        if (r.provider->providerBundleIdentifier) p["providerBundleIdentifier"] = *r.provider->providerBundleIdentifier;
        j["provider"] = p;
    }
    return j;
}

FilterRecord filterFrom(const Json& j) {
    FilterRecord r;
    r.localizedDescription = text(j, "localizedDescription");
    r.enabled = json::boolAt(j, "enabled").value_or(false);
    if (auto it = j.find("provider"); it != j.end() && it->is_object()) {
        FilterProviderConfiguration p;
        p.filterSockets = json::boolAt(*it, "filterSockets").value_or(false);
        p.filterPackets = json::boolAt(*it, "filterPackets").value_or(false);
        p.organization = text(*it, "organization");
        if (auto id = json::stringAt(*it, "providerBundleIdentifier")) p.providerBundleIdentifier = std::string(*id);
        r.provider = p;
    }
    return r;
}

namespace {

Json& proxiesOf(Json& doc) {
    if (!doc.contains("proxies") || !doc["proxies"].is_array()) doc["proxies"] = Json::array();
    return doc["proxies"];
}

std::vector<ProxyRecord> proxiesIn(Json doc) {
    std::vector<ProxyRecord> out;
    for (const auto& j : proxiesOf(doc)) {
        if (j.is_object()) out.push_back(proxyFrom(j));
    }
    return out;
}

std::optional<FilterRecord> filterIn(const Json& doc) {
    auto it = doc.find("filter");
    if (it == doc.end() || !it->is_object()) return std::nullopt;
    return filterFrom(*it);
}

const Error readWriteFailed =
    vpnError(vpnConfigurationReadWriteFailed, "The VPN configuration could not be read or written");
const Error filterReadWriteFailed =
    filterError(filterConfigurationInternalError, "The filter configuration could not be read or written");

}  // namespace

// ---- SimulatedNESystem ----

SimulatedNESystem::SimulatedNESystem(std::string statePath) : state_(std::move(statePath)) {}

SimulatedNESystem::~SimulatedNESystem() { close(); }

void SimulatedNESystem::close() {
    std::lock_guard lock(mutex_);
    closing_ = true;
    held_.clear();
    released_.notify_all();
}

void SimulatedNESystem::failNext(Operation op, Error error, int passing) {
    std::lock_guard lock(mutex_);
    failures_.insert_or_assign(op, ScriptedFailure{std::move(error), passing});
}

void SimulatedNESystem::hold(Operation op) {
    std::lock_guard lock(mutex_);
    if (!closing_) held_.insert(op);
}

void SimulatedNESystem::release(Operation op) {
    std::lock_guard lock(mutex_);
    held_.erase(op);
    released_.notify_all();
}

int SimulatedNESystem::calls(Operation op) const {
    std::lock_guard lock(mutex_);
    auto it = calls_.find(op);
    return it == calls_.end() ? 0 : it->second;
}

std::optional<Error> SimulatedNESystem::begin(Operation op) {
    std::unique_lock lock(mutex_);
    ++calls_[op];
    released_.wait(lock, [&] { return closing_ || !held_.count(op); });
    if (auto it = failures_.find(op); it != failures_.end()) {
        if (it->second.passing > 0) {
            --it->second.passing;
            return std::nullopt;
        }
        Error e = std::move(it->second.error);
        failures_.erase(it);
        return e;
    }
    return std::nullopt;
}

std::vector<ProxyRecord> SimulatedNESystem::savedProxies() const {
    return proxiesIn(state_.read().value_or(Json::object()));
}

std::optional<FilterRecord> SimulatedNESystem::savedFilter() const {
    return filterIn(state_.read().value_or(Json::object()));
}

std::variant<std::vector<ProxyRecord>, Error> SimulatedNESystem::loadProxies() {
    if (auto e = begin(Operation::loadProxies)) return *e;
    auto doc = state_.read();
    if (!doc) return readWriteFailed;
    return proxiesIn(std::move(*doc));
}

std::variant<ProxyRecord, Error> SimulatedNESystem::saveProxy(const ProxyRecord& record) {
    if (auto e = begin(Operation::saveProxy)) return *e;
    if (!record.protocol || record.protocol->providerBundleIdentifier.empty()) {
        return vpnError(vpnConfigurationInvalid, "The VPN configuration is invalid");
    }
    ProxyRecord saved = record;
    std::optional<Error> error;
    const bool written = state_.update([&](Json& doc) {
        Json& list = proxiesOf(doc);
        if (saved.id.empty()) {
            saved.id = newIdentifier();
            saved.status = VPNStatus::disconnected;
            if (!saved.enabled) saved.status = VPNStatus::disconnected;
            list.push_back(toJson(saved));
            return true;
        }
        for (auto& j : list) {
            if (text(j, "id") != saved.id) continue;
            // The tunnel's state is the system's: keep it, but a disabled configuration is down.
            saved.status = saved.enabled ? proxyFrom(j).status : VPNStatus::disconnected;
            j = toJson(saved);
            return true;
        }
        error = vpnError(vpnConfigurationStale, "The VPN configuration is stale");
        return false;
    });
    if (error) return *error;
    if (!written) return readWriteFailed;
    return saved;
}

std::variant<ProxyRecord, Error> SimulatedNESystem::loadProxy(const std::string& id) {
    if (auto e = begin(Operation::loadProxy)) return *e;
    auto doc = state_.read();
    if (!doc) return readWriteFailed;
    for (const auto& j : proxiesOf(*doc)) {
        if (text(j, "id") == id && !id.empty()) return proxyFrom(j);
    }
    return vpnError(vpnConfigurationStale, "The VPN configuration is stale");
}

std::optional<Error> SimulatedNESystem::removeProxy(const std::string& id) {
    if (auto e = begin(Operation::removeProxy)) return e;
    bool found = false;
    const bool written = state_.update([&](Json& doc) {
        Json& list = proxiesOf(doc);
        for (auto it = list.begin(); it != list.end(); ++it) {
            if (text(*it, "id") == id && !id.empty()) {
                list.erase(it);
                found = true;
                return true;
            }
        }
        return false;
    });
    if (!written) return readWriteFailed;
    if (!found) return vpnError(vpnConfigurationUnknown, "The VPN configuration is unknown");
    return std::nullopt;
}

std::optional<Error> SimulatedNESystem::startTunnel(const std::string& id) {
    if (auto e = begin(Operation::startTunnel)) return e;
    std::optional<Error> error = vpnError(vpnConfigurationUnknown, "The VPN configuration is unknown");
    const bool written = state_.update([&](Json& doc) {
        for (auto& j : proxiesOf(doc)) {
            if (text(j, "id") != id || id.empty()) continue;
            ProxyRecord r = proxyFrom(j);
            if (!r.enabled) {
                error = vpnError(vpnConfigurationDisabled, "The VPN configuration is disabled");
                return false;
            }
            error.reset();
            // The system starts the provider in the network extension; here it comes up at once.
            r.status = VPNStatus::connected;
            j = toJson(r);
            return true;
        }
        return false;
    });
    if (!written) return readWriteFailed;
    return error;
}

void SimulatedNESystem::stopTunnel(const std::string& id) {
    state_.update([&](Json& doc) {
        for (auto& j : proxiesOf(doc)) {
            if (text(j, "id") != id || id.empty()) continue;
            ProxyRecord r = proxyFrom(j);
            r.status = VPNStatus::disconnected;
            j = toJson(r);
            return true;
        }
        return false;
    });
}

std::variant<std::optional<FilterRecord>, Error> SimulatedNESystem::loadFilter() {
    if (auto e = begin(Operation::loadFilter)) return *e;
    auto doc = state_.read();
    if (!doc) return filterReadWriteFailed;
    return filterIn(*doc);
}

std::optional<Error> SimulatedNESystem::saveFilter(const FilterRecord& record) {
    if (auto e = begin(Operation::saveFilter)) return e;
    if (!record.provider) return filterError(filterConfigurationInvalid, "The filter configuration is invalid");
    if (!state_.update([&](Json& doc) {
            doc["filter"] = toJson(record);
            return true;
        })) {
        return filterReadWriteFailed;
    }
    return std::nullopt;
}

std::optional<Error> SimulatedNESystem::removeFilter() {
    if (auto e = begin(Operation::removeFilter)) return e;
    bool found = false;
    const bool written = state_.update([&](Json& doc) {
        auto it = doc.find("filter");
        if (it == doc.end() || !it->is_object()) return false;
        doc.erase(it);
        found = true;
        return true;
    });
    if (!written) return filterReadWriteFailed;
    if (!found) return filterError(filterConfigurationCannotBeRemoved, "The filter configuration cannot be removed");
    return std::nullopt;
}

// ---- TunnelProviderSession ----

VPNStatus TunnelProviderSession::status() const { return owner_.connectionStatus(); }

std::optional<Error> TunnelProviderSession::startTunnel() {
    auto error = system_->startTunnel(owner_.identifier());
    if (!error) const_cast<TransparentProxyManager&>(owner_).setStatus(VPNStatus::connected);
    return error;
}

void TunnelProviderSession::stopTunnel() {
    system_->stopTunnel(owner_.identifier());
    const_cast<TransparentProxyManager&>(owner_).setStatus(VPNStatus::disconnected);
}

// ---- TransparentProxyManager ----

TransparentProxyManager::TransparentProxyManager(std::shared_ptr<NESystem> system, dispatch::SerialQueue* queue,
                                                 ProxyRecord record)
    : system_(system), queue_(queue), record_(std::move(record)), session_(system, *this) {}

std::optional<TunnelProviderProtocol> TransparentProxyManager::protocolConfiguration() const {
    std::lock_guard lock(mutex_);
    return record_.protocol;
}
void TransparentProxyManager::setProtocolConfiguration(std::optional<TunnelProviderProtocol> protocol) {
    std::lock_guard lock(mutex_);
    record_.protocol = std::move(protocol);
}
std::string TransparentProxyManager::localizedDescription() const {
    std::lock_guard lock(mutex_);
    return record_.localizedDescription;
}
void TransparentProxyManager::setLocalizedDescription(std::string text) {
    std::lock_guard lock(mutex_);
    record_.localizedDescription = std::move(text);
}
bool TransparentProxyManager::isEnabled() const {
    std::lock_guard lock(mutex_);
    return record_.enabled;
}
void TransparentProxyManager::setEnabled(bool enabled) {
    std::lock_guard lock(mutex_);
    record_.enabled = enabled;
}
VPNStatus TransparentProxyManager::connectionStatus() const {
    std::lock_guard lock(mutex_);
    return record_.status;
}
void TransparentProxyManager::setStatus(VPNStatus status) {
    std::lock_guard lock(mutex_);
    record_.status = status;
}
std::string TransparentProxyManager::identifier() const {
    std::lock_guard lock(mutex_);
    return record_.id;
}

void TransparentProxyManager::saveToPreferences(Completion completion) {
    auto self = shared_from_this();
    queue_->async([self, completion = std::move(completion)] {
        ProxyRecord record;
        {
            std::lock_guard lock(self->mutex_);
            record = self->record_;
        }
        auto result = self->system_->saveProxy(record);
        if (auto* saved = std::get_if<ProxyRecord>(&result)) {
            std::lock_guard lock(self->mutex_);
            self->record_.id = saved->id;
            self->record_.status = saved->status;
        }
        if (completion)
            completion(std::holds_alternative<Error>(result) ? std::optional(std::get<Error>(result)) : std::nullopt);
    });
}

void TransparentProxyManager::loadFromPreferences(Completion completion) {
    auto self = shared_from_this();
    queue_->async([self, completion = std::move(completion)] {
        auto result = self->system_->loadProxy(self->identifier());
        if (auto* loaded = std::get_if<ProxyRecord>(&result)) {
            std::lock_guard lock(self->mutex_);
            self->record_ = *loaded;
        }
        if (completion)
            completion(std::holds_alternative<Error>(result) ? std::optional(std::get<Error>(result)) : std::nullopt);
    });
}

void TransparentProxyManager::removeFromPreferences(Completion completion) {
    auto self = shared_from_this();
    queue_->async([self, completion = std::move(completion)] {
        auto error = self->system_->removeProxy(self->identifier());
        if (!error) self->setStatus(VPNStatus::invalid);
        if (completion) completion(error);
    });
}

// ---- FilterManager ----

FilterManager::FilterManager(std::shared_ptr<NESystem> system, dispatch::SerialQueue* queue)
    : system_(std::move(system)), queue_(queue) {}

std::optional<FilterProviderConfiguration> FilterManager::providerConfiguration() const {
    std::lock_guard lock(mutex_);
    return record_.provider;
}
void FilterManager::setProviderConfiguration(std::optional<FilterProviderConfiguration> configuration) {
    std::lock_guard lock(mutex_);
    record_.provider = std::move(configuration);
}
std::string FilterManager::localizedDescription() const {
    std::lock_guard lock(mutex_);
    return record_.localizedDescription;
}
void FilterManager::setLocalizedDescription(std::string text) {
    std::lock_guard lock(mutex_);
    record_.localizedDescription = std::move(text);
}
bool FilterManager::isEnabled() const {
    std::lock_guard lock(mutex_);
    return record_.enabled;
}
void FilterManager::setEnabled(bool enabled) {
    std::lock_guard lock(mutex_);
    record_.enabled = enabled;
}

void FilterManager::loadFromPreferences(Completion completion) {
    auto self = shared_from_this();
    queue_->async([self, completion = std::move(completion)] {
        auto result = self->system_->loadFilter();
        std::optional<Error> error;
        if (auto* loaded = std::get_if<std::optional<FilterRecord>>(&result)) {
            std::lock_guard lock(self->mutex_);
            self->record_ = loaded->value_or(FilterRecord{});
        } else {
            error = std::get<Error>(result);
        }
        if (completion) completion(error);
    });
}

void FilterManager::saveToPreferences(Completion completion) {
    auto self = shared_from_this();
    queue_->async([self, completion = std::move(completion)] {
        FilterRecord record;
        {
            std::lock_guard lock(self->mutex_);
            record = self->record_;
        }
        auto error = self->system_->saveFilter(record);
        if (completion) completion(error);
    });
}

void FilterManager::removeFromPreferences(Completion completion) {
    auto self = shared_from_this();
    queue_->async([self, completion = std::move(completion)] {
        auto error = self->system_->removeFilter();
        if (!error) {
            std::lock_guard lock(self->mutex_);
            self->record_ = FilterRecord{};
        }
        if (completion) completion(error);
    });
}

// ---- NetworkExtensionPreferences ----

NetworkExtensionPreferences::NetworkExtensionPreferences(std::shared_ptr<NESystem> system)
    : system_(std::move(system)),
      proxyQueue_(std::make_unique<dispatch::SerialQueue>("com.velko.sim.ne-preferences.proxy")),
      filterQueue_(std::make_unique<dispatch::SerialQueue>("com.velko.sim.ne-preferences.filter")),
      filter_(std::shared_ptr<FilterManager>(new FilterManager(system_, filterQueue_.get()))) {}

NetworkExtensionPreferences::~NetworkExtensionPreferences() {
    // Held operations go on now. The queues' own destruction then runs what is due, and a
    // completion that starts another operation (on its own queue) still finds that queue.
    system_->close();
}

void NetworkExtensionPreferences::loadAllProxyManagers(LoadAllCompletion completion) {
    auto system = system_;
    auto* queue = proxyQueue_.get();
    proxyQueue_->async([system, queue, completion = std::move(completion)] {
        auto result = system->loadProxies();
        if (auto* error = std::get_if<Error>(&result)) {
            if (completion) completion(std::nullopt, *error);
            return;
        }
        Managers managers;
        for (auto& record : std::get<std::vector<ProxyRecord>>(result)) {
            managers.push_back(
                std::shared_ptr<TransparentProxyManager>(new TransparentProxyManager(system, queue, record)));
        }
        if (completion) completion(std::move(managers), std::nullopt);
    });
}

std::shared_ptr<TransparentProxyManager> NetworkExtensionPreferences::newProxyManager() {
    return std::shared_ptr<TransparentProxyManager>(
        new TransparentProxyManager(system_, proxyQueue_.get(), ProxyRecord{}));
}

std::shared_ptr<FilterManager> NetworkExtensionPreferences::sharedFilterManager() { return filter_; }

}  // namespace velko::platform::neconfig
