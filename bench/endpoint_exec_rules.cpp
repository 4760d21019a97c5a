// Exec decisions of the compiled exec rules, as percentiles (p50, p99, max) of single
// firstMatch calls, each against a baseline measured in the same run on the same input:
//  - 512 rules that name the executed program, each with one argument word, over 4 KiB of
//    arguments full of near misses, none matching; baseline: a naive substring search of every
//    word in the space-joined line;
//  - the same rules when the program executed is one that no rule names (the usual exec);
//  - 256 rules with one argument glob each (tokens) over the same 4 KiB; baseline: the C
//    library's fnmatch of every token against every argument.
// Counters: p50_ns, p99_ns, max_ns of single calls; the printed ratios compare mean times with
// the baselines'. The word cases also time, beside each call and under the same load:
//  - a lower bound that any matcher looking at every byte of the arguments pays: fetching each
//    argument of the same 4 KiB and reading each of its bytes once (read_p50_ns, read_p99_ns;
//    ratio_p50 and ratio_p99 compare the calls' percentiles with it). When no rule names the
//    program the call needs only the arguments' lengths, so its ratio lies below 1;
//  - a busy loop of fixed work whose median is that of the calls (spin_p50_ns, spin_p99_ns;
//    tail_ratio_p99 is the calls' p99 over the loop's), so that a tail that comes from the
//    machine (interrupts, a shared or virtual processor) shows as a ratio near 1.
// Their time is that of the calls alone.
#include <fnmatch.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "BenchRatio.hpp"
#include "CompiledExecRules.hpp"

using namespace velko::endpoint;

namespace {

using Clock = std::chrono::steady_clock;

std::uint64_t nanosSince(Clock::time_point start) {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count());
}

double percentile(std::vector<std::uint64_t>& samples, double q) {
    if (samples.empty()) return 0;
    std::sort(samples.begin(), samples.end());
    return static_cast<double>(samples[std::min(samples.size() - 1, static_cast<std::size_t>(q * static_cast<double>(samples.size())))]);
}

void report(benchmark::State& state, std::vector<std::uint64_t>& measured, std::vector<std::uint64_t>& bound) {
    const double p50 = percentile(measured, 0.50), p99 = percentile(measured, 0.99);
    state.counters["p50_ns"] = p50;
    state.counters["p99_ns"] = p99;
    state.counters["max_ns"] = measured.empty() ? 0 : static_cast<double>(measured.back());
    if (bound.empty()) return;
    const double b50 = percentile(bound, 0.50), b99 = percentile(bound, 0.99);
    state.counters["read_p50_ns"] = b50;
    state.counters["read_p99_ns"] = b99;
    state.counters["ratio_p50"] = b50 > 0 ? p50 / b50 : 0;
    state.counters["ratio_p99"] = b99 > 0 ? p99 / b99 : 0;
}

struct WordsArgv final : ExecArgvSource {
    std::vector<std::string> args;
    std::size_t argumentCount() const override { return args.size(); }
    std::string_view argument(std::size_t i) const override { return args[i]; }
};

// About 4 KiB of arguments that look like the rules' words but never equal them.
const WordsArgv& nearMisses() {
    static const WordsArgv argv = [] {
        WordsArgv a;
        a.args.push_back("git");
        std::size_t total = 0;
        for (int i = 0; total + 16 < 4096; ++i) {
            std::string arg = "--opt" + std::to_string(i % 100) + "-" + std::to_string(i % 7) + "=no";
            total += arg.size() + 1;
            a.args.push_back(std::move(arg));
        }
        return a;
    }();
    return argv;
}

std::string wordOf(int r) { return "--opt" + std::to_string(r % 128) + "-" + std::to_string(r / 128) + "=yes"; }

const CompiledExecRules& wordRules() {
    static const CompiledExecRules rules = [] {
        std::vector<ExecRuleSpec> specs;
        for (int r = 0; r < 512; ++r) {
            ExecRuleSpec spec;
            spec.id = "w";
            spec.id += std::to_string(r);
            spec.bins = {"git"};
            spec.argv = {wordOf(r)};
            specs.push_back(std::move(spec));
        }
        return CompiledExecRules(std::move(specs));
    }();
    return rules;
}

// Globs of the kinds a policy holds: an option anywhere, an option with any value, a value
// suffix, two pieces around a wildcard.
std::string globOf(int r) {
    switch (r % 4) {
        case 0: return "*--opt" + std::to_string(r) + "-9=*";
        case 1: return "--opt" + std::to_string(r) + "=*";
        case 2: return "*=yes" + std::to_string(r);
        default: return "--opt*-" + std::to_string(r) + "=no?";
    }
}

const CompiledExecRules& globRules() {
    static const CompiledExecRules rules = [] {
        std::vector<ExecRuleSpec> specs;
        for (int r = 0; r < 256; ++r) {
            ExecRuleSpec spec;
            spec.id = "g";
            spec.id += std::to_string(r);
            spec.bins = {"git"};
            spec.tokens = {globOf(r)};
            specs.push_back(std::move(spec));
        }
        return CompiledExecRules(std::move(specs));
    }();
    return rules;
}

ExecTarget targetAt(std::string_view path) {
    ExecTarget t;
    t.path = path;
    return t;
}

void runMatch(benchmark::State& state, const CompiledExecRules& rules, const ExecTarget& target) {
    const auto& argv = nearMisses();
    std::vector<std::uint64_t> measured, none;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        bool truncated = false;
        const auto m = rules.firstMatch(target, argv, 0, truncated);
        measured.push_back(nanosSince(t0));
        benchmark::DoNotOptimize(m);
        if (m != -1) state.SkipWithError("a rule matched");
    }
    report(state, measured, none);
}

// Every argument of the line's 4 KiB fetched and each of its bytes read once; returns the bytes
// or-ed together.
std::uint8_t readArguments(const ExecArgvSource& argv) {
    std::uint8_t all = 0;
    std::size_t length = 0;
    for (std::size_t j = 1; j < argv.argumentCount() && length < CompiledExecRules::kArgLineMax; ++j) {
        const auto arg = argv.argument(j);
        const std::size_t take = std::min(CompiledExecRules::kArgLineMax - length, arg.size());
        for (std::size_t i = 0; i < take; ++i) all |= static_cast<std::uint8_t>(arg[i]);
        length += take + 1;
    }
    return all;
}

// Fixed work: `rounds` steps of a dependent multiply-add.
std::uint64_t spin(std::uint64_t rounds) {
    std::uint64_t x = rounds;
    for (std::uint64_t i = 0; i < rounds; ++i) {
        x = x * 6364136223846793005ULL + 1442695040888963407ULL;
        benchmark::DoNotOptimize(x);
    }
    return x;
}

std::uint64_t nanosBetween(Clock::time_point a, Clock::time_point b) {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(b - a).count());
}

// The rounds of `spin` whose median time is `nanos`.
std::uint64_t spinRoundsFor(double nanos) {
    std::uint64_t rounds = 64;
    for (int attempt = 0; attempt < 12; ++attempt) {
        std::vector<std::uint64_t> t;
        for (int k = 0; k < 201; ++k) {
            const auto t0 = Clock::now();
            benchmark::DoNotOptimize(spin(rounds));
            t.push_back(nanosSince(t0));
        }
        const double median = percentile(t, 0.5);
        if (median <= 0) {
            rounds *= 2;
            continue;
        }
        const double scaled = static_cast<double>(rounds) * nanos / median;
        if (std::abs(scaled - static_cast<double>(rounds)) < 0.02 * static_cast<double>(rounds)) break;
        rounds = std::max<std::uint64_t>(1, static_cast<std::uint64_t>(scaled));
    }
    return rounds;
}

// Each call paired with the lower bound measured just before it and a busy loop of the calls'
// median length just after.
void runMatchOverBound(benchmark::State& state, const CompiledExecRules& rules, const ExecTarget& target) {
    const auto& argv = nearMisses();
    auto call = [&] {
        bool truncated = false;
        return rules.firstMatch(target, argv, 0, truncated);
    };
    std::vector<std::uint64_t> measured, bound, spun;
    for (int k = 0; k < 1001; ++k) {
        const auto t0 = Clock::now();
        benchmark::DoNotOptimize(call());
        measured.push_back(nanosSince(t0));
    }
    const std::uint64_t rounds = spinRoundsFor(percentile(measured, 0.5));
    measured.clear();
    for (auto _ : state) {
        const auto t0 = Clock::now();
        benchmark::DoNotOptimize(readArguments(argv));
        const auto t1 = Clock::now();
        const auto m = call();
        const auto t2 = Clock::now();
        benchmark::DoNotOptimize(spin(rounds));
        const auto t3 = Clock::now();
        benchmark::DoNotOptimize(m);
        if (m != -1) state.SkipWithError("a rule matched");
        bound.push_back(nanosBetween(t0, t1));
        measured.push_back(nanosBetween(t1, t2));
        spun.push_back(nanosBetween(t2, t3));
        state.SetIterationTime(std::chrono::duration<double>(t2 - t1).count());
    }
    report(state, measured, bound);
    const double p99 = percentile(measured, 0.99);
    const double s50 = percentile(spun, 0.50), s99 = percentile(spun, 0.99);
    state.counters["spin_p50_ns"] = s50;
    state.counters["spin_p99_ns"] = s99;
    state.counters["tail_ratio_p99"] = s99 > 0 ? p99 / s99 : 0;
}

int naiveWordSearch() {
    const auto& argv = nearMisses();
    std::string line;
    for (std::size_t j = 1; j < argv.args.size() && line.size() < 4096; ++j) {
        if (j > 1) line += ' ';
        line += argv.args[j];
    }
    if (line.size() > 4096) line.resize(4096);
    for (int r = 0; r < 512; ++r)
        if (line.find(wordOf(r)) != std::string::npos) return r;
    return -1;
}

int naiveFnmatch() {
    static const std::vector<std::string> globs = [] {
        std::vector<std::string> g;
        for (int r = 0; r < 256; ++r) g.push_back(globOf(r));
        return g;
    }();
    const auto& argv = nearMisses();
    std::vector<bool> hit(globs.size());
    for (std::size_t j = 1; j < argv.args.size(); ++j)
        for (std::size_t r = 0; r < globs.size(); ++r)
            if (!hit[r] && fnmatch(globs[r].c_str(), argv.args[j].c_str(), 0) == 0) hit[r] = true;
    return static_cast<int>(std::count(hit.begin(), hit.end(), true));
}

void baseline_word_search(benchmark::State& state) {
    std::vector<std::uint64_t> samples, none;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        benchmark::DoNotOptimize(naiveWordSearch());
        samples.push_back(nanosSince(t0));
    }
    report(state, samples, none);
}

void exec_words_512(benchmark::State& state) { runMatchOverBound(state, wordRules(), targetAt("/usr/bin/git")); }

void exec_words_512_other_program(benchmark::State& state) {
    runMatchOverBound(state, wordRules(), targetAt("/usr/bin/ls"));
}

void baseline_fnmatch(benchmark::State& state) {
    std::vector<std::uint64_t> samples, none;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        benchmark::DoNotOptimize(naiveFnmatch());
        samples.push_back(nanosSince(t0));
    }
    report(state, samples, none);
}

void exec_globs_256(benchmark::State& state) { runMatch(state, globRules(), targetAt("/usr/bin/git")); }

}  // namespace

BENCHMARK(baseline_word_search)->UseRealTime();
BENCHMARK(exec_words_512)->UseManualTime();
BENCHMARK(exec_words_512_other_program)->UseManualTime();
BENCHMARK(baseline_fnmatch)->UseRealTime();
BENCHMARK(exec_globs_256)->UseRealTime();

int main(int argc, char** argv) {
    return velko::bench::runWithRatios(argc, argv,
                                       {{"exec_words_512/manual_time", "baseline_word_search/real_time"},
                                        {"exec_words_512_other_program/manual_time", "baseline_word_search/real_time"},
                                        {"exec_globs_256/real_time", "baseline_fnmatch/real_time"}});
}
