#pragma once
// The network extension's one writer on the daemon event socket: connects lazily (at most one
// attempt every 2 seconds), checks that the peer is the daemon's user before sending the shared
// secret, and writes one length-framed record per call from the caller's thread. Never reads,
// keeps no queue: a record that cannot be written within 50 ms is dropped with the connection.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "velko/platform/Clock.hpp"
#include "velko/platform/Log.hpp"

namespace velko::network {

class NESocketClient {
public:
    struct Options {
        std::string socketPathFile = "/etc/velko/es-socket-path";
        std::string secretFile = "/etc/velko/es-auth-secret";
        std::string defaultSocketPath = "/var/lib/velko/es-events.sock";
        // The user the daemon runs as; a peer of any other user never receives the secret.
        uid_t requiredPeerUid = 0;
        std::chrono::milliseconds writeDeadline{50};
        const velko::platform::clock::Clock* clock = &velko::platform::clock::systemClock();
    };

    // The longest socket path the address takes (one byte stays for the terminating zero).
    static constexpr std::size_t kMaxPathBytes = 103;

    NESocketClient();
    explicit NESocketClient(Options options);
    ~NESocketClient();
    NESocketClient(const NESocketClient&) = delete;
    NESocketClient& operator=(const NESocketClient&) = delete;

    // Guards the descriptor, the socket path and the last attempt; held around connectLocked().
    std::mutex& lock() { return lock_; }
    // The caller holds lock(). At most one connection attempt.
    void connectLocked();
    // Connects when needed and writes one frame; true only when every byte was written.
    bool sendRaw(std::string_view payload);

    bool isConnected();
    std::string socketPath();

    // The auth frame's payload for a secret: {"type":"auth","secret":...}.
    static std::string authPayload(std::string_view secret);
    // Trimmed UTF-8 text of a file, or nothing when it cannot be read or is not UTF-8.
    static std::optional<std::string> readTrimmed(const std::string& path);

private:
    bool sendAuthHandshake();
    bool peerIsTrusted(int fd);
    void dropConnection(int usedFd);

    Options options_;
    velko::platform::log::Logger log_;
    std::mutex lock_;
    std::mutex writeLock_;  // one frame at a time, across its write and the drop step
    std::string socketPath_;
    int fd_ = -1;
    std::optional<double> lastConnectAttempt_;  // uptime seconds; none: the distant past
};

}  // namespace velko::network
