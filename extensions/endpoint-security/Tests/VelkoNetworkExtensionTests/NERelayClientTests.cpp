#include "NERelayClient.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "support/TestPeers.hpp"
#include "velko/platform/Json.hpp"

using namespace velko::network;
using velko::network::test::ForeignListener;
using velko::network::test::RelayListener;
using velko::platform::clock::ManualClock;
namespace ne = velko::platform::ne;
using namespace std::chrono_literals;

namespace {
NERelayClient::Options optionsFor(std::uint16_t port, const ManualClock& clock) {
    NERelayClient::Options o;
    o.daemonPort = port;
    o.requiredListenerUid = ::getuid();
    o.clock = &clock;
    return o;
}

// The application's end of a flow: a socket pair, the flow on one side.
struct AppSide {
    int app = -1;
    std::shared_ptr<ne::SocketTCPFlow> flow;
    AppSide() {
        int sv[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        app = sv[1];
        flow = ne::SocketTCPFlow::create(sv[0]);
    }
    ~AppSide() { ::close(app); }
    void send(const std::string& s) const {
        std::size_t off = 0;
        while (off < s.size()) {
            ssize_t n = ::send(app, s.data() + off, s.size() - off, MSG_NOSIGNAL);
            ASSERT_GT(n, 0);
            off += static_cast<std::size_t>(n);
        }
    }
    std::string readToEnd() const {
        std::string out;
        char buf[65536];
        while (true) {
            ssize_t n = ::recv(app, buf, sizeof buf, 0);
            if (n <= 0) break;
            out.append(buf, static_cast<std::size_t>(n));
        }
        return out;
    }
};

struct Outcome {
    std::promise<NERelayClient::RelayResult> promise;
    std::future<NERelayClient::RelayResult> future = promise.get_future();
    std::function<void(NERelayClient::RelayResult)> callback() {
        return [this](NERelayClient::RelayResult r) { promise.set_value(r); };
    }
    NERelayClient::RelayResult get() {
        EXPECT_EQ(future.wait_for(10s), std::future_status::ready);
        return future.get();
    }
};
}  // namespace

TEST(RelayHandshake, SortedCompactBodyBehindItsBigEndianLength) {
    struct Case {
        std::int32_t pidVersion;
        const char* body;
    } cases[] = {
        {0, R"({"host":"api.anthropic.com","pid":4242,"port":443,"type":"relay"})"},
        {77, R"({"host":"api.anthropic.com","pid":4242,"pid_version":77,"port":443,"type":"relay"})"},
    };
    for (const auto& c : cases) {
        auto body = RelayHandshake::body("api.anthropic.com", 443, 4242, c.pidVersion);
        ASSERT_TRUE(body);
        EXPECT_EQ(*body, c.body);
        auto frame = RelayHandshake::frame("api.anthropic.com", 443, 4242, c.pidVersion);
        ASSERT_TRUE(frame);
        const auto n = body->size();
        EXPECT_EQ(frame->substr(0, 4), std::string({0, 0, static_cast<char>(n >> 8), static_cast<char>(n & 0xFF)}));
        EXPECT_EQ(frame->substr(4), *body);
    }
    EXPECT_FALSE(RelayHandshake::body(std::string("bad\xff"), 443, 1, 0));
}

TEST(NERelayClient, RequestWhoseClientHalfClosesGetsTheWholeResponse) {
    const std::string response(300 * 1024, 'R');
    RelayListener daemon(RelayListener::Mode::answerAfterClientEnd, response);
    ManualClock clock;
    NERelayClient relay(optionsFor(daemon.port(), clock));
    AppSide side;
    Outcome outcome;
    relay.relay(side.flow, "api.anthropic.com", 443, 4242, 9, outcome.callback());
    side.send("POST /v1/messages HTTP/1.1\r\n\r\n{}");
    ::shutdown(side.app, SHUT_WR);
    EXPECT_EQ(side.readToEnd(), response);
    EXPECT_EQ(outcome.get(), NERelayClient::RelayResult::completed);
    auto conns = daemon.waitConnections(1);
    ASSERT_EQ(conns.size(), 1u);
    EXPECT_EQ(conns[0].handshake, R"({"host":"api.anthropic.com","pid":4242,"pid_version":9,"port":443,"type":"relay"})");
    EXPECT_EQ(conns[0].declaredLength, conns[0].handshake.size());
    EXPECT_EQ(conns[0].received, "POST /v1/messages HTTP/1.1\r\n\r\n{}");
}

TEST(NERelayClient, BytesPassBothWaysUnchanged) {
    RelayListener daemon(RelayListener::Mode::echo);
    ManualClock clock;
    NERelayClient relay(optionsFor(daemon.port(), clock));
    AppSide side;
    Outcome outcome;
    relay.relay(side.flow, "h", 443, 1, 0, outcome.callback());
    std::string payload;
    for (int i = 0; i < 1 << 20; ++i) payload += static_cast<char>((i * 131) & 0xFF);
    std::thread writer([&] {
        side.send(payload);
        ::shutdown(side.app, SHUT_WR);
    });
    EXPECT_EQ(side.readToEnd(), payload);
    writer.join();
    EXPECT_EQ(outcome.get(), NERelayClient::RelayResult::completed);
}

TEST(NERelayClient, ListenerThatClosesAfterTheHandshakeEndsTheFlow) {
    RelayListener daemon(RelayListener::Mode::closeAfterHandshake);
    ManualClock clock;
    NERelayClient relay(optionsFor(daemon.port(), clock));
    AppSide side;
    Outcome outcome;
    relay.relay(side.flow, "h", 443, 1, 0, outcome.callback());
    EXPECT_EQ(side.readToEnd(), "");
    EXPECT_EQ(outcome.get(), NERelayClient::RelayResult::completed);
}

// The daemon ends a relay while the application is still uploading: that flow ends, and the
// closes that follow its end must not reach a descriptor another flow or relay has reused since.
TEST(NERelayClient, DaemonClosingMidUploadEndsThatFlowAndNoOther) {
    RelayListener closing(RelayListener::Mode::closeMidUpload);
    RelayListener echo(RelayListener::Mode::echo);
    ManualClock clock;
    NERelayClient toClosing(optionsFor(closing.port(), clock));
    NERelayClient toEcho(optionsFor(echo.port(), clock));
    const std::string upload(4 << 20, 'u');
    std::string payload;
    for (int i = 0; i < 256 * 1024; ++i) payload += static_cast<char>((i * 131) & 0xFF);
    for (int round = 0; round < 8; ++round) {
        AppSide cut, whole;
        Outcome cutOutcome, wholeOutcome;
        toClosing.relay(cut.flow, "h", 443, 1, 0, cutOutcome.callback());
        toEcho.relay(whole.flow, "h", 443, 2, 0, wholeOutcome.callback());
        std::thread uploader([&] {
            // Ends with an error once the flow is gone; never with a signal.
            std::size_t off = 0;
            while (off < upload.size()) {
                ssize_t n = ::send(cut.app, upload.data() + off, upload.size() - off, MSG_NOSIGNAL);
                if (n <= 0) break;
                off += static_cast<std::size_t>(n);
            }
        });
        std::thread writer([&] {
            whole.send(payload);
            ::shutdown(whole.app, SHUT_WR);
        });
        EXPECT_EQ(cut.readToEnd(), "") << round;
        EXPECT_EQ(cutOutcome.get(), NERelayClient::RelayResult::completed) << round;
        uploader.join();
        EXPECT_EQ(whole.readToEnd(), payload) << round;
        writer.join();
        EXPECT_EQ(wholeOutcome.get(), NERelayClient::RelayResult::completed) << round;
    }
    EXPECT_EQ(closing.waitConnections(8).size(), 8u);
}

namespace {
// A loopback listener of the test's own whose accepted connection `serve` handles.
struct RawListener {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    std::uint16_t port = 0;
    std::thread thread;
    explicit RawListener(std::function<void(int)> serve) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        EXPECT_EQ(::listen(fd, 8), 0);
        EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
        port = ntohs(a.sin_port);
        thread = std::thread([this, serve = std::move(serve)] {
            const int c = ::accept(fd, nullptr, nullptr);
            if (c >= 0) serve(c);
        });
    }
    ~RawListener() {
        ::shutdown(fd, SHUT_RDWR);
        thread.join();
        ::close(fd);
    }
};
}  // namespace

TEST(NERelayClient, ARelayThatReadsNothingEndsAsFailedAndTheDaemonCountsAsDown) {
    std::promise<void> release;
    auto released = release.get_future().share();
    int held = -1;
    RawListener silent([&](int c) {
        held = c;
        released.wait();  // accepted, never read
        ::close(c);
    });
    ManualClock clock;
    auto o = optionsFor(silent.port, clock);
    o.stallTimeout = 300ms;
    NERelayClient client(o);
    AppSide side;
    Outcome outcome;
    client.relay(side.flow, "h", 443, 1, 0, outcome.callback());
    side.send("a request the relay never takes");
    EXPECT_EQ(outcome.get(), NERelayClient::RelayResult::failed);
    EXPECT_EQ(side.readToEnd(), "");    // the flow was closed
    EXPECT_FALSE(client.canConnect());  // down for a while, though the port accepts
    clock.advance(11s);
    release.set_value();
    (void)held;
}

TEST(NERelayClient, ARelayThatReadsSlowlyIsNotTakenForStalled) {
    const std::string upload(512 * 1024, 's');
    std::string got;
    RawListener slow([&](int c) {
        char buf[65536];
        // Reads a little at a time for well past the stall time-out, then the rest.
        for (int i = 0; i < 30; ++i) {
            ssize_t n = ::recv(c, buf, 512, 0);
            if (n <= 0) break;
            got.append(buf, static_cast<std::size_t>(n));
            std::this_thread::sleep_for(50ms);
        }
        for (ssize_t n; (n = ::recv(c, buf, sizeof buf, 0)) > 0;) got.append(buf, static_cast<std::size_t>(n));
        ::send(c, "done", 4, MSG_NOSIGNAL);
        ::close(c);
    });
    ManualClock clock;
    auto o = optionsFor(slow.port, clock);
    o.stallTimeout = 300ms;
    NERelayClient client(o);
    AppSide side;
    Outcome outcome;
    client.relay(side.flow, "h", 443, 1, 0, outcome.callback());
    std::thread writer([&] {
        side.send(upload);
        ::shutdown(side.app, SHUT_WR);
    });
    EXPECT_EQ(side.readToEnd(), "done");
    writer.join();
    EXPECT_EQ(outcome.get(), NERelayClient::RelayResult::completed);
    EXPECT_GE(got.size(), upload.size());
}

TEST(NERelayClient, ReachabilityIsCachedForTwoSecondsAndAFailedRelayMakesItStale) {
    auto daemon = std::make_unique<RelayListener>(RelayListener::Mode::echo);
    const auto port = daemon->port();
    ManualClock clock;
    NERelayClient relay(optionsFor(port, clock));
    EXPECT_TRUE(relay.canConnect());
    daemon.reset();
    EXPECT_TRUE(relay.canConnect());  // cached
    clock.advance(2s);
    EXPECT_FALSE(relay.canConnect());

    RelayListener again(RelayListener::Mode::echo);
    NERelayClient other(optionsFor(again.port(), clock));
    EXPECT_TRUE(other.canConnect());
    again.stop();
    AppSide side;
    Outcome outcome;
    other.relay(side.flow, "h", 443, 1, 0, outcome.callback());
    EXPECT_EQ(outcome.get(), NERelayClient::RelayResult::failed);
    EXPECT_EQ(side.readToEnd(), "");   // the flow was closed
    EXPECT_FALSE(other.canConnect());  // probed again at once, within 2 s
}

TEST(NERelayClient, ListenerOfAnotherUserIsTreatedAsTheDaemonBeingDown) {
    RelayListener daemon(RelayListener::Mode::echo);
    ManualClock clock;
    auto options = optionsFor(daemon.port(), clock);
    options.requiredListenerUid = ::getuid() + 4242;
    NERelayClient relay(options);
    EXPECT_FALSE(relay.canConnect());
    AppSide side;
    Outcome outcome;
    relay.relay(side.flow, "h", 443, 1, 0, outcome.callback());
    EXPECT_EQ(outcome.get(), NERelayClient::RelayResult::failed);
    EXPECT_TRUE(daemon.waitConnections(0).empty());
}

// Another user's listeners at other loopback addresses on the daemon's port are not the
// connection that 127.0.0.1 reaches: interception goes on, and they see nothing.
TEST(NERelayClient, ListenersOfAnotherUserBesideTheDaemonsChangeNothing) {
    if (!ForeignListener::available() || ::getuid() == ForeignListener::kUid) GTEST_SKIP() << "needs root";
    RelayListener daemon(RelayListener::Mode::answerAfterClientEnd, "answer");
    ForeignListener beside4("127.0.0.2", daemon.port());
    ForeignListener beside6("::1", daemon.port());
    ASSERT_TRUE(beside4.listening());
    ASSERT_TRUE(beside6.listening());
    ManualClock clock;
    NERelayClient relay(optionsFor(daemon.port(), clock));
    EXPECT_TRUE(relay.canConnect());
    AppSide side;
    Outcome outcome;
    relay.relay(side.flow, "api.anthropic.com", 443, 7, 0, outcome.callback());
    side.send("GET / HTTP/1.1\r\n\r\n");
    ::shutdown(side.app, SHUT_WR);
    EXPECT_EQ(side.readToEnd(), "answer");
    EXPECT_EQ(outcome.get(), NERelayClient::RelayResult::completed);
    EXPECT_EQ(daemon.waitConnections(1).size(), 1u);
    EXPECT_TRUE(beside4.waitConnections(1, 0s).empty());
    EXPECT_TRUE(beside6.waitConnections(1, 0s).empty());
}

// A listener of another user that takes the port after the daemon's was seen gets the
// connection but not the handshake: the relay checks who accepted it before writing a byte.
TEST(NERelayClient, ListenerThatTakesThePortAfterTheCheckGetsNoHandshake) {
    if (!ForeignListener::available() || ::getuid() == ForeignListener::kUid) GTEST_SKIP() << "needs root";
    auto daemon = std::make_unique<RelayListener>(RelayListener::Mode::echo);
    const auto port = daemon->port();
    ManualClock clock;
    NERelayClient relay(optionsFor(port, clock));
    EXPECT_TRUE(relay.canConnect());
    daemon.reset();
    ForeignListener squatter("127.0.0.1", port);
    ASSERT_TRUE(squatter.listening());
    EXPECT_TRUE(relay.canConnect());  // still the cached answer
    AppSide side;
    Outcome outcome;
    relay.relay(side.flow, "api.anthropic.com", 443, 7, 0, outcome.callback());
    EXPECT_EQ(outcome.get(), NERelayClient::RelayResult::failed);
    EXPECT_EQ(side.readToEnd(), "");  // the flow was closed
    EXPECT_EQ(squatter.waitConnections(1), std::vector<std::size_t>{0});
    EXPECT_FALSE(relay.canConnect());  // probed again at once, and refused
    EXPECT_EQ(squatter.waitConnections(2), (std::vector<std::size_t>{0, 0}));
}

// --- The three ways bytes are moved --------------------------------------------------------
// A flow backed by a socket lends it, and the relay moves the bytes itself, with splice or by
// copying; any other flow is relayed through its reads and writes and a stream channel. Each way
// must behave the same at its own edges: writes the other side takes only in part, ends that come
// while bytes are still held, and peers that go away mid-transfer.

namespace {
enum class Path { splice, copy, channel };

// A flow that does not lend its socket.
class UnlentFlow : public ne::AppProxyTCPFlow {
public:
    explicit UnlentFlow(std::shared_ptr<ne::SocketTCPFlow> inner) : inner_(std::move(inner)) {}
    void open(std::optional<ne::HostEndpoint> local, ne::Completion completion) override {
        inner_->open(std::move(local), std::move(completion));
    }
    void readData(std::function<void(std::optional<ne::Bytes>, std::optional<ne::Error>)> completion) override {
        inner_->readData(std::move(completion));
    }
    void write(ne::Bytes data, ne::Completion completion) override { inner_->write(std::move(data), std::move(completion)); }
    void closeReadWithError(std::optional<ne::Error> error) override { inner_->closeReadWithError(std::move(error)); }
    void closeWriteWithError(std::optional<ne::Error> error) override { inner_->closeWriteWithError(std::move(error)); }

private:
    std::shared_ptr<ne::SocketTCPFlow> inner_;
};

std::string pattern(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 7) & 0xFF);
    return s;
}

class RelayPathTest : public testing::TestWithParam<Path> {
protected:
    NERelayClient::Options options(std::uint16_t port) const {
        auto o = optionsFor(port, clock);
        o.spliceSockets = GetParam() == Path::splice;
        return o;
    }
    // The flow to relay for an application side, lending its socket or not by the path tested.
    std::shared_ptr<ne::AppProxyTCPFlow> flowOf(const AppSide& side) const {
        if (GetParam() == Path::channel) return std::make_shared<UnlentFlow>(side.flow);
        return side.flow;
    }
    ManualClock clock;
};

std::string pathName(const testing::TestParamInfo<Path>& info) {
    switch (info.param) {
        case Path::splice: return "splice";
        case Path::copy: return "copy";
        case Path::channel: return "channel";
    }
    return "unknown";
}
}  // namespace

INSTANTIATE_TEST_SUITE_P(Paths, RelayPathTest, testing::Values(Path::splice, Path::copy, Path::channel), pathName);

TEST_P(RelayPathTest, BytesPassBothWaysUnchanged) {
    RelayListener daemon(RelayListener::Mode::echo);
    NERelayClient relay(options(daemon.port()));
    AppSide side;
    Outcome outcome;
    relay.relay(flowOf(side), "h", 443, 1, 0, outcome.callback());
    const std::string payload = pattern(3 << 20);
    std::thread writer([&] {
        side.send(payload);
        ::shutdown(side.app, SHUT_WR);
    });
    EXPECT_EQ(side.readToEnd(), payload);
    writer.join();
    EXPECT_EQ(outcome.get(), NERelayClient::RelayResult::completed);
}

// The daemon takes nothing until the application's side is full, so the relay's writes to it
// go short and wait; the application's end, sent right after, must still come after every byte.
TEST_P(RelayPathTest, EndOfAnUploadThatBackedUpFollowsItsLastByte) {
    RelayListener daemon(RelayListener::Mode::answerAfterRelease, "answer");
    NERelayClient relay(options(daemon.port()));
    AppSide side;
    Outcome outcome;
    relay.relay(flowOf(side), "h", 443, 1, 0, outcome.callback());
    const std::string upload = pattern(24 << 20);
    std::size_t off = 0;
    while (off < upload.size()) {
        ssize_t n = ::send(side.app, upload.data() + off, upload.size() - off, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n <= 0) break;
        off += static_cast<std::size_t>(n);
    }
    ASSERT_LT(off, upload.size()) << "nothing backed up";
    daemon.release();
    side.send(upload.substr(off));
    ::shutdown(side.app, SHUT_WR);
    EXPECT_EQ(side.readToEnd(), "answer");
    EXPECT_EQ(outcome.get(), NERelayClient::RelayResult::completed);
    auto conns = daemon.waitConnections(1);
    ASSERT_EQ(conns.size(), 1u);
    EXPECT_EQ(conns[0].received.size(), upload.size());
    EXPECT_TRUE(conns[0].received == upload);
}

// Bytes the system read from the application before handing the flow over go first.
TEST_P(RelayPathTest, BytesReadBeforeTheHandOverGoFirst) {
    RelayListener daemon(RelayListener::Mode::answerAfterClientEnd, "answer");
    NERelayClient relay(options(daemon.port()));
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    AppSide side;  // replaced by a flow that holds bytes already read
    ::close(side.app);
    side.app = sv[1];
    side.flow = ne::SocketTCPFlow::create(sv[0], ne::Bytes{'h', 'e', 'l', 'd', ' '});
    Outcome outcome;
    relay.relay(flowOf(side), "h", 443, 1, 0, outcome.callback());
    side.send("then the rest");
    ::shutdown(side.app, SHUT_WR);
    EXPECT_EQ(side.readToEnd(), "answer");
    EXPECT_EQ(outcome.get(), NERelayClient::RelayResult::completed);
    auto conns = daemon.waitConnections(1);
    ASSERT_EQ(conns.size(), 1u);
    EXPECT_EQ(conns[0].received, "held then the rest");
}

// The application goes away while the daemon is still sending: the relay ends (never with a
// signal), and so does the daemon's connection.
TEST_P(RelayPathTest, ApplicationGoneMidAnswerEndsTheRelay) {
    RelayListener daemon(RelayListener::Mode::answerAtOnce, pattern(16 << 20));
    NERelayClient relay(options(daemon.port()));
    AppSide side;
    Outcome outcome;
    relay.relay(flowOf(side), "h", 443, 1, 0, outcome.callback());
    char some[1000];
    ASSERT_GT(::recv(side.app, some, sizeof some, MSG_WAITALL), 0);
    ::close(side.app);
    side.app = -1;
    EXPECT_EQ(outcome.get(), NERelayClient::RelayResult::completed);
    EXPECT_EQ(daemon.waitConnections(1).size(), 1u);
}

// The daemon goes away in the middle of an upload: the flow ends, the relay completes.
TEST_P(RelayPathTest, DaemonGoneMidUploadEndsTheFlow) {
    RelayListener daemon(RelayListener::Mode::closeMidUpload);
    NERelayClient relay(options(daemon.port()));
    AppSide side;
    Outcome outcome;
    relay.relay(flowOf(side), "h", 443, 1, 0, outcome.callback());
    const std::string upload = pattern(8 << 20);
    std::thread uploader([&] {
        std::size_t off = 0;
        while (off < upload.size()) {
            ssize_t n = ::send(side.app, upload.data() + off, upload.size() - off, MSG_NOSIGNAL);
            if (n <= 0) break;
            off += static_cast<std::size_t>(n);
        }
    });
    EXPECT_EQ(side.readToEnd(), "");
    EXPECT_EQ(outcome.get(), NERelayClient::RelayResult::completed);
    uploader.join();
}
