#include "OpenerJoin.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <time.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>

#include "velko/platform/Log.hpp"
#include "velko/platform/Proc.hpp"

// The skeleton's C declarations.
#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <linux/types.h>

#include "bpf/proxy_join.h"
#include "proxy_join.skel.h"

namespace velko::platform::ne::linuxnet {

namespace {
bool keyOf(const sockaddr_storage& peer, const sockaddr_storage& original, velko_join_key& key) {
    std::memset(&key, 0, sizeof key);
    if (peer.ss_family == AF_INET && original.ss_family == AF_INET) {
        const auto& p = reinterpret_cast<const sockaddr_in&>(peer);
        const auto& o = reinterpret_cast<const sockaddr_in&>(original);
        key.family = AF_INET;
        key.local[0] = p.sin_addr.s_addr;
        key.remote[0] = o.sin_addr.s_addr;
        key.local_port = ntohs(p.sin_port);
        key.remote_port = ntohs(o.sin_port);
        return true;
    }
    if (peer.ss_family == AF_INET6 && original.ss_family == AF_INET6) {
        const auto& p = reinterpret_cast<const sockaddr_in6&>(peer);
        const auto& o = reinterpret_cast<const sockaddr_in6&>(original);
        key.family = AF_INET6;
        std::memcpy(key.local, &p.sin6_addr, 16);
        std::memcpy(key.remote, &o.sin6_addr, 16);
        key.local_port = ntohs(p.sin6_port);
        key.remote_port = ntohs(o.sin6_port);
        return true;
    }
    return false;
}
}  // namespace

std::optional<std::string> cgroup2Mount(const std::string& mountsPath) {
    std::ifstream in(mountsPath);
    std::string device, mountPoint, type, rest;
    while (in >> device >> mountPoint >> type && std::getline(in, rest)) {
        if (type == "cgroup2") return mountPoint;
    }
    return std::nullopt;
}

namespace {
#ifndef SO_NETNS_COOKIE
#define SO_NETNS_COOKIE 71
#endif

const log::Logger& joinLog() {
    static const log::Logger log("com.velko.platform.ne", "proxy");
    return log;
}

// The cookie of the calling thread's network namespace, read from a socket of its own; 0, with the
// error in *err, where the kernel does not say (before 5.14).
std::uint64_t ownNetnsCookie(int* err) {
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *err = errno;
        return 0;
    }
    std::uint64_t cookie = 0;
    socklen_t len = sizeof cookie;
    if (::getsockopt(fd, SOL_SOCKET, SO_NETNS_COOKIE, &cookie, &len) != 0) {
        *err = errno;
        cookie = 0;
    } else if (len != sizeof cookie) {
        *err = EINVAL;
        cookie = 0;
    }
    ::close(fd);
    return cookie;
}

// The program opened and loaded; nothing, with the error in *err.
proxy_join* loaded(std::uint16_t claimedPort, std::uint32_t exemptMark, std::uint64_t netnsCookie, int* err,
                   const char** what) {
    proxy_join* skel = proxy_join__open();
    if (!skel) {
        *err = errno;
        *what = "open of the join program";
        return nullptr;
    }
    skel->rodata->velko_join_port = claimedPort;
    skel->rodata->velko_exempt_mark = exemptMark;
    skel->rodata->velko_netns_cookie = netnsCookie;
    if (int rc = proxy_join__load(skel); rc != 0) {
        proxy_join__destroy(skel);
        *err = -rc;
        *what = "load of the join program";
        return nullptr;
    }
    return skel;
}
}  // namespace

std::unique_ptr<OpenerJoin> OpenerJoin::attach(const std::string& cgroupPath, std::uint16_t claimedPort,
                                               std::string* error, std::uint32_t exemptMark) {
    auto fail = [&](const std::string& what, int err) -> std::unique_ptr<OpenerJoin> {
        if (error) *error = what + ": " + std::strerror(err);
        return nullptr;
    };
    // Only this namespace's connections are ever redirected to the proxy's listener (made in it,
    // beside the redirect table): the program records no other's.
    int cookieError = 0;
    const std::uint64_t cookie = ownNetnsCookie(&cookieError);
    int loadError = 0;
    const char* what = "";
    proxy_join* skel = loaded(claimedPort, exemptMark, cookie, &loadError, &what);
    if (!skel && cookie != 0) {
        // A kernel whose socket-operations programs cannot read a connection's namespace (older
        // ones) still gets the join, of every namespace's connections.
        skel = loaded(claimedPort, exemptMark, 0, &loadError, &what);
        if (skel)
            joinLog().error(
                "opener join: the kernel tells it no connection's network namespace; connections of every "
                "namespace are joined");
    } else if (skel && cookie == 0) {
        joinLog().error(std::string("opener join: this network namespace's cookie unreadable (") +
                        std::strerror(cookieError) + "); connections of every namespace are joined");
    }
    if (!skel) return fail(what, loadError);
    std::string path = cgroupPath;
    if (path.empty()) {
        auto root = cgroup2Mount();
        if (!root) {
            proxy_join__destroy(skel);
            return fail("no cgroup2 hierarchy mounted", ENOENT);
        }
        path = *root;
    }
    const int cg = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (cg < 0) {
        const int err = errno;
        proxy_join__destroy(skel);
        return fail("cgroup " + path, err);
    }
    bpf_link* link = bpf_program__attach_cgroup(skel->progs.velko_proxy_join, cg);
    const int err = errno;
    ::close(cg);
    if (!link) {
        proxy_join__destroy(skel);
        return fail("attach to cgroup " + path, err);
    }
    return std::unique_ptr<OpenerJoin>(new OpenerJoin(skel, link));
}

OpenerJoin::~OpenerJoin() {
    bpf_link__destroy(link_);
    proxy_join__destroy(skel_);
}

namespace {
std::vector<velko_claimed_key> claimedKeys(const std::vector<in_addr>& v4, const std::vector<in6_addr>& v6) {
    std::vector<velko_claimed_key> keys;
    for (const auto& a : v4) {
        velko_claimed_key k{};
        k.family = AF_INET;
        k.addr[0] = a.s_addr;
        keys.push_back(k);
    }
    for (const auto& a : v6) {
        velko_claimed_key k{};
        k.family = AF_INET6;
        std::memcpy(k.addr, &a, 16);
        keys.push_back(k);
    }
    return keys;
}
}  // namespace

bool OpenerJoin::add(const std::vector<in_addr>& v4, const std::vector<in6_addr>& v6) {
    const int fd = bpf_map__fd(skel_->maps.velko_claimed);
    const __u8 one = 1;
    bool ok = true;
    for (const auto& k : claimedKeys(v4, v6)) ok &= bpf_map_update_elem(fd, &k, &one, BPF_ANY) == 0;
    return ok;
}

bool OpenerJoin::set(const std::vector<in_addr>& v4, const std::vector<in6_addr>& v6) {
    const int fd = bpf_map__fd(skel_->maps.velko_claimed);
    const auto wanted = claimedKeys(v4, v6);
    auto isWanted = [&](const velko_claimed_key& k) {
        return std::any_of(wanted.begin(), wanted.end(),
                           [&](const velko_claimed_key& w) { return std::memcmp(&w, &k, sizeof k) == 0; });
    };
    std::vector<velko_claimed_key> gone;
    velko_claimed_key key{}, next{};
    const velko_claimed_key* at = nullptr;
    while (bpf_map_get_next_key(fd, at, &next) == 0) {
        if (!isWanted(next)) gone.push_back(next);
        key = next;
        at = &key;
    }
    bool ok = add(v4, v6);
    for (const auto& k : gone) ok &= bpf_map_delete_elem(fd, &k) == 0;
    return ok;
}

std::optional<Opener> OpenerJoin::take(const sockaddr_storage& peer, const sockaddr_storage& original) {
    velko_join_key key;
    if (!keyOf(peer, original, key)) return std::nullopt;
    velko_join_value value{};
    const int fd = bpf_map__fd(skel_->maps.velko_joins);
    if (bpf_map_lookup_and_delete_elem(fd, &key, &value) != 0) {
        // Hash maps of older kernels lack lookup-and-delete.
        if (bpf_map_lookup_elem(fd, &key, &value) != 0) return std::nullopt;
        bpf_map_delete_elem(fd, &key);
    }
    const long hz = proc::clockTicksPerSecond();
    const std::uint64_t ticks =
        hz > 0 ? value.start_boottime_ns / (1'000'000'000ull / static_cast<std::uint64_t>(hz)) : 0;
    return Opener{static_cast<pid_t>(value.pid), proc::pidVersionFromStartTicks(ticks), static_cast<uid_t>(value.uid)};
}

bool OpenerJoin::setLimits(std::uint64_t perUser, std::uint64_t total) {
    const int fd = bpf_map__fd(skel_->maps.velko_limits);
    const __u32 kPerUser = VELKO_LIMIT_PER_USER, kTotal = VELKO_LIMIT_TOTAL;
    const __u64 a = perUser, b = total;
    return bpf_map_update_elem(fd, &kPerUser, &a, BPF_ANY) == 0 && bpf_map_update_elem(fd, &kTotal, &b, BPF_ANY) == 0;
}

namespace {
std::uint64_t total(const proxy_join* skel, __u32 key) {
    __u64 n = 0;
    if (bpf_map_lookup_elem(bpf_map__fd(skel->maps.velko_totals), &key, &n) != 0) return 0;
    return n;
}
}  // namespace

std::uint64_t OpenerJoin::openCount() const { return total(skel_, VELKO_TOTAL_OPEN); }
std::uint64_t OpenerJoin::bypassedCount() const { return total(skel_, VELKO_TOTAL_BYPASSED); }
std::uint64_t OpenerJoin::unheardCount() const { return total(skel_, VELKO_TOTAL_UNHEARD); }
std::uint64_t OpenerJoin::unjoinedCount() const { return total(skel_, VELKO_TOTAL_UNJOINED); }

std::size_t OpenerJoin::heldCount() const {
    const int fd = bpf_map__fd(skel_->maps.velko_joins);
    std::size_t n = 0;
    velko_join_key key{}, next{};
    const velko_join_key* at = nullptr;
    while (bpf_map_get_next_key(fd, at, &next) == 0) {
        ++n;
        key = next;
        at = &key;
    }
    return n;
}

void OpenerJoin::beat() {
    timespec now{};
    ::clock_gettime(CLOCK_BOOTTIME, &now);
    const __u64 ns = static_cast<__u64>(now.tv_sec) * 1'000'000'000ull + static_cast<__u64>(now.tv_nsec);
    const __u32 key = VELKO_TOTAL_HEARTBEAT;
    (void)bpf_map_update_elem(bpf_map__fd(skel_->maps.velko_totals), &key, &ns, BPF_ANY);
}

}  // namespace velko::platform::ne::linuxnet
