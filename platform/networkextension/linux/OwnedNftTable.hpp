#pragma once
// The transparent proxy's redirect, in an nftables table that this process owns: the table is made
// on the process's own netlink socket with the owner flag, so the kernel removes it, its rules and
// its sets with that socket, when the process ends for whatever reason (a stop, a crash, SIGKILL).
// Nobody else can change an owned table.
//
//   table inet <name> {            flags owner
//     set claimed4 { type ipv4_addr }   set claimed6 { type ipv6_addr }
//     chain output {               type nat hook output priority -100
//       meta mark <mark> return    the proxy's own upstream connections
//       ip daddr 127.0.0.0/8 return, ip6 daddr ::1 return
//       ip daddr @claimed4 tcp dport <port> ct label set 127 redirect to :<listen4>
//       ip6 daddr @claimed6 tcp dport <port> ct label set 127 redirect to :<listen6>
//     }
//   }
//
// The label marks the kernel's conntrack entry of each redirected connection, which outlives the
// table: before it makes the table, create deletes the entries that a redirect of a process that
// ended without deleting its own left (RedirectConntrack.hpp).
//
// Before the redirects, chain `bound` (setBounds) sends past them, counted (counter `past_bound`),
// the connections of a user beyond their share and all connections beyond the whole bound, counted
// in the kernel's connection tracking per user (set `users`) and in all (set `total`), for every
// process.
//
// With a liveness time, the redirect rules match the port through a set `alive` whose one element
// (the port) expires that long after the proxy last said it lives (alive()): a stopped or hung
// proxy then has every process's new connections go their own way, and the connections that do
// are counted (counter `unheard`, by a rule after the redirects).
//
// Only numbers and addresses formatted here reach the command text.
#include <netinet/in.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

struct nft_ctx;

namespace velko::platform::ne::linuxnet {

struct RedirectSpec {
    std::string tableName = "velko_proxy";
    std::uint16_t claimedPort = 443;
    std::uint16_t listenPort4 = 0;  // 0: no IPv4 redirect
    std::uint16_t listenPort6 = 0;  // 0: no IPv6 redirect
    std::uint32_t exemptMark = 0;   // the mark of the proxy's own connections (non-zero)
    // How long the redirect holds after the last alive() (0: it holds without).
    std::chrono::milliseconds liveFor{0};
};

class OwnedNftTable {
public:
    // Makes the table; nothing (and the kernel's message in *error) when it cannot.
    static std::unique_ptr<OwnedNftTable> create(const RedirectSpec& spec, std::string* error);
    ~OwnedNftTable();  // deletes the table
    OwnedNftTable(const OwnedNftTable&) = delete;
    OwnedNftTable& operator=(const OwnedNftTable&) = delete;

    // Replaces the claimed addresses in one transaction: a connection being set up meanwhile sees
    // either the old or the new sets, never an empty one in between.
    bool setAddresses(const std::vector<in_addr>& v4, const std::vector<in6_addr>& v6, std::string* error);

    // The bounds on redirected connections open at once: one user's, and all together (0: none).
    bool setBounds(std::uint64_t perUser, std::uint64_t total, std::string* error);
    // Connections sent past the redirect beyond those bounds.
    std::uint64_t pastBoundCount();

    // The proxy lives: the redirect holds for another liveFor.
    bool alive(std::string* error);
    // Claimed connections that went their own way because the proxy had not said it lives.
    std::uint64_t unheardCount();

    const RedirectSpec& spec() const { return spec_; }

private:
    OwnedNftTable(const RedirectSpec& spec, nft_ctx* ctx) : spec_(spec), ctx_(ctx) {}
    bool run(const std::string& commands, std::string* error);
    std::uint64_t counter(const std::string& name);

    RedirectSpec spec_;
    std::mutex mutex_;
    nft_ctx* ctx_;
    // Made by this object: only then is the table of that name its own to delete (a failed make
    // must not remove another process's table of the same name).
    bool made_ = false;
};

}  // namespace velko::platform::ne::linuxnet
