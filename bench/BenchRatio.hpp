#pragma once
// Shared main for the benchmarks: runs them as usual, then prints each measured case as a ratio
// of its time to the baseline measured in the same run, so figures compare across machines.
#include <benchmark/benchmark.h>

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
};

class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& r : runs) {
            // Single runs by their name; with repetitions, the medians as "<name>_median".
            const bool median = r.run_type == Run::RT_Aggregate && r.aggregate_name == "median";
            if ((r.run_type == Run::RT_Iteration && r.iterations > 0) || median)
                times_[r.benchmark_name()] = {r.GetAdjustedRealTime(), r.GetAdjustedCPUTime()};
        }
        ConsoleReporter::ReportRuns(runs);
    }
    void printRatios(const std::vector<Comparison>& pairs) const {
        std::printf("\nratios (time / baseline time; below 1 is faster than the baseline)\n");
        for (const auto& p : pairs) {
            // With repetitions the last run of each and the ratio of the medians.
            printRatio(p.measured, p.baseline, p.cpu);
            printRatio(p.measured + "_median", p.baseline + "_median", p.cpu);
        }
    }

private:
    void printRatio(const std::string& measuredName, const std::string& baselineName, bool cpu) const {
        auto m = times_.find(measuredName), b = times_.find(baselineName);
        if (m == times_.end() || b == times_.end()) return;
        const double measured = cpu ? m->second.second : m->second.first;
        const double baseline = cpu ? b->second.second : b->second.first;
        if (baseline <= 0) return;
        std::printf("  %-40s / %-40s = %.3f%s\n", measuredName.c_str(), baselineName.c_str(), measured / baseline,
                    cpu ? " (CPU time)" : "");
    }

    std::map<std::string, std::pair<double, double>> times_;  // real, CPU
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
