// Host classification per call, against a plain scan of the same host texts (one pass that
// lowercases into a buffer and looks for a dot with memchr).
#include <cstring>
#include <string>
#include <vector>

#include "BenchRatio.hpp"
#include "LLMHosts.hpp"

namespace {
const std::vector<std::string>& hosts() {
    static const std::vector<std::string> h{"api.anthropic.com", "www.example.org", "claude.ai",
                                            "bedrock-runtime.us-east-1.amazonaws.com",
                                            "us-central1-aiplatform.googleapis.com", "cdn.static.example.net:443",
                                            "API.OpenAI.com.", "tracker.ads.example"};
    return h;
}

void scan_baseline(benchmark::State& state) {
    std::size_t i = 0;
    char buf[256];
    for (auto _ : state) {
        const std::string& h = hosts()[i++ % hosts().size()];
        for (std::size_t k = 0; k < h.size() && k < sizeof buf; ++k) buf[k] = static_cast<char>(h[k] | 0x20);
        benchmark::DoNotOptimize(std::memchr(buf, '.', h.size()));
        benchmark::ClobberMemory();
    }
}

void classify(benchmark::State& state) {
    std::size_t i = 0;
    for (auto _ : state) {
        auto c = velko::network::LLMHosts::classify(hosts()[i++ % hosts().size()]);
        benchmark::DoNotOptimize(c);
    }
}
}  // namespace

BENCHMARK(scan_baseline);
BENCHMARK(classify);

int main(int argc, char** argv) { return velko::bench::runWithRatios(argc, argv, {{"classify", "scan_baseline"}}); }
