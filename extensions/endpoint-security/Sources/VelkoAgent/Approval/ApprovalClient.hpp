#pragma once
// The application's end of the daemon's approval socket.
//
// The client finds the socket path, connects, refuses to talk unless both the peer process and
// the socket file belong to root, waits for the daemon's challenge, answers with the hello and
// then reads frames for as long as the connection lives, handing every decoded frame and every
// connection change to one callback (on the client's own thread). When a connection ends or
// cannot be made it waits a jittered, exponentially growing delay and tries again.
//
// Beyond the wire rules, the client keeps three promises:
// - a connection's descriptor is closed only once no read or write on it is in flight, so a
//   descriptor number reused by the process can never receive another connection's bytes;
// - each frame is written under one write lock, so frames from different threads never
//   interleave; and nothing but the hello is written before the hello itself;
// - the opening exchange has a deadline: a daemon that never sends its challenge is left and
//   tried again later.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>

#include "Approval/ApprovalFrames.hpp"

namespace velko::agent {

struct ApprovalEndpoint {
    static constexpr std::string_view kDefaultHookSocket = "/var/run/velko/hook.sock";
    // "approval.sock" beside the hook socket named by VELKO_HOOK_SOCKET.
    static std::string fromEnvironment(const std::map<std::string, std::string>& environment);
    // "approval.sock" in the directory of the hook socket (the default one when absent or empty).
    static std::string path(std::optional<std::string_view> hookSocket);
};

class ApprovalConnectError {
public:
    enum class Case { connectFailed, serverNotRoot, peerCredUnavailable, pathTooLong, notASocket };

    static ApprovalConnectError connectFailed(std::int32_t err) { return {Case::connectFailed, err}; }
    static ApprovalConnectError serverNotRoot(std::uint32_t uid) {
        return {Case::serverNotRoot, static_cast<std::int64_t>(uid)};
    }
    static ApprovalConnectError peerCredUnavailable(std::int32_t err) { return {Case::peerCredUnavailable, err}; }
    static ApprovalConnectError pathTooLong() { return {Case::pathTooLong, 0}; }
    static ApprovalConnectError notASocket() { return {Case::notASocket, 0}; }

    Case kind() const { return case_; }
    std::int32_t errnoValue() const { return static_cast<std::int32_t>(value_); }
    std::uint32_t uid() const { return static_cast<std::uint32_t>(value_); }
    // connectFailed(errno: 111), serverNotRoot(uid: 501), pathTooLong
    std::string describe() const;
    bool operator==(const ApprovalConnectError&) const = default;

private:
    ApprovalConnectError(Case c, std::int64_t v) : case_(c), value_(v) {}
    Case case_;
    std::int64_t value_;
};

template <typename T>
class ApprovalConnectResult {
public:
    ApprovalConnectResult(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    ApprovalConnectResult(ApprovalConnectError error) : v_(std::in_place_index<1>, std::move(error)) {}
    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    const ApprovalConnectError& error() const { return std::get<1>(v_); }

private:
    std::variant<T, ApprovalConnectError> v_;
};

struct ApprovalVoid {};

using ApprovalDeadline = std::optional<std::chrono::steady_clock::time_point>;

// One open connection.
class ApprovalConnection {
public:
    virtual ~ApprovalConnection() = default;
    // Writes every byte or fails.
    virtual ApprovalConnectResult<ApprovalVoid> write(std::string_view bytes) = 0;
    // Blocks until at most 65,536 bytes arrive; empty at end of stream or after a local close.
    // With a deadline, fails with connectFailed(ETIMEDOUT) when nothing arrived by then.
    virtual ApprovalConnectResult<std::string> readChunk(ApprovalDeadline deadline = std::nullopt) = 0;
    // Idempotent; wakes a read blocked on another thread.
    virtual void close() = 0;
};

class ApprovalConnector {
public:
    virtual ~ApprovalConnector() = default;
    virtual ApprovalConnectResult<std::shared_ptr<ApprovalConnection>> connect(const std::string& path) = 0;
};

// A connected Unix-domain socket. Reads and writes take no lock while they block; a write holds
// the write lock for the whole frame. close() shuts the socket down at once, but the descriptor
// itself is closed by whichever operation finishes last.
class FDApprovalConnection final : public ApprovalConnection {
public:
    static constexpr std::size_t kReadChunk = 65'536;

    explicit FDApprovalConnection(int fd);
    ~FDApprovalConnection() override;
    FDApprovalConnection(const FDApprovalConnection&) = delete;
    FDApprovalConnection& operator=(const FDApprovalConnection&) = delete;

    ApprovalConnectResult<ApprovalVoid> write(std::string_view bytes) override;
    ApprovalConnectResult<std::string> readChunk(ApprovalDeadline deadline = std::nullopt) override;
    void close() override;

    // For tests: whether the descriptor has been released.
    bool descriptorReleased() const;

private:
    // Takes the descriptor for one operation; -1 when closed.
    int begin();
    void end();

    mutable std::mutex lock_;
    std::mutex writeLock_;
    int fd_;
    bool closed_ = false;
    int inFlight_ = 0;
};

// Connects and vets the peer: the peer process and the socket file must belong to
// requiredServerUID (root for the application).
class UnixApprovalConnector final : public ApprovalConnector {
public:
    static constexpr std::size_t kMaxPathBytes = 103;

    explicit UnixApprovalConnector(std::uint32_t requiredServerUID) : requiredServerUID_(requiredServerUID) {}
    ApprovalConnectResult<std::shared_ptr<ApprovalConnection>> connect(const std::string& path) override;

private:
    std::uint32_t requiredServerUID_;
};

class ApprovalChannelSending {
public:
    virtual ~ApprovalChannelSending() = default;
    // True when the whole frame was written on the current connection.
    virtual bool send(const ApprovalOutbound& frame) = 0;
};

struct ApprovalBackoff {
    double base = 0.5;
    double cap = 30.0;
    double jitter = 0.2;
    std::int64_t attempt = 0;

    // The delay before the next attempt for a draw r in [0, 1); counts the attempt.
    double next(double r);
};

struct ApprovalClientEvent {
    struct Frame {
        ApprovalInbound frame;
        bool operator==(const Frame&) const = default;
    };
    struct Disconnected {
        std::string reason;
        bool operator==(const Disconnected&) const = default;
    };
    struct Connected {
        bool operator==(const Connected&) const = default;
    };
    using Value = std::variant<Frame, Disconnected, Connected>;

    static ApprovalClientEvent frame(ApprovalInbound f) { return {Frame{std::move(f)}}; }
    static ApprovalClientEvent disconnected(std::string reason) { return {Disconnected{std::move(reason)}}; }
    static ApprovalClientEvent connected() { return {Connected{}}; }

    Value value;
    bool operator==(const ApprovalClientEvent&) const = default;
};

struct ApprovalChallenge {
    // The 32-byte nonce of a challenge frame ("type" "challenge", "v" 1, a 32-byte "nonce"), or
    // nothing.
    static std::optional<ApprovalBytes> nonce(std::string_view frameBody);
};

// The reason texts of a connection's end.
struct ApprovalClientReasons {
    static constexpr std::string_view notRunning = "Velko approvals are not running on this computer";
    static constexpr std::string_view notRootSocket =
        "refused: the approval endpoint is not a root-owned socket — nothing was sent";
    static constexpr std::string_view noChallenge =
        "refused: the daemon did not open with a challenge — nothing was sent";
    static constexpr std::string_view challengeTimedOut =
        "refused: the daemon did not send its challenge in time — nothing was sent";
    static constexpr std::string_view closedBeforeChallenge =
        "the daemon closed the approval channel before its challenge";
    static constexpr std::string_view closed = "the daemon closed the approval channel";
    static constexpr std::string_view helloNotSent = "hello could not be sent";

    static std::string forConnectError(const ApprovalConnectError& error);
};

class ApprovalClient final : public ApprovalChannelSending {
public:
    using MakeHello = std::function<ApprovalHelloFrame()>;
    using Deliver = std::function<void(const ApprovalClientEvent&)>;
    using Random = std::function<double()>;
    // Waits out the delay between attempts; returns early when the client stops.
    using Pause = std::function<void(double seconds)>;

    static constexpr std::chrono::seconds kDefaultOpeningDeadline{10};

    ApprovalClient(std::string endpoint, std::shared_ptr<ApprovalConnector> connector, ApprovalBackoff backoff,
                   Random random, MakeHello makeHello, Deliver deliver);
    // Stops the thread (see stop()).
    ~ApprovalClient() override;
    ApprovalClient(const ApprovalClient&) = delete;
    ApprovalClient& operator=(const ApprovalClient&) = delete;

    // Starts the client thread once; later calls do nothing.
    void start();
    // Ends the client thread: closes the current connection, cuts the delay short and waits for
    // the thread. The application never calls it; the destructor does, so the thread never
    // outlives the client.
    void stop();

    bool send(const ApprovalOutbound& frame) override;

    // Ends the current connection and connects again at once, without a delay and without
    // counting an attempt (the hello has something new to say). Between connections it cuts the
    // delay short. Any thread.
    void reconnectNow();

    // Test hooks: the delay between attempts, and the opening exchange's deadline.
    void setPause(Pause pause);
    void setOpeningDeadline(std::chrono::steady_clock::duration deadline);
    ApprovalBackoff backoff() const;

    static Random systemRandom();

private:
    void loop();
    std::string runOnce();
    // The challenge's nonce, or the reason for refusing the connection.
    std::variant<ApprovalBytes, std::string> awaitChallenge(ApprovalConnection& conn, ApprovalFrameReader& reader);
    bool running() const;
    void defaultPause(double seconds);

    const std::string endpoint_;
    const std::shared_ptr<ApprovalConnector> connector_;
    const MakeHello makeHello_;
    const Deliver deliver_;
    const Random random_;

    mutable std::mutex lock_;  // guards everything below
    std::shared_ptr<ApprovalConnection> conn_;
    bool helloWritten_ = false;  // on conn_
    bool running_ = false;
    bool stopping_ = false;
    bool reconnectNow_ = false;  // the next connection is made without a delay
    ApprovalBackoff backoff_;
    Pause pause_;
    std::chrono::steady_clock::duration openingDeadline_ = kDefaultOpeningDeadline;
    std::condition_variable wake_;
    std::thread thread_;
};

}  // namespace velko::agent
