// Kernel state lock and the lock audit: exclusive access, per-thread depth, and counting of
// array-building calls made while any kernel state lock is held.
#include <gtest/gtest.h>

#include <future>
#include <thread>
#include <vector>

#include "KernelStateLock.hpp"

using velko::endpoint::KernelLockAudit;
using velko::endpoint::KernelStateLock;

namespace {

// Stands in for an audited array-building function.
std::vector<int> buildArray(int n) {
    KernelLockAudit::checkUnlocked("test.buildArray");
    return std::vector<int>(std::size_t(n), 7);
}

std::vector<int> buildOtherArray(int n) {
    KernelLockAudit::checkUnlocked("test.buildOtherArray");
    return std::vector<int>(std::size_t(n), 9);
}

}  // namespace

// Runs first in the binary (and alone under ctest): nothing has been counted yet.
TEST(KernelLockAudit, FreshProcessCountsNothing) {
    EXPECT_EQ(KernelLockAudit::violationCount(), 0);
    EXPECT_EQ(KernelLockAudit::depth(), 0);
}

TEST(KernelLockAudit, CallOutsideAnyLockIsNotCounted) {
    KernelStateLock<int> lock(0);
    const auto before = KernelLockAudit::violationCount();
    EXPECT_EQ(buildArray(3).size(), 3u);

    // Another thread holding a lock does not make this thread's calls violations.
    std::promise<void> held, release;
    std::thread holder([&] {
        lock.withLock([&](int&) {
            held.set_value();
            release.get_future().wait();
        });
    });
    held.get_future().wait();
    EXPECT_EQ(buildArray(2).size(), 2u);
    EXPECT_EQ(KernelLockAudit::violationCount(), before);
    release.set_value();
    holder.join();
}

TEST(KernelLockAudit, CallInsideLockIsCountedOnceAndStillWorks) {
    KernelStateLock<int> lock(5);
    const auto before = KernelLockAudit::violationCount();
    const auto result = lock.withLock([](int& state) { return buildArray(state); });
    EXPECT_EQ(result, std::vector<int>(5, 7));
    const auto record = KernelLockAudit::record();
    EXPECT_EQ(record.count, before + 1);
    EXPECT_EQ(record.last, "test.buildArray");
}

TEST(KernelLockAudit, NestedOwnersGiveDepthTwoAndCountIsProcessWide) {
    KernelStateLock<int> first(1);
    KernelStateLock<double> second(2.0);
    const auto before = KernelLockAudit::violationCount();
    std::intptr_t inner = -1, outer = -1;
    first.withLock([&](int&) {
        outer = KernelLockAudit::depth();
        buildArray(1);
        second.withLock([&](double&) {
            inner = KernelLockAudit::depth();
            buildOtherArray(1);
        });
    });
    EXPECT_EQ(outer, 1);
    EXPECT_EQ(inner, 2);
    EXPECT_EQ(KernelLockAudit::depth(), 0);
    EXPECT_EQ(KernelLockAudit::violationCount(), before + 2);
    EXPECT_EQ(KernelLockAudit::record().last, "test.buildOtherArray");

    // Violations from other threads and owners add into the same number.
    std::thread other([&] { second.withLock([](double&) { buildArray(1); }); });
    other.join();
    EXPECT_EQ(KernelLockAudit::violationCount(), before + 3);
}

TEST(KernelLockAudit, DepthIsRestoredWhenTheBodyThrows) {
    KernelStateLock<int> lock(0);
    EXPECT_THROW(lock.withLock([](int&) -> int { throw std::runtime_error("body failed"); }), std::runtime_error);
    EXPECT_EQ(KernelLockAudit::depth(), 0);
    // The lock was released too.
    EXPECT_EQ(lock.withLock([](int& s) { return ++s; }), 1);
}

TEST(KernelStateLock, BodiesAreMutuallyExclusive) {
    struct Counter {
        long value = 0;
        int inside = 0;
        int maxInside = 0;
    };
    KernelStateLock<Counter> lock(Counter{});
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 20000; ++i)
                lock.withLock([](Counter& c) {
                    c.maxInside = std::max(c.maxInside, ++c.inside);
                    c.value += 1;
                    --c.inside;
                });
        });
    for (auto& t : threads) t.join();
    const auto final = lock.withLock([](Counter& c) { return c; });
    EXPECT_EQ(final.value, 6 * 20000);
    EXPECT_EQ(final.maxInside, 1);
}
