#pragma once
// The router of inbound control frames. Each frame is offered in turn to the policy decoder, the
// noise-mute decoder and the read-filter decoder; then its body type decides between the
// process-tree tracking applier, the kinds this build counts without acting on them, and
// nothing. The outcome, a ControlFrameRoute, is performed against eight actions that the start-up
// assembly wires to the engines, guards, noise muter, read filter and counters. Everything runs
// on the socket thread, one frame at a time.
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "KernelNoiseMutes.hpp"
#include "KernelPolicyError.hpp"
#include "KernelRuleSet.hpp"
#include "V1ReadFilter.hpp"
#include "velko/platform/Clock.hpp"
#include "velko/platform/Log.hpp"

namespace velko::endpoint {

// Control kinds this build receives but does not arm.
enum class UnarmedControlKind { trackRoot, tierUpdate, untrackRoot, grantSet, execRuleSet };
std::string_view rawValue(UnarmedControlKind kind);
std::optional<UnarmedControlKind> unarmedControlKindFromRaw(std::string_view raw);

class UnarmedControlCounters final {
public:
    // The kind's new count.
    std::uint64_t note(UnarmedControlKind kind);
    std::uint64_t count(UnarmedControlKind kind) const;

private:
    mutable std::mutex lock_;
    std::map<UnarmedControlKind, std::uint64_t> counts_;
};

struct ControlFrameActions {
    std::function<void(const KernelRuleSetRef&)> applyPolicy;
    std::function<void(const KernelPolicyError&)> rejectPolicy;
    std::function<void(const NoiseMuteRequest&)> applyMutes;
    std::function<void(const NoiseMuteFrameDecoder::Error&)> rejectMutes;
    std::function<void(UnarmedControlKind)> noteUnarmed;
    std::function<void(const V1ReadFilterControl&)> applyV1ReadFilter;
    std::function<void(const V1ReadFilterFrameDecoder::Error&)> rejectV1ReadFilter;
    std::function<void()> disarmV1ReadFilterUnauthenticated;
};

struct ControlFrameRoute {
    struct Policy {
        KernelRuleSetRef set;
    };
    struct PolicyRejected {
        KernelPolicyError error;
    };
    struct NoiseMutes {
        NoiseMuteRequest request;
    };
    struct NoiseMutesRejected {
        NoiseMuteFrameDecoder::Error error;
    };
    struct V1ReadFilter {
        V1ReadFilterControl control;
    };
    struct V1ReadFilterRejected {
        V1ReadFilterFrameDecoder::Error error;
    };
    struct ExecRuleSet {
        KernelPolicyError error;
    };
    struct TrackRoot {};
    struct TierUpdate {};
    struct UntrackRoot {};
    struct GrantSet {};
    struct Other {};
    using Case = std::variant<Policy, PolicyRejected, NoiseMutes, NoiseMutesRejected, V1ReadFilter,
                              V1ReadFilterRejected, ExecRuleSet, TrackRoot, TierUpdate, UntrackRoot, GrantSet, Other>;
    Case value;

    // Calls the matching actions, in their fixed order.
    void perform(const ControlFrameActions& actions) const;
};

// What the router reads a frame with. The product wires the real decoders; tests may fake any.
struct ControlFrameDecoders {
    std::function<KernelPolicyResult<KernelRuleSetRef>(std::string_view frame, std::uint64_t nowNanos)> policy;
    std::function<NoiseMuteFrameDecoder::Result(std::span<const std::uint8_t>)> noiseMutes;
    std::function<V1ReadFilterFrameDecoder::Result(std::span<const std::uint8_t>)> readFilter;
    // The authenticated body's type, or nothing.
    std::function<std::optional<std::string>(std::span<const std::uint8_t>)> bodyType;
    // Applies a tracking frame and returns the outcome's text for the log.
    std::function<std::string(std::span<const std::uint8_t>)> trackControl;
};

// The route of one frame; nothing for a tracking frame, which the applier has already taken.
std::optional<ControlFrameRoute> routeControlFrame(const ControlFrameDecoders& decoders,
                                                   std::span<const std::uint8_t> frame, std::uint64_t nowNanos,
                                                   const platform::log::Logger& log);

// The socket client's onControlFrame: reads the raw monotonic clock, routes, performs.
class ControlFrameRouter final {
public:
    ControlFrameRouter(ControlFrameDecoders decoders, ControlFrameActions actions, const platform::log::Logger& log,
                       const platform::clock::Clock& clock = platform::clock::systemClock())
        : decoders_(std::move(decoders)), actions_(std::move(actions)), log_(log), clock_(clock) {}

    void operator()(std::span<const std::uint8_t> frame) const;

private:
    ControlFrameDecoders decoders_;
    ControlFrameActions actions_;
    const platform::log::Logger& log_;
    const platform::clock::Clock& clock_;
};

}  // namespace velko::endpoint
