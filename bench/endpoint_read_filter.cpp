// Read-filter classification: the compiled needle sets against a naive scan of the rule's lists
// (lower-cased copies and std::string searches per entry), over a mix of realistic paths. Both
// must agree on every path before anything is timed. Prints the ratio compiled / naive.
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "BenchRatio.hpp"

#include "V1ReadFilter.hpp"

using namespace velko::endpoint;
namespace rf = V1ReadFilter;

namespace {

const std::vector<std::string> kPaths = {
    "/Users/dev/src/project/src/parser/tokenizer.ts",
    "/Users/dev/src/project/node_modules/react/cjs/react.development.js",
    "/Users/dev/.ssh/id_ed25519.pub",
    "/Users/dev/.cargo/registry/src/index.crates.io-6f17d22bba15001f/serde-1.0.197/src/lib.rs",
    "/opt/homebrew/lib/python3.12/site-packages/numpy/__init__.py",
    "/Users/dev/src/project/.git/objects/4b/825dc642cb6eb9a060e54bf8d69288fbee4904",
    "/Users/dev/Library/LaunchAgents/com.example.agent.plist",
    "/Users/dev/.claude/projects/-Users-dev-src-project/session.jsonl",
    "/private/tmp/claude-501/cwd-1234",
    "/Users/dev/src/project/README.md",
    "/usr/local/include/openssl/ssl.h",
    "/Users/dev/src/project/.env.production",
};

std::string lowered(const std::string& s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s.compare(i, 2, "\xC4\xB0") == 0) { out += 'i'; ++i; continue; }
        if (s.compare(i, 3, "\xE2\x84\xAA") == 0) { out += 'k'; i += 2; continue; }
        char c = s[i];
        out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
    }
    return out;
}

bool naivePathHit(const rf::RuleList& list, const std::string& h) {
    for (std::string_view e : list.entries) {
        const std::string needle(e);
        if (needle.empty()) continue;
        if (needle.back() == '/') {
            if (h.find(needle) != std::string::npos) return true;
        } else if (needle.find('/') != std::string::npos) {
            for (auto at = h.find(needle); at != std::string::npos; at = h.find(needle, at + 1)) {
                auto end = at + needle.size();
                if (end == h.size() || h[end] == '.' || h[end] == '/') return true;
            }
        } else {
            auto slash = h.rfind('/');
            std::string last = slash == std::string::npos ? h : h.substr(slash + 1);
            if (last.rfind(needle, 0) == 0 && (last.size() == needle.size() || last[needle.size()] == '.')) return true;
        }
    }
    return false;
}

bool naiveSubstringHit(const rf::RuleList& list, const std::string& h) {
    for (std::string_view e : list.entries) {
        if (h.find(std::string(e)) != std::string::npos) return true;
    }
    return false;
}

bool endsWith(const std::string& s, const std::string& t) {
    return s.size() >= t.size() && s.compare(s.size() - t.size(), t.size(), t) == 0;
}

bool naiveSensitive(const std::string& path) {
    const auto lists = rf::ruleLists();
    const std::string p = lowered(path);
    if (endsWith(p, ".sample") && p.find("/.git/hooks/") != std::string::npos) return false;
    if (naiveSubstringHit(lists[2], p)) return false;
    for (const char* suffix : {".md", ".txt", ".rst"}) {
        if (endsWith(p, suffix) && p.find("/.claude/skills/") != std::string::npos) return false;
    }
    if (endsWith(p, ".pyc") && p.find(".cpython-") != std::string::npos) return naivePathHit(lists[1], p);
    return naivePathHit(lists[0], p) || naivePathHit(lists[1], p);
}

std::optional<rf::DropReason> naiveDropReason(const std::string& h, const std::string& platform) {
    const auto lists = rf::ruleLists();
    std::optional<rf::DropReason> candidate;
    if (platform.empty()) {
        candidate = rf::DropReason::noPlatform;
    } else {
        bool inside = false;
        for (std::string_view root : lists[3].entries) inside = inside || h.rfind(std::string(root), 0) == 0;
        if (!inside) candidate = rf::DropReason::outsideWorkspace;
        else if (naiveSubstringHit(lists[4], h)) candidate = rf::DropReason::pkgCache;
        else if (naiveSubstringHit(lists[5], h)) candidate = rf::DropReason::noisyPath;
    }
    if (candidate && naiveSensitive(h)) return std::nullopt;
    return candidate;
}

void BM_Compiled(benchmark::State& state) {
    rf::compiled();
    for (auto _ : state) {
        for (const auto& p : kPaths) benchmark::DoNotOptimize(rf::dropReason(p, "claude-code"));
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kPaths.size()));
}

void BM_Naive(benchmark::State& state) {
    for (auto _ : state) {
        for (const auto& p : kPaths) benchmark::DoNotOptimize(naiveDropReason(p, "claude-code"));
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kPaths.size()));
}

BENCHMARK(BM_Naive)->Name("baseline/naive_scan");
BENCHMARK(BM_Compiled)->Name("read_filter/compiled");

}  // namespace

int main(int argc, char** argv) {
    for (const auto& p : kPaths) {
        for (const char* platform : {"claude-code", ""}) {
            if (rf::dropReason(p, platform) != naiveDropReason(p, platform)) {
                std::fprintf(stderr, "compiled and naive classification disagree on %s\n", p.c_str());
                return 1;
            }
        }
    }
    return velko::bench::runWithRatios(argc, argv, {{"read_filter/compiled", "baseline/naive_scan"}});
}
