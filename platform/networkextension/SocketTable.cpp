#include "velko/platform/SocketTable.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

namespace velko::platform::ne {

namespace {
constexpr int kTcpListen = 10;

bool parseHexAddress(const std::string& field, bool ipv6, std::string& address, std::uint16_t& port) {
    auto colon = field.find(':');
    if (colon == std::string::npos) return false;
    const std::string hex = field.substr(0, colon);
    const std::string portHex = field.substr(colon + 1);
    if (portHex.empty() || portHex.size() > 4) return false;
    char* end = nullptr;
    unsigned long p = std::strtoul(portHex.c_str(), &end, 16);
    if (*end != '\0') return false;
    port = static_cast<std::uint16_t>(p);
    const std::size_t words = ipv6 ? 4 : 1;
    if (hex.size() != words * 8) return false;
    std::uint32_t raw[4] = {};
    for (std::size_t i = 0; i < words; ++i) {
        std::string w = hex.substr(i * 8, 8);
        unsigned long v = std::strtoul(w.c_str(), &end, 16);
        if (*end != '\0') return false;
        raw[i] = static_cast<std::uint32_t>(v);  // each word is in host byte order
    }
    char text[INET6_ADDRSTRLEN] = {};
    if (!inet_ntop(ipv6 ? AF_INET6 : AF_INET, raw, text, sizeof text)) return false;
    address = text;
    return true;
}

std::string readFile(const std::string& path) {
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The kernel's own answer for one TCP socket, by its exact ends (sock_diag), instead of a read of
// the whole table, whose cost grows with the size of the kernel's connection hash rather than
// with the sockets in it. Only a full socket's answer is taken: nothing when the kernel cannot be
// asked, finds nothing, or finds a listener or a connection still in its handshake (whose owner
// the table gives as the listener's), and the table decides.
struct KernelSocketAnswer {
    int state = 0;
    uid_t uid = 0;
    std::uint32_t unread = 0;  // the receive queue
};

std::optional<KernelSocketAnswer> kernelSocketByEnds(const sockaddr_storage& local, const sockaddr_storage& remote) {
    if (local.ss_family != remote.ss_family) return std::nullopt;
    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } message{};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST;
    message.request.sdiag_family = static_cast<std::uint8_t>(local.ss_family);
    message.request.sdiag_protocol = IPPROTO_TCP;
    message.request.idiag_states = ~0u;
    inet_diag_sockid& id = message.request.id;
    id.idiag_cookie[0] = id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    if (local.ss_family == AF_INET) {
        const auto& l = reinterpret_cast<const sockaddr_in&>(local);
        const auto& r = reinterpret_cast<const sockaddr_in&>(remote);
        id.idiag_sport = l.sin_port;
        id.idiag_dport = r.sin_port;
        std::memcpy(id.idiag_src, &l.sin_addr, sizeof l.sin_addr);
        std::memcpy(id.idiag_dst, &r.sin_addr, sizeof r.sin_addr);
    } else if (local.ss_family == AF_INET6) {
        const auto& l = reinterpret_cast<const sockaddr_in6&>(local);
        const auto& r = reinterpret_cast<const sockaddr_in6&>(remote);
        id.idiag_sport = l.sin6_port;
        id.idiag_dport = r.sin6_port;
        std::memcpy(id.idiag_src, &l.sin6_addr, sizeof l.sin6_addr);
        std::memcpy(id.idiag_dst, &r.sin6_addr, sizeof r.sin6_addr);
    } else {
        return std::nullopt;
    }

    const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd < 0) return std::nullopt;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    std::optional<KernelSocketAnswer> answer;
    alignas(nlmsghdr) std::uint8_t reply[8192];
    if (::sendto(fd, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) ==
        static_cast<ssize_t>(sizeof message)) {
        // The kernel answers a request for one socket before the send returns.
        ssize_t n;
        do n = ::recv(fd, reply, sizeof reply, MSG_DONTWAIT);
        while (n < 0 && errno == EINTR);
        auto* h = reinterpret_cast<nlmsghdr*>(reply);
        if (n > 0 && NLMSG_OK(h, static_cast<unsigned>(n)) && h->nlmsg_type == SOCK_DIAG_BY_FAMILY &&
            h->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
            const auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
            const bool sameEnds = m->id.idiag_sport == id.idiag_sport && m->id.idiag_dport == id.idiag_dport;
            if (sameEnds) {
                answer = KernelSocketAnswer{m->idiag_state, static_cast<uid_t>(m->idiag_uid), m->idiag_rqueue};
            }
        }
    }
    ::close(fd);
    return answer;
}

bool isFullConnection(int state) {
    // Listening, and the handshake states whose rows the table gives the listener's owner.
    constexpr int kSynReceived = 3, kNewSynReceived = 12;
    return state != kTcpListen && state != kSynReceived && state != kNewSynReceived;
}

// A socket address as the table shows it: numeric text and port. An IPv4 address also stands as
// its IPv4-mapped form, which is how a dual-stack listener's rows in tcp6 show it.
struct Endpoint {
    std::string address;
    std::string mapped;
    std::uint16_t port = 0;
    bool matches(const std::string& a, std::uint16_t p) const {
        return p == port && (a == address || (!mapped.empty() && a == mapped));
    }
};

std::optional<Endpoint> endpointOf(const sockaddr_storage& ss) {
    char text[INET6_ADDRSTRLEN] = {};
    Endpoint e;
    if (ss.ss_family == AF_INET) {
        const auto& a = reinterpret_cast<const sockaddr_in&>(ss);
        if (!inet_ntop(AF_INET, &a.sin_addr, text, sizeof text)) return std::nullopt;
        e.address = text;
        e.mapped = "::ffff:" + e.address;
        e.port = ntohs(a.sin_port);
        return e;
    }
    if (ss.ss_family == AF_INET6) {
        const auto& a = reinterpret_cast<const sockaddr_in6&>(ss);
        if (!inet_ntop(AF_INET6, &a.sin6_addr, text, sizeof text)) return std::nullopt;
        e.address = text;
        e.port = ntohs(a.sin6_port);
        return e;
    }
    return std::nullopt;
}
}  // namespace

std::vector<TcpSocketEntry> parseTcpTable(const std::string& text, bool ipv6) {
    std::vector<TcpSocketEntry> out;
    std::istringstream lines(text);
    std::string line;
    std::getline(lines, line);  // header
    while (std::getline(lines, line)) {
        std::istringstream f(line);
        std::string sl, local, remote, st, queues, timer, retr, uid, timeout, inode;
        if (!(f >> sl >> local >> remote >> st >> queues >> timer >> retr >> uid >> timeout >> inode)) continue;
        TcpSocketEntry e;
        if (!parseHexAddress(local, ipv6, e.localAddress, e.localPort)) continue;
        if (!parseHexAddress(remote, ipv6, e.remoteAddress, e.remotePort)) continue;
        char* end = nullptr;
        e.state = static_cast<int>(std::strtol(st.c_str(), &end, 16));
        if (*end != '\0') continue;
        e.uid = static_cast<uid_t>(std::strtoul(uid.c_str(), &end, 10));
        if (*end != '\0') continue;
        e.inode = std::strtoull(inode.c_str(), &end, 10);
        if (*end != '\0') continue;
        out.push_back(std::move(e));
    }
    return out;
}

std::vector<TcpSocketEntry> readTcpTables(const std::string& procRoot) {
    auto v4 = parseTcpTable(readFile(procRoot + "/net/tcp"), false);
    auto v6 = parseTcpTable(readFile(procRoot + "/net/tcp6"), true);
    v4.insert(v4.end(), v6.begin(), v6.end());
    return v4;
}

std::optional<uid_t> acceptingSideOwner(int fd, const std::string& procRoot) {
    sockaddr_storage self{}, peer{};
    socklen_t selfLen = sizeof self, peerLen = sizeof peer;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&self), &selfLen) != 0 ||
        ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLen) != 0) {
        return std::nullopt;
    }
    // This system's kernel is asked for the one socket; a table under another root is read.
    if (procRoot == "/proc") {
        if (auto found = kernelSocketByEnds(peer, self); found && isFullConnection(found->state)) return found->uid;
    }
    const auto mine = endpointOf(self), theirs = endpointOf(peer);
    if (!mine || !theirs) return std::nullopt;
    for (const auto& e : readTcpTables(procRoot)) {
        if (e.state != kTcpListen && theirs->matches(e.localAddress, e.localPort) &&
            mine->matches(e.remoteAddress, e.remotePort)) {
            return e.uid;
        }
    }
    return std::nullopt;
}

std::optional<std::uint32_t> acceptingSideUnread(int fd) {
    sockaddr_storage self{}, peer{};
    socklen_t selfLen = sizeof self, peerLen = sizeof peer;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&self), &selfLen) != 0 ||
        ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLen) != 0) {
        return std::nullopt;
    }
    auto found = kernelSocketByEnds(peer, self);
    if (!found || !isFullConnection(found->state)) return std::nullopt;
    return found->unread;
}

std::optional<pid_t> pidOwningSocket(std::uint64_t inode, const std::string& procRoot) {
    const std::string want = "socket:[" + std::to_string(inode) + "]";
    DIR* proc = opendir(procRoot.c_str());
    if (!proc) return std::nullopt;
    std::optional<pid_t> found;
    while (dirent* d = readdir(proc)) {
        char* end = nullptr;
        long pid = std::strtol(d->d_name, &end, 10);
        if (*end != '\0' || pid <= 0) continue;
        const std::string fdDir = procRoot + "/" + d->d_name + "/fd";
        DIR* fds = opendir(fdDir.c_str());
        if (!fds) continue;
        while (dirent* f = readdir(fds)) {
            if (f->d_name[0] == '.') continue;
            char target[64] = {};
            ssize_t n = readlink((fdDir + "/" + f->d_name).c_str(), target, sizeof target - 1);
            if (n > 0 && want == std::string(target, static_cast<std::size_t>(n))) {
                found = static_cast<pid_t>(pid);
                break;
            }
        }
        closedir(fds);
        if (found) break;
    }
    closedir(proc);
    return found;
}

}  // namespace velko::platform::ne
