// The backend over the real kernel: one delivery thread merges the process source and the file
// events in the order the kernel produced them and offers each message to the clients.
//
// No work on the delivery thread is unbounded, so that held opens and execs are handed on within
// milliseconds whatever a local process does: executables are identified on the identifier's
// thread (ExecutableIdentity), a message about a process whose identity is still being read waits
// (with every later message about that process, in order) while the others go on, and held events
// are served between slices of the file events.
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/sysmacros.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "Authorisations.hpp"
#include "Backends.hpp"
#include "FileEvents.hpp"
#include "LinkedFiles.hpp"
#include "MessageBuilding.hpp"
#include "MountNamespaces.hpp"
#include "ProcessEvents.hpp"
#include "ProcessTable.hpp"
#include "velko/platform/Dispatch.hpp"
#include "velko/platform/EsLinux.hpp"
#include "velko/platform/Log.hpp"
#include "velko/platform/Proc.hpp"

namespace velko::platform::es {

using namespace linuxkernel;

namespace {

const log::Logger& linuxLog() {
    static const log::Logger logger("com.velko.platform.endpointsecurity", "linux");
    return logger;
}

// The event types this backend can deliver: of the authorisations, fanotify holds opens and execs.
EventSet deliverableEvents() {
    EventSet set;
    for (es_event_type_t t : {ES_EVENT_TYPE_AUTH_OPEN, ES_EVENT_TYPE_AUTH_EXEC, ES_EVENT_TYPE_NOTIFY_EXEC, ES_EVENT_TYPE_NOTIFY_FORK, ES_EVENT_TYPE_NOTIFY_EXIT,
                              ES_EVENT_TYPE_NOTIFY_OPEN, ES_EVENT_TYPE_NOTIFY_WRITE, ES_EVENT_TYPE_NOTIFY_CLOSE,
                              ES_EVENT_TYPE_NOTIFY_RENAME, ES_EVENT_TYPE_NOTIFY_UNLINK, ES_EVENT_TYPE_NOTIFY_CREATE}) {
        set.set(t);
    }
    return set;
}

// An exit is held back until the process has closed its files (it is a zombie or gone) and the
// file events queued until then were read, so that its last close comes before it.
struct PendingExit {
    ExitEvent event;
    std::chrono::steady_clock::time_point since;
    bool done = false;  // seen finished (or waited for long enough); delivered after the next read of file events
    bool closed = false;  // seen finished: its own closes were queued before that read
};

constexpr auto kExitPatience = std::chrono::seconds(2);

// Why an exec's new image was stopped before it ran (es_event_exec_t::stopped).
constexpr const char* kUnheldImageStopped = "unheld_image";

// Held events are served again after this many file events of one drain.
constexpr std::size_t kFileEventsBetweenHeld = 64;
// A request for an identity that its thread has not answered this long after its deadline (stuck
// in a read) is ended here.
constexpr std::uint64_t kIdentityGraceNanos = 200'000'000ull;

std::uint64_t rawNanosNow() {
    timespec t{};
    ::clock_gettime(CLOCK_MONOTONIC_RAW, &t);
    return static_cast<std::uint64_t>(t.tv_sec) * 1'000'000'000ull + static_cast<std::uint64_t>(t.tv_nsec);
}

// The delivery thread's wake-up, shared with the identifier's thread, which may still hold it
// for a moment after the backend stopped.
struct WakeEvent {
    int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    ~WakeEvent() {
        if (fd >= 0) ::close(fd);
    }
    void signal() const {
        const std::uint64_t one = 1;
        (void)!::write(fd, &one, sizeof one);
    }
};

// The filesystems whose execs are held by the permission group or left alone by this backend's
// choice of filesystems: every filesystem mounted in this process's mount namespace, but FUSE
// (its server is a process of anyone's, so nothing here marks it). A memfd (the kernel's own
// internal mount) and a filesystem mounted only in another mount namespace are not among them.
std::vector<std::uint64_t> judgedFilesystems(const std::string& mountInfo = "/proc/self/mountinfo") {
    std::vector<std::uint64_t> devices;
    std::ifstream in(mountInfo);
    std::string line;
    while (std::getline(in, line)) {
        // id parent major:minor root mountpoint options [optional fields] - fstype source super
        std::istringstream fields(line);
        std::string id, parent, device;
        fields >> id >> parent >> device;
        const auto dash = line.find(" - ");
        if (dash == std::string::npos) continue;
        std::istringstream tail(line.substr(dash + 3));
        std::string type;
        tail >> type;
        if (type == "fuse" || type == "fuseblk" || type.rfind("fuse.", 0) == 0) continue;
        unsigned major = 0, minor = 0;
        if (std::sscanf(device.c_str(), "%u:%u", &major, &minor) != 2) continue;
        devices.push_back(makedev(major, minor));
    }
    return devices;
}

// The live processes started by any of `roots`, at any depth, with the roots themselves.
std::vector<pid_t> withDescendants(const std::vector<std::int32_t>& roots) {
    std::unordered_map<pid_t, std::vector<pid_t>> children;
    for (const pid_t pid : proc::listPids()) {
        if (auto parent = proc::parentPid(pid)) children[*parent].push_back(pid);
    }
    std::vector<pid_t> out;
    std::unordered_set<pid_t> seen;
    std::vector<pid_t> todo(roots.begin(), roots.end());
    while (!todo.empty()) {
        const pid_t pid = todo.back();
        todo.pop_back();
        if (pid < 1 || !seen.insert(pid).second) continue;
        out.push_back(pid);
        if (auto c = children.find(pid); c != children.end())
            todo.insert(todo.end(), c->second.begin(), c->second.end());
    }
    return out;
}

bool finished(const ExitEvent& e) {
    auto info = proc::stat(e.pid);
    return !info || info->state == 'Z' || info->state == 'X' ||
           (e.startTicks != 0 && info->startTicks != e.startTicks);
}

}  // namespace

struct LinuxKernelApi::Impl final : Backend, std::enable_shared_from_this<LinuxKernelApi::Impl> {
    explicit Impl(LinuxKernelOptions o) : options(std::move(o)) {}
    ~Impl() override { stop(); }

    // Opens the sources and starts the delivery thread, once. False when no process source
    // could be opened.
    bool ensureStarted() {
        std::lock_guard lock(mu);
        if (started) return processes != nullptr;
        started = true;
        std::string bpfWhy = "turned off";
        if (options.allowBpf) processes = openBpfProcessSource(bpfWhy);
        if (processes) {
            linuxLog().info("process events from BPF (ring buffer)");
        } else {
            std::string connectorWhy;
            processes = openConnectorProcessSource(connectorWhy);
            if (processes) {
                linuxLog().info("process events from the process connector with /proc (BPF: " + bpfWhy + ")");
            } else {
                linuxLog().error("no process events: BPF: " + bpfWhy + "; process connector: " + connectorWhy);
                return false;
            }
        }
        sourceName = processes->name();
        std::string filesWhy;
        files = openFileEvents(options.filesystems, ::getpid(), filesWhy);
        if (files) {
            linuxLog().info("file events from fanotify");
            files->askQuiet([this](const std::string& path, bool entries) { return quietness(path, entries); });
        } else {
            linuxLog().error("no file events: " + filesWhy);
        }
        // Filesystems mounted in other processes' mount namespaces: marked as they appear there.
        if (std::string why; !mountNamespaces.open(why))
            linuxLog().error("mounts of other mount namespaces are looked at every 100 ms: " + why);
        authorisations.setForeignFilesystems(
            [this](const Authorisations::ForeignOffer& offer) { mountNamespaces.offerAll(offer); });
        // Processes running now are known before any event about them is delivered.
        table.loadRunning();
        wake = std::make_shared<WakeEvent>();
        wakeFd = wake->fd;
        table.identities().setWake([w = std::weak_ptr<WakeEvent>(wake)] {
            if (auto event = w.lock()) event->signal();
        });
        loop = std::thread([this] { run(); });
        return true;
    }

    void stop() {
        {
            std::lock_guard lock(mu);
            if (!loop.joinable()) return;
            stopping = true;
        }
        wake->signal();
        loop.join();
        table.identities().setWake(nullptr);
    }

    es_new_client_result_t newClient(es_client_t** out, es_handler_block_t handler) {
        if (out == nullptr || !handler) return ES_NEW_CLIENT_RESULT_ERR_INVALID_ARGUMENT;
        *out = nullptr;
        if (!ensureStarted()) return registerNewClient(ES_NEW_CLIENT_RESULT_ERR_NOT_PERMITTED, nullptr, out);
        auto client = std::make_shared<es_client_t>(nextClientId(), std::move(handler), weak_from_this());
        {
            std::lock_guard lock(mu);
            clients.push_back(ClientEntry{client->id(), client, {}, {}, {}});
        }
        client->start();
        return registerNewClient(ES_NEW_CLIENT_RESULT_SUCCESS, std::move(client), out);
    }

    // Backend
    // A change of a client that takes (or took) opens, its mutes included, may change what it
    // would answer: the open cache goes. A change of what a client takes of opens and read-only
    // closes, its target-path mutes included, may make a quiet folder or file loud: they all go.
    // Both after the change, so that nothing decided before it outlives it.
    void clientChanged(es_client_t& client) override {
        const ClientSnapshot snapshot = client.snapshot();
        const EventSet subscriptions = snapshot.subscriptions;
        const QuietState quiet = QuietState::of(snapshot);
        bool opens = subscriptions.test(ES_EVENT_TYPE_AUTH_OPEN);
        bool loud = false;
        {
            std::lock_guard lock(mu);
            for (auto& c : clients) {
                if (c.id != client.id()) continue;
                opens = opens || c.subscriptions.test(ES_EVENT_TYPE_AUTH_OPEN);
                loud = loud || !(c.quiet == quiet);
                c.subscriptions = subscriptions;
                c.subscribing.reset();
                c.quiet = quiet;
            }
        }
        holdWhatIsSubscribed();
        if (opens) authorisations.flushCache();
        if (loud && files) files->forgetQuiet();
        selectLinked();
    }

    // Whether no client takes an open or a read-only close of the file at `path` (quiet), or of
    // the folder at `path`'s entries (`entries`): all of them (quiet), perhaps some (a client
    // mutes paths inside the folder only), or none can be quiet (loud). Quiet means every client
    // that takes either mutes it by target path, without inversion (muted whoever acts); a
    // folder's entries all by one prefix. A client's leaving makes nothing loud.
    using Quietness = FileEventSource::Quietness;
    Quietness quietness(const std::string& path, bool entries) {
        // Every entry's path starts with the folder's and a '/': a prefix of that covers them all.
        const std::string named = entries && path != "/" ? path + "/" : path;
        auto mutes = [&](const MutedPath& m) {
            return !(entries && m.type == ES_MUTE_PATH_TYPE_TARGET_LITERAL) && pathMatches(m, named);
        };
        auto inside = [&](const MutedPath& m) {
            return entries && m.path.size() > named.size() && m.path.compare(0, named.size(), named) == 0;
        };
        Quietness found = Quietness::quiet;
        std::lock_guard lock(mu);
        for (const auto& c : clients) {
            for (const es_event_type_t type : QuietState::kTypes) {
                if (!c.quiet.subscriptions.test(type)) continue;
                if (c.quiet.inverted) return Quietness::loud;
                const auto& targets = c.quiet.targets;
                if (std::any_of(targets.begin(), targets.end(),
                                [&](const MutedPath& m) { return m.events.test(type) && mutes(m); }))
                    continue;
                if (std::none_of(targets.begin(), targets.end(),
                                 [&](const MutedPath& m) { return m.events.test(type) && inside(m); }))
                    return Quietness::loud;
                found = Quietness::someEntries;
            }
        }
        return found;
    }
    void clientDeleted(es_client_t& client) override {
        bool opens = false;
        {
            std::lock_guard lock(mu);
            for (const auto& c : clients)
                if (c.id == client.id()) opens = opens || c.subscriptions.test(ES_EVENT_TYPE_AUTH_OPEN);
            std::erase_if(clients, [&](const ClientEntry& c) { return c.id == client.id(); });
        }
        holdWhatIsSubscribed();
        if (opens) authorisations.flushCache();
        selectLinked();
    }
    void clearCache() override { authorisations.flushCache(); }
    // The permission group exists only while some client subscribes to an authorisation, or is
    // about to: a subscription on its way counts, so that another client's change meanwhile does
    // not close the group under it. What the clients want is read and given to the group as one
    // step, one client's change at a time: a reading taken before another client asked, given to
    // the group after that client's own, would take from the group what that client was told it
    // holds (the file guard armed while no open was held, or the exec guard while no exec was).
    void holdWhatIsSubscribed() {
        std::lock_guard hold(holdMu);
        bool opens = false, execs = false;
        {
            std::lock_guard lock(mu);
            for (const auto& c : clients) {
                const EventSet wanted = c.subscriptions | c.subscribing;
                opens = opens || wanted.test(ES_EVENT_TYPE_AUTH_OPEN);
                execs = execs || wanted.test(ES_EVENT_TYPE_AUTH_EXEC);
            }
        }
        authorisations.want(opens, execs);
    }
    void markSubscribing(const es_client_t& client, const EventSet& events) {
        std::lock_guard lock(mu);
        for (auto& c : clients) {
            if (c.id == client.id()) c.subscribing = events;
        }
    }
    bool refusesSubscription(es_client_t& client, const EventSet& events) override {
        if ((events & ~deliverable).any()) return true;
        if (!events.test(ES_EVENT_TYPE_AUTH_OPEN) && !events.test(ES_EVENT_TYPE_AUTH_EXEC)) return false;
        // An authorisation is subscribed to only when the permission group holds it: a guard
        // must never count itself armed while nothing is held.
        markSubscribing(client, events);
        holdWhatIsSubscribed();
        if (authorisations.holds(events.test(ES_EVENT_TYPE_AUTH_OPEN), events.test(ES_EVENT_TYPE_AUTH_EXEC))) return false;
        markSubscribing(client, {});
        holdWhatIsSubscribed();
        return true;
    }

    std::uint64_t lostEvents() const {
        std::lock_guard lock(mu);
        std::uint64_t n = 0;
        if (processes) n += processes->lost();
        if (files) n += files->lost();
        return n + unattributed.load();
    }

    ProcessLosses processLosses() const {
        std::lock_guard lock(mu);
        return processes ? processes->losses() : ProcessLosses{};
    }
    ProcessSource::UnheldCounts unheldCounts() const {
        std::lock_guard lock(mu);
        return processes ? processes->unheldCounts() : ProcessSource::UnheldCounts{};
    }

    // ------------------------------------------------------------------------------------
    // Delivery thread

    void run() {
        dispatch::setCurrentThreadName("es.linux");
        std::vector<pollfd> fds;
        fds.push_back({wakeFd, POLLIN, 0});
        fds.push_back({processes->pollFd(), POLLIN, 0});
        fds.push_back({authorisations.pollFd(), POLLIN, 0});
        if (mountNamespaces.pollFd() >= 0) fds.push_back({mountNamespaces.pollFd(), POLLIN, 0});
        // A change of the mount table changes the filesystems whose execs are judged.
        const int mounts = processes->canStopUnheldExecs() ? ::open("/proc/self/mounts", O_RDONLY | O_CLOEXEC) : -1;
        if (mounts >= 0) fds.push_back({mounts, POLLPRI, 0});
        for (;;) {
            // The process events' ring wakes us only for a batch, and the file events never: both
            // are looked at every 10 ms. fanotify wakes its reader for every event it queues, and
            // a reader waiting on it cost every open of the machine a wake-up (an exec makes
            // eight: the executable, the loader, its cache and the C library, each opened and
            // closed), more than all the rest of the backend together.
            const int timeout = pendingExits.empty() && parked.empty() ? 10 : 5;
            const int r = ::poll(fds.data(), fds.size(), timeout);
            if (r < 0 && errno != EINTR) break;
            {
                std::lock_guard lock(mu);
                if (stopping) break;
            }
            if (mounts >= 0 && (fds.back().revents & (POLLPRI | POLLERR)) != 0) refreshJudgedFilesystems();
            turn();
        }
        if (mounts >= 0) ::close(mounts);
    }

    // ------------------------------------------------------------------------------------
    // Execs no authorisation holds (see EsApi::stopUnheldExecs)

    bool stopUnheldExecs(bool armed, const std::vector<std::int32_t>& watched) {
        if (!ensureStarted()) return false;
        std::lock_guard lock(unheldMu);
        if (!processes->canStopUnheldExecs()) {
            if (armed && !unheldRefusalSaid) {
                linuxLog().error("execs no authorisation holds cannot be stopped without BPF: "
                                 "a watched process's program on an unmarked filesystem or in a memfd runs");
                unheldRefusalSaid = true;
            }
            return false;
        }
        // The filesystems first, so that nothing judged is stopped once armed.
        if (armed && !unheldArmed) judgedNow();
        if (!watched.empty()) {
            for (const pid_t pid : withDescendants(watched)) {
                if (auto info = proc::stat(pid)) processes->watch(pid, info->startTicks);
            }
        }
        if (armed != unheldArmed) {
            processes->stopUnheldExecs(armed);
            linuxLog().info(armed ? "execs no authorisation holds are stopped for the watched processes"
                                  : "execs no authorisation holds are no longer stopped");
        }
        unheldArmed = armed;
        return true;
    }

    void refreshJudgedFilesystems() {
        std::lock_guard lock(unheldMu);
        judgedNow();
    }

    // unheldMu held.
    void judgedNow() {
        // Ours, and those of other namespaces that the permission group holds.
        auto devices = judgedFilesystems();
        for (const dev_t d : authorisations.heldForeign()) devices.push_back(d);
        processes->setJudgedFilesystems(devices);
    }

    // One turn: process events first (a fork before the child's first file event), then file
    // events, then the exits whose processes are done.
    void turn() {
        turns.fetch_add(1, std::memory_order_relaxed);
        if (wakeFd >= 0) {
            std::uint64_t count = 0;
            (void)!::read(wakeFd, &count, sizeof count);
        }
        releaseParked();
        drainProcesses();
        serveHeld();
        mountNamespaces.drain([this](int folder, const std::string& where) { markForeign(folder, where); },
                              [this](dev_t device) {
                                  if (files) files->forgetForeignFilesystem(device);
                                  authorisations.forgetForeign(device);
                                  if (processes->canStopUnheldExecs()) refreshJudgedFilesystems();
                              });
        if (files) {
            fileEventsSinceHeld = 0;
            files->drain([this](FileEvent&& e) {
                handleFile(std::move(e));
                // A burst of file events never keeps held events waiting for its end.
                if (++fileEventsSinceHeld >= kFileEventsBetweenHeld) {
                    fileEventsSinceHeld = 0;
                    serveHeld();
                }
            });
        }
        releaseParked();
        const auto now = std::chrono::steady_clock::now();
        while (!pendingExits.empty()) {
            PendingExit& p = pendingExits.front();
            if (!p.done) {
                const bool over = finished(p.event);
                if (over || now - p.since > kExitPatience) {
                    p.done = true;
                    p.closed = over;
                    if (files) break;  // delivered after the next read of the file events
                }
            }
            if (!p.done) break;
            deliverExit(p.event, p.closed);
            pendingExits.pop_front();
        }
        for (auto& p : pendingExits) {
            if (!p.done && finished(p.event)) p.done = p.closed = true;
        }
        flushDeliveries();
        noteLoss(now);
    }

    // Logs a loss once per streak: when a look finds more lost than the last one did.
    void noteLoss(std::chrono::steady_clock::time_point now) {
        if (now - lastLossCheck < std::chrono::milliseconds(200)) return;
        lastLossCheck = now;
        const std::uint64_t lost = lostEvents();
        if (lost > lossSeen && !lossStreak) {
            linuxLog().error("kernel events lost: " + std::to_string(lost - lossSeen) + " (" + std::to_string(lost) +
                             " since the start)");
        }
        lossStreak = lost > lossSeen;
        lossSeen = lost;
        // A lost fork or exec leaves a process out of what its parent's tree is known to hold:
        // said apart, with what was lost, once per streak too.
        const ProcessLosses p = processLosses();
        if (p.total > processLossSeen && !processLossStreak) {
            linuxLog().error("process events lost: " + std::to_string(p.total - processLossSeen) + " (forks " +
                             std::to_string(p.forks) + ", execs " + std::to_string(p.execs) + ", exits " +
                             std::to_string(p.exits) + ", " + std::to_string(p.total) +
                             " in all since the start): a watched process's children or new image may be missed");
        }
        processLossStreak = p.total > processLossSeen;
        processLossSeen = p.total;
    }

    void drainProcesses() {
        processes->drain([this](ProcessEvent&& e) { handleProcess(std::move(e)); });
    }

    void serveHeld() {
        authorisations.drain([this](std::shared_ptr<HeldEvent> e) { handleAuthorisation(std::move(e)); });
    }

    // ------------------------------------------------------------------------------------
    // Messages waiting for an identity
    //
    // A message about a process whose executable is still being identified waits, and so does
    // every later message about any process it is about (a fork's child too), in the order they
    // came. Notifications keep the kernel's order among all processes (a shell's next command
    // comes after the last one's exit): every later one waits too. A held event goes on unless
    // it is about a process with a message waiting, so that no identity being read holds up
    // another process's authorisation. Each request ends by its deadline (the identifier's, or
    // ours here a little after it), so nothing waits for long.

    struct Parked {
        std::vector<pid_t> pids;
        std::vector<std::shared_ptr<ExecutableIdentity::Request>> awaits;
        std::function<void()> release;
        bool held = false;
    };

    bool ready(const std::vector<std::shared_ptr<ExecutableIdentity::Request>>& awaits, std::uint64_t now) {
        bool all = true;
        for (const auto& r : awaits) {
            if (!r || r->done()) continue;
            if (now > r->deadlineNanos() + kIdentityGraceNanos) {
                table.identities().expire(*r);
                continue;
            }
            all = false;
        }
        return all;
    }

    // Runs `release` now when nothing it is about waits, else when it is its turn.
    template <typename F>
    void produce(std::vector<pid_t> pids, std::vector<std::shared_ptr<ExecutableIdentity::Request>> awaits, F&& release,
                 bool held = false) {
        const bool behind = (!held && parkedNotifications > 0) ||
                            std::any_of(pids.begin(), pids.end(), [&](pid_t p) { return parkedPids.contains(p); });
        if (!behind && ready(awaits, rawNanosNow())) {
            release();
            return;
        }
        for (const pid_t p : pids) ++parkedPids[p];
        if (!held) ++parkedNotifications;
        parked.push_back(
            Parked{std::move(pids), std::move(awaits), std::function<void()>(std::forward<F>(release)), held});
    }

    void releaseParked() {
        if (parked.empty()) return;
        const std::uint64_t now = rawNanosNow();
        std::unordered_set<pid_t> blocked;  // about a process an earlier waiting message is about
        bool notificationWaits = false;     // an earlier notification waits
        for (auto it = parked.begin(); it != parked.end();) {
            const bool behind =
                (!it->held && notificationWaits) ||
                std::any_of(it->pids.begin(), it->pids.end(), [&](pid_t p) { return blocked.contains(p); });
            if (behind || !ready(it->awaits, now)) {
                blocked.insert(it->pids.begin(), it->pids.end());
                notificationWaits = notificationWaits || !it->held;
                ++it;
                continue;
            }
            Parked p = std::move(*it);
            it = parked.erase(it);
            if (!p.held) --parkedNotifications;
            for (const pid_t pid : p.pids)
                if (auto c = parkedPids.find(pid); c != parkedPids.end() && --c->second == 0) parkedPids.erase(c);
            p.release();
        }
    }

    // A filesystem mounted in another mount namespace alone: held and reported like ours.
    void markForeign(int folder, const std::string& where) {
        if (files) files->markForeignFilesystem(folder, where);
        authorisations.markForeign(folder, where);
        // Its execs are held now: no longer stopped as unheld.
        if (processes->canStopUnheldExecs()) refreshJudgedFilesystems();
    }
    void noteNamespaceOf(pid_t pid) {
        mountNamespaces.noteProcess(pid, [this](int folder, const std::string& where) { markForeign(folder, where); });
    }

    void handleProcess(ProcessEvent&& event) {
        if (auto* fork = std::get_if<ForkEvent>(&event)) noteNamespaceOf(fork->child);
        if (auto* exec = std::get_if<ExecEvent>(&event)) noteNamespaceOf(exec->pid);
        if (auto* fork = std::get_if<ForkEvent>(&event)) {
            flushExitOf(fork->child);
            auto [parent, child] = table.fork(*fork);
            std::vector<pid_t> pids{parent.pid, child.pid};
            std::vector awaits{table.identityOf(parent), table.identityOf(child)};
            const EventTime time = eventTimeFromBootNanos(fork->timeNs);
            produce(std::move(pids), std::move(awaits),
                    [this, parent = std::move(parent), child = std::move(child), time] {
                        deliver(forkMessage(table, parent, child, time));
                    });
        } else if (auto* exec = std::get_if<ExecEvent>(&event)) {
            if (exec->executable.empty()) ++unreadExecs;
            auto [before, after] = table.exec(*exec);
            std::vector<pid_t> pids{before.pid};
            std::vector awaits{table.identityOf(before), table.identityOf(after)};
            const EventTime time = eventTimeFromBootNanos(exec->timeNs);
            produce(std::move(pids), std::move(awaits),
                    [this, before = std::move(before), after = std::move(after), script = std::move(exec->script), time,
                     stopped = exec->stopped] {
                        MessageSpec m = execMessage(table, before, after, script, time);
                        if (stopped) m.name = TokenSpec(kUnheldImageStopped);
                        deliver(m);
                    });
        } else if (auto* exit = std::get_if<ExitEvent>(&event)) {
            pendingExits.push_back(PendingExit{*exit, std::chrono::steady_clock::now(), false});
        }
    }

    // A pid about to be reused: its earlier process's exit goes first.
    void flushExitOf(pid_t pid) {
        for (auto it = pendingExits.begin(); it != pendingExits.end();) {
            if (it->event.pid == pid) {
                // Its last closes may still be unread: what the file events keep for it stays.
                deliverExit(it->event, false);
                it = pendingExits.erase(it);
            } else {
                ++it;
            }
        }
    }

    // `closesRead`: the process was seen finished before the last read of file events, so none
    // of its own closes is still to come.
    void deliverExit(const ExitEvent& e, bool closesRead) {
        if (closesRead && files) files->processExited(e.pid);
        std::optional<ProcessFacts> facts = table.exit(e);
        if (!facts) {
            ProcessFacts unknown;
            unknown.pid = e.pid;
            unknown.startTicks = e.startTicks;
            unknown.version = pidVersionOf(e.startTicks, 0);
            unknown.responsiblePid = e.pid;
            unknown.responsibleVersion = unknown.version;
            facts = unknown;
            facts->identified = true;  // nothing to read of a process gone unseen
        }
        std::vector<pid_t> pids{facts->pid};
        std::vector awaits{table.identityOf(*facts)};
        const EventTime time = eventTimeFromBootNanos(e.timeNs);
        const int status = e.status;
        produce(std::move(pids), std::move(awaits), [this, process = std::move(*facts), status, time] {
            deliver(exitMessage(table, process, status, time));
        });
    }

    void handleFile(FileEvent&& e) {
        if (e.type == ES_EVENT_TYPE_NOTIFY_CREATE || e.type == ES_EVENT_TYPE_NOTIFY_RENAME) linked.named(e.path());
        auto targets = subscribers(e.type);
        if (targets.empty()) return;  // no message is built for no one
        const ProcessFacts* actor = table.known(e.pid);
        if (actor == nullptr) {
            // Its fork may have been queued after the last read: read the process events again.
            drainProcesses();
            actor = table.find(e.pid);
        }
        if (actor == nullptr) {
            ++unattributed;  // gone before it could be named
            return;
        }
        ProcessFacts facts = *actor;
        const EventTime time = eventTimeNow();
        auto identity = table.identityOf(facts);
        if (parkedNotifications == 0 && !parkedPids.contains(facts.pid) && (!identity || identity->done())) {
            deliver(fileMessage(table, facts, e, time), targets);
            return;
        }
        std::vector<pid_t> pids{facts.pid};
        produce(std::move(pids), {std::move(identity)},
                [this, facts = std::move(facts), e = std::move(e), time, targets = std::move(targets)] {
                    deliver(fileMessage(table, facts, e, time), targets);
                });
    }

    // A held open or exec: its process's facts (its fork read first when it is new), the message,
    // and the answers of the clients that subscribe to it.
    // The process waits for the answer, so /proc names it: an entry of an earlier process of the
    // pid (its exit lost) is never taken for it.
    void handleAuthorisation(std::shared_ptr<HeldEvent> event) {
        const ProcessFacts* actor = table.known(event->pid());
        if (actor == nullptr || !table.isCurrent(*actor)) {
            drainProcesses();
            actor = table.current(event->pid());
        }
        if (actor == nullptr) {
            event->answer(true);  // gone before it could be named
            return;
        }
        ProcessFacts facts = *actor;
        std::vector<std::shared_ptr<ExecutableIdentity::Request>> awaits{table.identityOf(facts)};
        std::shared_ptr<ExecutableIdentity::Request> image;
        if (event->kind() == HeldEvent::Kind::exec) awaits.push_back(image = execImageIdentity(table, *event));
        std::vector<pid_t> pids{facts.pid};
        produce(
            std::move(pids), std::move(awaits),
            [this, facts = std::move(facts), image = std::move(image), event = std::move(event)]() mutable {
                if (event->answered()) return;  // at its deadline meanwhile
                const MessageSpec spec = event->kind() == HeldEvent::Kind::exec
                                             ? authExecMessage(table, facts, *event, image->identity())
                                             : authOpenMessage(table, facts, *event, otherNameOf(*event));
                flushDeliveries();  // what came before it, first
                offerHeld(subscribers(spec.type), spec, std::move(event));
            },
            true);
    }

    // A file with several names opened by one outside every selected path: its name under one.
    std::optional<std::string> otherNameOf(const HeldEvent& event) const {
        const struct stat& st = event.stat();
        if (!S_ISREG(st.st_mode) || st.st_nlink < 2) return std::nullopt;
        return linked.selectedNameOf(st.st_dev, st.st_ino, event.path());
    }

    // The paths the clients that take opens select (target-path muting inverted), walked for
    // files that may be opened through another of their names.
    void selectLinked() {
        std::vector<std::string> prefixes, literals;
        {
            std::lock_guard lock(mu);
            for (const auto& c : clients) {
                if (!c.subscriptions.test(ES_EVENT_TYPE_AUTH_OPEN) || !c.quiet.inverted) continue;
                for (const auto& m : c.quiet.targets) {
                    if (!m.events.test(ES_EVENT_TYPE_AUTH_OPEN)) continue;
                    (m.type == ES_MUTE_PATH_TYPE_TARGET_PREFIX ? prefixes : literals).push_back(m.path);
                }
            }
        }
        linked.select(std::move(prefixes), std::move(literals));
    }

    // The clients subscribed to `type` now.
    std::vector<std::shared_ptr<es_client_t>> subscribers(es_event_type_t type) {
        std::vector<std::shared_ptr<es_client_t>> targets;
        std::lock_guard lock(mu);
        for (const auto& c : clients) {
            if (!c.subscriptions.test(type)) continue;
            if (auto client = c.client.lock()) targets.push_back(std::move(client));
        }
        return targets;
    }

    void deliver(const MessageSpec& spec) { deliver(spec, subscribers(spec.type)); }

    // Notifications are gathered per client during a turn and offered together at its end (or
    // once kDeliveryBatch wait): one wake-up of the client's thread per turn, not per message.
    // Each client's own order is kept; a held event flushes what came before it.
    void deliver(const MessageSpec& spec, const std::vector<std::shared_ptr<es_client_t>>& targets) {
        for (const auto& client : targets) {
            auto batch = std::find_if(batches.begin(), batches.end(),
                                      [&](const PendingDeliveries& b) { return b.client == client; });
            if (batch == batches.end()) batch = batches.insert(batches.end(), PendingDeliveries{client, {}});
            batch->messages.push_back(std::make_unique<OwnedMessage>(spec));
            if (batch->messages.size() >= kDeliveryBatch) {
                batch->client->offerAll(batch->messages);
                batch->messages.clear();
            }
        }
    }

    void flushDeliveries() {
        for (auto& batch : batches) {
            if (!batch.messages.empty()) batch.client->offerAll(batch.messages);
        }
        batches.clear();
    }

    struct PendingDeliveries {
        std::shared_ptr<es_client_t> client;
        std::vector<std::unique_ptr<OwnedMessage>> messages;
    };
    static constexpr std::size_t kDeliveryBatch = 256;

    // What of a client decides whether a folder or a file is quiet.
    struct QuietState {
        static constexpr es_event_type_t kTypes[] = {ES_EVENT_TYPE_NOTIFY_OPEN, ES_EVENT_TYPE_NOTIFY_CLOSE};
        EventSet subscriptions;          // of kTypes
        std::vector<MutedPath> targets;  // target-path mutes
        bool inverted = false;           // target-path muting
        static QuietState of(const ClientSnapshot& s) {
            QuietState q;
            for (const es_event_type_t type : kTypes)
                if (s.subscriptions.test(type)) q.subscriptions.set(type);
            for (const auto& m : s.mutedPaths)
                if (m.type == ES_MUTE_PATH_TYPE_TARGET_PREFIX || m.type == ES_MUTE_PATH_TYPE_TARGET_LITERAL)
                    q.targets.push_back(m);
            q.inverted = s.targetPathMutingInverted;
            return q;
        }
        bool operator==(const QuietState&) const = default;
    };

    struct ClientEntry {
        std::uint64_t id = 0;
        std::weak_ptr<es_client_t> client;
        EventSet subscriptions;
        EventSet subscribing;  // asked for, not yet in `subscriptions`
        QuietState quiet;
    };

    const LinuxKernelOptions options;
    const EventSet deliverable = deliverableEvents();

    mutable std::mutex mu;
    std::mutex holdMu;  // holdWhatIsSubscribed, from its reading of the clients to the group's change
    bool started = false;
    bool stopping = false;
    std::string sourceName;
    std::vector<ClientEntry> clients;
    std::unique_ptr<ProcessSource> processes;
    std::mutex unheldMu;  // the unheld-exec stop's maps: the guard's calls and the mount watch
    bool unheldArmed = false;
    bool unheldRefusalSaid = false;  // logged once that nothing can be stopped
    std::unique_ptr<FileEventSource> files;
    std::thread loop;
    std::shared_ptr<WakeEvent> wake;
    int wakeFd = -1;

    // The selected paths' files, by device and inode.
    LinkedFiles linked;
    // Other mount namespaces' filesystems (before the authorisations, which ask it for them).
    MountNamespaces mountNamespaces{options.filesystems};
    // Opens and execs held for the clients; made and closed as subscriptions change.
    Authorisations authorisations{options.filesystems, options.authorisationDeadlineNanos};

    // Delivery thread only.
    ProcessTable table;
    std::deque<PendingExit> pendingExits;
    std::vector<PendingDeliveries> batches;
    std::deque<Parked> parked;
    std::unordered_map<pid_t, int> parkedPids;  // how many waiting messages are about each
    std::size_t parkedNotifications = 0;
    std::size_t fileEventsSinceHeld = 0;
    std::atomic<std::uint64_t> unattributed{0};
    std::atomic<std::uint64_t> turns{0};        // of the delivery thread, one at least every 10 ms
    std::atomic<std::uint64_t> unreadExecs{0};  // execs whose new image could not be read
    std::chrono::steady_clock::time_point lastLossCheck{};
    std::uint64_t lossSeen = 0;
    std::uint64_t processLossSeen = 0;
    bool processLossStreak = false;
    bool lossStreak = false;
};

LinuxKernelApi::LinuxKernelApi(LinuxKernelOptions options) : impl_(std::make_shared<Impl>(std::move(options))) {}

LinuxKernelApi::~LinuxKernelApi() { impl_->stop(); }

es_new_client_result_t LinuxKernelApi::newClient(es_client_t** client, es_handler_block_t handler) {
    return impl_->newClient(client, std::move(handler));
}

bool LinuxKernelApi::canDeliver(es_event_type_t type) const {
    return type < ES_EVENT_TYPE_LAST && impl_->deliverable.test(type);
}

std::string LinuxKernelApi::processSourceName() const {
    std::lock_guard lock(impl_->mu);
    return impl_->sourceName;
}

std::uint64_t LinuxKernelApi::lostEvents() const { return impl_->lostEvents(); }

bool LinuxKernelApi::stopUnheldExecs(bool armed, const std::vector<std::int32_t>& watched) {
    return impl_->stopUnheldExecs(armed, watched);
}

std::optional<LinuxKernelApi::PermissionCounts> LinuxKernelApi::permissionCounts() const {
    const auto c = impl_->authorisations.counters();
    if (!c) return std::nullopt;
    return PermissionCounts{c->events, c->ignoreMarks, c->cacheFlushes};
}

LinuxKernelApi::QuietFolderCounts LinuxKernelApi::quietFolderCounts() const {
    std::lock_guard lock(impl_->mu);
    if (!impl_->files) return {};
    const auto c = impl_->files->quietCounts();
    return {c.folders, c.files, c.flushes};
}

LinuxKernelApi::Progress LinuxKernelApi::progress() const {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC_RAW, &ts);
    const std::uint64_t now =
        static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000ull + static_cast<std::uint64_t>(ts.tv_nsec);
    const std::uint64_t oldest = impl_->authorisations.oldestHeldDeadlineNanos();
    return {impl_->turns.load(std::memory_order_relaxed), oldest == 0 ? 0 : (now > oldest ? now - oldest : 0)};
}

std::vector<std::pair<std::string, std::uint64_t>> LinuxKernelApi::lossCounts() const {
    const auto identity = impl_->table.identities().counts();
    const ProcessLosses p = impl_->processLosses();
    const ProcessSource::UnheldCounts unheld = impl_->unheldCounts();
    return {{"kernel_events_lost", lostEvents()},
            {"kernel_exec_unread", impl_->unreadExecs.load()},
            {"kernel_process_events_lost", p.total},
            {"kernel_fork_lost", p.forks},
            {"kernel_exec_lost", p.execs},
            {"kernel_exit_lost", p.exits},
            {"kernel_exec_unidentified_too_large", identity.tooLarge},
            {"kernel_exec_unidentified_too_slow", identity.tooSlow},
            {"kernel_auth_unheld_allowed", impl_->authorisations.unheldAllowed()},
            {"kernel_auth_group_released", impl_->authorisations.releases()},
            {"kernel_exec_unheld_stopped", unheld.stopped},
            {"kernel_exec_unheld_unwatched", unheld.unwatched}};
}

}  // namespace velko::platform::es
