#include "velko/platform/Clock.hpp"

#include <time.h>

#include <cstdio>

namespace velko::platform::clock {

namespace {
std::uint64_t readNanos(clockid_t id) {
    timespec ts{};
    clock_gettime(id, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000ull + static_cast<std::uint64_t>(ts.tv_nsec);
}
}  // namespace

std::uint64_t SystemClock::monotonicRawNanos() const { return readNanos(CLOCK_MONOTONIC_RAW); }
double SystemClock::uptimeSeconds() const { return static_cast<double>(readNanos(CLOCK_MONOTONIC)) / 1e9; }
WallTime SystemClock::wallNow() const { return std::chrono::system_clock::now(); }

const Clock& systemClock() {
    static const SystemClock clock;
    return clock;
}

ManualClock::ManualClock(std::uint64_t monotonicNanos, double uptime, WallTime wall)
    : mono_(monotonicNanos), uptime_(uptime), wall_(wall.time_since_epoch().count()) {}

void ManualClock::advance(std::chrono::nanoseconds by) {
    mono_.fetch_add(static_cast<std::uint64_t>(by.count()));
    double up = uptime_.load();
    while (!uptime_.compare_exchange_weak(up, up + static_cast<double>(by.count()) / 1e9)) {
    }
    wall_.fetch_add(std::chrono::duration_cast<std::chrono::system_clock::duration>(by).count());
}

std::string iso8601(WallTime time) {
    auto secs = std::chrono::floor<std::chrono::seconds>(time.time_since_epoch()).count();
    time_t t = static_cast<time_t>(secs);
    tm utc{};
    gmtime_r(&t, &utc);
    char buf[80];  // room for any int the fields can hold, so nothing is ever cut
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02dZ", utc.tm_year + 1900,
                  utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
    return buf;
}

std::string iso8601Millis(WallTime time) {
    auto ms = std::chrono::floor<std::chrono::milliseconds>(time.time_since_epoch()).count();
    auto secs = ms >= 0 ? ms / 1000 : (ms - 999) / 1000;
    auto frac = ms - secs * 1000;
    std::string whole = iso8601(WallTime(std::chrono::seconds(secs)));
    char buf[8];
    std::snprintf(buf, sizeof buf, ".%03dZ", static_cast<int>(frac));
    whole.pop_back();
    return whole + buf;
}

}  // namespace velko::platform::clock
