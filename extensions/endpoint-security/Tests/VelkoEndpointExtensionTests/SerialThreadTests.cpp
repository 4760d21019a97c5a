// The serial thread: order, one closure at a time, re-entrant submission, draining, and names
// that Linux's 15-byte limit would otherwise cut into the same useless prefix.
#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "SerialThread.hpp"

using namespace velko::endpoint;
using namespace std::chrono_literals;

namespace {

constexpr auto kDeadline = 20s;  // generous: only a hang reaches it

// Blocks until everything submitted before it has run.
void drain(SerialThread& thread) {
    std::promise<void> done;
    auto future = done.get_future();
    thread.async([&] { done.set_value(); });
    ASSERT_EQ(future.wait_for(kDeadline), std::future_status::ready);
}

std::string nameOnThread(SerialThread& thread) {
    std::promise<std::string> name;
    auto future = name.get_future();
    thread.async([&] {
        char buf[32] = {};
        pthread_getname_np(pthread_self(), buf, sizeof buf);
        name.set_value(buf);
    });
    EXPECT_EQ(future.wait_for(kDeadline), std::future_status::ready);
    return future.get();
}

}  // namespace

TEST(SerialThread, RunsClosuresSubmittedBeforeItStartsInOrder) {
    std::vector<int> seen;
    SerialThread thread("com.velko.test.order", QualityOfService::userInitiated);
    for (int i = 0; i < 1000; ++i) thread.async([&seen, i] { seen.push_back(i); });
    drain(thread);
    ASSERT_EQ(seen.size(), 1000u);
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(seen[std::size_t(i)], i);
}

TEST(SerialThread, ClosuresFromSeveralThreadsRunOneAtATimeAndKeepEachSubmittersOrder) {
    SerialThread thread("com.velko.test.many", QualityOfService::userInteractive);
    std::atomic<int> inside{0};
    std::atomic<int> maxInside{0};
    std::vector<std::pair<int, int>> seen;  // (submitter, index); only touched on the thread
    std::vector<std::thread> submitters;
    for (int s = 0; s < 4; ++s)
        submitters.emplace_back([&, s] {
            for (int i = 0; i < 500; ++i)
                thread.async([&, s, i] {
                    const int now = ++inside;
                    int seenMax = maxInside.load();
                    while (now > seenMax && !maxInside.compare_exchange_weak(seenMax, now)) {}
                    seen.emplace_back(s, i);
                    std::this_thread::yield();
                    --inside;
                });
        });
    for (auto& t : submitters) t.join();
    drain(thread);
    EXPECT_EQ(maxInside.load(), 1);
    ASSERT_EQ(seen.size(), 2000u);
    int next[4] = {0, 0, 0, 0};
    for (auto [s, i] : seen) ASSERT_EQ(i, next[s]++) << "submitter " << s;
}

TEST(SerialThread, AClosureMaySubmitToItsOwnThread) {
    SerialThread thread("com.velko.test.reentrant", QualityOfService::standard);
    std::vector<std::string> seen;
    std::promise<void> done;
    auto future = done.get_future();
    thread.async([&] {
        seen.push_back("first begins");
        thread.async([&] {
            seen.push_back("second");
            done.set_value();
        });
        seen.push_back("first returns");
    });
    ASSERT_EQ(future.wait_for(kDeadline), std::future_status::ready);
    EXPECT_EQ(seen, (std::vector<std::string>{"first begins", "first returns", "second"}));
}

TEST(SerialThread, DestructionRunsEverythingAlreadySubmitted) {
    std::atomic<int> ran{0};
    {
        SerialThread thread("com.velko.test.drain", QualityOfService::utility);
        std::promise<void> gate;
        auto opened = gate.get_future().share();
        thread.async([opened] { opened.wait(); });
        for (int i = 0; i < 100; ++i) thread.async([&] { ++ran; });
        gate.set_value();
    }
    EXPECT_EQ(ran.load(), 100);
}

TEST(SerialThread, TheGuardThreadNamesStayDistinct) {
    SerialThread warden("com.velko.security.extension.warden.es", QualityOfService::userInitiated);
    SerialThread execWarden("com.velko.security.extension.execwarden.es", QualityOfService::userInteractive);
    EXPECT_EQ(nameOnThread(warden), "warden.es");
    EXPECT_EQ(nameOnThread(execWarden), "execwarden.es");
}

TEST(SerialThread, NameShortening) {
    struct Case { const char* name; const char* shortened; };
    const Case cases[] = {
        {"short", "short"},
        {"exactly15bytes!", "exactly15bytes!"},
        {"com.velko.security.extension.warden.es", "warden.es"},
        {"com.velko.security.extension.killswitch", "killswitch"},
        {"com.velko.a.b.c.d", "velko.a.b.c.d"},
        {"averyveryverylongsinglename", "averyveryverylo"},
        {"prefix.averyveryverylongsinglename", "averyveryverylo"},
        {"trailing.dots.are.odd....", "are.odd...."},
        // Two-byte characters: a cut inside one backs off to its start.
        {"com.velko.\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9", "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9"},
    };
    for (const Case& c : cases) {
        const std::string got = SerialThread::threadName(c.name);
        EXPECT_LE(got.size(), 15u) << c.name;
        EXPECT_EQ(got, c.shortened) << c.name;
    }
}
