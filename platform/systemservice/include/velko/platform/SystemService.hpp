#pragma once
// The privileged system service on the system bus: its names, the polkit actions it checks, and
// a client for its calls.
//
// Every method takes one text (an identifier, or a JSON record) and answers (s domain, x code,
// s description, s payload): an empty domain is success and `payload` is a JSON document; any
// other domain is the framework's error the call ends with. A call that polkit refuses ends with
// the bus error "org.freedesktop.DBus.Error.AccessDenied"; one that polkit would have to ask the
// person about, made without the interactive flag, with
// "org.freedesktop.DBus.Error.InteractiveAuthorizationRequired".
#include <chrono>
#include <string>
#include <variant>

#include "velko/platform/Json.hpp"

namespace velko::platform::systemservice {

inline constexpr const char* busName = "com.velko.security.SystemService";
inline constexpr const char* objectPath = "/com/velko/security/SystemService";
inline constexpr const char* interfaceName = "com.velko.security.SystemService1";

namespace method {
inline constexpr const char* extensionState = "ExtensionState";
inline constexpr const char* activateExtension = "ActivateExtension";
inline constexpr const char* deactivateExtension = "DeactivateExtension";
inline constexpr const char* loadProxies = "LoadProxies";
inline constexpr const char* saveProxy = "SaveProxy";
inline constexpr const char* loadProxy = "LoadProxy";
inline constexpr const char* removeProxy = "RemoveProxy";
inline constexpr const char* startTunnel = "StartTunnel";
inline constexpr const char* stopTunnel = "StopTunnel";
inline constexpr const char* loadFilter = "LoadFilter";
inline constexpr const char* saveFilter = "SaveFilter";
inline constexpr const char* removeFilter = "RemoveFilter";
}  // namespace method

namespace action {
inline constexpr const char* activateExtension = "com.velko.security.extension.activate";
inline constexpr const char* deactivateExtension = "com.velko.security.extension.deactivate";
inline constexpr const char* saveConfiguration = "com.velko.security.network-configuration.save";
inline constexpr const char* removeConfiguration = "com.velko.security.network-configuration.remove";
inline constexpr const char* readConfiguration = "com.velko.security.network-configuration.read";
}  // namespace action

struct Reply {
    std::string domain;  // empty: success
    long code = 0;
    std::string description;
    json::Json payload;
    bool ok() const { return domain.empty(); }
};

struct CallError {
    enum class Kind {
        needsInteraction,  // polkit would ask the person: call again with interaction allowed
        refused,           // not authorised
        unavailable        // the service or the bus did not answer
    };
    Kind kind;
    std::string message;
};

using Result = std::variant<Reply, CallError>;

// One call per connection, so a client object is safe on any thread.
class Client {
public:
    // `busAddress` empty: the system bus.
    explicit Client(std::string busAddress = "") : address_(std::move(busAddress)) {}
    Result call(const char* method, const std::string& argument, bool interactive,
                std::chrono::milliseconds timeout) const;

    static constexpr std::chrono::milliseconds defaultTimeout{std::chrono::seconds(120)};
    // A call with interaction allowed waits while the person answers the authentication agent.
    static constexpr std::chrono::milliseconds interactiveTimeout{std::chrono::minutes(15)};

private:
    std::string address_;
};

}  // namespace velko::platform::systemservice
