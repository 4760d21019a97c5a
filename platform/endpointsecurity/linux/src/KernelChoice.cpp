// The extension's choice of kernel, from its root-owned files.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "velko/platform/EsLinux.hpp"

namespace velko::platform::es {
namespace {

constexpr std::size_t kMaxFileBytes = 64 * 1024;

enum class Read { absent, taken, refused };

// The file's text when it is a regular file of `owner` that no one else may write.
Read readOwnedFile(const std::string& path, uid_t owner, std::string& text, std::vector<std::string>& notes) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return Read::absent;
        notes.push_back(path + ": cannot be opened (" + std::strerror(errno) + "), ignored");
        return Read::refused;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        notes.push_back(path + ": not a regular file, ignored");
        return Read::refused;
    }
    if (st.st_uid != owner || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        ::close(fd);
        notes.push_back(path + ": not owned by root or writable by others, ignored");
        return Read::refused;
    }
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
        if (text.size() > kMaxFileBytes) {
            ::close(fd);
            notes.push_back(path + ": larger than 64 KiB, ignored");
            return Read::refused;
        }
    }
    ::close(fd);
    return Read::taken;
}

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.pop_back();
        std::size_t lead = 0;
        while (lead < line.size() && (line[lead] == ' ' || line[lead] == '\t')) ++lead;
        line.erase(0, lead);
        if (!line.empty() && line.front() != '#') out.push_back(std::move(line));
        start = end + 1;
    }
    return out;
}

}  // namespace

KernelChoice readKernelChoice(const std::string& simulatedKernelFile, const std::string& watchedFilesystemsFile,
                              uid_t owner) {
    KernelChoice choice;
    std::string text;
    if (readOwnedFile(simulatedKernelFile, owner, text, choice.notes) == Read::taken) {
        const auto found = lines(text);
        if (found.size() == 1 && found.front().front() == '/') {
            choice.simulatedKernelChannel = found.front();
        } else {
            choice.notes.push_back(simulatedKernelFile + ": not one absolute socket path, ignored");
        }
    }
    text.clear();
    if (readOwnedFile(watchedFilesystemsFile, owner, text, choice.notes) == Read::taken) {
        std::vector<std::string> mounts;
        for (auto& line : lines(text)) {
            if (line.front() != '/') {
                choice.notes.push_back(watchedFilesystemsFile + ": \"" + line + "\" is not an absolute path, ignored");
                continue;
            }
            mounts.push_back(std::move(line));
        }
        choice.options.filesystems = std::move(mounts);
    }
    return choice;
}

}  // namespace velko::platform::es
