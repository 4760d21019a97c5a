#pragma once
// The kernel's connection-tracking entries that the transparent proxy's redirect makes.
//
// The redirect (OwnedNftTable.hpp) is a nat rule: the kernel records each connection it redirects
// in a conntrack entry with the translation to the listener's port, and applies that translation
// to every later packet of the connection. The entry outlives the table, and two things follow:
//   - The translation is applied only while some nat chain is hooked in the network namespace
//     and conntrack is in use there. On a computer with no other nat rule, deleting the table
//     takes both away, and the flows a stopped proxy still carries lose their translation and are
//     reset. A stopped proxy therefore keeps a small owned table of its own (`keep_<name>_<n>`:
//     one nat chain that redirects nothing) until it and the last flow it carries are gone.
//   - A later connection from a source port that an entry still holds (a reset flow's entry
//     lingers in CLOSE, and with no nat chain hooked every entry stays as it was) is matched to
//     that entry and sent to its listener's port, where nobody listens once the proxy is gone: it
//     is refused although the redirect is gone. The entries are therefore deleted when the
//     redirect goes and as each carried flow ends (those of connections that are over), when the
//     keeping table goes (the rest), and before a new redirect is made (those a killed process
//     left).
// The redirect rules put the connection label kRedirectLabel on each connection they redirect;
// only entries with that label, translated to a loopback listener from the claimed port, are
// ever deleted. The connection mark is left alone: other software (VPN clients, policy routing)
// keeps its own values there.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "OwnedNftTable.hpp"

struct nft_ctx;

namespace velko::platform::ne::linuxnet {

// The connection label (a bit of the kernel's 128) of the connections the redirect made.
constexpr unsigned kRedirectLabel = 127;

// One entry the redirect made, as the kernel lists it.
struct RedirectedEntry {
    int family = 0;                  // AF_INET or AF_INET6
    std::uint16_t listenerPort = 0;  // where the redirect sent it: its reply's source port
    std::uint8_t tcpState = 0;       // TCP_CONNTRACK_* (linux/netfilter/nf_conntrack_tcp.h)
    // The connection is over (closed by a reset, or both ends closed): no carried flow has it.
    bool ended() const;
};

// One entry of the kernel's ctnetlink list (the attributes after the message's nfgenmsg, of the
// given family), when the redirect to the claimed port made it.
std::optional<RedirectedEntry> redirectedEntry(int family, const std::uint8_t* attributes, std::size_t length,
                                               std::uint16_t claimedPort);

// Deletes, over ctnetlink, the entries the redirect made to the claimed port that `which` picks;
// how many, or nothing (the reason in *error) when the kernel's table could not be read. With
// `listeners`, only the entries to its listener ports are read (the kernel filters them).
std::optional<std::size_t> forgetRedirected(std::uint16_t claimedPort,
                                            const std::function<bool(const RedirectedEntry&)>& which,
                                            std::string* error, const RedirectSpec* listeners = nullptr);

// The listener ports of this process whose redirected connections still need their entries: a
// redirect table's (while it lives) and a stopped proxy's that still carries flows. A new redirect
// spares their entries when it deletes those that a killed process left.
class HeldListenerPorts {
public:
    static void hold(const RedirectSpec& spec);
    static void release(const RedirectSpec& spec);
    static std::size_t holders(int family, std::uint16_t port);  // 0: nobody's
};

// What is left of a proxy's redirect once it stops: made with the proxy and shared by each flow
// it carries, it goes with the proxy and the last of those flows.
class RedirectDrain {
public:
    RedirectDrain() = default;
    ~RedirectDrain();  // the keeping table and every entry of the retired redirect go
    RedirectDrain(const RedirectDrain&) = delete;
    RedirectDrain& operator=(const RedirectDrain&) = delete;

    // Deletes the redirect table, keeping the translations of the flows still carried (a keeping
    // table), and the entries of connections that are over.
    void retire(std::unique_ptr<OwnedNftTable> table);
    // A carried flow ended: once retired, the entries of connections that are over are deleted.
    void flowEnded();

private:
    void forget(bool endedOnly);

    std::mutex mutex_;
    std::optional<RedirectSpec> retired_;
    nft_ctx* keep_ = nullptr;  // the keeping table's owner
    std::string keepName_;
};

}  // namespace velko::platform::ne::linuxnet
