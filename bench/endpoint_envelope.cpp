// Opening a control envelope (JSON parse, base64 decode, HMAC, constant-time compare, body parse)
// against the bare HMAC-SHA256 of the same body.
#include <string>

#include "BenchRatio.hpp"
#include "ControlEnvelope.hpp"

namespace crypto = velko::platform::crypto;
using velko::endpoint::SecretProvider;
namespace ControlEnvelope = velko::endpoint::ControlEnvelope;

namespace {

const std::string kSecret = "bench-secret-0123456789abcdef";

std::string policyBody(std::size_t rules) {
    std::string body = R"({"type":"kernel_policy","v":1,"seq":42,"mode":"enforce","ttl_sec":300,"rules":[)";
    for (std::size_t i = 0; i < rules; ++i) {
        if (i) body += ",";
        body += R"({"id":"r)" + std::to_string(i) + R"(","act":"deny","events":["open","write"],"selector":{"path":"/Users/dev/project)" +
                std::to_string(i) + R"(/**"}})";
    }
    return body + "]}";
}

std::string envelopeOf(const std::string& body) {
    const auto mac = crypto::hmacSha256(crypto::bytesOf(kSecret), crypto::bytesOf(body));
    return R"({"type":"velko.control.v1","v":1,"alg":"hmac-sha256","mac":")" + crypto::hexLower(mac) +
           R"(","body":")" + crypto::base64Encode(crypto::bytesOf(body)) + R"("})";
}

void bare_hmac(benchmark::State& state) {
    const std::string body = policyBody(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(crypto::hmacSha256(crypto::bytesOf(kSecret), crypto::bytesOf(body)));
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(body.size()));
}

void envelope_open(benchmark::State& state) {
    const std::string body = policyBody(static_cast<std::size_t>(state.range(0)));
    const std::string frame = envelopeOf(body);
    SecretProvider key = [] {
        return std::optional<std::vector<std::uint8_t>>(std::vector<std::uint8_t>(kSecret.begin(), kSecret.end()));
    };
    for (auto _ : state) {
        auto opened = ControlEnvelope::open(frame, key);
        if (!opened || !opened.value()) state.SkipWithError("envelope did not open");
        benchmark::DoNotOptimize(opened);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(body.size()));
}

}  // namespace

BENCHMARK(bare_hmac)->Arg(1)->Arg(100);
BENCHMARK(envelope_open)->Arg(1)->Arg(100);

int main(int argc, char** argv) {
    return velko::bench::runWithRatios(argc, argv,
                                       {{"envelope_open/1", "bare_hmac/1"}, {"envelope_open/100", "bare_hmac/100"}});
}
