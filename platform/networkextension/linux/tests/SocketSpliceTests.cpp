// Passed-on flows through the proxy on the real kernel, inside a network namespace of the test's
// own: a client of the test connects to the claimed address, the kernel redirects it to the proxy,
// whose provider declines it, and a server of the test behind the claimed address gets it. Each
// case runs with the flow carried by the one watching thread (copied, and joined in the kernel's
// socket map) and by the thread relays the proxy falls back to: bytes intact both ways at once,
// each way's end passed on as a half-close, a reset passed on as a reset, a client that ended
// before the proxy took its flow, a flood into a server that reads nothing held back.
//
// Then the splicer alone making each flow's connection to its destination on its thread
// (connectAndCarry): bytes and ends through it, destinations that refuse, never answer or answer
// late, a client that ends or resets while the connect waits, slots, and many waiting connects
// holding up no other flow.
//
// And the thread relay by itself between loopback connections of the test's own: a side that ends
// (or resets) while the other has not read its bytes yet, and a relay that cannot move a byte.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <linux/sockios.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "KernelTestSupport.hpp"
#include "OpenerJoin.hpp"
#include "RedirectProxy.hpp"
#include "SocketSplice.hpp"

namespace ne = velko::platform::ne;
namespace lx = velko::platform::ne::linuxnet;
namespace kernelnet = velko::test::kernelnet;
using kernelnet::within;

namespace {

constexpr const char* kClaimed = "10.77.0.2";
constexpr const char* kHost = "api.mistral.ai";

class DecliningProvider : public ne::TransparentProxyProvider {
public:
    void startProxy(ne::Completion completion) override { completion(std::nullopt); }
    void stopProxy(ne::StopReason, std::function<void()> completion) override { completion(); }
    bool handleNewFlow(const std::shared_ptr<ne::AppProxyFlow>&) override { return false; }
};

ne::TransparentProxyNetworkSettings claimedSettings() {
    ne::TransparentProxyNetworkSettings s;
    s.includedNetworkRules.push_back(
        ne::NetworkRule{kHost, "443", 0, false, ne::NetworkRule::Protocol::tcp, ne::NetworkRule::Direction::outbound});
    return s;
}

std::vector<std::uint8_t> randomBytes(std::size_t n, std::uint64_t seed) {
    std::mt19937_64 gen(seed);
    std::vector<std::uint8_t> out(n);
    for (std::size_t i = 0; i < n; i += 8) {
        const std::uint64_t v = gen();
        std::memcpy(out.data() + i, &v, std::min<std::size_t>(8, n - i));
    }
    // Never a TLS record's first byte: the proxy sees at once that no ClientHello comes.
    if (!out.empty() && out[0] == 0x16) out[0] = 0x17;
    return out;
}

void limitTime(int fd) {
    timeval limit{20, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

bool sendAll(int fd, const std::vector<std::uint8_t>& bytes) {
    for (std::size_t at = 0; at < bytes.size();) {
        const ssize_t n =
            ::send(fd, bytes.data() + at, std::min<std::size_t>(bytes.size() - at, 1 << 16), MSG_NOSIGNAL);
        if (n <= 0) return false;
        at += static_cast<std::size_t>(n);
    }
    return true;
}

// Everything up to the end; the errno that ended it instead, if any, in *error.
std::vector<std::uint8_t> readToEnd(int fd, int* error = nullptr) {
    std::vector<std::uint8_t> got;
    std::uint8_t buf[1 << 16];
    for (;;) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n > 0) {
            got.insert(got.end(), buf, buf + n);
            continue;
        }
        if (error) *error = n < 0 ? errno : 0;
        return got;
    }
}

void resetAndClose(int fd) {
    linger reset{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    ::close(fd);
}

std::size_t threadCount() {
    std::size_t n = 0;
    if (DIR* d = ::opendir("/proc/self/task")) {
        while (dirent* e = ::readdir(d))
            if (e->d_name[0] != '.') ++n;
        ::closedir(d);
    }
    return n;
}

enum class Path { joined, watched, threadSplice, threadCopy };

class SplicedOnKernel : public ::testing::TestWithParam<Path> {
protected:
    static void SetUpTestSuite() {
        if (::geteuid() != 0) {
            skip_ = "needs root (network namespace, nftables, BPF)";
            return;
        }
        if (::unshare(CLONE_NEWNET) != 0 || std::system("ip link set lo up && ip addr add 10.77.0.2/32 dev lo") != 0) {
            skip_ = "no network namespace of the test's own";
            return;
        }
        skip_ = kernelnet::makeTestCgroup("velko-splicetest", cgroup_);
    }
    static void TearDownTestSuite() {
        if (!cgroup_.empty()) ::rmdir(cgroup_.c_str());
    }

    void SetUp() override {
        if (!skip_.empty()) GTEST_SKIP() << skip_;
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a = address();
        ASSERT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << std::strerror(errno);
        ASSERT_EQ(::listen(listener_, 256), 0);

        lx::RedirectProxyOptions o;
        o.tableName = "velko_t_splice";
        o.cgroupPath = cgroup_;
        o.watchSockets = GetParam() == Path::joined || GetParam() == Path::watched;
        o.joinSockets = GetParam() == Path::joined;
        o.spliceSockets = GetParam() == Path::threadSplice;
        o.resolve = [](const std::string&) {
            sockaddr_storage s{};
            auto& v4 = reinterpret_cast<sockaddr_in&>(s);
            v4.sin_family = AF_INET;
            ::inet_pton(AF_INET, kClaimed, &v4.sin_addr);
            return std::vector<sockaddr_storage>{s};
        };
        provider_->setTunnelNetworkSettings(claimedSettings(), nullptr);
        std::string error;
        proxy_ = lx::RedirectProxy::create(provider_, o, &error);
        ASSERT_TRUE(proxy_) << error;
        ASSERT_EQ(proxy_->apply(claimedSettings()), std::nullopt);
        ASSERT_TRUE(within(std::chrono::seconds(5), [&] { return !proxy_->claimedAddresses().empty(); }));
    }
    void TearDown() override {
        if (proxy_) proxy_->stop();
        if (listener_ >= 0) ::close(listener_);
    }

    static sockaddr_in address() {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(443);
        ::inet_pton(AF_INET, kClaimed, &a.sin_addr);
        return a;
    }
    // A client connection to the claimed address (redirected to the proxy), and the server's end
    // of it once the proxy has passed it on.
    std::pair<int, int> connectThrough(const std::vector<std::uint8_t>& first) {
        const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        limitTime(client);
        sockaddr_in a = address();
        if (::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return {-1, -1};
        if (!first.empty() && !sendAll(client, first)) return {client, -1};
        pollfd p{listener_, POLLIN, 0};
        if (::poll(&p, 1, 20000) != 1) return {client, -1};
        const int server = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (server >= 0) limitTime(server);
        return {client, server};
    }
    bool joined() const { return GetParam() == Path::joined; }
    bool watched() const { return GetParam() == Path::joined || GetParam() == Path::watched; }

    static inline std::string skip_;
    static inline std::string cgroup_;
    std::shared_ptr<DecliningProvider> provider_ = std::make_shared<DecliningProvider>();
    std::shared_ptr<lx::RedirectProxy> proxy_;
    int listener_ = -1;
};

TEST_P(SplicedOnKernel, LargeRandomBytesBothWaysAtOnceArriveIntactThenBothEnds) {
    const auto up = randomBytes(24u << 20, 1), down = randomBytes(24u << 20, 2);
    const std::vector<std::uint8_t> hello(up.begin(), up.begin() + 517);
    auto [client, server] = connectThrough(hello);
    ASSERT_GE(server, 0);
    if (joined()) {
        EXPECT_TRUE(within(std::chrono::seconds(5), [&] { return proxy_->joinedFlows() == 1; }));
    }
    // Each side sends and reads at once; each ends its sending with a half-close.
    auto serverSide = std::async(std::launch::async, [&, s = server] {
        auto sent = std::async(std::launch::async, [&] { return sendAll(s, down) && ::shutdown(s, SHUT_WR) == 0; });
        int readError = -1;
        auto got = readToEnd(s, &readError);
        EXPECT_EQ(readError, 0) << std::strerror(readError);
        return std::make_pair(sent.get(), got);
    });
    auto clientSent = std::async(std::launch::async, [&, c = client] {
        const std::vector<std::uint8_t> rest(up.begin() + 517, up.end());
        return sendAll(c, rest) && ::shutdown(c, SHUT_WR) == 0;
    });
    int error = -1;
    const auto gotDown = readToEnd(client, &error);
    EXPECT_EQ(error, 0);
    EXPECT_TRUE(clientSent.get());
    auto [serverSent, gotUp] = serverSide.get();
    EXPECT_TRUE(serverSent);
    EXPECT_EQ(gotUp.size(), up.size());
    EXPECT_TRUE(gotUp == up) << "the client's bytes arrived changed";
    EXPECT_EQ(gotDown.size(), down.size());
    EXPECT_TRUE(gotDown == down) << "the server's bytes arrived changed";
    ::close(client);
    ::close(server);
    EXPECT_TRUE(within(std::chrono::seconds(5), [&] { return proxy_->counts().carried == 0; }));
    EXPECT_EQ(proxy_->watchedFlows(), 0u);
}

TEST_P(SplicedOnKernel, EachWaysEndIsAHalfCloseTheOtherWayGoesOn) {
    struct Case {
        const char* what;
        bool clientEndsFirst;
    };
    for (const Case c : {Case{"the client ends first", true}, Case{"the server ends first", false}}) {
        SCOPED_TRACE(c.what);
        const auto first = randomBytes(300, 3), more = randomBytes(3u << 20, 4), after = randomBytes(2u << 20, 5);
        auto [client, server] = connectThrough(first);
        ASSERT_GE(server, 0);
        const int ender = c.clientEndsFirst ? client : server, other = c.clientEndsFirst ? server : client;
        // The one that ends first sends, then ends; the other reads it all to the end, and only
        // then sends its own bytes, which still arrive, then ends too.
        ASSERT_TRUE(sendAll(ender, more));
        ASSERT_EQ(::shutdown(ender, SHUT_WR), 0);
        int error = -1;
        auto got = readToEnd(other, &error);
        EXPECT_EQ(error, 0);
        std::vector<std::uint8_t> expected = more;
        if (c.clientEndsFirst) expected.insert(expected.begin(), first.begin(), first.end());
        EXPECT_TRUE(got == expected) << got.size() << " bytes for " << expected.size();
        ASSERT_TRUE(sendAll(other, after));
        ASSERT_EQ(::shutdown(other, SHUT_WR), 0);
        std::vector<std::uint8_t> back = after;
        if (!c.clientEndsFirst) back.insert(back.begin(), first.begin(), first.end());
        got = readToEnd(ender, &error);
        EXPECT_EQ(error, 0);
        EXPECT_TRUE(got == back) << got.size() << " bytes for " << back.size();
        ::close(client);
        ::close(server);
    }
}

TEST_P(SplicedOnKernel, AResetOnEitherSideResetsTheOther) {
    for (const bool clientResets : {true, false}) {
        SCOPED_TRACE(clientResets ? "the client resets" : "the server resets");
        auto [client, server] = connectThrough(randomBytes(200, 6));
        ASSERT_GE(server, 0);
        const int resetter = clientResets ? client : server, other = clientResets ? server : client;
        ASSERT_TRUE(sendAll(resetter, randomBytes(1 << 16, 7)));
        resetAndClose(resetter);
        int error = 0;
        readToEnd(other, &error);
        EXPECT_EQ(error, ECONNRESET) << "the other side saw " << (error ? std::strerror(error) : "a clean end");
        ::close(other);
    }
    EXPECT_TRUE(within(std::chrono::seconds(5), [&] { return proxy_->counts().carried == 0; }));
}

TEST_P(SplicedOnKernel, AClientThatEndedBeforeThePassingOnStillGetsItsAnswer) {
    // A short flow: the request and the client's end before the proxy has even read it.
    const auto request = randomBytes(700, 8), answer = randomBytes(40000, 9);
    const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    limitTime(client);
    sockaddr_in a = address();
    ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_TRUE(sendAll(client, request));
    ASSERT_EQ(::shutdown(client, SHUT_WR), 0);
    pollfd p{listener_, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 20000), 1);
    const int server = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(server, 0);
    limitTime(server);
    int error = -1;
    EXPECT_TRUE(readToEnd(server, &error) == request);
    EXPECT_EQ(error, 0);
    ASSERT_TRUE(sendAll(server, answer));
    ::close(server);
    EXPECT_TRUE(readToEnd(client, &error) == answer);
    EXPECT_EQ(error, 0);
    ::close(client);
}

std::size_t descriptorCount() {
    std::size_t n = 0;
    if (DIR* d = ::opendir("/proc/self/fd")) {
        while (dirent* e = ::readdir(d))
            if (e->d_name[0] != '.') ++n;
        ::closedir(d);
    }
    return n;
}

TEST_P(SplicedOnKernel, ShortFlowsOneAfterAnotherLeaveNoDescriptorBehind) {
    // Each flow's request and end come at once, and the server answers and ends at once: some are
    // over before the proxy has watched them at all.
    const std::size_t before = descriptorCount();
    for (int i = 0; i < 300; ++i) {
        const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        limitTime(client);
        sockaddr_in a = address();
        ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a), 0)
            << "flow " << i << ": " << std::strerror(errno);
        ASSERT_TRUE(sendAll(client, randomBytes(300, 200 + i)));
        ::shutdown(client, SHUT_WR);
        pollfd p{listener_, POLLIN, 0};
        ASSERT_EQ(::poll(&p, 1, 20000), 1) << "flow " << i;
        const int server = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        ASSERT_GE(server, 0);
        limitTime(server);
        int error = -1;
        ASSERT_EQ(readToEnd(server, &error).size(), 300u) << "flow " << i;
        ::close(server);
        EXPECT_TRUE(readToEnd(client, &error).empty());
        EXPECT_EQ(error, 0) << "flow " << i;
        ::close(client);
    }
    EXPECT_TRUE(within(std::chrono::seconds(10), [&] { return proxy_->counts().carried == 0; }));
    EXPECT_EQ(proxy_->watchedFlows(), 0u);
    // The proxy's own descriptors (its listeners, the join, the table) are there before as after.
    EXPECT_TRUE(within(std::chrono::seconds(5), [&] { return descriptorCount() <= before + 2; }))
        << descriptorCount() << " descriptors after 300 flows, " << before << " before";
}

TEST_P(SplicedOnKernel, AFloodIntoAServerThatReadsNothingIsHeldBackThenArrivesIntact) {
    // The server reads nothing at first: the client can push only so much before it must wait
    // (the kernel's redirect alone would take it all, into memory without bound).
    const auto bytes = randomBytes(48u << 20, 11);
    auto [client, server] = connectThrough({});
    ASSERT_GE(server, 0);
    ::fcntl(client, F_SETFL, ::fcntl(client, F_GETFL) | O_NONBLOCK);
    std::size_t sent = 0;
    for (;;) {
        const ssize_t n =
            ::send(client, bytes.data() + sent, std::min<std::size_t>(bytes.size() - sent, 1 << 16), MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
            if (sent == bytes.size()) break;
            continue;
        }
        ASSERT_TRUE(errno == EAGAIN) << std::strerror(errno);
        pollfd p{client, POLLOUT, 0};
        if (::poll(&p, 1, 1000) == 0) break;  // held back
    }
    EXPECT_LT(sent, 40u << 20) << "the client was never held back";
    // Then the server reads, and every byte arrives in order.
    auto got = std::async(std::launch::async, [s = server] {
        int error = -1;
        auto all = readToEnd(s, &error);
        return std::make_pair(all, error);
    });
    ::fcntl(client, F_SETFL, ::fcntl(client, F_GETFL) & ~O_NONBLOCK);
    ASSERT_TRUE(
        sendAll(client, std::vector<std::uint8_t>(bytes.begin() + static_cast<std::ptrdiff_t>(sent), bytes.end())));
    ASSERT_EQ(::shutdown(client, SHUT_WR), 0);
    auto [all, error] = got.get();
    EXPECT_EQ(error, 0);
    EXPECT_EQ(all.size(), bytes.size());
    EXPECT_TRUE(all == bytes) << "the flood arrived changed";
    ::close(client);
    ::close(server);
}

TEST_P(SplicedOnKernel, ThreadsDoNotGrowWithTheFlowsWatched) {
    if (!watched()) GTEST_SKIP() << "a thread relay has a thread per flow";
    std::vector<std::pair<int, int>> held;
    auto open = [&](std::size_t n) {
        for (std::size_t k = 0; k < n; ++k) {
            auto pair = connectThrough(randomBytes(100, 10 + held.size()));
            ASSERT_GE(pair.second, 0);
            held.push_back(pair);
        }
        ASSERT_TRUE(within(std::chrono::seconds(10), [&] {
            return proxy_->watchedFlows() == held.size() && (!joined() || proxy_->joinedFlows() == held.size());
        }));
    };
    open(1);
    // Settled: the threads that brought the flow in have gone.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const std::size_t one = threadCount();
    open(63);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_LE(threadCount(), one + 2) << "threads grew with 63 more flows";
    // And every one of them still carries its bytes.
    for (std::size_t i = 0; i < held.size(); ++i) {
        const auto more = randomBytes(5000, 100 + i);
        ASSERT_TRUE(sendAll(held[i].first, more));
        // The server reads the flow's first bytes (sent at its connect), then these.
        auto bytes = randomBytes(100, 10 + i);
        bytes.insert(bytes.end(), more.begin(), more.end());
        std::vector<std::uint8_t> got(bytes.size());
        std::size_t at = 0;
        while (at < got.size()) {
            const ssize_t n = ::recv(held[i].second, got.data() + at, got.size() - at, 0);
            if (n <= 0) break;
            at += static_cast<std::size_t>(n);
        }
        EXPECT_TRUE(got == bytes) << "flow " << i;
    }
    for (auto [c, s] : held) {
        ::close(c);
        ::close(s);
    }
    EXPECT_TRUE(within(std::chrono::seconds(5), [&] { return proxy_->watchedFlows() == 0; }));
}

// --- The thread relay by itself ------------------------------------------------------------------

// A connected loopback pair: the side of the test's peer, and the side the relay carries. Buffer
// sizes (0: the kernel's own) are set before the connection is made, so that its window follows.
struct Connection {
    int peer = -1, relayed = -1;
};

Connection loopbackConnection(int peerReceiveBuffer = 0, int relayedSendBuffer = 0, int relayedReceiveBuffer = 0) {
    Connection c;
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (relayedSendBuffer) ::setsockopt(listener, SOL_SOCKET, SO_SNDBUF, &relayedSendBuffer, sizeof relayedSendBuffer);
    if (relayedReceiveBuffer)
        ::setsockopt(listener, SOL_SOCKET, SO_RCVBUF, &relayedReceiveBuffer, sizeof relayedReceiveBuffer);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(listener, 1) == 0 &&
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
        c.peer = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (peerReceiveBuffer)
            ::setsockopt(c.peer, SOL_SOCKET, SO_RCVBUF, &peerReceiveBuffer, sizeof peerReceiveBuffer);
        limitTime(c.peer);
        if (::connect(c.peer, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0)
            c.relayed = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    }
    ::close(listener);
    return c;
}

int tcpState(int fd) {
    tcp_info info{};
    socklen_t len = sizeof info;
    return ::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) == 0 ? info.tcpi_state : -1;
}

int queued(int fd, unsigned long request) {
    int n = 0;
    return ::ioctl(fd, request, &n) == 0 ? n : -1;
}

// A thread's use so far: how often it has given up its core of itself (each wait that slept
// counts one), and how long it has been on a core.
struct Usage {
    long sleeps = -1;
    std::chrono::nanoseconds onCore{0};
};
Usage usage(pid_t tid) {
    Usage u;
    const std::string task = "/proc/self/task/" + std::to_string(tid);
    std::ifstream status(task + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0) u.sleeps = std::stol(line.substr(24));
    std::ifstream schedstat(task + "/schedstat");
    long long ns = 0;
    if (schedstat >> ns) u.onCore = std::chrono::nanoseconds(ns);
    return u;
}

class ThreadRelay : public ::testing::TestWithParam<bool> {
protected:
    bool splice() const { return GetParam(); }
};

TEST_P(ThreadRelay, ASideThatEndsWhileTheOtherHasNotReadStillHasItsBytesArriveAndItsEndOrReset) {
    // The waiting side reads through a small window, so most of the ending side's bytes still
    // wait in the relay (or unread in its socket there, which has room for them all) when the
    // ending side's connection has closed at the relay: its end, and before it the waiting
    // side's, have both come.
    constexpr std::chrono::milliseconds kLook{5};
    struct Case {
        const char* what;
        bool serverEnds;  // else the client, the first bytes' sender, ends
        bool resets;
    };
    for (const Case c :
         {Case{"the server answers and ends", true, false}, Case{"the client sends and ends", false, false},
          Case{"the server answers and resets", true, true}, Case{"the client sends and resets", false, true}}) {
        SCOPED_TRACE(c.what);
        const Connection waiting = loopbackConnection(4096, 4096), ending = loopbackConnection(0, 0, 1 << 20);
        const Connection& client = c.serverEnds ? waiting : ending;
        const Connection& server = c.serverEnds ? ending : waiting;
        ASSERT_GE(client.relayed, 0);
        ASSERT_GE(server.relayed, 0);
        const auto first = randomBytes(300, 20), request = randomBytes(5000, 21), answer = randomBytes(200000, 22);
        auto relayed = std::async(std::launch::async, [&] {
            const int err = lx::relayBothWays(client.relayed, server.relayed, first, splice(), kLook);
            // A relay that failed ends both sides at once, as the proxy does, so that no read of
            // the test's waits for its time limit.
            if (err) {
                ::shutdown(client.relayed, SHUT_RDWR);
                ::shutdown(server.relayed, SHUT_RDWR);
            }
            return err;
        });
        // The waiting side's bytes and end first, read to the end by the ending side.
        ASSERT_TRUE(sendAll(waiting.peer, request));
        ASSERT_EQ(::shutdown(waiting.peer, SHUT_WR), 0);
        int error = -1;
        auto got = readToEnd(ending.peer, &error);
        EXPECT_EQ(error, 0);
        std::vector<std::uint8_t> expected = request;
        if (c.serverEnds) expected.insert(expected.begin(), first.begin(), first.end());
        EXPECT_TRUE(got == expected) << got.size() << " bytes for " << expected.size();
        ASSERT_TRUE(sendAll(ending.peer, answer));
        if (c.resets) {
            resetAndClose(ending.peer);
        } else {
            ASSERT_EQ(::shutdown(ending.peer, SHUT_WR), 0);
        }
        ASSERT_TRUE(within(std::chrono::seconds(5), [&] { return tcpState(ending.relayed) == TCP_CLOSE; }));
        // The relay still holds what the waiting side has not taken; it looks at its ends many
        // times meanwhile.
        EXPECT_LT(queued(waiting.peer, FIONREAD) + queued(waiting.relayed, SIOCOUTQ), static_cast<int>(answer.size()))
            << "the relay had nothing left to carry: the case proves nothing";
        std::this_thread::sleep_for(kLook * 20);
        if (c.resets) {
            // Seen without the waiting side's help; else it reads, so that the relay gets on.
            const bool seen = relayed.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
            EXPECT_TRUE(seen) << "the relay did not see the reset while the other side read nothing";
            if (!seen) readToEnd(waiting.peer);
            EXPECT_EQ(relayed.get(), ECONNRESET);
        } else {
            got = readToEnd(waiting.peer, &error);
            EXPECT_EQ(error, 0) << std::strerror(error);
            expected = answer;
            if (!c.serverEnds) expected.insert(expected.begin(), first.begin(), first.end());
            EXPECT_TRUE(got == expected) << got.size() << " bytes for " << expected.size();
            EXPECT_EQ(relayed.get(), 0);
        }
        for (int fd : {client.relayed, server.relayed, waiting.peer}) ::close(fd);
        if (!c.resets) ::close(ending.peer);
    }
}

TEST_P(ThreadRelay, ARelayThatCannotMoveAByteSleeps) {
    // With nothing to carry, or with its one way held up by a side that reads nothing, the relay
    // waits in the kernel: it neither wakes again and again nor turns on its core.
    enum class Load { none, flood, answerAndEnd };
    struct Case {
        const char* what;
        Load load;
    };
    for (const Case c : {Case{"nothing to carry", Load::none}, Case{"a server that reads nothing", Load::flood},
                         Case{"a client that reads nothing of the server's answer and end", Load::answerAndEnd}}) {
        SCOPED_TRACE(c.what);
        // The client of an answer reads through a small window: most of it waits at the relay.
        const bool answer = c.load == Load::answerAndEnd;
        const Connection client = answer ? loopbackConnection(4096, 4096) : loopbackConnection();
        const Connection server = answer ? loopbackConnection(0, 0, 1 << 20) : loopbackConnection();
        ASSERT_GE(client.relayed, 0);
        ASSERT_GE(server.relayed, 0);
        std::promise<pid_t> tid;
        auto relayed = std::async(std::launch::async, [&] {
            tid.set_value(static_cast<pid_t>(::syscall(SYS_gettid)));
            return lx::relayBothWays(client.relayed, server.relayed, {}, splice());
        });
        const pid_t relay = tid.get_future().get();
        const int sender = c.load == Load::flood ? client.peer : server.peer;
        const int receiver = c.load == Load::flood ? server.peer : client.peer;
        std::vector<std::uint8_t> bytes;
        if (c.load == Load::flood) {
            // Pushed until every buffer on the way is full.
            const auto flood = randomBytes(64u << 20, 30);
            std::size_t sent = 0;
            while (sent < flood.size()) {
                const ssize_t n =
                    ::send(sender, flood.data() + sent, std::min<std::size_t>(flood.size() - sent, 1 << 16),
                           MSG_NOSIGNAL | MSG_DONTWAIT);
                if (n > 0) {
                    sent += static_cast<std::size_t>(n);
                    continue;
                }
                ASSERT_TRUE(errno == EAGAIN) << std::strerror(errno);
                pollfd p{sender, POLLOUT, 0};
                if (::poll(&p, 1, 200) == 0) break;
            }
            ASSERT_LT(sent, flood.size()) << "the server's side took all";
            bytes.assign(flood.begin(), flood.begin() + static_cast<std::ptrdiff_t>(sent));
        } else if (c.load == Load::answerAndEnd) {
            bytes = randomBytes(200000, 31);
            ASSERT_TRUE(sendAll(sender, bytes));
            ASSERT_EQ(::shutdown(sender, SHUT_WR), 0);
            ASSERT_TRUE(within(std::chrono::seconds(5), [&] { return tcpState(server.relayed) == TCP_CLOSE_WAIT; }));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const auto before = usage(relay);
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        const auto after = usage(relay);
        ASSERT_GE(before.sleeps, 0);
        EXPECT_LE(after.sleeps - before.sleeps, 2)
            << "woken " << after.sleeps - before.sleeps << " times in half a second";
        EXPECT_LT(after.onCore - before.onCore, std::chrono::milliseconds(50))
            << "on its core for "
            << std::chrono::duration_cast<std::chrono::milliseconds>(after.onCore - before.onCore).count()
            << " ms of half a second";
        // Then the held-up side reads it all, and both sides end, which the relay passes on.
        auto got = std::async(std::launch::async, [&] {
            int error = -1;
            auto all = readToEnd(receiver, &error);
            EXPECT_EQ(error, 0);
            return all;
        });
        ASSERT_EQ(::shutdown(client.peer, SHUT_WR), 0);
        ::shutdown(server.peer, SHUT_WR);
        EXPECT_TRUE(got.get() == bytes);
        int error = -1;
        EXPECT_TRUE(readToEnd(sender, &error).empty());
        EXPECT_EQ(error, 0);
        EXPECT_EQ(relayed.get(), 0);
        for (int fd : {client.peer, client.relayed, server.peer, server.relayed}) ::close(fd);
    }
}

INSTANTIATE_TEST_SUITE_P(Ways, ThreadRelay, ::testing::Bool(),
                         [](const auto& info) { return std::string(info.param ? "Splice" : "Copy"); });

INSTANTIATE_TEST_SUITE_P(Paths, SplicedOnKernel,
                         ::testing::Values(Path::joined, Path::watched, Path::threadSplice, Path::threadCopy),
                         [](const auto& info) {
                             switch (info.param) {
                                 case Path::joined: return std::string("SocketMap");
                                 case Path::watched: return std::string("Watched");
                                 case Path::threadSplice: return std::string("ThreadSplice");
                                 default: return std::string("ThreadCopy");
                             }
                         });

// --- The splicer making the connection -----------------------------------------------------------

// Inside a network namespace of the test's own. Each flow's client socket is the accepted end of
// a connection the test makes to a front listener at 127.0.0.1; the live destination listens at
// 127.0.0.2, which a table of the test's own lets only connections marked kMark reach (the others
// are refused); the destinations that refuse or never answer are at 127.0.0.3.
constexpr std::uint32_t kMark = 0x5a17;
constexpr const char* kTable = "velko_t_splicecon";

enum class Carrying { copied, joined };

// A listening socket and its address; closed with it.
struct Listener {
    int fd = -1;
    sockaddr_storage address{};
    Listener() = default;
    Listener(const char* ip, int backlog) {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        auto& a = reinterpret_cast<sockaddr_in&>(address);
        a.sin_family = AF_INET;
        ::inet_pton(AF_INET, ip, &a.sin_addr);
        socklen_t len = sizeof a;
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0 || (backlog >= 0 && ::listen(fd, backlog) != 0) ||
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
            ::close(fd);
            fd = -1;
        }
    }
    Listener(Listener&& o) noexcept : fd(std::exchange(o.fd, -1)), address(o.address) {}
    Listener& operator=(Listener&& o) noexcept {
        std::swap(fd, o.fd);
        address = o.address;
        return *this;
    }
    ~Listener() {
        if (fd >= 0) ::close(fd);
    }
};

// The next connection to `listener` within 10 s, or -1.
int acceptFrom(int listener) {
    pollfd p{listener, POLLIN, 0};
    if (::poll(&p, 1, 10000) != 1) return -1;
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) limitTime(fd);
    return fd;
}

class ConnectingSplicer : public ::testing::TestWithParam<Carrying> {
protected:
    static void SetUpTestSuite() {
        if (::geteuid() != 0) {
            skip_ = "needs root (network namespace, nftables, SO_MARK, BPF)";
            return;
        }
        if (::unshare(CLONE_NEWNET) != 0 || std::system("ip link set lo up") != 0) {
            skip_ = "no network namespace of the test's own";
            return;
        }
        const std::string table = std::string("nft -f - <<'EOF'\n") + "table ip " + kTable +
                                  " {\n"
                                  "  chain out {\n"
                                  "    type filter hook output priority 0;\n"
                                  "    ip daddr 127.0.0.2 ip protocol tcp meta mark != " +
                                  std::to_string(kMark) +
                                  " reject with tcp reset\n"
                                  "  }\n"
                                  "}\n"
                                  "EOF";
        if (std::system(table.c_str()) != 0) skip_ = "no nftables table of the test's own";
    }
    static void TearDownTestSuite() {
        if (skip_.empty()) std::system((std::string("nft delete table ip ") + kTable).c_str());
    }

    void SetUp() override {
        if (!skip_.empty()) GTEST_SKIP() << skip_;
        front_ = Listener("127.0.0.1", 512);
        live_ = Listener("127.0.0.2", 512);
        ASSERT_GE(front_.fd, 0) << std::strerror(errno);
        ASSERT_GE(live_.fd, 0) << std::strerror(errno);
        splicer_ = makeSplicer(512);
        ASSERT_TRUE(splicer_);
    }
    void TearDown() override {
        if (silentFiller_ >= 0) ::close(silentFiller_);
    }

    std::shared_ptr<lx::SocketSplicer> makeSplicer(std::size_t maxFlows) {
        std::string error, joinError;
        auto splicer = lx::SocketSplicer::create(maxFlows, joined(), &error, &joinError);
        EXPECT_TRUE(splicer) << error;
        if (splicer && joined()) {
            EXPECT_TRUE(splicer->joinsInKernel()) << joinError;
        }
        return splicer;
    }
    bool joined() const { return GetParam() == Carrying::joined; }

    // A new flow: the test's end (the app) and the splicer's (the client socket), with `first`
    // sent by the app and read from the client already, as the proxy reads a ClientHello.
    std::pair<int, int> flowFrom(const std::vector<std::uint8_t>& first) {
        const int app = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        limitTime(app);
        if (::connect(app, reinterpret_cast<const sockaddr*>(&front_.address), sizeof(sockaddr_in)) != 0) {
            ::close(app);
            return {-1, -1};
        }
        const int client = acceptFrom(front_.fd);
        std::vector<std::uint8_t> read(first.size());
        std::size_t at = 0;
        if (client >= 0 && sendAll(app, first)) {
            while (at < read.size()) {
                const ssize_t n = ::recv(client, read.data() + at, read.size() - at, 0);
                if (n <= 0) break;
                at += static_cast<std::size_t>(n);
            }
        }
        if (client < 0 || read != first) {
            ::close(app);
            if (client >= 0) ::close(client);
            return {-1, -1};
        }
        return {app, client};
    }

    // A destination that never answers: a listener whose one place in its queue is taken by a
    // connection nobody accepts, so the kernel drops every new connection's SYN. The filler is
    // kept until the test ends (or accepted by the test, to let the next connection in).
    Listener silentDestination() {
        Listener silent("127.0.0.3", 0);
        EXPECT_GE(silent.fd, 0) << std::strerror(errno);
        auto connecting = [&] {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            ::connect(fd, reinterpret_cast<const sockaddr*>(&silent.address), sizeof(sockaddr_in));
            return fd;
        };
        silentFiller_ = connecting();
        pollfd filled{silentFiller_, POLLOUT, 0};
        EXPECT_EQ(::poll(&filled, 1, 5000), 1) << "the filler was not let in";
        const int probe = connecting();
        pollfd p{probe, POLLOUT, 0};
        EXPECT_EQ(::poll(&p, 1, 100), 0) << "a listener with a full queue answered";
        ::close(probe);
        return silent;
    }

    static inline std::string skip_;
    Listener front_, live_;
    std::shared_ptr<lx::SocketSplicer> splicer_;
    int silentFiller_ = -1;
};

TEST_P(ConnectingSplicer, BytesGoBothWaysIntactFirstBytesFirstEachEndAHalfClose) {
    // The destination takes only marked connections: the flow's connection is marked.
    const int unmarked = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_NE(::connect(unmarked, reinterpret_cast<const sockaddr*>(&live_.address), sizeof(sockaddr_in)), 0);
    EXPECT_EQ(errno, ECONNREFUSED) << "an unmarked connection reached the destination";
    ::close(unmarked);
    struct Case {
        const char* what;
        bool clientEndsFirst;
    };
    for (const Case c : {Case{"the client ends first", true}, Case{"the destination ends first", false}}) {
        SCOPED_TRACE(c.what);
        const auto first = randomBytes(517, 20), more = randomBytes(3u << 20, 21), after = randomBytes(2u << 20, 22);
        auto [app, client] = flowFrom(first);
        ASSERT_GE(client, 0);
        auto hold = std::make_shared<int>(0);
        const std::weak_ptr<int> held = hold;
        ASSERT_TRUE(splicer_->connectAndCarry(client, live_.address, kMark, std::chrono::seconds(5), first, hold));
        hold.reset();
        const int server = acceptFrom(live_.fd);
        ASSERT_GE(server, 0);
        if (joined()) {
            EXPECT_TRUE(within(std::chrono::seconds(5), [&] { return splicer_->joined() == 1; }));
        }
        // The one that ends first sends, then ends; the other reads it all to the end, and only
        // then sends its own bytes, which still arrive, then ends too.
        const int ender = c.clientEndsFirst ? app : server, other = c.clientEndsFirst ? server : app;
        ASSERT_TRUE(sendAll(ender, more));
        ASSERT_EQ(::shutdown(ender, SHUT_WR), 0);
        int error = -1;
        auto got = readToEnd(other, &error);
        EXPECT_EQ(error, 0) << std::strerror(error);
        std::vector<std::uint8_t> expected = more;
        if (c.clientEndsFirst) expected.insert(expected.begin(), first.begin(), first.end());
        EXPECT_TRUE(got == expected) << got.size() << " bytes for " << expected.size();
        ASSERT_TRUE(sendAll(other, after));
        ASSERT_EQ(::shutdown(other, SHUT_WR), 0);
        std::vector<std::uint8_t> back = after;
        if (!c.clientEndsFirst) back.insert(back.begin(), first.begin(), first.end());
        got = readToEnd(ender, &error);
        EXPECT_EQ(error, 0) << std::strerror(error);
        EXPECT_TRUE(got == back) << got.size() << " bytes for " << back.size();
        ::close(app);
        ::close(server);
        EXPECT_TRUE(within(std::chrono::seconds(5), [&] { return splicer_->flows() == 0 && held.expired(); }));
    }
}

TEST_P(ConnectingSplicer, ADestinationThatCannotBeReachedResetsTheClientAtOnce) {
    // A closed port (bound, never listening) refuses; a socket of a family that is no network's
    // cannot even be made.
    Listener closed("127.0.0.3", -1);
    ASSERT_GE(closed.fd, 0);
    sockaddr_storage local{};
    local.ss_family = AF_UNIX;
    struct Case {
        const char* what;
        const sockaddr_storage& destination;
    };
    for (const Case c : {Case{"a closed port", closed.address}, Case{"no network's address", local}}) {
        SCOPED_TRACE(c.what);
        auto [app, client] = flowFrom(randomBytes(200, 30));
        ASSERT_GE(client, 0);
        auto hold = std::make_shared<int>(0);
        const std::weak_ptr<int> held = hold;
        const auto asked = std::chrono::steady_clock::now();
        ASSERT_TRUE(splicer_->connectAndCarry(client, c.destination, kMark, std::chrono::seconds(10),
                                              randomBytes(200, 30), std::move(hold)));
        int error = 0;
        readToEnd(app, &error);
        EXPECT_EQ(error, ECONNRESET) << "the client saw " << (error ? std::strerror(error) : "a clean end");
        EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(5)) << "the reset waited";
        ::close(app);
        EXPECT_TRUE(within(std::chrono::seconds(5), [&] { return splicer_->flows() == 0 && held.expired(); }));
    }
}

TEST_P(ConnectingSplicer, ADestinationThatNeverAnswersResetsTheClientAtTheDeadlineNotBefore) {
    const Listener silent = silentDestination();
    auto [app, client] = flowFrom(randomBytes(517, 40));
    ASSERT_GE(client, 0);
    const auto timeout = std::chrono::milliseconds(300);
    const auto asked = std::chrono::steady_clock::now();
    ASSERT_TRUE(splicer_->connectAndCarry(client, silent.address, kMark, timeout, randomBytes(517, 40), nullptr));
    // The client's more bytes and its end, while the connect waits, do not end the flow.
    ASSERT_TRUE(sendAll(app, randomBytes(4000, 41)));
    ASSERT_EQ(::shutdown(app, SHUT_WR), 0);
    int error = 0;
    readToEnd(app, &error);
    const auto waited = std::chrono::steady_clock::now() - asked;
    EXPECT_EQ(error, ECONNRESET) << "the client saw " << (error ? std::strerror(error) : "a clean end");
    EXPECT_GE(waited, timeout) << "reset before the deadline";
    EXPECT_LT(waited, timeout + std::chrono::seconds(3)) << "reset long after the deadline";
    ::close(app);
    EXPECT_TRUE(within(std::chrono::seconds(5), [&] { return splicer_->flows() == 0; }));
}

TEST_P(ConnectingSplicer, AClientThatEndsWhileTheConnectWaitsHasItsBytesAndItsEndPassedOn) {
    const Listener late = silentDestination();
    const auto first = randomBytes(517, 50), more = randomBytes(60000, 51), answer = randomBytes(80000, 52);
    auto [app, client] = flowFrom(first);
    ASSERT_GE(client, 0);
    ASSERT_TRUE(splicer_->connectAndCarry(client, late.address, kMark, std::chrono::seconds(10), first, nullptr));
    ASSERT_TRUE(sendAll(app, more));
    ASSERT_EQ(::shutdown(app, SHUT_WR), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(splicer_->flows(), 1u) << "the client's end ended the connect";
    // The destination takes connections again: the connect's next SYN gets in.
    const int filler = acceptFrom(late.fd);
    ASSERT_GE(filler, 0);
    ::close(filler);
    const int server = acceptFrom(late.fd);
    ASSERT_GE(server, 0);
    int error = -1;
    std::vector<std::uint8_t> expected = first;
    expected.insert(expected.end(), more.begin(), more.end());
    const auto got = readToEnd(server, &error);
    EXPECT_EQ(error, 0) << std::strerror(error);
    EXPECT_TRUE(got == expected) << got.size() << " bytes for " << expected.size();
    ASSERT_TRUE(sendAll(server, answer));
    ::close(server);
    EXPECT_TRUE(readToEnd(app, &error) == answer);
    EXPECT_EQ(error, 0) << std::strerror(error);
    ::close(app);
    EXPECT_TRUE(within(std::chrono::seconds(5), [&] { return splicer_->flows() == 0; }));
}

// As directly: what the client sent before its reset reaches the destination, then the reset; the
// flow then frees its slot, its hold and both its sockets.
TEST_P(ConnectingSplicer, AClientResetWhileTheConnectWaitsReachesTheDestinationAfterItsBytes) {
    const Listener late = silentDestination();
    const std::size_t before = descriptorCount();
    const auto first = randomBytes(517, 60), more = randomBytes(30000, 61);
    auto [app, client] = flowFrom(first);
    ASSERT_GE(client, 0);
    auto hold = std::make_shared<int>(0);
    const std::weak_ptr<int> held = hold;
    ASSERT_TRUE(splicer_->connectAndCarry(client, late.address, kMark, std::chrono::seconds(30), first,
                                          std::move(hold)));
    ASSERT_TRUE(sendAll(app, more));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    resetAndClose(app);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(splicer_->flows(), 1u) << "the client's reset ended the connect before its bytes went on";
    // The destination takes connections again: the connect's next SYN (a second after the first)
    // gets in, within the while a reset client's flow is given.
    const int filler = acceptFrom(late.fd);
    ASSERT_GE(filler, 0);
    ::close(filler);
    const int server = acceptFrom(late.fd);
    ASSERT_GE(server, 0);
    int error = 0;
    std::vector<std::uint8_t> expected = first;
    expected.insert(expected.end(), more.begin(), more.end());
    const auto got = readToEnd(server, &error);
    EXPECT_EQ(error, ECONNRESET) << (error ? std::strerror(error) : "a clean end");
    EXPECT_TRUE(got == expected) << got.size() << " bytes for " << expected.size();
    ::close(server);
    EXPECT_TRUE(within(std::chrono::seconds(5), [&] { return splicer_->flows() == 0 && held.expired(); }));
    EXPECT_TRUE(within(std::chrono::seconds(3), [&] { return descriptorCount() == before; }))
        << descriptorCount() << " descriptors, " << before << " before";
}

TEST_P(ConnectingSplicer, ConnectingFlowsTakeSlotsAndAReleasedSplicerTakesNone) {
    const Listener silent = silentDestination();
    auto splicer = makeSplicer(2);
    ASSERT_TRUE(splicer);
    std::vector<std::pair<int, int>> flows;
    for (int i = 0; i < 3; ++i) {
        flows.push_back(flowFrom(randomBytes(100, 70 + i)));
        ASSERT_GE(flows.back().second, 0);
    }
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(
            splicer->connectAndCarry(flows[i].second, silent.address, kMark, std::chrono::seconds(30), {}, nullptr));
    }
    EXPECT_EQ(splicer->flows(), 2u);
    // Full: the third client stays the caller's, as it was (blocking, its bytes its own).
    const int third = flows[2].second;
    EXPECT_FALSE(splicer->connectAndCarry(third, silent.address, kMark, std::chrono::seconds(30), {}, nullptr));
    const int spare = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_FALSE(splicer->carry(third, spare, 0, nullptr));
    ::close(spare);
    EXPECT_EQ(::fcntl(third, F_GETFL) & O_NONBLOCK, 0);
    ASSERT_TRUE(sendAll(third, randomBytes(10, 73)));
    std::uint8_t got[10];
    EXPECT_EQ(::recv(flows[2].first, got, sizeof got, MSG_WAITALL), 10);
    // A slot freed by a client's reset is taken again.
    resetAndClose(flows[0].first);
    ASSERT_TRUE(within(std::chrono::seconds(3), [&] { return splicer->flows() == 1; }));
    EXPECT_TRUE(splicer->connectAndCarry(third, silent.address, kMark, std::chrono::seconds(30), {}, nullptr));
    // Released, it takes no flow more.
    auto [app, client] = flowFrom(randomBytes(100, 74));
    ASSERT_GE(client, 0);
    splicer->release();
    EXPECT_FALSE(splicer->connectAndCarry(client, silent.address, kMark, std::chrono::seconds(30), {}, nullptr));
    ::close(client);
    ::close(app);
    for (int i = 1; i < 3; ++i) resetAndClose(flows[i].first);
    EXPECT_TRUE(within(std::chrono::seconds(3), [&] { return splicer->flows() == 0; }));
}

TEST_P(ConnectingSplicer, ManyConnectsWaitingHoldUpNoOtherFlow) {
    const Listener silent = silentDestination();
    constexpr std::size_t kWaiting = 200;
    std::vector<int> waiting;
    for (std::size_t i = 0; i < kWaiting; ++i) {
        auto [app, client] = flowFrom(randomBytes(300, 80 + i));
        ASSERT_GE(client, 0);
        waiting.push_back(app);
        ASSERT_TRUE(splicer_->connectAndCarry(client, silent.address, kMark, std::chrono::seconds(60),
                                              randomBytes(300, 80 + i), nullptr));
    }
    // Another flow goes both ways and ends while they all still wait (the test's reads give up
    // after 20 s; the waiting connects' deadline is a minute away).
    const auto first = randomBytes(517, 90), up = randomBytes(1u << 20, 91), down = randomBytes(1u << 20, 92);
    auto [app, client] = flowFrom(first);
    ASSERT_GE(client, 0);
    ASSERT_TRUE(splicer_->connectAndCarry(client, live_.address, kMark, std::chrono::seconds(60), first, nullptr));
    const int server = acceptFrom(live_.fd);
    ASSERT_GE(server, 0);
    auto serverSide = std::async(std::launch::async, [&, s = server] {
        auto sent = std::async(std::launch::async, [&] { return sendAll(s, down) && ::shutdown(s, SHUT_WR) == 0; });
        int error = -1;
        auto got = readToEnd(s, &error);
        return std::make_tuple(sent.get(), got, error);
    });
    ASSERT_TRUE(sendAll(app, up));
    ASSERT_EQ(::shutdown(app, SHUT_WR), 0);
    int error = -1;
    EXPECT_TRUE(readToEnd(app, &error) == down) << "the bytes to the client";
    EXPECT_EQ(error, 0) << std::strerror(error);
    auto [sent, gotUp, serverError] = serverSide.get();
    EXPECT_TRUE(sent);
    EXPECT_EQ(serverError, 0) << std::strerror(serverError);
    std::vector<std::uint8_t> expected = first;
    expected.insert(expected.end(), up.begin(), up.end());
    EXPECT_TRUE(gotUp == expected) << "the bytes to the destination";
    ::close(app);
    ::close(server);
    EXPECT_TRUE(within(std::chrono::seconds(5), [&] { return splicer_->flows() == kWaiting; }));
    for (int fd : waiting) resetAndClose(fd);
    EXPECT_TRUE(within(std::chrono::seconds(5), [&] { return splicer_->flows() == 0; }));
}

INSTANTIATE_TEST_SUITE_P(Carrying, ConnectingSplicer, ::testing::Values(Carrying::copied, Carrying::joined),
                         [](const auto& info) {
                             return std::string(info.param == Carrying::joined ? "SocketMap" : "Copied");
                         });

}  // namespace
