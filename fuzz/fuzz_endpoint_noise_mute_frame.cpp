// Noise-mute control frames from the daemon socket. The first byte picks the mode: an odd byte
// feeds the rest as a raw frame; an even byte treats the rest as a body and signs it. A decoded
// request must satisfy the body rules, and applying it to a muter must keep its status valid JSON.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "KernelNoiseMutes.hpp"
#include "driver/SignedEnvelope.hpp"
#include "velko/platform/Crypto.hpp"

namespace {

const std::string kKey = "fuzz-key";

std::string sign(const std::string& body) { return signedEnvelope(kKey, body); }

class RecordingMuting final : public velko::endpoint::KernelPathMuting {
public:
    bool mutePrefix(const std::string&, std::span<const velko::endpoint::NoiseMuteEvent>) override { return true; }
    bool unmutePrefix(const std::string&, std::span<const velko::endpoint::NoiseMuteEvent>) override { return true; }
    std::optional<std::vector<velko::endpoint::KernelMuteReadbackEntry>> targetPrefixReadback() override {
        return std::vector<velko::endpoint::KernelMuteReadbackEntry>{};
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace velko::endpoint;
    if (size == 0) return 0;
    static const NoiseMuteFrameDecoder decoder(
        [] { return std::optional(std::vector<std::uint8_t>(kKey.begin(), kKey.end())); });
    std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
    const std::string frame = (data[0] & 1) ? rest : sign(rest);
    auto result = decoder.decode(frame);
    if (auto* request = std::get_if<NoiseMuteRequest>(&result)) {
        if (request->ttlSec == 0) std::abort();
        if (!request->muteIDs.empty() && !NoiseMuteHome::isValid(request->home)) std::abort();
        RecordingMuting kernel;
        NoiseMuter muter(kernel);
        muter.apply(*request, 1);
        const std::string status = muter.statusJSON(2);
        if (!velko::platform::json::parse(status)) std::abort();
    } else if (auto* error = std::get_if<NoiseMuteFrameDecoder::Error>(&result)) {
        if (describe(*error).empty()) std::abort();
    }
    return 0;
}
