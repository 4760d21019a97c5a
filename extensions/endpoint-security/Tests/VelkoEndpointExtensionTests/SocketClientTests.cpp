#include "SocketClient.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "velko/platform/Clock.hpp"
#include "velko/platform/Log.hpp"
#include "velko/test/Numbered.hpp"
#include "velko/test/TempDir.hpp"

using velko::endpoint::Frame;
using velko::endpoint::jsonQuoted;
using velko::endpoint::OverflowSpool;
using velko::endpoint::SocketClient;
using velko::platform::clock::ManualClock;
using velko::platform::log::CaptureSink;
using Bytes = std::vector<std::uint8_t>;
namespace fs = std::filesystem;

namespace {

Frame text(std::string_view s) { return Frame(s.begin(), s.end()); }
std::string str(std::span<const std::uint8_t> b) { return std::string(b.begin(), b.end()); }

Bytes framed(std::string_view payload) {
    const auto n = static_cast<std::uint32_t>(payload.size());
    Bytes out;
    out.reserve(payload.size() + 4);
    for (int shift : {24, 16, 8, 0}) out.push_back(static_cast<std::uint8_t>(n >> shift));
    for (char c : payload) out.push_back(static_cast<std::uint8_t>(c));
    return out;
}

void writeFile(const std::string& path, std::string_view content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

// Runs python3 on a script with `input` on its standard input; returns its standard output.
std::string python(const std::string& script, const std::string& input, const fs::path& dir) {
    const auto in = dir / "py-in";
    const auto prog = dir / "py-prog.py";
    writeFile(in.string(), input);
    writeFile(prog.string(), script);
    std::string cmd = "python3 " + prog.string() + " < " + in.string();
    FILE* p = ::popen(cmd.c_str(), "r");
    std::string out;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    EXPECT_EQ(::pclose(p), 0);
    return out;
}

// A listening Unix socket that plays the daemon.
class Listener {
public:
    explicit Listener(const std::string& path, int backlog = 8) : path_(path) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::memcpy(addr.sun_path, path.data(), path.size());
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << path;
        EXPECT_EQ(::listen(fd_, backlog), 0);
    }
    ~Listener() {
        ::close(fd_);
        ::unlink(path_.c_str());
    }
    bool hasPending(int timeoutMs = 0) const {
        pollfd p{fd_, POLLIN, 0};
        return ::poll(&p, 1, timeoutMs) == 1;
    }
    int accept() const {
        if (!hasPending(10'000)) return -1;
        return ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    }
    int fd() const { return fd_; }

private:
    std::string path_;
    int fd_;
};

// Reads exactly n bytes, waiting at most 10 s in all; fewer when the stream ends first.
Bytes readBytes(int fd, std::size_t n) {
    Bytes out;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (out.size() < n && std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) != 1) continue;
        std::uint8_t buf[65536];
        const ssize_t r = ::recv(fd, buf, std::min(sizeof buf, n - out.size()), 0);
        if (r <= 0) break;
        out.insert(out.end(), buf, buf + r);
    }
    return out;
}

// Reads one length-framed payload.
std::string readFrame(int fd) {
    Bytes h = readBytes(fd, 4);
    if (h.size() != 4) return "<end of stream>";
    const std::size_t n = (std::size_t{h[0]} << 24) | (std::size_t{h[1]} << 16) | (std::size_t{h[2]} << 8) | h[3];
    return str(readBytes(fd, n));
}

bool atEndOfStream(int fd) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10'000) != 1) return false;
    char c;
    return ::recv(fd, &c, 1, MSG_DONTWAIT) == 0;
}

class SocketClientTest : public testing::Test {
protected:
    void SetUp() override {
        dir = tmp.path();
        socketPathFile = (dir / "es-socket-path").string();
        secretFile = (dir / "es-auth-secret").string();
        socketPath = (dir / "d.sock").string();
    }
    void TearDown() override {
        for (int fd : accepted) ::close(fd);
    }

    std::shared_ptr<SocketClient> makeClient(std::shared_ptr<OverflowSpool> spool = nullptr, double stall = 5.0,
                                             uid_t peerUid = ::getuid()) {
        SocketClient::Settings s;
        s.socketConfigPath = socketPathFile;
        s.authSecretPath = secretFile;
        s.requiredPeerUid = peerUid;
        s.clock = &clock;
        return std::make_shared<SocketClient>(std::move(spool), stall, s);
    }

    std::shared_ptr<OverflowSpool> makeSpool(std::int64_t maxBytes = 1 << 20) {
        auto created = OverflowSpool::create((dir / "spool.jsonl").string(), maxBytes);
        EXPECT_TRUE(created.ok());
        return created.ok() ? created.value() : nullptr;
    }

    // Connects the client to `listener` and returns the daemon's end.
    int connect(SocketClient& client, Listener& listener) {
        writeFile(socketPathFile, socketPath + "\n");
        EXPECT_TRUE(client.attemptConnection());
        const int fd = listener.accept();
        EXPECT_GE(fd, 0);
        accepted.push_back(fd);
        return fd;
    }

    velko::test::TempDir tmp{"vsc"};
    fs::path dir;
    std::string socketPathFile;
    std::string secretFile;
    std::string socketPath;
    ManualClock clock;
    std::vector<int> accepted;
};

constexpr const char* kCapabilities =
    "[\"kernel_policy_schema\",\"exec\",\"deny_grant\",\"tiers\",\"track_root\",\"exec_identity\",\"exec_argv_tokens\"]";

}  // namespace

// ---- string literals and the auth frame ----

TEST(JsonQuoted, EscapesExactlyTheCharactersJsonRequires) {
    struct Case {
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"", "\"\""},
        {"plain", "\"plain\""},
        {"a\"b\\c", "\"a\\\"b\\\\c\""},
        {"\n\r\t", "\"\\n\\r\\t\""},
        {std::string("\x01", 1), "\"\\u0001\""},
        {"\x1b", "\"\\u001b\""},
        {std::string("\0x", 2), "\"\\u0000x\""},
        {"\x1f\x20", "\"\\u001f \""},
        {"\x7f", "\"\x7f\""},
        {"/usr/bin", "\"/usr/bin\""},
        {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
        {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},  // astral scalar kept as it is
        {"e\xcc\x81", "\"e\xcc\x81\""},                // combining sequence kept
        {"bad\xff", "\"bad\xef\xbf\xbd\""},            // not UTF-8: U+FFFD
        {"\xed\xa0\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},  // a surrogate is ill-formed
    };
    for (const auto& c : cases) EXPECT_EQ(jsonQuoted(c.in), c.out) << c.in;
}

TEST_F(SocketClientTest, JsonQuotedRoundTripsThroughPythonsJsonModule) {
    std::vector<std::string> inputs;
    for (int cp = 0; cp < 0x80; ++cp) inputs.push_back(std::string("<") + static_cast<char>(cp) + ">");
    inputs.push_back("quote\" back\\slash /solidus caf\xc3\xa9 \xf0\x9f\x98\x80 e\xcc\x81");
    std::string lines;
    for (const auto& in : inputs) lines += jsonQuoted(in) + "\n";
    const std::string script =
        "import json, sys\n"
        "for line in sys.stdin.read().split('\\n')[:-1]:\n"
        "    sys.stdout.write(json.loads(line).encode('utf-8').hex() + '\\n')\n";
    const std::string out = python(script, lines, dir);
    std::string expected;
    static const char* hex = "0123456789abcdef";
    for (const auto& in : inputs) {
        for (unsigned char c : in) expected += {hex[c >> 4], hex[c & 15]};
        expected += "\n";
    }
    EXPECT_EQ(out, expected);
}

TEST(AuthFrame, ExactBytes) {
    EXPECT_EQ(SocketClient::authHandshakeJSON("s3cret"),
              std::string("{\"type\":\"auth\",\"secret\":\"s3cret\",\"control\":true,\"capabilities\":") +
                  kCapabilities + "}");
    EXPECT_EQ(SocketClient::authHandshakeJSON("a\"b\\c"),
              std::string("{\"type\":\"auth\",\"secret\":\"a\\\"b\\\\c\",\"control\":true,\"capabilities\":") +
                  kCapabilities + "}");
}

TEST_F(SocketClientTest, AuthFrameWithAwkwardSecretsParsesInPython) {
    const std::vector<std::string> secrets = {"plain", "q\"uote", "back\\slash", "tab\there", "\x01\x1f", "caf\xc3\xa9"};
    std::string lines;
    for (const auto& s : secrets) lines += SocketClient::authHandshakeJSON(s) + "\n";
    const std::string script =
        "import json, sys\n"
        "for line in sys.stdin.read().split('\\n')[:-1]:\n"
        "    d = json.loads(line, object_pairs_hook=lambda p: p)\n"
        "    keys = [k for k, _ in d]\n"
        "    v = dict(d)\n"
        "    assert keys == ['type', 'secret', 'control', 'capabilities'], keys\n"
        "    assert v['type'] == 'auth' and v['control'] is True and len(v['capabilities']) == 7\n"
        "    sys.stdout.write(v['secret'].encode('utf-8').hex() + '\\n')\n";
    std::string expected;
    static const char* hex = "0123456789abcdef";
    for (const auto& s : secrets) {
        for (unsigned char c : s) expected += {hex[c >> 4], hex[c & 15]};
        expected += "\n";
    }
    EXPECT_EQ(python(script, lines, dir), expected);
}

TEST_F(SocketClientTest, ControlFrameKeyIsTheTrimmedFileReadAtEveryCall) {
    struct Case {
        const char* name;
        std::optional<std::string> content;  // nothing: no file
        std::optional<std::string> key;
    };
    const Case cases[] = {
        {"missing", std::nullopt, std::nullopt},
        {"plain", "k3y", "k3y"},
        {"trimmed", " \t k3y \r\n\n", "k3y"},
        {"inner space kept", "a b\tc", "a b\tc"},
        {"unicode space trimmed", "\xc2\xa0\xe3\x80\x80key\xe2\x80\xa8\xc2\x85", "key"},
        {"blank", " \n\t\n ", std::nullopt},
        {"empty", "", std::nullopt},
        {"not UTF-8", "key\xff", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(secretFile);
        if (c.content) writeFile(secretFile, *c.content);
        auto key = SocketClient::controlFrameKey(secretFile);
        if (c.key) {
            ASSERT_TRUE(key.has_value());
            EXPECT_EQ(str(*key), *c.key);
        } else {
            EXPECT_FALSE(key.has_value());
        }
    }
    EXPECT_FALSE(SocketClient::controlFrameKey(dir.string()).has_value());  // a directory
}

// ---- connecting ----

TEST_F(SocketClientTest, ConnectsWritesTheAuthFrameAndRunsOnReconnect) {
    Listener listener(socketPath);
    writeFile(secretFile, "  top\"secret\n");
    auto client = makeClient();
    int reconnects = 0;
    client->onReconnect = [&] { ++reconnects; };
    CaptureSink sink;
    const int daemon = connect(*client, listener);
    EXPECT_TRUE(client->isConnected());
    EXPECT_EQ(reconnects, 1);
    Bytes expected = framed(SocketClient::authHandshakeJSON("top\"secret"));
    EXPECT_EQ(readBytes(daemon, expected.size()), expected);
    EXPECT_TRUE(sink.contains("Connected and authenticated to Go daemon"));
}

TEST_F(SocketClientTest, WithoutASecretConnectsWithoutAnAuthFrame) {
    Listener listener(socketPath);
    auto client = makeClient();
    int reconnects = 0;
    client->onReconnect = [&] { ++reconnects; };
    CaptureSink sink;
    const int daemon = connect(*client, listener);
    EXPECT_TRUE(client->isConnected());
    EXPECT_EQ(reconnects, 1);
    EXPECT_TRUE(sink.contains("Connected and authenticated to Go daemon"));
    // The first bytes on the wire are the first record.
    client->buffer().push(text("{\"n\":1}"));
    client->drainBuffer();
    EXPECT_EQ(readFrame(daemon), "{\"n\":1}");
}

TEST_F(SocketClientTest, PeerOfAnotherUserGetsNothing) {
    Listener listener(socketPath);
    writeFile(secretFile, "secret");
    writeFile(socketPathFile, socketPath);
    auto client = makeClient(nullptr, 5.0, ::getuid() + 1);
    int reconnects = 0, disconnects = 0;
    client->onReconnect = [&] { ++reconnects; };
    client->onDisconnect = [&] { ++disconnects; };
    CaptureSink sink;
    EXPECT_FALSE(client->attemptConnection());
    EXPECT_FALSE(client->isConnected());
    const int daemon = listener.accept();
    ASSERT_GE(daemon, 0);
    accepted.push_back(daemon);
    EXPECT_TRUE(atEndOfStream(daemon)) << "the refused peer must receive no byte at all";
    EXPECT_EQ(reconnects, 0);
    EXPECT_EQ(disconnects, 0);
    const auto lines = sink.messages("socket");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("runs as uid " + std::to_string(::getuid()) + ", not uid " +
                            std::to_string(::getuid() + 1) + "; disconnecting without sending anything"),
              std::string::npos)
        << lines[0];
}

TEST_F(SocketClientTest, SocketPathLimitIsOneHundredAndFourBytesWithTheZero) {
    for (std::size_t length : {std::size_t{103}, std::size_t{104}}) {
        SCOPED_TRACE(length);
        const std::string prefix = dir.string() + "/";
        const std::string path = prefix + std::string(length - prefix.size(), 'p');
        ASSERT_EQ(path.size(), length);
        Listener listener(path);  // sockaddr_un holds 108 bytes, so both can listen
        socketPath = path;
        auto client = makeClient();
        writeFile(socketPathFile, path);
        const bool connected = client->attemptConnection();
        if (length == 103) {
            EXPECT_TRUE(connected);
            const int fd = listener.accept();
            EXPECT_GE(fd, 0);
            accepted.push_back(fd);
        } else {
            EXPECT_FALSE(connected);
            EXPECT_FALSE(listener.hasPending(100)) << "no connect call may be made";
        }
    }
}

TEST_F(SocketClientTest, MissingOrBlankSocketPathFileEndsTheAttemptQuietly) {
    auto client = makeClient();
    CaptureSink sink;
    EXPECT_FALSE(client->attemptConnection());
    writeFile(socketPathFile, " \n");
    clock.advance(std::chrono::seconds(3));
    EXPECT_FALSE(client->attemptConnection());
    writeFile(socketPathFile, socketPath);  // nobody listens there
    EXPECT_FALSE(client->attemptConnection());
    EXPECT_TRUE(sink.messages("socket").empty());
}

TEST_F(SocketClientTest, FullListenerBacklogDoesNotBlockTheAttempt) {
    Listener listener(socketPath, 0);
    // Fill the backlog with connections that nobody accepts.
    std::vector<int> fillers;
    for (int i = 0; i < 64; ++i) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::memcpy(addr.sun_path, socketPath.data(), socketPath.size());
        const int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        fillers.push_back(fd);
        if (rc != 0 && errno == EAGAIN) break;
    }
    ASSERT_LT(fillers.size(), 64u) << "the backlog never filled";
    writeFile(socketPathFile, socketPath);
    auto client = makeClient();
    EXPECT_FALSE(client->attemptConnection());  // returns instead of waiting for a slot
    EXPECT_FALSE(client->isConnected());
    for (int fd : fillers) ::close(fd);
}

TEST_F(SocketClientTest, AttemptsAreAtLeastTwoSecondsApart) {
    Listener listener(socketPath);
    writeFile(socketPathFile, socketPath);
    auto client = makeClient();
    // First cycle: connects at once.
    EXPECT_EQ(client->runCycle(), 0.0);
    ASSERT_TRUE(client->isConnected());
    int first = listener.accept();
    accepted.push_back(first);
    // The daemon goes away at once; the next cycle notices and disconnects.
    ::shutdown(first, SHUT_RDWR);
    client->runCycle();
    ASSERT_FALSE(client->isConnected());
    clock.advance(std::chrono::milliseconds(1900));
    EXPECT_EQ(client->runCycle(), SocketClient::kSpillInterval);
    EXPECT_FALSE(listener.hasPending(50));
    clock.advance(std::chrono::milliseconds(100));
    EXPECT_EQ(client->runCycle(), 0.0);
    EXPECT_TRUE(client->isConnected());
    EXPECT_TRUE(listener.hasPending(1000));
}

// ---- writing ----

TEST_F(SocketClientTest, LargestFrameIsWrittenAndALargerOneDroppedWithTheConnectionKept) {
    Listener listener(socketPath);
    auto client = makeClient();
    const int daemon = connect(*client, listener);
    CaptureSink sink;
    Bytes received;
    std::thread reader([&] { received = readBytes(daemon, 4 + 1'048'576 + 4 + 2); });
    EXPECT_TRUE(client->writeFrame(Frame(1'048'576, 'a')));
    EXPECT_TRUE(client->writeFrame(Frame(1'048'577, 'b')));
    EXPECT_TRUE(client->writeFrame(text("ok")));
    reader.join();
    ASSERT_EQ(received.size(), 4u + 1'048'576 + 4 + 2);
    EXPECT_EQ(Bytes(received.begin(), received.begin() + 4), (Bytes{0x00, 0x10, 0x00, 0x00}));
    EXPECT_EQ(str(Bytes(received.end() - 6, received.end())), std::string("\0\0\0\x02ok", 6));
    EXPECT_EQ(client->oversizeDropped(), 1);
    EXPECT_TRUE(client->isConnected());
    EXPECT_TRUE(sink.contains("refusing oversize frame: 1048577 bytes exceeds the daemon's 1048576-byte limit; "
                              "dropping this event to protect the connection (total dropped: 1)"));
}

TEST_F(SocketClientTest, EmptyPayloadWritesNothingAndClosedSocketFails) {
    Listener listener(socketPath);
    auto client = makeClient();
    EXPECT_FALSE(client->writeFrame(text("x")));  // not connected
    const int daemon = connect(*client, listener);
    EXPECT_TRUE(client->writeFrame(Frame{}));
    EXPECT_TRUE(client->writeFrame(text("y")));
    EXPECT_EQ(readFrame(daemon), "y");
}

// Frame i of a drain: its number, then filler, some long enough that a send takes only part.
Frame numbered(int i) {
    std::string s = velko::test::numbered("f", i, ":");
    s.append(static_cast<std::size_t>((i * 7919) % 20'000), static_cast<char>('a' + i % 26));
    return text(s);
}

// Cuts a stream into its frames; a torn frame at the end is left out.
std::vector<std::string> cutFrames(const Bytes& stream) {
    std::vector<std::string> frames;
    std::size_t at = 0;
    while (stream.size() - at >= 4) {
        const std::size_t n = (std::size_t{stream[at]} << 24) | (std::size_t{stream[at + 1]} << 16) |
                              (std::size_t{stream[at + 2]} << 8) | stream[at + 3];
        if (stream.size() - at - 4 < n) break;
        frames.push_back(str(std::span(stream).subspan(at + 4, n)));
        at += 4 + n;
    }
    return frames;
}

// Everything the daemon's end receives until the client closes it.
Bytes readToEnd(int fd) {
    Bytes out;
    std::uint8_t buf[65536];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 10'000) != 1) break;
        const ssize_t r = ::recv(fd, buf, sizeof buf, 0);
        if (r <= 0) break;
        out.insert(out.end(), buf, buf + r);
    }
    return out;
}

TEST_F(SocketClientTest, RingDrainWritesFramesBackToBackAndServicesTheHeartbeatEvery256Frames) {
    Listener listener(socketPath);
    auto client = makeClient();
    const int daemon = connect(*client, listener);
    CaptureSink sink;
    // The heartbeat that waits goes first; one that the router's callback leaves during the drain
    // goes out before frame 256, the next look at the slot.
    client->replacePendingHeartbeat(text("hb-before"));
    client->onControlFrame = [&](const Frame&) { client->replacePendingHeartbeat(text("hb-during")); };
    const Bytes control = framed("{\"control\":1}");
    ASSERT_EQ(::send(daemon, control.data(), control.size(), 0), static_cast<ssize_t>(control.size()));

    std::vector<std::string> expected = {"hb-before"};
    for (int i = 0; i < 600; ++i) {
        if (i == 256) expected.push_back("hb-during");
        if (i == 10) {
            client->buffer().push(Frame{});  // written as nothing
            continue;
        }
        if (i == 300) {
            client->buffer().push(Frame(1'048'577, 'x'));  // dropped, the connection kept
            continue;
        }
        client->buffer().push(numbered(i));
        expected.push_back(str(numbered(i)));
    }
    Bytes received;
    std::thread reader([&] { received = readToEnd(daemon); });
    client->drainBuffer();
    EXPECT_TRUE(client->isConnected());
    client->disconnect();
    reader.join();
    const auto frames = cutFrames(received);
    ASSERT_EQ(frames.size(), expected.size());
    for (std::size_t i = 0; i < frames.size(); ++i) ASSERT_EQ(frames[i], expected[i]) << "frame " << i;
    EXPECT_EQ(client->oversizeDropped(), 1);
    EXPECT_TRUE(sink.contains("refusing oversize frame: 1048577 bytes exceeds the daemon's 1048576-byte limit; "
                              "dropping this event to protect the connection (total dropped: 1)"));
    EXPECT_EQ(client->buffer().count(), 0);
}

TEST_F(SocketClientTest, StalledRingDrainRequeuesTheFrameItStoppedInAndEveryLaterOne) {
    Listener listener(socketPath);
    auto client = makeClient(nullptr, 5.0);
    const int daemon = connect(*client, listener);
    constexpr int kFrames = 400;  // far more than the socket buffers hold
    for (int i = 0; i < kFrames; ++i) client->buffer().push(numbered(i));
    CaptureSink sink;
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    std::thread writer([&] {
        client->drainBuffer();
        std::lock_guard lock(m);
        done = true;
        cv.notify_all();
    });
    // The daemon reads nothing; the client's clock runs past the write-stall time-out.
    {
        std::unique_lock lock(m);
        for (int i = 0; i < 200 && !done; ++i) {
            clock.advance(std::chrono::seconds(6));
            cv.wait_for(lock, std::chrono::milliseconds(100), [&] { return done; });
        }
    }
    writer.join();
    EXPECT_FALSE(client->isConnected());
    EXPECT_TRUE(sink.contains("daemon accepted no bytes for 5.0s; treating the connection as dead"));
    // What got through are whole frames 0 .. k-1 and perhaps the start of frame k; the ring holds
    // frames k .. 399 in their order, nothing lost and nothing doubled.
    const auto delivered = cutFrames(readToEnd(daemon));
    ASSERT_LT(delivered.size(), static_cast<std::size_t>(kFrames));
    for (std::size_t i = 0; i < delivered.size(); ++i) ASSERT_EQ(delivered[i], str(numbered(static_cast<int>(i))));
    const auto requeued = client->buffer().drainLocked().frames;
    ASSERT_EQ(delivered.size() + requeued.size(), static_cast<std::size_t>(kFrames));
    for (std::size_t i = 0; i < requeued.size(); ++i)
        ASSERT_EQ(str(requeued[i]), str(numbered(static_cast<int>(delivered.size() + i))));
}

TEST_F(SocketClientTest, WritingFramesWithoutAConnectionHandlesNone) {
    auto client = makeClient();
    const std::vector<Frame> frames = {text("a"), text("b")};
    EXPECT_EQ(client->writeFrames(frames), 0u);
}

// ---- heartbeat slot ----

TEST_F(SocketClientTest, OnlyTheLatestHeartbeatWaitsAndGoesFirst) {
    Listener listener(socketPath);
    auto client = makeClient();
    client->replacePendingHeartbeat(text("{\"hb\":1}"));
    client->replacePendingHeartbeat(text("{\"hb\":2}"));
    EXPECT_FALSE(client->flushHeartbeat());  // not connected: kept
    EXPECT_TRUE(client->hasPendingHeartbeat());
    client->buffer().push(text("{\"e\":1}"));
    const int daemon = connect(*client, listener);
    client->runCycle();
    EXPECT_FALSE(client->hasPendingHeartbeat());
    EXPECT_EQ(readFrame(daemon), "{\"hb\":2}");
    EXPECT_EQ(readFrame(daemon), "{\"e\":1}");
    EXPECT_TRUE(client->flushHeartbeat());  // nothing to write
}

TEST_F(SocketClientTest, StalledHeartbeatWriteKeepsANewerHeartbeat) {
    Listener listener(socketPath);
    auto client = makeClient(nullptr, 5.0);
    const int daemon = connect(*client, listener);
    // A heartbeat far larger than the socket buffers, so the write stalls once the daemon stops reading.
    client->replacePendingHeartbeat(Frame(1'000'000, 'h'));
    CaptureSink sink;
    std::atomic<bool> result{true};
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    std::thread writer([&] {
        result = client->flushHeartbeat();
        std::lock_guard lock(m);
        done = true;
        cv.notify_all();
    });
    // The write has begun once the first bytes arrive; the daemon then reads no more.
    ASSERT_EQ(readBytes(daemon, 4).size(), 4u);
    client->replacePendingHeartbeat(text("{\"hb\":\"newer\"}"));
    // Move the client's clock past the write-stall time-out until the writer gives up (the bytes
    // it still got rid of after our read count as progress, so one step may not be enough).
    {
        std::unique_lock lock(m);
        for (int i = 0; i < 200 && !done; ++i) {
            clock.advance(std::chrono::seconds(6));
            cv.wait_for(lock, std::chrono::milliseconds(100), [&] { return done; });
        }
    }
    writer.join();
    EXPECT_FALSE(result.load());
    EXPECT_TRUE(sink.contains("daemon accepted no bytes for 5.0s; treating the connection as dead"));
    // The failed heartbeat did not displace the newer one.
    client->disconnect();
    const int second = connect(*client, listener);
    client->runCycle();
    EXPECT_EQ(readFrame(second), "{\"hb\":\"newer\"}");
}

TEST_F(SocketClientTest, FailedHeartbeatIsKeptForTheNextConnection) {
    Listener listener(socketPath);
    auto client = makeClient();
    int first = connect(*client, listener);
    ::close(first);
    accepted.erase(std::find(accepted.begin(), accepted.end(), first));
    client->replacePendingHeartbeat(text("{\"hb\":\"kept\"}"));
    // The daemon is gone: the cycle's heartbeat write fails (at the latest once the peer's close
    // is seen) and the client disconnects.
    for (int i = 0; i < 3 && client->isConnected(); ++i) client->runCycle();
    EXPECT_FALSE(client->isConnected());
    EXPECT_TRUE(client->hasPendingHeartbeat());
    clock.advance(std::chrono::seconds(2));
    const int second = connect(*client, listener);
    client->runCycle();
    EXPECT_EQ(readFrame(second), "{\"hb\":\"kept\"}");
}

// ---- spill, replay and loss accounting ----

TEST_F(SocketClientTest, DaemonDownSpillsTheOldestFramesFromHalfFull) {
    struct Case {
        int queued;
        int spilled;
    };
    for (const Case c : {Case{9'999, 0}, Case{10'000, 5'000}, Case{12'345, 7'345}}) {
        SCOPED_TRACE(c.queued);
        fs::remove(dir / "spool.jsonl");
        auto spool = makeSpool(64 << 20);
        auto client = makeClient(spool);
        for (int i = 0; i < c.queued; ++i) client->buffer().push(text("{\"seq\":" + std::to_string(i) + "}"));
        client->runCycle();  // not connected: spill, then a failed attempt (no socket path file)
        EXPECT_EQ(client->buffer().count(), c.queued - c.spilled);
        auto chunk = spool->nextChunk(64 << 20);
        ASSERT_TRUE(chunk.ok());
        ASSERT_EQ(chunk.value().frames.size(), static_cast<std::size_t>(c.spilled));
        if (c.spilled > 0) {
            EXPECT_EQ(str(chunk.value().frames.front()), "{\"seq\":0}");
            EXPECT_EQ(str(chunk.value().frames.back()), "{\"seq\":" + std::to_string(c.spilled - 1) + "}");
            EXPECT_EQ(str(client->buffer().takeOldest(1).front()), "{\"seq\":" + std::to_string(c.spilled) + "}");
        }
        EXPECT_EQ(client->deliveryLoss(), SocketClient::DeliveryLoss{});
    }
}

TEST_F(SocketClientTest, ReconnectionWritesHeartbeatThenSpoolThenRing) {
    Listener listener(socketPath);
    auto spool = makeSpool();
    auto client = makeClient(spool);
    client->spill({text("s1"), text("s2"), text("s3")}, true);
    client->buffer().push(text("r1"));
    client->buffer().push(text("r2"));
    client->replacePendingHeartbeat(text("hb"));
    const int daemon = connect(*client, listener);
    EXPECT_EQ(client->runCycle(), SocketClient::kDrainInterval);
    for (const char* expected : {"hb", "s1", "s2", "s3", "r1", "r2"}) EXPECT_EQ(readFrame(daemon), expected);
    EXPECT_EQ(spool->depth(), 0);
    EXPECT_EQ(client->buffer().count(), 0);
}

TEST_F(SocketClientTest, HalfFullRingIsNotHeldBackByTheSpool) {
    Listener listener(socketPath);
    auto spool = makeSpool();
    auto client = makeClient(spool);
    client->spill({text("s1")}, true);
    for (int i = 0; i < 10'000; ++i) client->buffer().push(text("r"));
    const int daemon = connect(*client, listener);
    std::thread reader([&] { readBytes(daemon, 10'000 * 5); });
    client->runCycle();
    reader.join();
    // The ring was at its limit, so replay stopped before the first chunk and the ring drained.
    EXPECT_EQ(client->buffer().count(), 0);
    EXPECT_GT(spool->depth(), 0);
}

TEST_F(SocketClientTest, LossAccounting) {
    // No spool: every kept frame is a failed one; empty frames vanish; oversize ones are counted apart.
    {
        CaptureSink sink;
        auto client = makeClient(nullptr);
        EXPECT_TRUE(sink.contains("OverflowSpool disabled — events the daemon cannot take will be dropped (counted)"));
        client->spill({text("a"), Frame{}, Frame(1'048'577, 'x'), text("b"), text("c")}, false);
        EXPECT_EQ(client->deliveryLoss(), (SocketClient::DeliveryLoss{0, 0, 3, 0}));
        EXPECT_EQ(client->oversizeDropped(), 1);
    }
    // A full spool: refused frames are lost unless they can go back into the ring.
    {
        fs::remove(dir / "spool.jsonl");
        auto client = makeClient(makeSpool(100));
        CaptureSink sink;
        client->spill({Frame(40, 'a'), Frame(40, 'b'), Frame(10, 'c')}, false);
        EXPECT_EQ(client->deliveryLoss(), (SocketClient::DeliveryLoss{0, 1, 0, 0}));
        EXPECT_TRUE(client->spillBlockedUntilDrain());
        EXPECT_TRUE(sink.contains("OverflowSpool full: 1 events stay in the ring until a drain frees room"));
        // Blocked: nothing is appended, and what goes back into the ring is not lost.
        client->spill({Frame(5, 'd')}, true);
        EXPECT_EQ(client->buffer().count(), 1);
        EXPECT_EQ(client->deliveryLoss(), (SocketClient::DeliveryLoss{0, 1, 0, 0}));
        // The ring is full: what it refuses is lost.
        for (int i = 0; i < 20'003; ++i) client->buffer().push(text("r"));
        client->spill({Frame(5, 'e'), Frame(5, 'f')}, true);
        EXPECT_EQ(client->deliveryLoss(), (SocketClient::DeliveryLoss{4, 3, 0, 0}));
    }
    // The spool path stops being a regular file: the spool is abandoned and its bytes counted.
    {
        fs::remove(dir / "spool.jsonl");
        auto spool = makeSpool();
        auto client = makeClient(spool);
        client->spill({Frame(16, 'a'), Frame(16, 'b')}, false);
        ASSERT_EQ(spool->depth(), 40);
        fs::remove(dir / "spool.jsonl");
        fs::create_symlink("/dev/null", dir / "spool.jsonl");
        CaptureSink sink;
        client->spill({Frame(8, 'c')}, false);
        EXPECT_TRUE(client->spoolUnusable());
        EXPECT_TRUE(sink.contains("OverflowSpool append: the spool path is no longer a regular file; running "
                                  "without a spool (40 undelivered bytes abandoned, counted as discarded)"));
        EXPECT_EQ(client->deliveryLoss(), (SocketClient::DeliveryLoss{0, 0, 1, 40}));
        client->spill({Frame(8, 'd')}, false);  // from now on, as without a spool
        EXPECT_EQ(client->deliveryLoss(), (SocketClient::DeliveryLoss{0, 0, 2, 40}));
        EXPECT_FALSE(client->drainSpool(1 << 20, 10'000));
    }
}

TEST_F(SocketClientTest, RingDropsAreReportedAndLoggedAtTheNextDrain) {
    Listener listener(socketPath);
    auto client = makeClient();
    for (int i = 0; i < 20'003; ++i) client->buffer().push(text("x"));
    EXPECT_EQ(client->deliveryLoss().ringDropped, 3);
    const int daemon = connect(*client, listener);
    std::thread reader([&] { readBytes(daemon, 20'000 * 5); });
    CaptureSink sink;
    client->drainBuffer();
    reader.join();
    EXPECT_EQ(sink.messages("buffer"), std::vector<std::string>{"Buffer drained: 20000 events, 3 dropped since the last drain"});
    EXPECT_EQ(client->deliveryLoss().ringDropped, 3);
}

// ---- inbound ----

TEST_F(SocketClientTest, InboundFramesReachTheRouterInOrder) {
    Listener listener(socketPath);
    auto client = makeClient();
    std::vector<std::string> routed;
    client->onControlFrame = [&](const Frame& f) { routed.push_back(str(f)); };
    const int daemon = connect(*client, listener);
    Bytes two = framed("{\"a\":1}");
    Bytes second = framed("{\"b\":2}");
    two.insert(two.end(), second.begin(), second.end());
    Bytes partial = framed("{\"c\":3}");
    two.insert(two.end(), partial.begin(), partial.begin() + 5);
    ASSERT_EQ(::send(daemon, two.data(), two.size(), 0), static_cast<ssize_t>(two.size()));
    ASSERT_TRUE(readBytes(daemon, 0).empty());
    // Wait until the bytes are readable on the client's side.
    for (int i = 0; i < 100 && routed.size() < 2; ++i) {
        EXPECT_TRUE(client->drainControlFrames());
        if (routed.size() < 2) std::this_thread::yield();
    }
    EXPECT_EQ(routed, (std::vector<std::string>{"{\"a\":1}", "{\"b\":2}"}));
    ASSERT_EQ(::send(daemon, partial.data() + 5, partial.size() - 5, 0), static_cast<ssize_t>(partial.size() - 5));
    for (int i = 0; i < 100 && routed.size() < 3; ++i) client->drainControlFrames();
    EXPECT_EQ(routed.back(), "{\"c\":3}");
}

TEST_F(SocketClientTest, BadInboundLengthClosesTheConnectionAndTheNextStartsClean) {
    for (std::uint32_t bad : {0u, 1'048'577u}) {
        SCOPED_TRACE(bad);
        Listener listener(socketPath);
        auto client = makeClient();
        std::vector<std::string> routed;
        int disconnects = 0;
        client->onControlFrame = [&](const Frame& f) { routed.push_back(str(f)); };
        client->onDisconnect = [&] { ++disconnects; };
        const int daemon = connect(*client, listener);
        Bytes good = framed("{\"ok\":1}");
        ::send(daemon, good.data(), good.size(), 0);
        for (int i = 0; i < 1000 && routed.empty(); ++i) client->drainControlFrames();
        // A good frame and a bad length word in one read: the good one is discarded with the error.
        Bytes bytes = framed("{\"lost\":1}");
        bytes.insert(bytes.end(), {static_cast<std::uint8_t>(bad >> 24), static_cast<std::uint8_t>(bad >> 16),
                                   static_cast<std::uint8_t>(bad >> 8), static_cast<std::uint8_t>(bad)});
        ::send(daemon, bytes.data(), bytes.size(), 0);
        CaptureSink sink;
        for (int i = 0; i < 1000 && client->isConnected(); ++i) client->runCycle();
        EXPECT_FALSE(client->isConnected());
        EXPECT_EQ(disconnects, 1);
        EXPECT_EQ(routed, std::vector<std::string>{"{\"ok\":1}"});
        const std::string word = bad == 0 ? "zero-length frame" : "oversize frame";
        EXPECT_TRUE(sink.contains("control frame protocol error: badFrame(\"" + word + "\")"));
        EXPECT_TRUE(sink.contains("Disconnected from Go daemon, buffering events"));
        EXPECT_TRUE(atEndOfStream(daemon));
        // The next connection starts with an empty reader.
        clock.advance(std::chrono::seconds(2));
        const int second = connect(*client, listener);
        Bytes next = framed("{\"next\":1}");
        ::send(second, next.data(), next.size(), 0);
        for (int i = 0; i < 1000 && routed.size() < 2; ++i) client->drainControlFrames();
        EXPECT_EQ(routed.back(), "{\"next\":1}");
    }
}

TEST_F(SocketClientTest, DaemonClosingIsSeenByTheCycle) {
    Listener listener(socketPath);
    auto client = makeClient();
    int disconnects = 0;
    client->onDisconnect = [&] { ++disconnects; };
    const int daemon = connect(*client, listener);
    EXPECT_EQ(client->runCycle(), SocketClient::kDrainInterval);
    ::shutdown(daemon, SHUT_WR);
    for (int i = 0; i < 1000 && client->isConnected(); ++i) client->runCycle();
    EXPECT_FALSE(client->isConnected());
    EXPECT_EQ(disconnects, 1);
}

// ---- a stop ----

TEST_F(SocketClientTest, AStopPutsWhatTheRingHoldsIntoTheSpoolOnTheSocketThread) {
    auto spool = makeSpool();
    auto client = makeClient(spool);
    for (int i = 0; i < 5; ++i) client->buffer().push(text("{\"n\":" + std::to_string(i) + "}"));
    EXPECT_FALSE(client->haltIfAsked());  // nothing asked: the loop goes on
    EXPECT_EQ(client->buffer().count(), 5);

    // The stopping thread asks (and here does not wait); the socket thread's next turn spools.
    EXPECT_FALSE(client->spoolRingAndHalt(0));
    EXPECT_TRUE(client->haltIfAsked());
    EXPECT_EQ(client->buffer().count(), 0);
    const std::int64_t depth = spool->depth();  // in bytes
    EXPECT_GT(depth, 0);
    EXPECT_TRUE(client->spoolRingAndHalt(0));
    client->buffer().push(text("{\"late\":1}"));
    EXPECT_TRUE(client->haltIfAsked());  // halted: nothing more is written
    EXPECT_EQ(spool->depth(), depth);

    // Replayed in order by the next process.
    auto chunk = spool->nextChunk(1 << 20);
    ASSERT_TRUE(chunk.ok());
    ASSERT_EQ(chunk.value().frames.size(), 5u);
    for (int i = 0; i < 5; ++i) {
        const auto& f = chunk.value().frames[static_cast<std::size_t>(i)];
        EXPECT_EQ(std::string(f.begin(), f.end()), "{\"n\":" + std::to_string(i) + "}");
    }
}
