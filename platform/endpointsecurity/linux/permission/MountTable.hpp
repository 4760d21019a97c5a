#pragma once
// The mounts of a mount namespace, as /proc/self/mountinfo (or /proc/PID/mountinfo) lists them:
// what the permission responder's open cache and the file events' quiet folders rely on (a
// filesystem mounted once shows each of its files under one path only), and how a file opened
// through a mount of another namespace is named in this one.
#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace velko::platform::es::permission {

struct Mount {
    std::uint64_t id = 0;    // the mount id (statx's STATX_MNT_ID)
    dev_t device = 0;        // its filesystem
    std::string root;        // the folder of the filesystem mounted there ("/": the whole of it)
    std::string mountPoint;  // where, as the namespace names it
    std::string type;        // the filesystem's type ("tmpfs", "ext4", "fuse.sshfs")
};

// Every mount, in the table's order; empty when the table cannot be read.
std::vector<Mount> readMountTable();
std::vector<Mount> readMountTable(const std::string& mountinfoFile);

// The octal escapes of a mount table's paths ("\040" for a space) undone.
std::string unescapeMountPath(const std::string& s);
// The filesystems on the machine's own disks and in its memory (not network, FUSE or pseudo ones).
bool isLocalFilesystemType(const std::string& type);

// The mount a descriptor's file was opened through (statx's STATX_MNT_ID); nothing when unknown.
std::optional<std::uint64_t> mountIdOf(int fd);

// The path that this process's mount namespace gives the file open at `fd` (whose stat is
// `st`), when the file was opened through a mount that is not one of `mounts` (this
// namespace's): another namespace's mount, whose path may deceive (a bind mount of a folder
// somewhere else). The file is found again through its handle on a mount here of the same
// filesystem, and taken only when that path names this very file (device and inode). Nothing
// when it was opened through a mount here (its path is this namespace's already), or when its
// filesystem is not mounted here, or the file cannot be reached from a mount here.
std::optional<std::string> nameInThisNamespace(int fd, const struct stat& st, const std::vector<Mount>& mounts);

}  // namespace velko::platform::es::permission
