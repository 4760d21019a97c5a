#include "velko/platform/Proc.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <utmp.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <charconv>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string_view>

namespace velko::platform::proc {
namespace {

std::string procPath(pid_t pid, const char* leaf) { return "/proc/" + std::to_string(pid) + "/" + leaf; }

// Reads a whole (small, virtual) file; nullopt when it cannot be opened.
std::optional<std::string> readFile(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string out;
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

std::optional<std::string> readLink(const std::string& path) {
    std::string buf(4096, '\0');
    for (;;) {
        ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
        if (n < 0) return std::nullopt;
        if (static_cast<std::size_t>(n) < buf.size()) {
            buf.resize(static_cast<std::size_t>(n));
            return buf;
        }
        buf.resize(buf.size() * 2);
    }
}

std::string withoutDeletedSuffix(std::string path) {
    constexpr std::string_view suffix = " (deleted)";
    if (path.size() >= suffix.size() && path.compare(path.size() - suffix.size(), suffix.size(), suffix) == 0) {
        path.resize(path.size() - suffix.size());
    }
    return path;
}

template <typename T>
bool parseNumber(std::string_view text, T& out) {
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc() && ptr == text.data() + text.size();
}

// The n-th whitespace-separated field of a status line's value ("Uid:\t0\t0\t0\t0").
template <typename T>
std::optional<T> statusField(pid_t pid, std::string_view key, int index) {
    auto text = readFile(procPath(pid, "status"));
    if (!text) return std::nullopt;
    std::istringstream in(*text);
    std::string line;
    while (std::getline(in, line)) {
        if (line.compare(0, key.size(), key) != 0) continue;
        std::istringstream fields(line.substr(key.size()));
        std::string field;
        for (int i = 0; i <= index; ++i) {
            if (!(fields >> field)) return std::nullopt;
        }
        T value{};
        if (!parseNumber(field, value)) return std::nullopt;
        return value;
    }
    return std::nullopt;
}

}  // namespace

std::optional<StatInfo> parseStat(const std::string& text) {
    auto open = text.find('(');
    auto close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
    StatInfo info;
    std::string_view head(text.data(), open);
    while (!head.empty() && head.back() == ' ') head.remove_suffix(1);
    if (!parseNumber(head, info.pid)) return std::nullopt;
    info.comm = text.substr(open + 1, close - open - 1);

    // Fields after ')': 3 state, 4 ppid, 5 pgrp, 6 session, 7 tty_nr, 8 tpgid, ... 14 utime,
    // 15 stime, ... 22 starttime, 23 vsize, 24 rss.
    std::vector<std::string_view> fields;
    std::string_view rest(text);
    rest.remove_prefix(close + 1);
    std::size_t i = 0;
    while (i < rest.size() && fields.size() < 22) {
        while (i < rest.size() && (rest[i] == ' ' || rest[i] == '\n')) ++i;
        std::size_t start = i;
        while (i < rest.size() && rest[i] != ' ' && rest[i] != '\n') ++i;
        if (i > start) fields.push_back(rest.substr(start, i - start));
    }
    if (fields.size() < 20 || fields[0].size() != 1) return std::nullopt;
    info.state = fields[0][0];
    if (!parseNumber(fields[1], info.ppid) || !parseNumber(fields[2], info.pgrp) ||
        !parseNumber(fields[3], info.session) || !parseNumber(fields[4], info.ttyNr) ||
        !parseNumber(fields[5], info.tpgid) || !parseNumber(fields[11], info.userTicks) ||
        !parseNumber(fields[12], info.systemTicks) || !parseNumber(fields[19], info.startTicks)) {
        return std::nullopt;
    }
    // rss is signed in the kernel's format; a record that ends early or shows a negative count
    // leaves it at 0.
    if (fields.size() > 21) parseNumber(fields[21], info.residentPages);
    return info;
}

std::vector<pid_t> listPids() {
    std::vector<pid_t> pids;
    DIR* dir = ::opendir("/proc");
    if (!dir) return pids;
    while (dirent* entry = ::readdir(dir)) {
        pid_t pid = 0;
        std::string_view name(entry->d_name);
        if (!name.empty() && parseNumber(name, pid) && pid > 0) pids.push_back(pid);
    }
    ::closedir(dir);
    std::sort(pids.begin(), pids.end());
    return pids;
}

std::optional<StatInfo> stat(pid_t pid) {
    if (pid <= 0) return std::nullopt;
    auto text = readFile(procPath(pid, "stat"));
    if (!text) return std::nullopt;
    return parseStat(*text);
}

std::optional<pid_t> parentPid(pid_t pid) {
    auto info = stat(pid);
    if (!info) return std::nullopt;
    return info->ppid;
}

std::optional<std::string> shortName(pid_t pid) {
    auto info = stat(pid);
    if (!info) return std::nullopt;
    return info->comm;
}

std::optional<std::string> executablePath(pid_t pid) {
    if (pid <= 0) return std::nullopt;
    auto path = readLink(procPath(pid, "exe"));
    if (!path) return std::nullopt;
    return withoutDeletedSuffix(std::move(*path));
}

std::optional<std::string> currentDirectory(pid_t pid) {
    if (pid <= 0) return std::nullopt;
    auto path = readLink(procPath(pid, "cwd"));
    if (!path) return std::nullopt;
    return withoutDeletedSuffix(std::move(*path));
}

std::optional<std::vector<std::string>> arguments(pid_t pid) {
    if (pid <= 0) return std::nullopt;
    auto text = readFile(procPath(pid, "cmdline"));
    if (!text) return std::nullopt;
    std::vector<std::string> args;
    std::size_t start = 0;
    while (start < text->size()) {
        auto end = text->find('\0', start);
        if (end == std::string::npos) end = text->size();
        args.push_back(text->substr(start, end - start));
        start = end + 1;
    }
    return args;
}

std::optional<uid_t> effectiveUid(pid_t pid) {
    if (pid <= 0) return std::nullopt;
    return statusField<uid_t>(pid, "Uid:", 1);
}

std::optional<gid_t> effectiveGid(pid_t pid) {
    if (pid <= 0) return std::nullopt;
    return statusField<gid_t>(pid, "Gid:", 1);
}

std::int64_t bootTimeSeconds() {
    static const std::int64_t btime = [] {
        auto text = readFile("/proc/stat");
        if (!text) return std::int64_t{0};
        std::istringstream in(*text);
        std::string line;
        while (std::getline(in, line)) {
            if (line.rfind("btime ", 0) == 0) {
                std::int64_t value = 0;
                if (parseNumber(std::string_view(line).substr(6), value)) return value;
            }
        }
        return std::int64_t{0};
    }();
    return btime;
}

long clockTicksPerSecond() {
    static const long ticks = [] {
        long t = ::sysconf(_SC_CLK_TCK);
        return t > 0 ? t : 100L;
    }();
    return ticks;
}

timeval startTimeFromTicks(std::uint64_t startTicks) {
    const auto hz = static_cast<std::uint64_t>(clockTicksPerSecond());
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(bootTimeSeconds() + static_cast<std::int64_t>(startTicks / hz));
    tv.tv_usec = static_cast<suseconds_t>((startTicks % hz) * 1'000'000 / hz);
    return tv;
}

std::uint64_t cpuNanosFromTicks(std::uint64_t ticks) {
    const auto hz = static_cast<std::uint64_t>(clockTicksPerSecond());
    // Whole seconds and the remainder apart, so large tick counts do not overflow.
    return (ticks / hz) * 1'000'000'000ull + (ticks % hz) * 1'000'000'000ull / hz;
}

std::uint64_t residentBytesFromPages(std::uint64_t pages) {
    static const std::uint64_t pageSize = [] {
        long size = ::sysconf(_SC_PAGESIZE);
        return size > 0 ? static_cast<std::uint64_t>(size) : 4096ull;
    }();
    if (pages > UINT64_MAX / pageSize) return UINT64_MAX;
    return pages * pageSize;
}

std::optional<timeval> startTime(pid_t pid) {
    auto info = stat(pid);
    if (!info) return std::nullopt;
    return startTimeFromTicks(info->startTicks);
}

std::uint32_t pidVersionFromStartTicks(std::uint64_t startTicks) {
    auto v = static_cast<std::uint32_t>(startTicks);
    if (v == 0) return 1;
    if (v == 0xFFFFFFFFu) return 0xFFFFFFFEu;
    return v;
}

std::optional<std::uint32_t> pidVersion(pid_t pid) {
    auto info = stat(pid);
    if (!info) return std::nullopt;
    return pidVersionFromStartTicks(info->startTicks);
}

std::optional<std::string> terminalPath(int ttyNr) {
    if (ttyNr == 0) return std::nullopt;
    const auto dev = static_cast<dev_t>(static_cast<unsigned>(ttyNr));
    const unsigned maj = major(dev);
    const unsigned min = minor(dev);
    if (maj >= 136 && maj <= 143) return "/dev/pts/" + std::to_string((maj - 136) * 256 + min);
    if (maj == 4 && min < 64) return "/dev/tty" + std::to_string(min);
    if (maj == 4) return "/dev/ttyS" + std::to_string(min - 64);
    if (maj == 5 && min == 1) return std::string("/dev/console");
    return std::nullopt;
}

std::optional<std::string> controllingTerminal(pid_t pid) {
    auto info = stat(pid);
    if (!info) return std::nullopt;
    return terminalPath(info->ttyNr);
}

bool hasControllingTerminal(const StatInfo& info) { return info.ttyNr != 0; }

std::vector<ProcessInfo> snapshot() {
    std::vector<ProcessInfo> out;
    for (pid_t pid : listPids()) {
        auto info = stat(pid);
        if (!info) continue;
        ProcessInfo p;
        p.pidVersion = pidVersionFromStartTicks(info->startTicks);
        p.stat = std::move(*info);
        p.executable = executablePath(pid);
        p.euid = effectiveUid(pid);
        out.push_back(std::move(p));
    }
    return out;
}

std::uint32_t maxProcessCountFrom(const std::string& path) {
    constexpr std::uint32_t floor = 8192;
    auto text = readFile(path);
    if (!text) return floor;
    std::string_view v(*text);
    while (!v.empty() && (v.back() == '\n' || v.back() == ' ')) v.remove_suffix(1);
    std::uint32_t n = 0;
    if (!parseNumber(v, n)) return floor;
    return std::max(n, floor);
}

std::uint32_t maxProcessCount() { return maxProcessCountFrom("/proc/sys/kernel/pid_max"); }

std::optional<std::uint64_t> ownMemoryFootprintBytes() {
    auto text = readFile("/proc/self/statm");
    if (!text) return std::nullopt;
    std::istringstream in(*text);
    std::uint64_t size = 0, resident = 0;
    if (!(in >> size >> resident)) return std::nullopt;
    long page = ::sysconf(_SC_PAGESIZE);
    return resident * static_cast<std::uint64_t>(page > 0 ? page : 4096);
}

std::optional<std::string> userName(uid_t uid) {
    long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(static_cast<std::size_t>(hint > 0 ? hint : 1024));
    for (;;) {
        passwd pw{};
        passwd* result = nullptr;
        int rc = ::getpwuid_r(uid, &pw, buf.data(), buf.size(), &result);
        if (rc == ERANGE && buf.size() < (1u << 20)) {
            buf.resize(buf.size() * 2);
            continue;
        }
        if (rc != 0 || result == nullptr || pw.pw_name == nullptr) return std::nullopt;
        return std::string(pw.pw_name);
    }
}

namespace {

std::optional<std::string> consoleUserFromSeat(const std::string& seatFile) {
    auto text = readFile(seatFile);
    if (!text) return std::nullopt;
    std::istringstream in(*text);
    std::string line;
    while (std::getline(in, line)) {
        constexpr std::string_view key = "ACTIVE_UID=";
        if (line.compare(0, key.size(), key) != 0) continue;
        uid_t uid = 0;
        if (!parseNumber(std::string_view(line).substr(key.size()), uid)) return std::nullopt;
        return userName(uid);
    }
    return std::nullopt;
}

bool isLocalConsoleLine(std::string_view line) {
    if (line == "console") return true;
    if (!line.empty() && line[0] == ':') return true;  // an X display
    if (line.size() > 3 && line.compare(0, 3, "tty") == 0) {
        return std::all_of(line.begin() + 3, line.end(), [](char c) { return c >= '0' && c <= '9'; });
    }
    return false;
}

std::string fixedField(const char* data, std::size_t size) { return std::string(data, strnlen(data, size)); }

}  // namespace

std::optional<std::string> consoleUser(const ConsoleSources& sources) {
    // logind knows who is active on the seat; when it runs its answer is final (no one active
    // means no console user, even if utmp still lists an old login).
    if (::access(sources.seatFile.c_str(), F_OK) == 0) return consoleUserFromSeat(sources.seatFile);

    auto data = readFile(sources.utmpFile);
    if (!data) return std::nullopt;
    std::optional<std::string> best;
    std::int64_t bestTime = -1;
    for (std::size_t off = 0; off + sizeof(utmp) <= data->size(); off += sizeof(utmp)) {
        utmp entry;
        std::memcpy(&entry, data->data() + off, sizeof entry);
        if (entry.ut_type != USER_PROCESS) continue;
        auto line = fixedField(entry.ut_line, sizeof entry.ut_line);
        auto user = fixedField(entry.ut_user, sizeof entry.ut_user);
        if (user.empty() || !isLocalConsoleLine(line)) continue;
        std::int64_t when = entry.ut_tv.tv_sec;
        if (when >= bestTime) {
            bestTime = when;
            best = user;
        }
    }
    return best;
}

}  // namespace velko::platform::proc
