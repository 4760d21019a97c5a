#pragma once
// The content filter: reports the destination of every TCP and UDP socket flow as an
// ne_filter_flow record, peeking at the first 4096 outbound bytes of TLS flows that carry no host
// name for the server name. It never blocks: every verdict is allow, or peek and then allow.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "NEEnvironment.hpp"
#include "NESocketClient.hpp"
#include "velko/platform/Dispatch.hpp"
#include "velko/platform/Log.hpp"
#include "velko/platform/NetworkExtension.hpp"

namespace velko::network {

namespace ne = velko::platform::ne;

enum class FilterDeclineReason { notStream, notTLSPort, outboundCompleteNoPeek, notSocketFlow, selfTraffic, loopback };
enum class FilterGiveUpReason { sniBeyondWindow, sniUndetermined, unexpectedOffset };
std::string_view rawText(FilterDeclineReason reason);
std::string_view rawText(FilterGiveUpReason reason);

struct FilterCountersSnapshot {
    std::uint64_t seen = 0, emitted = 0, ipOnly = 0, dropped = 0;
    std::int64_t pending = 0;
    // In the order the reasons first occurred.
    std::vector<std::pair<std::string, std::uint64_t>> giveUps, declined;
    std::uint64_t heartbeatsDropped = 0;
};

class FilterCounters {
public:
    void recordDeclined(FilterDeclineReason reason);
    void recordGiveUp(FilterGiveUpReason reason);
    FilterCountersSnapshot snapshot();

    void addSeen();
    void addEmitted();
    void addDropped();
    void addIpOnly();
    void addHeartbeatDropped();
    // Adds one pending send when fewer than `limit` are pending.
    bool reservePending(std::int64_t limit);
    void releasePending();

private:
    static void bump(std::vector<std::pair<std::string, std::uint64_t>>& m, std::string_view key);
    std::mutex lock_;
    FilterCountersSnapshot c_;
};

class FilterHeartbeat {
public:
    FilterHeartbeat(FilterCounters& counters, std::function<void(std::string)> send, std::chrono::nanoseconds interval,
                    std::chrono::nanoseconds first, const velko::platform::clock::Clock& clock,
                    std::function<ne::FilterDataProvider::SystemCounts()> systemCounts = {});
    ~FilterHeartbeat();
    void start();
    void emit();
    void cancel();

private:
    velko::platform::log::Logger log_;
    FilterCounters& counters_;
    std::function<void(std::string)> send_;
    std::chrono::nanoseconds interval_, first_;
    const velko::platform::clock::Clock& clock_;
    std::uint64_t bootTick_;
    std::function<ne::FilterDataProvider::SystemCounts()> systemCounts_;
    velko::platform::dispatch::SerialQueue queue_;
    std::unique_ptr<velko::platform::dispatch::Timer> timer_;
};

class ContentFilterProvider : public ne::FilterDataProvider {
public:
    static constexpr std::size_t kPeekBytes = 4096;
    static constexpr std::int64_t kMaxPendingSends = 2048;
    static const std::vector<std::uint16_t>& tlsPorts();

    explicit ContentFilterProvider(NEEnvironment env = NEEnvironment::system());
    ~ContentFilterProvider() override;

    void startFilter(ne::Completion completion) override;
    void stopFilter(ne::StopReason reason, std::function<void()> completion) override;
    ne::FilterNewFlowVerdict handleNewFlow(ne::Flow& flow) override;
    ne::FilterDataVerdict handleOutboundData(ne::Flow& flow, std::size_t readBytesStartOffset,
                                             ne::ByteView readBytes) override;
    ne::FilterDataVerdict handleOutboundDataComplete(ne::Flow& flow) override;

    FilterCountersSnapshot countersSnapshot() { return counters_.snapshot(); }
    std::shared_ptr<NESocketClient> socketClient();
    bool heartbeatRunning();
    void emitHeartbeatNow();
    // Runs `work` on the emit queue after every send queued before it (tests).
    void syncEmitQueue(const std::function<void()>& work = [] {});
    // The stop line of the diagnostic log for a counters snapshot.
    static std::string stopDiagLine(int reason, const FilterCountersSnapshot& s);

private:
    struct Endpoint {
        std::string address;
        std::uint16_t port = 0;
    };
    static Endpoint endpointOf(const ne::FilterSocketFlow& flow);
    void emit(std::int32_t pid, std::int32_t pidVersion, const std::string& host, const std::string& address,
              std::uint16_t port, const char* source);
    ne::FilterNewFlowVerdict decline(FilterDeclineReason reason);

    NEEnvironment env_;
    velko::platform::log::Logger log_;
    FilterCounters counters_;
    velko::platform::dispatch::SerialQueue emitQueue_;
    std::mutex lock_;  // guards socketClient_ and heartbeat_
    std::shared_ptr<NESocketClient> socketClient_;
    std::unique_ptr<FilterHeartbeat> heartbeat_;
};

}  // namespace velko::network
