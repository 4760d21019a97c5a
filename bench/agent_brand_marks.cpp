// Parsing every brand mark's path data, against a byte scan of the same strings (the least any
// parser must do: look at each byte once).
#include "LocalAgents/BrandMarks.generated.hpp"
#include "LocalAgents/SVGPath.hpp"

#include "BenchRatio.hpp"

namespace {

void byte_scan_marks(benchmark::State& state) {
    for (auto _ : state) {
        std::size_t letters = 0;
        for (const auto* mark : velko::agent::BrandMarks::all()) {
            for (char c : mark->path) letters += (c >= 'A' && c <= 'z') ? 1 : 0;
        }
        benchmark::DoNotOptimize(letters);
    }
}
BENCHMARK(byte_scan_marks);

void parse_all_marks(benchmark::State& state) {
    for (auto _ : state) {
        std::size_t elements = 0;
        for (const auto* mark : velko::agent::BrandMarks::all()) {
            elements += velko::agent::SVGPath::parse(mark->path).elements().size();
        }
        benchmark::DoNotOptimize(elements);
    }
}
BENCHMARK(parse_all_marks);

}  // namespace

int main(int argc, char** argv) {
    return velko::bench::runWithRatios(argc, argv, {{"parse_all_marks", "byte_scan_marks"}});
}
