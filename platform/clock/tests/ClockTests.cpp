#include "velko/platform/Clock.hpp"

#include <gtest/gtest.h>

#include <cstdio>

using namespace velko::platform::clock;
using namespace std::chrono_literals;

TEST(Clock, SystemClocksMoveForward) {
    const Clock& c = systemClock();
    auto a = c.monotonicRawNanos();
    auto u = c.uptimeSeconds();
    auto b = c.monotonicRawNanos();
    EXPECT_LE(a, b);
    EXPECT_GT(u, 0.0);
}

TEST(Clock, ManualClockAdvancesAllThree) {
    ManualClock c(5, 10.0, WallTime(100s));
    c.advance(1500ms);
    EXPECT_EQ(c.monotonicRawNanos(), 5u + 1'500'000'000u);
    EXPECT_DOUBLE_EQ(c.uptimeSeconds(), 11.5);
    EXPECT_EQ(c.wallNow(), WallTime(101500ms));
}

TEST(Clock, Iso8601MatchesDateCommandWithWholeSeconds) {
    for (long long secs : {0LL, 951782400LL /* leap day 2000 */, 1700000000LL, 4102444799LL}) {
        char cmd[96];
        std::snprintf(cmd, sizeof cmd, "date -u -d @%lld +%%Y-%%m-%%dT%%H:%%M:%%SZ", secs);
        FILE* p = popen(cmd, "r");
        ASSERT_NE(p, nullptr);
        char buf[64] = {};
        ASSERT_NE(fgets(buf, sizeof buf, p), nullptr);
        pclose(p);
        std::string expected(buf);
        expected.erase(expected.find_last_not_of('\n') + 1);
        EXPECT_EQ(iso8601(WallTime(std::chrono::seconds(secs)) + 999ms), expected);
    }
}

TEST(Clock, Iso8601MillisMatchesDateCommandWithThreeDigits) {
    struct Case {
        long long millis;
    } cases[] = {{0}, {951782400007LL}, {1700000000999LL}, {1700000000120LL}};
    for (auto c : cases) {
        char cmd[96];
        std::snprintf(cmd, sizeof cmd, "date -u -d @%lld.%03lld +%%Y-%%m-%%dT%%H:%%M:%%S.%%3NZ", c.millis / 1000,
                      c.millis % 1000);
        FILE* p = popen(cmd, "r");
        ASSERT_NE(p, nullptr);
        char buf[64] = {};
        ASSERT_NE(fgets(buf, sizeof buf, p), nullptr);
        pclose(p);
        std::string expected(buf);
        expected.erase(expected.find_last_not_of('\n') + 1);
        // Sub-millisecond parts are cut, never rounded up.
        EXPECT_EQ(iso8601Millis(WallTime(std::chrono::milliseconds(c.millis)) + 999us), expected);
    }
}
