// The transparent proxy's redirect on the real kernel, inside a network namespace of the test's own
// (loopback with two extra addresses standing for remote hosts, an `openssl s_server` behind
// them), the opener join on a cgroup of the test's own, and real `curl` clients in that cgroup.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <poll.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ClientHello.hpp"
#include "KernelTestSupport.hpp"
#include "OpenerJoin.hpp"
#include "OwnedNftTable.hpp"
#include "RedirectProxy.hpp"
#include "velko/test/Shell.hpp"
#include "velko/test/TempDir.hpp"

namespace ne = velko::platform::ne;
namespace lx = velko::platform::ne::linuxnet;
namespace kernelnet = velko::test::kernelnet;
using kernelnet::within;
using velko::test::commandOutput;

namespace {

std::vector<std::uint8_t> readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// --- The ClientHello's server name, from real clients' ClientHellos ----------------------------

TEST(ClientHelloServerName, RealClientHellos) {
    const char* src = std::getenv("VELKO_SOURCE_DIR");
    ASSERT_NE(src, nullptr);
    const std::string dir =
        std::string(src) + "/extensions/endpoint-security/Tests/VelkoNetworkExtensionTests/fixtures/";
    const struct {
        const char* file;
        std::optional<std::string> name;
    } cases[] = {
        {"curl_sni.bin", "api.mistral.ai"},
        {"openssl_tls12_sni.bin", "api.openai.com"},
        {"openssl_tls13_sni.bin", "api.anthropic.com"},
        {"python_sni.bin", "generativelanguage.googleapis.com"},
        {"openssl_tls12_nosni.bin", std::nullopt},
        {"openssl_tls13_nosni.bin", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto bytes = readFile(dir + c.file);
        ASSERT_GT(bytes.size(), 44u) << c.file;
        EXPECT_EQ(lx::clientHelloServerName(bytes), c.name) << c.file;
        const auto whole = lx::scanClientHello(bytes, 32768);
        EXPECT_EQ(whole.state, lx::HelloState::complete) << c.file;
        EXPECT_EQ(whole.end, bytes.size()) << c.file;
        // Every cut of the record either still names the host or names nothing; none reads past it.
        for (std::size_t cut = 0; cut < bytes.size(); ++cut) {
            auto name = lx::clientHelloServerName(std::span(bytes.data(), cut));
            if (name) {
                EXPECT_EQ(name, c.name) << c.file << " cut at " << cut;
            }
        }
    }
}

TEST(ClientHelloServerName, NotAHandshake) {
    const std::vector<std::uint8_t> http{'G', 'E', 'T', ' ', '/'};
    EXPECT_EQ(lx::scanClientHello(http, 4096).state, lx::HelloState::notHandshake);
    EXPECT_EQ(lx::scanClientHello(std::vector<std::uint8_t>{}, 4096).state, lx::HelloState::incomplete);
    EXPECT_EQ(lx::scanClientHello(std::vector<std::uint8_t>{22}, 4096).state, lx::HelloState::incomplete);
    EXPECT_EQ(lx::scanClientHello(std::vector<std::uint8_t>{22, 2}, 4096).state, lx::HelloState::notHandshake);
    // A handshake record that does not begin a ClientHello (a ServerHello).
    EXPECT_EQ(lx::scanClientHello(std::vector<std::uint8_t>{22, 3, 1, 0, 4, 2, 0, 0, 0}, 4096).state,
              lx::HelloState::notHandshake);
    // A record longer than the bound cannot be read whole.
    EXPECT_EQ(lx::scanClientHello(std::vector<std::uint8_t>{22, 3, 1, 0x40, 0x00}, 4096).state,
              lx::HelloState::tooLarge);
}

// The ClientHello's handshake message cut into records of `size` bytes each.
std::vector<std::uint8_t> inRecords(const std::vector<std::uint8_t>& oneRecord, std::size_t size) {
    std::vector<std::uint8_t> out;
    const std::vector<std::uint8_t> message(oneRecord.begin() + 5, oneRecord.end());
    for (std::size_t at = 0; at < message.size(); at += size) {
        const std::size_t n = std::min(size, message.size() - at);
        out.insert(out.end(), {22, 3, 1, static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)});
        out.insert(out.end(), message.begin() + static_cast<std::ptrdiff_t>(at),
                   message.begin() + static_cast<std::ptrdiff_t>(at + n));
    }
    return out;
}

TEST(ClientHelloServerName, HandshakeSplitOverRecordsIsPutTogether) {
    const char* src = std::getenv("VELKO_SOURCE_DIR");
    ASSERT_NE(src, nullptr);
    const auto hello = readFile(std::string(src) +
                                "/extensions/endpoint-security/Tests/VelkoNetworkExtensionTests/fixtures/curl_sni.bin");
    ASSERT_GT(hello.size(), 100u);
    for (std::size_t size : {1u, 7u, 64u, 100u, 511u}) {
        const auto split = inRecords(hello, size);
        EXPECT_EQ(lx::clientHelloServerName(split), std::optional<std::string>("api.mistral.ai")) << size;
        const auto scan = lx::scanClientHello(split, 65536);
        EXPECT_EQ(scan.state, lx::HelloState::complete) << size;
        EXPECT_EQ(scan.end, split.size()) << size;
        // Every cut short of the end still needs more; never complete, never read past.
        for (std::size_t cut = 0; cut + 1 < split.size(); cut += 13) {
            EXPECT_EQ(lx::scanClientHello(std::span(split.data(), cut), 65536).state, lx::HelloState::incomplete)
                << size << " cut at " << cut;
        }
        // More records than the bound allows.
        EXPECT_EQ(lx::scanClientHello(split, split.size() - 1).state, lx::HelloState::tooLarge) << size;
    }
    // Application data in the middle of the handshake ends it.
    auto broken = inRecords(hello, 64);
    broken[64 + 5] = 23;
    EXPECT_EQ(lx::scanClientHello(broken, 65536).state, lx::HelloState::notHandshake);
}

TEST(ClientHelloServerName, NamesAreCheckedAsTheServerNamePeekChecksThem) {
    const struct {
        std::string name;
        bool valid;
    } cases[] = {
        {"api.anthropic.com", true},
        {"api.anthropic.com.", true},
        {"API.Anthropic.COM", true},
        {"a..b", false},
        {"-a.b", false},
        {"a-.b", false},
        {"a_b.com", false},
        {"", false},
        {".", false},
        {std::string(63, 'a') + ".com", true},
        {std::string(64, 'a') + ".com", false},
        {std::string(253, 'a'), false},
        {"api.anthropic.com..", false},
    };
    for (const auto& c : cases) EXPECT_EQ(lx::isValidHostname(c.name), c.valid) << c.name;
}

// --- On the kernel ------------------------------------------------------------------------------

constexpr const char* kClaimed = "10.77.0.2";    // a claimed host's address
constexpr const char* kUnclaimed = "10.77.0.3";  // any other host's
constexpr const char* kClaimed6 = "fd77::2";     // the claimed host's IPv6 address
constexpr const char* kHost = "api.anthropic.com";

// What the provider was offered.
struct Offered {
    std::optional<std::string> hostname;
    ne::HostEndpoint endpoint;
    std::optional<ne::Bytes> token;
};

class RecordingProvider : public ne::TransparentProxyProvider {
public:
    void startProxy(ne::Completion completion) override { completion(std::nullopt); }
    void stopProxy(ne::StopReason, std::function<void()> completion) override { completion(); }
    bool handleNewFlow(const std::shared_ptr<ne::AppProxyFlow>& flow) override {
        std::lock_guard<std::mutex> g(mutex);
        offered.push_back(Offered{flow->remoteHostname, *flow->remoteEndpoint, flow->sourceAppAuditToken});
        return false;  // left to the system: passed on to its destination
    }
    std::vector<Offered> seen() {
        std::lock_guard<std::mutex> g(mutex);
        return offered;
    }
    std::mutex mutex;
    std::vector<Offered> offered;
};

ne::TransparentProxyNetworkSettings claimedSettings() {
    ne::TransparentProxyNetworkSettings s;
    s.tunnelRemoteAddress = "127.0.0.1";
    s.includedNetworkRules.push_back(
        ne::NetworkRule{kHost, "443", 0, false, ne::NetworkRule::Protocol::tcp, ne::NetworkRule::Direction::outbound});
    return s;
}

bool tableExists(const std::string& name) {
    return commandOutput("nft list tables 2>/dev/null").find("inet " + name) != std::string::npos;
}

class RedirectOnKernel : public ::testing::Test {
protected:
    // The whole test process moves into a network namespace of its own, before any thread starts.
    static void SetUpTestSuite() {
        skip_ = kernelnet::enterAddressedNetworkNamespace();
        if (!skip_.empty()) return;
        dir_ = new velko::test::TempDir();
        const std::string d = dir_->path().string();
        if (std::system(("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 -subj "
                         "/CN=test -keyout " +
                         d + "/key.pem -out " + d + "/cert.pem 2>/dev/null")
                            .c_str()) != 0) {
            skip_ = "openssl could not make a certificate";
            return;
        }
        server_ = ::fork();
        if (server_ == 0) {
            ::setpgid(0, 0);
            ::execlp("openssl", "openssl", "s_server", "-quiet", "-www", "-accept", "443", "-cert",
                     (d + "/cert.pem").c_str(), "-key", (d + "/key.pem").c_str(), nullptr);
            ::_exit(127);
        }
        const bool up = within(std::chrono::seconds(10), [] {
            return commandOutput("ss -Hltn 'sport = :443'").find("443") != std::string::npos;
        });
        if (!up) skip_ = "openssl s_server did not start";
        if (const std::string why = kernelnet::makeTestCgroup("velko-proxytest", cgroup_); !why.empty()) skip_ = why;
    }
    static void TearDownTestSuite() {
        if (server_ > 0) {
            ::kill(server_, SIGKILL);
            ::waitpid(server_, nullptr, 0);
        }
        if (!cgroup_.empty()) ::rmdir(cgroup_.c_str());
        delete dir_;
    }
    void SetUp() override {
        if (!skip_.empty()) GTEST_SKIP() << skip_;
    }

    // curl from a process in the test's cgroup; its pid and what it printed (the HTTP status).
    static std::pair<pid_t, std::string> curl(const std::string& address) {
        const std::string cmd = "sh -c 'echo $$; echo $$ > " + cgroup_ +
                                "/cgroup.procs && exec curl -sk --max-time 10 "
                                "--resolve " +
                                std::string(kHost) + ":443:" + address + " https://" + kHost +
                                "/ -o /dev/null -w \"%{http_code}\"'";
        const std::string out = commandOutput(cmd);
        const auto nl = out.find('\n');
        if (nl == std::string::npos) return {0, out};
        return {static_cast<pid_t>(std::stol(out.substr(0, nl))), out.substr(nl + 1)};
    }

    lx::RedirectProxyOptions options(const std::string& table) {
        lx::RedirectProxyOptions o;
        o.tableName = table;
        o.cgroupPath = cgroup_;
        o.resolve = [](const std::string& host) {
            std::vector<sockaddr_storage> out;
            if (host != kHost) return out;
            sockaddr_storage s{};
            auto& v4 = reinterpret_cast<sockaddr_in&>(s);
            v4.sin_family = AF_INET;
            ::inet_pton(AF_INET, kClaimed, &v4.sin_addr);
            out.push_back(s);
            sockaddr_storage s6{};
            auto& v6 = reinterpret_cast<sockaddr_in6&>(s6);
            v6.sin6_family = AF_INET6;
            ::inet_pton(AF_INET6, kClaimed6, &v6.sin6_addr);
            out.push_back(s6);
            return out;
        };
        return o;
    }

    static inline std::string skip_;
    static inline velko::test::TempDir* dir_ = nullptr;
    static inline pid_t server_ = -1;
    static inline std::string cgroup_;
};

TEST_F(RedirectOnKernel, ClaimedFlowReachesProviderWithOpenerAndNameThenItsDestination) {
    auto provider = std::make_shared<RecordingProvider>();
    provider->setTunnelNetworkSettings(claimedSettings(), nullptr);
    std::string error;
    auto proxy = lx::RedirectProxy::create(provider, options("velko_t_claimed"), &error);
    ASSERT_TRUE(proxy) << error;
    ASSERT_EQ(proxy->apply(claimedSettings()), std::nullopt);
    ASSERT_TRUE(within(std::chrono::seconds(5), [&] { return !proxy->claimedAddresses().empty(); }));
    EXPECT_EQ(proxy->claimedAddresses(), (std::vector<std::string>{kClaimed, kClaimed6}));
    ASSERT_TRUE(proxy->joinAttached());

    // Claimed: offered with the server name, the original destination and curl's own pid; passed
    // on by the provider, so it reaches the server through this process.
    auto [pid, status] = curl(kClaimed);
    EXPECT_EQ(status, "200");
    auto seen = provider->seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].hostname, std::optional<std::string>(kHost));
    EXPECT_EQ(seen[0].endpoint, (ne::HostEndpoint{kClaimed, "443"}));
    ASSERT_TRUE(seen[0].token);
    std::uint32_t words[8];
    std::memcpy(words, seen[0].token->data(), sizeof words);
    EXPECT_EQ(static_cast<pid_t>(words[5]), pid);
    EXPECT_NE(words[7], 0u);

    // IPv6 as IPv4.
    auto [pid6, status6] = curl(kClaimed6);
    EXPECT_EQ(status6, "200");
    seen = provider->seen();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].hostname, std::optional<std::string>(kHost));
    EXPECT_EQ(seen[1].endpoint, (ne::HostEndpoint{kClaimed6, "443"}));
    ASSERT_TRUE(seen[1].token);
    std::memcpy(words, seen[1].token->data(), sizeof words);
    EXPECT_EQ(static_cast<pid_t>(words[5]), pid6);

    // Any other address never reaches the proxy.
    EXPECT_EQ(curl(kUnclaimed).second, "200");
    EXPECT_EQ(provider->seen().size(), 2u);

    // Stopped: the table is gone and the claimed address is reached directly.
    proxy->stop();
    EXPECT_FALSE(tableExists("velko_t_claimed"));
    EXPECT_EQ(curl(kClaimed).second, "200");
    EXPECT_EQ(curl(kClaimed6).second, "200");
    EXPECT_EQ(provider->seen().size(), 2u);
}

std::size_t threadsNow() {
    return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                                                  std::filesystem::directory_iterator()));
}

// Connections that send no hello wait for it side by side: none holds up a flow that sends its
// hello, none has a thread of its own, and each is offered once its deadline has passed, unnamed.
TEST_F(RedirectOnKernel, SilentConnectionsWaitForTheirHellosSideBySide) {
    auto provider = std::make_shared<RecordingProvider>();
    provider->setTunnelNetworkSettings(claimedSettings(), nullptr);
    auto o = options("velko_t_silent");
    o.helloDeadline = std::chrono::seconds(3);
    std::string error;
    auto proxy = lx::RedirectProxy::create(provider, o, &error);
    ASSERT_TRUE(proxy) << error;
    ASSERT_EQ(proxy->apply(claimedSettings()), std::nullopt);
    ASSERT_TRUE(within(std::chrono::seconds(5), [&] { return !proxy->claimedAddresses().empty(); }));
    const std::size_t threadsBefore = threadsNow();

    constexpr int kSilent = 200;
    std::vector<int> silent;
    for (int i = 0; i < kSilent; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(443);
        ::inet_pton(AF_INET, kClaimed, &to.sin_addr);
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0) << std::strerror(errno);
        silent.push_back(fd);
    }
    ASSERT_TRUE(within(std::chrono::seconds(2), [&] { return proxy->counts().carried == kSilent; }))
        << proxy->counts().carried << " of " << kSilent << " taken in";
    EXPECT_LE(threadsNow(), threadsBefore + 2) << "threads grew with " << kSilent << " hellos waited for";

    // A flow that sends its hello is offered with its name and reaches its server meanwhile.
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(curl(kClaimed).second, "200");
    EXPECT_LT(std::chrono::steady_clock::now() - started, o.helloDeadline) << "the curl waited on the silent ones";
    auto seen = provider->seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].hostname, std::optional<std::string>(kHost));

    // Past their deadline each silent one is offered without a name, then passed on.
    ASSERT_TRUE(within(std::chrono::seconds(10), [&] { return provider->seen().size() == 1u + kSilent; }))
        << provider->seen().size() - 1 << " of " << kSilent << " offered";
    seen = provider->seen();
    EXPECT_TRUE(std::all_of(seen.begin() + 1, seen.end(), [](const Offered& f) { return !f.hostname; }));
    EXPECT_LE(threadsNow(), threadsBefore + 2) << "threads grew with " << kSilent << " flows passed on";
    for (int fd : silent) ::close(fd);
    EXPECT_TRUE(within(std::chrono::seconds(10), [&] { return proxy->counts().carried == 0; }))
        << proxy->counts().carried << " still carried once all closed";
}

TEST_F(RedirectOnKernel, ConnectionToTheListenerItselfIsClosedNotPassedOn) {
    auto provider = std::make_shared<RecordingProvider>();
    std::string error;
    auto proxy = lx::RedirectProxy::create(provider, options("velko_t_direct"), &error);
    ASSERT_TRUE(proxy) << error;
    ASSERT_EQ(proxy->apply(claimedSettings()), std::nullopt);
    // The listener's port, from the table's redirect rule.
    const std::string table = commandOutput("nft list table inet velko_t_direct");
    // (The port through the set of the proxy's liveness; each connection labelled as redirected.)
    const std::string rule = "ip daddr @claimed4 tcp dport @alive ct label set 127 redirect to :";
    const auto at = table.find(rule);
    ASSERT_NE(at, std::string::npos) << table;
    const int port = std::stoi(table.substr(at + rule.size()));
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    timeval limit{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    char b;
    EXPECT_EQ(::recv(fd, &b, 1, 0), 0);  // closed at once (an end, not a time-out): never passed on
    ::close(fd);
    EXPECT_TRUE(provider->seen().empty());
}

TEST_F(RedirectOnKernel, ProviderGoneFlowsStillPassOn) {
    auto provider = std::make_shared<RecordingProvider>();
    std::string error;
    auto proxy = lx::RedirectProxy::create(provider, options("velko_t_gone"), &error);
    ASSERT_TRUE(proxy) << error;
    ASSERT_EQ(proxy->apply(claimedSettings()), std::nullopt);
    ASSERT_TRUE(within(std::chrono::seconds(5), [&] { return !proxy->claimedAddresses().empty(); }));
    provider.reset();
    EXPECT_EQ(curl(kClaimed).second, "200");
}

TEST_F(RedirectOnKernel, StopWaitsForNoNameServer) {
    // A name server that does not answer until the test lets it.
    auto gate = std::make_shared<std::promise<void>>();
    std::shared_future<void> released = gate->get_future().share();
    auto provider = std::make_shared<RecordingProvider>();
    auto o = options("velko_t_slowdns");
    o.resolve = [released](const std::string&) {
        released.wait();
        return std::vector<sockaddr_storage>{};
    };
    std::string error;
    auto proxy = lx::RedirectProxy::create(provider, o, &error);
    ASSERT_TRUE(proxy) << error;
    ASSERT_EQ(proxy->apply(claimedSettings()), std::nullopt);
    ASSERT_TRUE(tableExists("velko_t_slowdns"));
    auto stopped = std::async(std::launch::async, [&] { proxy->stop(); });
    const bool done = stopped.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    gate->set_value();
    EXPECT_TRUE(done) << "the stop waited for the name server";
    stopped.wait();
    EXPECT_FALSE(tableExists("velko_t_slowdns"));
}

// A proxy that stops saying it lives has every process's new connections go their own way once its
// liveness time has passed, counted; saying it lives again brings the redirect back.
TEST_F(RedirectOnKernel, TheRedirectLapsesWhileTheProxyIsNotHeardFrom) {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof at;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    ASSERT_EQ(::listen(listener, 16), 0);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&at), &len), 0);
    lx::RedirectSpec spec;
    spec.tableName = "velko_t_alive";
    spec.listenPort4 = ntohs(at.sin_port);
    spec.exemptMark = 0x1;
    spec.liveFor = std::chrono::milliseconds(300);
    std::string error;
    auto table = lx::OwnedNftTable::create(spec, &error);
    ASSERT_TRUE(table) << error;
    in_addr claimed{};
    ::inet_pton(AF_INET, kClaimed, &claimed);
    ASSERT_TRUE(table->setAddresses({claimed}, {}, &error)) << error;
    // Whether a connection to the claimed address reached the listener (redirected) or its server.
    auto redirected = [&] {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(443);
        to.sin_addr = claimed;
        const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
        pollfd p{listener, POLLIN, 0};
        const bool accepted = connected && ::poll(&p, 1, 1000) == 1;
        if (accepted) ::close(::accept(listener, nullptr, nullptr));
        ::close(fd);
        return accepted;
    };
    EXPECT_TRUE(redirected());
    EXPECT_EQ(table->unheardCount(), 0u);
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    EXPECT_FALSE(redirected());
    EXPECT_FALSE(redirected());
    EXPECT_EQ(table->unheardCount(), 2u);
    ASSERT_TRUE(table->alive(&error)) << error;
    EXPECT_TRUE(redirected());
    // Said again and again within the time, it holds (each time for the whole time again).
    for (int i = 0; i < 4; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        ASSERT_TRUE(table->alive(&error)) << error;
    }
    EXPECT_TRUE(redirected());
    EXPECT_EQ(table->unheardCount(), 2u);
    ::close(listener);
}

// Beyond a user's share of connections open at once, the table lets new ones go their own way,
// counted, whatever cgroup their process is in; once some close, new ones are redirected again.
TEST_F(RedirectOnKernel, TheTableBoundsEachUsersOpenConnections) {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof at;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    ASSERT_EQ(::listen(listener, 16), 0);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&at), &len), 0);
    lx::RedirectSpec spec;
    spec.tableName = "velko_t_bound";
    spec.listenPort4 = ntohs(at.sin_port);
    spec.exemptMark = 0x1;
    std::string error;
    auto table = lx::OwnedNftTable::create(spec, &error);
    ASSERT_TRUE(table) << error;
    in_addr claimed{};
    ::inet_pton(AF_INET, kClaimed, &claimed);
    ASSERT_TRUE(table->setAddresses({claimed}, {}, &error)) << error;
    ASSERT_TRUE(table->setBounds(2, 8, &error)) << error;
    std::vector<int> held;
    auto open = [&] {  // true: it reached the listener (redirected)
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(443);
        to.sin_addr = claimed;
        const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
        pollfd p{listener, POLLIN, 0};
        const bool accepted = connected && ::poll(&p, 1, 1000) == 1;
        if (accepted) held.push_back(::accept(listener, nullptr, nullptr));
        held.push_back(fd);
        return accepted;
    };
    EXPECT_TRUE(open());
    EXPECT_TRUE(open());
    EXPECT_FALSE(open());  // the third of this user's: past the redirect
    EXPECT_EQ(table->pastBoundCount(), 1u);
    for (int fd : held) ::close(fd);
    held.clear();
    EXPECT_TRUE(within(std::chrono::seconds(5), [&] {
        const bool redirected = open();
        for (int fd : held) ::close(fd);
        held.clear();
        return redirected;
    }));
    ::close(listener);
}

// A child process of the test's, killed and reaped when the test ends however it ends.
struct ChildProcess {
    pid_t pid = -1;
    int toChild = -1;    // the test's end of the pipe the child reads
    int fromChild = -1;  // the test's end of the pipe the child writes
    ChildProcess() = default;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess() {
        if (pid > 0) ::kill(pid, SIGKILL);
        reap();
    }
    void reap() {
        if (toChild >= 0) ::close(toChild);
        if (fromChild >= 0) ::close(fromChild);
        toChild = fromChild = -1;
        if (pid > 0) ::waitpid(pid, nullptr, 0);
        pid = -1;
    }
    // Forks a child that runs `body(in, out)` (only system calls: the test's threads are not in it).
    template <typename F>
    bool start(F body) {
        int down[2], up[2];
        if (::pipe2(down, O_CLOEXEC) != 0) return false;
        if (::pipe2(up, O_CLOEXEC) != 0) {
            ::close(down[0]);
            ::close(down[1]);
            return false;
        }
        pid = ::fork();
        if (pid == 0) {
            ::close(down[1]);
            ::close(up[0]);
            body(down[0], up[1]);
            ::_exit(0);
        }
        ::close(down[0]);
        ::close(up[1]);
        toChild = down[1];
        fromChild = up[0];
        return pid > 0;
    }
    bool send(const void* bytes, std::size_t n) const { return ::write(toChild, bytes, n) == static_cast<ssize_t>(n); }
    bool receive(void* bytes, std::size_t n) const { return ::read(fromChild, bytes, n) == static_cast<ssize_t>(n); }
};

// In a child: moves it into the cgroup, true when it is.
bool joinCgroup(const char* procs) {
    const int fd = ::open(procs, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = ::write(fd, "0", 1) == 1;
    ::close(fd);
    return ok;
}

// In a child: a TCP connection from `from` to `to`, an error closing it at once (a reset).
int connectFrom(const sockaddr_in& from, const sockaddr_in& to) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    const linger abort{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&from), sizeof from) != 0 ||
        ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A process of the watched cgroup in a network namespace of its own can give its loopback the
// claimed address and make a connection with the very addresses and ports of one that waits at the
// proxy's listener: the join neither records nor counts it, so the waiting one is still joined to
// its own opener, whether the other is open when it is taken or closed before.
TEST_F(RedirectOnKernel, AnotherNamespacesConnectionWithTheSameAddressesIsNeitherJoinedNorCounted) {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof at;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    ASSERT_EQ(::listen(listener, 16), 0);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&at), &len), 0);
    lx::RedirectSpec spec;
    spec.tableName = "velko_t_netns";
    spec.listenPort4 = ntohs(at.sin_port);
    spec.exemptMark = 0x1;
    std::string error;
    auto table = lx::OwnedNftTable::create(spec, &error);
    ASSERT_TRUE(table) << error;
    in_addr claimed{};
    ::inet_pton(AF_INET, kClaimed, &claimed);
    ASSERT_TRUE(table->setAddresses({claimed}, {}, &error)) << error;
    auto join = lx::OpenerJoin::attach(cgroup_, 443, &error, spec.exemptMark);
    ASSERT_TRUE(join) << error;
    ASSERT_TRUE(join->add({claimed}, {}));
    const std::string procs = cgroup_ + "/cgroup.procs";
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(443);
    server.sin_addr = claimed;

    for (const bool otherClosesFirst : {false, true}) {
        SCOPED_TRACE(otherClosesFirst ? "the other closes before the take" : "the other is open at the take");
        // The real opener, in the proxy's namespace: its connection is redirected to the listener
        // and waits there. It says which source port it was given.
        ChildProcess real;
        ASSERT_TRUE(real.start([&](int in, int out) {
            std::uint16_t port = 0;
            sockaddr_in from{};
            from.sin_family = AF_INET;
            from.sin_addr = claimed;
            socklen_t n = sizeof from;
            const int fd = joinCgroup(procs.c_str()) ? connectFrom(from, server) : -1;
            if (fd >= 0 && ::getsockname(fd, reinterpret_cast<sockaddr*>(&from), &n) == 0) port = ntohs(from.sin_port);
            [[maybe_unused]] auto w = ::write(out, &port, sizeof port);
            char c;
            [[maybe_unused]] auto r = ::read(in, &c, 1);  // until the test ends it
        }));
        std::uint16_t port = 0;
        ASSERT_TRUE(real.receive(&port, sizeof port));
        ASSERT_NE(port, 0) << "the real opener's connection was not made";

        // The other, in a network namespace of its own with the claimed address on its loopback
        // and a server of its own there, connects from the same address and port to the same one.
        ChildProcess other;
        ASSERT_TRUE(other.start([&](int in, int out) {
            char c = joinCgroup(procs.c_str()) && ::unshare(CLONE_NEWNET) == 0 ? 'u' : 'n';
            if (::write(out, &c, 1) != 1 || c != 'u') return;
            std::uint16_t sourcePort = 0;
            if (::read(in, &sourcePort, sizeof sourcePort) != sizeof sourcePort) return;
            const int server4 = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in any{};
            any.sin_family = AF_INET;
            any.sin_port = htons(443);
            sockaddr_in from{};
            from.sin_family = AF_INET;
            from.sin_port = htons(sourcePort);
            from.sin_addr = claimed;
            int fd = -1;
            if (server4 >= 0 && ::bind(server4, reinterpret_cast<sockaddr*>(&any), sizeof any) == 0 &&
                ::listen(server4, 4) == 0)
                fd = connectFrom(from, server);
            c = fd >= 0 ? 'c' : 'n';
            if (::write(out, &c, 1) != 1 || fd < 0) return;
            if (::read(in, &c, 1) != 1) return;
            ::close(fd);  // with a reset: closed at once
            [[maybe_unused]] auto w = ::write(out, &c, 1);
            [[maybe_unused]] auto r = ::read(in, &c, 1);  // until the test ends it
        }));
        char c = 0;
        ASSERT_TRUE(other.receive(&c, 1));
        ASSERT_EQ(c, 'u') << "no network namespace for the other";
        ASSERT_EQ(std::system(("nsenter -t " + std::to_string(other.pid) +
                               " -n sh -c 'ip link set lo up && ip addr add " + kClaimed + "/32 dev lo'")
                                  .c_str()),
                  0);
        ASSERT_TRUE(other.send(&port, sizeof port));
        ASSERT_TRUE(other.receive(&c, 1));
        ASSERT_EQ(c, 'c') << "the other's connection was not made";

        // Only the real one is recorded and counted; the other is not sent past either.
        EXPECT_EQ(join->heldCount(), 1u);
        EXPECT_EQ(join->openCount(), 1u);
        EXPECT_EQ(join->bypassedCount(), 0u);
        EXPECT_EQ(join->unjoinedCount(), 0u);
        if (otherClosesFirst) {
            ASSERT_TRUE(other.send("x", 1));
            ASSERT_TRUE(other.receive(&c, 1));
            EXPECT_EQ(join->heldCount(), 1u);
            EXPECT_EQ(join->openCount(), 1u);
        }

        // The listener takes the real one, as the proxy does: joined to the real opener.
        pollfd p{listener, POLLIN, 0};
        ASSERT_EQ(::poll(&p, 1, 5000), 1) << "the real opener's connection was not redirected";
        const int accepted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        ASSERT_GE(accepted, 0);
        sockaddr_storage peer{}, original{};
        socklen_t peerLen = sizeof peer, originalLen = sizeof(sockaddr_in);
        const bool addressed = ::getpeername(accepted, reinterpret_cast<sockaddr*>(&peer), &peerLen) == 0 &&
                               ::getsockopt(accepted, SOL_IP, 80 /* SO_ORIGINAL_DST */, &original, &originalLen) == 0;
        ::close(accepted);
        ASSERT_TRUE(addressed) << std::strerror(errno);
        EXPECT_EQ(ntohs(reinterpret_cast<const sockaddr_in&>(peer).sin_port), port);
        EXPECT_EQ(ntohs(reinterpret_cast<const sockaddr_in&>(original).sin_port), 443);
        const auto opener = join->take(peer, original);
        ASSERT_TRUE(opener) << "the real opener's entry is gone";
        EXPECT_EQ(opener->pid, real.pid);
        EXPECT_EQ(join->heldCount(), 0u);

        // Both gone: nothing of either is left counted.
        ASSERT_TRUE(real.send("x", 1));
        real.reap();
        other.reap();
        EXPECT_TRUE(within(std::chrono::seconds(5), [&] { return join->openCount() == 0; }))
            << join->openCount() << " still counted";
    }
    ::close(listener);
}

TEST_F(RedirectOnKernel, TableGoesWithItsProcessEvenWhenKilled) {
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        lx::RedirectSpec spec;
        spec.tableName = "velko_t_killed";
        spec.listenPort4 = 4999;
        spec.exemptMark = 0x1;
        auto table = lx::OwnedNftTable::create(spec, nullptr);
        const char c = table ? 'y' : 'n';
        [[maybe_unused]] auto w = ::write(ready[1], &c, 1);
        ::pause();
        ::_exit(0);
    }
    ::close(ready[1]);
    char c = 0;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ::close(ready[0]);
    ASSERT_EQ(c, 'y');
    EXPECT_TRUE(tableExists("velko_t_killed"));
    // Nobody but its owner may remove an owned table.
    EXPECT_NE(std::system("nft delete table inet velko_t_killed 2>/dev/null"), 0);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    EXPECT_TRUE(within(std::chrono::seconds(1), [] { return !tableExists("velko_t_killed"); }));
}

}  // namespace
