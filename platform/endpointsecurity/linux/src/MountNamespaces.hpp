#pragma once
// The mount namespaces entered from this process's (or from one of those, and so on) that the
// machine's processes run in, and the filesystems mounted in them. A process in a user and mount
// namespace of its own (`unshare -Urm`) may mount a tmpfs there that this namespace never sees:
// its files are neither held nor reported unless that filesystem is marked too. A namespace made
// by a process of this namespace (`unshare -m` run here, a container started here) is watched;
// one made elsewhere (by a process of a namespace this one never saw entered) is not.
//
// Each namespace is watched from the first process seen in it (at an exec or a fork, or by a look
// at every process each kSweep): a fanotify group of its own reports every mount attached or
// detached there (FAN_MARK_MNTNS with FAN_REPORT_MNT, Linux 6.14; a group per namespace, so that a
// report says which), and a report has that namespace's mount table (/proc/PID/mountinfo of a
// process in it) read again; every kRescanAnyway all of them are. Without those groups (an older
// kernel) the watched namespaces are read every kRescanWithoutEvents. A filesystem handed on and
// mounted in no watched namespace any more is let go of (Forget).
//
// Which filesystems are handed on: local ones (disk filesystems and tmpfs; no FUSE, network or
// pseudo filesystem) that this namespace would mark if it had them (at or under one of the listed
// mount points, as the other namespace names them; with no list, all), and never one mounted in
// this namespace as well, whatever this namespace's own selection made of it (marked, or left
// out): a namespace cloned from this one holds all of this one's filesystems, the root's among
// them, and a filesystem mark there would be a mark here. Each is handed on once, as a folder open
// on its mount's root, reached through the namespace's own root without following any symbolic
// link and checked to be that very mount.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace velko::platform::es::linuxkernel {

// What the kernel's headers of this system lack (Linux 6.14's include/uapi/linux/fanotify.h;
// the values are the kernel's documented ones, fanotify_init(2) and fanotify_mark(2)).
#ifndef FAN_REPORT_MNT
#define FAN_REPORT_MNT 0x00004000
#endif
#ifndef FAN_MARK_MNTNS
#define FAN_MARK_MNTNS 0x00000110
#endif
#ifndef FAN_MNT_ATTACH
#define FAN_MNT_ATTACH 0x01000000
#endif
#ifndef FAN_MNT_DETACH
#define FAN_MNT_DETACH 0x02000000
#endif

class MountNamespaces {
public:
    // A filesystem mounted in another namespace: a folder open on its mount's root (O_RDONLY,
    // valid during the call only) and where it is, for the log.
    using Offer = std::function<void(int folder, const std::string& where)>;
    // A filesystem offered before is mounted in none of the watched namespaces any more: whoever
    // keeps a descriptor of it lets go of it (and of its marks), so that it can end.
    using Forget = std::function<void(dev_t device)>;
    static constexpr std::size_t kMaxNamespaces = 256;
    static constexpr std::size_t kPidsPerNamespace = 8;
    static constexpr int kMaxAncestry = 64;
    static constexpr std::chrono::milliseconds kRescanWithoutEvents{100};
    // Namespaces end, and filesystems are let go of, without a report that says so: looked at
    // this often in any case.
    static constexpr std::chrono::milliseconds kRescanAnyway{1000};
    static constexpr std::chrono::milliseconds kSweep{1000};

    // `listed`: the mount points this namespace marks; nullopt: every local filesystem.
    explicit MountNamespaces(std::optional<std::vector<std::string>> listed);
    ~MountNamespaces();
    MountNamespaces(const MountNamespaces&) = delete;
    MountNamespaces& operator=(const MountNamespaces&) = delete;

    // Makes the mount event group: false, with the reason, when the kernel refuses it (then the
    // namespaces are looked at on a timer).
    bool open(std::string& why);
    // Readable when mount events wait (an epoll set of the namespaces' groups; -1 without one).
    int pollFd() const { return epollFd_; }
    // `pid` runs now: its namespace is watched from now on when it is not this one. Offers what
    // is mounted there already.
    void noteProcess(pid_t pid, const Offer& offer);
    // Reads the mount events and offers what was mounted since in the watched namespaces; what
    // is mounted in none of them any more is forgotten. Every kSweep, every process of the machine
    // is looked at too: one that made a namespace of its own and mounted there without a fork or
    // an exec since is seen then.
    void drain(const Offer& offer, const Forget& forget);
    // Offers every selected filesystem of the watched namespaces again, those offered before too
    // (a new permission group marks them afresh).
    void offerAll(const Offer& offer);
    // Namespaces watched now.
    std::size_t watched() const;

    // The pieces, exposed for their tests: whether a mount at `mountPoint` (as its namespace
    // names it) of type `type` is selected by `listed`.
    static bool selected(const std::optional<std::vector<std::string>>& listed, const std::string& mountPoint,
                         const std::string& type);

private:
    struct Namespace {
        ino_t ino = 0;
        std::vector<pid_t> pids;  // processes seen in it, newest last
        int group = -1;           // its mount events (-1 without them)
        bool changed = false;     // a mount event came since it was read
    };
    struct Found {
        int folder = -1;
        std::string where;
    };
    // Whether the namespace `ino` of process `pid` was entered from this one or a watched one:
    // the first of its ancestors in another namespace is in one of those (mu_ held).
    bool enteredFromWatchedLocked(pid_t pid, ino_t ino) const;
    // The namespaces' mounts to offer (`again`: those offered before too), mu_ held.
    std::vector<Found> scanLocked(bool again, std::vector<dev_t>* gone = nullptr);
    void scanOneLocked(Namespace& ns, const std::set<dev_t>& ours, bool again, std::vector<Found>& out,
                       std::set<dev_t>* present = nullptr);
    static void offerAndClose(std::vector<Found>& found, const Offer& offer);

    const std::optional<std::vector<std::string>> listed_;
    const ino_t own_;
    int epollFd_ = -1;
    bool reportsMounts_ = false;  // the kernel reports a namespace's mounts
    mutable std::mutex mu_;
    std::vector<Namespace> namespaces_;
    std::set<dev_t> offered_;
    std::set<ino_t> unwatched_;  // namespaces seen not entered from a watched one, since the last sweep
    std::chrono::steady_clock::time_point lastScan_{}, lastSweep_{};
};

}  // namespace velko::platform::es::linuxkernel
