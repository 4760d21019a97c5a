// The redirect's connection-tracking entries once the redirect is gone, on the real kernel: a
// network namespace of the test's own (loopback, with addresses standing for remote hosts and a
// plain TCP server of the test's own behind the claimed one), the opener join on a cgroup of the
// test's own, and the kernel's own tool (conntrack) to look at what is left. A client that binds
// its source port reuses it, as any client may once its last connection from it is over.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "KernelTestSupport.hpp"
#include "OpenerJoin.hpp"
#include "OwnedNftTable.hpp"
#include "RedirectConntrack.hpp"
#include "RedirectProxy.hpp"
#include "velko/test/Shell.hpp"

namespace ne = velko::platform::ne;
namespace lx = velko::platform::ne::linuxnet;
namespace kernelnet = velko::test::kernelnet;
using kernelnet::within;
using velko::test::commandOutput;

namespace {

constexpr const char* kHost = "api.anthropic.com";
constexpr const char* kClaimed = "10.77.0.2";  // the claimed host's address, the test's server behind it
constexpr const char* kClaimed6 = "fd77::2";   // ... and its IPv6 address
constexpr const char* kOther = "10.77.0.3";    // a host that only a redirect of the test's own sends on

// Passes every flow on to its destination.
class PassingProvider : public ne::TransparentProxyProvider {
public:
    void startProxy(ne::Completion completion) override { completion(std::nullopt); }
    void stopProxy(ne::StopReason, std::function<void()> completion) override { completion(); }
    bool handleNewFlow(const std::shared_ptr<ne::AppProxyFlow>&) override { return false; }
};

ne::TransparentProxyNetworkSettings claimedSettings() {
    ne::TransparentProxyNetworkSettings s;
    s.tunnelRemoteAddress = "127.0.0.1";
    s.includedNetworkRules.push_back(
        ne::NetworkRule{kHost, "443", 0, false, ne::NetworkRule::Protocol::tcp, ne::NetworkRule::Direction::outbound});
    return s;
}

// An IPv4 or IPv6 address (as text) and port.
sockaddr_storage endpoint(const char* address, std::uint16_t port) {
    sockaddr_storage s{};
    auto& v4 = reinterpret_cast<sockaddr_in&>(s);
    auto& v6 = reinterpret_cast<sockaddr_in6&>(s);
    if (::inet_pton(AF_INET, address, &v4.sin_addr) == 1) {
        v4.sin_family = AF_INET;
        v4.sin_port = htons(port);
    } else if (::inet_pton(AF_INET6, address, &v6.sin6_addr) == 1) {
        v6.sin6_family = AF_INET6;
        v6.sin6_port = htons(port);
    }
    return s;
}

socklen_t lengthOf(const sockaddr_storage& s) {
    return s.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
}

std::uint16_t portOf(const sockaddr_storage& s) {
    return ntohs(s.ss_family == AF_INET6 ? reinterpret_cast<const sockaddr_in6&>(s).sin6_port
                                         : reinterpret_cast<const sockaddr_in&>(s).sin_port);
}

int listenOn(const sockaddr_storage& at) {
    const int fd = ::socket(at.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&at), lengthOf(at)) != 0 || ::listen(fd, 64) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

std::uint16_t localPort(int fd) {
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return portOf(a);
}

// A connection accepted within 3 s (fd -1 if none) and its peer's port.
std::pair<int, std::uint16_t> accepted(int listener) {
    pollfd p{listener, POLLIN, 0};
    if (::poll(&p, 1, 3000) != 1) return {-1, 0};
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    const int fd = ::accept4(listener, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
    return {fd, portOf(peer)};
}

// A connection from source port `from` to address:443; the descriptor, or -errno.
int connectFrom(std::uint16_t from, const char* address) {
    const sockaddr_storage to = endpoint(address, 443);
    const int fd = ::socket(to.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    timeval limit{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    const sockaddr_storage local = endpoint(to.ss_family == AF_INET6 ? "::" : "0.0.0.0", from);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), lengthOf(local)) != 0 ||
        ::connect(fd, reinterpret_cast<const sockaddr*>(&to), lengthOf(to)) != 0) {
        const int e = errno;
        ::close(fd);
        return -e;
    }
    return fd;
}

void resetAndClose(int fd) {
    linger reset{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    ::close(fd);
}

// Whether `bytes` sent on `from` arrive whole on `to`.
bool carries(int from, int to, const std::string& bytes) {
    if (::send(from, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size())) return false;
    std::string got;
    char buf[64];
    while (got.size() < bytes.size()) {
        pollfd p{to, POLLIN, 0};
        if (::poll(&p, 1, 3000) != 1) return false;
        const ssize_t n = ::recv(to, buf, sizeof buf, 0);
        if (n <= 0) return false;
        got.append(buf, static_cast<std::size_t>(n));
    }
    return got == bytes;
}

// Waits (3 s at most) for the connection's end: its peer's close or reset.
void awaitEnd(int fd) {
    pollfd p{fd, POLLIN, 0};
    char b;
    if (::poll(&p, 1, 3000) == 1) (void)::recv(fd, &b, 1, 0);
}

// The computer's own nat rules (a container runtime's masquerade, say), which keep the kernel
// translating connections of both families whatever our tables do; or none.
class OtherNat {
public:
    explicit OtherNat(bool present) : present_(present) {
        if (present_)
            made_ = std::system(
                        "nft 'add table inet velko_t_other; add chain inet velko_t_other post { type nat hook "
                        "postrouting priority 100; }; add rule inet velko_t_other post oifname nosuch0 "
                        "masquerade'") == 0;
    }
    ~OtherNat() {
        if (present_) std::system("nft delete table inet velko_t_other 2>/dev/null");
    }
    bool ok() const { return !present_ || made_; }

private:
    bool present_;
    bool made_ = false;
};

class RedirectGone : public ::testing::Test {
protected:
    // The whole test process moves into a network namespace of its own, before any thread starts.
    static void SetUpTestSuite() {
        skip_ = kernelnet::enterAddressedNetworkNamespace();
        if (!skip_.empty()) return;
        skip_ = kernelnet::makeTestCgroup("velko-redirectgone", cgroup_);
    }
    static void TearDownTestSuite() {
        if (!cgroup_.empty()) ::rmdir(cgroup_.c_str());
    }
    void SetUp() override {
        if (!skip_.empty()) GTEST_SKIP() << skip_;
        server_ = listenOn(endpoint(kClaimed, 443));
        server6_ = listenOn(endpoint(kClaimed6, 443));
        ASSERT_GE(server_, 0) << "the test's server: " << std::strerror(errno);
        ASSERT_GE(server6_, 0) << "the test's IPv6 server: " << std::strerror(errno);
    }
    void TearDown() override {
        for (int fd : {server_, server6_})
            if (fd >= 0) ::close(fd);
    }

    static lx::RedirectProxyOptions options(const std::string& table) {
        lx::RedirectProxyOptions o;
        o.tableName = table;
        o.cgroupPath = cgroup_;
        o.helloDeadline = std::chrono::milliseconds(100);  // the test's clients send no ClientHello
        o.resolve = [](const std::string& host) {
            std::vector<sockaddr_storage> out;
            if (host != kHost) return out;
            out.push_back(endpoint(kClaimed, 0));
            out.push_back(endpoint(kClaimed6, 0));
            return out;
        };
        return o;
    }
    // A proxy that redirects the claimed host's connections; nothing (the reason in *why) if not.
    static std::shared_ptr<lx::RedirectProxy> redirecting(const std::string& table, std::string* why) {
        auto proxy = lx::RedirectProxy::create(std::make_shared<PassingProvider>(), options(table), why);
        if (!proxy) return nullptr;
        if (auto e = proxy->apply(claimedSettings())) {
            *why = e->description;
            return nullptr;
        }
        if (!within(std::chrono::seconds(5), [&] { return !proxy->claimedAddresses().empty(); })) {
            *why = "no claimed address";
            return nullptr;
        }
        return proxy;
    }
    // A connection from `from` to the claimed host's `address`, and the server's end of it: straight
    // from the client (the peer's port is `from`) or through a proxy.
    struct Connection {
        int client = -1, server = -1;
        int error = 0;  // the connect's errno
        std::uint16_t serverPeerPort = 0;
        ~Connection() {
            for (int fd : {client, server})
                if (fd >= 0) ::close(fd);
        }
    };
    void connect(std::uint16_t from, Connection& c, const char* address = kClaimed) const {
        const int fd = connectFrom(from, address);
        if (fd < 0) {
            c.error = -fd;
            return;
        }
        c.client = fd;
        const bool v6 = endpoint(address, 0).ss_family == AF_INET6;
        std::tie(c.server, c.serverPeerPort) = accepted(v6 ? server6_ : server_);
    }

    static inline std::string skip_;
    static inline std::string cgroup_;
    int server_ = -1, server6_ = -1;
};

// A proxy stopped while it carries a flow: the flow goes on both ways, and once it is over (however
// it ends) the client's source port reaches the server straight, as if the redirect had never been.
// Alone in the namespace, the kernel stops translating a connection once no nat chain is hooked;
// beside other nat rules, an entry a reset left sends the port to the closed listener.
TEST_F(RedirectGone, AStoppedProxysFlowGoesOnAndItsSourcePortThenReachesTheServerStraight) {
    enum class End { serverCloses, serverResets, clientResets };
    struct Case {
        const char* name;
        End end;
        bool otherNat;
        const char* address;
    };
    const Case cases[] = {
        {"server closes, alone", End::serverCloses, false, kClaimed},
        {"server resets, alone", End::serverResets, false, kClaimed},
        {"client resets, alone", End::clientResets, false, kClaimed},
        {"server closes, beside nat", End::serverCloses, true, kClaimed},
        {"server resets, beside nat", End::serverResets, true, kClaimed},
        {"client resets, beside nat", End::clientResets, true, kClaimed},
        {"IPv6, server resets, alone", End::serverResets, false, kClaimed6},
        {"IPv6, server resets, beside nat", End::serverResets, true, kClaimed6},
    };
    std::uint16_t from = 40100;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ++from;
        OtherNat nat(c.otherNat);
        ASSERT_TRUE(nat.ok());
        std::string why;
        auto proxy = redirecting("velko_t_stopped", &why);
        ASSERT_TRUE(proxy) << why;
        Connection flow;
        connect(from, flow, c.address);
        ASSERT_GE(flow.server, 0) << std::strerror(flow.error);
        EXPECT_NE(flow.serverPeerPort, from);  // through the proxy

        proxy->stop();
        EXPECT_TRUE(carries(flow.client, flow.server, "after the stop")) << "client to server";
        EXPECT_TRUE(carries(flow.server, flow.client, "still carried")) << "server to client";
        switch (c.end) {
            case End::serverCloses:
                ::close(std::exchange(flow.server, -1));
                awaitEnd(flow.client);
                ::close(std::exchange(flow.client, -1));
                break;
            case End::serverResets:
                resetAndClose(std::exchange(flow.server, -1));
                awaitEnd(flow.client);
                ::close(std::exchange(flow.client, -1));
                break;
            case End::clientResets:
                resetAndClose(std::exchange(flow.client, -1));
                ::close(std::exchange(flow.server, -1));
                break;
        }
        ASSERT_TRUE(within(std::chrono::seconds(5), [&] { return proxy->counts().carried == 0; }));

        Connection again;
        connect(from, again, c.address);
        EXPECT_EQ(again.error, 0) << std::strerror(again.error);
        EXPECT_EQ(again.serverPeerPort, from) << "not straight to the server";
        proxy.reset();
        EXPECT_EQ(commandOutput("nft list tables | grep velko_t_stopped"), "") << "a table left behind";
    }
}

// A proxy killed while it carries a flow (its sockets closed by the kernel, or, killed while hung
// with bytes unread, reset): once the next proxy is up, the client's source port reaches the server
// through it, not the dead proxy's listener port that the entry the flow left still names.
// A proxy in a process of its own, to be killed: forked while the test has no thread yet (a
// process that forks with threads running may not start threads in the child), it makes its
// proxy when told to. Killed with the holder, if the test has not killed it.
class KillableProxy {
public:
    // `makeProxy` gives the proxy (nothing if it could not be made), held until the process dies.
    explicit KillableProxy(std::function<std::shared_ptr<void>()> makeProxy) {
        int go[2], ready[2];
        if (::pipe2(go, O_CLOEXEC) != 0 || ::pipe2(ready, O_CLOEXEC) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            char b;
            if (::read(go[0], &b, 1) != 1) ::_exit(0);
            const auto proxy = makeProxy();
            const char answer = proxy ? 'y' : 'n';
            [[maybe_unused]] auto w = ::write(ready[1], &answer, 1);
            for (;;) ::pause();
        }
        ::close(go[0]);
        ::close(ready[1]);
        go_ = go[1];
        ready_ = ready[0];
    }
    ~KillableProxy() {
        kill();
        for (int fd : {go_, ready_})
            if (fd >= 0) ::close(fd);
    }
    // Makes the proxy; false if it was not made within 10 s.
    bool start() {
        if (pid_ <= 0 || ::write(go_, "g", 1) != 1) return false;
        pollfd p{ready_, POLLIN, 0};
        char answer = 0;
        return ::poll(&p, 1, 10000) == 1 && ::read(ready_, &answer, 1) == 1 && answer == 'y';
    }
    void stopProcess() { ::kill(pid_, SIGSTOP); }
    void kill() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
    int go_ = -1, ready_ = -1;
};

// A proxy killed while it carries a flow (its sockets closed by the kernel, or, killed while hung
// with bytes unread, reset): once the next proxy is up, the client's source port reaches the server
// through it, not the dead proxy's listener port that the entry the flow left still names.
TEST_F(RedirectGone, AKilledProxysSourcePortReachesTheServerThroughTheNextProxy) {
    struct Case {
        const char* name;
        bool hung;
        bool otherNat;
        const char* address;
    };
    const Case cases[] = {
        {"killed, alone", false, false, kClaimed},
        {"killed while hung, alone", true, false, kClaimed},
        {"killed, beside nat", false, true, kClaimed},
        {"killed while hung, beside nat", true, true, kClaimed},
        {"IPv6, killed while hung, alone", true, false, kClaimed6},
        {"IPv6, killed while hung, beside nat", true, true, kClaimed6},
    };
    std::vector<std::unique_ptr<KillableProxy>> killable;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        killable.push_back(std::make_unique<KillableProxy>([]() -> std::shared_ptr<void> {
            std::string why;
            return redirecting("velko_t_killed", &why);
        }));
    }
    std::uint16_t from = 40200;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        KillableProxy& proxy = *killable[i];
        SCOPED_TRACE(c.name);
        ++from;
        OtherNat nat(c.otherNat);
        ASSERT_TRUE(nat.ok());
        ASSERT_TRUE(proxy.start()) << "the proxy to be killed did not start";
        {
            Connection flow;
            connect(from, flow, c.address);
            EXPECT_GE(flow.server, 0) << std::strerror(flow.error);
            EXPECT_NE(flow.serverPeerPort, from);
            if (c.hung) {
                proxy.stopProcess();
                ::send(flow.client, "unread", 6, MSG_NOSIGNAL);
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
            proxy.kill();
            awaitEnd(flow.client);
        }

        std::string why;
        auto next = redirecting("velko_t_next", &why);
        ASSERT_TRUE(next) << why;
        Connection again;
        connect(from, again, c.address);
        EXPECT_EQ(again.error, 0) << std::strerror(again.error);
        EXPECT_GE(again.server, 0);
        if (again.server >= 0) {
            EXPECT_NE(again.serverPeerPort, from) << "not through the next proxy";
            EXPECT_TRUE(carries(again.client, again.server, "through the next proxy"));
        }
        next->stop();
    }
}

// The entries deleted are only the redirect's own: a connection that another redirect to a loopback
// listener (of the computer's own, to the same port) sent on keeps its entry, and goes on.
TEST_F(RedirectGone, OnlyTheRedirectsOwnEntriesAreDeleted) {
    if (std::system("conntrack --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "no conntrack tool";
    const int own = listenOn(endpoint("127.0.0.1", 0));
    ASSERT_GE(own, 0);
    const std::string ownPort = std::to_string(localPort(own));
    ASSERT_EQ(std::system(("nft 'add table ip velko_t_own; add chain ip velko_t_own out { type nat hook output "
                           "priority -100; }; add rule ip velko_t_own out ip daddr " +
                           std::string(kOther) + " tcp dport 443 redirect to :" + ownPort + "'")
                              .c_str()),
              0);
    // One connection the computer's redirect carries, and one it left reset (in CLOSE, as a reset
    // flow of ours would be).
    const int carried = connectFrom(40301, kOther);
    ASSERT_GE(carried, 0) << std::strerror(-carried);
    auto [carriedServer, carriedPeer] = accepted(own);
    ASSERT_GE(carriedServer, 0);
    const int reset = connectFrom(40302, kOther);
    ASSERT_GE(reset, 0) << std::strerror(-reset);
    auto [resetServer, resetPeer] = accepted(own);
    ASSERT_GE(resetServer, 0);
    resetAndClose(resetServer);
    awaitEnd(reset);
    ::close(reset);
    auto entries = [&] {
        return commandOutput("conntrack -L -p tcp --reply-src 127.0.0.1 --reply-port-src " + ownPort +
                             " 2>/dev/null | grep -c 'dport=443 '");
    };
    ASSERT_EQ(entries(), "2\n");

    // A redirect of ours made and stopped: each deletes what it finds of its own.
    std::string why;
    auto proxy = redirecting("velko_t_beside", &why);
    ASSERT_TRUE(proxy) << why;
    proxy->stop();
    proxy.reset();
    EXPECT_EQ(entries(), "2\n");
    EXPECT_TRUE(carries(carried, carriedServer, "the computer's own redirect"));
    ::close(carried);
    ::close(carriedServer);
    ::close(own);
    std::system("nft delete table ip velko_t_own");
}

// A new redirect of this process may be given a stopped one's listener port: when the stopped
// one's last flow ends, the new one's connection keeps its entry (looked at with the kernel's tool).
TEST_F(RedirectGone, ARetiredRedirectLeavesTheEntriesOfANewOneOnItsPort) {
    if (std::system("conntrack --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "no conntrack tool";
    const int listener = listenOn(endpoint("127.0.0.1", 0));
    ASSERT_GE(listener, 0);
    lx::RedirectSpec spec;
    spec.listenPort4 = localPort(listener);
    spec.exemptMark = 0x1;
    in_addr claimed{};
    ::inet_pton(AF_INET, kClaimed, &claimed);
    auto redirect = [&](const char* name) {
        spec.tableName = name;
        std::string error;
        auto table = lx::OwnedNftTable::create(spec, &error);
        EXPECT_TRUE(table) << error;
        if (table) {
            EXPECT_TRUE(table->setAddresses({claimed}, {}, &error)) << error;
        }
        return table;
    };
    auto entries = [](std::uint16_t from) {
        return commandOutput("conntrack -L -p tcp --orig-port-src " + std::to_string(from) +
                             " 2>/dev/null | grep -c ESTABLISHED");
    };
    auto old = redirect("velko_t_old");
    ASSERT_TRUE(old);
    const int first = connectFrom(40401, kClaimed);
    ASSERT_GE(first, 0) << std::strerror(-first);
    auto [firstAccepted, firstPeer] = accepted(listener);
    ASSERT_GE(firstAccepted, 0);
    auto drain = std::make_shared<lx::RedirectDrain>();
    drain->retire(std::move(old));
    EXPECT_EQ(entries(40401), "1\n");  // still carried

    auto fresh = redirect("velko_t_new");
    ASSERT_TRUE(fresh);
    const int second = connectFrom(40402, kClaimed);
    ASSERT_GE(second, 0) << std::strerror(-second);
    auto [secondAccepted, secondPeer] = accepted(listener);
    ASSERT_GE(secondAccepted, 0);
    EXPECT_EQ(entries(40402), "1\n");
    // The stopped redirect's last flow ends, and its drain goes.
    ::close(first);
    ::close(firstAccepted);
    drain.reset();
    EXPECT_EQ(entries(40402), "1\n") << "the new redirect's entry was deleted";
    EXPECT_TRUE(carries(second, secondAccepted, "still redirected"));
    ::close(second);
    ::close(secondAccepted);
    ::close(listener);
}
}  // namespace
