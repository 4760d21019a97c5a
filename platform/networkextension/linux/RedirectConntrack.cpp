#include "RedirectConntrack.hpp"

#include <linux/netfilter/nf_conntrack_tcp.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netfilter/nfnetlink_conntrack.h>
#include <linux/netlink.h>
#include <netinet/in.h>
#include <nftables/libnftables.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <set>
#include <utility>
#include <vector>

#include "velko/platform/Log.hpp"

namespace velko::platform::ne::linuxnet {

namespace {

const log::Logger& conntrackLog() {
    static const log::Logger log("com.velko.platform.ne", "proxy");
    return log;
}

constexpr std::uint16_t kType(std::uint8_t message) {
    return static_cast<std::uint16_t>((NFNL_SUBSYS_CTNETLINK << 8) | message);
}

// The attributes in [data, data + length), each handed to f(type, payload, payloadLength, whole).
template <typename F>
void eachAttribute(const std::uint8_t* data, std::size_t length, F f) {
    while (length >= NLA_HDRLEN) {
        nlattr a;
        std::memcpy(&a, data, sizeof a);
        if (a.nla_len < NLA_HDRLEN || a.nla_len > length) return;
        f(a.nla_type & NLA_TYPE_MASK, data + NLA_HDRLEN, a.nla_len - NLA_HDRLEN, data);
        const std::size_t step = NLA_ALIGN(a.nla_len);
        if (step >= length) return;
        data += step;
        length -= step;
    }
}

std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }

// One entry of the dump, as far as the choice needs it, and what deletes exactly it.
struct Listed {
    RedirectedEntry entry;
    bool ours = false;                        // labelled, TCP, from the claimed port to a loopback listener, zone 0
    std::vector<std::uint8_t> originalTuple;  // the CTA_TUPLE_ORIG attribute, whole
    std::vector<std::uint8_t> id;             // the CTA_ID attribute, whole
};

bool loopback(int family, const std::uint8_t* address, std::size_t length) {
    if (family == AF_INET && length == 4) return address[0] == 127;
    if (family == AF_INET6 && length == 16) {
        static const std::uint8_t one[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
        return std::memcmp(address, one, 16) == 0;
    }
    return false;
}

bool labelled(const std::uint8_t* bits, std::size_t length) {
    // The kernel's bitmap of unsigned longs, as test_bit reads it.
    constexpr std::size_t wordBits = sizeof(unsigned long) * CHAR_BIT;
    const std::size_t word = kRedirectLabel / wordBits;
    if ((word + 1) * sizeof(unsigned long) > length) return false;
    unsigned long w;
    std::memcpy(&w, bits + word * sizeof w, sizeof w);
    return (w >> (kRedirectLabel % wordBits)) & 1UL;
}

Listed parseEntry(int family, const std::uint8_t* attributes, std::size_t length, std::uint16_t claimedPort) {
    Listed l;
    l.entry.family = family;
    bool tcp = false, toClaimedPort = false, toLoopback = false, label = false, zoned = false;
    eachAttribute(attributes, length, [&](int type, const std::uint8_t* p, std::size_t n, const std::uint8_t* whole) {
        switch (type) {
            case CTA_TUPLE_ORIG:
                l.originalTuple.assign(whole, whole + NLA_HDRLEN + n);
                eachAttribute(p, n, [&](int t, const std::uint8_t* q, std::size_t m, const std::uint8_t*) {
                    if (t != CTA_TUPLE_PROTO) return;
                    eachAttribute(q, m, [&](int u, const std::uint8_t* r, std::size_t k, const std::uint8_t*) {
                        if (u == CTA_PROTO_NUM && k >= 1) tcp = r[0] == IPPROTO_TCP;
                        if (u == CTA_PROTO_DST_PORT && k >= 2) toClaimedPort = be16(r) == claimedPort;
                    });
                });
                break;
            case CTA_TUPLE_REPLY:
                eachAttribute(p, n, [&](int t, const std::uint8_t* q, std::size_t m, const std::uint8_t*) {
                    if (t == CTA_TUPLE_IP) {
                        eachAttribute(q, m, [&](int u, const std::uint8_t* r, std::size_t k, const std::uint8_t*) {
                            if (u == CTA_IP_V4_SRC || u == CTA_IP_V6_SRC) toLoopback = loopback(family, r, k);
                        });
                    }
                    if (t == CTA_TUPLE_PROTO) {
                        eachAttribute(q, m, [&](int u, const std::uint8_t* r, std::size_t k, const std::uint8_t*) {
                            if (u == CTA_PROTO_SRC_PORT && k >= 2) l.entry.listenerPort = be16(r);
                        });
                    }
                });
                break;
            case CTA_PROTOINFO:
                eachAttribute(p, n, [&](int t, const std::uint8_t* q, std::size_t m, const std::uint8_t*) {
                    if (t != CTA_PROTOINFO_TCP) return;
                    eachAttribute(q, m, [&](int u, const std::uint8_t* r, std::size_t k, const std::uint8_t*) {
                        if (u == CTA_PROTOINFO_TCP_STATE && k >= 1) l.entry.tcpState = r[0];
                    });
                });
                break;
            case CTA_LABELS: label = labelled(p, n); break;
            case CTA_ID: l.id.assign(whole, whole + NLA_HDRLEN + n); break;
            case CTA_ZONE: zoned = n >= 2 && be16(p) != 0; break;
            default: break;
        }
    });
    l.ours = tcp && toClaimedPort && toLoopback && label && !zoned && !l.originalTuple.empty() && !l.id.empty();
    return l;
}

class CtNetlink {
public:
    CtNetlink() {
        fd_ = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_NETFILTER);
        if (fd_ < 0) return;
        // A kernel that does not answer holds up a stop for 2 s at most.
        timeval limit{2, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        sockaddr_nl local{};
        local.nl_family = AF_NETLINK;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~CtNetlink() {
        if (fd_ >= 0) ::close(fd_);
    }
    CtNetlink(const CtNetlink&) = delete;
    CtNetlink& operator=(const CtNetlink&) = delete;
    bool open() const { return fd_ >= 0; }

    // The redirect's entries of `family` (AF_UNSPEC: all) whose reply comes from `listenerPort` (0:
    // any), the kernel filtering by the port where it can (since Linux 5.8); false (errno set) when
    // the dump failed.
    bool list(std::uint16_t claimedPort, int family, std::uint16_t listenerPort, std::vector<Listed>& out) {
        const std::uint32_t seq = ++seq_;
        std::vector<std::uint8_t> filter;
        if (listenerPort) {
            const std::uint8_t tcp = IPPROTO_TCP;
            const std::uint8_t port[2] = {static_cast<std::uint8_t>(listenerPort >> 8),
                                          static_cast<std::uint8_t>(listenerPort & 0xff)};
            const auto proto = joined(attribute(CTA_PROTO_NUM, &tcp, 1), attribute(CTA_PROTO_SRC_PORT, port, 2));
            const auto tuple = nested(CTA_TUPLE_PROTO, proto);
            // The kernel's own numbering of the fields a filter compares (net/netfilter/nf_internals.h).
            constexpr std::uint32_t protoNumber = 1u << 3, protoSourcePort = 1u << 4;
            const std::uint32_t flags = protoNumber | protoSourcePort;
            filter = joined(nested(CTA_TUPLE_REPLY, tuple),
                            nested(CTA_FILTER, attribute(CTA_FILTER_REPLY_FLAGS, &flags, sizeof flags)));
        }
        if (!send(kType(IPCTNL_MSG_CT_GET), NLM_F_REQUEST | NLM_F_DUMP, family, filter, seq)) return false;
        std::vector<std::uint8_t> buf(1 << 16);
        while (true) {
            const ssize_t got = ::recv(fd_, buf.data(), buf.size(), 0);
            if (got < 0) {
                if (errno == EINTR) continue;
                return false;
            }
            std::size_t left = static_cast<std::size_t>(got);
            const std::uint8_t* at = buf.data();
            while (left >= NLMSG_HDRLEN) {
                nlmsghdr h;
                std::memcpy(&h, at, sizeof h);
                if (h.nlmsg_len < NLMSG_HDRLEN || h.nlmsg_len > left) break;
                if (h.nlmsg_seq == seq) {
                    if (h.nlmsg_type == NLMSG_DONE) return true;
                    if (h.nlmsg_type == NLMSG_ERROR) {
                        errno = errorOf(at, h.nlmsg_len);
                        if (errno == 0) return true;
                        return false;
                    }
                    const std::size_t header = NLMSG_HDRLEN + NLMSG_ALIGN(sizeof(nfgenmsg));
                    if (h.nlmsg_type == kType(IPCTNL_MSG_CT_NEW) && h.nlmsg_len >= header) {
                        nfgenmsg g;
                        std::memcpy(&g, at + NLMSG_HDRLEN, sizeof g);
                        Listed l = parseEntry(g.nfgen_family, at + header, h.nlmsg_len - header, claimedPort);
                        if (l.ours) out.push_back(std::move(l));
                    }
                }
                const std::size_t step = NLMSG_ALIGN(h.nlmsg_len);
                if (step >= left) break;
                at += step;
                left -= step;
            }
        }
    }

    // Deletes the one entry; true when it is gone (also when it already was).
    bool remove(const Listed& l) {
        std::vector<std::uint8_t> attributes = l.originalTuple;
        attributes.resize(NLA_ALIGN(attributes.size()), 0);
        attributes.insert(attributes.end(), l.id.begin(), l.id.end());
        const std::uint32_t seq = ++seq_;
        if (!send(kType(IPCTNL_MSG_CT_DELETE), NLM_F_REQUEST | NLM_F_ACK, l.entry.family, attributes, seq))
            return false;
        std::uint8_t buf[4096];
        while (true) {
            const ssize_t got = ::recv(fd_, buf, sizeof buf, 0);
            if (got < 0) {
                if (errno == EINTR) continue;
                return false;
            }
            nlmsghdr h;
            if (static_cast<std::size_t>(got) < sizeof h) return false;
            std::memcpy(&h, buf, sizeof h);
            if (h.nlmsg_seq != seq || h.nlmsg_type != NLMSG_ERROR) continue;
            const int e = errorOf(buf, std::min<std::size_t>(h.nlmsg_len, static_cast<std::size_t>(got)));
            errno = e;
            return e == 0 || e == ENOENT;
        }
    }

private:
    using Bytes = std::vector<std::uint8_t>;
    static Bytes joined(Bytes a, const Bytes& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    }
    static Bytes attribute(std::uint16_t type, const void* value, std::size_t length) {
        nlattr a{};
        a.nla_len = static_cast<std::uint16_t>(NLA_HDRLEN + length);
        a.nla_type = type;
        Bytes out(NLA_ALIGN(a.nla_len), 0);
        std::memcpy(out.data(), &a, sizeof a);
        std::memcpy(out.data() + NLA_HDRLEN, value, length);
        return out;
    }
    static Bytes nested(std::uint16_t type, const Bytes& inside) {
        return attribute(type | NLA_F_NESTED, inside.data(), inside.size());
    }

    static int errorOf(const std::uint8_t* message, std::size_t length) {
        nlmsgerr e;
        if (length < NLMSG_HDRLEN + sizeof e.error) return EPROTO;
        std::memcpy(&e.error, message + NLMSG_HDRLEN, sizeof e.error);
        return -e.error;
    }

    bool send(std::uint16_t type, std::uint16_t flags, int family, const std::vector<std::uint8_t>& attributes,
              std::uint32_t seq) {
        std::vector<std::uint8_t> m(NLMSG_HDRLEN + NLMSG_ALIGN(sizeof(nfgenmsg)), 0);
        m.insert(m.end(), attributes.begin(), attributes.end());
        nlmsghdr h{};
        h.nlmsg_len = static_cast<std::uint32_t>(m.size());
        h.nlmsg_type = type;
        h.nlmsg_flags = flags;
        h.nlmsg_seq = seq;
        std::memcpy(m.data(), &h, sizeof h);
        nfgenmsg g{};
        g.nfgen_family = static_cast<std::uint8_t>(family);
        g.version = NFNETLINK_V0;
        std::memcpy(m.data() + NLMSG_HDRLEN, &g, sizeof g);
        sockaddr_nl kernel{};
        kernel.nl_family = AF_NETLINK;
        return ::sendto(fd_, m.data(), m.size(), 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) ==
               static_cast<ssize_t>(m.size());
    }

    int fd_ = -1;
    std::uint32_t seq_ = 0;
};

std::mutex heldMutex;
std::multiset<std::pair<int, std::uint16_t>>& heldPorts() {
    static std::multiset<std::pair<int, std::uint16_t>> ports;
    return ports;
}

}  // namespace

std::optional<RedirectedEntry> redirectedEntry(int family, const std::uint8_t* attributes, std::size_t length,
                                               std::uint16_t claimedPort) {
    Listed l = parseEntry(family, attributes, length, claimedPort);
    if (!l.ours) return std::nullopt;
    return l.entry;
}

bool RedirectedEntry::ended() const { return tcpState == TCP_CONNTRACK_CLOSE || tcpState == TCP_CONNTRACK_TIME_WAIT; }

std::optional<std::size_t> forgetRedirected(std::uint16_t claimedPort,
                                            const std::function<bool(const RedirectedEntry&)>& which,
                                            std::string* error, const RedirectSpec* listeners) {
    CtNetlink nl;
    std::vector<Listed> listed;
    bool read = nl.open();
    if (read && listeners) {
        for (const auto& [family, port] : {std::pair<int, std::uint16_t>{AF_INET, listeners->listenPort4},
                                           std::pair<int, std::uint16_t>{AF_INET6, listeners->listenPort6}}) {
            if (!port) continue;
            read = nl.list(claimedPort, family, port, listed);
            // A kernel without dump filters lists all: `which` chooses.
            if (!read && (errno == EOPNOTSUPP || errno == EINVAL)) read = nl.list(claimedPort, family, 0, listed);
            if (!read) break;
        }
    } else if (read) {
        read = nl.list(claimedPort, AF_UNSPEC, 0, listed);
    }
    if (!read) {
        if (error) *error = std::string("connection tracking not read: ") + std::strerror(errno);
        return std::nullopt;
    }
    // Deleted once the dump is over: a dump that entries vanish from under may skip others.
    std::size_t forgotten = 0;
    for (const auto& l : listed) {
        if (!which(l.entry)) continue;
        if (nl.remove(l)) {
            ++forgotten;
        } else if (error) {
            *error = std::string("connection tracking entry not deleted: ") + std::strerror(errno);
        }
    }
    return forgotten;
}

void HeldListenerPorts::hold(const RedirectSpec& spec) {
    std::lock_guard<std::mutex> g(heldMutex);
    if (spec.listenPort4) heldPorts().emplace(AF_INET, spec.listenPort4);
    if (spec.listenPort6) heldPorts().emplace(AF_INET6, spec.listenPort6);
}

void HeldListenerPorts::release(const RedirectSpec& spec) {
    std::lock_guard<std::mutex> g(heldMutex);
    for (const auto& p : {std::pair<int, std::uint16_t>{AF_INET, spec.listenPort4},
                          std::pair<int, std::uint16_t>{AF_INET6, spec.listenPort6}}) {
        if (!p.second) continue;
        auto it = heldPorts().find(p);
        if (it != heldPorts().end()) heldPorts().erase(it);
    }
}

std::size_t HeldListenerPorts::holders(int family, std::uint16_t port) {
    std::lock_guard<std::mutex> g(heldMutex);
    return heldPorts().count({family, port});
}

void RedirectDrain::retire(std::unique_ptr<OwnedNftTable> table) {
    if (!table) return;
    std::lock_guard<std::mutex> g(mutex_);
    if (retired_) return;
    retired_ = table->spec();
    HeldListenerPorts::hold(*retired_);
    // Made before the redirect table goes, so that a nat chain stays hooked throughout. Its
    // one rule uses conntrack (so the kernel keeps tracking) and never matches: a nat chain
    // sees only a connection's first packet, which is never an established one.
    static std::atomic<unsigned> made{0};
    keepName_ = "keep_" + retired_->tableName + "_" + std::to_string(++made);
    keep_ = ::nft_ctx_new(NFT_CTX_DEFAULT);
    if (keep_) {
        ::nft_ctx_buffer_output(keep_);
        ::nft_ctx_buffer_error(keep_);
        const std::string t = "inet " + keepName_;
        const std::string cmds = "add table " + t + " { flags owner; }\n" + "add chain " + t +
                                 " keep { type nat hook output priority 100; policy accept; }\n" + "add rule " + t +
                                 " keep ct state established accept\n";
        if (::nft_run_cmd_from_buffer(keep_, cmds.c_str()) != 0) {
            const char* why = ::nft_ctx_get_error_buffer(keep_);
            conntrackLog().error(std::string("stopped proxy's flows may lose their redirect: no keeping table: ") +
                                 (why && *why ? why : "nftables command failed"));
            ::nft_ctx_free(keep_);
            keep_ = nullptr;
        }
    }
    table.reset();
    forget(true);
}

void RedirectDrain::flowEnded() {
    std::lock_guard<std::mutex> g(mutex_);
    if (retired_) forget(true);
}

void RedirectDrain::forget(bool endedOnly) {
    const RedirectSpec& spec = *retired_;
    auto which = [&](const RedirectedEntry& e) {
        const std::uint16_t port = e.family == AF_INET6 ? spec.listenPort6 : spec.listenPort4;
        if (port == 0 || e.listenerPort != port) return false;
        // A new listener of this process may have been given the closed one's port: its flows'
        // entries stay while they are not over.
        return e.ended() || (!endedOnly && HeldListenerPorts::holders(e.family, port) == 1);
    };
    std::string error;
    if (!forgetRedirected(spec.claimedPort, which, &error, &spec) || !error.empty())
        conntrackLog().error("stopped redirect's connection tracking not all deleted: " + error);
}

RedirectDrain::~RedirectDrain() {
    if (!retired_) return;
    if (keep_) {
        ::nft_run_cmd_from_buffer(keep_, ("delete table inet " + keepName_ + "\n").c_str());
        ::nft_ctx_free(keep_);  // closes the owner socket: the kernel would drop the table here anyway
    }
    forget(false);
    HeldListenerPorts::release(*retired_);
}

}  // namespace velko::platform::ne::linuxnet
