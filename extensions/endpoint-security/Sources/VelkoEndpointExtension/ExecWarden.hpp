#pragma once
// The exec guard: an authorisation client subscribed to exec authorisations, forks and exits that
// exists only while the daemon's policy arms exec enforcement. Each exec is decided by the exec
// policy engine and answered at once, never cached; the bookkeeping (deny ring, re-keying the
// process after its exec, releasing interactive login shells, latency) follows the answer. Forks
// and exits keep the tracked process-tree table current. The client is created, armed and torn
// down only on the guard's own serial thread.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "EndpointClient.hpp"
#include "ExecWardenCore.hpp"
#include "KernelPolicyEngine.hpp"
#include "SerialThread.hpp"
#include "TrackedPIDSet.hpp"
#include "velko/platform/Clock.hpp"
#include "velko/platform/EndpointSecurity.hpp"
#include "velko/platform/Log.hpp"

namespace velko::endpoint {

// The event type each subscription stands for.
platform::es::es_event_type_t execSubscriptionEventType(ExecSubscription subscription);

// The arguments of an exec event, read in place from the message.
class ESExecArgv final : public ExecArgvSource {
public:
    explicit ESExecArgv(const platform::es::es_event_exec_t& event) : event_(event) {}
    std::size_t argumentCount() const override;
    std::string_view argument(std::size_t index) const override;

private:
    const platform::es::es_event_exec_t& event_;
};

class ExecWarden final : public ExecClientFactory, private EndpointClient, public std::enable_shared_from_this<ExecWarden> {
public:
    // `fileEngine` supplies the installed policy and the kill-switch flag; `tracked` is the
    // shared process-tree table.
    static std::shared_ptr<ExecWarden> create(ExecPolicyEngine& engine, KernelPolicyEngine& fileEngine,
                                              TrackedPIDSet& tracked,
                                              const platform::clock::Clock& clock = platform::clock::systemClock(),
                                              platform::es::EsApi& api = platform::es::processEsApi());
    ~ExecWarden() override;
    ExecWarden(const ExecWarden&) = delete;
    ExecWarden& operator=(const ExecWarden&) = delete;

    // After every accepted policy (or none): arms or disarms on the guard's thread.
    void apply(KernelRuleSetRef set);
    // Heartbeat duty: the installed policy and the kill switch decide again (no breaker reset).
    void reconcile();

    bool startClient(const std::vector<ExecSubscription>& subscriptions) override;
    void stopClient() override;

    // Returns once the work submitted to the guard's thread so far has run.
    void drain();
    bool hasClient() { return EndpointClient::hasClient(); }
    bool running();
    std::uint64_t startFailures();

    // The client's handler for one message, and the client it answers through. Public so that
    // benchmarks can drive it without the kernel's delivery thread; in the product only the
    // client calls it.
    void handle(platform::es::es_client_t* client, const platform::es::es_message_t& message);
    using EndpointClient::client;

private:
    ExecWarden(ExecPolicyEngine& engine, KernelPolicyEngine& fileEngine, TrackedPIDSet& tracked,
               const platform::clock::Clock& clock, platform::es::EsApi& api);
    void onESThread(std::function<void(ExecWarden&)> work);
    void handleExec(platform::es::es_client_t* client, const platform::es::es_message_t& message, std::uint64_t t0);
    // False when the kernel refused the answer: it came after the deadline (the kernel allowed
    // the exec without it). An answer through a client that is no longer the guard's is not
    // sent and counts as given: that client's deletion released the message.
    bool respond(platform::es::es_client_t* client, const platform::es::es_message_t& message, bool allow);
    void noteAnswer(bool reached);
    // Execs the kernel cannot hold for us: stopped for the tracked trees while the guard runs an
    // enforcing policy and its breaker has not tripped (on esThread_).
    void stopUnheldExecs(bool running);

    platform::log::Logger log_{"com.velko.security.extension", "execwarden"};
    ExecPolicyEngine& engine_;
    KernelPolicyEngine& fileEngine_;
    TrackedPIDSet& tracked_;
    const platform::clock::Clock& clock_;
    std::optional<ExecWardenController> controller_;  // used on esThread_ only
    bool unheldArmed_ = false;                        // esThread_ only
    std::atomic<bool> running_{false};
    std::atomic<std::uint64_t> startFailures_{0};
    platform::es::mach_timebase_info_data_t timebase_{};
    std::int32_t ownPID_ = 0;
    std::atomic<bool> lateStreak_{false};  // set and read by the client's handler
    SerialThread esThread_{"com.velko.security.extension.execwarden.es", QualityOfService::userInteractive};
};

}  // namespace velko::endpoint
