#include "Buffer.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "velko/test/Numbered.hpp"

using velko::endpoint::Buffer;
using velko::endpoint::Frame;

namespace {

Frame frame(int n) {
    const std::string s = velko::test::numbered("f", n);
    return Frame(s.begin(), s.end());
}

std::vector<Frame> frames(int from, int to) {  // [from, to)
    std::vector<Frame> out;
    for (int i = from; i < to; ++i) out.push_back(frame(i));
    return out;
}

void pushRange(Buffer& b, int from, int to) {
    for (int i = from; i < to; ++i) b.push(frame(i));
}

}  // namespace

TEST(Buffer, SystemCapacityIsTwentyThousand) {
    Buffer b;
    EXPECT_EQ(b.capacity(), 20'000);
    pushRange(b, 0, 20'000);
    EXPECT_EQ(b.count(), 20'000);
    EXPECT_EQ(b.droppedTotal(), 0);
    b.push(frame(20'000));
    EXPECT_EQ(b.count(), 20'000);
    EXPECT_EQ(b.droppedTotal(), 1);
    auto d = b.drainLocked();
    ASSERT_EQ(d.frames.size(), 20'000u);
    EXPECT_EQ(d.frames.front(), frame(1));
    EXPECT_EQ(d.frames.back(), frame(20'000));
    EXPECT_EQ(d.dropped, 1);
}

TEST(Buffer, FullRingOverwritesOldestAndCountsEachLoss) {
    for (std::int64_t cap : {1, 2, 7, 100}) {
        SCOPED_TRACE(cap);
        Buffer b(cap);
        const int n = static_cast<int>(cap) + 3;
        pushRange(b, 0, n);
        EXPECT_EQ(b.count(), cap);
        EXPECT_EQ(b.droppedTotal(), 3);
        auto d = b.drainLocked();
        EXPECT_EQ(d.frames, frames(3, n));  // the 4th to the last pushed, oldest first
        EXPECT_EQ(d.dropped, 3);
        auto again = b.drainLocked();
        EXPECT_TRUE(again.frames.empty());
        EXPECT_EQ(again.dropped, 0);
        EXPECT_EQ(b.droppedTotal(), 3);
        EXPECT_EQ(b.count(), 0);
    }
}

TEST(Buffer, DrainOfEmptyRingKeepsDropsForTheNextDrainThatReturnsFrames) {
    Buffer b(4);
    pushRange(b, 0, 6);  // 2 dropped
    EXPECT_EQ(b.takeOldest(10).size(), 4u);  // empties the ring without resetting the count
    auto empty = b.drainLocked();
    EXPECT_TRUE(empty.frames.empty());
    EXPECT_EQ(empty.dropped, 0);
    b.push(frame(9));
    auto d = b.drainLocked();
    EXPECT_EQ(d.frames, frames(9, 10));
    EXPECT_EQ(d.dropped, 2);
}

TEST(Buffer, DrainOrderSurvivesWrapAround) {
    Buffer b(5);
    pushRange(b, 0, 4);
    EXPECT_EQ(b.takeOldest(3), frames(0, 3));
    pushRange(b, 4, 8);  // wraps past the end of the slots
    EXPECT_EQ(b.count(), 5);
    EXPECT_EQ(b.drainLocked().frames, frames(3, 8));
    // After a drain the indices restart; the ring works as new.
    pushRange(b, 10, 13);
    EXPECT_EQ(b.drainLocked().frames, frames(10, 13));
}

TEST(Buffer, RequeueGoesInFrontOfFramesPushedSinceTheDrain) {
    Buffer b(20);
    pushRange(b, 0, 10);
    auto d = b.drainLocked();
    pushRange(b, 10, 12);
    EXPECT_TRUE(b.requeueOldest(std::move(d.frames)).empty());
    EXPECT_EQ(b.drainLocked().frames, frames(0, 12));
}

TEST(Buffer, RequeueKeepsTheNewestThatFitAndReturnsTheOldest) {
    struct Row {
        std::int64_t capacity;
        int queued;    // frames 100.. already in the ring
        int offered;   // frames 0.. requeued
        int returned;  // how many of the oldest offered come back
    };
    const Row rows[] = {
        {8, 5, 5, 2},   // room for 3
        {8, 8, 4, 4},   // full: all come back
        {8, 0, 0, 0},   // empty list changes nothing
        {8, 3, 0, 0},
        {8, 0, 8, 0},   // exactly fills an empty ring
        {8, 0, 11, 3},
        {1, 0, 3, 2},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(testing::Message() << "cap " << r.capacity << " queued " << r.queued << " offered " << r.offered);
        Buffer b(r.capacity);
        pushRange(b, 100, 100 + r.queued);
        auto rest = b.requeueOldest(frames(0, r.offered));
        EXPECT_EQ(rest, frames(0, r.returned));
        std::vector<Frame> expect = frames(r.returned, r.offered);
        for (auto& f : frames(100, 100 + r.queued)) expect.push_back(std::move(f));
        EXPECT_EQ(b.count(), static_cast<std::int64_t>(expect.size()));
        EXPECT_EQ(b.droppedTotal(), 0);
        EXPECT_EQ(b.drainLocked().frames, expect);
    }
}

TEST(Buffer, RequeueThatFillsTheRingSetsItFull) {
    Buffer b(6);
    pushRange(b, 0, 4);
    b.takeOldest(1);         // tail now in the middle of the slots
    pushRange(b, 4, 5);      // 4 queued: 1..4
    auto rest = b.requeueOldest(frames(50, 52));
    EXPECT_TRUE(rest.empty());
    EXPECT_EQ(b.count(), 6);
    b.push(frame(9));        // overwrites the oldest requeued frame
    EXPECT_EQ(b.droppedTotal(), 1);
    auto d = b.drainLocked();
    EXPECT_EQ(d.dropped, 1);
    std::vector<Frame> expect = {frame(51), frame(1), frame(2), frame(3), frame(4), frame(9)};
    EXPECT_EQ(d.frames, expect);
}

TEST(Buffer, TakeOldestBounds) {
    Buffer b(10);
    pushRange(b, 0, 6);
    EXPECT_TRUE(b.takeOldest(0).empty());
    EXPECT_TRUE(b.takeOldest(-5).empty());
    EXPECT_EQ(b.count(), 6);
    EXPECT_EQ(b.takeOldest(2), frames(0, 2));
    EXPECT_EQ(b.count(), 4);
    EXPECT_EQ(b.takeOldest(100), frames(2, 6));
    EXPECT_EQ(b.count(), 0);
    EXPECT_TRUE(b.drainLocked().frames.empty());
}

TEST(Buffer, TakeOldestFromFullRingClearsFull) {
    Buffer b(4);
    pushRange(b, 0, 5);  // full, one dropped
    EXPECT_EQ(b.takeOldest(1), frames(1, 2));
    EXPECT_EQ(b.count(), 3);
    b.push(frame(7));  // fits without a drop
    EXPECT_EQ(b.droppedTotal(), 1);
    EXPECT_EQ(b.drainLocked().frames, (std::vector<Frame>{frame(2), frame(3), frame(4), frame(7)}));
}

TEST(Buffer, ConcurrentProducersLoseNothingButCountedOverwrites) {
    Buffer b(1000);
    constexpr int kThreads = 4;
    constexpr int kPerThread = 20'000;
    std::vector<std::thread> producers;
    for (int t = 0; t < kThreads; ++t)
        producers.emplace_back([&b, t] {
            for (int i = 0; i < kPerThread; ++i) b.push(frame(t * kPerThread + i));
        });
    std::int64_t received = 0, dropped = 0;
    std::vector<int> lastSeen(kThreads, -1);
    auto consume = [&] {
        auto d = b.drainLocked();
        dropped += d.dropped;
        for (const auto& f : d.frames) {
            int n = std::stoi(std::string(f.begin() + 1, f.end()));
            int t = n / kPerThread;
            EXPECT_GT(n, lastSeen[t]);  // each producer's frames stay in push order
            lastSeen[t] = n;
            ++received;
        }
    };
    for (int spins = 0; spins < 200; ++spins) consume();
    for (auto& p : producers) p.join();
    consume();
    EXPECT_EQ(received + dropped, kThreads * kPerThread);
    EXPECT_EQ(dropped, b.droppedTotal());
}
