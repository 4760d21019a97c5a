// File events from a fanotify notification group: filesystem marks, directory handles and names
// reported with each event, paths rebuilt by opening the directory's handle.
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/fanotify.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <unordered_map>

#include "FileEvents.hpp"
#include "MountTable.hpp"
#include "WrittenFiles.hpp"
#include "velko/platform/Log.hpp"

namespace velko::platform::es::linuxkernel {
namespace {

const log::Logger& filesLog() {
    static const log::Logger logger("com.velko.platform.endpointsecurity", "fanotify");
    return logger;
}

constexpr std::size_t kDirectoryCacheEntries = 4096;

// Filesystems that hold files of this machine's own (no pseudo, network or FUSE ones).
bool isLocalFilesystem(const std::string& type) {
    static const std::set<std::string> kLocal = {"ext2", "ext3", "ext4", "xfs", "btrfs", "f2fs", "tmpfs",
                                                 "vfat", "exfat", "ntfs", "ntfs3", "jfs", "reiserfs", "zfs",
                                                 "bcachefs", "nilfs2", "hfsplus"};
    return kLocal.count(type) != 0;
}

// Octal escapes of /proc/self/mountinfo ("\040" for a space).
std::string unescapeMountPath(const std::string& s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\\' && i + 3 < s.size()) {
            const std::string digits = s.substr(i + 1, 3);
            if (digits.size() == 3 && digits.find_first_not_of("01234567") == std::string::npos) {
                out.push_back(static_cast<char>(std::stoi(digits, nullptr, 8)));
                i += 3;
                continue;
            }
        }
        out.push_back(s[i]);
    }
    return out;
}

// Mount points of local filesystems, from /proc/self/mountinfo.
std::vector<std::string> localMountPoints() {
    std::vector<std::string> out;
    std::ifstream in("/proc/self/mountinfo");
    std::string line;
    while (std::getline(in, line)) {
        // id parent major:minor root mountpoint options [optional...] - fstype source superoptions
        std::istringstream fields(line);
        std::string id, parent, dev, root, mountPoint;
        if (!(fields >> id >> parent >> dev >> root >> mountPoint)) continue;
        const auto dash = line.find(" - ");
        if (dash == std::string::npos) continue;
        std::istringstream tail(line.substr(dash + 3));
        std::string type;
        if (!(tail >> type)) continue;
        if (isLocalFilesystem(type)) out.push_back(unescapeMountPath(mountPoint));
    }
    return out;
}

// Whether only root can move the folder `dir` or any folder above it, which would give the
// folder's entries other paths: each folder's parent is root's and writable by root alone, or is
// root's and sticky while the folder is root's too (as /tmp is for a root-owned folder in it).
bool onlyRootMoves(int dir) {
    int current = ::dup(dir);
    if (current < 0) return false;
    bool only = false;
    for (int depth = 0; depth < 256; ++depth) {
        struct stat self {}, up {};
        const int parent = ::openat(current, "..", O_PATH | O_DIRECTORY | O_CLOEXEC);
        const bool read = parent >= 0 && ::fstat(current, &self) == 0 && ::fstat(parent, &up) == 0;
        ::close(current);
        current = parent;
        if (!read) break;
        if (up.st_dev == self.st_dev && up.st_ino == self.st_ino) {  // the root: ".." is itself
            only = true;
            break;
        }
        if (up.st_uid != 0) break;
        if ((up.st_mode & (S_IWGRP | S_IWOTH)) != 0 && !((up.st_mode & S_ISVTX) != 0 && self.st_uid == 0)) break;
    }
    if (current >= 0) ::close(current);
    return only;
}

// Whether only root can give `file` (in `folder`) a name other than the one it has: a regular file
// with one link, root's and writable by root alone (so that, with the kernel's protected hard
// links, no one else can link it), in a folder only root can write in (or root's and sticky) and
// only root can move.
bool onlyRootNames(int file, int folder) {
    struct stat f {}, d {};
    if (::fstat(file, &f) != 0 || ::fstat(folder, &d) != 0) return false;
    if (!S_ISREG(f.st_mode) || f.st_nlink != 1 || f.st_uid != 0 || (f.st_mode & (S_IWGRP | S_IWOTH)) != 0) return false;
    if (d.st_uid != 0 || ((d.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (d.st_mode & S_ISVTX) == 0)) return false;
    std::ifstream protectedLinks("/proc/sys/fs/protected_hardlinks");
    int on = 0;
    return protectedLinks >> on && on == 1 && onlyRootMoves(folder);
}

std::string fsidKey(const __kernel_fsid_t& fsid) {
    return std::string(reinterpret_cast<const char*>(&fsid), sizeof fsid);
}

struct HandleRef {
    const __kernel_fsid_t* fsid = nullptr;
    file_handle* handle = nullptr;
    const char* name = nullptr;  // for the *_DFID_NAME records

    std::string key() const {
        std::string k(reinterpret_cast<const char*>(fsid), sizeof *fsid);
        k.append(reinterpret_cast<const char*>(handle), sizeof(file_handle) + handle->handle_bytes);
        return k;
    }
};

class FanotifyFileEvents final : public FileEventSource {
public:
    FanotifyFileEvents(pid_t self, std::optional<std::vector<std::string>> mounts)
        : self_(self), listed_(std::move(mounts)) {}

    ~FanotifyFileEvents() override {
        for (auto& [key, fd] : mountFds_) ::close(fd);
        if (mountinfoFd_ >= 0) ::close(mountinfoFd_);
        if (epollFd_ >= 0) ::close(epollFd_);
        // Closing the group removes every mark it made.
        if (fd_ >= 0) ::close(fd_);
    }

    bool open(std::string& why) {
        fd_ = ::fanotify_init(kFanotifyGroupFlags, kFanotifyEventFlags);
        if (fd_ < 0) {
            why = std::string("fanotify_init: ") + std::strerror(errno);
            return false;
        }
        epollFd_ = ::epoll_create1(EPOLL_CLOEXEC);
        // The group itself is not watched: it is read every turn, and a watcher of it would be
        // woken by every event the kernel queues. The mount table signals every change: filesystems
        // mounted later are marked too (unless the filesystems are listed), and what quiet folders
        // rely on (a filesystem mounted once) is looked at again.
        mountinfoFd_ = ::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
        if (mountinfoFd_ >= 0) {
            epoll_event m{};
            m.events = EPOLLPRI | EPOLLERR;
            m.data.fd = mountinfoFd_;
            ::epoll_ctl(epollFd_, EPOLL_CTL_ADD, mountinfoFd_, &m);
        }
        markFilesystems();
        return true;
    }

    int pollFd() const override { return epollFd_; }
    std::uint64_t lost() const override { return lost_; }
    std::size_t writtenNotClosed() const override { return written_.size(); }
    void processExited(pid_t pid) override { written_.exited(pid); }

    void askQuiet(std::function<Quietness(const std::string& path, bool entries)> quiet) override {
        quiet_ = std::move(quiet);
    }
    void forgetQuiet() override {
        std::lock_guard lock(quietMu_);
        quietEpoch_.fetch_add(1, std::memory_order_acq_rel);
        if (quietMarks_ == 0) return;
        // Without FAN_MARK_FILESYSTEM: the folders' and files' marks only; the filesystems stay marked.
        ::fanotify_mark(fd_, FAN_MARK_FLUSH, 0, AT_FDCWD, nullptr);
        quietMarks_ = 0;
        quietFlushes_.fetch_add(1, std::memory_order_relaxed);
    }
    QuietCounts quietCounts() const override {
        return {quietFolders_.load(std::memory_order_relaxed), quietFileCount_.load(std::memory_order_relaxed),
                quietFlushes_.load(std::memory_order_relaxed)};
    }

    void drain(const FileEventSink& sink) override {
        epoll_event ready[2];
        const int n = ::epoll_wait(epollFd_, ready, 2, 0);
        for (int i = 0; i < n; ++i) {
            if (ready[i].data.fd == mountinfoFd_) {
                // Before anything else: a filesystem mounted a second time gives a quiet folder's
                // entries other paths.
                forgetQuiet();
                markFilesystems();
            }
        }
        alignas(8) static thread_local char buffer[256 * 1024];
        for (;;) {
            const ssize_t len = ::read(fd_, buffer, sizeof buffer);
            if (len < 0 && errno == EINTR) continue;
            if (len <= 0) break;
            // Events are aligned to 4 bytes only (a name's length decides): each header is copied
            // out before it is read.
            const char* p = buffer;
            ssize_t left = len;
            while (left >= static_cast<ssize_t>(FAN_EVENT_METADATA_LEN)) {
                fanotify_event_metadata meta;
                std::memcpy(&meta, p, sizeof meta);
                if (meta.event_len < FAN_EVENT_METADATA_LEN || meta.event_len > left) break;
                handle(meta, p, sink);
                p += meta.event_len;
                left -= meta.event_len;
            }
        }
    }

    bool markForeignFilesystem(int folder, const std::string& where) override {
        struct statfs st {};
        struct stat at {};
        if (::fstatfs(folder, &st) != 0 || ::fstat(folder, &at) != 0) return false;
        __kernel_fsid_t fsid;
        std::memcpy(&fsid, &st.f_fsid, sizeof fsid);
        const std::string key = fsidKey(fsid);
        if (mountFds_.count(key) != 0 || foreign_.count(at.st_dev) != 0) return false;
        const int kept = ::fcntl(folder, F_DUPFD_CLOEXEC, 0);
        if (kept < 0) return false;
        if (::fanotify_mark(fd_, FAN_MARK_ADD | FAN_MARK_FILESYSTEM, kFanotifyMarkedEvents, kept, nullptr) != 0) {
            filesLog().error("cannot watch the filesystem at " + where + ": " + std::strerror(errno));
            ::close(kept);
            return false;
        }
        filesLog().info("watching the filesystem at " + where);
        mountFds_.emplace(key, kept);
        devices_[key] = at.st_dev;
        foreign_.emplace(at.st_dev, key);
        return true;
    }

    void forgetForeignFilesystem(dev_t device) override {
        const auto it = foreign_.find(device);
        if (it == foreign_.end()) return;
        if (const auto mount = mountFds_.find(it->second); mount != mountFds_.end()) {
            ::fanotify_mark(fd_, FAN_MARK_REMOVE | FAN_MARK_FILESYSTEM, kFanotifyMarkedEvents, mount->second, nullptr);
            ::close(mount->second);
            mountFds_.erase(mount);
        }
        devices_.erase(it->second);
        foreign_.erase(it);
    }

private:
    void markFilesystems() {
        std::map<dev_t, int> count;
        for (const auto& mount : permission::readMountTable()) ++count[mount.device];
        std::set<dev_t> once;
        for (const auto& [device, mounts] : count)
            if (mounts == 1) once.insert(device);
        mountedOnce_ = std::move(once);
        if (listed_ && listedMarked_) return;  // listed filesystems are marked once
        listedMarked_ = listed_.has_value();
        const std::vector<std::string> mounts = listed_ ? *listed_ : localMountPoints();
        for (const auto& mountPoint : mounts) {
            const int dir = ::open(mountPoint.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (dir < 0) {
                if (listed_) filesLog().error("cannot watch " + mountPoint + ": " + std::strerror(errno));
                continue;
            }
            struct statfs st {};
            if (::fstatfs(dir, &st) != 0) {
                ::close(dir);
                continue;
            }
            __kernel_fsid_t fsid;
            std::memcpy(&fsid, &st.f_fsid, sizeof fsid);
            const std::string key = fsidKey(fsid);
            if (mountFds_.count(key) != 0 || refused_.count(key) != 0) {
                ::close(dir);
                continue;
            }
            if (::fanotify_mark(fd_, FAN_MARK_ADD | FAN_MARK_FILESYSTEM, kFanotifyMarkedEvents, dir, nullptr) != 0) {
                filesLog().error("cannot watch the filesystem of " + mountPoint + ": " + std::strerror(errno));
                refused_.insert(key);
                ::close(dir);
                continue;
            }
            filesLog().info("watching the filesystem of " + mountPoint);
            mountFds_.emplace(key, dir);
            struct stat where {};
            if (::fstat(dir, &where) == 0) devices_[key] = where.st_dev;
        }
    }

    // `event` is where the event's bytes are in the read buffer.
    void handle(const fanotify_event_metadata& meta, const char* event, const FileEventSink& sink) {
        if (meta.vers != FANOTIFY_METADATA_VERSION) {
            ++lost_;
            return;
        }
        if (meta.mask & FAN_Q_OVERFLOW) {
            ++lost_;  // the kernel could not queue events: how many is not told
            return;
        }
        // Our own events first of all: resolving a path or writing a log must not feed itself.
        if (meta.pid == self_) return;
        HandleRef dirName, oldDirName, newDirName, object;
        const char* p = event + meta.metadata_len;
        const char* end = event + meta.event_len;
        while (p + sizeof(fanotify_event_info_header) <= end) {
            const auto* hdr = reinterpret_cast<const fanotify_event_info_header*>(p);
            if (hdr->len == 0 || p + hdr->len > end) break;
            const auto* fid = reinterpret_cast<const fanotify_event_info_fid*>(hdr);
            HandleRef ref;
            ref.fsid = &fid->fsid;
            ref.handle = reinterpret_cast<file_handle*>(const_cast<unsigned char*>(fid->handle));
            const char* name = reinterpret_cast<const char*>(ref.handle->f_handle + ref.handle->handle_bytes);
            switch (hdr->info_type) {
                case FAN_EVENT_INFO_TYPE_DFID_NAME: ref.name = name; dirName = ref; break;
                case FAN_EVENT_INFO_TYPE_OLD_DFID_NAME: ref.name = name; oldDirName = ref; break;
                case FAN_EVENT_INFO_TYPE_NEW_DFID_NAME: ref.name = name; newDirName = ref; break;
                case FAN_EVENT_INFO_TYPE_DFID: dirName = ref; break;
                case FAN_EVENT_INFO_TYPE_FID: object = ref; break;
                default: break;
            }
            p += hdr->len;
        }
        const bool isDir = (meta.mask & FAN_ONDIR) != 0;
        const pid_t pid = static_cast<pid_t>(meta.pid);
        // What the process wrote is noted before any path is rebuilt: a write or close whose path
        // is lost still counts for the file's next close, and a lost close leaves nothing behind.
        const bool modified = !isDir && noteWrittenAndClosed(meta.mask, pid, object);

        if (meta.mask & FAN_RENAME) {
            if (!oldDirName.handle || !newDirName.handle) return countLost();
            FileEvent e;
            e.type = ES_EVENT_TYPE_NOTIFY_RENAME;
            e.pid = pid;
            e.isDirectory = isDir;
            if (!resolve(oldDirName, oldDirName.key(), e.sourceDir, e.sourceName) ||
                !resolve(newDirName, newDirName.key(), e.dir, e.name)) {
                return countLost();
            }
            // A moved folder changes the paths below it.
            if (isDir) {
                directories_.clear(), directoryOrder_.clear();
                forgetQuiet();
            } else {
                namedAgain(object);
            }
            sink(std::move(e));
            return;
        }
        if (!dirName.handle) return countLost();
        FileEvent base;
        base.pid = pid;
        base.isDirectory = isDir;
        const std::string folderKey = dirName.key();
        if (!resolve(dirName, folderKey, base.dir, base.name)) return countLost();
        if (!isDir && (meta.mask & kQuietEvents) != 0) considerQuiet(dirName, folderKey, object, base);
        if (!isDir && (meta.mask & FAN_CREATE) != 0) namedAgain(object);  // a link
        // Events of one file merged by the kernel happened in this order.
        auto emit = [&](es_event_type_t type) {
            FileEvent e = base;
            e.type = type;
            sink(std::move(e));
        };
        if (meta.mask & FAN_CREATE) emit(ES_EVENT_TYPE_NOTIFY_CREATE);
        if (!isDir) {
            // An exec's opens of its executable, a script's interpreter and the program loader are
            // the exec itself, already given as such.
            if ((meta.mask & FAN_OPEN) && !(meta.mask & FAN_OPEN_EXEC)) emit(ES_EVENT_TYPE_NOTIFY_OPEN);
            if (meta.mask & FAN_MODIFY) emit(ES_EVENT_TYPE_NOTIFY_WRITE);
            if (meta.mask & (FAN_CLOSE_WRITE | FAN_CLOSE_NOWRITE)) {
                FileEvent e = base;
                e.type = ES_EVENT_TYPE_NOTIFY_CLOSE;
                e.modified = modified;
                sink(std::move(e));
            }
        }
        if (meta.mask & FAN_DELETE) {
            if (isDir) directories_.clear(), directoryOrder_.clear();
            emit(ES_EVENT_TYPE_NOTIFY_UNLINK);
        }
    }

    void countLost() { ++lost_; }

    // What was decided of a folder or a file, in this epoch.
    struct Decision {
        bool quiet = false;
        bool entriesMayBe = false;  // a folder: some of its entries may be quiet files
        std::uint32_t eventsSince = 0;
    };

    // Tells the kernel to drop the opens and read-only closes of the entries of the event's folder,
    // or else of its file, when no client takes them and nothing but root can give them another
    // path here (see FileEvents.hpp).
    void considerQuiet(const HandleRef& folder, const std::string& folderKey, const HandleRef& object,
                       const FileEvent& e) {
        if (!quiet_) return;
        const std::uint64_t epoch = quietEpoch_.load(std::memory_order_acquire);
        if (epoch != decidedEpoch_ || decided_.size() >= kDecided) {
            decided_.clear();
            quietFiles_.clear();
            decidedEpoch_ = epoch;
        }
        // A file is looked at only in a folder some of whose entries may be quiet one by one: in
        // most folders none can be, and a new file's decision would be work for nothing.
        const Decision inFolder = decide(folder, folderKey, nullptr, e.dir, epoch);
        if (!inFolder.quiet && inFolder.entriesMayBe && object.handle) decide(object, object.key(), &folder, e.path(), epoch);
    }

    // Whether the folder (`inFolder` null) or the file in `inFolder` at `path` is quiet, told to
    // the kernel the first time. A folder's mark is for its entries, as they are named at each
    // event; a file's is for the file under any name, so a file must have no name but `path`
    // that anyone but root could give it.
    Decision decide(const HandleRef& ref, const std::string& key, const HandleRef* inFolder, const std::string& path,
                    std::uint64_t epoch) {
        if (auto it = decided_.find(key); it != decided_.end()) {
            // A quiet one's events still coming: queued before its mark, or the kernel evicted it
            // (and its mark) since. Told again after a while.
            if (!it->second.quiet || ++it->second.eventsSince < kEventsBeforeTellingAgain) return it->second;
            it->second.eventsSince = 0;
        }
        Decision& decision = decided_[key];
        decision = {};
        const bool isFolder = inFolder == nullptr;
        const auto mount = mountFds_.find(fsidKey(*ref.fsid));
        const auto device = devices_.find(fsidKey(*ref.fsid));
        if (mount == mountFds_.end() || device == devices_.end() || !mountedOnce_.contains(device->second)) {
            return decision;
        }
        const Quietness quietness = quiet_(path, isFolder);
        decision.entriesMayBe = isFolder && quietness != Quietness::loud;
        if (quietness != Quietness::quiet) return decision;
        const int fd = ::open_by_handle_at(mount->second, ref.handle, O_PATH | O_CLOEXEC);
        if (fd < 0) return decision;
        bool mayTell = false;
        if (isFolder) {
            mayTell = onlyRootMoves(fd);
        } else if (const int folder = ::open_by_handle_at(mount->second, inFolder->handle, O_PATH | O_DIRECTORY | O_CLOEXEC);
                   folder >= 0) {
            mayTell = onlyRootNames(fd, folder);
            ::close(folder);
        }
        if (mayTell) {
            // The object itself, through its descriptor's link: never what a path names by then.
            char self[64];
            std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
            const unsigned flags = FAN_MARK_ADD | FAN_MARK_EVICTABLE |
                                   (isFolder ? FAN_MARK_IGNORE_SURV | FAN_MARK_ONLYDIR : FAN_MARK_IGNORED_MASK);
            const std::uint64_t events = kQuietEvents | (isFolder ? FAN_EVENT_ON_CHILD : 0);
            std::lock_guard lock(quietMu_);
            // Not told when anything changed since the clients were asked.
            if (epoch == quietEpoch_.load(std::memory_order_relaxed) &&
                ::fanotify_mark(fd_, flags, events, AT_FDCWD, self) == 0) {
                decision.quiet = true;
                ++quietMarks_;
                (isFolder ? quietFolders_ : quietFileCount_).fetch_add(1, std::memory_order_relaxed);
                if (!isFolder) quietFiles_.insert(key);
            }
        }
        ::close(fd);
        return decision;
    }

    // A quiet file given another name (moved, or linked: only root can, see onlyRootNames): its
    // mark would follow it there.
    void namedAgain(const HandleRef& object) {
        if (object.handle && !quietFiles_.empty() && quietFiles_.contains(object.key())) forgetQuiet();
    }

    // A write notes the file as written by its process; a close after a writing open takes it and
    // says whether it was modified (see WrittenFiles.hpp). A file without a handle of its own
    // cannot be told apart: its writing close is given as modified.
    bool noteWrittenAndClosed(std::uint64_t mask, pid_t pid, const HandleRef& object) {
        if ((mask & (FAN_MODIFY | FAN_CLOSE_WRITE)) == 0) return false;
        if (!object.handle) return (mask & FAN_CLOSE_WRITE) != 0;
        const std::string file = object.key();
        if ((mask & FAN_MODIFY) && written_.written(pid, file)) {
            filesLog().error("more than " + std::to_string(WrittenFiles::kDefaultBound) +
                             " files written and not yet closed: the oldest are forgotten; a live writer's "
                             "closes after a writing open are given as modified until it exits, a file an exited "
                             "writer left reads unmodified at its close");
        }
        return (mask & FAN_CLOSE_WRITE) && written_.closed(pid, file);
    }

    // The directory's path and the entry's name; `key` is the directory's (ref.key()).
    bool resolve(const HandleRef& ref, const std::string& key, std::string& dir, std::string& name) {
        auto path = directoryPath(ref, key);
        if (!path) return false;
        dir = std::move(*path);
        name = ref.name ? ref.name : "";
        if (name == ".") name.clear();
        return true;
    }

    std::optional<std::string> directoryPath(const HandleRef& ref, const std::string& key) {
        if (auto it = directories_.find(key); it != directories_.end()) return it->second;
        auto mount = mountFds_.find(fsidKey(*ref.fsid));
        if (mount == mountFds_.end()) return std::nullopt;
        const int fd = ::open_by_handle_at(mount->second, ref.handle, O_PATH | O_CLOEXEC);
        if (fd < 0) return std::nullopt;  // the folder is gone
        char link[64];
        std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
        std::string path(4096, '\0');
        const ssize_t n = ::readlink(link, path.data(), path.size());
        ::close(fd);
        if (n <= 0 || static_cast<std::size_t>(n) >= path.size()) return std::nullopt;
        path.resize(static_cast<std::size_t>(n));
        static const std::string kDeleted = " (deleted)";
        if (path.size() > kDeleted.size() && path.compare(path.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0) {
            path.resize(path.size() - kDeleted.size());
        }
        if (directoryOrder_.size() >= kDirectoryCacheEntries) {
            directories_.erase(directoryOrder_.front());
            directoryOrder_.pop_front();
        }
        directories_.emplace(key, path);
        directoryOrder_.push_back(key);
        return path;
    }

    const pid_t self_;
    const std::optional<std::vector<std::string>> listed_;
    int fd_ = -1;
    int epollFd_ = -1;
    int mountinfoFd_ = -1;
    std::map<std::string, int> mountFds_;  // by filesystem id: a folder on it, for open_by_handle_at
    std::map<dev_t, std::string> foreign_;  // filesystems of other namespaces among them, by device
    std::set<std::string> refused_;
    bool listedMarked_ = false;
    std::unordered_map<std::string, std::string> directories_;
    std::deque<std::string> directoryOrder_;
    WrittenFiles written_;
    std::atomic<std::uint64_t> lost_{0};

    // Quiet folders and files. The decisions are the draining thread's; the epoch changes with
    // every forgetQuiet, and a mark is made only in the epoch its decision began in.
    static constexpr std::size_t kDecided = 16384;
    static constexpr std::uint32_t kEventsBeforeTellingAgain = 64;
    std::function<Quietness(const std::string&, bool)> quiet_;
    std::map<std::string, dev_t> devices_;  // by filesystem id: its device
    std::set<dev_t> mountedOnce_;
    std::unordered_map<std::string, Decision> decided_;  // by the folder's or the file's handle
    std::set<std::string> quietFiles_;                   // handles of the files marked in this epoch
    std::uint64_t decidedEpoch_ = 0;
    std::mutex quietMu_;  // a mark or a flush
    std::atomic<std::uint64_t> quietEpoch_{1};
    std::uint64_t quietMarks_ = 0;  // since the last flush
    std::atomic<std::uint64_t> quietFolders_{0}, quietFileCount_{0}, quietFlushes_{0};
};

}  // namespace

std::unique_ptr<FileEventSource> openFileEvents(const std::optional<std::vector<std::string>>& mounts, pid_t self,
                                                std::string& why) {
    auto source = std::make_unique<FanotifyFileEvents>(self, mounts);
    if (!source->open(why)) return nullptr;
    return source;
}

}  // namespace velko::platform::es::linuxkernel
