#include "Shell/ActivatorDiagnostics.hpp"

#include "Shell/SafeDiagLog.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

namespace velko::agent {

ActivatorDiagnostics::ActivatorDiagnostics(std::string tag, std::string category, std::string logDirectory,
                                           std::string fileName, const platform::clock::Clock& clock)
    : tag_(" [" + std::move(tag) + "] "),
      log_("com.velko.security", std::move(category)),
      path_(std::move(logDirectory) + "/" + std::move(fileName)),
      clock_(clock) {}

void ActivatorDiagnostics::write(std::string_view message) const {
    std::string line = platform::clock::iso8601(clock_.wallNow());
    line += tag_;
    line += message;
    line += '\n';
    if (!SafeDiagLog::append(line, path_)) log_.error("diag write refused for " + path_);
}

std::string ActivatorDiagnostics::homeDirectory() {
    if (const char* home = std::getenv("HOME"); home && home[0] == '/') return home;
    if (const passwd* entry = ::getpwuid(::getuid()); entry && entry->pw_dir) return entry->pw_dir;
    return "/";
}

std::string ActivatorDiagnostics::defaultLogDirectory() {
    std::string home = homeDirectory();
    if (home.size() > 1 && home.back() == '/') home.pop_back();
    return (home == "/" ? "" : home) + "/Library/Logs/Velko";
}

}  // namespace velko::agent
