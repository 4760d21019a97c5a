#include "MountTable.hpp"

#include <fcntl.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

namespace velko::platform::es::permission {

std::vector<Mount> readMountTable() { return readMountTable("/proc/self/mountinfo"); }

std::vector<Mount> readMountTable(const std::string& mountinfoFile) {
    // id parent major:minor root mountpoint options [optional...] - fstype source superoptions
    std::vector<Mount> mounts;
    std::ifstream in(mountinfoFile);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::uint64_t id = 0, parent = 0;
        unsigned major = 0, minor = 0;
        char colon = 0;
        std::string root, mountPoint;
        if (!(fields >> id >> parent >> major >> colon >> minor >> root >> mountPoint) || colon != ':') continue;
        std::string type;
        if (const auto dash = line.find(" - "); dash != std::string::npos) {
            std::istringstream tail(line.substr(dash + 3));
            tail >> type;
        }
        mounts.push_back(
            Mount{id, makedev(major, minor), unescapeMountPath(root), unescapeMountPath(mountPoint), std::move(type)});
    }
    return mounts;
}

std::string unescapeMountPath(const std::string& s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\\' && i + 3 < s.size()) {
            const std::string digits = s.substr(i + 1, 3);
            if (digits.size() == 3 && digits.find_first_not_of("01234567") == std::string::npos) {
                out.push_back(static_cast<char>(std::strtol(digits.c_str(), nullptr, 8)));
                i += 3;
                continue;
            }
        }
        out.push_back(s[i]);
    }
    return out;
}

bool isLocalFilesystemType(const std::string& type) {
    static const std::set<std::string> kLocal = {"ext2",     "ext3", "ext4",     "xfs",    "btrfs",  "f2fs",
                                                 "tmpfs",    "vfat", "exfat",    "ntfs",   "ntfs3",  "jfs",
                                                 "reiserfs", "zfs",  "bcachefs", "nilfs2", "hfsplus"};
    return kLocal.contains(type);
}

std::optional<std::uint64_t> mountIdOf(int fd) {
    struct statx sx {};
    if (::statx(fd, "", AT_EMPTY_PATH | AT_STATX_DONT_SYNC, STATX_MNT_ID, &sx) != 0 ||
        (sx.stx_mask & STATX_MNT_ID) == 0)
        return std::nullopt;
    return sx.stx_mnt_id;
}

namespace {

std::optional<std::string> linkOfFd(int fd) {
    char buf[4096];
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t n = ::readlink(self.c_str(), buf, sizeof buf);
    if (n < 0 || static_cast<std::size_t>(n) >= sizeof buf) return std::nullopt;
    return std::string(buf, static_cast<std::size_t>(n));
}

// The file of `handle` reached through the mount `m` of this namespace: its path here, when that
// path names the file `st` is of.
std::optional<std::string> throughMount(const Mount& m, file_handle* handle, const struct stat& st) {
    // Not O_PATH: open_by_handle_at takes no such descriptor as the mount's.
    const int mountFd = ::open(m.mountPoint.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (mountFd < 0) return std::nullopt;
    std::optional<std::string> out;
    // The mount point may be covered by another mount since the table was read.
    if (mountIdOf(mountFd) == m.id) {
        const int fd = ::open_by_handle_at(mountFd, handle, O_PATH | O_CLOEXEC);
        if (fd >= 0) {
            struct stat found {
            }, named{};
            const auto path = linkOfFd(fd);
            if (path && !path->empty() && path->front() == '/' && ::fstat(fd, &found) == 0 &&
                found.st_dev == st.st_dev && found.st_ino == st.st_ino && ::lstat(path->c_str(), &named) == 0 &&
                named.st_dev == st.st_dev && named.st_ino == st.st_ino)
                out = path;
            ::close(fd);
        }
    }
    ::close(mountFd);
    return out;
}

}  // namespace

std::optional<std::string> nameInThisNamespace(int fd, const struct stat& st, const std::vector<Mount>& mounts) {
    const auto mountId = mountIdOf(fd);
    if (!mountId) return std::nullopt;
    bool mountedHere = false;
    for (const Mount& m : mounts) {
        if (m.id == *mountId) return std::nullopt;  // opened here: its path is this namespace's
        mountedHere = mountedHere || m.device == st.st_dev;
    }
    if (!mountedHere) return std::nullopt;  // a filesystem of that namespace alone
    union {
        file_handle handle;
        char bytes[sizeof(file_handle) + MAX_HANDLE_SZ];
    } h{};
    h.handle.handle_bytes = MAX_HANDLE_SZ;
    int ignored = 0;
    if (::name_to_handle_at(fd, "", &h.handle, &ignored, AT_EMPTY_PATH) != 0) return std::nullopt;
    // The whole filesystem's mounts first: a mount of one of its folders reaches only what is in it.
    for (const bool whole : {true, false}) {
        for (const Mount& m : mounts) {
            if (m.device != st.st_dev || (m.root == "/") != whole) continue;
            if (auto path = throughMount(m, &h.handle, st)) return path;
        }
    }
    return std::nullopt;
}

}  // namespace velko::platform::es::permission
