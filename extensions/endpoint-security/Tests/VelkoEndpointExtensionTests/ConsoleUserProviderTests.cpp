#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "ConsoleUserProvider.hpp"
#include "velko/platform/Clock.hpp"
#include "velko/platform/Log.hpp"
#include "velko/platform/Proc.hpp"

using velko::endpoint::ConsoleUserProvider;
using velko::platform::clock::ManualClock;
using namespace std::chrono_literals;

namespace {

// A system answer the test sets, counting how often it is asked.
struct FakeSystem {
    std::optional<std::string> answer;
    std::atomic<int> queries{0};
    ConsoleUserProvider::Query query() {
        return [this] {
            ++queries;
            return answer;
        };
    }
};

}  // namespace

TEST(ConsoleUserProvider, AsksAtMostOncePerThirtySeconds) {
    velko::platform::log::CaptureSink sink;
    ManualClock clock;
    FakeSystem system{"alice"};
    ConsoleUserProvider provider(clock, system.query());

    EXPECT_EQ(provider.consoleUser(), "alice");  // the first call always asks
    EXPECT_EQ(system.queries, 1);
    clock.advance(10s);
    system.answer = "bob";
    EXPECT_EQ(provider.consoleUser(), "alice");  // cached
    EXPECT_EQ(system.queries, 1);
    clock.advance(19s + 999ms);
    EXPECT_EQ(provider.consoleUser(), "alice");  // 29.999 s after the query
    EXPECT_EQ(system.queries, 1);
    clock.advance(1ms);
    EXPECT_EQ(provider.consoleUser(), "bob");  // 30 s: asks again
    EXPECT_EQ(system.queries, 2);
    EXPECT_EQ(sink.messages("console-user"),
              (std::vector<std::string>{"Console user changed: alice", "Console user changed: bob"}));
}

TEST(ConsoleUserProvider, NobodyAndTheLoginScreenAreCachedAsNoUser) {
    velko::platform::log::CaptureSink sink;
    ManualClock clock;
    struct Row {
        const char* name;
        std::optional<std::string> answer;
    } rows[] = {{"no user", std::nullopt}, {"empty", std::string()}, {"login screen", std::string("loginwindow")}};
    for (const auto& r : rows) {
        FakeSystem system{r.answer};
        ConsoleUserProvider provider(clock, system.query());
        EXPECT_EQ(provider.consoleUser(), std::nullopt) << r.name;
        system.answer = "alice";
        clock.advance(29s);
        EXPECT_EQ(provider.consoleUser(), std::nullopt) << r.name;  // still cached as nobody
        EXPECT_EQ(system.queries, 1) << r.name;
        clock.advance(1s);
        EXPECT_EQ(provider.consoleUser(), "alice") << r.name;
    }
    // Only the arrivals of a user are logged, never the change to nobody.
    EXPECT_EQ(sink.messages("console-user"), std::vector<std::string>(3, "Console user changed: alice"));
}

TEST(ConsoleUserProvider, LogsAChangeOnceAndNotTheSameUserAgain) {
    velko::platform::log::CaptureSink sink;
    ManualClock clock;
    FakeSystem system{"alice"};
    ConsoleUserProvider provider(clock, system.query());
    for (int i = 0; i < 5; ++i) {
        provider.consoleUser();
        clock.advance(31s);
    }
    EXPECT_EQ(system.queries, 5);
    system.answer = std::nullopt;
    provider.consoleUser();
    clock.advance(31s);
    system.answer = "alice";
    provider.consoleUser();
    EXPECT_EQ(sink.messages("console-user"),
              (std::vector<std::string>{"Console user changed: alice", "Console user changed: alice"}));
    const auto entries = sink.entries();
    ASSERT_FALSE(entries.empty());
    EXPECT_EQ(entries[0].subsystem, "com.velko.security.extension");
    EXPECT_EQ(entries[0].level, velko::platform::log::Level::info);
}

TEST(ConsoleUserProvider, WallClockStepsDoNotAgeTheCache) {
    ManualClock clock;
    FakeSystem system{"alice"};
    ConsoleUserProvider provider(clock, system.query());
    EXPECT_EQ(provider.consoleUser(), "alice");
    system.answer = "bob";

    // The wall clock jumps a day ahead: no early refresh.
    clock.setWall(clock.wallNow() + 24h);
    EXPECT_EQ(provider.consoleUser(), "alice");
    EXPECT_EQ(system.queries, 1);

    // It jumps back a year while 31 s really pass: the stale user is still replaced.
    clock.advance(31s);
    clock.setWall(clock.wallNow() - 24h * 365);
    EXPECT_EQ(provider.consoleUser(), "bob");
    EXPECT_EQ(system.queries, 2);
}

TEST(ConsoleUserProvider, ConcurrentCallersShareOneQueryPerWindow) {
    ManualClock clock;
    FakeSystem system{"alice"};
    ConsoleUserProvider provider(clock, system.query());
    std::vector<std::thread> threads;
    std::atomic<int> wrong{0};
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 2000; ++i) {
                if (provider.consoleUser() != "alice") ++wrong;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(system.queries, 1);
}

TEST(ConsoleUserProvider, DefaultAsksTheLoginRecords) {
    ConsoleUserProvider provider;
    EXPECT_EQ(provider.consoleUser(), velko::platform::proc::consoleUser());
}
