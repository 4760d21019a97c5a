#include "ContentFilterProvider.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <iterator>

#include "support/TestEnvironment.hpp"

using namespace velko::network;
using namespace velko::network::test;
namespace ne = velko::platform::ne;
using velko::platform::json::Json;
using Verdict = ne::FilterNewFlowVerdict;
using namespace std::chrono_literals;

namespace {
void start(ContentFilterProvider& f) {
    std::promise<std::optional<ne::Error>> p;
    auto fut = p.get_future();
    f.startFilter([&](std::optional<ne::Error> e) { p.set_value(e); });
    EXPECT_FALSE(fut.get().has_value());
}

std::shared_ptr<ne::FilterSocketFlow> socketFlow(std::string ip, std::string port, std::optional<std::string> name = {},
                                                 ne::SocketType type = ne::SocketType::stream, int pid = 300, int ver = 2) {
    auto f = std::make_shared<ne::FilterSocketFlow>();
    f->remoteEndpoint = ne::HostEndpoint{std::move(ip), std::move(port)};
    f->remoteHostname = std::move(name);
    f->socketType = type;
    if (pid >= 0) f->sourceAppAuditToken = ne::makeAuditToken(pid, ver);
    return f;
}

std::uint64_t count(const std::vector<std::pair<std::string, std::uint64_t>>& m, const std::string& k) {
    for (auto& [key, n] : m) {
        if (key == k) return n;
    }
    return 0;
}
}  // namespace

TEST(ContentFilterProvider, NewFlowVerdictsAndDeclineReasons) {
    TestEnvironment t;
    t.setDaemonPid("900");
    ContentFilterProvider filter(t.env);
    start(filter);
    const auto peek = Verdict::filterData(false, 0, true, 4096);
    struct Case {
        const char* name;
        std::shared_ptr<ne::Flow> flow;
        Verdict verdict;
        const char* declined;  // nullptr: not declined
    };
    auto browser = std::make_shared<ne::FilterBrowserFlow>();
    const Case cases[] = {
        {"udp without a name", socketFlow("198.51.100.1", "53", {}, ne::SocketType::datagram), Verdict::allow(), "not_stream"},
        {"udp with a name", socketFlow("198.51.100.1", "443", "quic.example", ne::SocketType::datagram), Verdict::allow(), nullptr},
        {"tcp 443 without a name", socketFlow("198.51.100.2", "443"), peek, nullptr},
        {"tcp 8443 without a name", socketFlow("198.51.100.2", "8443"), peek, nullptr},
        {"tcp 9443 without a name", socketFlow("198.51.100.2", "9443"), peek, nullptr},
        {"tcp 80 without a name", socketFlow("198.51.100.2", "80"), Verdict::allow(), "not_tls_port"},
        {"tcp 443 with a name", socketFlow("198.51.100.3", "443", "api.example.com"), Verdict::allow(), nullptr},
        {"the daemon's own flow", socketFlow("198.51.100.4", "443", "x.example", ne::SocketType::stream, 900), Verdict::allow(), "self_traffic"},
        {"pid 0 is never the daemon", socketFlow("198.51.100.4", "80", {}, ne::SocketType::stream, 0), Verdict::allow(), "not_tls_port"},
        {"loopback before the name", socketFlow("127.0.0.1", "443", "named.example"), Verdict::allow(), "loopback"},
        {"ipv6 loopback", socketFlow("::1", "443"), Verdict::allow(), "loopback"},
        {"not a socket flow", browser, Verdict::allow(), "not_socket_flow"},
    };
    for (const auto& c : cases) {
        auto before = filter.countersSnapshot();
        EXPECT_EQ(filter.handleNewFlow(*c.flow), c.verdict) << c.name;
        auto after = filter.countersSnapshot();
        EXPECT_EQ(after.seen, before.seen + 1) << c.name;
        if (c.declined) {
            EXPECT_EQ(count(after.declined, c.declined), count(before.declined, c.declined) + 1) << c.name;
        }
    }
    filter.syncEmitQueue();
    auto recs = t.records("ne_filter_flow", 2);
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(recs[0]["source"], "flow");
    EXPECT_EQ(recs[0]["remote_host"], "quic.example");
    EXPECT_EQ(recs[0]["remote_ip"], "198.51.100.1");
    EXPECT_EQ(recs[0]["remote_port"], 443);
    EXPECT_EQ(recs[0]["pid"], 300);
    EXPECT_EQ(recs[0]["pid_version"], 2);
    EXPECT_EQ(recs[1]["remote_host"], "api.example.com");
}

TEST(ContentFilterProvider, PeekedFlowsReportTheServerNameOrTheAddress) {
    TestEnvironment t;
    ContentFilterProvider filter(t.env);
    start(filter);
    auto hello = readFixture("curl_sni.bin");
    auto noName = readFixture("openssl_tls13_nosni.bin");
    const std::string http = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
    std::vector<std::uint8_t> window(4096, 0);
    std::copy(noName.begin(), noName.end(), window.begin());
    window[3] = 0x0F;  // a record claiming more than the window: cut at 4096

    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        std::size_t offset;
        const char* source;
        const char* host;
        const char* giveUp;
    };
    const Case cases[] = {
        {"ClientHello with a name", hello, 0, "sni", "api.mistral.ai", nullptr},
        {"ClientHello without a name", noName, 0, "ip_only", "198.51.100.9", "sni_undetermined"},
        {"no name in the whole window", window, 0, "ip_only", "198.51.100.9", "sni_beyond_window"},
        {"not TLS on 443", std::vector<std::uint8_t>(http.begin(), http.end()), 0, "ip_only", "198.51.100.9", nullptr},
        {"unexpected offset", hello, 10, "ip_only", "198.51.100.9", "unexpected_offset"},
    };
    std::size_t ipOnly = 0;
    for (const auto& c : cases) {
        auto flow = socketFlow("198.51.100.9", "443");
        auto before = filter.countersSnapshot();
        EXPECT_EQ(filter.handleOutboundData(*flow, c.offset, ne::ByteView(c.bytes.data(), c.bytes.size())),
                  ne::FilterDataVerdict::allow())
            << c.name;
        auto after = filter.countersSnapshot();
        for (const char* r : {"sni_undetermined", "sni_beyond_window", "unexpected_offset"}) {
            EXPECT_EQ(count(after.giveUps, r), count(before.giveUps, r) + (c.giveUp && std::string(c.giveUp) == r ? 1 : 0))
                << c.name << " " << r;
        }
        if (std::string(c.source) == "ip_only") ++ipOnly;
    }
    filter.syncEmitQueue();
    auto recs = t.records("ne_filter_flow", 5);
    ASSERT_EQ(recs.size(), 5u);
    for (std::size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(recs[i]["source"], cases[i].source) << cases[i].name;
        EXPECT_EQ(recs[i]["remote_host"], cases[i].host) << cases[i].name;
        EXPECT_EQ(recs[i]["remote_ip"], "198.51.100.9") << cases[i].name;
    }
    EXPECT_EQ(filter.countersSnapshot().ipOnly, ipOnly);
    EXPECT_EQ(filter.handleOutboundDataComplete(*socketFlow("1.2.3.4", "443")), ne::FilterDataVerdict::allow());
    EXPECT_EQ(count(filter.countersSnapshot().declined, "outbound_complete_no_peek"), 1u);
}

TEST(ContentFilterProvider, AFullEmitQueueDropsAndCountsButStillAllows) {
    TestEnvironment t;
    ContentFilterProvider filter(t.env);
    start(filter);
    // Hold the emit queue so that sends pile up.
    std::promise<void> release;
    auto released = release.get_future().share();
    std::promise<void> holding;
    std::thread([&filter, released, &holding] {
        filter.syncEmitQueue([&] {
            holding.set_value();
            released.wait();
        });
    }).detach();
    holding.get_future().wait();
    velko::platform::log::CaptureSink sink;
    auto flow = socketFlow("198.51.100.5", "443", "many.example");
    for (int i = 0; i < 2048 + 5; ++i) EXPECT_EQ(filter.handleNewFlow(*flow), Verdict::allow());
    auto s = filter.countersSnapshot();
    EXPECT_EQ(s.pending, 2048);
    EXPECT_EQ(s.dropped, 5u);
    EXPECT_TRUE(sink.contains("Emit queue full (2048 pending) \u2014 dropped filter flow to many.example"));
    release.set_value();
    filter.syncEmitQueue();
    s = filter.countersSnapshot();
    EXPECT_EQ(s.pending, 0);
    EXPECT_EQ(s.emitted, 2048u);
    EXPECT_EQ(t.records("ne_filter_flow", 2048).size(), 2048u);
}

TEST(ContentFilterProvider, DaemonDownDropsEveryRecordAndHeartbeatsCountTheirOwnLosses) {
    TestEnvironment t(/*withDaemon=*/false);
    ContentFilterProvider filter(t.env);
    start(filter);
    filter.handleNewFlow(*socketFlow("198.51.100.6", "443", "down.example"));
    filter.emitHeartbeatNow();
    filter.emitHeartbeatNow();
    filter.syncEmitQueue();
    auto s = filter.countersSnapshot();
    EXPECT_EQ(s.dropped, 1u);
    EXPECT_EQ(s.emitted, 0u);
    EXPECT_EQ(s.heartbeatsDropped, 2u);
}

TEST(ContentFilterProvider, HeartbeatKeysStopRestartAndTheDiagnosticLines) {
    TestEnvironment t;
    ContentFilterProvider filter(t.env);
    start(filter);
    filter.handleNewFlow(*socketFlow("198.51.100.7", "80"));
    filter.handleNewFlow(*socketFlow("198.51.100.7", "53", {}, ne::SocketType::datagram));
    auto hello = readFixture("openssl_tls12_nosni.bin");
    filter.handleOutboundData(*socketFlow("198.51.100.7", "443"), 0, ne::ByteView(hello.data(), hello.size()));
    t.clock.advance(7s);
    filter.syncEmitQueue();
    filter.emitHeartbeatNow();
    filter.syncEmitQueue();
    auto beats = t.records("ne_filter_heartbeat", 2);
    ASSERT_EQ(beats.size(), 1u);
    const Json& b = beats[0];
    EXPECT_EQ(b.size(), 13u);
    EXPECT_EQ(b["flows_seen"], 2);
    EXPECT_EQ(b["flows_ip_only"], 1);
    EXPECT_EQ(b["flows_emitted"], 1);
    EXPECT_EQ(b["uptime_seconds"], 7);
    EXPECT_EQ(b["emit_queue_depth"], 0);
    EXPECT_EQ(b["declined"], Json({{"not_tls_port", 1}, {"not_stream", 1}}));
    EXPECT_EQ(b["give_ups"], Json({{"sni_undetermined", 1}}));

    std::promise<void> stopped;
    filter.stopFilter(ne::StopReason::userInitiated, [&] { stopped.set_value(); });
    stopped.get_future().wait();
    EXPECT_FALSE(filter.heartbeatRunning());
    start(filter);
    EXPECT_TRUE(filter.heartbeatRunning());
    filter.handleNewFlow(*socketFlow("198.51.100.7", "80"));
    EXPECT_EQ(filter.countersSnapshot().seen, 3u);  // counts continue

    std::ifstream in(t.env.diagPath);
    std::string diag{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    EXPECT_NE(diag.find(" [NE] ContentFilterProvider.startFilter called\n"), std::string::npos) << diag;
    EXPECT_NE(diag.find(" [NE] ContentFilterProvider.stopFilter reason=1 seen=2 emitted=1 ipOnly=1 "
                        "giveUps=[\"sni_undetermined\": 1] declined=[\"not_tls_port\": 1, \"not_stream\": 1] dropped=0\n"),
              std::string::npos)
        << diag;
    FilterCountersSnapshot empty;
    EXPECT_EQ(ContentFilterProvider::stopDiagLine(0, empty),
              "ContentFilterProvider.stopFilter reason=0 seen=0 emitted=0 ipOnly=0 giveUps=[:] declined=[:] dropped=0");
}
