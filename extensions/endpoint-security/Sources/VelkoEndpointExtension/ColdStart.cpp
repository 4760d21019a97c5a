#include "ColdStart.hpp"

#include "AgentSignatures.hpp"
#include "EventSerializer.hpp"
#include "KernelPolicyEngine.hpp"
#include "velko/platform/Log.hpp"
#include "velko/platform/Proc.hpp"

namespace velko::endpoint::ColdStart {
namespace {

const platform::log::Logger& log() {
    static const platform::log::Logger logger("com.velko.security.extension", "coldstart");
    return logger;
}

}  // namespace

ProcessSource ProcessSource::system(std::optional<ExecutableFileFacts> (*installedFile)(const char*, std::size_t)) {
    ProcessSource source;
    source.listPIDs = [] { return ColdStart::listPIDs(); };
    source.path = [](std::int32_t pid) -> std::optional<std::string> {
        auto path = platform::proc::executablePath(pid);
        if (!path || path->empty()) return std::nullopt;
        return utf8Repaired(*path);
    };
    source.arguments = [](std::int32_t pid) {
        std::vector<std::string> args = platform::proc::arguments(pid).value_or(std::vector<std::string>{});
        for (std::string& a : args) a = utf8Repaired(a);
        return args;
    };
    source.isVelkoExecutable = [installedFile](std::int32_t pid, const std::string& path) {
        if (!isVelkoOwnBinary(path)) return false;
        // The file behind the running image itself, and it must be the one installed at that path
        // here: the path is only what the process sees in its own mount namespace.
        const auto running = executableFileFacts("/proc/" + std::to_string(pid) + "/exe");
        return running &&
               isVelkoOwnExecutable(path.data(), path.size(), *running, installedFile(path.data(), path.size()));
    };
    return source;
}

std::vector<std::int32_t> listPIDs() {
    const std::vector<pid_t> pids = platform::proc::listPids();
    return std::vector<std::int32_t>(pids.begin(), pids.end());
}

int enumerate(ProcessTracker& processTracker, const ProcessSource& source) {
    const std::vector<std::int32_t> pids = source.listPIDs();
    int registered = 0;
    for (const std::int32_t pid : pids) {
        if (pid < 1) continue;
        const std::optional<std::string> path = source.path(pid);
        if (!path) continue;  // exited meanwhile, or not inspectable
        const std::vector<std::string> args = source.arguments ? source.arguments(pid) : std::vector<std::string>{};
        const AgentSignatures::MatchResult match = AgentSignatures::match("", "", *path, args, false);
        if (!match.matched) continue;
        const ProcessKey key{pid, 0};
        processTracker.add(key, key, match.platform);
        ++registered;
        log().info("cold-start register pid=" + std::to_string(pid) + " platform=" + match.platform + " path=" + *path);
    }
    log().info("cold-start enumeration complete: " + std::to_string(registered) +
               " agent processes registered (scanned " + std::to_string(pids.size()) + " pids)");
    return registered;
}

std::set<std::int32_t> velkoPIDs(const ProcessSource& source) {
    std::set<std::int32_t> out;
    for (const std::int32_t pid : source.listPIDs()) {
        if (pid < 1) continue;
        const std::optional<std::string> path = source.path(pid);
        if (path && source.isVelkoExecutable(pid, *path)) out.insert(pid);
    }
    return out;
}

}  // namespace velko::endpoint::ColdStart
