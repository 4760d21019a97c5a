#pragma once
// The two system extensions by bundle identifier, and the versions this build ships.
#include <map>
#include <string>
#include <vector>

#include "velko/platform/SystemExtensions.hpp"

namespace velko::agent {

struct VelkoExtensionIDs {
    static inline const std::string endpointSecurity = "com.velko.security.extension";
    static inline const std::string networkExtension = "com.velko.security.ne-extension";
    // Uninstall order: the network extension first.
    static inline const std::vector<std::string> deactivationOrder = {networkExtension, endpointSecurity};

    static constexpr const char* bundleVersion = "1";
    static constexpr const char* bundleShortVersion = "1.0";
    // What the application bundle carries, for the simulated extension manager.
    static std::map<std::string, platform::sysext::ExtensionProperties> bundled() {
        return {{endpointSecurity, {endpointSecurity, bundleVersion, bundleShortVersion}},
                {networkExtension, {networkExtension, bundleVersion, bundleShortVersion}}};
    }
};

}  // namespace velko::agent
