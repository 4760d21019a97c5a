#pragma once
// Where the providers find the system's files, ports and clocks. The defaults are the system's
// own; tests and the simulated system change them.
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "NEDiag.hpp"
#include "NERelayClient.hpp"
#include "NESocketClient.hpp"
#include "velko/platform/Clock.hpp"

namespace velko::network {

struct NEEnvironment {
    NESocketClient::Options socket;
    NERelayClient::Options relay;
    std::string daemonPidPath = "/etc/velko/daemon.pid";
    std::string diagPath = neDiagPath();
    std::chrono::nanoseconds heartbeatFirst = std::chrono::seconds(2);
    std::chrono::nanoseconds heartbeatInterval = std::chrono::seconds(10);
    // The executable path of a process, or nothing.
    std::function<std::optional<std::string>(pid_t)> processPath;
    const velko::platform::clock::Clock* clock = &velko::platform::clock::systemClock();

    // The system's environment with the providers' timers compressed by timeScale (0 < s <= 1).
    static NEEnvironment system(double timeScale = 1.0);
};

// /proc/<pid>/exe, without a " (deleted)" suffix.
std::optional<std::string> executablePathOf(pid_t pid);

}  // namespace velko::network
