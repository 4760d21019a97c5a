#include "RootFile.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "velko/platform/Log.hpp"
#include "velko/platform/UniqueFd.hpp"

namespace velko::platform::ne::linuxnet {

namespace {
std::optional<std::string> notRootsAlone(const struct stat& st, const std::string& what, uid_t owner) {
    if (st.st_uid != owner) return what + " does not belong to root";
    if (st.st_mode & (S_IWGRP | S_IWOTH)) return what + " is writable by users other than root";
    return std::nullopt;
}

// Failures that come from a shortage, not from the file.
bool shortage(int err) {
    return err == EMFILE || err == ENFILE || err == ENOMEM || err == ENOBUFS || err == EAGAIN || err == EINTR;
}

Refused failed(const std::string& what, int err) {
    return Refused{what + " (" + std::strerror(err) + ")", shortage(err)};
}

std::string folderOf(const std::string& path) {
    const auto slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}
}  // namespace

RootFileResult readRootFile(const std::string& path, std::size_t maxBytes, uid_t owner) {
    posix::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!fd.valid()) {
        if (errno == ENOENT) return Absent{};
        if (errno == ELOOP) return Refused{path + " is a symbolic link"};
        return failed(path + " cannot be opened", errno);
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return failed(path + " cannot be examined", errno);
    if (!S_ISREG(st.st_mode)) return Refused{path + " is not a regular file"};
    if (auto why = notRootsAlone(st, path, owner)) return Refused{*why};
    const std::string folder = folderOf(path);
    struct stat dir {};
    if (::stat(folder.c_str(), &dir) != 0) return failed(folder + " cannot be examined", errno);
    if (auto why = notRootsAlone(dir, folder, owner)) return Refused{*why};
    if (static_cast<std::size_t>(st.st_size) > maxBytes) return Refused{path + " is too large"};
    std::string text;
    char buffer[8192];
    for (;;) {
        ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return failed(path + " cannot be read", errno);
        if (n == 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
        if (text.size() > maxBytes) return Refused{path + " is too large"};
    }
    return text;
}

std::optional<std::string> rootSetting(const std::string& path) {
    static const log::Logger log("com.velko.platform.ne", "system");
    auto result = readRootFile(path, 4096);
    if (auto* refused = std::get_if<Refused>(&result)) {
        log.error("ignoring " + path + ": " + refused->reason);
        return std::nullopt;
    }
    auto* text = std::get_if<std::string>(&result);
    if (!text) return std::nullopt;
    std::string line = text->substr(0, text->find('\n'));
    const auto first = line.find_first_not_of(" \t\r");
    if (first == std::string::npos) return std::nullopt;
    line = line.substr(first, line.find_last_not_of(" \t\r") - first + 1);
    return line;
}

}  // namespace velko::platform::ne::linuxnet
