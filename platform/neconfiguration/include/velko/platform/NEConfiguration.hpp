#pragma once
// Network-extension preferences stand-in: the transparent-proxy managers and the content-filter
// manager through which an application saves, loads, enables and removes its configurations,
// and the simulated operating system that keeps them.
//
// The framework side (NetworkExtensionPreferences, TransparentProxyManager, FilterManager)
// runs every preferences operation asynchronously and calls its completion on a queue of the
// framework's own (one for proxy managers, one for the filter manager), never on the caller's
// thread. The system side (SimulatedNESystem) keeps the saved configurations in a state file of
// the simulated operating system, so that they are there after a restart and another process
// sees them. Its rules follow the framework's: a configuration without a protocol or provider
// configuration is invalid; a saved manager whose configuration was removed meanwhile is stale;
// removing what is not saved fails; a tunnel starts only on an enabled configuration; disabling or
// removing a configuration stops its tunnel.
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <variant>
#include <string>
#include <vector>

#include "velko/platform/Dispatch.hpp"
#include "velko/platform/SimulatedStateFile.hpp"

namespace velko::platform::neconfig {

struct Error {
    std::string domain;
    long code = 0;
    std::string localizedDescription;
    bool operator==(const Error&) const = default;
};
using Completion = std::function<void(std::optional<Error>)>;

inline constexpr const char* vpnErrorDomain = "NEVPNErrorDomain";
inline constexpr const char* filterErrorDomain = "NEFilterErrorDomain";

enum class VPNStatus : int {
    invalid = 0,
    disconnected = 1,
    connecting = 2,
    connected = 3,
    reasserting = 4,
    disconnecting = 5
};

struct TunnelProviderProtocol {
    std::string providerBundleIdentifier;
    std::string serverAddress;
    bool operator==(const TunnelProviderProtocol&) const = default;
};

struct FilterProviderConfiguration {
    bool filterSockets = false;
    bool filterPackets = false;
    std::string organization;
    std::optional<std::string> providerBundleIdentifier;
    bool operator==(const FilterProviderConfiguration&) const = default;
};

// What the system keeps for one transparent-proxy configuration.
struct ProxyRecord {
    std::string id;  // assigned by the system on the first save
    std::string localizedDescription;
    bool enabled = false;
    std::optional<TunnelProviderProtocol> protocol;
    VPNStatus status = VPNStatus::disconnected;
    bool operator==(const ProxyRecord&) const = default;
};

// What the system keeps for the application's content filter.
struct FilterRecord {
    std::string localizedDescription;
    bool enabled = false;
    std::optional<FilterProviderConfiguration> provider;
    bool operator==(const FilterRecord&) const = default;
};

// ---- the operating system's side ----

// What the framework asks of the system that keeps the configurations. Calls may block (a
// privileged system may ask the person first); the framework makes them on its own queues.
class NESystem {
public:
    virtual ~NESystem() = default;
    virtual std::variant<std::vector<ProxyRecord>, Error> loadProxies() = 0;
    virtual std::variant<ProxyRecord, Error> saveProxy(const ProxyRecord& record) = 0;
    virtual std::variant<ProxyRecord, Error> loadProxy(const std::string& id) = 0;
    virtual std::optional<Error> removeProxy(const std::string& id) = 0;
    virtual std::optional<Error> startTunnel(const std::string& id) = 0;
    virtual void stopTunnel(const std::string& id) = 0;
    virtual std::variant<std::optional<FilterRecord>, Error> loadFilter() = 0;
    virtual std::optional<Error> saveFilter(const FilterRecord& record) = 0;
    virtual std::optional<Error> removeFilter() = 0;
    // Releases every operation that waits, for good (used when the framework goes away).
    virtual void close() {}
};

// The record documents of the state file, also the wire form of the privileged service.
json::Json toJson(const ProxyRecord& record);
json::Json toJson(const FilterRecord& record);
ProxyRecord proxyFrom(const json::Json& document);
FilterRecord filterFrom(const json::Json& document);

// ---- the simulated operating system ----

// Keeps the configurations in one state file with the framework's rules; the privileged
// service keeps the real, root-owned store with the same rules and format.
class SimulatedNESystem final : public NESystem {
public:
    enum class Operation {
        loadProxies,
        saveProxy,
        loadProxy,
        removeProxy,
        startTunnel,
        loadFilter,
        saveFilter,
        removeFilter
    };

    static constexpr const char* defaultStatePath = "/var/lib/velko/simulated-os/ne-preferences.json";

    explicit SimulatedNESystem(std::string statePath = defaultStatePath);
    ~SimulatedNESystem() override;  // releases held operations

    std::variant<std::vector<ProxyRecord>, Error> loadProxies() override;
    std::variant<ProxyRecord, Error> saveProxy(const ProxyRecord& record) override;
    std::variant<ProxyRecord, Error> loadProxy(const std::string& id) override;
    std::optional<Error> removeProxy(const std::string& id) override;
    std::optional<Error> startTunnel(const std::string& id) override;
    void stopTunnel(const std::string& id) override;
    std::variant<std::optional<FilterRecord>, Error> loadFilter() override;
    std::optional<Error> saveFilter(const FilterRecord& record) override;
    std::optional<Error> removeFilter() override;

    // Test controls: the next call of `op` fails with `error` (or the one after `passing` more
    // calls of it have succeeded); calls of `op` wait until released.
    void failNext(Operation op, Error error, int passing = 0);
    void hold(Operation op);
    void release(Operation op);
    // How many calls of `op` have begun.
    int calls(Operation op) const;
    // What is saved now, for tests and tools: no scripted failure or hold applies.
    std::vector<ProxyRecord> savedProxies() const;
    std::optional<FilterRecord> savedFilter() const;
    // Releases every held operation for good (used when the framework goes away).
    void close() override;

private:
    std::optional<Error> begin(Operation op);
    simos::StateFile state_;
    mutable std::mutex mutex_;
    std::condition_variable released_;
    struct ScriptedFailure {
        Error error;
        int passing = 0;  // calls that succeed before it
    };
    std::map<Operation, ScriptedFailure> failures_;
    std::set<Operation> held_;
    std::map<Operation, int> calls_;
    bool closing_ = false;
};

// ---- the framework ----

class NetworkExtensionPreferences;

class TunnelProviderSession {
public:
    VPNStatus status() const;
    // Starts the tunnel of the saved configuration (no options).
    std::optional<Error> startTunnel();
    void stopTunnel();

private:
    friend class TransparentProxyManager;
    TunnelProviderSession(std::shared_ptr<NESystem> system, const class TransparentProxyManager& owner)
        : system_(std::move(system)), owner_(owner) {}
    std::shared_ptr<NESystem> system_;
    const TransparentProxyManager& owner_;
};

// One transparent-proxy configuration as the application edits it. Setters change only this
// object; saveToPreferences() hands it to the system. Thread-safe.
class TransparentProxyManager : public std::enable_shared_from_this<TransparentProxyManager> {
public:
    std::optional<TunnelProviderProtocol> protocolConfiguration() const;
    void setProtocolConfiguration(std::optional<TunnelProviderProtocol> protocol);
    std::string localizedDescription() const;
    void setLocalizedDescription(std::string text);
    bool isEnabled() const;
    void setEnabled(bool enabled);
    // The connection's status as last loaded or changed through the session.
    VPNStatus connectionStatus() const;
    // The connection: for a transparent proxy always a tunnel provider session.
    TunnelProviderSession* connection() { return &session_; }

    void saveToPreferences(Completion completion);
    void loadFromPreferences(Completion completion);
    void removeFromPreferences(Completion completion);

    // The system's identifier, empty until saved.
    std::string identifier() const;

private:
    friend class NetworkExtensionPreferences;
    friend class TunnelProviderSession;
    TransparentProxyManager(std::shared_ptr<NESystem> system, dispatch::SerialQueue* queue, ProxyRecord record);
    void setStatus(VPNStatus status);

    std::shared_ptr<NESystem> system_;
    dispatch::SerialQueue* queue_;  // the preferences object's; it outlives the managers' operations
    mutable std::mutex mutex_;
    ProxyRecord record_;
    TunnelProviderSession session_;
};

// The application's one content-filter configuration. Thread-safe.
class FilterManager : public std::enable_shared_from_this<FilterManager> {
public:
    std::optional<FilterProviderConfiguration> providerConfiguration() const;
    void setProviderConfiguration(std::optional<FilterProviderConfiguration> configuration);
    std::string localizedDescription() const;
    void setLocalizedDescription(std::string text);
    bool isEnabled() const;
    void setEnabled(bool enabled);

    void loadFromPreferences(Completion completion);
    void saveToPreferences(Completion completion);
    void removeFromPreferences(Completion completion);

private:
    friend class NetworkExtensionPreferences;
    FilterManager(std::shared_ptr<NESystem> system, dispatch::SerialQueue* queue);

    std::shared_ptr<NESystem> system_;
    dispatch::SerialQueue* queue_;
    mutable std::mutex mutex_;
    FilterRecord record_;
};

// The framework's entry for one application: its transparent-proxy managers and its shared
// filter manager, over one simulated system.
class NetworkExtensionPreferences {
public:
    using Managers = std::vector<std::shared_ptr<TransparentProxyManager>>;
    using LoadAllCompletion = std::function<void(std::optional<Managers>, std::optional<Error>)>;

    // Lives as long as any operation of its managers may still run (the application keeps it
    // for the whole process). Destroying it releases held operations and runs what is due, with
    // the operations those completions start, before it returns.
    explicit NetworkExtensionPreferences(std::shared_ptr<NESystem> system);
    ~NetworkExtensionPreferences();

    // Every saved transparent-proxy configuration of the application, as new manager objects.
    void loadAllProxyManagers(LoadAllCompletion completion);
    // A manager that is not saved yet.
    std::shared_ptr<TransparentProxyManager> newProxyManager();
    // The same object on every call.
    std::shared_ptr<FilterManager> sharedFilterManager();

    NESystem& system() { return *system_; }

private:
    std::shared_ptr<NESystem> system_;
    // Destroyed (and so drained) filter first, then proxy; completions start operations only on
    // their own queue.
    std::unique_ptr<dispatch::SerialQueue> proxyQueue_;
    std::unique_ptr<dispatch::SerialQueue> filterQueue_;
    std::shared_ptr<FilterManager> filter_;
};

}  // namespace velko::platform::neconfig
