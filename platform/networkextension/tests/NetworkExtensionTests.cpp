#include "velko/platform/NetworkExtension.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <numeric>
#include <thread>

#include "../Simulation.hpp"
#include "velko/platform/SocketTable.hpp"
#include "velko/test/Sanitizers.hpp"

using namespace velko::platform::ne;
using namespace std::chrono_literals;

namespace {
// A filter that peeks at outbound data and records what it was shown.
class RecordingFilter : public FilterDataProvider {
public:
    explicit RecordingFilter(std::size_t peek, FilterDataVerdict answer = FilterDataVerdict::allow())
        : peek_(peek), answer_(answer) {}
    void startFilter(Completion c) override { c(std::nullopt); }
    void stopFilter(StopReason, std::function<void()> c) override { c(); }
    FilterNewFlowVerdict handleNewFlow(Flow&) override {
        return peek_ ? FilterNewFlowVerdict::filterData(false, 0, true, peek_) : FilterNewFlowVerdict::allow();
    }
    FilterDataVerdict handleOutboundData(Flow&, std::size_t offset, ByteView bytes) override {
        shown.emplace_back(offset, Bytes(bytes.begin(), bytes.end()));
        return answer_;
    }
    FilterDataVerdict handleOutboundDataComplete(Flow&) override {
        ++completes;
        return FilterDataVerdict::allow();
    }
    std::vector<std::pair<std::size_t, Bytes>> shown;
    int completes = 0;

private:
    std::size_t peek_;
    FilterDataVerdict answer_;
};

Bytes seq(std::size_t n, std::uint8_t start = 0) {
    Bytes b(n);
    std::iota(b.begin(), b.end(), start);
    return b;
}

template <typename T>
T waitFuture(std::future<T>& f) {
    EXPECT_EQ(f.wait_for(10s), std::future_status::ready);
    return f.get();
}
}  // namespace

TEST(FilterSession, PeekHoldsBytesUntilTheSizeOrAPauseAndNeverLosesOrReorders) {
    struct Case {
        const char* name;
        std::size_t peek;
        std::vector<std::size_t> chunks;  // 0 = the application pauses
        std::size_t shownBytes;           // what the provider sees (0: never asked)
    };
    const Case cases[] = {
        {"no peek passes at once", 0, {10, 20}, 0},
        {"peek size reached in one chunk", 16, {40}, 16},
        {"peek size reached over chunks", 16, {5, 5, 10, 3}, 16},
        {"pause before the size", 4096, {300, 0, 50}, 300},
        {"exactly the size", 8, {8, 8}, 8},
    };
    for (const auto& c : cases) {
        RecordingFilter filter(c.peek);
        FilterSession session(filter, std::make_shared<FilterSocketFlow>());
        session.open();
        Bytes sent, passed;
        std::uint8_t next = 0;
        for (auto n : c.chunks) {
            Bytes out;
            if (n == 0) {
                out = session.pause();
            } else {
                Bytes chunk = seq(n, next);
                next = static_cast<std::uint8_t>(next + n);
                sent.insert(sent.end(), chunk.begin(), chunk.end());
                out = session.outbound(ByteView(chunk.data(), chunk.size()));
            }
            passed.insert(passed.end(), out.begin(), out.end());
        }
        auto rest = session.outboundComplete();
        passed.insert(passed.end(), rest.begin(), rest.end());
        EXPECT_EQ(passed, sent) << c.name;
        if (c.shownBytes == 0) {
            EXPECT_TRUE(filter.shown.empty()) << c.name;
        } else {
            ASSERT_EQ(filter.shown.size(), 1u) << c.name;
            EXPECT_EQ(filter.shown[0].first, 0u) << c.name;
            EXPECT_EQ(filter.shown[0].second, Bytes(sent.begin(), sent.begin() + c.shownBytes)) << c.name;
        }
    }
}

TEST(FilterSession, DataCompleteWithoutBytesAndDropVerdicts) {
    RecordingFilter quiet(4096);
    FilterSession s1(quiet, std::make_shared<FilterSocketFlow>());
    s1.open();
    s1.outboundComplete();
    EXPECT_EQ(quiet.completes, 1);
    EXPECT_TRUE(s1.passing());

    RecordingFilter dropper(4, FilterDataVerdict::drop());
    FilterSession s2(dropper, std::make_shared<FilterSocketFlow>());
    s2.open();
    Bytes b = seq(10);
    EXPECT_TRUE(s2.outbound(ByteView(b.data(), b.size())).empty());
    EXPECT_TRUE(s2.dropped());
    EXPECT_TRUE(s2.outbound(ByteView(b.data(), b.size())).empty());
}

namespace {
class TakingProxy : public TransparentProxyProvider {
public:
    void startProxy(Completion c) override { c(std::nullopt); }
    void stopProxy(StopReason, std::function<void()> c) override { c(); }
    bool handleNewFlow(const std::shared_ptr<AppProxyFlow>& flow) override {
        offered.push_back(flow->remoteEndpoint->hostname);
        return take;
    }
    std::vector<std::string> offered;
    bool take = true;
};
}  // namespace

TEST(TransparentProxy, FlowsAreOfferedOnlyWhenARuleMatches) {
    TakingProxy proxy;
    auto flowTo = [](std::string host, std::string port) {
        auto f = std::make_shared<AppProxyUDPFlow>();
        f->remoteEndpoint = HostEndpoint{std::move(host), std::move(port)};
        return f;
    };
    EXPECT_FALSE(proxy.offerFlow(flowTo("api.example.com", "443")));  // no settings yet
    std::promise<std::optional<Error>> applied;
    auto done = applied.get_future();
    NetworkRule tcp443{
        "api.example.com", "443", 0, false, NetworkRule::Protocol::tcp, NetworkRule::Direction::outbound};
    proxy.setTunnelNetworkSettings({"127.0.0.1", {tcp443}}, [&](std::optional<Error> e) { applied.set_value(e); });
    EXPECT_FALSE(waitFuture(done).has_value());
    ASSERT_TRUE(proxy.appliedSettings());
    EXPECT_EQ(proxy.appliedSettings()->includedNetworkRules.size(), 1u);

    EXPECT_FALSE(proxy.offerFlow(flowTo("api.example.com", "443")));  // UDP does not match a TCP rule
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    auto tcp = SocketTCPFlow::create(sv[0]);
    tcp->remoteEndpoint = HostEndpoint{"API.Example.com", "443"};
    EXPECT_TRUE(proxy.offerFlow(tcp));
    tcp->remoteEndpoint = HostEndpoint{"api.example.com", "80"};
    EXPECT_FALSE(proxy.offerFlow(tcp));
    tcp->remoteEndpoint = HostEndpoint{"203.0.113.1", "443"};
    tcp->remoteHostname = "api.example.com";
    EXPECT_TRUE(proxy.offerFlow(tcp));
    EXPECT_EQ(proxy.offered.size(), 2u);
    // A name with the root's trailing dot is the same name.
    tcp->remoteHostname = "Api.Example.com.";
    EXPECT_TRUE(proxy.offerFlow(tcp));
    tcp->remoteHostname = "api.example.com..";
    EXPECT_FALSE(proxy.offerFlow(tcp));
    // Claimed by its address with no name: offered; with another name: not.
    tcp->remoteHostname.reset();
    EXPECT_FALSE(proxy.offerFlow(tcp));
    tcp->remoteAddressClaimed = true;
    EXPECT_TRUE(proxy.offerFlow(tcp));
    tcp->remoteHostname = "other.example.com";
    EXPECT_FALSE(proxy.offerFlow(tcp));
    EXPECT_EQ(proxy.offered.size(), 4u);
    ::close(sv[1]);
}

TEST(SocketTCPFlow, ReadsHeldBytesFirstThenTheSocketAndClosesBothWays) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    auto flow = SocketTCPFlow::create(sv[0], Bytes{'h', 'i'});
    auto readOnce = [&] {
        std::promise<std::pair<std::optional<Bytes>, std::optional<Error>>> p;
        auto f = p.get_future();
        flow->readData([&p](std::optional<Bytes> d, std::optional<Error> e) { p.set_value({d, e}); });
        return waitFuture(f);
    };
    EXPECT_EQ(readOnce().first, (Bytes{'h', 'i'}));
    ASSERT_EQ(::write(sv[1], "abc", 3), 3);
    EXPECT_EQ(readOnce().first, (Bytes{'a', 'b', 'c'}));

    std::promise<std::optional<Error>> wrote;
    auto w = wrote.get_future();
    flow->write(Bytes{'x', 'y'}, [&](std::optional<Error> e) { wrote.set_value(e); });
    EXPECT_FALSE(waitFuture(w).has_value());
    char buf[8];
    ASSERT_EQ(::read(sv[1], buf, sizeof buf), 2);

    ::shutdown(sv[1], SHUT_WR);
    auto end = readOnce();
    EXPECT_TRUE(end.first && end.first->empty());
    EXPECT_FALSE(end.second);

    flow->closeWriteWithError(std::nullopt);
    flow->closeReadWithError(std::nullopt);
    EXPECT_EQ(::read(sv[1], buf, sizeof buf), 0);  // the application sees the end of the stream
    ::close(sv[1]);
}

// Once a flow's socket has stopped, its descriptor is closed and its number free for the next
// socket; closing the flow again must not reach that socket (no half-close, no reset).
TEST(SocketTCPFlow, ClosesAfterTheSocketStoppedLeaveTheDescriptorNumberAlone) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    // A number far above the ones this process's other descriptors take: the lowest free number
    // goes to whatever opens next, and another thread could otherwise take this one the moment the
    // flow frees it (one ASan run found a descriptor there, without close-on-exec, an instant after
    // it was seen closed).
    const int number = ::fcntl(sv[0], F_DUPFD_CLOEXEC, 512);
    ASSERT_GE(number, 512);
    ::close(sv[0]);
    auto flow = SocketTCPFlow::create(number);
    flow->closeReadWithError(std::nullopt);
    flow->closeWriteWithError(std::nullopt);
    char buf[8];
    ASSERT_EQ(::read(sv[1], buf, sizeof buf), 0);  // the flow's end reached the peer
    // The socket's thread closes the descriptor once it has stopped.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (::fcntl(number, F_GETFD) != -1 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    ASSERT_EQ(::fcntl(number, F_GETFD), -1);
    ::close(sv[1]);

    // Another connection now has the same number.
    int other[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, other), 0);
    if (other[1] == number) std::swap(other[0], other[1]);
    if (other[0] != number) {
        ASSERT_EQ(::dup2(other[0], number), number);
        ::close(other[0]);
    }
    const timeval safetyNet{10, 0};  // a read that never comes fails the test instead of hanging it
    ::setsockopt(number, SOL_SOCKET, SO_RCVTIMEO, &safetyNet, sizeof safetyNet);
    ::setsockopt(other[1], SOL_SOCKET, SO_RCVTIMEO, &safetyNet, sizeof safetyNet);
    flow->closeReadWithError(std::nullopt);
    flow->closeWriteWithError(Error{ECONNRESET, "reset"});
    flow.reset();

    linger l{};
    socklen_t len = sizeof l;
    ASSERT_EQ(::getsockopt(number, SOL_SOCKET, SO_LINGER, &l, &len), 0);
    EXPECT_EQ(l.l_onoff, 0);
    EXPECT_EQ(::send(other[1], "ok", 2, MSG_NOSIGNAL), 2);
    EXPECT_EQ(::read(number, buf, sizeof buf), 2);  // still readable: no half-close reached it
    EXPECT_EQ(::send(number, "up", 2, MSG_NOSIGNAL), 2);
    EXPECT_EQ(::read(other[1], buf, sizeof buf), 2);
    ::close(number);
    ::close(other[1]);
}

// With no descriptor left for its wake pipe, a flow's socket still stops when the flow is closed
// and gives its descriptor back, instead of waiting for ever for a wake-up that cannot come. (In a
// child process: the descriptor limit is the whole process's.)
TEST(SocketTCPFlow, ClosesAndGivesItsDescriptorBackWithNoDescriptorLeftForItsWakePipe) {
    // The sanitizers' own checks need descriptors (a pipe to probe memory): with none left they fail.
    if (velko::test::kAddressSanitizer) {
        GTEST_SKIP() << "not with the sanitizers";
    }
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) _exit(2);
        const rlimit low{64, 64};
        if (::setrlimit(RLIMIT_NOFILE, &low) != 0) _exit(3);
        while (::dup(sv[1]) >= 0) {}
        int probe[2];
        if (::pipe(probe) == 0) _exit(4);  // the flow's wake pipe cannot be made either
        auto flow = SocketTCPFlow::create(sv[0]);
        std::this_thread::sleep_for(200ms);  // its thread waits with nothing asked of it
        flow->closeReadWithError(std::nullopt);
        flow->closeWriteWithError(std::nullopt);
        pollfd p{sv[1], POLLIN, 0};
        char buf[8];
        if (::poll(&p, 1, 10'000) != 1 || ::read(sv[1], buf, sizeof buf) != 0) _exit(5);  // the end reached the peer
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (::fcntl(sv[0], F_GETFD) != -1 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(1ms);
        _exit(::fcntl(sv[0], F_GETFD) == -1 ? 0 : 6);
    }
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    pid_t done = 0;
    while ((done = ::waitpid(child, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    if (done == 0) {
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
        FAIL() << "the flow's socket never stopped";
    }
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(StreamChannel, ReadWriteAndStopEndPendingOperationsWithOneCleanup) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    auto queue = makeReleasableQueue("test.channel");
    std::mutex m;
    std::condition_variable cv;
    int cleanups = 0;
    auto ch = StreamChannel::create(sv[0], queue, [&](int) {
        std::lock_guard<std::mutex> l(m);
        ++cleanups;
        cv.notify_all();
    });
    ch->setLowWater(1);

    std::promise<std::pair<Bytes, int>> r1;
    auto f1 = r1.get_future();
    ch->read(32768, [&](bool done, Bytes data, int err) {
        EXPECT_TRUE(done);
        r1.set_value({data, err});
    });
    ASSERT_EQ(::write(sv[1], "pong", 4), 4);
    auto got = waitFuture(f1);
    EXPECT_EQ(got.first, (Bytes{'p', 'o', 'n', 'g'}));
    EXPECT_EQ(got.second, 0);

    Bytes big(1 << 20, 0x5A);
    std::promise<int> wr;
    auto fw = wr.get_future();
    ch->write(big, [&](bool, int err) { wr.set_value(err); });
    std::size_t total = 0;
    char buf[65536];
    while (total < big.size()) {
        ssize_t n = ::read(sv[1], buf, sizeof buf);
        ASSERT_GT(n, 0);
        total += static_cast<std::size_t>(n);
    }
    EXPECT_EQ(waitFuture(fw), 0);

    std::promise<int> r2;
    auto f2 = r2.get_future();
    ch->read(32768, [&](bool, Bytes, int err) { r2.set_value(err); });
    ch->close(true);
    EXPECT_EQ(waitFuture(f2), ECANCELED);
    std::unique_lock<std::mutex> l(m);
    EXPECT_TRUE(cv.wait_for(l, 10s, [&] { return cleanups == 1; }));
    l.unlock();
    ch->close(true);
    queue->sync([] {});
    EXPECT_EQ(cleanups, 1);
    ::close(sv[0]);
    ::close(sv[1]);
}

TEST(SocketTable, ParsesTheKernelFormatAndFindsRealListenersAndPeers) {
    const std::string sample =
        "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
        "   0: 0100007F:2383 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 12345 1 0 100 0 0 "
        "10 0\n"
        "   1: 0100007F:C350 0100007F:2383 01 00000000:00000000 00:00000000 00000000  1000        0 67890 1 0 20 4 30 "
        "10 -1\n"
        "   garbage line\n";
    auto rows = parseTcpTable(sample, false);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].localAddress, "127.0.0.1");
    EXPECT_EQ(rows[0].localPort, 9091);
    EXPECT_EQ(rows[0].state, 10);
    EXPECT_EQ(rows[0].inode, 12345u);
    EXPECT_EQ(rows[1].uid, 1000u);
    EXPECT_EQ(rows[1].remotePort, 9091);

    int l = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(l, 4), 0);
    socklen_t len = sizeof a;
    getsockname(l, reinterpret_cast<sockaddr*>(&a), &len);
    int c = ::socket(AF_INET, SOCK_STREAM, 0);
    EXPECT_FALSE(acceptingSideOwner(c));  // not connected
    ASSERT_EQ(::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(acceptingSideOwner(c), ::getuid());  // queued, not yet accepted
    int s = ::accept(l, nullptr, nullptr);
    EXPECT_EQ(acceptingSideOwner(c), ::getuid());
    auto peer = peerProcessOf(s);
    ASSERT_TRUE(peer);
    EXPECT_EQ(peer->pid, ::getpid());
    EXPECT_GT(peer->pidVersion, 0);
    ::close(s);
    ::close(c);
    ::close(l);
}

namespace {
// The accepting side's owner as the kernel's table shows it: the row of a connection (not a
// listener) whose local end is c's peer and whose remote end is c, read the slow way.
std::optional<uid_t> ownerInTable(int c) {
    sockaddr_storage self{}, peer{};
    socklen_t selfLen = sizeof self, peerLen = sizeof peer;
    if (getsockname(c, reinterpret_cast<sockaddr*>(&self), &selfLen) != 0 ||
        getpeername(c, reinterpret_cast<sockaddr*>(&peer), &peerLen) != 0)
        return std::nullopt;
    auto port = [](const sockaddr_storage& s) {
        return ntohs(s.ss_family == AF_INET ? reinterpret_cast<const sockaddr_in&>(s).sin_port
                                            : reinterpret_cast<const sockaddr_in6&>(s).sin6_port);
    };
    for (const auto& row : readTcpTables())
        if (row.state != 10 && row.localPort == port(peer) && row.remotePort == port(self)) return row.uid;
    return std::nullopt;
}

// A listener at a numeric address, and a client of it; accept() takes the connection when asked.
struct Connection {
    int listener = -1;
    int client = -1;
    int accepted = -1;
    Connection(int family, const char* listenAt, const char* connectFrom, bool v6Only) {
        sockaddr_storage a{};
        socklen_t len = family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
        listener = ::socket(family, SOCK_STREAM, 0);
        if (family == AF_INET6) {
            int only = v6Only ? 1 : 0;
            ::setsockopt(listener, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
            a.ss_family = AF_INET6;
            inet_pton(AF_INET6, listenAt, &reinterpret_cast<sockaddr_in6&>(a).sin6_addr);
        } else {
            a.ss_family = AF_INET;
            inet_pton(AF_INET, listenAt, &reinterpret_cast<sockaddr_in&>(a).sin_addr);
        }
        EXPECT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), len), 0);
        EXPECT_EQ(::listen(listener, 4), 0);
        getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
        const auto port = family == AF_INET ? reinterpret_cast<sockaddr_in&>(a).sin_port
                                            : reinterpret_cast<sockaddr_in6&>(a).sin6_port;
        sockaddr_storage to{};
        socklen_t toLen;
        if (std::string(connectFrom).find(':') == std::string::npos) {
            auto& t = reinterpret_cast<sockaddr_in&>(to);
            t.sin_family = AF_INET;
            t.sin_port = port;
            inet_pton(AF_INET, connectFrom, &t.sin_addr);
            toLen = sizeof t;
        } else {
            auto& t = reinterpret_cast<sockaddr_in6&>(to);
            t.sin6_family = AF_INET6;
            t.sin6_port = port;
            inet_pton(AF_INET6, connectFrom, &t.sin6_addr);
            toLen = sizeof t;
        }
        client = ::socket(to.ss_family, SOCK_STREAM, 0);
        EXPECT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&to), toLen), 0);
    }
    void accept() { accepted = ::accept(listener, nullptr, nullptr); }
    ~Connection() {
        for (int fd : {accepted, client, listener})
            if (fd >= 0) ::close(fd);
    }
};
}  // namespace

// The owner of the accepting side comes from the kernel by the connection's exact ends; it must
// be what the kernel's table says, for queued and accepted connections, over IPv4, IPv6 and a
// dual-stack listener that a client reaches over IPv4.
TEST(SocketTable, AcceptingSideOwnerAgreesWithTheKernelsTable) {
    struct Case {
        const char* name;
        int family;
        const char* listenAt;
        const char* connectFrom;
        bool v6Only;
    } cases[] = {
        {"ipv4", AF_INET, "127.0.0.1", "127.0.0.1", false},
        {"ipv6", AF_INET6, "::1", "::1", true},
        {"dual-stack", AF_INET6, "::", "127.0.0.1", false},
    };
    for (const auto& c : cases) {
        Connection conn(c.family, c.listenAt, c.connectFrom, c.v6Only);
        ASSERT_GE(conn.client, 0) << c.name;
        EXPECT_EQ(acceptingSideOwner(conn.client), ownerInTable(conn.client)) << c.name << ", queued";
        EXPECT_EQ(acceptingSideOwner(conn.client), ::getuid()) << c.name << ", queued";
        conn.accept();
        EXPECT_EQ(acceptingSideOwner(conn.client), ownerInTable(conn.client)) << c.name << ", accepted";
        EXPECT_EQ(acceptingSideOwner(conn.client), ::getuid()) << c.name << ", accepted";
        ::close(conn.accepted);
        conn.accepted = -1;
        // Closed on the accepting side: the table still shows the connection until it is gone.
        EXPECT_EQ(acceptingSideOwner(conn.client), ownerInTable(conn.client)) << c.name << ", closed";
    }
}

TEST(NEAuditToken, CarriesPidInWordFiveAndVersionInWordSeven) {
    auto t = makeAuditToken(4321, 99);
    ASSERT_EQ(t.size(), 32u);
    std::uint32_t w[8];
    std::memcpy(w, t.data(), 32);
    EXPECT_EQ(w[5], 4321u);
    EXPECT_EQ(w[7], 99u);
}
