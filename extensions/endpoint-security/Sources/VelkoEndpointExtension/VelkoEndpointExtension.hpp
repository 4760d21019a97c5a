#pragma once
// The endpoint extension's entry namespace: start-up, the process-wide "main" log, the secret
// provider that every control-frame consumer shares, and the one way the process ends.
#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "velko/platform/Log.hpp"

namespace velko::endpoint {
class SocketClient;
class Recorder;
class ProcessTracker;
class Warden;
class KernelPolicyEngine;
class NoiseMuter;
class ExecWarden;
class ExecPolicyEngine;
}  // namespace velko::endpoint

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

inline constexpr const char* kHeartbeatQueueLabel = "com.velko.security.extension.heartbeat";
inline constexpr std::chrono::seconds kHeartbeatInterval{10};

// What one heartbeat tick reads and drives.
struct HeartbeatComponents {
    SocketClient& socketClient;
    Recorder& recorder;
    ProcessTracker& processTracker;
    Warden& warden;
    KernelPolicyEngine& engine;  // the file guard's engine
    NoiseMuter& noiseMuter;
    ExecWarden& execWarden;
    ExecPolicyEngine& execEngine;
};

// One tick: the periodic duties, the record left in the pending-heartbeat slot, the log line and
// the memory limit. Runs on the heartbeat queue only.
void emitHeartbeat(const HeartbeatComponents& components);
// The heartbeat queue and its timer (first after 10 s, then every 10 s), kept for the process.
void startHeartbeatTimer(const HeartbeatComponents& components);

}  // namespace velko::endpoint::VelkoEndpointExtension
