#include "NEEnvironment.hpp"

#include <unistd.h>

namespace velko::network {

NEEnvironment NEEnvironment::system(double timeScale) {
    NEEnvironment env;
    if (timeScale > 0.0 && timeScale < 1.0) {
        auto scale = [timeScale](std::chrono::nanoseconds d) {
            return std::chrono::nanoseconds(static_cast<std::int64_t>(static_cast<double>(d.count()) * timeScale));
        };
        env.heartbeatFirst = scale(env.heartbeatFirst);
        env.heartbeatInterval = scale(env.heartbeatInterval);
    }
    return env;
}

std::optional<std::string> executablePathOf(pid_t pid) {
    if (pid <= 0) return std::nullopt;
    char buf[4096];
    const std::string link = "/proc/" + std::to_string(pid) + "/exe";
    ssize_t n = ::readlink(link.c_str(), buf, sizeof buf - 1);
    if (n <= 0) return std::nullopt;
    std::string path(buf, static_cast<std::size_t>(n));
    static const std::string deleted = " (deleted)";
    if (path.size() > deleted.size() && path.compare(path.size() - deleted.size(), deleted.size(), deleted) == 0) {
        path.resize(path.size() - deleted.size());
    }
    return path;
}

}  // namespace velko::network
