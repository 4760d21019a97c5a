#include "NEDiag.hpp"

#include "Shell/SafeDiagLog.hpp"
#include "velko/platform/Log.hpp"

namespace velko::network {

const std::string& neDiagPath() {
    static const std::string path = std::string("/var/log/velko") + "/" + "ne-diag.log";
    return path;
}

std::string neDiagLine(std::string_view message, velko::platform::clock::WallTime now) {
    std::string line = velko::platform::clock::iso8601(now);
    line += " [NE] ";
    line += message;
    line += '\n';
    return line;
}

void neDiagTo(std::string_view message, const std::string& path) {
    const auto line = neDiagLine(message, velko::platform::clock::systemClock().wallNow());
    if (!velko::agent::SafeDiagLog::append(line, path)) {
        static const velko::platform::log::Logger log("com.velko.security.ne-extension", "diag");
        log.error("diag write refused for " + path + " \u2014 not a regular file we own, or unwritable");
    }
}

void neDiag(std::string_view message) { neDiagTo(message, neDiagPath()); }

}  // namespace velko::network

#include <cstdio>
#include <mutex>

namespace velko::network {
void nsLog(std::string_view line) {
    static std::mutex m;
    std::lock_guard<std::mutex> g(m);
    std::string text = velko::platform::clock::iso8601(velko::platform::clock::systemClock().wallNow());
    text += " VelkoNetworkExtension: ";
    text += line;
    text += '\n';
    std::fputs(text.c_str(), stderr);
}
}  // namespace velko::network
