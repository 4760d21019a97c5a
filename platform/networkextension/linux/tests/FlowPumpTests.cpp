// The content filter's flows from the kernel hooks' records: what the provider is offered and
// shown, and when, for the ways a flow's first bytes arrive.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cstring>
#include <set>

#include "../FlowPump.hpp"

namespace velko::platform::ne::linuxnet {
namespace {

using namespace std::chrono_literals;
using Clock = FlowPump::Clock;

// Peeks TCP flows to port 443 (4096 bytes), allows everything else; records what it was shown.
class PeekingFilter : public FilterDataProvider {
public:
    struct Shown {
        std::string address, port;
        std::size_t offset;
        std::string bytes;
    };
    std::vector<std::string> opened;  // "pid/version address port stream|datagram"
    std::vector<Shown> shown;
    int completes = 0;

    void startFilter(Completion done) override { done(std::nullopt); }
    void stopFilter(StopReason, std::function<void()> done) override { done(); }
    FilterNewFlowVerdict handleNewFlow(Flow& flow) override {
        auto& f = dynamic_cast<FilterSocketFlow&>(flow);
        const auto& t = *f.sourceAppAuditToken;
        std::uint32_t w[8];
        std::memcpy(w, t.data(), sizeof w);
        opened.push_back(std::to_string(w[5]) + "/" + std::to_string(w[7]) + " " + f.remoteEndpoint->hostname + " " +
                         f.remoteEndpoint->port + (f.socketType == SocketType::stream ? " stream" : " datagram"));
        if (f.socketType == SocketType::stream && f.remoteEndpoint->port == "443")
            return FilterNewFlowVerdict::filterData(false, 0, true, 4096);
        return FilterNewFlowVerdict::allow();
    }
    FilterDataVerdict handleOutboundData(Flow& flow, std::size_t offset, ByteView bytes) override {
        auto& f = dynamic_cast<FilterSocketFlow&>(flow);
        shown.push_back({f.remoteEndpoint->hostname, f.remoteEndpoint->port, offset,
                         std::string(bytes.begin(), bytes.end())});
        return FilterDataVerdict::allow();
    }
    FilterDataVerdict handleOutboundDataComplete(Flow&) override {
        ++completes;
        return FilterDataVerdict::allow();
    }
};

OpenedFlow tcp443(std::uint64_t cookie, bool peek = true) {
    OpenedFlow f;
    f.cookie = cookie;
    f.pid = 4242;
    f.pidVersion = 77;
    f.family = AF_INET;
    inet_pton(AF_INET, "203.0.113.5", f.addr.data());
    f.port = 443;
    f.peek = peek;
    return f;
}

ByteView view(const std::string& s) { return ByteView(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()); }

struct Pump {
    std::shared_ptr<PeekingFilter> filter = std::make_shared<PeekingFilter>();
    std::multiset<std::uint64_t> forgotten;
    FlowPump pump;
    Clock::time_point t0 = Clock::now();
    explicit Pump(FlowPump::Options o = {}) : pump(filter, o, [this](std::uint64_t c) { forgotten.insert(c); }) {}
};

TEST(FlowPump, AddressesAsText) {
    std::array<std::uint8_t, 16> a{};
    inet_pton(AF_INET, "198.51.100.7", a.data());
    EXPECT_EQ(addressText(AF_INET, a), "198.51.100.7");
    inet_pton(AF_INET6, "2001:db8::1", a.data());
    EXPECT_EQ(addressText(AF_INET6, a), "2001:db8::1");
    inet_pton(AF_INET6, "::ffff:192.0.2.9", a.data());
    EXPECT_EQ(addressText(AF_INET6, a), "192.0.2.9");
    inet_pton(AF_INET6, "::1", a.data());
    EXPECT_EQ(addressText(AF_INET6, a), "::1");
}

TEST(FlowPump, OffersEveryFlowWithItsOpenerAndDestination) {
    Pump p;
    auto udp = tcp443(1, false);
    udp.tcp = false;
    udp.port = 53;
    udp.family = AF_INET6;
    inet_pton(AF_INET6, "2001:db8::53", udp.addr.data());
    p.pump.opened(udp, p.t0);
    auto other = tcp443(2, true);  // the kernel copies bytes, but the provider wants none
    other.port = 80;
    p.pump.opened(other, p.t0);
    EXPECT_EQ(p.filter->opened, (std::vector<std::string>{"4242/77 2001:db8::53 53 datagram",
                                                            "4242/77 203.0.113.5 80 stream"}));
    EXPECT_EQ(p.pump.pending(), 0u);
    EXPECT_EQ(p.forgotten, (std::multiset<std::uint64_t>{2}));  // the kernel stops copying it
}

TEST(FlowPump, ShowsThePeekWhenTheFlowFallsQuietOrTheWindowIsFull) {
    Pump p;
    // Two segments, then the application waits: shown once, together, from offset 0.
    p.pump.opened(tcp443(1), p.t0);
    p.pump.data(1, 0, view(std::string(300, 'a')), p.t0 + 1ms);
    p.pump.data(1, 300, view(std::string(200, 'b')), p.t0 + 2ms);
    p.pump.tick(p.t0 + 15ms);
    EXPECT_TRUE(p.filter->shown.empty());
    ASSERT_EQ(p.pump.nextDeadline(), p.t0 + 22ms);
    p.pump.tick(p.t0 + 22ms);
    ASSERT_EQ(p.filter->shown.size(), 1u);
    EXPECT_EQ(p.filter->shown[0].offset, 0u);
    EXPECT_EQ(p.filter->shown[0].bytes, std::string(300, 'a') + std::string(200, 'b'));
    // A full window is shown at once, without waiting.
    p.pump.opened(tcp443(2), p.t0);
    p.pump.data(2, 0, view(std::string(4000, 'c')), p.t0);
    p.pump.data(2, 4000, view(std::string(96, 'd')), p.t0);
    ASSERT_EQ(p.filter->shown.size(), 2u);
    EXPECT_EQ(p.filter->shown[1].bytes.size(), 4096u);
    EXPECT_EQ(p.pump.pending(), 0u);
    EXPECT_FALSE(p.pump.nextDeadline());
    EXPECT_EQ(p.forgotten, (std::multiset<std::uint64_t>{1, 2}));
    // Records of a flow already decided are ignored.
    p.pump.data(2, 4096, view("late"), p.t0);
    EXPECT_EQ(p.filter->shown.size(), 2u);
}

TEST(FlowPump, FlowsThatEndSendNothingOrLoseBytes) {
    Pump p;
    // Ends after some bytes: shown what it sent. Ends before any: finished with nothing.
    p.pump.opened(tcp443(1), p.t0);
    p.pump.data(1, 0, view("GET"), p.t0);
    p.pump.ended(1);
    p.pump.opened(tcp443(2), p.t0);
    p.pump.ended(2);
    // Never sends: finished with nothing once idle.
    p.pump.opened(tcp443(3), p.t0);
    p.pump.tick(p.t0 + 29s);
    EXPECT_EQ(p.pump.pending(), 1u);
    p.pump.tick(p.t0 + 30s);
    // The kernel could not copy it (no room): finished with nothing at once.
    p.pump.opened(tcp443(4, false), p.t0);
    // Its first bytes were lost on the way: shown from where the bytes that came begin.
    p.pump.opened(tcp443(5), p.t0);
    p.pump.data(5, 1448, view("tail"), p.t0);
    // A record lost after the first: decided on what came before the gap.
    p.pump.opened(tcp443(6), p.t0);
    p.pump.data(6, 0, view("head"), p.t0);
    p.pump.data(6, 1000, view("after gap"), p.t0);
    // The kernel had no room for its bytes: shown that none came (a record by address, never a
    // flow finished without one), or decided on what came before.
    p.pump.opened(tcp443(7), p.t0);
    p.pump.ended(7, 0);
    p.pump.opened(tcp443(8), p.t0);
    p.pump.data(8, 0, view("first"), p.t0);
    p.pump.ended(8, 5);

    EXPECT_EQ(p.filter->completes, 3);
    ASSERT_EQ(p.filter->shown.size(), 5u);
    EXPECT_EQ(p.filter->shown[0].bytes, "GET");
    EXPECT_EQ(p.filter->shown[1].offset, 1448u);
    EXPECT_EQ(p.filter->shown[1].bytes, "tail");
    EXPECT_EQ(p.filter->shown[2].bytes, "head");
    EXPECT_EQ(p.filter->shown[3].offset, 0u);
    EXPECT_EQ(p.filter->shown[3].bytes, "");
    EXPECT_EQ(p.filter->shown[4].bytes, "first");
    EXPECT_EQ(p.pump.pending(), 0u);
    EXPECT_EQ(p.forgotten.count(7) + p.forgotten.count(8), 2u);
}

TEST(FlowPump, TheOldestWaitingFlowIsDecidedWhenTooManyWait) {
    FlowPump::Options o;
    o.maxPending = 2;
    Pump p(o);
    p.pump.opened(tcp443(1), p.t0);
    p.pump.data(1, 0, view("one"), p.t0);
    p.pump.opened(tcp443(2), p.t0);
    p.pump.opened(tcp443(3), p.t0);
    EXPECT_EQ(p.pump.pending(), 2u);
    ASSERT_EQ(p.filter->shown.size(), 1u);
    EXPECT_EQ(p.filter->shown[0].bytes, "one");
    p.pump.opened(tcp443(4), p.t0);  // flow 2 goes, having sent nothing
    EXPECT_EQ(p.filter->completes, 1);
    EXPECT_EQ(p.pump.pending(), 2u);
}

}  // namespace
}  // namespace velko::platform::ne::linuxnet
