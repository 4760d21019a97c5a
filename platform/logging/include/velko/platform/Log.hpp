#pragma once
// Unified-logging stand-in: one logger per subsystem and category, four levels, output to
// stderr or syslog, and a capture sink that tests install to read back exact lines.
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace velko::platform::log {

enum class Level { debug, info, error, fault };

std::string_view levelName(Level level);

struct Entry {
    std::string subsystem;
    std::string category;
    Level level;
    std::string message;
    bool operator==(const Entry&) const = default;
};

enum class Output { standardError, syslog, none };

// Where entries go when no capture sink is installed. Default: standardError.
void setOutput(Output output);
// Debug entries are dropped unless enabled (as the platform logger does by default).
void setDebugEnabled(bool enabled);

class Logger {
public:
    Logger(std::string subsystem, std::string category);

    void debug(std::string_view message) const { write(Level::debug, message); }
    void info(std::string_view message) const { write(Level::info, message); }
    void error(std::string_view message) const { write(Level::error, message); }
    void fault(std::string_view message) const { write(Level::fault, message); }
    void write(Level level, std::string_view message) const;

    const std::string& subsystem() const { return subsystem_; }
    const std::string& category() const { return category_; }

private:
    std::string subsystem_;
    std::string category_;
};

// While one exists, every entry (debug included) is recorded here instead of being written out.
// Sinks nest: the newest one receives entries. Thread-safe.
class CaptureSink {
public:
    CaptureSink();
    ~CaptureSink();
    CaptureSink(const CaptureSink&) = delete;
    CaptureSink& operator=(const CaptureSink&) = delete;

    std::vector<Entry> entries() const;
    // Messages only, optionally limited to one category.
    std::vector<std::string> messages(std::string_view category = {}) const;
    bool contains(std::string_view message) const;
    void clear();

private:
    friend class Logger;
    void record(Entry entry);
    CaptureSink* previous_;
    mutable std::mutex mutex_;
    std::vector<Entry> entries_;
};

}  // namespace velko::platform::log
