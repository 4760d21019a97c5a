#include "velko/platform/Dispatch.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <future>
#include <thread>

using namespace velko::platform::dispatch;
using namespace std::chrono_literals;

TEST(Dispatch, SerialQueueRunsInSubmissionOrderOneAtATime) {
    SerialQueue q("com.velko.test.queue");
    std::vector<int> seen;
    std::atomic<int> running{0};
    bool overlapped = false;
    for (int i = 0; i < 200; ++i)
        q.async([&, i] {
            if (running.fetch_add(1) != 0) overlapped = true;
            seen.push_back(i);
            running.fetch_sub(1);
        });
    q.sync([] {});
    EXPECT_FALSE(overlapped);
    ASSERT_EQ(seen.size(), 200u);
    for (int i = 0; i < 200; ++i) EXPECT_EQ(seen[i], i);
}

TEST(Dispatch, SyncOnOwnQueueRunsInlineAndQueueIsCurrent) {
    SerialQueue q("q");
    bool inner = false, current = false;
    q.sync([&] {
        current = q.isCurrent();
        q.sync([&] { inner = true; });
    });
    EXPECT_TRUE(inner);
    EXPECT_TRUE(current);
    EXPECT_FALSE(q.isCurrent());
}

TEST(Dispatch, DelayedWorkRunsInDeadlineOrder) {
    SerialQueue q("q");
    std::vector<int> seen;
    std::promise<void> done;
    // Each deadline is taken when its work is queued: the delays lie far enough apart that a
    // test thread held up between the calls (a loaded or sanitised run) keeps their order.
    q.asyncAfter(300ms, [&] {
        seen.push_back(3);
        done.set_value();
    });
    q.asyncAfter(100ms, [&] { seen.push_back(2); });
    q.async([&] { seen.push_back(1); });
    done.get_future().wait();
    EXPECT_EQ(seen, (std::vector<int>{1, 2, 3}));
}

// The queue waits for its earliest deadline while other threads add work, which can move the
// waiting items to new storage (a fault the address sanitizer reports as a use after free).
TEST(Dispatch, WorkQueuedWhileWaitingForADeadlineMovesNothingTheWaitStillReads) {
    for (int round = 0; round < 20; ++round) {
        SerialQueue queue("dispatch.test.growth");
        std::atomic<int> ran{0};
        queue.sync([] {});  // the thread runs; the items' storage now holds one
        queue.asyncAfter(1h, [&] { ran += 100; });
        // Give the queue time to start waiting for that deadline (not needed for correctness).
        std::this_thread::sleep_for(2ms);
        for (int i = 0; i < 8; ++i) queue.async([&] { ++ran; });  // outgrows the storage
        queue.sync([] {});
        EXPECT_EQ(ran.load(), 8);
    }
}

TEST(Dispatch, RepeatingTimerFiresUntilCancelledAndNeverAfter) {
    SerialQueue q("q");
    std::atomic<int> fires{0};
    Timer t(q, 1ms, 2ms, [&] { fires++; });
    while (fires.load() < 3) std::this_thread::sleep_for(1ms);
    t.cancel();
    int atCancel = fires.load();
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(fires.load(), atCancel);
}

TEST(Dispatch, OneShotTimerFiresOnce) {
    SerialQueue q("q");
    std::atomic<int> fires{0};
    Timer t(q, 1ms, std::nullopt, [&] { fires++; });
    std::this_thread::sleep_for(20ms);
    q.sync([] {});
    EXPECT_EQ(fires.load(), 1);
}

TEST(Dispatch, ThreadNamesAreShortenedToFifteenBytes) {
    EXPECT_EQ(shortenedThreadName("com.velko.security.extension.socket"), "socket");
    std::promise<std::string> name;
    detachThread("com.velko.security.warden", [&] {
        char buf[32] = {};
        pthread_getname_np(pthread_self(), buf, sizeof buf);
        name.set_value(buf);
    });
    EXPECT_EQ(name.get_future().get(), "security.warden");
}
