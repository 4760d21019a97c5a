// Read-filter control frames from the daemon socket. The first byte picks the mode: an odd byte
// feeds the rest as a raw frame; an even byte treats the rest as a body and signs it, so the body
// checks are reached too. Whatever the input, the decoder must not crash, and a control it
// returns must be in range.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "V1ReadFilter.hpp"
#include "driver/SignedEnvelope.hpp"
#include "velko/platform/Crypto.hpp"

namespace {

const std::string kKey = "fuzz-key";

std::string sign(const std::string& body) { return signedEnvelope(kKey, body); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace velko::endpoint;
    if (size == 0) return 0;
    static const V1ReadFilterFrameDecoder decoder(
        [] { return std::optional(std::vector<std::uint8_t>(kKey.begin(), kKey.end())); });
    std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
    const std::string frame = (data[0] & 1) ? rest : sign(rest);
    auto result = decoder.decode(frame);
    if (auto* control = std::get_if<V1ReadFilterControl>(&result)) {
        if (control->ruleVersion < 0 || control->ruleVersion > 2147483647) std::abort();
        V1ReadFilterState state;
        state.applyControl(*control);
        if (state.gate.armed != (control->armed && control->ruleVersion == 1)) std::abort();
    } else if (auto* error = std::get_if<V1ReadFilterFrameDecoder::Error>(&result)) {
        if (describe(*error).empty()) std::abort();
    }
    return 0;
}
