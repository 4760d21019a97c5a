#include "OwnedNftTable.hpp"

#include <arpa/inet.h>
#include <nftables/libnftables.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "RedirectConntrack.hpp"
#include "velko/platform/Log.hpp"

namespace velko::platform::ne::linuxnet {

namespace {
const log::Logger& ownedTableLog() {
    static const log::Logger log("com.velko.platform.ne", "proxy");
    return log;
}

std::string hex(std::uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08x", v);
    return buf;
}

template <typename Addr>
std::string elements(const std::vector<Addr>& addrs, int family) {
    std::string out;
    char text[INET6_ADDRSTRLEN];
    for (const auto& a : addrs) {
        if (!::inet_ntop(family, &a, text, sizeof text)) continue;
        if (!out.empty()) out += ", ";
        out += text;
    }
    return out;
}
}  // namespace

std::unique_ptr<OwnedNftTable> OwnedNftTable::create(const RedirectSpec& spec, std::string* error) {
    // The context's netlink socket lives as long as the context: it is the table's owner.
    nft_ctx* ctx = ::nft_ctx_new(NFT_CTX_DEFAULT);
    if (!ctx) {
        if (error) *error = "no nftables context";
        return nullptr;
    }
    ::nft_ctx_buffer_output(ctx);
    ::nft_ctx_buffer_error(ctx);
    std::unique_ptr<OwnedNftTable> table(new OwnedNftTable(spec, ctx));
    const std::string t = "inet " + spec.tableName;
    const std::string port = std::to_string(spec.claimedPort);
    std::string cmds = "add table " + t + " { flags owner; }\n" + "add set " + t + " claimed4 { type ipv4_addr; }\n" +
                       "add set " + t + " claimed6 { type ipv6_addr; }\n" + "add chain " + t +
                       " output { type nat hook output priority -100; policy accept; }\n" + "add rule " + t +
                       " output meta mark " + hex(spec.exemptMark) + " return\n" + "add rule " + t +
                       " output ip daddr 127.0.0.0/8 return\n" + "add rule " + t + " output ip6 daddr ::1 return\n";
    const bool live = spec.liveFor.count() > 0;
    if (live) {
        cmds += "add set " + t + " alive { type inet_service; flags timeout; }\n" + "add element " + t + " alive { " +
                port + " timeout " + std::to_string(spec.liveFor.count()) + "ms }\n" + "add counter " + t +
                " unheard\n";
    }
    const std::string dport = live ? std::string("@alive") : port;
    cmds += "add set " + t + " users { type uid; size 65535; flags dynamic; }\n" + "add set " + t +
            " total { type inet_service; size 16; flags dynamic; }\n" + "add counter " + t + " past_bound\n" +
            "add chain " + t + " bound\n" + "add rule " + t + " output ip daddr @claimed4 tcp dport " + dport +
            " jump bound\n" + "add rule " + t + " output ip6 daddr @claimed6 tcp dport " + dport + " jump bound\n";
    // Each redirected connection is labelled, so that its conntrack entry can be told from any
    // other when the redirect goes (RedirectConntrack.hpp).
    const std::string label = " ct label set " + std::to_string(kRedirectLabel);
    if (spec.listenPort4)
        cmds += "add rule " + t + " output ip daddr @claimed4 tcp dport " + dport + label +
                " redirect to :" + std::to_string(spec.listenPort4) + "\n";
    if (spec.listenPort6)
        cmds += "add rule " + t + " output ip6 daddr @claimed6 tcp dport " + dport + label +
                " redirect to :" + std::to_string(spec.listenPort6) + "\n";
    if (live) {
        // Reached only by a claimed connection the redirect let go: the first packet of each
        // connection passes a nat chain.
        cmds += "add rule " + t + " output ip daddr @claimed4 tcp dport " + port + " counter name unheard\n";
        cmds += "add rule " + t + " output ip6 daddr @claimed6 tcp dport " + port + " counter name unheard\n";
    }
    // The entries a redirect of a process that ended without deleting them left (one killed, say)
    // send their source ports to a listener that is gone; those of this process's own redirects
    // that still carry flows stay.
    std::string forgetError;
    auto stale = [](const RedirectedEntry& e) { return HeldListenerPorts::holders(e.family, e.listenerPort) == 0; };
    if (!forgetRedirected(spec.claimedPort, stale, &forgetError) || !forgetError.empty())
        ownedTableLog().error("earlier redirect's connection tracking not all deleted: " + forgetError);
    if (!table->run(cmds, error)) return nullptr;
    table->made_ = true;
    HeldListenerPorts::hold(spec);
    return table;
}

OwnedNftTable::~OwnedNftTable() {
    if (made_) {
        run("delete table inet " + spec_.tableName + "\n", nullptr);
        HeldListenerPorts::release(spec_);
    }
    ::nft_ctx_free(ctx_);  // closes the socket: the kernel would drop the table here anyway
}

bool OwnedNftTable::run(const std::string& commands, std::string* error) {
    std::lock_guard<std::mutex> g(mutex_);
    const int rc = ::nft_run_cmd_from_buffer(ctx_, commands.c_str());
    if (rc != 0 && error) {
        const char* text = ::nft_ctx_get_error_buffer(ctx_);
        *error = text && *text ? text : "nftables command failed";
        while (!error->empty() && error->back() == '\n') error->pop_back();
    }
    return rc == 0;
}

bool OwnedNftTable::setAddresses(const std::vector<in_addr>& v4, const std::vector<in6_addr>& v6, std::string* error) {
    const std::string t = "inet " + spec_.tableName;
    std::string cmds = "flush set " + t + " claimed4\nflush set " + t + " claimed6\n";
    if (auto e = elements(v4, AF_INET); !e.empty()) cmds += "add element " + t + " claimed4 { " + e + " }\n";
    if (auto e = elements(v6, AF_INET6); !e.empty()) cmds += "add element " + t + " claimed6 { " + e + " }\n";
    return run(cmds, error);
}

bool OwnedNftTable::alive(std::string* error) {
    if (spec_.liveFor.count() <= 0) return true;
    const std::string set = "inet " + spec_.tableName + " alive { " + std::to_string(spec_.claimedPort);
    const std::string timed = set + " timeout " + std::to_string(spec_.liveFor.count()) + "ms }\n";
    // One transaction: present (again, if it had expired), then replaced with a fresh time-out (an
    // element added again keeps the time it had left).
    return run("add element " + timed + "delete element " + set + " }\n" + "add element " + timed, error);
}

bool OwnedNftTable::setBounds(std::uint64_t perUser, std::uint64_t total, std::string* error) {
    const std::string t = "inet " + spec_.tableName;
    // Accepted here: the nat chain leaves the connection as it is, unredirected.
    std::string cmds = "flush chain " + t + " bound\n";
    if (perUser) {
        cmds += "add rule " + t + " bound add @users { meta skuid ct count over " + std::to_string(perUser) +
                " } counter name past_bound accept\n";
    }
    if (total) {
        cmds += "add rule " + t + " bound add @total { tcp dport ct count over " + std::to_string(total) +
                " } counter name past_bound accept\n";
    }
    return run(cmds, error);
}

std::uint64_t OwnedNftTable::pastBoundCount() { return counter("past_bound"); }

std::uint64_t OwnedNftTable::unheardCount() {
    if (spec_.liveFor.count() <= 0) return 0;
    return counter("unheard");
}

std::uint64_t OwnedNftTable::counter(const std::string& name) {
    std::lock_guard<std::mutex> g(mutex_);
    const std::string cmd = "list counter inet " + spec_.tableName + " " + name + "\n";
    if (::nft_run_cmd_from_buffer(ctx_, cmd.c_str()) != 0) return 0;
    const char* out = ::nft_ctx_get_output_buffer(ctx_);
    const char* at = out ? std::strstr(out, "packets ") : nullptr;
    return at ? std::strtoull(at + 8, nullptr, 10) : 0;
}

}  // namespace velko::platform::ne::linuxnet
