#pragma once
// Clocks: the raw monotonic clock in nanoseconds, the system uptime in seconds and the wall
// clock. Components take a Clock so tests can move time by hand instead of sleeping.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

namespace velko::platform::clock {

using WallTime = std::chrono::system_clock::time_point;

class Clock {
public:
    virtual ~Clock() = default;
    // CLOCK_MONOTONIC_RAW in nanoseconds.
    virtual std::uint64_t monotonicRawNanos() const = 0;
    // Seconds since boot, not counting suspend (the system's uptime clock).
    virtual double uptimeSeconds() const = 0;
    virtual WallTime wallNow() const = 0;
};

class SystemClock final : public Clock {
public:
    std::uint64_t monotonicRawNanos() const override;
    double uptimeSeconds() const override;
    WallTime wallNow() const override;
};

// The process-wide system clock.
const Clock& systemClock();

// A clock that moves only when told to. Thread-safe.
class ManualClock final : public Clock {
public:
    explicit ManualClock(std::uint64_t monotonicNanos = 1'000'000'000, double uptime = 1000.0,
                         WallTime wall = WallTime(std::chrono::seconds(1'700'000'000)));
    std::uint64_t monotonicRawNanos() const override { return mono_.load(); }
    double uptimeSeconds() const override { return uptime_.load(); }
    WallTime wallNow() const override { return WallTime(std::chrono::system_clock::duration(wall_.load())); }

    // Moves all three clocks forward together.
    void advance(std::chrono::nanoseconds by);
    void setWall(WallTime wall) { wall_.store(wall.time_since_epoch().count()); }

private:
    std::atomic<std::uint64_t> mono_;
    std::atomic<double> uptime_;
    std::atomic<std::chrono::system_clock::rep> wall_;
};

// ISO 8601 in UTC with whole seconds, e.g. "2026-12-15T19:15:03Z".
std::string iso8601(WallTime time);
// ISO 8601 in UTC with milliseconds, e.g. "2026-12-15T19:15:03.042Z" (truncated, not rounded).
std::string iso8601Millis(WallTime time);

}  // namespace velko::platform::clock
