#pragma once
// The saved network-extension configurations as the real backend follows them: the store the
// privileged system service writes for the application (/var/lib/velko/network-configurations/
// configurations.json) is this platform's configuration store; where a root-owned
// /etc/velko/simulated-os names the simulation, the simulated preferences' state file instead.
// The extension runs as root and takes kernel rules from it, so only a store of root's alone
// counts (see RootFile.hpp); anything else reads as nothing configured, with the reason.
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "velko/platform/Json.hpp"

namespace velko::platform::ne::linuxnet {

// What the saved configurations ask of the providers.
struct WantedProviders {
    bool filter = false;  // the content filter's configuration is saved, enabled and filters sockets
    bool proxy = false;   // a transparent-proxy configuration is saved, enabled and its tunnel started
    bool operator==(const WantedProviders&) const = default;
};

inline constexpr const char* kServiceStorePath = "/var/lib/velko/network-configurations/configurations.json";
inline constexpr const char* kSimulatedStorePath = "/var/lib/velko/simulated-os/ne-preferences.json";
inline constexpr const char* kSimulationFile = "/etc/velko/simulated-os";

// The store to follow: the simulated one only when `simulationFile` is a file of `owner`'s alone.
std::string chosenStorePath(const std::string& simulationFile = kSimulationFile, uid_t owner = 0);

// The providers a store document asks for (a document of the preferences layer's state file).
WantedProviders wantedBy(const json::Json& document);

struct StoreReading {
    WantedProviders wanted;
    // Whether a configuration is saved at all (a provider that is not wanted stops as removed or as
    // disabled).
    bool filterSaved = false;
    bool proxySaved = false;
    std::optional<std::string> refused;  // why the store did not count, when it did not
    // The store could not be read for a shortage of this process or the system (see RootFile.hpp):
    // the reading says nothing of the configurations, and the follower keeps the last one.
    bool transient = false;
    bool operator==(const StoreReading&) const = default;
};

// Reads the store at `path`: absent, refused or unreadable reads as nothing wanted.
StoreReading readStore(const std::string& path, uid_t owner = 0);

// Follows the store: calls `changed` with the first reading and then with every reading that
// differs from the one before, on a thread of its own, until destroyed. Changes are seen through
// inotify on the store's folder, with a re-read every `recheck` as a safety net (the folder may
// not exist yet, or be replaced). A transient reading is never passed on: the last reading stays
// in force and the store is read again shortly.
class StoreFollower {
public:
    StoreFollower(std::string path, std::function<void(const StoreReading&)> changed,
                  std::chrono::milliseconds recheck = std::chrono::seconds(2), uid_t owner = 0);
    ~StoreFollower();
    StoreFollower(const StoreFollower&) = delete;
    StoreFollower& operator=(const StoreFollower&) = delete;

    struct Engine;

private:
    std::shared_ptr<Engine> engine_;
};

}  // namespace velko::platform::ne::linuxnet
