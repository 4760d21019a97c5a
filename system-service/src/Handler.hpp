#pragma once
// What the privileged service does for one call, apart from the bus: who must be authorised for
// it, what is checked, and what it changes. The service is root and every caller is a stranger:
// each call is authorised with polkit for the calling process before anything changes, units
// come only from the fixed table below, records are validated and rebuilt before they are stored.
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "velko/platform/NEConfiguration.hpp"
#include "velko/platform/SimulatedStateFile.hpp"
#include "velko/platform/SystemService.hpp"

namespace velko::systemservice {

namespace json = platform::json;

enum class Decision { authorised, needsInteraction, refused };

class Authority {
public:
    virtual ~Authority() = default;
    // Whether the process behind the bus name `sender` may do `action`; `interactive`: polkit
    // may ask the person (the caller allowed it).
    virtual Decision check(const std::string& sender, const std::string& action,
                           const std::map<std::string, std::string>& details, bool interactive) = 0;
    // Whether `sender` is still on the bus (a caller that is gone gets nothing done).
    virtual bool connected(const std::string& sender) = 0;
};

class Units {
public:
    virtual ~Units() = default;
    struct State {
        std::string loadState;      // "loaded", "not-found", ...
        std::string activeState;    // "active", "inactive", "failed", ...
        std::string unitFileState;  // "enabled", "disabled", ...
    };
    // Errors are texts for the person.
    virtual std::variant<State, std::string> state(const std::string& unit) = 0;
    virtual std::optional<std::string> enable(const std::string& unit) = 0;   // and reload
    virtual std::optional<std::string> disable(const std::string& unit) = 0;  // and reload
    virtual std::optional<std::string> start(const std::string& unit) = 0;    // waits for the job
    virtual std::optional<std::string> tryRestart(const std::string& unit) = 0;
    virtual std::optional<std::string> stop(const std::string& unit) = 0;
};

struct Call {
    std::string sender;  // the caller's unique bus name, from the bus
    std::string method;
    std::string argument;
    bool interactive = false;
};

struct Outcome {
    enum class Kind { reply, needsInteraction, refused, unknownMethod };
    Kind kind = Kind::reply;
    platform::systemservice::Reply reply;
    std::string message;  // for the bus errors
};

// The unit of each extension the service manages, by bundle identifier.
const std::map<std::string, std::string>& extensionUnits();

// Checks a record from a caller: the reason it is refused, or the record as it will be stored.
std::variant<platform::neconfig::ProxyRecord, std::string> validProxy(const std::string& text);
std::variant<platform::neconfig::FilterRecord, std::string> validFilter(const std::string& text);

class Handler {
public:
    static constexpr const char* defaultStorePath = "/var/lib/velko/network-configurations/configurations.json";
    static constexpr const char* defaultExtensionsPath = "/var/lib/velko/system-extensions/installed.json";

    Handler(Authority& authority, Units& units, std::string storePath = defaultStorePath,
            std::string extensionsPath = defaultExtensionsPath);

    // Safe on any thread; changes run one at a time.
    Outcome handle(const Call& call);

private:
    // Nothing when authorised; otherwise the refusal to send.
    std::optional<Outcome> authorise(const Call& call, const std::string& action,
                                     const std::map<std::string, std::string>& details = {});
    Outcome extensionState(const Call& call);
    Outcome activateExtension(const Call& call);
    Outcome deactivateExtension(const Call& call);
    Outcome configuration(const Call& call);

    Authority& authority_;
    Units& units_;
    platform::neconfig::SimulatedNESystem store_;
    platform::simos::StateFile extensions_;
    std::mutex work_;
};

}  // namespace velko::systemservice
