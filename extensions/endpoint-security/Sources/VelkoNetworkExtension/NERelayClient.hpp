#pragma once
// Carries an intercepted flow to the daemon's loopback relay port: a length-framed JSON handshake
// first, then the flow's bytes both ways until either side ends. A flow that lends its socket is
// relayed by one thread between the two descriptors; any other through the flow's reads and
// writes and a stream channel.
#include <poll.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "velko/platform/Clock.hpp"
#include "velko/platform/Log.hpp"
#include "velko/platform/NetworkExtension.hpp"

namespace velko::network {

struct RelayHandshake {
    // The JSON body, keys sorted, no white space; "pid_version" only when it is not 0.
    static std::optional<std::string> body(const std::string& host, std::uint16_t port, std::int32_t pid,
                                           std::int32_t pidVersion);
    // The body behind its 4-byte big-endian length.
    static std::optional<std::string> frame(const std::string& host, std::uint16_t port, std::int32_t pid,
                                            std::int32_t pidVersion);
};

// Non-blocking, time-limited connects to a loopback TCP port.
struct DaemonProbe {
    // A connected, blocking socket, or nothing.
    static std::optional<int> connect(std::uint16_t port, int timeoutMs);
    static bool waitForConnect(int fd, int timeoutMs);
    static int pollUntilReady(pollfd& pfd, int timeoutMs);
};

class NERelayClient {
public:
    enum class RelayResult { completed, failed };

    struct Options {
        std::uint16_t daemonPort = 9091;
        // The user the daemon runs as: a connection accepted by any other user's listener is not
        // the daemon's, and gets no handshake.
        uid_t requiredListenerUid = 0;
        std::string procRoot = "/proc";
        const velko::platform::clock::Clock* clock = &velko::platform::clock::systemClock();
        // Where the flow is a socket too, the relay copies through buffers of its own; true moves
        // the bytes with splice through a pipe instead (falling back to copying where the kernel
        // cannot). Copying measured faster on loopback, where the receiver copies either way.
        bool spliceSockets = false;
        // A relay whose daemon has read none of the flow's bytes this long after they were sent
        // ends as failed, and the daemon counts as down for `downAfterStall`.
        std::chrono::milliseconds stallTimeout{std::chrono::seconds(3)};
        std::chrono::milliseconds downAfterStall{std::chrono::seconds(10)};
    };

    NERelayClient();
    explicit NERelayClient(Options options);

    // Whether the relay port accepts connections (accepted by the daemon's user), from a cache
    // at most 2 seconds old.
    bool canConnect();

    // Relays one opened flow; calls completion exactly once.
    void relay(std::shared_ptr<velko::platform::ne::AppProxyTCPFlow> flow, const std::string& host, std::uint16_t port,
               std::int32_t pid, std::int32_t pidVersion, std::function<void(RelayResult)> completion);

    static bool sendHandshakeBSD(int fd, const std::string& host, std::uint16_t port, std::int32_t pid,
                                 std::int32_t pidVersion);

    std::uint16_t daemonPort() const { return options_.daemonPort; }
    // The user of the listener that last took a connection on the relay port when it was not the
    // daemon's user (another program holds the port); nothing since the daemon's took one.
    std::optional<uid_t> foreignListener() const;

private:
    // Whether the accepting side of the connected relay socket belongs to the daemon's user.
    bool connectionTrusted(int fd);
    void markStale();

    Options options_;
    velko::platform::log::Logger log_;
    std::mutex reachLock_;
    std::optional<double> lastReachCheck_;  // uptime seconds; none: the distant past
    bool lastReachable_ = false;
    std::optional<double> downUntil_;  // uptime seconds: until then the daemon counts as down
    // Set by a relay that stalled (from its own thread, possibly after this client is gone).
    std::shared_ptr<std::atomic<bool>> stallSeen_ = std::make_shared<std::atomic<bool>>(false);
    std::atomic<std::int64_t> foreignListener_{-1};
};

}  // namespace velko::network
