// Encoding one event record, the hand-written encoder against a baseline measured in the same
// run: building the same record as an nlohmann::ordered_json and dumping it. Prints the ratio
// (encoder time / baseline time) per record kind; below 1 means the encoder is faster.
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "BenchRatio.hpp"
#include <nlohmann/json.hpp>

#include "EventSerializer.hpp"

using namespace velko::endpoint;
using OJ = nlohmann::ordered_json;

namespace {

ESEventPayload common(const char* type) {
    ESEventPayload r;
    r.type = type;
    r.timestamp = velko::platform::clock::WallTime(std::chrono::seconds(1765826103));
    r.pid = 4242;
    r.ppid = 4100;
    r.uid = 501;
    r.process.path = "/Users/dev/.nvm/versions/node/v22.11.0/bin/node";
    r.process.args = {"node", "/Users/dev/.npm-global/lib/node_modules/@anthropic-ai/claude-code/cli.js", "--print",
                      "refactor the parser"};
    r.process.cwd = "/Users/dev/src/project";
    r.process.cdhash = "00112233445566778899aabbccddeeff00112233";
    r.process.signingID = "node";
    r.process.teamID = "HX7739G8FX";
    r.token = {4242, 7};
    r.pidVersion = 7;
    r.consoleUser = "dev";
    r.agentMatch = {true, "claude-code", "arg_match"};
    r.originalPPID = 4100;
    r.kernelTimeNS = 1765826103987654321;
    r.machTime = 123456789012345;
    return r;
}

ESEventPayload openRecord() {
    ESEventPayload r = common("open");
    r.event.file = FileDetailPayload{"/Users/dev/src/project/src/parser/tokenizer.ts", std::nullopt, std::nullopt, 1};
    r.elidedReads = 4;
    return r;
}

ESEventPayload execRecord() {
    ESEventPayload r = common("exec");
    r.process.binaryHash = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
    r.responsibleToken = AuditTokenPayload{4000, 2};
    r.execTarget = ExecTargetPayload{"/usr/bin/git", "com.apple.git", std::nullopt, true,
                                     "a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3", {4300, 1}};
    return r;
}

ESEventPayload forkRecord() {
    ESEventPayload r = common("fork");
    r.forkChild = ForkChildPayload{{4301, 1}, 4242, 4242, AuditTokenPayload{4000, 2}};
    return r;
}

OJ token(const AuditTokenPayload& t) {
    OJ j;
    j["pid"] = t.pid;
    j["pid_version"] = t.pidVersion;
    return j;
}

// The same record through a generic JSON tree.
std::string baseline(const ESEventPayload& r) {
    OJ j;
    j["v"] = r.v;
    j["type"] = r.type;
    j["timestamp"] = velko::platform::clock::iso8601(r.timestamp);
    j["pid"] = r.pid;
    j["ppid"] = r.ppid;
    j["uid"] = r.uid;
    OJ p;
    p["path"] = r.process.path;
    p["args"] = r.process.args;
    p["cwd"] = r.process.cwd;
    if (r.process.cdhash) p["cdhash"] = *r.process.cdhash;
    p["signing_id"] = r.process.signingID;
    p["team_id"] = r.process.teamID;
    p["is_platform_binary"] = r.process.isPlatformBinary;
    if (r.process.binaryHash) p["binary_hash"] = *r.process.binaryHash;
    j["process"] = std::move(p);
    OJ e = OJ::object();
    if (r.event.file) {
        OJ f;
        f["path"] = r.event.file->path;
        if (r.event.file->modified) f["modified"] = *r.event.file->modified;
        if (r.event.file->prevPath) f["prev_path"] = *r.event.file->prevPath;
        if (r.event.file->openFlags) f["open_flags"] = *r.event.file->openFlags;
        e["file"] = std::move(f);
    }
    j["event"] = std::move(e);
    j["token"] = token(r.token);
    j["frame_schema"] = r.frameSchema;
    j["pid_version"] = r.pidVersion;
    if (r.consoleUser) j["console_user"] = *r.consoleUser;
    if (r.username) j["username"] = *r.username;
    j["agent_match"] = OJ{{"matched", r.agentMatch.matched}, {"platform", r.agentMatch.platform}, {"match_reason", r.agentMatch.matchReason}};
    if (r.responsibleToken) j["responsible_token"] = token(*r.responsibleToken);
    j["original_ppid"] = r.originalPPID;
    j["kernel_time_ns"] = r.kernelTimeNS;
    j["mach_time"] = r.machTime;
    if (r.execTarget) {
        OJ t;
        t["path"] = r.execTarget->path;
        if (r.execTarget->signing_id) t["signing_id"] = *r.execTarget->signing_id;
        if (r.execTarget->team_id) t["team_id"] = *r.execTarget->team_id;
        t["is_platform_binary"] = r.execTarget->is_platform_binary;
        if (r.execTarget->cdhash) t["cdhash"] = *r.execTarget->cdhash;
        t["token"] = token(r.execTarget->token);
        j["exec_target"] = std::move(t);
    }
    if (r.forkChild) {
        OJ c;
        c["token"] = token(r.forkChild->token);
        c["ppid"] = r.forkChild->ppid;
        c["original_ppid"] = r.forkChild->original_ppid;
        if (r.forkChild->responsible_token) c["responsible_token"] = token(*r.forkChild->responsible_token);
        j["fork_child"] = std::move(c);
    }
    if (r.coalescedWrites) j["coalesced_writes"] = *r.coalescedWrites;
    if (r.elidedReads) j["elided_reads"] = *r.elidedReads;
    return j.dump();
}

template <ESEventPayload (*Make)()>
void BM_Encoder(benchmark::State& state) {
    const ESEventPayload r = Make();
    for (auto _ : state) benchmark::DoNotOptimize(EventEncoder::encoder().encode(r));
}

template <ESEventPayload (*Make)()>
void BM_Baseline(benchmark::State& state) {
    const ESEventPayload r = Make();
    for (auto _ : state) benchmark::DoNotOptimize(baseline(r));
}

BENCHMARK(BM_Encoder<openRecord>)->Name("encoder/open");
BENCHMARK(BM_Baseline<openRecord>)->Name("baseline/open");
BENCHMARK(BM_Encoder<execRecord>)->Name("encoder/exec");
BENCHMARK(BM_Baseline<execRecord>)->Name("baseline/exec");
BENCHMARK(BM_Encoder<forkRecord>)->Name("encoder/fork");
BENCHMARK(BM_Baseline<forkRecord>)->Name("baseline/fork");

}  // namespace

int main(int argc, char** argv) {
    // Both encodings of the same record must describe the same document.
    for (auto make : {openRecord, execRecord, forkRecord}) {
        const ESEventPayload r = make();
        const auto ours = nlohmann::ordered_json::parse(*EventEncoder::encoder().encode(r));
        if (ours != nlohmann::ordered_json::parse(baseline(r))) {
            std::fprintf(stderr, "encoder and baseline disagree on a %s record\n", r.type.c_str());
            return 1;
        }
    }
    return velko::bench::runWithRatios(
        argc, argv, {{"encoder/open", "baseline/open"}, {"encoder/exec", "baseline/exec"}, {"encoder/fork", "baseline/fork"}});
}
