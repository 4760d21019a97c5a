#include "velko/platform/Preferences.hpp"

#include "velko/platform/UniqueFd.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace velko::platform::preferences {

// ---- typed accessors, shared by every store ----

std::optional<bool> Preferences::boolean(std::string_view key) const {
    auto v = value(key);
    if (!v) return std::nullopt;
    if (auto* b = std::get_if<bool>(&*v)) return *b;
    return std::nullopt;
}

std::optional<double> Preferences::number(std::string_view key) const {
    auto v = value(key);
    if (!v) return std::nullopt;
    if (auto* i = std::get_if<std::int64_t>(&*v)) return static_cast<double>(*i);
    if (auto* d = std::get_if<double>(&*v)) return *d;
    return std::nullopt;
}

std::optional<std::int64_t> Preferences::integer(std::string_view key) const {
    auto v = value(key);
    if (!v) return std::nullopt;
    if (auto* i = std::get_if<std::int64_t>(&*v)) return *i;
    if (auto* d = std::get_if<double>(&*v)) {
        // 2^63 itself is not representable in int64; the bound is exclusive.
        constexpr double limit = 9223372036854775808.0;
        if (std::isfinite(*d) && std::trunc(*d) == *d && *d >= -limit && *d < limit) {
            return static_cast<std::int64_t>(*d);
        }
    }
    return std::nullopt;
}

std::optional<std::string> Preferences::string(std::string_view key) const {
    auto v = value(key);
    if (!v) return std::nullopt;
    if (auto* s = std::get_if<std::string>(&*v)) return *s;
    return std::nullopt;
}

// ---- in memory ----

std::optional<Value> InMemoryPreferences::value(std::string_view key) const {
    std::lock_guard lock(mutex_);
    auto it = values_.find(key);
    if (it == values_.end()) return std::nullopt;
    return it->second;
}

void InMemoryPreferences::setValue(std::string_view key, Value value) {
    std::lock_guard lock(mutex_);
    values_.insert_or_assign(std::string(key), std::move(value));
}

void InMemoryPreferences::remove(std::string_view key) {
    std::lock_guard lock(mutex_);
    if (auto it = values_.find(key); it != values_.end()) values_.erase(it);
}

// ---- file backed ----

namespace {

constexpr std::size_t maxFileBytes = 1024 * 1024;

std::optional<Value> toValue(const json::Json& j) {
    if (j.is_boolean()) return Value{j.get<bool>()};
    if (j.is_number_integer()) {
        if (j.is_number_unsigned()) {
            auto u = j.get<std::uint64_t>();
            if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
                return Value{static_cast<double>(u)};
            }
            return Value{static_cast<std::int64_t>(u)};
        }
        return Value{j.get<std::int64_t>()};
    }
    if (j.is_number_float()) return Value{j.get<double>()};
    if (j.is_string()) return Value{j.get<std::string>()};
    return std::nullopt;
}

json::Json toJson(const Value& v) {
    return std::visit([](const auto& x) { return json::Json(x); }, v);
}

void createDirectories(const std::string& dir) {
    std::size_t pos = 0;
    while (pos != std::string::npos) {
        pos = dir.find('/', pos + 1);
        const std::string partial = dir.substr(0, pos);
        if (!partial.empty()) (void)::mkdir(partial.c_str(), 0700);  // the open that follows decides
    }
}

std::string parentOf(const std::string& path) {
    auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

bool writeAll(int fd, std::string_view bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Reads a regular file of this user with one link, no larger than the limit.
std::optional<std::string> readOwnFile(const std::string& path, bool& present) {
    present = false;
    posix::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd.valid()) {
        present = errno != ENOENT;
        return std::nullopt;
    }
    present = true;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::getuid() || st.st_nlink != 1 ||
        static_cast<std::uint64_t>(st.st_size) > maxFileBytes) {
        return std::nullopt;
    }
    std::string bytes;
    char buffer[8192];
    for (;;) {
        ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        bytes.append(buffer, static_cast<std::size_t>(n));
        if (bytes.size() > maxFileBytes) return std::nullopt;
    }
    return bytes;
}

}  // namespace

std::optional<std::string> FilePreferences::defaultPath() {
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && xdg[0] == '/') {
        return std::string(xdg) + "/velko/preferences.json";
    }
    if (const char* home = std::getenv("HOME"); home && home[0] == '/') {
        return std::string(home) + "/.config/velko/preferences.json";
    }
    return std::nullopt;
}

FilePreferences::FileStamp FilePreferences::stampOf(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return {};
    return FileStamp{true,
                     static_cast<std::uint64_t>(st.st_dev),
                     static_cast<std::uint64_t>(st.st_ino),
                     static_cast<std::uint64_t>(st.st_size),
                     static_cast<std::int64_t>(st.st_mtim.tv_sec),
                     static_cast<std::int64_t>(st.st_mtim.tv_nsec)};
}

FilePreferences::FilePreferences(std::string path) : path_(std::move(path)) {
    std::lock_guard lock(mutex_);
    refreshLocked();
}

void FilePreferences::refreshLocked() const {
    // Every rewrite renames a new file into place, so another process's change shows as a new
    // inode even when size and time look the same.
    const FileStamp now = stampOf(path_);
    if (now == stamp_) return;
    stamp_ = now;
    untrusted_ = false;
    document_ = json::Json::object();
    bool present = false;
    auto bytes = readOwnFile(path_, present);
    if (!bytes) {
        untrusted_ = present;
        return;
    }
    auto parsed = json::parse(*bytes, json::Limits{maxFileBytes, 32});
    if (!parsed || !parsed->is_object()) {
        untrusted_ = true;
        return;
    }
    document_ = std::move(*parsed);
}

void FilePreferences::writeLocked() {
    const std::string dir = parentOf(path_);
    createDirectories(dir);
    if (untrusted_) {
        // Keep what we could not read for the user to look at, instead of overwriting it.
        (void)::rename(path_.c_str(), (path_ + ".corrupt").c_str());
        untrusted_ = false;
    }
    std::string tmp = path_ + ".XXXXXX";
    bool ok = false;
    {
        posix::UniqueFd fd(::mkostemp(tmp.data(), O_CLOEXEC));
        if (fd.valid()) {
            ok =
                ::fchmod(fd.get(), 0600) == 0 && writeAll(fd.get(), document_.dump(2) + "\n") && ::fsync(fd.get()) == 0;
        }
        if (!fd.valid()) tmp.clear();
    }
    if (ok) ok = ::rename(tmp.c_str(), path_.c_str()) == 0;
    if (!ok && !tmp.empty()) (void)::unlink(tmp.c_str());
    if (ok) {
        posix::UniqueFd dirFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (dirFd.valid()) (void)::fsync(dirFd.get());
        stamp_ = stampOf(path_);
    }
    lastWriteSucceeded_ = ok;
}

std::optional<Value> FilePreferences::value(std::string_view key) const {
    std::lock_guard lock(mutex_);
    refreshLocked();
    auto it = document_.find(key);
    if (it == document_.end()) return std::nullopt;
    return toValue(*it);
}

void FilePreferences::setValue(std::string_view key, Value value) {
    std::lock_guard lock(mutex_);
    refreshLocked();
    document_[std::string(key)] = toJson(value);
    writeLocked();
}

void FilePreferences::remove(std::string_view key) {
    std::lock_guard lock(mutex_);
    refreshLocked();
    auto it = document_.find(key);
    if (it == document_.end()) return;
    document_.erase(it);
    writeLocked();
}

bool FilePreferences::lastWriteSucceeded() const {
    std::lock_guard lock(mutex_);
    return lastWriteSucceeded_;
}

}  // namespace velko::platform::preferences
