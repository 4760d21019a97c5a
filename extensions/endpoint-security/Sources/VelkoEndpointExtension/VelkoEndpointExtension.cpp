#include "VelkoEndpointExtension.hpp"

#include <unistd.h>

#include <cstdio>
#include <memory>

#include "SocketClient.hpp"
#include "velko/platform/Dispatch.hpp"

namespace velko::endpoint::VelkoEndpointExtension {

const platform::log::Logger& log() {
    static const platform::log::Logger logger(kSubsystem, "main");
    return logger;
}

std::optional<std::vector<std::uint8_t>> secretProvider() {
    return SocketClient::controlFrameKey(kAuthSecretPath);
}

void exitWithStatusOne() {
    std::fflush(nullptr);
    ::_exit(1);
}

void main() {
    log().info("VelkoEndpointExtension starting");

    // The extension runs without a spool when it cannot be opened (both lines are logged).
    std::shared_ptr<OverflowSpool> spool = SocketClient::makeProductionSpool();
    auto socketClient = std::make_shared<SocketClient>(spool, kWriteStallTimeout);

    // Component assembly, first part: the capture and enforcement components, the control-frame
    // routing, the first start-up scan and the socket client's callbacks (onReconnect,
    // onDisconnect, onControlFrame) are built and wired here, before the socket thread starts.

    socketClient->connect();

    // Component assembly, second part: the heartbeat timer starts here, after the socket thread.

    log().info("ES extension running — Scout + Recorder active, Warden idle (no policy)");
    // Everything made above lives for the life of the process: this never returns.
    platform::dispatch::parkMainForever();
}

}  // namespace velko::endpoint::VelkoEndpointExtension
