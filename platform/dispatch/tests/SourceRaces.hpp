#pragma once
// Cancelling a file or directory source from another thread while its handler runs, for the tests
// of both sources.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "velko/platform/Dispatch.hpp"

namespace velko::platform::dispatch::testing {

// Over `rounds` rounds: a source is opened with `open`, resumed, and changed by `poke` from a
// thread of its own until its handler runs; then the owner cancels it while that handler is still
// under way. With `handlerCancelsToo` the handler cancels the source as well, racing the owner.
// Returns the rounds in which a handler was still running, or began, after the owner's cancel()
// returned.
template <class Source>
int roundsWithLateHandlers(int rounds,
                           const std::function<std::unique_ptr<Source>(SerialQueue&, typename Source::Handler)>& open,
                           const std::function<void()>& poke, bool handlerCancelsToo) {
    using namespace std::chrono_literals;
    int late = 0;
    for (int round = 0; round < rounds; ++round) {
        SerialQueue queue("source.race");
        std::atomic<bool> began{false}, cancelled{false}, pastCancel{false}, stopPoking{false};
        std::unique_ptr<Source> source;
        source = open(queue, [&](unsigned) {
            began = true;
            if (handlerCancelsToo) source->cancel();
            std::this_thread::sleep_for(1ms);  // the owner's cancel() runs meanwhile
            if (cancelled) pastCancel = true;
        });
        if (!source) {
            ADD_FAILURE() << "the source could not be opened";
            return rounds;
        }
        source->resume();
        std::thread poker([&] {
            while (!stopPoking) {
                poke();
                std::this_thread::sleep_for(200us);
            }
        });
        for (int i = 0; i < 20000 && !began; ++i) std::this_thread::sleep_for(1ms);  // safety net only
        EXPECT_TRUE(began) << "round " << round << ": no handler ran";
        source->cancel();
        cancelled = true;
        stopPoking = true;
        poker.join();
        queue.sync([] {});  // whatever was queued before the cancel has run (or been dropped) now
        if (pastCancel) ++late;
    }
    return late;
}

}  // namespace velko::platform::dispatch::testing
