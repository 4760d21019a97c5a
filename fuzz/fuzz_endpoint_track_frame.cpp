// Tracking-control frames from the daemon socket. The first byte picks the mode: an odd byte
// feeds the rest as a raw frame; an even byte treats the rest as a body and signs it, so the body
// checks and the table updates are reached too. Whatever the input, nothing may crash, a parsed
// value must be in range, and a rejected frame must leave the table as it was.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "TrackControl.hpp"
#include "driver/SignedEnvelope.hpp"
#include "velko/platform/Crypto.hpp"

namespace {

const std::string kKey = "fuzz-key";

std::string sign(const std::string& body) { return signedEnvelope(kKey, body); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace velko::endpoint;
    if (size == 0) return 0;
    static TrackedPIDSet tracked(64);
    static const std::vector<ProcSnapshotEntry> snapshot = {
        {100, 1, 1, false}, {101, 100, 2, false}, {102, 100, 3, true}, {103, 102, 4, false}, {104, 104, 5, false}};
    static TrackControlApplier applier(
        [] { return std::optional(std::vector<std::uint8_t>(kKey.begin(), kKey.end())); }, tracked,
        [] { return snapshot; });

    std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
    const std::string frame = (data[0] & 1) ? rest : sign(rest);
    const std::uint64_t seqBefore = tracked.withLock([](TrackedPIDSet::State& s) { return s.trackSeq; });
    const auto outcome = applier.apply(frame);
    const std::uint64_t seqAfter = tracked.withLock([](TrackedPIDSet::State& s) { return s.trackSeq; });
    switch (outcome.kind) {
    case TrackControlApplier::Outcome::Kind::applied: {
        const TrackControl& c = *outcome.control;
        if (c.pid < 2 || c.seq == 0 || c.seq != seqAfter) std::abort();
        if (c.kind != TrackControl::Kind::untrackRoot && c.tier != 1 && c.tier != 2 && c.tier != 4) std::abort();
        if (c.kind == TrackControl::Kind::trackRoot && c.pidVersion == 0) std::abort();
        break;
    }
    case TrackControlApplier::Outcome::Kind::rejected:
        if (seqAfter != seqBefore || outcome.describe().empty()) std::abort();
        break;
    case TrackControlApplier::Outcome::Kind::notTrackControl:
        if (seqAfter != seqBefore) std::abort();
        break;
    }
    // Keep sequence numbers reachable for later inputs.
    if (seqAfter > (std::uint64_t(1) << 40)) tracked.withLock([](TrackedPIDSet::State& s) { s.trackSeq = 0; });
    return 0;
}
