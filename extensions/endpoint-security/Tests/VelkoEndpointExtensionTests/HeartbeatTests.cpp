// The heartbeat record read back by an independent parser (Python json with object_pairs_hook),
// the boot id's form, and the memory thresholds with an injected exit.
#include <cstddef>
#include <string>

#include <gtest/gtest.h>

#include "Heartbeat.hpp"
#include "velko/test/TempDir.hpp"
#include "velko/test/Shell.hpp"
#include "velko/test/Golden.hpp"
#include "velko/platform/Log.hpp"

namespace velko::endpoint {
namespace {

const std::string kChecker = "extensions/endpoint-security/Tests/VelkoEndpointExtensionTests/tools/check_heartbeat.py";

std::string pythonReading(const std::string& lines) {
    velko::test::TempDir dir;
    const std::string path = dir.file("heartbeats.jsonl");
    velko::test::writeFile(path, lines);
    return velko::test::commandOutput("python3 " + velko::test::shellQuoted(velko::test::sourceFile(kChecker)) + " " +
                                      velko::test::shellQuoted(path) + " 2>&1");
}

TEST(HeartbeatRecord, KeysOrderAndValuesAsAnIndependentParserReadsThem) {
    HeartbeatRecord r;
    r.rssMB = 37;
    r.bufferDepth = 19'999;
    r.spoolDepth = 4;
    r.oversizeFramesDropped = 2;
    r.watchedProcesses = 3;
    r.sweptDead = 1;
    r.eventCounts = {{"exec", 5}, {"open", 9'223'372'036'854'775'807}, {"we\"ird\\name", 1}};
    r.authJSON = R"({"armed":false,"reason":"no_policy","exec_state":"disarmed"})";
    r.bootID = makeBootID();
    r.deliveryLoss = {11, 12, 13, 14};
    r.noiseMutesJSON = R"({"applied":[]})";
    r.v1ReadRule = "ab12";
    r.v1ReadFilterJSON = V1ReadFilterGateReport{true}.json();

    EXPECT_EQ(pythonReading(r.json() + "\n"),
              "rss_mb=37 buffer_depth=19999 spool_depth=4 oversize_frames_dropped=2 watched_processes=3 "
              "swept_dead=1 ring_dropped=11 spool_refused=12 spool_failed=13 spool_discarded_bytes=14 boot_id=" +
                  r.bootID +
                  " v1_read_rule=ab12 armed=true count:exec=5 count:open=9223372036854775807 "
                  "count:we\"ird\\name=1\n");
}

TEST(HeartbeatRecord, BeforeAnyEventAllFifteenKeysWithEmptyCountsAndUnreadableMemory) {
    HeartbeatRecord r;
    r.rssMB = footprintMegabytes(std::nullopt);
    r.bootID = bootID();
    r.v1ReadFilterJSON = V1ReadFilterGateReport{}.json();
    const std::string text = r.json();
    EXPECT_NE(text.find(R"("event_counts":{},)"), std::string::npos) << text;
    EXPECT_EQ(pythonReading(text + "\n"),
              "rss_mb=-1 buffer_depth=0 spool_depth=0 oversize_frames_dropped=0 watched_processes=0 swept_dead=0 "
              "ring_dropped=0 spool_refused=0 spool_failed=0 spool_discarded_bytes=0 boot_id=" +
                  bootID() + " v1_read_rule= armed=false\n");
}

TEST(HeartbeatRecord, LogLineCarriesTheValuesInRecordOrder) {
    HeartbeatRecord r;
    r.rssMB = 5;
    r.bufferDepth = 6;
    r.spoolDepth = 7;
    r.oversizeFramesDropped = 8;
    r.deliveryLoss = {1, 2, 3, 4};
    r.watchedProcesses = 9;
    r.sweptDead = 10;
    EXPECT_EQ(r.logLine(),
              "heartbeat: rss=5MB buf=6 spool=7 oversize_dropped=8 ring_dropped=1 spool_refused=2 spool_failed=3 "
              "spool_discarded_bytes=4 watched=9 swept=10");
}

// 8-4-4-4-12 upper-case hex digits, version 4, variant 10xx.
bool isUpperCaseUUIDVersion4(const std::string& s) {
    const std::string hex = "0123456789ABCDEF";
    if (s.size() != 36) return false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? s[i] != '-' : hex.find(s[i]) == std::string::npos) return false;
    }
    return s[14] == '4' && std::string("89AB").find(s[19]) != std::string::npos;
}

TEST(BootID, UUIDFormCheckerTellsTheFormApart) {
    const std::string good = "0F3C2B1A-9D8E-4C7B-A6F5-E4D3C2B1A098";
    EXPECT_TRUE(isUpperCaseUUIDVersion4(good));
    for (const std::string bad : {
             "0f3c2b1a-9d8e-4c7b-a6f5-e4d3c2b1a098",   // lower case
             "0F3C2B1A-9D8E-3C7B-A6F5-E4D3C2B1A098",   // version 3
             "0F3C2B1A-9D8E-4C7B-C6F5-E4D3C2B1A098",   // variant 110x
             "0F3C2B1A9D8E-4C7B-A6F5-E4D3C2B1A098-",   // dash misplaced
             "0F3C2B1A-9D8E-4C7B-A6F5-E4D3C2B1A09",    // one digit short
             "0F3C2B1A-9D8E-4C7B-A6F5-E4D3C2B1A0988",  // one digit over
             "0F3C2B1A-9D8E-4C7B-A6F5-E4D3C2B1A09G",   // not hex
         })
        EXPECT_FALSE(isUpperCaseUUIDVersion4(bad)) << bad;
}

TEST(BootID, UpperCaseUUIDVersion4FixedForTheProcessAndFreshWhenMade) {
    EXPECT_TRUE(isUpperCaseUUIDVersion4(bootID())) << bootID();
    EXPECT_EQ(&bootID(), &bootID());
    EXPECT_EQ(bootID(), bootID());
    const std::string a = makeBootID();
    const std::string b = makeBootID();
    EXPECT_TRUE(isUpperCaseUUIDVersion4(a)) << a;
    EXPECT_NE(a, b);
    // Python's uuid module reads it back as the same value.
    EXPECT_EQ(velko::test::commandOutput("python3 -c 'import uuid,sys; u=uuid.UUID(sys.argv[1]); "
                                         "print(str(u).upper(), u.version)' " + a),
              a + " 4\n");
}

TEST(MemoryLimit, FootprintInWholeMegabytes) {
    EXPECT_EQ(footprintMegabytes(std::nullopt), -1);
    EXPECT_EQ(footprintMegabytes(0), 0);
    EXPECT_EQ(footprintMegabytes((1ULL << 20) - 1), 0);
    EXPECT_EQ(footprintMegabytes(1025ULL << 20), 1025);
    EXPECT_EQ(footprintMegabytes((2049ULL << 20) + 12345), 2049);
}

TEST(MemoryLimit, ThresholdsWarnAboveOneGigabyteAndExitAboveTwo) {
    struct Case {
        std::int64_t rss;
        bool warning;
        bool exits;
    };
    const Case cases[] = {{-1, false, false}, {0, false, false},   {1024, false, false}, {1025, true, false},
                          {2048, true, false}, {2049, true, true}, {4096, true, true}};
    const platform::log::Logger log("com.velko.security.extension", "main");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rss);
        platform::log::CaptureSink sink;
        int exits = 0;
        const bool exceeded = enforceMemoryLimit(c.rss, log, [&] { ++exits; });
        EXPECT_EQ(exceeded, c.exits);
        EXPECT_EQ(exits, c.exits ? 1 : 0);
        std::vector<std::string> expected;
        const std::string mb = std::to_string(c.rss);
        if (c.warning) expected.push_back("ES RSS warning: " + mb + " MB — approaching 2GB cap");
        if (c.exits) expected.push_back("ES RSS exceeded 2GB (" + mb + " MB) — exiting for framework restart");
        EXPECT_EQ(sink.messages(), expected);
        const auto entries = sink.entries();
        if (c.exits) {
            ASSERT_EQ(entries.size(), 2u);
            EXPECT_EQ(entries[0].level, platform::log::Level::error);
            EXPECT_EQ(entries[1].level, platform::log::Level::fault);
        }
    }
}

}  // namespace
}  // namespace velko::endpoint
