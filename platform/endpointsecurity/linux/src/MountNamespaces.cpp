#include "MountNamespaces.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/epoll.h>
#include <sys/fanotify.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "MountTable.hpp"
#include "velko/platform/Proc.hpp"

namespace velko::platform::es::linuxkernel {
namespace {

ino_t namespaceOf(const std::string& proc) {
    struct stat st {};
    return ::stat((proc + "/ns/mnt").c_str(), &st) == 0 ? st.st_ino : 0;
}

// The root folder of mount `m` of the namespace whose root `root` is open on: reached from that
// root without following a symbolic link or leaving it, and only when it is that very mount.
int openMountRoot(int root, const permission::Mount& m) {
    // Relative to the root: the mount point without its leading slashes ("." for the root itself).
    const std::size_t from = m.mountPoint.find_first_not_of('/');
    const std::string relative = from == std::string::npos ? std::string(".") : m.mountPoint.substr(from);
    open_how how{};
    how.flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW;
    how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS | RESOLVE_BENEATH;
    const int fd = static_cast<int>(::syscall(SYS_openat2, root, relative.c_str(), &how, sizeof how));
    if (fd < 0) return -1;
    struct stat st {};
    if (permission::mountIdOf(fd) != m.id || ::fstat(fd, &st) != 0 || st.st_dev != m.device) {
        ::close(fd);
        return -1;
    }
    return fd;
}

int mountEventGroup() { return ::fanotify_init(FAN_CLASS_NOTIF | FAN_REPORT_MNT | FAN_CLOEXEC | FAN_NONBLOCK, 0); }

}  // namespace

MountNamespaces::MountNamespaces(std::optional<std::vector<std::string>> listed)
    : listed_(std::move(listed)), own_(namespaceOf("/proc/self")) {}

MountNamespaces::~MountNamespaces() {
    for (const auto& ns : namespaces_)
        if (ns.group >= 0) ::close(ns.group);
    if (epollFd_ >= 0) ::close(epollFd_);
}

bool MountNamespaces::open(std::string& why) {
    epollFd_ = ::epoll_create1(EPOLL_CLOEXEC);
    if (epollFd_ < 0) {
        why = std::string("epoll_create1: ") + std::strerror(errno);
        return false;
    }
    const int probe = mountEventGroup();
    if (probe < 0) {
        why = std::string("fanotify_init(FAN_REPORT_MNT): ") + std::strerror(errno);
        return false;
    }
    ::close(probe);
    reportsMounts_ = true;
    return true;
}

bool MountNamespaces::selected(const std::optional<std::vector<std::string>>& listed, const std::string& mountPoint,
                               const std::string& type) {
    // Never a network, FUSE or pseudo filesystem: its server (perhaps the very process watched)
    // would answer for what the guards read of it.
    if (!permission::isLocalFilesystemType(type)) return false;
    if (!listed) return true;
    return std::any_of(listed->begin(), listed->end(), [&](std::string at) {
        while (at.size() > 1 && at.back() == '/') at.pop_back();
        if (at == "/" || mountPoint == at) return true;
        return mountPoint.size() > at.size() && mountPoint.compare(0, at.size(), at) == 0 &&
               mountPoint[at.size()] == '/';
    });
}

std::size_t MountNamespaces::watched() const {
    std::lock_guard lock(mu_);
    return namespaces_.size();
}

void MountNamespaces::noteProcess(pid_t pid, const Offer& offer) {
    const std::string proc = "/proc/" + std::to_string(pid);
    const ino_t ino = namespaceOf(proc);
    if (ino == 0 || ino == own_) return;
    std::vector<Found> found;
    {
        std::lock_guard lock(mu_);
        auto ns =
            std::find_if(namespaces_.begin(), namespaces_.end(), [&](const Namespace& n) { return n.ino == ino; });
        if (ns != namespaces_.end()) {
            // Known: the process is remembered, so that the namespace can be read while it lives.
            if (std::find(ns->pids.begin(), ns->pids.end(), pid) == ns->pids.end()) {
                // The ones gone make room; else the earliest are kept (a long-lived one among them).
                if (ns->pids.size() >= kPidsPerNamespace)
                    std::erase_if(ns->pids, [&](pid_t p) { return namespaceOf("/proc/" + std::to_string(p)) != ino; });
                if (ns->pids.size() < kPidsPerNamespace) ns->pids.push_back(pid);
            }
            return;
        }
        if (namespaces_.size() >= kMaxNamespaces || unwatched_.contains(ino)) return;
        if (!enteredFromWatchedLocked(pid, ino)) {
            if (unwatched_.size() < kMaxNamespaces) unwatched_.insert(ino);
            return;
        }
        // Its mounts reported from now on, then what is mounted there already: nothing mounted
        // in between is missed.
        int group = -1;
        if (reportsMounts_ && (group = mountEventGroup()) >= 0) {
            const int nsFd = ::open((proc + "/ns/mnt").c_str(), O_RDONLY | O_CLOEXEC);
            epoll_event e{};
            e.events = EPOLLIN;
            e.data.u64 = ino;
            if (nsFd < 0 ||
                ::fanotify_mark(group, FAN_MARK_ADD | FAN_MARK_MNTNS, FAN_MNT_ATTACH | FAN_MNT_DETACH, nsFd, nullptr) !=
                    0 ||
                ::epoll_ctl(epollFd_, EPOLL_CTL_ADD, group, &e) != 0) {
                ::close(group);
                group = -1;
            }
            if (nsFd >= 0) ::close(nsFd);
        }
        namespaces_.push_back(Namespace{ino, {pid}, group, false});
        std::set<dev_t> ours;
        for (const auto& m : permission::readMountTable()) ours.insert(m.device);
        scanOneLocked(namespaces_.back(), ours, false, found);
    }
    offerAndClose(found, offer);
}

void MountNamespaces::drain(const Offer& offer, const Forget& forget) {
    if (const auto now = std::chrono::steady_clock::now(); now - lastSweep_ >= kSweep) {
        lastSweep_ = now;
        {
            // Told apart again: a namespace's number is another's once it has ended.
            std::lock_guard lock(mu_);
            unwatched_.clear();
        }
        if (DIR* proc = ::opendir("/proc")) {
            while (const dirent* e = ::readdir(proc)) {
                const char* name = e->d_name;
                if (*name < '1' || *name > '9') continue;
                const std::string path = std::string("/proc/") + name;
                const ino_t ino = namespaceOf(path);
                if (ino == 0 || ino == own_) continue;
                noteProcess(static_cast<pid_t>(std::strtol(name, nullptr, 10)), offer);
            }
            ::closedir(proc);
        }
    }
    std::vector<Found> found;
    std::vector<dev_t> gone;
    {
        std::lock_guard lock(mu_);
        if (namespaces_.empty() && offered_.empty()) return;
        // The namespaces whose mounts changed: their events read, each to be read again.
        epoll_event ready[64];
        const int n = epollFd_ >= 0 ? ::epoll_wait(epollFd_, ready, 64, 0) : 0;
        bool changed = false;
        for (int i = 0; i < n; ++i) {
            const auto ns = std::find_if(namespaces_.begin(), namespaces_.end(),
                                         [&](const Namespace& x) { return x.ino == ready[i].data.u64; });
            if (ns == namespaces_.end() || ns->group < 0) continue;
            alignas(fanotify_event_metadata) char buf[4096];
            while (::read(ns->group, buf, sizeof buf) > 0) {}
            ns->changed = changed = true;
        }
        const auto now = std::chrono::steady_clock::now();
        if (now - lastScan_ >= (reportsMounts_ ? kRescanAnyway : kRescanWithoutEvents)) {
            lastScan_ = now;
            found = scanLocked(false, &gone);
        } else if (changed) {
            std::set<dev_t> ours;
            for (const auto& m : permission::readMountTable()) ours.insert(m.device);
            for (auto& ns : namespaces_)
                if (ns.changed) scanOneLocked(ns, ours, false, found);
        }
        for (auto& ns : namespaces_) ns.changed = false;
    }
    offerAndClose(found, offer);
    if (forget)
        for (const dev_t device : gone) forget(device);
}

void MountNamespaces::offerAll(const Offer& offer) {
    std::vector<Found> found;
    {
        std::lock_guard lock(mu_);
        found = scanLocked(true);
    }
    offerAndClose(found, offer);
}

bool MountNamespaces::enteredFromWatchedLocked(pid_t pid, ino_t ino) const {
    // Up the ancestry to the first process in another namespace: the one it was entered from.
    pid_t at = pid;
    for (int depth = 0; depth < kMaxAncestry; ++depth) {
        const auto info = proc::stat(at);
        if (!info || info->ppid <= 0) return false;
        at = info->ppid;
        const ino_t from = namespaceOf("/proc/" + std::to_string(at));
        if (from == 0) return false;
        if (from == ino) continue;
        return from == own_ ||
               std::any_of(namespaces_.begin(), namespaces_.end(), [&](const Namespace& n) { return n.ino == from; });
    }
    return false;
}

std::vector<MountNamespaces::Found> MountNamespaces::scanLocked(bool again, std::vector<dev_t>* gone) {
    std::vector<Found> out;
    std::set<dev_t> ours, present;
    for (const auto& m : permission::readMountTable()) ours.insert(m.device);
    for (auto& ns : namespaces_) scanOneLocked(ns, ours, again, out, &present);
    // A namespace none of whose processes is left is gone, or out of sight until one is seen again.
    std::erase_if(namespaces_, [](const Namespace& ns) {
        if (!ns.pids.empty()) return false;
        if (ns.group >= 0) ::close(ns.group);  // out of the epoll set with it
        return true;
    });
    if (gone != nullptr) {
        for (auto it = offered_.begin(); it != offered_.end();) {
            if (present.contains(*it)) {
                ++it;
                continue;
            }
            gone->push_back(*it);
            it = offered_.erase(it);
        }
    }
    return out;
}

void MountNamespaces::scanOneLocked(Namespace& ns, const std::set<dev_t>& ours, bool again, std::vector<Found>& out,
                                    std::set<dev_t>* present) {
    // A process still in the namespace names it: its mount table, and its root to reach the mounts from.
    while (!ns.pids.empty()) {
        const std::string proc = "/proc/" + std::to_string(ns.pids.back());
        const int root = ::open((proc + "/root").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (root < 0 || namespaceOf(proc) != ns.ino) {
            if (root >= 0) ::close(root);
            ns.pids.pop_back();
            continue;
        }
        const auto mounts = permission::readMountTable(proc + "/mountinfo");
        for (const auto& m : mounts) {
            if (present != nullptr) present->insert(m.device);
            if (ours.contains(m.device) || (!again && offered_.contains(m.device))) continue;
            if (!selected(listed_, m.mountPoint, m.type)) continue;
            const int folder = openMountRoot(root, m);
            if (folder < 0) continue;  // gone, covered, or reached through a symbolic link: at the next change
            offered_.insert(m.device);
            out.push_back(Found{folder, m.mountPoint + " (" + m.type + ", mount namespace " + std::to_string(ns.ino) +
                                            " of process " + std::to_string(ns.pids.back()) + ")"});
        }
        ::close(root);
        return;
    }
}

void MountNamespaces::offerAndClose(std::vector<Found>& found, const Offer& offer) {
    for (auto& f : found) {
        if (offer) offer(f.folder, f.where);
        ::close(f.folder);
    }
    found.clear();
}

}  // namespace velko::platform::es::linuxkernel
