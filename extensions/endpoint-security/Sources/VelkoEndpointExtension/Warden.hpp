#pragma once
// The file guard: the authorisation client that enforces the daemon's file policy. It owns one
// client at a time, created on its own serial thread when a policy arrives and torn down when the
// policy goes away, goes stale, trips the latency breaker or meets the kill switch. Target-path
// muting is inverted, so only the paths the policy's selectors name are delivered. Each message
// is decided by the file policy engine and answered at once; every doubt allows.
//
// Caching (a change from answers never cached): an allowed open that no rule of the policy names
// (the engine's first no-match step, which looks at the path alone, before the process, its
// tiers, the mode or the breaker) is answered with the cache, so that the kernel may stop asking
// about that file; every other answer, every deny and every allow that depends on who opens (not
// tracked, shadow, own process, doubt), is not. The guard clears the cache (es_clear_cache) when
// a policy is applied (at once, on the caller's thread), when it arms and when it tears down;
// what the backend adds to keep a cached answer right is in EsLinux.hpp.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "EndpointClient.hpp"
#include "KernelKillSwitch.hpp"
#include "KernelPolicyEngine.hpp"
#include "KernelRuleSet.hpp"
#include "SerialThread.hpp"
#include "velko/platform/Clock.hpp"
#include "velko/platform/EndpointSecurity.hpp"
#include "velko/platform/Log.hpp"

namespace velko::endpoint {

// Fills `token` with this task's own audit token.
void wardenSelfAuditToken(platform::es::audit_token_t* token);

// The authorisation event types of a mask of KernelEvent bits, in KernelEvent order.
std::vector<platform::es::es_event_type_t> esEventTypes(std::uint32_t mask);

class Warden final : private EndpointClient, public std::enable_shared_from_this<Warden> {
public:
    static constexpr std::size_t kJoinedPathBytes = KernelPolicyEngine::kMaxPathBytes;

    // Start-up then lets the kill switch watch (rearm) and publishes its state.
    static std::shared_ptr<Warden> create(KernelPolicyEngine& engine,
                                          std::string killSwitchPath = KernelKillSwitch::kPath,
                                          const platform::clock::Clock& clock = platform::clock::systemClock(),
                                          platform::es::EsApi& api = platform::es::processEsApi());
    ~Warden();
    Warden(const Warden&) = delete;
    Warden& operator=(const Warden&) = delete;

    // After the engine installed `set` (or cleared its policy, with null): arms or tears down.
    void apply(KernelRuleSetRef set);
    // Clears the engine's policy at once, then tears down with the reason.
    void disarm(KernelArmReason reason);
    // Heartbeat duty: clears a policy whose time-to-live has passed.
    void expireStalePolicy();
    // Heartbeat duty: the product's own pids, with this process's own.
    void publishOwnPIDs(const std::set<std::int32_t>& pids);

    KernelKillSwitch& killSwitch() { return *killSwitch_; }
    // Returns once the work submitted to the guard's thread so far has run.
    void drain();
    bool hasClient() { return EndpointClient::hasClient(); }
    // The kinds the current client holds: the policy's, less those the kernel cannot deliver.
    std::uint32_t subscribedMask();

    // The client's handler for one message, and the client it answers through. Public so that
    // benchmarks can drive it without the kernel's delivery thread; in the product only the
    // client calls it.
    void handle(platform::es::es_client_t* client, const platform::es::es_message_t& message);
    using EndpointClient::client;

private:
    Warden(KernelPolicyEngine& engine, const platform::clock::Clock& clock, platform::es::EsApi& api);
    // Step 3-7 of arming, before the subscription: own process muted, target-path muting
    // inverted, the selectors applied. The failure's reason goes to `failure`.
    bool enableOnESThread(platform::es::es_client_t* client, const CompiledKernelRuleSet& set, int& applied,
                          KernelArmReason& failure);

    // The kinds of a mask that the kernel can deliver.
    std::uint32_t heldMask(std::uint32_t mask) const;
    void armOnESThread(const KernelRuleSetRef& set);
    void teardownOnESThread(std::optional<KernelArmReason> reason, bool silent);
    void onESThread(std::function<void(Warden&)> work);
    void respond(platform::es::es_client_t* client, const platform::es::es_message_t& message, bool allow, bool cache);

    platform::log::Logger log_{"com.velko.security.extension", "warden"};
    KernelPolicyEngine& engine_;
    const platform::clock::Clock& clock_;
    std::unique_ptr<KernelKillSwitch> killSwitch_;
    SerialThread esThread_{"com.velko.security.extension.warden.es", QualityOfService::userInitiated};
    std::atomic<std::uint32_t> subscribedMask_{0};  // written on esThread_ only
    std::uint32_t unheldReported_ = 0;              // kinds already logged as not held; esThread_ only
    platform::es::mach_timebase_info_data_t timebase_{};
    std::int32_t ownPID_ = 0;
};

}  // namespace velko::endpoint
