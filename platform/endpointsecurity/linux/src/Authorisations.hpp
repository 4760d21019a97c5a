#pragma once
// The backend's open and exec authorisations: a fanotify permission group (see
// permission/PermissionResponder.hpp) that exists only while a client subscribes to AUTH_OPEN
// or AUTH_EXEC, whose held events the delivery thread turns into messages with the facts of
// every message, and offers to the subscribed clients. The kernel gets a deny as soon as one
// client denies, an allow once every client allowed (or left it unanswered); our own deadline
// (kAuthorisationDeadlineNanos) ends every wait.
#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "PermissionResponder.hpp"
#include "ProcessTable.hpp"
#include "velko/platform/EsSimulation.hpp"

namespace velko::platform::es {
struct es_client_t;
}

namespace velko::platform::es::linuxkernel {

using permission::HeldEvent;

class Authorisations {
public:
    // `filesystems`: the mount points to mark; nullopt: every local filesystem mounted now.
    explicit Authorisations(std::optional<std::vector<std::string>> filesystems,
                            std::uint64_t deadlineNanos = kAuthorisationDeadlineNanos);
    ~Authorisations();
    Authorisations(const Authorisations&) = delete;
    Authorisations& operator=(const Authorisations&) = delete;

    // Holds what the clients subscribe to now; neither: the group goes, and the kernel lets go
    // of everything it held. A change of either rebuilds the group. Logs why a group could not
    // be made (once per reason).
    void want(bool opens, bool execs);
    // Readable while held events wait for the delivery thread.
    int pollFd() const { return wakeFd_; }
    void drain(const std::function<void(std::shared_ptr<HeldEvent>)>& handle);
    // Whether the group holds opens (execs) now.
    bool holds(bool opens, bool execs) const;
    // Forgets every open the kernel was told to stop asking about (see offerHeld).
    void flushCache();
    // The responder's counters, when a group exists.
    std::optional<permission::PermissionResponder::Counters> counters() const;
    // The responder's oldest held deadline (0: none held, or no group).
    std::uint64_t oldestHeldDeadlineNanos() const;
    // Groups let go of on an error their reader could not get past (each logged; a new group is
    // made a second later), and events allowed at once because as many as are bounded were held,
    // since the start.
    std::uint64_t releases() const { return releases_.load(); }
    std::uint64_t unheldAllowed() const;

    // Filesystems mounted in other mount namespaces alone (see MountNamespaces.hpp): `mark`
    // marks one (a folder open on it) in the group there is now, and `foreign` is asked for all
    // of them again each time a group is made. `forget`: one mounted in no watched namespace
    // any more.
    using ForeignOffer = std::function<void(int folder, const std::string& where)>;
    void setForeignFilesystems(std::function<void(const ForeignOffer&)> foreign);
    void markForeign(int folder, const std::string& where);
    void forgetForeign(dev_t device);
    // The filesystems of other namespaces the group there is now holds (their devices).
    std::vector<dev_t> heldForeign() const;

private:
    // Marks a filesystem of another namespace in the group there is (armMu_ held).
    void markForeignLocked(int folder, const std::string& where);
    // Makes the group (armMu_ held).
    void startLocked(bool opens, bool execs);
    // Logs a group that was let go of, and makes a new one after a pause; tries again to make a
    // wanted group that could not be made (the delivery thread).
    void recoverReleased();

    const std::optional<std::vector<std::string>> filesystems_;
    const std::uint64_t deadlineNanos_;
    mutable std::mutex armMu_;  // want() only: the responder's threads never take it
    std::unique_ptr<permission::PermissionResponder> responder_;
    bool opens_ = false, execs_ = false;
    std::string lastError_;
    std::function<void(const ForeignOffer&)> foreign_;
    std::set<dev_t> heldForeign_;  // marked by the group there is now
    std::optional<std::chrono::steady_clock::time_point> releasedSince_;
    std::optional<std::chrono::steady_clock::time_point> lastStart_;  // of the last group made or tried
    std::atomic<std::uint64_t> releases_{0};
    std::atomic<std::uint64_t> pastUnheldAllowed_{0};  // of groups gone
    mutable std::mutex mu_;  // the queue; a push or a pop only
    std::deque<std::shared_ptr<HeldEvent>> queue_;
    int wakeFd_ = -1;
};

// Mount points of every local filesystem (disk filesystems and tmpfs) as /proc/self/mounts
// lists them now, one for each filesystem.
std::vector<std::string> localFilesystems(const std::string& mountsFile = "/proc/self/mounts");

// The message of a held open (actor's facts from the table).
// `name`: the file's name to give instead of the event's own (another name of a file with several).
MessageSpec authOpenMessage(const ProcessTable& table, const ProcessFacts& actor, const HeldEvent& event,
                            const std::optional<std::string>& name = std::nullopt);
// The identity of the image a held exec runs: a script's interpreter, or the program a loader run
// explicitly loads, from the file the responder opened (HeldEvent::imageFd); otherwise (a program
// a "#!" line or an ELF named included) the file the kernel opened (the event's descriptor). Read
// off the delivery thread, from the identifier's own copy of the descriptor.
std::shared_ptr<ExecutableIdentity::Request> execImageIdentity(ProcessTable& table, const HeldEvent& event);
// The message of a held exec: the process is the image performing it, the target the new image
// (a script's interpreter, with the script as the exec's script, and `image` its identity), with
// the caller's arguments.
MessageSpec authExecMessage(ProcessTable& table, const ProcessFacts& before, const HeldEvent& event,
                            const ExecutableIdentity::Identity& image);

// Offers the message to the clients (already chosen by subscription) and answers the kernel as
// their answers come: see the top of this file. An open is allowed with the cache (the kernel
// stops asking about that file until a flush; the responder adds its own conditions) only when
// every client either has it muted by its target-path mutes alone (muted whatever process acts)
// or answered allow, with every flag, asking for the cache; never when no client took part or
// the file's path could not be read.
void offerHeld(const std::vector<std::shared_ptr<es_client_t>>& clients, const MessageSpec& spec,
               std::shared_ptr<HeldEvent> event);

}  // namespace velko::platform::es::linuxkernel
