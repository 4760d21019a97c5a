#pragma once
#include <chrono>
#include <thread>

#include "velko/platform/MainQueue.hpp"

namespace velko::agent::testing {

// Runs the manual main queue until the condition holds (a safety-net deadline only), for work
// that other threads hand to the main queue.
template <class P>
bool pumpUntil(platform::dispatch::ManualMainQueue& main, P predicate) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
        main.runUntilIdle();
        if (predicate()) return true;
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

}  // namespace velko::agent::testing
