#pragma once
// The transparent proxy: claims outbound TCP connections to port 443 of the model providers' API
// hosts, attributes each flow to its process, and relays API flows to the daemon (intercept),
// reports browser-chat flows (observe) or leaves flows alone (pass). It owns the process-wide
// daemon socket client and the cached daemon pid that the content filter uses too.
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "LLMHosts.hpp"
#include "NEEnvironment.hpp"
#include "NERelayClient.hpp"
#include "NESocketClient.hpp"
#include "velko/platform/Dispatch.hpp"
#include "velko/platform/Log.hpp"
#include "velko/platform/NetworkExtension.hpp"

namespace velko::network {

namespace ne = velko::platform::ne;
using WallTime = velko::platform::clock::WallTime;

struct FlowFilter {
    enum class Verdict { intercept, observe, pass };
    static const std::vector<std::uint16_t>& httpPorts();
    static const std::vector<std::string>& nativeAIAppPathMarkers();
    static Verdict verdict(pid_t pid, const std::string& remoteHost, std::uint16_t remotePort,
                           const std::function<std::optional<std::string>(pid_t)>& processPath);
    static bool isNativeAIApp(pid_t pid, const std::function<std::optional<std::string>(pid_t)>& processPath);
};

struct FlowCountersSnapshot {
    std::uint64_t started = 0, intercepted = 0, observed = 0, completed = 0, active = 0, nilTokenRecovered = 0,
                  nilTokenDropped = 0;
    double uptimeSeconds = 0;
};

class FlowCounters {
public:
    explicit FlowCounters(const velko::platform::clock::Clock& clock);
    FlowCountersSnapshot snapshot();
    void addStarted();
    void addObserved();
    void addIntercepted();  // intercepted and active, in one hold
    void addCompleted();    // completed, and active down by one (never below 0)
    void addNilTokenRecovered();
    void addNilTokenDropped();
    // Waits until at least n intercepted flows have completed, or the deadline passes.
    bool waitForCompleted(std::uint64_t n, std::chrono::milliseconds deadline);

private:
    const velko::platform::clock::Clock& clock_;
    std::mutex lock_;
    std::condition_variable completedChanged_;
    FlowCountersSnapshot c_;
    WallTime bootTime_;
};

// The proxy heartbeat: ne_heartbeat after `first`, then every `interval`, on its own queue.
class Heartbeat {
public:
    Heartbeat(FlowCounters& counters, std::shared_ptr<NESocketClient> socket, std::chrono::nanoseconds interval,
              std::chrono::nanoseconds first, const velko::platform::clock::Clock& clock,
              std::function<ne::TransparentProxyProvider::SystemCounts()> systemCounts = {});
    ~Heartbeat();
    void start();
    void emit();
    void cancel();

private:
    velko::platform::log::Logger log_;
    FlowCounters& counters_;
    std::shared_ptr<NESocketClient> socket_;
    std::chrono::nanoseconds interval_, first_;
    const velko::platform::clock::Clock& clock_;
    std::function<ne::TransparentProxyProvider::SystemCounts()> systemCounts_;
    velko::platform::dispatch::SerialQueue queue_;
    std::unique_ptr<velko::platform::dispatch::Timer> timer_;
};

class TransparentProxyProvider : public ne::TransparentProxyProvider,
                                 public std::enable_shared_from_this<TransparentProxyProvider> {
public:
    explicit TransparentProxyProvider(NEEnvironment env = NEEnvironment::system());
    ~TransparentProxyProvider() override;

    void startProxy(ne::Completion completion) override;
    void stopProxy(ne::StopReason reason, std::function<void()> completion) override;
    bool handleNewFlow(const std::shared_ptr<ne::AppProxyFlow>& flow) override;

    static std::vector<ne::NetworkRule> buildNetworkRules();
    static const std::vector<std::string>& claimedHosts();

    // The process-wide daemon socket client.
    static std::shared_ptr<NESocketClient> sharedSocketClient();
    static void publishSocketClient(std::shared_ptr<NESocketClient> client);

    // The daemon's pid from /etc/velko/daemon.pid, re-read at most every 5 seconds; 0 = unknown.
    static std::int32_t cachedDaemonPID();
    // Where the shared cache reads from (tests); resets the cache.
    static void configureDaemonPIDSource(std::string path, const velko::platform::clock::Clock* clock);

    FlowCountersSnapshot countersSnapshot() { return counters_.snapshot(); }
    bool waitForCompleted(std::uint64_t n, std::chrono::milliseconds deadline = std::chrono::seconds(10)) {
        return counters_.waitForCompleted(n, deadline);
    }
    std::int64_t activeFlows();
    bool heartbeatRunning();
    void emitHeartbeatNow();

private:
    void handleInterceptedFlow(const std::shared_ptr<ne::AppProxyTCPFlow>& flow, std::optional<ne::Error> openError,
                               std::int32_t pid, std::int32_t pidVersion, const std::string& host, std::uint16_t port);
    void trackFlow(bool increment);
    void sendFlowRecord(const std::string& kind, std::int32_t pid, std::int32_t pidVersion, const std::string& host,
                        std::uint16_t port);

    NEEnvironment env_;
    velko::platform::log::Logger log_;
    NERelayClient relayClient_;
    std::mutex flowLock_;
    std::int64_t activeFlows_ = 0;
    FlowCounters counters_;
    std::mutex heartbeatLock_;
    std::unique_ptr<Heartbeat> heartbeat_;
};

// The 32-byte audit token's pid (word 5) and pid version (word 7); nothing for any other size.
std::optional<std::pair<std::int32_t, std::int32_t>> auditTokenIdentity(const std::optional<ne::Bytes>& token);

}  // namespace velko::network
