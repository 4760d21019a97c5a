#pragma once
// Who opened a redirected connection: a socket-operations BPF program on a cgroup records the
// opener of every active TCP open to the claimed port under the connection's four-tuple (see
// bpf/proxy_join.bpf.c); the listener takes the entry when it accepts the redirected connection.
// The program is attached through a link that closes with the process.
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct proxy_join;
struct bpf_link;

namespace velko::platform::ne::linuxnet {

struct Opener {
    pid_t pid = 0;
    std::uint32_t pidVersion = 0;
    uid_t uid = 0;  // the opener's real user
};

// Where the unified (v2) cgroup hierarchy is mounted ("/sys/fs/cgroup", or
// "/sys/fs/cgroup/unified" beside the v1 controllers), from /proc/self/mounts; nothing if nowhere.
std::optional<std::string> cgroup2Mount(const std::string& mountsPath = "/proc/self/mounts");

class OpenerJoin {
public:
    // Loads and attaches the program to the cgroup (a cgroup v2 directory; "" is the hierarchy's
    // root); nothing, with the reason in *error, where the kernel refuses. `exemptMark` is the mark
    // the redirect lets pass (0: no connection is ever sent past it). Only connections of the
    // calling thread's network namespace (the proxy's listener's and its redirect's) are recorded,
    // counted and bounded; where the kernel cannot tell a connection's namespace, every one's is
    // (logged).
    static std::unique_ptr<OpenerJoin> attach(const std::string& cgroupPath, std::uint16_t claimedPort,
                                              std::string* error, std::uint32_t exemptMark = 0);
    ~OpenerJoin();
    OpenerJoin(const OpenerJoin&) = delete;
    OpenerJoin& operator=(const OpenerJoin&) = delete;

    // The destinations whose connections are recorded: the redirect's claimed addresses. `add`
    // adds, `set` replaces; false when the kernel refused a change.
    bool add(const std::vector<in_addr>& v4, const std::vector<in6_addr>& v6);
    bool set(const std::vector<in_addr>& v4, const std::vector<in6_addr>& v6);

    // The opener of the connection from `peer` (the accepted connection's peer: the opener's own
    // local end) to `original` (its original destination), taken out of the table.
    std::optional<Opener> take(const sockaddr_storage& peer, const sockaddr_storage& original);

    // The bounds the program keeps on redirected connections open at once: one user's, and all
    // users' together (0: none). A new connection beyond either is marked exempt before its SYN
    // leaves, so the redirect lets it pass, and counted.
    bool setLimits(std::uint64_t perUser, std::uint64_t total);
    // Redirected connections open now, and those sent past the redirect so far.
    std::uint64_t openCount() const;
    std::uint64_t bypassedCount() const;
    // The proxy lives: until it says so again within 3 s, the program sends new connections past
    // the redirect (counted in unheardCount).
    void beat();
    std::uint64_t unheardCount() const;
    // Connections whose opener could not be recorded (the program's tables full), sent past the
    // redirect: no connection's entry is ever pushed out by others.
    std::uint64_t unjoinedCount() const;
    // Openers recorded now and not yet taken (diagnostics and tests).
    std::size_t heldCount() const;

private:
    OpenerJoin(proxy_join* skel, bpf_link* link) : skel_(skel), link_(link) {}
    proxy_join* skel_;
    bpf_link* link_;
};

}  // namespace velko::platform::ne::linuxnet
