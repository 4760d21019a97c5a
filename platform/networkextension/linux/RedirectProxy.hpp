#pragma once
// The transparent proxy's system side on the Linux network. The kernel redirects outbound TCP to
// the claimed port of the claimed hosts' addresses to a loopback listener of this process (an
// owned nftables table, OwnedNftTable.hpp); each accepted connection becomes an AppProxyTCPFlow:
// the original destination from SO_ORIGINAL_DST, the opener's audit token from the join
// (OpenerJoin.hpp), the remote host name from the ClientHello, whose bytes the flow delivers
// first. A flow the provider declines goes on to its original destination through this process,
// byte for byte, on a connection marked so that the table lets it pass.
//
// Which connections the kernel redirects: those to the addresses the claimed names resolve to
// for this computer, resolved again every `refresh` and kept `keep` after they were last seen
// (round-robin answers come and go). A connection to any other address never leaves the kernel's
// own path; one to a shared address whose server name is not claimed is passed on unchanged, and
// one whose server name cannot be read is offered to the provider as claimed by its address.
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "velko/platform/NetworkExtension.hpp"

namespace velko::platform::ne::linuxnet {

struct RedirectProxyOptions {
    std::string cgroupPath;  // where the opener join attaches; "" is the cgroup2 root
    std::string tableName = "velko_proxy";
    std::uint32_t exemptMark = 0x564c4b50;  // SO_MARK of the proxy's own upstream connections
    std::chrono::milliseconds refresh{std::chrono::seconds(30)};
    std::chrono::milliseconds keep{std::chrono::minutes(10)};
    // How long a redirected connection may take to send its whole ClientHello before it is handed
    // on without a host name (no byte flows before it anyway), and how many bytes of records it may
    // take (a handshake message split over several records is put together).
    std::chrono::milliseconds helloDeadline{std::chrono::seconds(5)};
    std::size_t helloBound = 32768;
    // Passed-on flows are carried by one thread for all (epoll), copying; with joinSockets their two
    // sockets are also joined in the kernel (a BPF socket map whose program sends each one's bytes
    // on to the other), which on the kernels measured moves bulk bytes slower than the copy (see
    // the README). Off, or where that thread cannot be made, each flow is relayed by a thread of
    // its own, its bytes moving through pipes (splice) or, with spliceSockets off, buffers.
    bool watchSockets = true;
    bool joinSockets = false;
    bool spliceSockets = true;
    // How many flows the proxy carries at once (0: as many as the descriptor limit allows, at
    // most 2,048); one user's at most half of them. Beyond, the opener join has the kernel send
    // new connections past the redirect (counted), and a flow that reaches the listener all the
    // same is passed on at once, unread.
    std::size_t maxFlows = 0;
    // How long a passed-on flow's connection to its destination may take; then the client is reset.
    std::chrono::milliseconds upstreamConnectTimeout{std::chrono::seconds(10)};
    // A host name's addresses; the default asks the system's resolver (getaddrinfo).
    std::function<std::vector<sockaddr_storage>(const std::string&)> resolve;
};

// What the proxy could not carry as it should, since it was made.
struct ProxyCounts {
    std::uint64_t overBound = 0;  // accepted beyond the bound: passed on at once, unread
    std::uint64_t refused = 0;    // reset at once for want of a descriptor or a thread
    std::uint64_t bypassed = 0;   // connections the kernel sent past the redirect (beyond the bounds)
    std::uint64_t unheard = 0;    // ... because the proxy had not said it lives for 3 s
    std::uint64_t unjoined = 0;   // ... because their opener could not be recorded
    std::size_t carried = 0;      // flows carried now
    std::size_t capacity = 0;     // the bound in force now
};

class RedirectProxy {
public:
    // Listens and joins; the redirect itself is made by apply. Nothing, with the reason in *error,
    // when the listener cannot be made.
    static std::shared_ptr<RedirectProxy> create(std::weak_ptr<TransparentProxyProvider> provider,
                                                 RedirectProxyOptions options, std::string* error);
    ~RedirectProxy();

    // Makes the table for the settings' TCP rules to the claimed port and keeps its addresses
    // current; a later call replaces the claimed names. An error leaves nothing in the kernel.
    std::optional<Error> apply(const TransparentProxyNetworkSettings& settings);
    // Removes the table and the join and closes the listeners; flows already accepted go on.
    void stop();

    // The addresses redirected now, as text (diagnostics and tests).
    std::vector<std::string> claimedAddresses() const;
    // Resolves the names again now (tests; the refresh timer does it by itself).
    void refreshNow();
    bool joinAttached() const;
    ProxyCounts counts() const;
    // Passed-on flows carried now by the one watching thread, and how many of them the kernel's
    // socket map joins (diagnostics and tests); 0 where each flow has a thread of its own.
    std::size_t watchedFlows() const;
    std::size_t joinedFlows() const;

    struct State;

private:
    explicit RedirectProxy(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
};

// The proxy's own connection to a redirected flow's original destination: marked, with TCP
// keepalive, connected within `timeout` (then blocking); -1 with errno set on failure.
int connectUpstream(const sockaddr_storage& destination, std::uint32_t mark,
                    std::chrono::milliseconds timeout = std::chrono::seconds(10));
// TCP keepalive on a flow's socket: an idle flow whose path died ends within about two minutes.
void keepAlive(int fd);
// Moves bytes both ways between two connected sockets until both directions have ended (each end
// passed on as a half-close), beginning with `first` towards b; through buffers of this process,
// or with `splice` through pipes (the kernel moves the pages). An end that nothing waits on is
// looked at every `livenessLook`, so that a reset or a keepalive's timeout found there ends the
// flow. Returns 0, or the errno that ended it (the caller then resets the other side).
int relayBothWays(int a, int b, std::span<const std::uint8_t> first, bool splice,
                  std::chrono::milliseconds livenessLook = std::chrono::seconds(5));

}  // namespace velko::platform::ne::linuxnet
