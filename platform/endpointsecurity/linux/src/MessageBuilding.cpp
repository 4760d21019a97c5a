#include "MessageBuilding.hpp"

#include <time.h>

namespace velko::platform::es::linuxkernel {
namespace {

std::uint64_t clockNanos(clockid_t id) {
    timespec t{};
    ::clock_gettime(id, &t);
    return static_cast<std::uint64_t>(t.tv_sec) * 1'000'000'000ull + static_cast<std::uint64_t>(t.tv_nsec);
}

std::string resolved(const std::string& path, const std::string& cwd) {
    if (path.empty() || path.front() == '/' || cwd.empty()) return path;
    std::string out = cwd;
    if (out.back() != '/') out.push_back('/');
    std::string_view rest(path);
    while (rest.substr(0, 2) == "./") rest.remove_prefix(2);
    out.append(rest);
    return out;
}

}  // namespace

EventTime eventTimeFromBootNanos(std::uint64_t bootNanos) {
    const std::uint64_t boot = clockNanos(CLOCK_BOOTTIME);
    const std::uint64_t age = boot > bootNanos ? boot - bootNanos : 0;
    const std::uint64_t wall = clockNanos(CLOCK_REALTIME) - age;
    const std::uint64_t raw = clockNanos(CLOCK_MONOTONIC_RAW);
    EventTime t;
    t.wall.tv_sec = static_cast<time_t>(wall / 1'000'000'000ull);
    t.wall.tv_nsec = static_cast<long>(wall % 1'000'000'000ull);
    t.mach = nanosToMachTicks(raw > age ? raw - age : 0);
    return t;
}

EventTime eventTimeNow() { return eventTimeFromBootNanos(clockNanos(CLOCK_BOOTTIME)); }

MessageSpec execMessage(const ProcessTable& table, const ProcessFacts& before, const ProcessFacts& after,
                        const std::optional<std::string>& script, const EventTime& time) {
    std::vector<TokenSpec> args(after.args.begin(), after.args.end());
    std::optional<FileSpec> scriptFile;
    if (script) scriptFile = FileSpec::withStatOf(resolved(*script, after.cwd));
    MessageSpec m = msg::exec(table.spec(before), table.spec(after), std::move(args), std::move(scriptFile));
    if (!after.cwd.empty()) m.fileB = FileSpec(after.cwd);
    m.at(time.wall, time.mach);
    return m;
}

MessageSpec forkMessage(const ProcessTable& table, const ProcessFacts& parent, const ProcessFacts& child,
                        const EventTime& time) {
    MessageSpec m = msg::fork(table.spec(parent), table.spec(child));
    m.at(time.wall, time.mach);
    return m;
}

MessageSpec fileMessage(const ProcessTable& table, const ProcessFacts& actor, const FileEvent& e,
                        const EventTime& time) {
    constexpr std::int32_t kFread = 0x1;
    const ProcessSpec process = table.spec(actor);
    MessageSpec m;
    switch (e.type) {
        case ES_EVENT_TYPE_NOTIFY_OPEN: m = msg::open(process, FileSpec(e.path()), kFread); break;
        case ES_EVENT_TYPE_NOTIFY_WRITE: m = msg::write(process, FileSpec(e.path())); break;
        case ES_EVENT_TYPE_NOTIFY_CLOSE: m = msg::close(process, FileSpec(e.path()), e.modified); break;
        case ES_EVENT_TYPE_NOTIFY_CREATE:
            m = msg::createNew(process, FileSpec(e.dir), TokenSpec(e.name), e.isDirectory ? 0755 : 0644);
            break;
        case ES_EVENT_TYPE_NOTIFY_RENAME:
            m = msg::renameToNew(process, FileSpec(e.sourcePath()), FileSpec(e.dir), TokenSpec(e.name));
            break;
        case ES_EVENT_TYPE_NOTIFY_UNLINK:
            m = msg::unlink(process, FileSpec(e.path()));
            m.fileB = FileSpec(e.dir);
            break;
        default: m = msg::open(process, FileSpec(e.path()), kFread); break;
    }
    m.at(time.wall, time.mach);
    return m;
}

MessageSpec exitMessage(const ProcessTable& table, const ProcessFacts& process, int status, const EventTime& time) {
    MessageSpec m = msg::exit(table.spec(process), status);
    m.at(time.wall, time.mach);
    return m;
}

}  // namespace velko::platform::es::linuxkernel
