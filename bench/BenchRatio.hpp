#pragma once
// Shared main for the benchmarks: runs them as usual, then prints each measured case as a ratio
// of its time to the baseline measured in the same run, so figures compare across machines.
// With repetitions the ratio is that of the medians, with the spread of each side.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace velko::bench {

struct Comparison {
    std::string measured;  // benchmark name (with arguments, e.g. "ring_push_drain/1000")
    std::string baseline;
    // Compare CPU times of the benchmark thread instead of real times.
    bool cpu = false;
    // Compare this counter of the two instead (for example a CPU time the benchmark measured in
    // another process).
    std::string counter = {};
};

class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& r : runs) {
            // Every repetition's run, by the benchmark's name without its "/repeats:N".
            if (r.run_type == Run::RT_Iteration && r.iterations > 0 && !r.error_occurred) {
                const std::string name = withoutRepeats(r.benchmark_name());
                samples_[name].push_back({r.GetAdjustedRealTime(), r.GetAdjustedCPUTime()});
                for (const auto& [counter, value] : r.counters) counters_[name + "#" + counter].push_back(value.value);
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
    void printRatios(const std::vector<Comparison>& pairs) const {
        std::printf("\nratios (time / baseline time; below 1 is faster than the baseline)\n");
        for (const auto& p : pairs) printRatio(p.measured, p.baseline, p.cpu, p.counter);
    }

private:
    static std::string withoutRepeats(std::string name) {
        const auto at = name.find("/repeats:");
        if (at == std::string::npos) return name;
        const auto end = name.find('/', at + 1);
        return name.erase(at, end == std::string::npos ? std::string::npos : end - at);
    }
    // The value at fraction q of the sorted values (linear between neighbours).
    static double quantile(std::vector<double> v, double q) {
        std::sort(v.begin(), v.end());
        const double at = q * static_cast<double>(v.size() - 1);
        const auto lo = static_cast<std::size_t>(at);
        const std::size_t hi = std::min(lo + 1, v.size() - 1);
        return v[lo] + (v[hi] - v[lo]) * (at - static_cast<double>(lo));
    }
    // Half the interquartile range, as a share of the median.
    static double spread(const std::vector<double>& v) {
        const double median = quantile(v, 0.5);
        return median > 0 ? (quantile(v, 0.75) - quantile(v, 0.25)) / 2 / median : 0;
    }
    std::vector<double> values(const std::string& name, bool cpu, const std::string& counter) const {
        if (!counter.empty()) {
            const auto it = counters_.find(name + "#" + counter);
            return it == counters_.end() ? std::vector<double>{} : it->second;
        }
        std::vector<double> out;
        if (auto it = samples_.find(name); it != samples_.end()) {
            for (const auto& [real, cpuTime] : it->second) out.push_back(cpu ? cpuTime : real);
        }
        return out;
    }
    void printRatio(const std::string& measuredName, const std::string& baselineName, bool cpu,
                    const std::string& counter) const {
        const auto measured = values(measuredName, cpu, counter), baseline = values(baselineName, cpu, counter);
        if (measured.empty() || baseline.empty()) return;
        const double base = quantile(baseline, 0.5);
        if (base <= 0) return;
        const std::string what = !counter.empty() ? " (" + counter + ")" : cpu ? " (CPU time)" : "";
        std::printf("  %-40s / %-40s = %.3f%s\n", measuredName.c_str(), baselineName.c_str(),
                    quantile(measured, 0.5) / base, what.c_str());
        if (measured.size() > 1 || baseline.size() > 1) {
            // With repetitions: the ratio of the medians (above), how far the repetitions of each
            // spread, and the ratio of the fastest repetitions.
            std::printf("      medians of %zu / %zu repetitions; spread +-%.1f%% / +-%.1f%% (half the interquartile "
                        "range); fastest / fastest = %.3f\n",
                        measured.size(), baseline.size(), 100 * spread(measured), 100 * spread(baseline),
                        *std::min_element(measured.begin(), measured.end()) /
                            *std::min_element(baseline.begin(), baseline.end()));
        }
    }

    std::map<std::string, std::vector<std::pair<double, double>>> samples_;  // real, CPU
    std::map<std::string, std::vector<double>> counters_;                   // by "name#counter"
};

inline int runWithRatios(int argc, char** argv, const std::vector<Comparison>& pairs) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.printRatios(pairs);
    benchmark::Shutdown();
    return 0;
}

}  // namespace velko::bench
