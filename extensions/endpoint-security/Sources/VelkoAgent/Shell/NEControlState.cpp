#include "Shell/NEControlState.hpp"

#include "velko/platform/Json.hpp"
#include "velko/platform/Log.hpp"
#include "velko/platform/UniqueFd.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <map>

namespace velko::agent {

namespace {

constexpr std::size_t maxControlFileBytes = 64 * 1024;

WallTime mtimeOf(const struct stat& st) {
    return WallTime(std::chrono::duration_cast<WallTime::duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                                   std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

std::string truncated(double value) { return std::to_string(static_cast<long long>(std::trunc(value))); }

// Why a file is not trusted, or nothing when it is.
std::optional<std::string> distrust(const struct stat& st, FileTrust trust) {
    if (!S_ISREG(st.st_mode)) return std::string("not a regular file");
    if (st.st_uid != trust.owner) return "owned by uid " + std::to_string(st.st_uid);
    if (st.st_mode & (S_IWGRP | S_IWOTH)) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        return std::string("writable by group or others (mode ") + mode + ")";
    }
    if (st.st_nlink != 1) return std::to_string(st.st_nlink) + " links";
    return std::nullopt;
}

// Logs an untrusted file once for each distinct state it is seen in.
void noteDistrust(const std::string& path, const struct stat& st, const std::string& why) {
    static std::mutex mutex;
    static std::map<std::string, std::string> lastLogged;
    const std::string signature = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + ":" +
                                  std::to_string(st.st_mode) + ":" + std::to_string(st.st_uid) + ":" +
                                  std::to_string(st.st_nlink) + ":" + std::to_string(st.st_mtim.tv_sec) + "." +
                                  std::to_string(st.st_mtim.tv_nsec);
    {
        std::lock_guard lock(mutex);
        auto& last = lastLogged[path];
        if (last == signature) return;
        last = signature;
    }
    static const platform::log::Logger log("com.velko.security", "ne-control");
    log.error("Ignoring " + path + ": " + why + " — only a root-owned file that nobody else can write counts");
}

// lstat, then open without following links and check that the same trusted file was opened.
// The descriptor (or -1) is the caller's to close.
int openTrusted(const std::string& path, FileTrust trust, struct stat& st) {
    struct stat before {};
    if (::lstat(path.c_str(), &before) != 0) return -1;
    if (auto why = distrust(before, trust)) {
        noteDistrust(path, before, *why);
        return -1;
    }
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return -1;
    std::optional<std::string> why;
    if (::fstat(fd, &st) != 0) {
        why = "unreadable attributes";
    } else if (st.st_dev != before.st_dev || st.st_ino != before.st_ino) {
        why = "replaced while it was opened";
    } else if ((why = distrust(st, trust))) {
        noteDistrust(path, st, *why);
    }
    if (why) {
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

std::string NEControlState::Verdict::describe() const {
    return std::string(kind == Case::enabled ? "enabled" : "disabled") + "(reason: \"" + reason + "\")";
}

std::optional<std::string> NEControlState::action(std::string_view bytes) {
    auto parsed = platform::json::parse(bytes);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    auto text = platform::json::stringAt(*parsed, "action");
    if (!text) return std::nullopt;
    return std::string(*text);
}

NEControlState::Verdict NEControlState::evaluate(const std::optional<std::string>& action,
                                                 std::optional<WallTime> mtime, WallTime now) {
    if (!action) return Verdict::enabled("control file absent or unparseable — treating as ENABLED (fail-safe)");
    if (*action != "disable") return Verdict::enabled("control file action is '" + *action + "'");
    if (!mtime) return Verdict::disabled("control file says disable but mtime is unreadable — HONORING it");
    const double age = std::chrono::duration<double>(now - *mtime).count();
    if (age < 0) {
        return Verdict::disabled(
            "panic button mtime is in the future by " + truncated(-age) +
            "s (clock skew or a restored file) — HONORING the disable; expiry cannot be evaluated");
    }
    if (age > implausibleAgeSeconds) {
        return Verdict::disabled("panic button mtime is " + truncated(age / 86'400) +
                                 " days old, which is not a real press age — treating as a clock problem, not "
                                 "staleness, and HONORING it");
    }
    if (age > disablePeriodSeconds) {
        return Verdict::enabled("panic button expired after " + truncated(age / 3'600) +
                                "h (max 24h) — resuming; run 'sudo velko off' again to re-disable");
    }
    return Verdict::disabled("panic button engaged " + truncated(age / 60) + "m ago");
}

std::optional<NEControlState::TrustedFile> NEControlState::readTrusted(const std::string& path, FileTrust trust) {
    struct stat st {};
    platform::posix::UniqueFd fd(openTrusted(path, trust, st));
    if (!fd.valid()) return std::nullopt;
    if (static_cast<std::uint64_t>(st.st_size) > maxControlFileBytes) return std::nullopt;
    std::string contents;
    char buffer[4096];
    for (;;) {
        ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        contents.append(buffer, static_cast<std::size_t>(n));
        if (contents.size() > maxControlFileBytes) return std::nullopt;
    }
    return TrustedFile{std::move(contents), mtimeOf(st)};
}

bool NEControlState::trustedFileExists(const std::string& path, FileTrust trust) {
    struct stat st {};
    platform::posix::UniqueFd fd(openTrusted(path, trust, st));
    return fd.valid();
}

NEControlState::Verdict NEControlState::verdict(const std::string& path, WallTime now, FileTrust trust) {
    auto file = readTrusted(path, trust);
    if (!file) return Verdict::enabled("control file absent — enabled");
    return evaluate(action(file->contents), file->mtime, now);
}

TeardownFlag& NEControlState::teardown() {
    static TeardownFlag flag;
    return flag;
}

}  // namespace velko::agent
