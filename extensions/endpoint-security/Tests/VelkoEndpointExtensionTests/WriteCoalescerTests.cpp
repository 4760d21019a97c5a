#include "WriteCoalescer.hpp"

#include <gtest/gtest.h>

#include <atomic>

using velko::endpoint::ProcessKey;
using velko::endpoint::WriteCoalescer;
using Verdict = WriteCoalescer::Verdict;

namespace {

constexpr std::uint64_t kSecond = 1'000'000'000ULL;

struct Fixture {
    std::atomic<std::uint64_t> now{100 * kSecond};
    WriteCoalescer coalescer{5 * kSecond, 4096, [this] { return now.load(); }};
    void at(double seconds) { now = 100 * kSecond + static_cast<std::uint64_t>(seconds * 1e9); }
};

}  // namespace

TEST(WriteCoalescer, OneRecordedWritePerWindowCarryingWhatWasLeftOut) {
    Fixture f;
    const ProcessKey p{10, 1};
    struct Step {
        double at;
        Verdict verdict;
    } steps[] = {
        {0, Verdict::forward(0)}, {1, Verdict::leaveOut()}, {4.9, Verdict::leaveOut()},
        {5, Verdict::forward(2)}, {5.1, Verdict::leaveOut()}, {20, Verdict::forward(1)},
    };
    for (const auto& s : steps) {
        f.at(s.at);
        EXPECT_EQ(f.coalescer.write(p), s.verdict) << "at " << s.at;
    }
    EXPECT_EQ(f.coalescer.counters().coalesced, 3u);
    // Another process has its own window.
    EXPECT_EQ(f.coalescer.write({11, 1}), Verdict::forward(0));
}

TEST(WriteCoalescer, AClockReadingEarlierThanTheLastWriteRestartsTheWindow) {
    Fixture f;
    f.at(10);
    EXPECT_EQ(f.coalescer.write({1, 1}), Verdict::forward(0));
    f.at(11);
    EXPECT_EQ(f.coalescer.write({1, 1}), Verdict::leaveOut());
    f.at(3);
    EXPECT_EQ(f.coalescer.write({1, 1}), Verdict::forward(1));
    f.at(4);
    EXPECT_EQ(f.coalescer.write({1, 1}), Verdict::leaveOut());
}

TEST(WriteCoalescer, ExecHandOver) {
    Fixture f;
    const ProcessKey before{7, 1}, after{7, 2};
    f.coalescer.write(before);
    f.coalescer.execed(before, after);  // nothing pending: no entry for either key
    EXPECT_EQ(f.coalescer.size(), 0u);

    f.coalescer.write(before);
    for (int i = 0; i < 3; ++i) f.coalescer.write(before);
    f.coalescer.execed(before, after);
    EXPECT_FALSE(f.coalescer.entry(before));
    EXPECT_EQ(f.coalescer.entry(after), (WriteCoalescer::Entry{std::nullopt, 3}));
    // The new image's first write is recorded at once and carries the handed-over count.
    EXPECT_EQ(f.coalescer.write(after), Verdict::forward(3));
    EXPECT_EQ(f.coalescer.write(after), Verdict::leaveOut());

    // A hand-over onto an existing entry adds to it and keeps its window.
    const ProcessKey other{8, 1}, otherNext{8, 2};
    f.coalescer.write(other);
    f.coalescer.write(other);
    f.coalescer.write(otherNext);
    f.coalescer.execed(other, otherNext);
    EXPECT_EQ(f.coalescer.entry(otherNext), (WriteCoalescer::Entry{f.now.load(), 1}));
}

TEST(WriteCoalescer, ExitOfWatchedAndUnwatchedProcesses) {
    Fixture f;
    for (int pid : {1, 2}) {
        for (int i = 0; i < 3; ++i) f.coalescer.write({pid, 1});
    }
    EXPECT_EQ(f.coalescer.exited({1, 1}, /*watched=*/true), 2);
    EXPECT_EQ(f.coalescer.counters().exitUnsent, 0u);
    EXPECT_EQ(f.coalescer.exited({2, 1}, /*watched=*/false), 2);
    EXPECT_EQ(f.coalescer.counters().exitUnsent, 2u);
    EXPECT_EQ(f.coalescer.exited({3, 1}, false), 0);
    EXPECT_EQ(f.coalescer.size(), 0u);
}

TEST(WriteCoalescer, MakingRoomInAFullTable) {
    struct Case {
        const char* name;
        bool allPending;
        bool oneStale;
        std::uint64_t evicted, evictedPending;
        ProcessKey gone;
    } cases[] = {
        // Everything recent and idle: the oldest goes and is counted with nothing pending.
        {"all recent", false, false, 1, 0, {1000, 0}},
        // One idle entry past the window is removed silently.
        {"one stale", false, true, 0, 0, {1000 + 77, 0}},
        // Everything pending: the oldest goes with its pending count.
        {"all pending", true, false, 1, 1, {1000, 0}},
    };
    for (const auto& c : cases) {
        Fixture f;
        for (int i = 0; i < 4096; ++i) {
            f.at(1 + i * 0.0001);
            if (c.oneStale && i == 77) f.at(0);
            ProcessKey key{1000 + i, 0};
            f.coalescer.write(key);
            if (c.allPending) f.coalescer.write(key);
        }
        f.at(5.5);  // entry 77 (written at 0 s) is stale only in the second case
        EXPECT_EQ(f.coalescer.size(), 4096u) << c.name;
        EXPECT_EQ(f.coalescer.write({1, 1}), Verdict::forward(0)) << c.name;
        EXPECT_EQ(f.coalescer.size(), 4096u) << c.name;
        EXPECT_FALSE(f.coalescer.entry(c.gone)) << c.name;
        EXPECT_EQ(f.coalescer.counters().evicted, c.evicted) << c.name;
        EXPECT_EQ(f.coalescer.counters().evictedPending, c.evictedPending) << c.name;
    }
}

TEST(WriteCoalescer, AFullTableOfHandedOverEntriesGivesUpOneWithItsCount) {
    Fixture f;
    WriteCoalescer small(5 * kSecond, 2, [&] { return f.now.load(); });
    for (int pid = 1; pid <= 2; ++pid) {
        small.write({pid, 1});
        small.write({pid, 1});
        small.execed({pid, 1}, {pid, 2});
    }
    EXPECT_EQ(small.size(), 2u);
    EXPECT_EQ(small.write({3, 1}), Verdict::forward(0));
    EXPECT_EQ(small.size(), 2u);
    EXPECT_EQ(small.counters().evicted, 1u);
    EXPECT_EQ(small.counters().evictedPending, 1u);
}
