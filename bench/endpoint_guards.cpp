// Authorisations through each guard, with our own CPU and the simulated kernel's delivery apart,
// so that late answers in a flood can be put down to the guard or to the simulation.
//
// Cases, per authorisation (an open of a denied path by a tracked agent; an exec of an allowed
// binary by it):
//  - auth/{open,exec}_own_cpu: the guard's handler called directly on a message that is not
//    pending in the kernel: translation, own-process test, engine decision, the answer call and
//    the latency bookkeeping, all our own CPU (the answer finds nothing pending and is counted as
//    failed, which costs what a successful one does);
//  - baseline/answer_{open,exec}: the answer call alone on the same message, the floor of any
//    handler that answers;
//  - delivery/{open,exec}_sim_only: the simulated delivery to a bare client that only answers allow;
//  - delivery/{open,exec}_with_guard: the same delivery to the guard (real time: the kernel hands
//    each message to the client's thread and waits for its answer).
#include <fcntl.h>

#include <memory>

#include "BenchRatio.hpp"
#include "ExecWarden.hpp"
#include "ExecWardenCore.hpp"
#include "KernelPolicyEngine.hpp"
#include "KernelRuleSet.hpp"
#include "TrackedPIDSet.hpp"
#include "Warden.hpp"
#include "velko/platform/Clock.hpp"
#include "velko/platform/EsSimulation.hpp"
#include "velko/platform/Log.hpp"

using namespace velko::endpoint;
using namespace velko::platform::es;
using velko::platform::json::Json;

namespace {

constexpr std::int32_t kAgent = 4242;

KernelRuleSetRef compiledPolicy(std::uint64_t nowNanos) {
    const Json body{
        {"type", "kernel_policy"}, {"v", 1}, {"generation", 1}, {"serial", 1}, {"mode", "enforce"}, {"ttl_sec", 3600},
        {"exec_auth", true}, {"exec_mode", "enforce"},
        {"selectors", Json::array({{{"t", "target_prefix"}, {"p", "/home/agent/"}}})},
        {"rules", Json::array({{{"id", "ssh"}, {"act", "deny"}, {"ev", {"open"}}, {"prefixes", {"/home/agent/.ssh/"}}},
                               {{"id", "curl"}, {"act", "deny"}, {"ev", {"exec"}}, {"bins", {"curl"}}}})}};
    KernelPolicyFrameDecoder decoder([] { return std::optional<std::vector<std::uint8_t>>(std::vector<std::uint8_t>{'k'}); });
    auto r = decoder.decodeBody(body, nowNanos);
    return r.ok() ? r.value() : nullptr;
}

// A client that answers every authorisation with allow and does nothing else.
struct BareClient {
    es_client_t* client = nullptr;
    explicit BareClient(es_event_type_t type) {
        es_new_client(&client, [](es_client_t* c, const es_message_t* m) {
            if (m->event_type == ES_EVENT_TYPE_AUTH_OPEN) es_respond_flags_result(c, m, 0xFFFFFFFFu, false);
            else es_respond_auth_result(c, m, ES_AUTH_RESULT_ALLOW, false);
        });
        es_subscribe(client, &type, 1);
    }
    ~BareClient() { es_delete_client(client); }
};

struct Guards {
    velko::platform::log::CaptureSink quiet;
    TrackedPIDSet tracked{8192};
    KernelPolicyEngine engine{tracked, {}};
    DenyRing ring{256};
    ExecPolicyEngine execEngine{engine, tracked, ring};
    std::shared_ptr<Warden> warden = Warden::create(engine, "/nonexistent/es-auth-kill");
    std::shared_ptr<ExecWarden> exec = ExecWarden::create(execEngine, engine, tracked);
    Guards() {
        tracked.withLock([](TrackedPIDSet::State& s) {
            s.roots[1] = TrackedRoot{.pid = kAgent, .tier = TrackTier::labelled, .active = true, .fromTrackRoot = true, .gen = 1};
            s.table.set(kAgent, TrackedEntry{kUnknownPidVersion, 0, 1, 1});
        });
        auto set = compiledPolicy(velko::platform::clock::systemClock().monotonicRawNanos());
        engine.install(set);
        warden->apply(set);
        exec->apply(set);
        warden->drain();
        exec->drain();
    }
};

const ProcessSpec& agent() {
    static const ProcessSpec p = ProcessSpec::make(kAgent, 9).exe("/usr/bin/node").uid(501);
    return p;
}

MessageSpec openSpec() { return msg::authOpen(agent(), "/home/agent/.ssh/id_rsa", O_RDONLY); }

MessageSpec execSpec() {
    return msg::authExec(agent(), ProcessSpec::make(kAgent, 10).exe("/usr/bin/git"), {"git", "status", "--short"});
}

// A message for a direct call, with an hour left before its deadline (a deadline that has passed
// or is close is allowed without a decision).
std::unique_ptr<OwnedMessage> directMessage(MessageSpec spec) {
    return std::make_unique<OwnedMessage>(spec.withDeadline(mach_absolute_time() + nanosToMachTicks(3'600'000'000'000ULL)));
}

// The guard must give its usual answer when delivered, or the figures mean nothing.
void expectDelivered(benchmark::State& state, SimKernel& kernel, const MessageSpec& spec, bool allowed) {
    if (kernel.deliver(spec).allowed() != allowed) state.SkipWithError("the guard did not give its usual answer");
}

template <typename Guard>
void ownCpu(benchmark::State& state, Guard& guard, const MessageSpec& spec) {
    const auto message = directMessage(spec);
    es_client_t* client = guard.client();
    for (auto _ : state) guard.handle(client, message->message());
}

void answerOnly(benchmark::State& state, const MessageSpec& spec) {
    SimKernel kernel;
    BareClient bare(spec.type);
    const auto message = directMessage(spec);
    const es_message_t* m = &message->message();
    for (auto _ : state) {
        if (m->event_type == ES_EVENT_TYPE_AUTH_OPEN) benchmark::DoNotOptimize(es_respond_flags_result(bare.client, m, 0, false));
        else benchmark::DoNotOptimize(es_respond_auth_result(bare.client, m, ES_AUTH_RESULT_ALLOW, false));
    }
}

void delivered(benchmark::State& state, SimKernel& kernel, const MessageSpec& spec) {
    for (auto _ : state) benchmark::DoNotOptimize(kernel.deliver(spec));
}

void open_own_cpu(benchmark::State& state) {
    SimKernel kernel;
    Guards guards;
    expectDelivered(state, kernel, openSpec(), false);
    ownCpu(state, *guards.warden, openSpec());
}

void exec_own_cpu(benchmark::State& state) {
    SimKernel kernel;
    Guards guards;
    expectDelivered(state, kernel, execSpec(), true);
    ownCpu(state, *guards.exec, execSpec());
}

void answer_open(benchmark::State& state) { answerOnly(state, openSpec()); }
void answer_exec(benchmark::State& state) { answerOnly(state, execSpec()); }

void open_sim_only(benchmark::State& state) {
    SimKernel kernel;
    BareClient client(ES_EVENT_TYPE_AUTH_OPEN);
    delivered(state, kernel, openSpec());
}

void open_with_guard(benchmark::State& state) {
    SimKernel kernel;
    Guards guards;
    expectDelivered(state, kernel, openSpec(), false);
    delivered(state, kernel, openSpec());
}

void exec_sim_only(benchmark::State& state) {
    SimKernel kernel;
    BareClient client(ES_EVENT_TYPE_AUTH_EXEC);
    delivered(state, kernel, execSpec());
}

void exec_with_guard(benchmark::State& state) {
    SimKernel kernel;
    Guards guards;
    expectDelivered(state, kernel, execSpec(), true);
    delivered(state, kernel, execSpec());
}

}  // namespace

BENCHMARK(answer_open)->Name("baseline/answer_open");
BENCHMARK(open_own_cpu)->Name("auth/open_own_cpu");
BENCHMARK(answer_exec)->Name("baseline/answer_exec");
BENCHMARK(exec_own_cpu)->Name("auth/exec_own_cpu");
BENCHMARK(open_sim_only)->Name("delivery/open_sim_only")->UseRealTime();
BENCHMARK(open_with_guard)->Name("delivery/open_with_guard")->UseRealTime();
BENCHMARK(exec_sim_only)->Name("delivery/exec_sim_only")->UseRealTime();
BENCHMARK(exec_with_guard)->Name("delivery/exec_with_guard")->UseRealTime();

int main(int argc, char** argv) {
    return velko::bench::runWithRatios(argc, argv,
                                       {{"auth/open_own_cpu", "baseline/answer_open", true},
                                        {"auth/exec_own_cpu", "baseline/answer_exec", true},
                                        // Our share of a delivered authorisation's time.
                                        {"auth/open_own_cpu", "delivery/open_sim_only/real_time"},
                                        {"auth/exec_own_cpu", "delivery/exec_sim_only/real_time"},
                                        {"delivery/open_with_guard/real_time", "delivery/open_sim_only/real_time"},
                                        {"delivery/exec_with_guard/real_time", "delivery/exec_sim_only/real_time"}});
}
