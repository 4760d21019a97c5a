#pragma once
// A folder on a tmpfs, for tests whose fault shows in the order a file system lists a folder:
// tmpfs lists by when files were made, not by name or by hash. As root the test process moves
// into a mount namespace of its own and mounts a fresh tmpfs there, seen by no other process;
// without the right to mount, a folder under /dev/shm serves where that is a tmpfs.
//
// The namespace belongs to the thread that makes the folder, and to the threads and processes it
// starts afterwards: make it before the threads that are to read it.
#include <linux/magic.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

namespace velko::test {

class TmpfsDir {
public:
    TmpfsDir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "velko-tmpfs-XXXXXX").string();
        if (::mkdtemp(tmpl.data()) == nullptr) {
            skip_ = std::string("mkdtemp: ") + std::strerror(errno);
            return;
        }
        path_ = tmpl;
        if (::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
            ::mount("tmpfs", path_.c_str(), "tmpfs", 0, "mode=0755") == 0) {
            mounted_ = true;
            return;
        }
        const std::string why = std::strerror(errno);
        std::error_code ec;
        std::filesystem::remove(path_, ec);
        path_.clear();
        struct statfs shm {};
        std::string shared = "/dev/shm/velko-tmpfs-XXXXXX";
        if (::statfs("/dev/shm", &shm) == 0 && shm.f_type == TMPFS_MAGIC && ::mkdtemp(shared.data()) != nullptr) {
            path_ = shared;
            return;
        }
        skip_ = "no tmpfs: cannot mount one (" + why + ") and /dev/shm is none";
    }
    ~TmpfsDir() {
        if (path_.empty()) return;
        std::error_code ec;
        if (mounted_) {
            ::umount2(path_.c_str(), MNT_DETACH);
        } else {
            std::filesystem::remove_all(path_, ec);
        }
        std::filesystem::remove(path_, ec);
    }
    TmpfsDir(const TmpfsDir&) = delete;
    TmpfsDir& operator=(const TmpfsDir&) = delete;

    // Why there is no tmpfs folder, for GTEST_SKIP.
    const std::optional<std::string>& skipReason() const { return skip_; }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
    bool mounted_ = false;
    std::optional<std::string> skip_;
};

}  // namespace velko::test
