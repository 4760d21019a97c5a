// The backend over the real kernel: one delivery thread merges the process source and the file
// events in the order the kernel produced them and offers each message to the clients.
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <thread>

#include "Authorisations.hpp"
#include "Backends.hpp"
#include "FileEvents.hpp"
#include "MessageBuilding.hpp"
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
        // Processes running now are known before any event about them is delivered.
        table.loadRunning();
        wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        loop = std::thread([this] { run(); });
        return true;
    }

    void stop() {
        {
            std::lock_guard lock(mu);
            if (!loop.joinable()) return;
            stopping = true;
        }
        const std::uint64_t one = 1;
        (void)!::write(wakeFd, &one, sizeof one);
        loop.join();
        ::close(wakeFd);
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
    }
    void clearCache() override { authorisations.flushCache(); }
    // The permission group exists only while some client subscribes to an authorisation, or is
    // about to: a subscription on its way counts, so that another client's change meanwhile does
    // not close the group under it.
    void holdWhatIsSubscribed() {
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

    // ------------------------------------------------------------------------------------
    // Delivery thread

    void run() {
        dispatch::setCurrentThreadName("es.linux");
        std::vector<pollfd> fds;
        fds.push_back({wakeFd, POLLIN, 0});
        fds.push_back({processes->pollFd(), POLLIN, 0});
        fds.push_back({authorisations.pollFd(), POLLIN, 0});
        for (;;) {
            // The process events' ring wakes us only for a batch, and the file events never: both
            // are looked at every 10 ms. fanotify wakes its reader for every event it queues, and
            // a reader waiting on it cost every open of the machine a wake-up (an exec makes
            // eight: the executable, the loader, its cache and the C library, each opened and
            // closed), more than all the rest of the backend together.
            const int timeout = pendingExits.empty() ? 10 : 5;
            const int r = ::poll(fds.data(), fds.size(), timeout);
            if (r < 0 && errno != EINTR) break;
            {
                std::lock_guard lock(mu);
                if (stopping) break;
            }
            turn();
        }
    }

    // One turn: process events first (a fork before the child's first file event), then file
    // events, then the exits whose processes are done.
    void turn() {
        drainProcesses();
        authorisations.drain([this](std::shared_ptr<HeldEvent> e) { handleAuthorisation(std::move(e)); });
        if (files) {
            files->drain([this](FileEvent&& e) { handleFile(std::move(e)); });
        }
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

    void handleProcess(ProcessEvent&& event) {
        if (auto* fork = std::get_if<ForkEvent>(&event)) {
            flushExitOf(fork->child);
            auto [parent, child] = table.fork(*fork);
            deliver(forkMessage(table, parent, child, eventTimeFromBootNanos(fork->timeNs)));
        } else if (auto* exec = std::get_if<ExecEvent>(&event)) {
            if (exec->executable.empty()) ++unreadExecs;
            auto [before, after] = table.exec(*exec);
            deliver(execMessage(table, before, after, exec->script, eventTimeFromBootNanos(exec->timeNs)));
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
        }
        deliver(exitMessage(table, *facts, e.status, eventTimeFromBootNanos(e.timeNs)));
    }

    void handleFile(FileEvent&& e) {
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
        deliver(fileMessage(table, *actor, e, eventTimeNow()), targets);
    }

    // A held open or exec: its process's facts (its fork read first when it is new), the message,
    // and the answers of the clients that subscribe to it.
    void handleAuthorisation(std::shared_ptr<HeldEvent> event) {
        const ProcessFacts* actor = table.known(event->pid());
        if (actor == nullptr) {
            drainProcesses();
            actor = table.find(event->pid());
        }
        if (actor == nullptr) {
            event->answer(true);  // gone before it could be named
            return;
        }
        const ProcessFacts facts = *actor;
        const MessageSpec spec = event->kind() == HeldEvent::Kind::exec ? authExecMessage(table, facts, *event)
                                                                        : authOpenMessage(table, facts, *event);
        flushDeliveries();  // what came before it, first
        offerHeld(subscribers(spec.type), spec, std::move(event));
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
    bool started = false;
    bool stopping = false;
    std::string sourceName;
    std::vector<ClientEntry> clients;
    std::unique_ptr<ProcessSource> processes;
    std::unique_ptr<FileEventSource> files;
    std::thread loop;
    int wakeFd = -1;

    // Opens and execs held for the clients; made and closed as subscriptions change.
    Authorisations authorisations{options.filesystems, options.authorisationDeadlineNanos};

    // Delivery thread only.
    ProcessTable table;
    std::deque<PendingExit> pendingExits;
    std::vector<PendingDeliveries> batches;
    std::atomic<std::uint64_t> unattributed{0};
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

std::vector<std::pair<std::string, std::uint64_t>> LinuxKernelApi::lossCounts() const {
    const ProcessLosses p = impl_->processLosses();
    return {{"kernel_events_lost", lostEvents()},
            {"kernel_exec_unread", impl_->unreadExecs.load()},
            {"kernel_process_events_lost", p.total},
            {"kernel_fork_lost", p.forks},
            {"kernel_exec_lost", p.execs},
            {"kernel_exit_lost", p.exits}};
}

}  // namespace velko::platform::es
