#include "TransparentProxyProvider.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <future>

#include "ContentFilterProvider.hpp"
#include "support/TestEnvironment.hpp"

using namespace velko::network;
using namespace velko::network::test;
namespace ne = velko::platform::ne;
using namespace std::chrono_literals;

namespace {
std::shared_ptr<TransparentProxyProvider> startedProxy(TestEnvironment& t) {
    auto p = std::make_shared<TransparentProxyProvider>(t.env);
    std::promise<std::optional<ne::Error>> started;
    auto f = started.get_future();
    p->startProxy([&](std::optional<ne::Error> e) { started.set_value(e); });
    EXPECT_EQ(f.wait_for(10s), std::future_status::ready);
    EXPECT_FALSE(f.get().has_value());
    return p;
}

struct TestFlow {
    int app = -1;
    std::shared_ptr<ne::SocketTCPFlow> flow;
    TestFlow(const std::string& host, const std::string& port, std::optional<std::pair<int, int>> token = std::pair{500, 5},
             bool nameKnown = true) {
        int sv[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        app = sv[1];
        flow = ne::SocketTCPFlow::create(sv[0]);
        flow->remoteEndpoint = ne::HostEndpoint{nameKnown ? host : "203.0.113.9", port};
        if (nameKnown) flow->remoteHostname = host;
        if (token) flow->sourceAppAuditToken = ne::makeAuditToken(token->first, token->second);
    }
    ~TestFlow() { ::close(app); }
};
}  // namespace

TEST(TransparentProxyProvider, ClaimsThirtyOneHostsOnPort443WithTheirClassifications) {
    auto rules = TransparentProxyProvider::buildNetworkRules();
    ASSERT_EQ(rules.size(), 31u);
    const char* expected[31] = {"anthropic/api", "openai/api", "openai/chat", "-", "gemini/api", "gemini/api",
                                "gemini/api", "gemini/api", "-", "-", "mistral/api", "cursor/api", "codeium/api",
                                "copilot/api", "copilot/api", "tabnine/api", "sourcegraph/api", "deepseek/api",
                                "groq/api", "together/api", "fireworks/api", "cohere/api", "xai/api", "bedrock/api",
                                "bedrock/api", "bedrock/api", "bedrock/api", "azure/api", "anthropic/chat", "-",
                                "openai/chat"};
    for (std::size_t i = 0; i < rules.size(); ++i) {
        const auto& r = rules[i];
        EXPECT_EQ(r.remotePort, "443");
        EXPECT_EQ(r.prefix, 0);
        EXPECT_FALSE(r.localNetwork);
        EXPECT_EQ(r.protocol, ne::NetworkRule::Protocol::tcp);
        EXPECT_EQ(r.direction, ne::NetworkRule::Direction::outbound);
        auto c = LLMHosts::classify(r.remoteHost);
        std::string got = c ? c->provider + (c->kind == LLMHosts::Kind::api ? "/api" : "/chat") : "-";
        EXPECT_EQ(got, expected[i]) << "row " << i + 1 << " " << r.remoteHost;
    }
}

TEST(TransparentProxyProvider, DaemonPidCacheRereadsEveryFiveSeconds) {
    TestEnvironment t(false);
    t.setDaemonPid(" 4242\n");
    EXPECT_EQ(TransparentProxyProvider::cachedDaemonPID(), 4242);
    t.setDaemonPid("77");
    EXPECT_EQ(TransparentProxyProvider::cachedDaemonPID(), 4242);
    t.clock.advance(5s);
    EXPECT_EQ(TransparentProxyProvider::cachedDaemonPID(), 77);
    for (const char* bad : {"", "abc", "12x", "99999999999"}) {
        t.setDaemonPid(bad);
        t.clock.advance(5s);
        EXPECT_EQ(TransparentProxyProvider::cachedDaemonPID(), 0) << bad;
    }
    t.setDaemonPid("+15");
    t.clock.advance(5s);
    EXPECT_EQ(TransparentProxyProvider::cachedDaemonPID(), 15);
}

TEST(TransparentProxyProvider, FlowsThatAreNeverTaken) {
    TestEnvironment t;
    t.setDaemonPid("900");
    RelayListener relay(RelayListener::Mode::echo);
    t.env.relay.daemonPort = relay.port();
    auto proxy = startedProxy(t);

    auto udp = std::make_shared<ne::AppProxyUDPFlow>();
    udp->remoteEndpoint = ne::HostEndpoint{"api.anthropic.com", "443"};
    EXPECT_FALSE(proxy->handleNewFlow(udp));

    TestFlow local("localhost", "443");
    EXPECT_FALSE(proxy->handleNewFlow(local.flow));
    TestFlow fromDaemon("api.anthropic.com", "443", std::pair{900, 1});
    EXPECT_FALSE(proxy->handleNewFlow(fromDaemon.flow));
    TestFlow nothing("cloudcode-pa.googleapis.com", "443");
    EXPECT_FALSE(proxy->handleNewFlow(nothing.flow));
    TestFlow otherPort("api.anthropic.com", "9999");
    EXPECT_FALSE(proxy->handleNewFlow(otherPort.flow));

    auto s = proxy->countersSnapshot();
    EXPECT_EQ(s.started, 5u);
    EXPECT_EQ(s.intercepted, 0u);
    EXPECT_EQ(s.observed, 0u);
    proxy->emitHeartbeatNow();
    EXPECT_TRUE(t.records("ne_flow", 1).empty());
}

TEST(TransparentProxyProvider, BrowserChatIsObservedUnlessANativeAIAppOpensIt) {
    TestEnvironment t;
    RelayListener relay(RelayListener::Mode::echo);
    t.env.relay.daemonPort = relay.port();
    t.env.processPath = [](pid_t pid) -> std::optional<std::string> {
        if (pid == 777) return "/Applications/Claude.app/Contents/MacOS/Claude";
        return "/usr/bin/firefox";
    };
    auto proxy = startedProxy(t);
    TestFlow browser("claude.ai", "443", std::pair{500, 3});
    EXPECT_FALSE(proxy->handleNewFlow(browser.flow));
    TestFlow app("claude.ai", "443", std::pair{777, 4});
    EXPECT_TRUE(proxy->handleNewFlow(app.flow));
    ::shutdown(app.app, SHUT_WR);

    auto conns = relay.waitConnections(1);
    ASSERT_EQ(conns.size(), 1u);
    EXPECT_EQ(conns[0].handshake, R"({"host":"claude.ai","pid":777,"pid_version":4,"port":443,"type":"relay"})");
    auto recs = t.records("ne_flow", 2);
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(recs[0]["kind"], "browser_chat");
    EXPECT_EQ(recs[0]["provider"], "anthropic");
    EXPECT_EQ(recs[0]["pid"], 500);
    EXPECT_EQ(recs[0]["pid_version"], 3);
    EXPECT_EQ(recs[1]["kind"], "api");
    EXPECT_EQ(recs[1]["pid"], 777);
    EXPECT_EQ(recs[0].size(), 14u);
    EXPECT_EQ(proxy->countersSnapshot().observed, 1u);
}

TEST(TransparentProxyProvider, InterceptedFlowIsRelayedAndCountedUntilItEnds) {
    TestEnvironment t;
    RelayListener relay(RelayListener::Mode::answerAfterClientEnd, "HTTP/1.1 200 OK\r\n\r\nhello");
    t.env.relay.daemonPort = relay.port();
    auto proxy = startedProxy(t);
    TestFlow flow("api.anthropic.com", "", std::pair{4242, 8});  // empty port text means 443
    EXPECT_TRUE(proxy->handleNewFlow(flow.flow));
    ASSERT_EQ(::send(flow.app, "GET / HTTP/1.1\r\n\r\n", 18, 0), 18);
    ::shutdown(flow.app, SHUT_WR);
    std::string answer;
    char buf[256];
    for (ssize_t n; (n = ::recv(flow.app, buf, sizeof buf, 0)) > 0;) answer.append(buf, static_cast<std::size_t>(n));
    EXPECT_EQ(answer, "HTTP/1.1 200 OK\r\n\r\nhello");
    auto conns = relay.waitConnections(1);
    ASSERT_EQ(conns.size(), 1u);
    EXPECT_EQ(conns[0].handshake, R"({"host":"api.anthropic.com","pid":4242,"pid_version":8,"port":443,"type":"relay"})");
    EXPECT_EQ(conns[0].received, "GET / HTTP/1.1\r\n\r\n");

    // The completion arrives after the flow ended; wait for the counters to settle.
    EXPECT_TRUE(proxy->waitForCompleted(1));
    auto s = proxy->countersSnapshot();
    EXPECT_EQ(s.intercepted, 1u);
    EXPECT_EQ(s.completed, 1u);
    EXPECT_EQ(s.active, 0u);
    EXPECT_EQ(proxy->activeFlows(), 0);
    auto recs = t.records("ne_flow", 1);
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0]["kind"], "api");
    EXPECT_EQ(recs[0]["remote_port"], 443);
}

TEST(TransparentProxyProvider, ClosedRelayPortGivesDaemonDownAndAFailedRelayGivesRelayTimeout) {
    TestEnvironment t;
    auto proxy = startedProxy(t);
    TestFlow down("api.openai.com", "443");
    EXPECT_FALSE(proxy->handleNewFlow(down.flow));
    auto recs = t.records("ne_flow", 1);
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0]["kind"], "daemon_down");
    EXPECT_EQ(recs[0]["provider"], "openai");

    // The relay port answers the reachability probe and relays one flow, then goes away; within
    // the 2-second cache the next flow is still taken and its relay fails.
    auto relay = std::make_unique<RelayListener>(RelayListener::Mode::echo);
    t.env.relay.daemonPort = relay->port();
    auto proxy2 = startedProxy(t);
    {
        TestFlow first("api.openai.com", "443");
        ASSERT_TRUE(proxy2->handleNewFlow(first.flow));
        ::shutdown(first.app, SHUT_WR);
        char buf[16];
        while (::recv(first.app, buf, sizeof buf, 0) > 0) {
        }
        ASSERT_EQ(relay->waitConnections(1).size(), 1u);
    }
    relay.reset();
    TestFlow second("api.openai.com", "443");
    EXPECT_TRUE(proxy2->handleNewFlow(second.flow));
    char buf[16];
    EXPECT_EQ(::recv(second.app, buf, sizeof buf, 0), 0);  // the relay closed the flow
    EXPECT_TRUE(proxy2->waitForCompleted(2));
    auto s = proxy2->countersSnapshot();
    EXPECT_EQ(s.completed, 2u);
    EXPECT_EQ(s.active, 0u);
    std::vector<std::string> kinds;
    for (auto& r : t.records("ne_flow", 4)) kinds.push_back(r["kind"]);
    EXPECT_EQ(kinds, (std::vector<std::string>{"daemon_down", "api", "api", "relay_timeout"}));
}

TEST(TransparentProxyProvider, FlowWithoutTokenIsNeverGivenAnotherFlowsProcess) {
    TestEnvironment t;
    auto proxy = startedProxy(t);  // relay down: flows end as daemon_down, which is enough here
    TestFlow withToken("api.mistral.ai", "443", std::pair{321, 6});
    EXPECT_FALSE(proxy->handleNewFlow(withToken.flow));
    t.clock.advance(30s);
    // The same host and port 30 s later, with no token: nobody's, left to the system, no record.
    TestFlow noToken("api.mistral.ai", "443", std::nullopt);
    EXPECT_FALSE(proxy->handleNewFlow(noToken.flow));
    auto s = proxy->countersSnapshot();
    EXPECT_EQ(s.nilTokenRecovered, 0u);
    EXPECT_EQ(s.nilTokenDropped, 1u);
    auto recs = t.records("ne_flow", 1);
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0]["pid"], 321);
    TestFlow again("api.mistral.ai", "443", std::nullopt);
    EXPECT_FALSE(proxy->handleNewFlow(again.flow));
    EXPECT_EQ(proxy->countersSnapshot().nilTokenDropped, 2u);
    proxy->emitHeartbeatNow();  // a frame after any the flows could have sent
    EXPECT_EQ(t.records("ne_flow", 2).size(), 1u);
}

TEST(TransparentProxyProvider, FlowClaimedByItsAddressWithoutAReadableNameIsReported) {
    TestEnvironment t;
    auto proxy = startedProxy(t);
    // With and without a token of its own: reported as unnamed, left to the system.
    TestFlow opened("api.anthropic.com", "443", std::pair{321, 6}, false);
    opened.flow->remoteAddressClaimed = true;
    EXPECT_FALSE(proxy->handleNewFlow(opened.flow));
    TestFlow tokenless("api.anthropic.com", "443", std::nullopt, false);
    tokenless.flow->remoteAddressClaimed = true;
    EXPECT_FALSE(proxy->handleNewFlow(tokenless.flow));
    // Not claimed by its address: an address that classifies as nothing passes silently.
    TestFlow plain("api.anthropic.com", "443", std::pair{322, 6}, false);
    EXPECT_FALSE(proxy->handleNewFlow(plain.flow));
    proxy->emitHeartbeatNow();
    auto recs = t.records("ne_flow", 3);
    ASSERT_EQ(recs.size(), 2u);
    for (auto& r : recs) {
        EXPECT_EQ(r["kind"], "unnamed");
        EXPECT_EQ(r["remote_host"], "203.0.113.9");
        EXPECT_EQ(r["provider"], "");
    }
    EXPECT_EQ(recs[0]["pid"], 321);
    EXPECT_EQ(recs[1]["pid"], 0);
}

TEST(TransparentProxyProvider, HeartbeatCarriesTheCountersAndStopsWithTheProxy) {
    TestEnvironment t;
    t.env.heartbeatFirst = 1ms;
    auto proxy = startedProxy(t);
    TestFlow f("chatgpt.com", "443");
    proxy->handleNewFlow(f.flow);
    // One browser_chat record and the first heartbeat.
    auto beats = t.records("ne_heartbeat", 2);
    ASSERT_EQ(beats.size(), 1u);
    const auto& b = beats.back();
    EXPECT_EQ(b.size(), 12u);
    EXPECT_EQ(b["extension_pid"], ::getpid());
    EXPECT_TRUE(proxy->heartbeatRunning());
    std::promise<void> stopped;
    proxy->stopProxy(ne::StopReason::userInitiated, [&] { stopped.set_value(); });
    stopped.get_future().wait();
    EXPECT_FALSE(proxy->heartbeatRunning());
}

TEST(TransparentProxyProvider, StartingTheProxyReplacesThePublishedClientButTheFilterKeepsItsOwn) {
    TestEnvironment t;
    ContentFilterProvider filter(t.env);
    std::promise<void> started;
    filter.startFilter([&](std::optional<ne::Error>) { started.set_value(); });
    started.get_future().wait();
    auto filterClient = filter.socketClient();
    ASSERT_TRUE(filterClient);
    EXPECT_EQ(TransparentProxyProvider::sharedSocketClient(), filterClient);
    auto proxy = startedProxy(t);
    EXPECT_NE(TransparentProxyProvider::sharedSocketClient(), filterClient);
    EXPECT_EQ(filter.socketClient(), filterClient);
}
