#pragma once
// The per-user diagnostic file of one network-configuration activator: one line per step,
// "<ISO 8601 UTC time> [<Tag>] <message>", appended through the safe diagnostic log. A refused
// write is logged to the activator's own log and otherwise ignored.
#include <string>
#include <string_view>

#include "velko/platform/Clock.hpp"
#include "velko/platform/Log.hpp"

namespace velko::agent {

class ActivatorDiagnostics {
public:
    // `fileName` under "<logDirectory>" (by default "<home>/Library/Logs/Velko").
    ActivatorDiagnostics(std::string tag, std::string category, std::string logDirectory, std::string fileName,
                         const platform::clock::Clock& clock);

    void write(std::string_view message) const;
    const platform::log::Logger& log() const { return log_; }
    const std::string& path() const { return path_; }

    // The user's home as the system reports it: $HOME when absolute, else the password entry.
    static std::string homeDirectory();
    static std::string defaultLogDirectory();

private:
    std::string tag_;
    platform::log::Logger log_;
    std::string path_;
    const platform::clock::Clock& clock_;
};

}  // namespace velko::agent
