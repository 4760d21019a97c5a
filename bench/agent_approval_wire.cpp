// Approval wire hot paths against baselines measured in the same run:
//  - decoding a typical "request" frame with presentation, enrich block and local context,
//    against a plain JSON parse of the same bytes;
//  - oneLine on a 4 KiB command (ASCII, and with non-ASCII text, escapes and emoji), against a
//    byte copy of the same text.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include "Approval/ApprovalFrames.hpp"
#include "BenchRatio.hpp"

namespace {

using nlohmann::json;
using velko::agent::ApprovalInboundDecoder;
using velko::agent::ApprovalText;

std::string typicalRequest() {
    json steps = json::array();
    for (int i = 0; i < 4; ++i)
        steps.push_back({{"text", "grep -rn TODO src/module" + std::to_string(i)}, {"program", "grep"}, {"span", {0, 4}},
                         {"reads", "src/"}, {"count", 1}});
    const json body = {
        {"type", "request"},
        {"id", "6f1c2a9e-4b7d-4e0a-9c1f-3d2b8a7e5f10"},
        {"summary", "grep -rn TODO src | xargs sed -i 's/TODO/DONE/'"},
        {"detail", "Bash: grep -rn TODO src | xargs sed -i 's/TODO/DONE/'"},
        {"tool", "Bash"},
        {"harness", "claude-code"},
        {"cwd", "/home/dev/src/velko"},
        {"rule", "writes-outside-workspace"},
        {"expires_at", "2026-12-16T02:30:00.250Z"},
        {"issued_at", "2026-12-16T02:29:30Z"},
        {"window_ms", 30000},
        {"allow_on_toast", false},
        {"permission_mode", "default"},
        {"agent_label", "Claude Code"},
        {"binary", "/usr/bin/sed"},
        {"argv_head", "sed -i"},
        {"verb_class", "mutate"},
        {"rule_title", "Writes outside the workspace"},
        {"presentation",
         {{"pv", 1},
          {"title", "Your agent wants to edit files in place"},
          {"agent", {{"display", "Claude Code"}, {"label", "claude"}, {"tier", "verified"}}},
          {"badge", {{"class", "mutate"}, {"text", "Edits files"}}},
          {"command", {{"text", "grep -rn TODO src | xargs sed -i 's/TODO/DONE/'"}, {"span", {26, 32}}}},
          {"why", "Rule: Writes outside the workspace"},
          {"where", "~/src/velko"},
          {"lines", {"sed -i over grep results", "in ~/src/velko"}},
          {"deadline", "02:30"},
          {"auth_reason", "edit files in ~/src/velko"},
          {"urgency", "normal"},
          {"relevance", 0.6},
          {"group", {{"key", "claude-code:4242"}, {"label", "Claude Code \u2014 velko"}}},
          {"enrich", {{"v", 1}, {"kind", "shell"}, {"steps", steps}, {"why_plain", "rewrites every TODO"}}}}},
        {"local_context", {{"you_asked", "mark the TODOs done"}, {"agent_reason", "the user asked"}}},
    };
    return body.dump();
}

std::string command4k(bool ascii) {
    const std::string piece = ascii ? "find . -name '*.o' -delete && make -j8 all; " : "echo 'caf\u00e9 \U0001F600'\t| tee \u202Eout\r\n ";
    std::string out;
    while (out.size() < 4096) out += piece;
    out.resize(4096);
    // Whole scalars only.
    while (!out.empty() && (static_cast<unsigned char>(out.back()) & 0xC0) == 0x80) out.pop_back();
    if (!out.empty() && static_cast<unsigned char>(out.back()) >= 0xC0) out.pop_back();
    return out;
}

void plain_json_parse(benchmark::State& state) {
    const std::string body = typicalRequest();
    for (auto _ : state) benchmark::DoNotOptimize(json::parse(body));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(plain_json_parse);

void decode_request_frame(benchmark::State& state) {
    const std::string body = typicalRequest();
    if (!ApprovalInboundDecoder::decode(body).ok()) state.SkipWithError("typical request does not decode");
    for (auto _ : state) benchmark::DoNotOptimize(ApprovalInboundDecoder::decode(body));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(decode_request_frame);

void byte_copy_4k(benchmark::State& state) {
    const std::string text = command4k(state.range(0) != 0);
    for (auto _ : state) {
        std::string copy(text);
        benchmark::DoNotOptimize(copy.data());
        benchmark::ClobberMemory();
    }
}
BENCHMARK(byte_copy_4k)->Arg(1)->Arg(0);

void one_line_4k(benchmark::State& state) {
    const std::string text = command4k(state.range(0) != 0);
    for (auto _ : state) benchmark::DoNotOptimize(ApprovalText::oneLine(text, 160));
}
BENCHMARK(one_line_4k)->Arg(1)->Arg(0);

}  // namespace

int main(int argc, char** argv) {
    return velko::bench::runWithRatios(argc, argv,
                                       {{"decode_request_frame", "plain_json_parse"},
                                        {"one_line_4k/1", "byte_copy_4k/1"},
                                        {"one_line_4k/0", "byte_copy_4k/0"}});
}
