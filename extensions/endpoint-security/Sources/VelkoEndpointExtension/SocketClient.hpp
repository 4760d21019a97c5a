#pragma once
// The endpoint extension's one connection to the local daemon. It owns the event ring that the
// event producers push encoded records into and the optional on-disk overflow spool. On a thread
// of its own it connects to the daemon's Unix-domain socket, checks that the peer runs as the
// expected user, introduces itself with an auth frame, writes every frame with a 4-byte
// big-endian length prefix, replays the spool before the ring, interleaves the latest heartbeat,
// hands inbound control frames to the router and reconnects every 2 seconds while the daemon is
// away. Every frame it has to give up is counted.
#include <sys/types.h>
#include <sys/uio.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "Buffer.hpp"
#include "ControlFrameReader.hpp"
#include "OverflowSpool.hpp"
#include "velko/platform/Clock.hpp"
#include "velko/platform/Log.hpp"

namespace velko::endpoint {

// A JSON string literal of `text` for hand-built JSON: quotation mark and reverse solidus are
// escaped, line feed, carriage return and tab get their short escapes, other control characters
// below U+0020 become \u00XX (lower-case hex); everything else, the solidus included, is kept.
// Bytes that are not valid UTF-8 become U+FFFD, so the result is always valid JSON.
std::string jsonQuoted(std::string_view text);

// The file's UTF-8 text with Unicode white space and newlines trimmed at both ends; nothing when
// the file cannot be read, is not UTF-8 or is blank.
std::optional<std::string> readTrimmedTextFile(const std::string& path);

// Where the client looks for its configuration and whom it accepts as the daemon. The
// defaults are the system's; tests point them at their own files.
struct SocketClientSettings {
    std::string socketConfigPath = "/etc/velko/es-socket-path";
    std::string authSecretPath = "/etc/velko/es-auth-secret";
    // The daemon runs as root: a peer of any other user never sees the secret.
    uid_t requiredPeerUid = 0;
    // Longest wait for one connect to complete.
    double connectTimeout = 1.0;
    // The system uptime clock; the system clock when null.
    const platform::clock::Clock* clock = nullptr;
};

class SocketClient : public std::enable_shared_from_this<SocketClient> {
public:
    using Bytes = std::vector<std::uint8_t>;

    // The heartbeat's delivery_loss object.
    struct DeliveryLoss {
        std::int64_t ringDropped = 0;          // frames the ring overwrote, since start
        std::int64_t spoolRefused = 0;         // frames lost because the spool refused them
        std::int64_t spoolFailed = 0;          // frames lost for want of a usable spool
        std::int64_t spoolDiscardedBytes = 0;  // bytes the spool discarded or abandoned
        bool operator==(const DeliveryLoss&) const = default;
    };

    using Settings = SocketClientSettings;

    static constexpr std::int64_t kRingCapacity = 20'000;
    static constexpr std::int64_t kMaxFrame = 1'048'576;
    static constexpr std::size_t kMaxSocketPathBytes = 104;  // path plus its terminating zero
    static constexpr double kReconnectInterval = 2.0;
    static constexpr double kDrainInterval = 0.1;
    static constexpr double kSpillInterval = 0.2;
    static constexpr std::int64_t kSpoolBytesPerCycle = 4'194'304;
    static constexpr std::int64_t kSpoolReadBytes = 1'048'576;
    static constexpr double kSpillRetryInterval = 5.0;
    static constexpr std::int64_t kInboundBytesPerCall = 4'194'304;
    static constexpr std::size_t kReceiveBufferBytes = 16'384;
    static constexpr std::int64_t kHeartbeatCheckEvery = 256;

    SocketClient(std::shared_ptr<OverflowSpool> spool, double writeStallTimeout, Settings settings = {});
    ~SocketClient();
    SocketClient(const SocketClient&) = delete;
    SocketClient& operator=(const SocketClient&) = delete;

    // The spool at /var/lib/velko/es-overflow.jsonl with a 256 MiB limit, or none (logged).
    static std::shared_ptr<OverflowSpool> makeProductionSpool();
    // The secret file at `path`, trimmed, as bytes; none when missing, unreadable, not UTF-8 or
    // blank. Read afresh at every call.
    static std::optional<Bytes> controlFrameKey(const std::string& path);
    // {"type":"auth","secret":...,"control":true,"capabilities":[...]}, no white space.
    static std::string authHandshakeJSON(std::string_view secret);

    // Callbacks, all run on the socket thread. Set them before connect().
    std::function<void()> onReconnect;
    std::function<void()> onDisconnect;
    std::function<void(const Frame&)> onControlFrame;

    // Starts the detached socket thread, which runs runLoop() for the life of the process. The
    // client must be owned by a shared_ptr.
    void connect();
    [[noreturn]] void runLoop();
    // One cycle of the run loop; returns the pause before the next one, in seconds.
    double runCycle();
    // A stop (the service manager's SIGTERM): asks the socket thread to put what the ring holds
    // into the spool, to be replayed after the next start, and to write nothing more; waits for
    // it at most `timeout` seconds (a write may stall for the write-stall time-out). True once
    // done.
    bool spoolRingAndHalt(double timeout);
    // The socket thread's half of it, at the top of each turn of the run loop: true once halted.
    bool haltIfAsked();
    // One connection attempt; true when it left the client connected.
    bool attemptConnection();

    // Socket-thread steps.
    bool writeFrame(std::span<const std::uint8_t> payload);
    // Writes the frames in order, as writeFrame writes each (empty ones skipped, oversize ones
    // dropped and counted), but back to back in as few sends as the socket allows. Returns how
    // many frames from the front were handled; below the count, the frame at that index failed
    // and the connection must be given up.
    std::size_t writeFrames(std::span<const Frame> frames);
    bool flushHeartbeat();
    bool drainSpool(std::int64_t budget, std::int64_t ringLimit);
    void drainBuffer();
    void spill(std::vector<Frame> frames, bool requeueRefused);
    void noteSpoolError(const OverflowSpool::SpoolError& error, std::string_view operation);
    bool drainControlFrames();
    void disconnect();

    // The heartbeat's slot: only the latest heartbeat waits to be written.
    void replacePendingHeartbeat(Bytes heartbeat);
    bool hasPendingHeartbeat() const;

    DeliveryLoss deliveryLoss() const;
    std::int64_t oversizeDropped() const;

    Buffer& buffer() { return buffer_; }
    const Buffer& buffer() const { return buffer_; }
    const std::shared_ptr<OverflowSpool>& spool() const { return spool_; }
    bool isConnected() const { return connected_.load(); }
    bool spoolUnusable() const { return spoolUnusable_; }
    bool spillBlockedUntilDrain() const { return spillBlockedUntilDrain_; }
    double writeStallTimeout() const { return writeStallTimeout_; }
    const Settings& settings() const { return settings_; }
    // Replaces the clock of the spill and spool-read back-offs (tests move it by hand).
    void setBackoffClock(std::function<double()> clock) { backoffClock_ = std::move(clock); }

private:
    double uptime() const { return clock_->uptimeSeconds(); }
    std::optional<Bytes> takeHeartbeat();
    // Counts and logs a frame too large for the daemon.
    void dropOversize(std::size_t size);
    // Sends the pieces in order within the write-stall time-out; returns how many of them were
    // sent whole (`count` on success). `iov` is advanced over what was sent.
    std::size_t sendPieces(struct iovec* iov, std::size_t count);
    void restoreHeartbeat(Bytes heartbeat);
    bool peerIsTrusted(int fd);
    int openConnectedSocket(const std::string& path);
    double connectedCycle();
    double notConnectedCycle();

    platform::log::Logger log_;
    const Settings settings_;
    const platform::clock::Clock* clock_;
    const double writeStallTimeout_;
    Buffer buffer_;
    const std::shared_ptr<OverflowSpool> spool_;

    // Socket thread only.
    bool spillBlockedUntilDrain_ = false;
    double spillRetryAt_ = 0;
    double spoolReadRetryAt_ = 0;
    std::int64_t spoolReadFailures_ = 0;
    std::function<double()> backoffClock_;
    bool spoolUnusable_ = false;
    int fd_ = -1;
    std::atomic<bool> connected_{false};
    std::mutex haltMu_;  // the two flags below
    std::condition_variable haltCv_;
    bool haltAsked_ = false, halted_ = false;
    double nextAttemptAt_ = 0;
    ControlFrameReader controlReader_;
    Bytes controlScratch_;

    mutable std::mutex lossLock_;
    DeliveryLoss spoolLoss_;  // only spoolRefused and spoolFailed are counted here
    std::int64_t oversizeDropped_ = 0;

    mutable std::mutex heartbeatLock_;
    std::optional<Bytes> pendingHeartbeat_;
};

}  // namespace velko::endpoint
