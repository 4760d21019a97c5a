// The approval socket client: the endpoint path, the connector's peer checks on real sockets, the
// opening exchange, reading, sending and reconnecting against a daemon end the test drives.
#include "Approval/ApprovalClient.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <thread>

#include "../VelkoEndpointExtensionTests/support/ShellTools.hpp"
#include "support/ApprovalSocketSupport.hpp"

using namespace velko::agent;
using nlohmann::json;
using velko::agent::test::DaemonEnd;
using velko::agent::test::EventLog;
using velko::agent::test::HeldPause;
using velko::agent::test::ScriptedConnector;

namespace {

std::vector<std::uint8_t> nonceOf(std::uint8_t start, std::size_t n = 32) {
    std::vector<std::uint8_t> out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(start + i);
    return out;
}

TEST(ApprovalEndpoint, ApprovalSocketBesideTheHookSocket) {
    struct Case {
        std::optional<std::string> hook;
        std::string expected;
    };
    for (const auto& c : std::vector<Case>{{std::nullopt, "/var/run/velko/approval.sock"},
                                           {"", "/var/run/velko/approval.sock"},
                                           {"/tmp/x/hook.sock", "/tmp/x/approval.sock"},
                                           {"/tmp/x/", "/tmp/approval.sock"},
                                           {"/hook.sock", "/approval.sock"},
                                           {"hook.sock", "approval.sock"},
                                           {"run/hook.sock", "run/approval.sock"}}) {
        EXPECT_EQ(ApprovalEndpoint::path(c.hook), c.expected) << c.hook.value_or("(absent)");
    }
    EXPECT_EQ(ApprovalEndpoint::fromEnvironment({}), "/var/run/velko/approval.sock");
    EXPECT_EQ(ApprovalEndpoint::fromEnvironment({{"VELKO_HOOK_SOCKET", "/srv/d/hook.sock"}}), "/srv/d/approval.sock");
    EXPECT_EQ(ApprovalEndpoint::fromEnvironment({{"VELKO_HOOK_SOCKET", ""}}), "/var/run/velko/approval.sock");
}

TEST(ApprovalClientReasons, ForEachConnectError) {
    EXPECT_EQ(ApprovalClientReasons::forConnectError(ApprovalConnectError::connectFailed(ECONNREFUSED)),
              "Velko approvals are not running on this computer");
    EXPECT_EQ(ApprovalClientReasons::forConnectError(ApprovalConnectError::connectFailed(ENOENT)),
              "Velko approvals are not running on this computer");
    EXPECT_EQ(ApprovalClientReasons::forConnectError(ApprovalConnectError::connectFailed(EACCES)),
              "cannot reach the approval channel: connectFailed(errno: " + std::to_string(EACCES) + ")");
    EXPECT_EQ(ApprovalClientReasons::forConnectError(ApprovalConnectError::serverNotRoot(501)),
              "refused: the approval endpoint is served by uid 501, not root — nothing was sent");
    EXPECT_EQ(ApprovalClientReasons::forConnectError(ApprovalConnectError::notASocket()),
              "refused: the approval endpoint is not a root-owned socket — nothing was sent");
    EXPECT_EQ(ApprovalClientReasons::forConnectError(ApprovalConnectError::pathTooLong()),
              "cannot reach the approval channel: pathTooLong");
    EXPECT_EQ(ApprovalClientReasons::forConnectError(ApprovalConnectError::peerCredUnavailable(22)),
              "cannot reach the approval channel: peerCredUnavailable(errno: 22)");
}

TEST(ApprovalBackoff, DelaysDoubleWithinTheirJitterUpToTheCap) {
    const double bases[] = {0.5, 1.0, 2.0, 4.0, 8.0, 16.0, 30.0, 30.0, 30.0};
    for (double r : {0.0, 0.5, 0.999999}) {
        ApprovalBackoff b;
        for (double base : bases) {
            const double d = b.next(r);
            EXPECT_GE(d, base * 0.8 - 1e-9);
            EXPECT_LE(d, std::min(base * 1.2, 30.0) + 1e-9);
        }
        EXPECT_EQ(b.attempt, 9);
    }
    ApprovalBackoff first;
    EXPECT_DOUBLE_EQ(first.next(0.0), 0.4);
    ApprovalBackoff huge;
    huge.attempt = 1'000'000;  // the exponent stops at 30
    EXPECT_DOUBLE_EQ(huge.next(1.0), 30.0);
    ApprovalBackoff nan;
    EXPECT_EQ(nan.next(std::nan("")), 0.0);
}

TEST(ApprovalChallenge, OnlyAVersionOneChallengeWith32BytesGivesTheNonce) {
    EXPECT_EQ(ApprovalChallenge::nonce(DaemonEnd::challenge(nonceOf(0)).dump()), nonceOf(0));
    EXPECT_FALSE(ApprovalChallenge::nonce(DaemonEnd::challenge(nonceOf(0), 2).dump()));
    EXPECT_FALSE(ApprovalChallenge::nonce(DaemonEnd::challenge(nonceOf(0, 31)).dump()));
    EXPECT_FALSE(ApprovalChallenge::nonce(DaemonEnd::challenge(nonceOf(0, 33)).dump()));
    EXPECT_FALSE(ApprovalChallenge::nonce(R"({"type":"challenge","v":1})"));
    EXPECT_FALSE(ApprovalChallenge::nonce(R"({"type":"welcome","v":1,"nonce":"AAAA"})"));
    EXPECT_FALSE(ApprovalChallenge::nonce(R"({"type":"challenge","nonce":"AAAA"})"));
    EXPECT_FALSE(ApprovalChallenge::nonce(R"({"type":"challenge","v":"1"})"));
    EXPECT_FALSE(ApprovalChallenge::nonce(R"({"type":"challenge","v":1,"nonce":"not base64!"})"));
    EXPECT_FALSE(ApprovalChallenge::nonce("not json"));
}

// MARK: connector on real sockets

class ListeningSocket {
public:
    explicit ListeningSocket(const std::string& path) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    }
    void listen() { EXPECT_EQ(::listen(fd_, 4), 0); }
    int fd() const { return fd_; }
    ~ListeningSocket() { ::close(fd_); }

private:
    int fd_;
};

std::string reasonFor(const std::string& path) {
    UnixApprovalConnector connector(0);
    auto r = connector.connect(path);
    return r ? "connected" : ApprovalClientReasons::forConnectError(r.error());
}

TEST(UnixApprovalConnector, AcceptsOnlyARootPeerOnARootOwnedSocket) {
    ASSERT_EQ(::geteuid(), 0u) << "the connector tests run as root";
    velko::test::TempDir dir;
    const std::string good = dir.file("approval.sock");
    ListeningSocket server(good);
    server.listen();
    EXPECT_EQ(reasonFor(good), "connected");

    // Missing file, and a file nobody listens on.
    EXPECT_EQ(reasonFor(dir.file("missing.sock")), "Velko approvals are not running on this computer");
    const std::string stale = dir.file("stale.sock");
    { ListeningSocket gone(stale); }
    EXPECT_EQ(reasonFor(stale), "Velko approvals are not running on this computer");

    // A root peer on a socket file owned by uid 501.
    const std::string foreignFile = dir.file("foreign.sock");
    ListeningSocket foreign(foreignFile);
    ASSERT_EQ(::chown(foreignFile.c_str(), 501, 501), 0);
    foreign.listen();
    EXPECT_EQ(reasonFor(foreignFile),
              "refused: the approval endpoint is served by uid 501, not root — nothing was sent");

    // A symbolic link to the root-owned socket.
    const std::string link = dir.file("link.sock");
    ASSERT_EQ(::symlink(good.c_str(), link.c_str()), 0);
    EXPECT_EQ(reasonFor(link), "refused: the approval endpoint is not a root-owned socket — nothing was sent");
}

TEST(UnixApprovalConnector, RefusesAPeerProcessOfAnotherUserOnARootOwnedFile) {
    velko::test::TempDir dir;
    const std::string path = dir.file("approval.sock");
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        // Bind as root (the file is root's), then listen as uid 501: the peer credentials are the
        // listener's.
        ListeningSocket s(path);
        if (::setresgid(501, 501, 501) != 0 || ::setresuid(501, 501, 501) != 0) ::_exit(2);
        s.listen();
        char c = 'r';
        if (::write(ready[1], &c, 1) != 1) ::_exit(3);
        int conn = ::accept(s.fd(), nullptr, nullptr);
        char buf[16];
        while (conn >= 0 && ::read(conn, buf, sizeof buf) > 0) {}
        ::_exit(0);
    }
    char c;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(reasonFor(path), "refused: the approval endpoint is served by uid 501, not root — nothing was sent");
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    ::close(ready[0]);
    ::close(ready[1]);
}

TEST(UnixApprovalConnector, PathLimitIs103Bytes) {
    velko::test::TempDir dir;
    std::string base = dir.file("");
    const std::string exact = base + std::string(103 - base.size(), 'a');
    ASSERT_EQ(exact.size(), 103u);
    EXPECT_EQ(reasonFor(exact), "Velko approvals are not running on this computer");
    EXPECT_EQ(reasonFor(exact + "a"), "cannot reach the approval channel: pathTooLong");
}

// MARK: the client against a daemon end

struct ClientHarness {
    std::shared_ptr<ScriptedConnector> connector = std::make_shared<ScriptedConnector>();
    EventLog log;
    HeldPause pause;
    std::atomic<int> hellos{0};
    std::unique_ptr<ApprovalClient> client;

    ClientHarness() {
        client = std::make_unique<ApprovalClient>(
            "/run/test/approval.sock", connector, ApprovalBackoff{}, [] { return 0.5; },
            [this] {
                ++hellos;
                ApprovalHelloFrame h;
                h.helperVersion = "velkoagent/test";
                return h;
            },
            [this](const ApprovalClientEvent& e) { log(e); });
        client->setPause([this](double s) { pause(s); });
    }
    ~ClientHarness() {
        pause.stop();
        client->stop();
    }
};

bool isConnected(const ApprovalClientEvent& e) {
    return std::holds_alternative<ApprovalClientEvent::Connected>(e.value);
}
const ApprovalInbound* frameOf(const ApprovalClientEvent& e) {
    auto* f = std::get_if<ApprovalClientEvent::Frame>(&e.value);
    return f ? &f->frame : nullptr;
}

TEST(ApprovalClient, ChallengeAndWelcomeInOneReadAreBothUsed) {
    ClientHarness h;
    h.connector->pair();
    h.client->start();
    h.client->start();  // a second start changes nothing
    DaemonEnd& d = h.connector->takeDaemon();
    d.writeRaw(DaemonEnd::framed(DaemonEnd::challenge(nonceOf(7)).dump()) +
               DaemonEnd::framed(R"({"type":"welcome","v":1,"enrolled":true})"));
    auto hello = d.readFrame();
    ASSERT_TRUE(hello);
    EXPECT_EQ((*hello)["type"], "hello");
    EXPECT_EQ((*hello)["nonce"], DaemonEnd::challenge(nonceOf(7))["nonce"]);
    EXPECT_EQ((*hello)["helper_version"], "velkoagent/test");
    ASSERT_TRUE(h.log.waitForCount(2));
    auto events = h.log.events();
    EXPECT_TRUE(isConnected(events[0]));
    ASSERT_TRUE(frameOf(events[1]));
    ASSERT_TRUE(frameOf(events[1])->as<ApprovalWelcome>());
    EXPECT_TRUE(frameOf(events[1])->as<ApprovalWelcome>()->enrolled);
    EXPECT_EQ(h.connector->connects(), 1u);
}

// reconnectNow ends the connection and connects again at once: no delay and no attempt counted,
// connected or between connections; the connection after it ends with the usual delay again.
TEST(ApprovalClient, ReconnectNowConnectsAgainWithoutADelay) {
    ClientHarness h;
    h.connector->pair();
    h.connector->pair();
    h.client->start();
    DaemonEnd& first = h.connector->takeDaemon();
    first.writeFrame(DaemonEnd::challenge(nonceOf(1)));
    ASSERT_TRUE(first.readFrame());
    ASSERT_TRUE(h.log.waitForCount(1));  // connected
    h.client->reconnectNow();
    EXPECT_FALSE(first.readFrame()) << "the first connection was closed";
    DaemonEnd& second = h.connector->takeDaemon();
    second.writeFrame(DaemonEnd::challenge(nonceOf(2)));
    ASSERT_TRUE(second.readFrame());
    EXPECT_EQ(h.hellos.load(), 2);
    EXPECT_TRUE(h.pause.delays().empty()) << "a delay was taken before connecting again";
    EXPECT_EQ(h.client->backoff().attempt, 0);
    ASSERT_TRUE(h.log.waitForCount(3));
    EXPECT_EQ(h.log.reasons(), std::vector<std::string>{"the daemon closed the approval channel"});

    second.closeNow();  // an ending of the daemon's: the usual delay
    ASSERT_TRUE(h.pause.waitForDelays(1));
    EXPECT_EQ(h.client->backoff().attempt, 1);
}

TEST(ApprovalClient, RefusesEveryOpeningButAValidChallengeAndSendsNothing) {
    struct Case {
        const char* name;
        std::string opening;
        std::string reason;
    };
    const std::string valid = DaemonEnd::framed(DaemonEnd::challenge(nonceOf(0)).dump());
    const std::vector<Case> cases = {
        {"version 2", DaemonEnd::framed(DaemonEnd::challenge(nonceOf(0), 2).dump()) + valid,
         "refused: the daemon did not open with a challenge — nothing was sent"},
        {"31-byte nonce", DaemonEnd::framed(DaemonEnd::challenge(nonceOf(0, 31)).dump()) + valid,
         "refused: the daemon did not open with a challenge — nothing was sent"},
        {"33-byte nonce", DaemonEnd::framed(DaemonEnd::challenge(nonceOf(0, 33)).dump()) + valid,
         "refused: the daemon did not open with a challenge — nothing was sent"},
        {"welcome first", DaemonEnd::framed(R"({"type":"welcome"})") + valid,
         "refused: the daemon did not open with a challenge — nothing was sent"},
        {"garbage", DaemonEnd::framed("\x01\x02 not json") + valid,
         "refused: the daemon did not open with a challenge — nothing was sent"},
        {"oversize", std::string("\x00\x04\x00\x01", 4), "protocol error: badLength(262145)"},
        {"zero length", std::string("\x00\x00\x00\x00", 4), "protocol error: badLength(0)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ClientHarness h;
        h.connector->pair();
        h.client->start();
        DaemonEnd& d = h.connector->takeDaemon();
        d.writeRaw(c.opening);
        EXPECT_EQ(d.readAll(), "");  // the client closed without writing a byte
        ASSERT_TRUE(h.log.waitForCount(1));
        EXPECT_EQ(h.log.reasons(), std::vector<std::string>{c.reason});
        EXPECT_EQ(h.hellos, 0);
    }
}

TEST(ApprovalClient, ClosedBeforeTheChallengeAndTheOpeningDeadline) {
    {
        ClientHarness h;
        h.connector->pair();
        h.client->start();
        h.connector->takeDaemon().closeNow();
        ASSERT_TRUE(h.log.waitForCount(1));
        EXPECT_EQ(h.log.reasons(),
                  std::vector<std::string>{"the daemon closed the approval channel before its challenge"});
    }
    {
        // A daemon that never sends its challenge is left when the opening deadline passes.
        ClientHarness h;
        h.client->setOpeningDeadline(std::chrono::milliseconds(1));
        h.connector->pair();
        h.client->start();
        DaemonEnd& d = h.connector->takeDaemon();
        EXPECT_EQ(d.readAll(), "");
        ASSERT_TRUE(h.log.waitForCount(1));
        EXPECT_EQ(h.log.reasons(), std::vector<std::string>{
                                       "refused: the daemon did not send its challenge in time — nothing was sent"});
    }
}

TEST(ApprovalClient, SkipsUndecodableFramesAndEndsOnProtocolErrorsOrClose) {
    ClientHarness h;
    h.connector->pair();
    h.connector->pair();
    h.client->start();
    DaemonEnd& d = h.connector->takeDaemon();
    d.writeFrame(DaemonEnd::challenge(nonceOf(1)));
    ASSERT_TRUE(d.readFrame());
    d.writeRaw(DaemonEnd::framed("[1,2]") + DaemonEnd::framed(R"({"type":"request","id":"x"})") +
               DaemonEnd::framed(R"({"type":"resolved","id":"r1","status":"denied"})"));
    ASSERT_TRUE(h.log.waitForCount(2));
    auto events = h.log.events();
    ASSERT_TRUE(frameOf(events[1]));
    EXPECT_TRUE(frameOf(events[1])->as<ApprovalResolved>());
    d.writeRaw(std::string("\x00\x04\x00\x01", 4));
    ASSERT_TRUE(h.log.waitForCount(3));
    EXPECT_EQ(h.log.reasons(), std::vector<std::string>{"protocol error: badLength(262145)"});

    h.pause.release();
    DaemonEnd& d2 = h.connector->takeDaemon();
    d2.writeFrame(DaemonEnd::challenge(nonceOf(2)));
    ASSERT_TRUE(d2.readFrame());
    d2.closeNow();
    ASSERT_TRUE(h.log.waitForCount(5));
    EXPECT_EQ(h.log.reasons().back(), "the daemon closed the approval channel");
    EXPECT_EQ(h.hellos, 2);
}

TEST(ApprovalClient, OnlyAWelcomeResetsTheDelays) {
    ClientHarness h;
    // Two connections that end before their welcome, then one with a welcome.
    for (int i = 0; i < 3; ++i) h.connector->pair();
    h.client->start();
    for (int i = 0; i < 3; ++i) {
        DaemonEnd& d = h.connector->takeDaemon();
        d.writeFrame(DaemonEnd::challenge(nonceOf(0)));
        ASSERT_TRUE(d.readFrame());
        if (i == 2) {
            d.writeFrame({{"type", "welcome"}, {"v", 1}});
            ASSERT_TRUE(h.log.waitForCount(6));  // two connections of two events, then connected and welcome
        }
        d.closeNow();
        ASSERT_TRUE(h.pause.waitForDelays(static_cast<std::size_t>(i + 1)));
        h.pause.release();
    }
    // With r = 0.5 the delays are the undisturbed base values. The client may already be on its
    // next (failing) attempt, so only the first three are looked at here.
    const auto firstThree = h.pause.delays();
    ASSERT_GE(firstThree.size(), 3u);
    EXPECT_EQ(std::vector<double>(firstThree.begin(), firstThree.begin() + 3), (std::vector<double>{0.5, 1.0, 0.5}));
    // Failed connects keep the count growing.
    ASSERT_TRUE(h.pause.waitForDelays(4));
    h.pause.release();
    ASSERT_TRUE(h.pause.waitForDelays(5));
    EXPECT_EQ(h.pause.delays()[3], 1.0);
    EXPECT_EQ(h.pause.delays()[4], 2.0);
    EXPECT_EQ(h.log.reasons().back(), "Velko approvals are not running on this computer");
}

TEST(ApprovalClient, SendsWholeFramesOnlyAfterTheHello) {
    ClientHarness h;
    ApprovalOutbound get = ApprovalOutbound::get("abc");
    EXPECT_FALSE(h.client->send(get));  // not connected
    h.connector->pair();
    h.client->start();
    DaemonEnd& d = h.connector->takeDaemon();
    // Between connect and hello nothing else may go out.
    EXPECT_FALSE(h.client->send(get));
    d.writeFrame(DaemonEnd::challenge(nonceOf(3)));
    ASSERT_TRUE(d.readFrame());
    ASSERT_TRUE(h.log.waitForCount(1));

    // Frames from several threads arrive whole, each one intact.
    constexpr int kThreads = 4, kEach = 200;
    std::vector<std::thread> senders;
    std::atomic<int> sent{0};
    for (int t = 0; t < kThreads; ++t) {
        senders.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                ApprovalDecideFrame f;
                f.id = "t" + std::to_string(t) + "-" + std::to_string(i);
                f.guidance = std::string(3000, static_cast<char>('a' + t));
                if (h.client->send(ApprovalOutbound::decide(f))) ++sent;
            }
        });
    }
    int received = 0;
    while (received < kThreads * kEach) {
        auto frame = d.readFrame();
        ASSERT_TRUE(frame);
        const std::string id = (*frame)["id"];
        const std::string g = (*frame)["guidance"];
        ASSERT_EQ(g, std::string(3000, static_cast<char>('a' + (id[1] - '0'))));
        ++received;
    }
    for (auto& s : senders) s.join();
    EXPECT_EQ(sent, kThreads * kEach);
}

TEST(ApprovalClient, AFailedSendClosesTheConnectionAndTheClientReconnects) {
    ClientHarness h;
    h.connector->pair();
    h.connector->pair();
    h.client->start();
    DaemonEnd& d = h.connector->takeDaemon();
    d.writeFrame(DaemonEnd::challenge(nonceOf(3)));
    ASSERT_TRUE(d.readFrame());
    ASSERT_TRUE(h.log.waitForCount(1));
    d.closeNow();
    // Writes to a closed peer fail (at the latest the second); the connection is then closed.
    bool failed = false;
    for (int i = 0; i < 100 && !failed; ++i) failed = !h.client->send(ApprovalOutbound::get("x"));
    EXPECT_TRUE(failed);
    ASSERT_TRUE(h.log.waitForCount(2));
    EXPECT_EQ(h.log.reasons(), std::vector<std::string>{"the daemon closed the approval channel"});
    h.pause.release();
    DaemonEnd& d2 = h.connector->takeDaemon();
    d2.writeFrame(DaemonEnd::challenge(nonceOf(4)));
    EXPECT_TRUE(d2.readFrame());
}

TEST(FDApprovalConnection, CloseWakesABlockedReadAndReleasesTheDescriptorAfterIt) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    auto conn = std::make_shared<FDApprovalConnection>(fds[0]);
    std::atomic<bool> done{false};
    ApprovalConnectResult<std::string> result = std::string("unset");
    std::thread reader([&] {
        result = conn->readChunk();
        done = true;
    });
    conn->close();
    reader.join();
    ASSERT_TRUE(result.ok());
    EXPECT_EQ(result.value(), "");
    EXPECT_TRUE(conn->descriptorReleased());
    EXPECT_EQ(conn->write("x").error(), ApprovalConnectError::connectFailed(EBADF));
    EXPECT_EQ(conn->readChunk().value(), "");
    conn->close();  // idempotent
    ::close(fds[1]);
}

}  // namespace
