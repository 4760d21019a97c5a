// Request to banner, in process: a "request" frame decoded, queued by the coordinator, planned by
// the notifier and posted through the notification adapter to the simulated notification server
// (the main queue run by hand), then its "resolved" frame taking it down again; against the bare
// decoding of the same two frames, measured in the same run.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include "Approval/ApprovalCoordinator.hpp"
#include "Approval/ApprovalNotifier.hpp"
#include "BenchRatio.hpp"

namespace {

using namespace velko::agent;
using nlohmann::json;

std::string requestFrame(const std::string& id) {
    return json{{"type", "request"},
                {"id", id},
                {"summary", "git push --force origin main"},
                {"tool", "Bash"},
                {"harness", "claude-code"},
                {"cwd", "/home/dev/src/velko"},
                {"allow_on_toast", true},
                {"expires_at", "2999-01-01T00:00:00Z"},
                {"presentation",
                 {{"pv", 1},
                  {"title", "Force-push to main"},
                  {"where", "Claude Code · velko"},
                  {"lines", {"git push --force origin main"}},
                  {"deadline", "02:30"},
                  {"relevance", 0.7},
                  {"group", {{"key", "claude-code:4242"}, {"label", "velko"}}}}}}
        .dump();
}

std::string resolvedFrame(const std::string& id) {
    return json{{"type", "resolved"}, {"id", id}, {"status", "denied"}}.dump();
}

struct NullChannel : ApprovalChannelSending {
    bool send(const ApprovalOutbound&) override { return true; }
};

struct NullSigner : PresenceSigning {
    PresenceResult<std::optional<PresencePublicKey>> storedKey() override { return PresenceError::noSecureEnclave(); }
    PresenceResult<PresencePublicKey> enrollmentKey() override { return PresenceError::noSecureEnclave(); }
    PresenceResult<PresenceBytes> signAllow(std::string_view, std::span<const std::uint8_t>, std::string_view) override {
        return PresenceError::noSecureEnclave();
    }
    bool secureEnclaveAvailable() override { return false; }
};

void decode_request_and_resolved(benchmark::State& state) {
    const std::string request = requestFrame("r-1"), resolved = resolvedFrame("r-1");
    for (auto _ : state) {
        benchmark::DoNotOptimize(ApprovalInboundDecoder::decode(request));
        benchmark::DoNotOptimize(ApprovalInboundDecoder::decode(resolved));
    }
}
BENCHMARK(decode_request_and_resolved);

void request_to_banner_and_back(benchmark::State& state) {
    auto server = std::make_shared<velko::platform::notifications::SimulatedNotificationServer>();
    auto main = std::make_shared<velko::platform::dispatch::ManualMainQueue>();
    auto center = SystemApprovalNotificationCenter::make(server, main, std::nullopt);
    center->setCategories(ApprovalNotificationContent::categories(true));
    auto notifier = ApprovalNotifier::make(center, ApprovalNotificationPlanner{});
    ApprovalStore store;
    auto signer = std::make_shared<NullSigner>();
    // A minute passes between requests, so the planner posts every one as a banner.
    ApprovalTimePoint clock = std::chrono::system_clock::now();
    auto coordinator = ApprovalCoordinator::make(
        store, std::make_shared<NullChannel>(), notifier, signer, std::make_shared<ApprovalHelloBuilder>(signer, "bench"),
        [&] { return clock; }, [](auto) {}, [&](std::function<void()> w) { main->async(std::move(w)); },
        [](double, std::function<void()>) {});
    const std::string request = requestFrame("r-1"), resolved = resolvedFrame("r-1");
    const std::size_t postedBefore = server->posted().size();
    for (auto _ : state) {
        clock += std::chrono::seconds(61);
        coordinator->handle(ApprovalInboundDecoder::decode(request).value());
        main->runUntilIdle();
        coordinator->handle(ApprovalInboundDecoder::decode(resolved).value());
        main->runUntilIdle();
    }
    if (static_cast<std::int64_t>(server->posted().size() - postedBefore) != state.iterations())
        state.SkipWithError("not every request became a banner");
}
BENCHMARK(request_to_banner_and_back);

}  // namespace

int main(int argc, char** argv) {
    return velko::bench::runWithRatios(argc, argv, {{"request_to_banner_and_back", "decode_request_and_resolved"}});
}
