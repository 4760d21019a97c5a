#pragma once
// Network-extension stand-in: the pieces of the platform's content-filter and transparent-proxy
// frameworks that the network extension uses, with the semantics it relies on.
//
// - Content filter: socket flows with the source audit token, the remote endpoint (address and
//   port text), the remote host name and the socket type; new-flow and data verdicts with an
//   outbound peek. FilterSession holds a flow's outbound bytes until the peek size is reached or
//   the application pauses, then asks the provider; after an allow every byte passes unchanged,
//   none is lost or reordered.
// - Transparent proxy: network settings with included rules; a flow is offered to the provider
//   only when it matches a rule; TCP flows with open, read (one outstanding), write and the two
//   closes. A declined flow goes to its destination directly.
// - SocketTCPFlow: a TCP flow backed by a real connected socket, so real clients can be proxied.
// - StreamChannel: a stream I/O channel over a socket (reads of up to a given size, writes, close
//   with stop, one clean-up call).
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "velko/platform/Dispatch.hpp"

namespace velko::platform::ne {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

struct Error {
    int code = 0;  // an errno value where one applies
    std::string description;
    bool operator==(const Error&) const = default;
};
using Completion = std::function<void(std::optional<Error>)>;

// The 32-byte audit token of the process that opened a flow: eight 32-bit words; word 5 holds the
// pid and word 7 the pid version.
Bytes makeAuditToken(pid_t pid, std::int32_t pidVersion);

// A host endpoint: address (or name) text and port text.
struct HostEndpoint {
    std::string hostname;
    std::string port;
    bool operator==(const HostEndpoint&) const = default;
};

class Flow {
public:
    virtual ~Flow() = default;
    std::optional<Bytes> sourceAppAuditToken;
    std::optional<std::string> remoteHostname;
};

// --- Content filter -------------------------------------------------------------------------

enum class SocketType { stream, datagram, raw };

class FilterSocketFlow : public Flow {
public:
    std::optional<HostEndpoint> remoteEndpoint;
    SocketType socketType = SocketType::stream;
};

// Any other kind of filter flow (the filter lets it pass uninspected).
class FilterBrowserFlow : public Flow {};

struct FilterNewFlowVerdict {
    enum class Kind { allow, drop, filterData };
    Kind kind = Kind::allow;
    bool filterInbound = false;
    std::size_t peekInboundBytes = 0;
    bool filterOutbound = false;
    std::size_t peekOutboundBytes = 0;

    static FilterNewFlowVerdict allow() { return {}; }
    static FilterNewFlowVerdict drop() { return {Kind::drop}; }
    static FilterNewFlowVerdict filterData(bool filterInbound, std::size_t peekInbound, bool filterOutbound,
                                           std::size_t peekOutbound) {
        return {Kind::filterData, filterInbound, peekInbound, filterOutbound, peekOutbound};
    }
    bool operator==(const FilterNewFlowVerdict&) const = default;
};

struct FilterDataVerdict {
    enum class Kind { allow, drop };
    Kind kind = Kind::allow;
    static FilterDataVerdict allow() { return {}; }
    static FilterDataVerdict drop() { return {Kind::drop}; }
    bool operator==(const FilterDataVerdict&) const = default;
};

enum class StopReason : int { none = 0, userInitiated = 1, providerFailed = 2, configurationRemoved = 12 };

class FilterDataProvider {
public:
    virtual ~FilterDataProvider() = default;
    virtual void startFilter(Completion completion) = 0;
    virtual void stopFilter(StopReason reason, std::function<void()> completion) = 0;
    virtual FilterNewFlowVerdict handleNewFlow(Flow& flow) = 0;
    virtual FilterDataVerdict handleOutboundData(Flow& flow, std::size_t readBytesStartOffset, ByteView readBytes) = 0;
    virtual FilterDataVerdict handleOutboundDataComplete(Flow& flow) = 0;

    // What the system keeps, by key, of how it brings the filter its flows (its kernel hooks
    // attached, records it could not hand over), for the provider to report. Set by the system
    // while it brings flows; empty otherwise.
    using SystemCounts = std::map<std::string, std::uint64_t>;
    void setSystemCounts(std::function<SystemCounts()> source);
    SystemCounts systemCounts() const;

private:
    mutable std::mutex systemCountsMutex_;
    std::function<SystemCounts()> systemCounts_;
};

// The system's side of one filtered flow. Not thread-safe: one data path drives it.
class FilterSession {
public:
    FilterSession(FilterDataProvider& provider, std::shared_ptr<Flow> flow);
    // Offers the new flow to the provider. Call once, before any data.
    FilterNewFlowVerdict open();
    // The application sends bytes; returns the bytes that may go to the network now, in order.
    Bytes outbound(ByteView bytes);
    // The application pauses (waits for an answer): held bytes are shown to the provider.
    Bytes pause();
    // The application has finished sending.
    Bytes outboundComplete();
    bool dropped() const { return state_ == State::dropped; }
    bool passing() const { return state_ == State::passing; }

private:
    enum class State { fresh, peeking, passing, dropped };
    Bytes decide();
    FilterDataProvider& provider_;
    std::shared_ptr<Flow> flow_;
    State state_ = State::fresh;
    std::size_t peekSize_ = 0;
    Bytes held_;
};

// --- Transparent proxy ----------------------------------------------------------------------

struct NetworkRule {
    enum class Protocol { any, tcp, udp };
    enum class Direction { any, inbound, outbound };
    std::string remoteHost;  // a host name or address
    std::string remotePort;  // "" or "0": any port
    int prefix = 0;
    bool localNetwork = false;
    Protocol protocol = Protocol::any;
    Direction direction = Direction::any;

    // Host names compare without regard to case or one trailing dot.
    bool matches(const std::string& host, const std::string& port, Protocol flowProtocol) const;
};

struct TransparentProxyNetworkSettings {
    std::string tunnelRemoteAddress;
    std::vector<NetworkRule> includedNetworkRules;
};

class AppProxyFlow : public Flow {
public:
    std::optional<HostEndpoint> remoteEndpoint;
    // The system claimed the flow because its address is one the rules' hosts resolve to, but
    // could not learn the host name it was opened for (remoteHostname is then empty). Such a flow
    // is offered to the provider although no rule names it.
    bool remoteAddressClaimed = false;
    virtual void open(std::optional<HostEndpoint> localEndpoint, Completion completion) = 0;
    virtual void closeReadWithError(std::optional<Error> error) = 0;
    virtual void closeWriteWithError(std::optional<Error> error) = 0;
};

// Any flow that is not TCP (not proxied by this extension).
class AppProxyUDPFlow : public AppProxyFlow {
public:
    void open(std::optional<HostEndpoint>, Completion completion) override { completion(std::nullopt); }
    void closeReadWithError(std::optional<Error>) override {}
    void closeWriteWithError(std::optional<Error>) override {}
};

// The connected socket behind a flow, lent to a relay that moves bytes between descriptors
// itself, with the bytes the system read from it before the flow was handed over (they come
// first).
struct LentSocket {
    int fd = -1;
    Bytes already;
};

class AppProxyTCPFlow : public AppProxyFlow {
public:
    // One read may be outstanding. Empty data with no error: the application finished sending.
    virtual void readData(std::function<void(std::optional<Bytes>, std::optional<Error>)> completion) = 0;
    virtual void write(Bytes data, Completion completion) = 0;
    // A flow that is a connected socket of this system lends it, once, before any read or write:
    // the descriptor stays open and untouched by the flow until the borrower issues a read, a
    // write or a close through the flow again, and the closes keep their meaning. Nothing for
    // any other flow, or once the flow has been read, written or closed.
    virtual std::optional<LentSocket> lendSocket() { return std::nullopt; }
};

class TransparentProxyProvider {
public:
    virtual ~TransparentProxyProvider() = default;
    virtual void startProxy(Completion completion) = 0;
    virtual void stopProxy(StopReason reason, std::function<void()> completion) = 0;
    // True: the provider takes the flow. False: the system handles it (connects it directly).
    virtual bool handleNewFlow(const std::shared_ptr<AppProxyFlow>& flow) = 0;

    // Applies the settings; the completion runs on a system queue.
    void setTunnelNetworkSettings(TransparentProxyNetworkSettings settings, Completion completion);

    // System side: the settings in force, and the offer of one new flow.
    std::optional<TransparentProxyNetworkSettings> appliedSettings() const;
    // True when a rule matches and the provider took the flow.
    bool offerFlow(const std::shared_ptr<AppProxyFlow>& flow);

    // Counts the system keeps, by key, of flows it could not bring the provider as it should (past
    // a bound, reset, sent past its redirect), for the provider to report. Set by the system while
    // it brings flows; empty otherwise.
    using SystemCounts = std::map<std::string, std::uint64_t>;
    void setSystemCounts(std::function<SystemCounts()> source);
    SystemCounts systemCounts() const;

private:
    mutable std::mutex mutex_;
    std::optional<TransparentProxyNetworkSettings> settings_;
    std::function<SystemCounts()> systemCounts_;
};

// A TCP flow over a connected socket (the application's side of the connection). Bytes that the
// system read before handing the flow over (`already`) are delivered first. Completions run on
// the flow's own I/O thread, which starts with the first read or write (a flow that is only lent,
// closed or dropped has none). The socket is closed once both sides are closed.
class SocketTCPFlow : public AppProxyTCPFlow {
public:
    static std::shared_ptr<SocketTCPFlow> create(int fd, Bytes already = {});
    ~SocketTCPFlow() override;
    void open(std::optional<HostEndpoint> localEndpoint, Completion completion) override;
    void readData(std::function<void(std::optional<Bytes>, std::optional<Error>)> completion) override;
    void write(Bytes data, Completion completion) override;
    void closeReadWithError(std::optional<Error> error) override;
    void closeWriteWithError(std::optional<Error> error) override;
    std::optional<LentSocket> lendSocket() override;
    // Test hook: the next open fails with this error.
    void failOpen(Error error);

    struct Engine;

private:
    SocketTCPFlow() = default;
    std::shared_ptr<Engine> engine_;
    std::optional<Error> openFailure_;
};

// --- Stream I/O channel ---------------------------------------------------------------------

// A stream channel over a socket descriptor. Handlers run on the given queue. A read delivers
// one piece of at most `length` bytes as soon as at least the low-water mark is available, or an
// empty piece at the end of the stream, with done = true. A write reports done once every byte is
// written. close(stop = true) ends pending operations with ECANCELED; once closed and idle, the
// clean-up handler runs once (it owns the descriptor; the channel never closes it).
class StreamChannel {
public:
    using ReadHandler = std::function<void(bool done, Bytes data, int error)>;
    using WriteHandler = std::function<void(bool done, int error)>;

    // The channel keeps the queue alive until its last handler has run.
    static std::shared_ptr<StreamChannel> create(int fd, std::shared_ptr<dispatch::SerialQueue> queue,
                                                 std::function<void(int error)> cleanup);
    ~StreamChannel();
    void setLowWater(std::size_t bytes);
    void read(std::size_t length, ReadHandler handler);
    void write(Bytes data, WriteHandler handler);
    void close(bool stop);
    int descriptor() const;

    struct Engine;

private:
    StreamChannel() = default;
    std::shared_ptr<Engine> engine_;
};

// A serial queue that may be released from any thread, its own included: the last release hands
// the queue's destruction to a short-lived thread.
std::shared_ptr<dispatch::SerialQueue> makeReleasableQueue(std::string label);

// --- Host -----------------------------------------------------------------------------------

// What the system hands the providers it creates. timeScale compresses the providers' timers in
// the simulated system (1.0 on a real system).
struct ProviderContext {
    double timeScale = 1.0;
};

using FilterFactory = std::function<std::shared_ptr<FilterDataProvider>(const ProviderContext&)>;
using ProxyFactory = std::function<std::shared_ptr<TransparentProxyProvider>(const ProviderContext&)>;

// The providers the extension's bundle declares.
void declareProviders(FilterFactory filter, ProxyFactory proxy);

// Puts the process in system-extension mode; returns at once. The system creates the declared
// providers and starts each on its own queue:
// - where the root file /etc/velko/ne-simulation holds a simulated system's configuration (see
//   Simulation.cpp), both at once, with flows produced from it;
// - otherwise, as root, on the real network (linux/RealSystem.hpp): each while its saved
//   configuration asks for it, with flows from the kernel;
// - otherwise none (logged).
void startSystemExtensionMode();

}  // namespace velko::platform::ne
