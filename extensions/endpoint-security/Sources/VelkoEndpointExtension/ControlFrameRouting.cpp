#include "ControlFrameRouting.hpp"

#include <type_traits>

namespace velko::endpoint {

namespace {

constexpr std::pair<UnarmedControlKind, std::string_view> kUnarmedRaw[] = {
    {UnarmedControlKind::trackRoot, "track_root"},      {UnarmedControlKind::tierUpdate, "tier_update"},
    {UnarmedControlKind::untrackRoot, "untrack_root"},  {UnarmedControlKind::grantSet, "grant_set"},
    {UnarmedControlKind::execRuleSet, "exec_rule_set"},
};

template <class... Ts>
struct Overloaded : Ts... {
    using Ts::operator()...;
};
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

bool isBadMAC(const KernelPolicyError& error) { return error.kind() == KernelPolicyError::Case::badMAC; }

template <class Variant>
bool isBadMAC(const Variant& error) {
    const auto* policyError = std::get_if<KernelPolicyError>(&error);
    return policyError != nullptr && isBadMAC(*policyError);
}

}  // namespace

std::string_view rawValue(UnarmedControlKind kind) {
    for (const auto& [k, raw] : kUnarmedRaw)
        if (k == kind) return raw;
    return {};
}

std::optional<UnarmedControlKind> unarmedControlKindFromRaw(std::string_view raw) {
    for (const auto& [k, text] : kUnarmedRaw)
        if (text == raw) return k;
    return std::nullopt;
}

std::uint64_t UnarmedControlCounters::note(UnarmedControlKind kind) {
    std::lock_guard guard(lock_);
    return ++counts_[kind];
}

std::uint64_t UnarmedControlCounters::count(UnarmedControlKind kind) const {
    std::lock_guard guard(lock_);
    const auto it = counts_.find(kind);
    return it == counts_.end() ? 0 : it->second;
}

void ControlFrameRoute::perform(const ControlFrameActions& a) const {
    std::visit(Overloaded{
                   [&](const Policy& r) { a.applyPolicy(r.set); },
                   [&](const PolicyRejected& r) {
                       a.rejectPolicy(r.error);
                       if (isBadMAC(r.error)) a.disarmV1ReadFilterUnauthenticated();
                   },
                   [&](const NoiseMutes& r) { a.applyMutes(r.request); },
                   [&](const NoiseMutesRejected& r) {
                       a.rejectMutes(r.error);
                       if (isBadMAC(r.error)) a.disarmV1ReadFilterUnauthenticated();
                   },
                   [&](const V1ReadFilter& r) { a.applyV1ReadFilter(r.control); },
                   [&](const V1ReadFilterRejected& r) { a.rejectV1ReadFilter(r.error); },
                   [&](const ExecRuleSet& r) {
                       a.rejectPolicy(r.error);
                       a.noteUnarmed(UnarmedControlKind::execRuleSet);
                   },
                   [&](const TrackRoot&) { a.noteUnarmed(UnarmedControlKind::trackRoot); },
                   [&](const TierUpdate&) { a.noteUnarmed(UnarmedControlKind::tierUpdate); },
                   [&](const UntrackRoot&) { a.noteUnarmed(UnarmedControlKind::untrackRoot); },
                   [&](const GrantSet&) { a.noteUnarmed(UnarmedControlKind::grantSet); },
                   [&](const Other&) {},
               },
               value);
}

std::optional<ControlFrameRoute> routeControlFrame(const ControlFrameDecoders& d, std::span<const std::uint8_t> frame,
                                                   std::uint64_t nowNanos, const platform::log::Logger& log) {
    using R = ControlFrameRoute;
    const std::string_view text(reinterpret_cast<const char*>(frame.data()), frame.size());

    auto policy = d.policy(text, nowNanos);
    if (!policy.ok()) {
        const KernelPolicyError& error = policy.error();
        if (error.kind() == KernelPolicyError::Case::unknownEvent && error.payload() == "exec")
            return R{R::ExecRuleSet{error}};
        return R{R::PolicyRejected{error}};
    }
    if (policy.value()) return R{R::Policy{std::move(policy).value()}};

    auto mutes = d.noiseMutes(frame);
    if (auto* error = std::get_if<NoiseMuteFrameDecoder::Error>(&mutes)) return R{R::NoiseMutesRejected{*error}};
    if (auto* request = std::get_if<NoiseMuteRequest>(&mutes)) return R{R::NoiseMutes{std::move(*request)}};

    auto readFilter = d.readFilter(frame);
    if (auto* error = std::get_if<V1ReadFilterFrameDecoder::Error>(&readFilter))
        return R{R::V1ReadFilterRejected{*error}};
    if (auto* control = std::get_if<V1ReadFilterControl>(&readFilter)) return R{R::V1ReadFilter{*control}};

    const std::optional<std::string> type = d.bodyType(frame);
    if (type == "track_root" || type == "tier_update" || type == "untrack_root") {
        const std::string outcome = d.trackControl(frame);
        log.info("track control: " + outcome);
        return std::nullopt;
    }
    if (type == "grant_set") return R{R::GrantSet{}};
    return R{R::Other{}};
}

void ControlFrameRouter::operator()(std::span<const std::uint8_t> frame) const {
    const std::uint64_t now = clock_.monotonicRawNanos();
    if (auto route = routeControlFrame(decoders_, frame, now, log_)) route->perform(actions_);
}

}  // namespace velko::endpoint
