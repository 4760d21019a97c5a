// Server-name peek per call, against a plain scan (memchr for the name's first byte and a compare)
// over the same ClientHello bytes.
#include <cstring>
#include <string>

#include "BenchRatio.hpp"
#include "NetworkFixtures.hpp"
#include "SNIParser.hpp"

namespace {
using velko::bench::kCurlClientHello;
using velko::bench::kCurlClientHello_len;

void scan_baseline(benchmark::State& state) {
    const char* name = "api.mistral.ai";
    const std::size_t n = std::strlen(name);
    for (auto _ : state) {
        const std::uint8_t* p = kCurlClientHello;
        const std::uint8_t* end = kCurlClientHello + kCurlClientHello_len;
        const std::uint8_t* found = nullptr;
        while (p < end && (p = static_cast<const std::uint8_t*>(std::memchr(p, name[0], static_cast<std::size_t>(end - p))))) {
            if (static_cast<std::size_t>(end - p) >= n && std::memcmp(p, name, n) == 0) {
                found = p;
                break;
            }
            ++p;
        }
        std::string host = found ? std::string(reinterpret_cast<const char*>(found), n) : std::string();
        benchmark::DoNotOptimize(host);
    }
}

void sni_peek(benchmark::State& state) {
    for (auto _ : state) {
        auto out = velko::network::classifyPeek(velko::network::Bytes(kCurlClientHello, kCurlClientHello_len), 4096);
        benchmark::DoNotOptimize(out);
    }
}
}  // namespace

BENCHMARK(scan_baseline);
BENCHMARK(sni_peek);

int main(int argc, char** argv) { return velko::bench::runWithRatios(argc, argv, {{"sni_peek", "scan_baseline"}}); }
