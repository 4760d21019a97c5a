// One authorisation through each guard on the simulated kernel, against the same delivery to a
// bare client that only answers allow: the ratio is the guard's own cost (translation, own-process
// test, engine decision, answer, bookkeeping) on top of the kernel's delivery.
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

void bare_open(benchmark::State& state) {
    SimKernel kernel;
    BareClient client(ES_EVENT_TYPE_AUTH_OPEN);
    const MessageSpec spec = msg::authOpen(agent(), "/home/agent/.ssh/id_rsa", O_RDONLY);
    for (auto _ : state) benchmark::DoNotOptimize(kernel.deliver(spec));
}

void warden_open(benchmark::State& state) {
    SimKernel kernel;
    Guards guards;
    const MessageSpec spec = msg::authOpen(agent(), "/home/agent/.ssh/id_rsa", O_RDONLY);
    for (auto _ : state) benchmark::DoNotOptimize(kernel.deliver(spec));
}

void bare_exec(benchmark::State& state) {
    SimKernel kernel;
    BareClient client(ES_EVENT_TYPE_AUTH_EXEC);
    const MessageSpec spec =
        msg::authExec(agent(), ProcessSpec::make(kAgent, 10).exe("/usr/bin/git"), {"git", "status", "--short"});
    for (auto _ : state) benchmark::DoNotOptimize(kernel.deliver(spec));
}

void execwarden_exec(benchmark::State& state) {
    SimKernel kernel;
    Guards guards;
    const MessageSpec spec =
        msg::authExec(agent(), ProcessSpec::make(kAgent, 10).exe("/usr/bin/git"), {"git", "status", "--short"});
    for (auto _ : state) benchmark::DoNotOptimize(kernel.deliver(spec));
}

}  // namespace

BENCHMARK(bare_open);
BENCHMARK(warden_open);
BENCHMARK(bare_exec);
BENCHMARK(execwarden_exec);

int main(int argc, char** argv) {
    return velko::bench::runWithRatios(argc, argv,
                                       {{"warden_open", "bare_open"}, {"execwarden_exec", "bare_exec"}});
}
