#pragma once
// File events as the fanotify notification group reports them: the acting process and the
// paths, rebuilt from the kernel's file handles.
#include <fcntl.h>
#include <sys/fanotify.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "velko/platform/EndpointSecurityTypes.hpp"

namespace velko::platform::es::linuxkernel {

struct FileEvent {
    es_event_type_t type = ES_EVENT_TYPE_NOTIFY_OPEN;  // open, write, close, create, rename, unlink
    pid_t pid = 0;
    // The file as its directory and its name in it (for a rename, where it went).
    std::string dir;
    std::string name;
    // rename: where it was
    std::string sourceDir;
    std::string sourceName;
    bool isDirectory = false;
    bool modified = false;  // close: the file was written between its open and this close

    std::string path() const { return join(dir, name); }
    std::string sourcePath() const { return join(sourceDir, sourceName); }
    static std::string join(const std::string& dir, const std::string& name) {
        if (name.empty()) return dir;
        return dir == "/" ? "/" + name : dir + "/" + name;
    }
};
using FileEventSink = std::function<void(FileEvent&&)>;

// The notification group as it is made (fanotify_init's flags and the open flags of its event
// descriptors) and the events its filesystem marks ask for. The capture benchmark makes a group
// alike to measure the kernel's own share.
constexpr unsigned kFanotifyGroupFlags =
    FAN_CLASS_NOTIF | FAN_CLOEXEC | FAN_NONBLOCK | FAN_UNLIMITED_QUEUE | FAN_REPORT_DFID_NAME_TARGET;
constexpr unsigned kFanotifyEventFlags = O_RDONLY | O_LARGEFILE | O_CLOEXEC;
// FAN_OPEN_EXEC only tells an exec's own opens apart: the kernel reports them as FAN_OPEN too.
constexpr std::uint64_t kFanotifyMarkedEvents = FAN_OPEN | FAN_OPEN_EXEC | FAN_MODIFY | FAN_CLOSE_WRITE |
                                                FAN_CLOSE_NOWRITE | FAN_CREATE | FAN_DELETE | FAN_RENAME | FAN_ONDIR;

class FileEventSource {
public:
    virtual ~FileEventSource() = default;
    virtual int pollFd() const = 0;
    // Hands every event that is ready to `sink`, in the kernel's order; events of `self` are
    // dropped before any work is done for them.
    virtual void drain(const FileEventSink& sink) = 0;
    // Events the kernel's queue or the path rebuilding lost, since the group opened.
    virtual std::uint64_t lost() const = 0;
    // Files written and not yet closed by their writers (what a close's "modified" is told from).
    virtual std::size_t writtenNotClosed() const = 0;
    // `pid` exited and every event of its own closes was handed out: what is kept for its
    // closes goes. Called on the thread that drains.
    virtual void processExited(pid_t pid) = 0;

    // Quiet folders and files: folders no client takes the opens and read-only closes of any entry
    // of (the loader's and the libraries' folders, muted by target-path prefix), and files no client
    // takes those of (the loader's cache). The kernel is told to drop those events (see "Quiet
    // folders and files" in EsLinux.hpp). `quiet` says whether a file (its path) is quiet now, or
    // whether the entries of a folder (`entries`: its path, no final '/') all are, some may be
    // (some client mutes paths inside the folder only), or none can be; it is asked on the
    // draining thread. Set before the first drain.
    enum class Quietness { loud, someEntries, quiet };
    virtual void askQuiet(std::function<Quietness(const std::string& path, bool entries)> quiet) = 0;
    // What `quiet` answered may have changed: everything the kernel was told of is forgotten, and
    // nothing asked before this call is told to the kernel after it. Any thread.
    virtual void forgetQuiet() = 0;
    struct QuietCounts {
        std::uint64_t folders = 0;  // folders the kernel was told to drop the events of
        std::uint64_t files = 0;    // files the same
        std::uint64_t flushes = 0;  // times they were all forgotten
    };
    virtual QuietCounts quietCounts() const = 0;

    // A filesystem mounted in another mount namespace alone (see MountNamespaces.hpp), `folder`
    // open on its mount's root: marked like this namespace's, its paths rebuilt as that namespace
    // names them. A copy of the descriptor is kept while it is marked. False when it was marked
    // already or the kernel refused.
    virtual bool markForeignFilesystem(int folder, const std::string& where) = 0;
    // Such a filesystem is mounted in no watched namespace any more: its mark and descriptor go.
    virtual void forgetForeignFilesystem(dev_t device) = 0;
};

// What the kernel is told to drop for a quiet file or the entries of a quiet folder. An exec's own
// opens are never given (the exec is their record); opens and read-only closes are what no client
// takes there. Writes, writing closes, names made, moved and removed still come.
constexpr std::uint64_t kQuietEvents = FAN_OPEN | FAN_OPEN_EXEC | FAN_CLOSE_NOWRITE;

// The notification group, with marks on the filesystems of `mounts` (nullopt: every local
// filesystem, and those mounted later). nullptr with the reason in `why` when fanotify refuses.
std::unique_ptr<FileEventSource> openFileEvents(const std::optional<std::vector<std::string>>& mounts, pid_t self,
                                                std::string& why);

}  // namespace velko::platform::es::linuxkernel
