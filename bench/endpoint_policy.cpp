// Authorisation-path costs of the policy engines, as percentiles (p50, p99, max) of single
// decisions, each against a baseline measured in the same run:
//  - file decide with no policy, a typical policy, 512 short realistic patterns, a guarded path
//    opened by a process tracked through its parent's declared tree, and a worst case (512 long
//    near misses, both paths looked at) against a naive matcher that lowers the path into a
//    string and compares;
//  - exec firstMatch over 4096 bytes of arguments with many words against a naive substring
//    search of every word;
//  - decisions on several handler threads while a policy is installed over and over, against
//    the same threads without the installer.
// Counters: <name>_p50_ns, _p99_ns, _max_ns, and ratio_p50 / ratio_p99 = engine / baseline.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "CompiledExecRules.hpp"
#include "KernelPolicyEngine.hpp"
#include "KernelRuleSet.hpp"

using namespace velko::endpoint;
using velko::platform::json::Json;

namespace {

using Clock = std::chrono::steady_clock;

std::uint64_t nanosSince(Clock::time_point start) {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count());
}

struct Percentiles {
    double p50 = 0, p99 = 0, max = 0;
};

Percentiles percentiles(std::vector<std::uint64_t> samples) {
    Percentiles p;
    if (samples.empty()) return p;
    std::sort(samples.begin(), samples.end());
    auto at = [&](double q) { return static_cast<double>(samples[std::min(samples.size() - 1, static_cast<std::size_t>(q * static_cast<double>(samples.size())))]); };
    p.p50 = at(0.50);
    p.p99 = at(0.99);
    p.max = static_cast<double>(samples.back());
    return p;
}

void report(benchmark::State& state, const std::vector<std::uint64_t>& engine, const std::vector<std::uint64_t>& baseline) {
    const auto e = percentiles(engine);
    const auto b = percentiles(baseline);
    state.counters["p50_ns"] = e.p50;
    state.counters["p99_ns"] = e.p99;
    state.counters["max_ns"] = e.max;
    state.counters["base_p50_ns"] = b.p50;
    state.counters["base_p99_ns"] = b.p99;
    state.counters["ratio_p50"] = b.p50 > 0 ? e.p50 / b.p50 : 0;
    state.counters["ratio_p99"] = b.p99 > 0 ? e.p99 / b.p99 : 0;
}

KernelRuleSetRef compile(const Json& body) {
    KernelPolicyFrameDecoder decoder([] { return std::optional<std::vector<std::uint8_t>>(std::vector<std::uint8_t>{'k'}); });
    auto r = decoder.decodeBody(body, 0);
    return r.ok() ? r.value() : nullptr;
}

Json bodyWith(Json rules) {
    return Json{{"type", "kernel_policy"}, {"v", 1}, {"mode", "enforce"}, {"ttl_sec", 3600}, {"rules", std::move(rules)}};
}

Json typicalRules() {
    Json rules = Json::array();
    const char* prefixes[] = {"/users/dev/.ssh/", "/users/dev/.aws/", "/users/dev/.config/gcloud/", "/users/dev/.kube/",
                              "/users/dev/.gnupg/", "/users/dev/library/keychains/", "/etc/ssh/", "/private/etc/sudoers"};
    const char* suffixes[] = {".pem", ".key", "/.env", "/id_rsa", "/id_ed25519", ".p12", "/credentials", "/.netrc"};
    for (int i = 0; i < 8; ++i)
        rules.push_back({{"id", "r" + std::to_string(i)}, {"act", "deny"}, {"ev", {"open", "unlink", "rename"}},
                         {"prefixes", {prefixes[i]}}, {"suffixes", {suffixes[i]}}});
    return rules;
}

// 512 patterns of 1000 bytes that agree with the paths decided in all but their last byte, so
// every comparison runs nearly to the end and both paths are scanned in full without a match.
Json worstRules() {
    const std::string prefix = "/" + std::string(998, 'x') + "!";
    const std::string suffix = std::string(999, 'x') + "!";
    Json rules = Json::array();
    for (int r = 0; r < 64; ++r)
        rules.push_back({{"id", "w" + std::to_string(r)}, {"act", "deny"}, {"ev", {"open", "rename"}},
                         {"prefixes", Json::array({prefix, prefix, prefix, prefix})},
                         {"suffixes", Json::array({suffix, suffix, suffix, suffix})}});
    return rules;
}

// 512 short patterns of the kinds a policy holds (folders of secrets and tools' settings by
// prefix, key and credential files by suffix), none of which matches the paths decided.
Json realisticRules() {
    Json rules = Json::array();
    for (int r = 0; r < 128; ++r) {
        const auto n = std::to_string(r);
        rules.push_back({{"id", "p" + n}, {"act", "deny"}, {"ev", {"open", "rename"}},
                         {"prefixes", {"/users/dev/.config/tool" + n + "/", "/users/dev/project" + n + "/secrets/"}},
                         {"suffixes", {".key" + n, "/credentials" + n}}});
    }
    return rules;
}

// The baseline file matcher: what a straightforward implementation would do per decision.
struct NaiveFileMatcher {
    std::mutex mutex;
    std::vector<std::pair<std::string, bool>> patterns;  // normalised text, is prefix
    explicit NaiveFileMatcher(const KernelRuleSetRef& set) {
        if (!set) return;
        for (const auto& p : set->patterns)
            patterns.emplace_back(std::string(set->blob.begin() + p.offset, set->blob.begin() + p.offset + p.length),
                                  p.kind == 0);
    }
    static std::string normalise(std::string_view path) {
        std::string s(path);
        for (auto& c : s) c = c == '\\' ? '/' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return s;
    }
    bool matches(std::string_view a, std::string_view b) {
        std::lock_guard lock(mutex);
        for (const auto& path : {normalise(a), normalise(b)}) {
            for (const auto& [text, prefix] : patterns) {
                if (text.size() > path.size()) continue;
                if (prefix ? path.compare(0, text.size(), text) == 0
                           : path.compare(path.size() - text.size(), text.size(), text) == 0)
                    return true;
            }
        }
        return false;
    }
};

// The decided process is pid 100 with parent 1: pid 100 is a legacy pid, unless `declaredParent`,
// when it is tracked nowhere itself and its parent is the root of a tree the daemon declared.
void runFileDecide(benchmark::State& state, const KernelRuleSetRef& set, const std::string& path, const std::string& second,
                   bool declaredParent = false) {
    TrackedPIDSet tracked(8192);
    if (declaredParent) {
        tracked.withLock([](TrackedPIDSet::State& s) {
            TrackedRoot& root = s.roots[1];
            root.pid = 1;
            root.tier = TrackTier::labelled;
            root.active = true;
            root.fromTrackRoot = true;
            root.gen += 1;
            s.table.set(1, TrackedEntry{kUnknownPidVersion, 0, 1, root.gen});
        });
    } else {
        tracked.insert(100);
    }
    KernelPolicyEngine engine(tracked, {1});
    engine.install(set);
    NaiveFileMatcher naive(set);
    std::vector<std::uint64_t> e, b;
    for (auto _ : state) {
        auto t0 = Clock::now();
        auto d = engine.decide(KernelEvent::rename, path.data(), path.size(), second.data(), second.size(), 100, 1, false,
                               1'000, 5'000'000'000, 0, 0, 0, 0);
        e.push_back(nanosSince(t0));
        benchmark::DoNotOptimize(d);
        t0 = Clock::now();
        bool m = naive.matches(path, second);
        b.push_back(nanosSince(t0));
        benchmark::DoNotOptimize(m);
    }
    report(state, e, b);
}

void BM_FileDecideNoPolicy(benchmark::State& state) {
    runFileDecide(state, nullptr, "/Users/dev/project/src/main.cpp", "/Users/dev/project/src/main.cpp.tmp");
}
BENCHMARK(BM_FileDecideNoPolicy)->UseRealTime();

void BM_FileDecideTypical(benchmark::State& state) {
    runFileDecide(state, compile(bodyWith(typicalRules())), "/Users/dev/project/src/main.cpp",
                  "/Users/dev/project/src/main.cpp.tmp");
}
BENCHMARK(BM_FileDecideTypical)->UseRealTime();

// 55-byte paths, as most paths that agents open are.
void BM_FileDecideRealistic512(benchmark::State& state) {
    runFileDecide(state, compile(bodyWith(realisticRules())), "/Users/dev/project/src/components/widgets/main_view.cpp",
                  "");
}
BENCHMARK(BM_FileDecideRealistic512)->UseRealTime();

// A path that a rule guards, opened by a process found through its parent's declared tree: the
// whole decision, tracked process-tree lookups included.
void BM_FileDecideMatchByDeclaredParent(benchmark::State& state) {
    runFileDecide(state, compile(bodyWith(typicalRules())), "/Users/dev/.ssh/id_rsa", "", true);
}
BENCHMARK(BM_FileDecideMatchByDeclaredParent)->UseRealTime();

void BM_FileDecideWorstCase(benchmark::State& state) {
    const std::string path = "/" + std::string(998, 'X') + "?" + std::string(2000, 'y');
    const std::string second = std::string(1000, 'q') + std::string(999, 'x') + "?";
    runFileDecide(state, compile(bodyWith(worstRules())), path, second);
}
BENCHMARK(BM_FileDecideWorstCase)->UseRealTime();

struct WordsArgv final : ExecArgvSource {
    std::vector<std::string> args;
    std::size_t argumentCount() const override { return args.size(); }
    std::string_view argument(std::size_t i) const override { return args[i]; }
};

void BM_ExecFirstMatch(benchmark::State& state) {
    // 400 argument words over 100 rules, none of which occurs in 4096 bytes of arguments that
    // are full of near misses.
    std::vector<ExecRuleSpec> specs;
    std::vector<std::string> words;
    for (int r = 0; r < 100; ++r) {
        ExecRuleSpec spec;
        spec.id = "r" + std::to_string(r);
        spec.bins = {"git"};
        for (int k = 0; k < 4; ++k) {
            const std::string word = "--opt" + std::to_string(r) + "-" + std::to_string(k) + "=yes";
            spec.argv.push_back(word);
            words.push_back(word);
        }
        specs.push_back(std::move(spec));
    }
    const CompiledExecRules rules(std::move(specs));
    WordsArgv argv;
    argv.args.push_back("git");
    std::size_t total = 0;
    for (int i = 0; total < 4096; ++i) {
        std::string a = "--opt" + std::to_string(i % 100) + "-" + std::to_string(i % 7) + "=no";
        total += a.size() + 1;
        argv.args.push_back(std::move(a));
    }
    ExecTarget target;
    target.path = "/usr/bin/git";
    std::vector<std::uint64_t> e, b;
    for (auto _ : state) {
        auto t0 = Clock::now();
        bool truncated = false;
        auto m = rules.firstMatch(target, argv, 0, truncated);
        e.push_back(nanosSince(t0));
        benchmark::DoNotOptimize(m);
        t0 = Clock::now();
        std::string line;
        for (std::size_t j = 1; j < argv.args.size() && line.size() < 4096; ++j) {
            if (j > 1) line += ' ';
            line += argv.args[j];
        }
        if (line.size() > 4096) line.resize(4096);
        int found = -1;
        for (std::size_t w = 0; w < words.size() && found < 0; ++w)
            if (line.find(words[w]) != std::string::npos) found = static_cast<int>(w);
        b.push_back(nanosSince(t0));
        benchmark::DoNotOptimize(found);
    }
    report(state, e, b);
}
BENCHMARK(BM_ExecFirstMatch)->UseRealTime();

// Several handler threads decide while another thread installs a fresh policy in a loop; the
// baseline is the same threads without the installer.
void BM_DecideWhileInstalling(benchmark::State& state) {
    const int threads = static_cast<int>(state.range(0));
    const auto set = compile(bodyWith(typicalRules()));
    const std::string path = "/Users/dev/.ssh/id_rsa";
    auto phase = [&](bool installing) {
        TrackedPIDSet tracked(8192);
        tracked.insert(100);
        KernelPolicyEngine engine(tracked, {1});
        engine.install(set);
        std::atomic<bool> stop{false};
        std::thread installer;
        if (installing)
            installer = std::thread([&] {
                while (!stop.load(std::memory_order_relaxed)) {
                    engine.install(nullptr);
                    engine.install(set);
                }
            });
        std::vector<std::vector<std::uint64_t>> samples(static_cast<std::size_t>(threads));
        std::vector<std::thread> workers;
        for (int t = 0; t < threads; ++t)
            workers.emplace_back([&, t] {
                auto& mine = samples[static_cast<std::size_t>(t)];
                mine.reserve(20000);
                for (int i = 0; i < 20000; ++i) {
                    const auto t0 = Clock::now();
                    auto d = engine.decide(KernelEvent::open, path.data(), path.size(), nullptr, 0, 100, 1, false, 1'000,
                                           5'000'000'000, 0, 0, 0, 0);
                    mine.push_back(nanosSince(t0));
                    benchmark::DoNotOptimize(d);
                }
            });
        for (auto& w : workers) w.join();
        stop = true;
        if (installer.joinable()) installer.join();
        std::vector<std::uint64_t> all;
        for (auto& s : samples) all.insert(all.end(), s.begin(), s.end());
        return all;
    };
    std::vector<std::uint64_t> e, b;
    for (auto _ : state) {
        b = phase(false);
        e = phase(true);
    }
    report(state, e, b);
}
BENCHMARK(BM_DecideWhileInstalling)->Arg(1)->Arg(4)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
