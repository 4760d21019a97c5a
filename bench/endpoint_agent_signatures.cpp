// Classifying one exec against the agent signature tables, against a baseline measured in the
// same run: a naive byte matcher over the same tables (ASCII lower-casing, plain find, no
// boundary or Unicode rules). Prints the ratio (match time / baseline time) per case.
#include <cstdio>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <benchmark/benchmark.h>

#include "BenchRatio.hpp"

#include "AgentSignatures.hpp"

namespace sig = velko::endpoint::AgentSignatures;

namespace {

struct Input {
    const char* name;
    std::string path;
    std::vector<std::string> args;
};

const std::vector<Input>& inputs() {
    static const std::vector<Input> all = {
        {"tool", "/usr/bin/git", {"git", "status", "--short"}},
        {"interpreter", "/usr/local/bin/node", {"node", "/srv/app/dist/server.js", "--port", "8080", "--log-level", "info"}},
        {"agent", "/Users/dev/.local/share/claude/versions/2.0.14", {"claude", "--print"}},
        {"unicode", "/Users/J\xc3\xbcrgen/Projekte/\xc3\x9c" "bersicht/bin/werkzeug", {"werkzeug"}},
    };
    return all;
}

std::string asciiLower(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

bool naive(const Input& in) {
    const auto& rows = sig::signatures();
    const std::string name = asciiLower(sig::fileName(in.path));
    for (const auto& row : rows) {
        for (const auto& n : row.processNames) {
            if (asciiLower(n) == name) return true;
        }
    }
    for (const auto& row : rows) {
        for (const auto& p : row.pathPatterns) {
            if (in.path.find(p) != std::string::npos) return true;
        }
    }
    std::string joined;
    for (const auto& a : in.args) joined += (joined.empty() ? "" : " ") + a;
    joined = asciiLower(joined);
    for (const auto& row : rows) {
        for (const auto& p : row.pathPatterns) {
            if (joined.find(asciiLower(p)) != std::string::npos) return true;
        }
    }
    return false;
}

void BM_Match(benchmark::State& state) {
    const Input& in = inputs()[static_cast<std::size_t>(state.range(0))];
    for (auto _ : state) benchmark::DoNotOptimize(sig::match("", "", in.path, in.args, false));
}

void BM_Naive(benchmark::State& state) {
    const Input& in = inputs()[static_cast<std::size_t>(state.range(0))];
    for (auto _ : state) benchmark::DoNotOptimize(naive(in));
}

}  // namespace

BENCHMARK(BM_Match)->Name("match")->DenseRange(0, 3);
BENCHMARK(BM_Naive)->Name("baseline")->DenseRange(0, 3);

int main(int argc, char** argv) {
    std::vector<velko::bench::Comparison> pairs;
    for (std::size_t i = 0; i < inputs().size(); ++i) pairs.push_back({"match/" + std::to_string(i), "baseline/" + std::to_string(i)});
    return velko::bench::runWithRatios(argc, argv, pairs);
}
