#include "EventSerializer.hpp"

#include <chrono>
#include <climits>
#include <cstdint>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "velko/test/TempDir.hpp"
#include "velko/test/Shell.hpp"
#include "velko/test/Golden.hpp"

#include <velko/platform/Crypto.hpp>

using namespace velko::endpoint;
using velko::platform::clock::WallTime;
namespace es = velko::platform::es;

namespace {

const std::string kTools = "extensions/endpoint-security/Tests/VelkoEndpointExtensionTests/tools/";

std::string encode(const ESEventPayload& r) {
    const auto bytes = EventEncoder::encoder().encode(r);
    EXPECT_TRUE(bytes.has_value());
    return bytes.value_or("");
}

WallTime at(std::int64_t seconds, std::int64_t nanos = 0) {
    return WallTime(std::chrono::duration_cast<WallTime::duration>(std::chrono::seconds(seconds) + std::chrono::nanoseconds(nanos)));
}

ProcessPayload git() {
    ProcessPayload p;
    p.path = "/usr/bin/git";
    p.args = {"git", "status", "--short"};
    p.cwd = "/Users/dev/repo";
    p.signingID = "com.apple.git";
    p.isPlatformBinary = true;
    return p;
}

ProcessPayload claude() {
    ProcessPayload p;
    p.path = "/Users/dev/.local/bin/claude";
    p.args = {"claude", "-p", "fix it"};
    p.cwd = "/Users/dev/repo";
    p.cdhash = "00112233445566778899aabbccddeeff00112233";
    p.signingID = "com.anthropic.claude-code";
    p.teamID = "Q6L2SF6YDW";
    p.binaryHash = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
    return p;
}

// A record of git run under an agent, at 2025-12-15T19:15:03.987654321Z.
ESEventPayload base(const std::string& type) {
    ESEventPayload r;
    r.type = type;
    r.timestamp = at(1765826103, 987654321);
    r.pid = 4242;
    r.ppid = 4100;
    r.uid = 501;
    r.process = git();
    r.token = {4242, 7};
    r.pidVersion = 7;
    r.agentMatch = {true, "claude-code", "parent_is_agent"};
    r.originalPPID = 4100;
    r.kernelTimeNS = 1765826103987654321;
    r.machTime = 123456789012;
    return r;
}

FileDetailPayload file(const std::string& path) { return FileDetailPayload{path, std::nullopt, std::nullopt, std::nullopt}; }

struct RecordCase {
    const char* what;
    ESEventPayload record;
    std::vector<std::string> optionalKeys;  // the optional top-level keys present, for the jq check
};

// Every case's record, byte for byte, one a line in case order.
const std::string kGoldenRecords = "extensions/endpoint-security/Tests/VelkoEndpointExtensionTests/golden/event_records.jsonl";

std::vector<std::string> goldenRecordLines() {
    std::istringstream in(velko::test::readFile(velko::test::sourceFile(kGoldenRecords)));
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

std::vector<RecordCase> recordCases() {
    std::vector<RecordCase> cases;

    {
        ESEventPayload r = base("unknown");
        r.agentMatch = {false, "", ""};
        cases.push_back({"no optional member: exactly the 15 keys", r,
                         {}});
    }
    {
        ESEventPayload r = base("exec");
        r.process = claude();
        r.event.exec = ExecDetailPayload{"/Users/dev/bin/run.sh", ScriptStatPayload{16777231, UINT64_MAX, -5, 0}, std::nullopt};
        r.consoleUser = "dev";
        r.username = "dev";
        r.agentMatch = {true, "claude-code", "code_signing"};
        r.responsibleToken = AuditTokenPayload{4000, 2};
        r.execTarget = ExecTargetPayload{"/Users/dev/.local/bin/claude", "com.anthropic.claude-code", "Q6L2SF6YDW", false,
                                         "00112233445566778899aabbccddeeff00112233", {4242, 8}};
        cases.push_back({"exec of an agent with every member it can carry", r,
                         {"console_user", "username", "responsible_token", "exec_target"}});
    }
    {
        ESEventPayload r = base("fork");
        r.username = "root";
        r.forkChild = ForkChildPayload{{4243, 1}, 4242, 4242, AuditTokenPayload{4000, 2}};
        cases.push_back({"fork with the child's responsible process", r,
                         {"username", "fork_child"}});
    }
    {
        ESEventPayload r = base("fork");
        r.forkChild = ForkChildPayload{{4243, 1}, 4242, 1, std::nullopt};
        cases.push_back({"fork without a responsible process", r,
                         {"fork_child"}});
    }
    {
        ESEventPayload r = base("exit");
        r.consoleUser = "dev";
        cases.push_back({"exit with a console user", r,
                         {"console_user"}});
    }
    {
        ESEventPayload r = base("open");
        r.event.file = file("/etc/hosts");
        r.event.file->openFlags = 1;
        r.elidedReads = 12;
        cases.push_back({"open with flags and elided reads", r,
                         {"elided_reads"}});
    }
    {
        ESEventPayload r = base("write");
        r.event.file = file("/Users/dev/repo/main.c");
        r.coalescedWrites = 3;
        cases.push_back({"write with coalesced writes", r,
                         {"coalesced_writes"}});
    }
    {
        ESEventPayload r = base("write");
        r.event.file = file("/tmp/x");
        r.coalescedWrites = 0;
        r.elidedReads = 0;
        cases.push_back({"zero counts are values, not absences", r,
                         {"coalesced_writes", "elided_reads"}});
    }
    {
        ESEventPayload r = base("close");
        r.event.file = file("/Users/dev/repo/main.c");
        r.event.file->modified = false;
        cases.push_back({"close with modified false written", r, {}});
    }
    {
        ESEventPayload r = base("close");
        r.event.file = file("/Users/dev/repo/main.c");
        r.event.file->modified = true;
        cases.push_back({"close after a change", r, {}});
    }
    {
        ESEventPayload r = base("rename");
        r.event.file = file("/Users/dev/repo/new.c");
        r.event.file->prevPath = "/Users/dev/repo/old.c";
        cases.push_back({"rename with the previous path", r,
                         {}});
    }
    {
        ESEventPayload r = base("unlink");
        r.event.file = file("/Users/dev/repo/gone.c");
        cases.push_back({"unlink", r, {}});
    }
    {
        ESEventPayload r = base("create");
        r.event.file = file("/Users/dev/repo/new dir/a.txt");
        cases.push_back({"create", r, {}});
    }
    {
        ESEventPayload r = base("unknown");
        r.event.network = NetworkDetailPayload{"2001:db8::1", 443, 6};
        cases.push_back({"network detail of the schema", r, {}});
    }
    {
        ESEventPayload r = base("exec");
        r.event.exec = ExecDetailPayload{};
        cases.push_back({"exec detail with nothing in it", r, {}});
    }
    {
        ESEventPayload r = base("exec");
        r.event.exec = ExecDetailPayload{std::nullopt, ScriptStatPayload{0, 0, 0, 0}, std::nullopt};
        cases.push_back({"script identity without its path", r, {}});
    }
    {
        ESEventPayload r = base("open");
        r.pid = -1;
        r.ppid = 0;
        r.uid = 4294967295;
        r.token = {INT32_MIN, INT32_MAX};
        r.pidVersion = INT32_MIN;
        r.originalPPID = INT32_MAX;
        r.kernelTimeNS = INT64_MIN;
        r.machTime = UINT64_MAX;
        r.event.file = file("");
        r.event.file->openFlags = INT32_MIN;
        r.coalescedWrites = INT64_MAX;
        cases.push_back({"integer extremes", r,
                         {"coalesced_writes"}});
    }
    {
        ESEventPayload r = base("exec");
        r.process.path = "/tmp/we\"ird\\dir/\xc3\xa9t\xc3\xa9/\xf0\x9f\x98\x80";
        r.process.args = {"a\tb\nc\rd", std::string("nul\0byte", 8), "\x01\x1f\x7f", "bad\xff\xc3(", ""};
        r.process.cwd = "\b\f";
        r.process.args.push_back("\xe2\x80\xa8");
        cases.push_back({"strings: escapes, non-ASCII kept, invalid bytes replaced", r,
                         {}});
    }
    {
        ESEventPayload r = base("exec");
        r.event.exec = ExecDetailPayload{std::nullopt, std::nullopt, "unheld_image"};
        cases.push_back({"an exec stopped before its image ran", r, {}});
    }
    return cases;
}

const std::vector<std::string> kTopKeys = {
    "v", "type", "timestamp", "pid", "ppid", "uid", "process", "event", "token", "frame_schema", "pid_version",
    "console_user", "username", "agent_match", "responsible_token", "original_ppid", "kernel_time_ns", "mach_time",
    "exec_target", "fork_child", "coalesced_writes", "elided_reads"};
const std::vector<std::string> kOptionalTopKeys = {"console_user",  "username",   "responsible_token", "exec_target",
                                                   "fork_child",    "coalesced_writes", "elided_reads"};

// The top-level keys expected in order, as jq -c prints them.
std::string expectedKeysLine(const std::vector<std::string>& optionalPresent) {
    std::string line = "[";
    bool first = true;
    for (const std::string& k : kTopKeys) {
        const bool optional = std::find(kOptionalTopKeys.begin(), kOptionalTopKeys.end(), k) != kOptionalTopKeys.end();
        if (optional && std::find(optionalPresent.begin(), optionalPresent.end(), k) == optionalPresent.end()) continue;
        if (!first) line += ",";
        first = false;
        line += "\"" + k + "\"";
    }
    return line + "]\n";
}

}  // namespace

TEST(EventRecords, EachKindEncodesByteExactly) {
    const auto cases = recordCases();
    std::string all;
    for (const RecordCase& c : cases) all += encode(c.record) + "\n";
    EXPECT_TRUE(velko::test::matchesGolden(all, kGoldenRecords));
    // Line by line too, so a failure names its case.
    const auto golden = goldenRecordLines();
    for (std::size_t i = 0; i < cases.size() && i < golden.size(); ++i) EXPECT_EQ(encode(cases[i].record), golden[i]) << cases[i].what;
    // One reused buffer, as the Recorder encodes, gives the same bytes whatever it held before.
    std::string reused = std::string(100'000, 'x');
    for (std::size_t i = 0; i < cases.size() && i < golden.size(); ++i) {
        ASSERT_TRUE(EventEncoder::encoder().encodeInto(cases[i].record, reused));
        EXPECT_EQ(reused, golden[i]) << cases[i].what;
        const auto frame = EventEncoder::encoder().encodeFrame(cases[i].record);
        ASSERT_TRUE(frame.has_value());
        EXPECT_EQ(std::string(frame->begin(), frame->end()), golden[i]) << cases[i].what;
    }
}

TEST(EventRecords, IndependentDecodersAgree) {
    velko::test::TempDir dir;
    const std::string path = dir.file("records.jsonl");
    std::string all;
    std::string expectedKeys;
    const auto cases = recordCases();
    for (const RecordCase& c : cases) {
        all += encode(c.record) + "\n";
        expectedKeys += expectedKeysLine(c.optionalKeys);
    }
    velko::test::writeFile(path, all);

    const std::string python = velko::test::commandOutput(
        "python3 " + velko::test::shellQuoted(velko::test::sourceFile(kTools + "check_event_records.py")) + " " +
        velko::test::shellQuoted(path) + " 2>&1");
    EXPECT_EQ(python, "ok " + std::to_string(cases.size()) + "\n");

    const std::string jq = velko::test::commandOutput("jq -c keys_unsorted " + velko::test::shellQuoted(path) + " 2>&1");
    EXPECT_EQ(jq, expectedKeys);
    // The 15 keys of a record without optional members.
    EXPECT_EQ(jq.substr(0, jq.find('\n') + 1),
              R"(["v","type","timestamp","pid","ppid","uid","process","event","token","frame_schema","pid_version","agent_match","original_ppid","kernel_time_ns","mach_time"])"
              "\n");
}

TEST(EventRecords, TimestampsAreWholeSecondsInUtcAsDateWritesThem) {
    // Nanoseconds since the epoch; fractions are cut towards the earlier second.
    const std::vector<std::int64_t> times = {
        0, 999'999'999, 1'000'000'000, 951'782'400'000'000'000, 1'709'164'800'500'000'000, 1'765'826'103'987'654'321,
        2'147'483'648'000'000'000, 4'102'444'800'000'000'000, INT64_MAX, INT64_MIN, -1, -500'000'000,
        -1'000'000'000, -86'400'250'000'000};
    ESEventPayload r = base("exit");
    for (std::int64_t ns : times) {
        const std::uint64_t magnitude = ns < 0 ? 0 - static_cast<std::uint64_t>(ns) : static_cast<std::uint64_t>(ns);
        std::string frac = std::to_string(magnitude % 1'000'000'000);
        frac.insert(0, 9 - frac.size(), '0');
        const std::string at = std::string(ns < 0 ? "-" : "") + std::to_string(magnitude / 1'000'000'000) + "." + frac;
        std::string expected = velko::test::commandOutput("date -u -d @" + at + " +%Y-%m-%dT%H:%M:%SZ");
        ASSERT_FALSE(expected.empty()) << at;
        expected.pop_back();
        r.timestamp = WallTime(std::chrono::duration_cast<WallTime::duration>(std::chrono::nanoseconds(ns)));
        const std::string bytes = encode(r);
        EXPECT_NE(bytes.find(",\"timestamp\":\"" + expected + "\","), std::string::npos) << at << " -> " << bytes;
    }
}

TEST(EventRecords, SharedEncoderIsSafeFromManyThreads) {
    EXPECT_EQ(&EventEncoder::encoder(), &EventEncoder::encoder());
    const auto cases = recordCases();
    const auto expected = goldenRecordLines();
    ASSERT_EQ(expected.size(), cases.size());
    std::vector<std::thread> threads;
    std::vector<int> wrong(6, 0);
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 300; ++i) {
                const std::size_t index = static_cast<std::size_t>(i + t) % cases.size();
                const RecordCase& c = cases[index];
                ESEventPayload other = c.record;
                other.timestamp = at(1765826103 + (i % 3) * 86400);  // a different second per call
                const std::string day = i % 3 == 0 ? "2025-12-15" : i % 3 == 1 ? "2025-12-16" : "2025-12-17";
                const std::string got = EventEncoder::encoder().encode(other).value_or("");
                if (got.find("\"timestamp\":\"" + day + "T19:15:03Z\"") == std::string::npos) ++wrong[t];
                if (EventEncoder::encoder().encode(c.record) != expected[index]) ++wrong[t];
            }
        });
    }
    for (auto& th : threads) th.join();
    for (int t = 0; t < 6; ++t) EXPECT_EQ(wrong[t], 0) << t;
}

TEST(EventRecords, Utf8RepairMatchesPython) {
    std::vector<std::string> inputs = {
        "", "plain", "/\\\"", std::string("a\0b", 3), "\x01\x08\x09\x0a\x0c\x0d\x1f\x7f",
        "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80", "\xf4\x8f\xbf\xbf", "\xef\xbb\xbf", "\xe2\x80\xa8\xe2\x80\xa9",
        // truncated sequences
        "\xc3", "\xe2\x82", "\xf0\x9f\x98", "a\xf0\x9f\x98" "b", "\xe2\x82\x41", "\xf0\x9f\xc3\xa9", "\xe2",
        // overlongs
        "\xc0\xaf", "\xc1\xbf", "\xe0\x80\xaf", "\xe0\x9f\xbf", "\xf0\x80\x80\xaf", "\xf0\x8f\xbf\xbf", "\xc0\x80",
        // surrogates, alone and as a CESU-8 pair
        "\xed\xa0\x80", "\xed\xbf\xbf", "\xed\xa0\x80\xed\xb0\x80", "\xed\x9f\xbf",
        // above U+10FFFF and the old five- and six-byte forms
        "\xf4\x90\x80\x80", "\xf5\x80\x80\x80", "\xf7\xbf\xbf\xbf", "\xf8\x88\x80\x80\x80", "\xfc\x84\x80\x80\x80\x80",
        // stray continuation bytes and bytes that never occur
        "\x80", "\xbf", "\x80\x80\x80", "\xfe", "\xff", "\xfe\xff", "\xff\xfe\x00\x00",
        // the Unicode standard's example of maximal subparts
        "\x61\xf1\x80\x80\xe1\x80\xc2\x62\x80\x63\x80\xbf\x64",
        "/usr/bin/\xff\xfe/git\xc3",
        // long ASCII runs around invalid and valid sequences, at every offset of an eight-byte word
        "abcdefgh\xff", "abcdefghijklmno\xc3\xa9pqrstuvwxyz0123456\xe2\x82", "0123456\x80" "89abcdef",
        "/Users/dev/work/project/src/\xf0\x9f\x98\x80/module/file.ts", "1234567812345678\xed\xa0\x80",
        // the edges of each sequence length, all valid
        "\x7f\xc2\x80\xdf\xbf\xe0\xa0\x80\xed\x9f\xbf\xee\x80\x80\xef\xbf\xbf\xf0\x90\x80\x80\xf4\x8f\xbf\xbf",
    };
    std::mt19937 rng(20261215);
    const unsigned char interesting[] = {0x00, 0x1f, 0x22, 0x2f, 0x41, 0x5c, 0x7f, 0x80, 0x8f, 0x90, 0x9f, 0xa0,
                                         0xbf, 0xc0, 0xc1, 0xc2, 0xdf, 0xe0, 0xe1, 0xec, 0xed, 0xee, 0xef, 0xf0,
                                         0xf1, 0xf3, 0xf4, 0xf5, 0xf8, 0xfe, 0xff};
    for (int i = 0; i < 3000; ++i) {
        std::string s(rng() % 48, '\0');
        for (char& c : s) c = static_cast<char>(i % 2 ? rng() : interesting[rng() % sizeof interesting]);
        inputs.push_back(s);
    }
    // Mostly plain text, as paths are, with a byte to escape or repair at any offset of a
    // sixteen-byte block, up to several blocks long.
    for (int i = 0; i < 3000; ++i) {
        std::string s(rng() % 80, '\0');
        for (char& c : s)
            c = static_cast<char>(rng() % 8 ? 'a' + rng() % 26 : interesting[rng() % sizeof interesting]);
        inputs.push_back(s);
    }
    std::string lines;
    auto hex = [](const std::string& s) {
        return velko::platform::crypto::hexLower(velko::platform::crypto::bytesOf(s));
    };
    for (const std::string& in : inputs) {
        std::string literal;
        appendJSONString(literal, in);
        lines += hex(in) + " " + hex(utf8Repaired(in)) + " " + hex(literal) + "\n";
    }
    velko::test::TempDir dir;
    velko::test::writeFile(dir.file("cases.txt"), lines);
    const std::string python = velko::test::commandOutput(
        "python3 " + velko::test::shellQuoted(velko::test::sourceFile(kTools + "check_utf8_repair.py")) + " " +
        velko::test::shellQuoted(dir.file("cases.txt")) + " 2>&1");
    EXPECT_EQ(python, "ok " + std::to_string(inputs.size()) + "\n");

    // A few by hand, so a fault is readable here too.
    const std::string fffd = "\xef\xbf\xbd";
    EXPECT_EQ(utf8Repaired("\x61\xf1\x80\x80\xe1\x80\xc2\x62\x80\x63\x80\xbf\x64"),
              "a" + fffd + fffd + fffd + "b" + fffd + "c" + fffd + fffd + "d");
    EXPECT_EQ(utf8Repaired("\xe0\x80\xaf"), fffd + fffd + fffd);
    EXPECT_EQ(utf8Repaired("\xed\xa0\x80"), fffd + fffd + fffd);
    EXPECT_EQ(utf8Repaired("\xf0\x9f\x98"), fffd);
    EXPECT_EQ(utf8Repaired("\xf4\x90\x80\x80"), fffd + fffd + fffd + fffd);
}

TEST(EventRecords, CdhashHex) {
    std::vector<std::uint8_t> counting(20);
    for (std::size_t i = 0; i < counting.size(); ++i) counting[i] = static_cast<std::uint8_t>((i % 16) * 17);
    EXPECT_EQ(ESIdentity::cdhashHex(counting), "00112233445566778899aabbccddeeff00112233");
    EXPECT_EQ(ESIdentity::cdhashHex(std::vector<std::uint8_t>(20, 0)), std::string(40, '0'));
    EXPECT_EQ(ESIdentity::cdhashHex({}), "");
    EXPECT_EQ(ESIdentity::cdhashHex(std::vector<std::uint8_t>{0x0f, 0xf0, 0xab}), "0ff0ab");
}

TEST(EventRecords, ExecTargetFromAProcessRecord) {
    const std::string path = "/usr/bin/git";
    const std::string badPath = "/tmp/\xff" "ab\xc3";
    const std::string sid = "com.apple.git";
    const std::string team = "TEAM123456";

    struct Case {
        const char* what;
        es::es_string_token_t path;
        es::es_string_token_t signing;
        es::es_string_token_t team;
        bool noExecutable;
        std::string expected;
    };
    const std::string tail = R"("is_platform_binary":true,"cdhash":"0000000000000000000000000000000000000000","token":{"pid":321,"pid_version":9}})";
    const std::vector<Case> cases = {
        {"every field", {path.size(), path.data()}, {sid.size(), sid.data()}, {team.size(), team.data()}, false,
         R"({"path":"\/usr\/bin\/git","signing_id":"com.apple.git","team_id":"TEAM123456",)" + tail},
        {"length 0 leaves signing and team out", {path.size(), path.data()}, {0, sid.data()}, {0, nullptr}, false,
         R"({"path":"\/usr\/bin\/git",)" + tail},
        {"a length without data gives empty strings", {path.size(), path.data()}, {5, nullptr}, {3, nullptr}, false,
         R"({"path":"\/usr\/bin\/git","signing_id":"","team_id":"",)" + tail},
        {"only the given length is read", {4, path.data()}, {3, sid.data()}, {4, team.data()}, false,
         R"({"path":"\/usr","signing_id":"com","team_id":"TEAM",)" + tail},
        {"invalid UTF-8 in the path", {badPath.size(), badPath.data()}, {0, nullptr}, {0, nullptr}, false,
         "{\"path\":\"\\/tmp\\/\xef\xbf\xbd" "ab\xef\xbf\xbd\"," + tail},
        {"path of length 0", {0, path.data()}, {0, nullptr}, {0, nullptr}, false, R"({"path":"",)" + tail},
        {"path without data", {7, nullptr}, {0, nullptr}, {0, nullptr}, false, R"({"path":"",)" + tail},
        {"no executable at all", {0, nullptr}, {0, nullptr}, {0, nullptr}, true, R"({"path":"",)" + tail},
    };
    for (const Case& c : cases) {
        es::es_file_t exe;
        exe.path = c.path;
        es::es_process_t proc;
        proc.executable = c.noExecutable ? nullptr : &exe;
        proc.signing_id = c.signing;
        proc.team_id = c.team;
        proc.is_platform_binary = true;
        proc.audit_token = es::makeAuditToken(321, 9, 501, 20);
        const ExecTargetPayload target = ESWireIdentity::target(proc);
        ASSERT_TRUE(target.cdhash.has_value()) << c.what;
        ESEventPayload r = base("exec");
        r.execTarget = target;
        const std::string bytes = encode(r);
        const std::size_t at = bytes.find(",\"exec_target\":");
        ASSERT_NE(at, std::string::npos) << c.what;
        EXPECT_EQ(bytes.substr(at + 15, bytes.size() - at - 16), c.expected) << c.what;
    }

    es::es_file_t exe;
    exe.path = {path.size(), path.data()};
    es::es_process_t proc;
    proc.executable = &exe;
    for (std::size_t i = 0; i < es::ES_CDHASH_LEN; ++i) proc.cdhash[i] = static_cast<std::uint8_t>(0xa0 + i);
    proc.audit_token = es::makeAuditToken(77, 3);
    const ExecTargetPayload t = ESWireIdentity::target(proc);
    EXPECT_EQ(t.cdhash, "a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3");
    EXPECT_EQ(t.token, (AuditTokenPayload{77, 3}));
    EXPECT_FALSE(t.is_platform_binary);
    EXPECT_EQ(t, ESWireIdentity::target(proc));
}
