#include "OwnedNftTable.hpp"

#include <arpa/inet.h>
#include <nftables/libnftables.h>

#include <cstdio>

namespace velko::platform::ne::linuxnet {

namespace {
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
    if (spec.listenPort4)
        cmds += "add rule " + t + " output ip daddr @claimed4 tcp dport " + port +
                " redirect to :" + std::to_string(spec.listenPort4) + "\n";
    if (spec.listenPort6)
        cmds += "add rule " + t + " output ip6 daddr @claimed6 tcp dport " + port +
                " redirect to :" + std::to_string(spec.listenPort6) + "\n";
    if (!table->run(cmds, error)) return nullptr;
    table->made_ = true;
    return table;
}

OwnedNftTable::~OwnedNftTable() {
    if (made_) run("delete table inet " + spec_.tableName + "\n", nullptr);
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

}  // namespace velko::platform::ne::linuxnet
