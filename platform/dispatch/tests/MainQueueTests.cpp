#include "velko/platform/MainQueue.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using velko::platform::dispatch::ManualMainQueue;

TEST(ManualMainQueueTest, RunsWorkOnlyWhenAskedInOrderIncludingWorkItHandsIn) {
    ManualMainQueue queue;
    std::vector<std::string> log;
    queue.async([&] {
        log.push_back("a");
        queue.async([&] { log.push_back("c"); });
    });
    queue.async([&] { log.push_back("b"); });
    EXPECT_TRUE(log.empty());
    EXPECT_EQ(queue.runUntilIdle(), 3u);
    EXPECT_EQ(log, (std::vector<std::string>{"a", "b", "c"}));
}

TEST(ManualMainQueueTest, DelayedWorkRunsAtItsDeadlineInDeadlineOrder) {
    ManualMainQueue queue;
    std::vector<std::string> log;
    queue.asyncAfter(5s, [&] { log.push_back("5s"); });
    queue.asyncAfter(1s, [&] {
        log.push_back("1s");
        queue.asyncAfter(2s, [&] { log.push_back("3s"); });
    });
    queue.advance(999ms);
    EXPECT_TRUE(log.empty());
    queue.advance(10s);
    EXPECT_EQ(log, (std::vector<std::string>{"1s", "3s", "5s"}));
    EXPECT_EQ(queue.now(), 10999ms);
    EXPECT_EQ(queue.pending(), 0u);
}

TEST(ManualMainQueueTest, WorkFromOtherThreadsArrivesAndOnlyTheOwnerIsCurrent) {
    ManualMainQueue queue;
    bool otherIsCurrent = true;
    int ran = 0;
    std::thread other([&] {
        otherIsCurrent = queue.isCurrent();
        for (int i = 0; i < 100; ++i) queue.async([&] { ++ran; });
    });
    other.join();
    EXPECT_FALSE(otherIsCurrent);
    EXPECT_TRUE(queue.isCurrent());
    queue.runUntilIdle();
    EXPECT_EQ(ran, 100);
}
