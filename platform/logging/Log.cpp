#include "velko/platform/Log.hpp"

#include <syslog.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>

namespace velko::platform::log {
namespace {

std::mutex& sinkMutex() {
    static std::mutex m;
    return m;
}
CaptureSink* currentSink = nullptr;  // guarded by sinkMutex
std::atomic<Output> output{Output::standardError};
std::atomic<bool> debugEnabled{false};

}  // namespace

std::string_view levelName(Level level) {
    switch (level) {
        case Level::debug: return "debug";
        case Level::info: return "info";
        case Level::error: return "error";
        case Level::fault: return "fault";
    }
    return "info";
}

void setOutput(Output o) { output.store(o); }
void setDebugEnabled(bool enabled) { debugEnabled.store(enabled); }

Logger::Logger(std::string subsystem, std::string category)
    : subsystem_(std::move(subsystem)), category_(std::move(category)) {}

void Logger::write(Level level, std::string_view message) const {
    {
        std::lock_guard lock(sinkMutex());
        if (currentSink != nullptr) {
            currentSink->record(Entry{subsystem_, category_, level, std::string(message)});
            return;
        }
    }
    if (level == Level::debug && !debugEnabled.load()) return;
    switch (output.load()) {
        case Output::none: return;
        case Output::syslog: {
            int priority = level == Level::fault ? LOG_CRIT
                         : level == Level::error ? LOG_ERR
                         : level == Level::debug ? LOG_DEBUG
                                                 : LOG_INFO;
            ::syslog(priority, "[%s:%s] %.*s", subsystem_.c_str(), category_.c_str(),
                     static_cast<int>(message.size()), message.data());
            return;
        }
        case Output::standardError: {
            timespec ts{};
            clock_gettime(CLOCK_REALTIME, &ts);
            tm utc{};
            gmtime_r(&ts.tv_sec, &utc);
            char stamp[96];  // room for any int the fields can hold, so nothing is ever cut
            std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d:%02d:%02d.%03ldZ",
                          utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min,
                          utc.tm_sec, ts.tv_nsec / 1000000);
            // One fprintf per line so concurrent lines do not interleave.
            std::fprintf(stderr, "%s [%s:%s] %s: %.*s\n", stamp, subsystem_.c_str(),
                         category_.c_str(), levelName(level).data(),
                         static_cast<int>(message.size()), message.data());
            return;
        }
    }
}

CaptureSink::CaptureSink() {
    std::lock_guard lock(sinkMutex());
    previous_ = currentSink;
    currentSink = this;
}

CaptureSink::~CaptureSink() {
    {
        std::lock_guard lock(sinkMutex());
        currentSink = previous_;
    }
}

void CaptureSink::record(Entry entry) {
    std::lock_guard lock(mutex_);
    entries_.push_back(std::move(entry));
}

std::vector<Entry> CaptureSink::entries() const {
    std::lock_guard lock(mutex_);
    return entries_;
}

std::vector<std::string> CaptureSink::messages(std::string_view category) const {
    std::vector<std::string> out;
    for (const auto& e : entries())
        if (category.empty() || e.category == category) out.push_back(e.message);
    return out;
}

bool CaptureSink::contains(std::string_view message) const {
    auto all = messages();
    return std::find(all.begin(), all.end(), message) != all.end();
}

void CaptureSink::clear() {
    std::lock_guard lock(mutex_);
    entries_.clear();
}

}  // namespace velko::platform::log
