#include "App/QtMainQueue.hpp"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using velko::agent::QtMainQueue;
using namespace std::chrono_literals;

namespace {

QCoreApplication& app() {
    static int argc = 1;
    static char name[] = "qt-main-queue-tests";
    static char* argv[] = {name, nullptr};
    static QCoreApplication instance(argc, argv);
    return instance;
}

// Runs the event loop until `done` holds; the time-out is only a safety net.
template <typename Pred>
bool spinUntil(Pred done) {
    QElapsedTimer safety;
    safety.start();
    while (!done()) {
        if (safety.elapsed() > 20000) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 50);
    }
    return true;
}

}  // namespace

TEST(QtMainQueue, WorkFromOtherThreadsRunsOnTheOwningThreadInOrder) {
    app();
    QtMainQueue queue;
    EXPECT_TRUE(queue.isCurrent());
    std::vector<int> order;
    std::atomic<bool> offThreadIsCurrent{true};
    std::atomic<int> wrongThread{0};
    const auto mainThread = std::this_thread::get_id();
    std::thread producer([&] {
        offThreadIsCurrent = queue.isCurrent();
        for (int i = 0; i < 100; ++i) {
            queue.async([&, i] {
                if (std::this_thread::get_id() != mainThread || !queue.isCurrent()) ++wrongThread;
                order.push_back(i);
            });
        }
    });
    producer.join();
    ASSERT_TRUE(spinUntil([&] { return order.size() == 100; }));
    EXPECT_FALSE(offThreadIsCurrent);
    EXPECT_EQ(wrongThread, 0);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(order[i], i);
}

TEST(QtMainQueue, WorkHandedInWhileTheLoopRunsSeesWhatTheProducerWrote) {
    // The producer goes on handing in work while the owning thread runs what came before: the
    // hand-over itself must order what the producer wrote before the work that reads it (a
    // thread sanitizer run checks that it does).
    app();
    QtMainQueue queue;
    constexpr int count = 300;
    std::vector<std::string> seen;
    std::thread producer([&] {
        for (int i = 0; i < count; ++i) {
            auto text = std::make_shared<std::string>("item " + std::to_string(i));
            queue.async([&seen, text] { seen.push_back(*text); });
        }
    });
    const bool all = spinUntil([&] { return seen.size() == count; });
    producer.join();
    ASSERT_TRUE(all);
    for (int i = 0; i < count; ++i) EXPECT_EQ(seen[i], "item " + std::to_string(i));
}

TEST(QtMainQueue, AsyncNeverRunsInsideTheCaller) {
    app();
    QtMainQueue queue;
    bool ran = false;
    queue.async([&] { ran = true; });
    queue.asyncAfter(0ns, [&] { ran = true; });
    EXPECT_FALSE(ran);
    EXPECT_TRUE(spinUntil([&] { return ran; }));
}

TEST(QtMainQueue, DelayedWorkRunsInDeadlineOrderAfterImmediateWork) {
    app();
    QtMainQueue queue;
    std::vector<std::string> order;
    std::thread([&] {
        queue.asyncAfter(60ms, [&] { order.push_back("late"); });
        queue.asyncAfter(20ms, [&] { order.push_back("early"); });
        queue.async([&] { order.push_back("now"); });
    }).join();
    ASSERT_TRUE(spinUntil([&] { return order.size() == 3; }));
    EXPECT_EQ(order, (std::vector<std::string>{"now", "early", "late"}));
}

TEST(QtMainQueue, PendingWorkIsDroppedWithTheQueue) {
    app();
    auto ran = std::make_shared<std::atomic<int>>(0);
    {
        QtMainQueue queue;
        queue.async([ran] { ++*ran; });
        queue.asyncAfter(1ms, [ran] { ++*ran; });
    }
    // Marks the end: once this ran, anything the dropped queue held would have run too.
    QtMainQueue marker;
    bool done = false;
    marker.asyncAfter(5ms, [&] { done = true; });
    ASSERT_TRUE(spinUntil([&] { return done; }));
    EXPECT_EQ(*ran, 0);
}
