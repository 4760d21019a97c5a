#pragma once
// The endpoint extension's entry namespace: start-up, the process-wide "main" log, the secret
// provider that every control-frame consumer shares, and the one way the process ends.
#include <cstdint>
#include <optional>
#include <vector>

#include "velko/platform/Log.hpp"

namespace velko::endpoint::VelkoEndpointExtension {

inline constexpr const char* kSubsystem = "com.velko.security.extension";
inline constexpr const char* kAuthSecretPath = "/etc/velko/es-auth-secret";
inline constexpr double kWriteStallTimeout = 5.0;

// Subsystem "com.velko.security.extension", category "main"; made on first use.
const platform::log::Logger& log();

// The key of the control envelopes: the trimmed secret file, read afresh at every call.
std::optional<std::vector<std::uint8_t>> secretProvider();

// Ends the process with status 1 at once, without running static destructors under live
// threads; the system restarts the extension.
[[noreturn]] void exitWithStatusOne();

// Start-up; never returns.
[[noreturn]] void main();

}  // namespace velko::endpoint::VelkoEndpointExtension
