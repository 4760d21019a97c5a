#include "NESocketClient.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>

#include "support/Fixtures.hpp"
#include "velko/test/TempDir.hpp"
#include "support/TestPeers.hpp"
#include "velko/platform/Json.hpp"

using namespace velko::network;
using velko::network::test::FrameDaemon;
using velko::platform::clock::ManualClock;
using velko::platform::log::CaptureSink;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {
class NESocketClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir = tempDir.str();
        options.socketPathFile = dir + "/es-socket-path";
        options.secretFile = dir + "/es-auth-secret";
        options.defaultSocketPath = dir + "/default.sock";
        options.requiredPeerUid = ::getuid();
        options.clock = &clock;
        sockPath = dir + "/d.sock";
        write(options.socketPathFile, sockPath + "\n");
    }
    static void write(const std::string& p, const std::string& s) { std::ofstream(p, std::ios::binary) << s; }

    velko::test::TempDir tempDir{"velko-ne-test"};
    std::string dir, sockPath;
    ManualClock clock;
    NESocketClient::Options options;
};
}  // namespace

TEST_F(NESocketClientTest, AuthFrameIsTheTwoMemberObjectThenRecordsFollowWhole) {
    write(options.secretFile, "  s3\"cr\\et/x\n");
    FrameDaemon daemon(sockPath);
    NESocketClient client(options);
    EXPECT_TRUE(client.sendRaw(R"({"type":"ne_flow"})"));
    EXPECT_TRUE(client.sendRaw(R"({"n":2})"));
    auto frames = daemon.waitFrames(3);
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[0], R"({"type":"auth","secret":"s3\"cr\\et/x"})");
    auto parsed = velko::platform::json::parseOrdered(frames[0]);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->begin().key(), "type");
    EXPECT_EQ((*parsed)["secret"], "s3\"cr\\et/x");
    EXPECT_EQ(frames[1], R"({"type":"ne_flow"})");
    EXPECT_EQ(frames[2], R"({"n":2})");
}

TEST_F(NESocketClientTest, NoSecretMeansNoAuthFrameAndSendsStillSucceed) {
    for (const char* secret : std::initializer_list<const char*>{"", " \n\t", nullptr}) {
        fs::remove(options.secretFile);
        if (secret) write(options.secretFile, secret);
        FrameDaemon daemon(sockPath);
        NESocketClient client(options);
        EXPECT_TRUE(client.sendRaw("{}"));
        auto frames = daemon.waitFrames(1);
        ASSERT_EQ(frames.size(), 1u);
        EXPECT_EQ(frames[0], "{}");
    }
}

TEST_F(NESocketClientTest, MissingSocketFailsAtOnceAndRetriesAtMostEveryTwoSeconds) {
    CaptureSink sink;
    NESocketClient client(options);
    const std::string line = "Socket file not found at " + sockPath + " \u2014 daemon not running?";
    EXPECT_FALSE(client.sendRaw("{}"));
    EXPECT_FALSE(client.sendRaw("{}"));
    clock.advance(1900ms);
    EXPECT_FALSE(client.sendRaw("{}"));
    auto count = [&] {
        auto m = sink.messages("socket");
        return std::count(m.begin(), m.end(), line);
    };
    EXPECT_EQ(count(), 1);
    clock.advance(200ms);
    EXPECT_FALSE(client.sendRaw("{}"));
    EXPECT_EQ(count(), 2);

    FrameDaemon daemon(sockPath);
    EXPECT_FALSE(client.sendRaw("{}"));  // still inside the 2 s since the last attempt
    clock.advance(2s);
    EXPECT_TRUE(client.sendRaw("{}"));
}

TEST_F(NESocketClientTest, PathFileChangesTakeEffectAtTheNextAttemptAndDefaultsApply) {
    CaptureSink sink;
    fs::remove(options.socketPathFile);
    {
        NESocketClient client(options);
        EXPECT_EQ(client.socketPath(), options.defaultSocketPath);
    }
    write(options.socketPathFile, sockPath);
    NESocketClient client(options);
    EXPECT_EQ(client.socketPath(), sockPath);
    std::string other = dir + "/other.sock";
    FrameDaemon daemon(other);
    write(options.socketPathFile, other + "\n");
    EXPECT_TRUE(client.sendRaw("{}"));
    EXPECT_TRUE(sink.contains("Socket path updated: " + sockPath + " \u2192 " + other));
    // Deleting the file keeps the last known path.
    fs::remove(options.socketPathFile);
    EXPECT_EQ(client.socketPath(), other);
}

TEST_F(NESocketClientTest, PeerOfAnotherUserNeverReceivesTheSecret) {
    write(options.secretFile, "topsecret");
    options.requiredPeerUid = ::getuid() + 4242;
    FrameDaemon daemon(sockPath);
    CaptureSink sink;
    NESocketClient client(options);
    EXPECT_FALSE(client.sendRaw("{}"));
    ASSERT_TRUE(daemon.waitConnections(1));
    EXPECT_FALSE(client.isConnected());
    EXPECT_TRUE(daemon.frames().empty());
    bool logged = false;
    for (auto& m : sink.messages("socket")) logged |= m.find("without the secret") != std::string::npos;
    EXPECT_TRUE(logged);
}

TEST_F(NESocketClientTest, PathLongerThanTheAddressIsRefusedNotCut) {
    std::string longDir = dir + "/" + std::string(120, 'd');
    fs::create_directories(longDir);
    std::string longPath = longDir + "/s.sock";
    ASSERT_GT(longPath.size(), NESocketClient::kMaxPathBytes);
    // A socket exists at the cut name: connecting there would reach the wrong peer.
    std::string cut = longPath.substr(0, NESocketClient::kMaxPathBytes);
    FrameDaemon decoy(cut);
    std::ofstream(longPath) << "";  // the configured file exists
    write(options.socketPathFile, longPath);
    CaptureSink sink;
    NESocketClient client(options);
    EXPECT_FALSE(client.sendRaw("{}"));
    EXPECT_EQ(decoy.connections(), 0);
    bool logged = false;
    for (auto& m : sink.messages("socket")) logged |= m.rfind("Socket path refused:", 0) == 0;
    EXPECT_TRUE(logged);
}

TEST_F(NESocketClientTest, StalledDaemonCostsOneBoundedWriteThenTheConnectionIsDropped) {
    FrameDaemon daemon(sockPath, /*reading=*/false);
    CaptureSink sink;
    NESocketClient client(options);
    const std::string big(256 * 1024, 'x');
    int failures = 0;
    for (int i = 0; i < 64 && failures == 0; ++i) failures += client.sendRaw(big) ? 0 : 1;
    EXPECT_EQ(failures, 1);
    EXPECT_FALSE(client.isConnected());
    EXPECT_TRUE(sink.contains("Disconnected from daemon \u2014 will retry on next send"));
    EXPECT_FALSE(client.sendRaw("{}"));  // throttled
    clock.advance(2s);
    daemon.setReading(true);
    EXPECT_TRUE(client.sendRaw("{\"after\":1}"));
    EXPECT_TRUE(daemon.waitConnections(2));
}

// What the client promises under contention, however slow the machine: frames never interleave,
// and each one is either delivered whole or reported as not sent. A write that misses its
// deadline drops the connection; the sender then moves the clock past the retry throttle.
TEST_F(NESocketClientTest, ConcurrentSendersNeverInterleaveFrames) {
    FrameDaemon daemon(sockPath);
    NESocketClient client(options);
    constexpr int kThreads = 8, kEach = 200;
    std::vector<std::vector<bool>> sent(kThreads, std::vector<bool>(kEach, false));
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                std::string body(static_cast<std::size_t>(100 + (i * 37) % 3000), static_cast<char>('a' + t));
                sent[t][i] = client.sendRaw("{\"t\":" + std::to_string(t) + ",\"i\":" + std::to_string(i) +
                                            ",\"b\":\"" + body + "\"}");
                if (!sent[t][i]) clock.advance(2s);
            }
        });
    }
    for (auto& th : threads) th.join();
    std::size_t sentCount = 0;
    for (const auto& row : sent) sentCount += static_cast<std::size_t>(std::count(row.begin(), row.end(), true));
    // The first frame on a fresh connection fits the empty socket buffer, so something is sent.
    ASSERT_GT(sentCount, 0u);

    auto frames = daemon.waitFrames(sentCount);
    std::vector<std::vector<int>> received(kThreads, std::vector<int>(kEach, 0));
    for (const auto& f : frames) {
        auto j = velko::platform::json::parse(f);
        ASSERT_TRUE(j) << "interleaved or cut frame: " << f.substr(0, 40);
        const int t = (*j)["t"].get<int>(), i = (*j)["i"].get<int>();
        ASSERT_TRUE(t >= 0 && t < kThreads && i >= 0 && i < kEach) << f.substr(0, 40);
        const std::string b = (*j)["b"];
        EXPECT_EQ(b, std::string(static_cast<std::size_t>(100 + (i * 37) % 3000), static_cast<char>('a' + t)));
        ++received[t][i];
    }
    for (int t = 0; t < kThreads; ++t) {
        for (int i = 0; i < kEach; ++i) {
            EXPECT_EQ(received[t][i], sent[t][i] ? 1 : 0) << "thread " << t << " frame " << i;
        }
    }
}

TEST_F(NESocketClientTest, APeerThatGoesAwayFailsTheSendWithoutASignal) {
    auto daemon = std::make_unique<FrameDaemon>(sockPath);
    NESocketClient client(options);
    EXPECT_TRUE(client.sendRaw("{}"));
    daemon->waitFrames(1);
    daemon.reset();
    bool failed = false;
    for (int i = 0; i < 50 && !failed; ++i) failed = !client.sendRaw(std::string(4096, 'y'));
    EXPECT_TRUE(failed);
    EXPECT_FALSE(client.isConnected());
}
