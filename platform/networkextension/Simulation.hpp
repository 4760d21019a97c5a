#pragma once
#include <memory>

#include "velko/platform/Json.hpp"
#include "velko/platform/NetworkExtension.hpp"

namespace velko::platform::ne {

// Produces the simulated system's flows for the started providers (see Simulation.cpp).
void runSimulation(const json::Json& config, std::shared_ptr<FilterDataProvider> filter,
                   std::shared_ptr<TransparentProxyProvider> proxy);

// Identity of the process on the other end of an accepted loopback TCP connection.
struct PeerProcess {
    pid_t pid = 0;
    std::int32_t pidVersion = 0;  // the process's start time in clock ticks since boot
};
std::optional<PeerProcess> peerProcessOf(int acceptedFd);

// Copies a declined flow to its direct destination and back until both directions end.
void connectDirectly(const std::shared_ptr<AppProxyTCPFlow>& flow, const std::string& hostPort);

}  // namespace velko::platform::ne
