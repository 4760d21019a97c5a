#include "Recorder.hpp"

#include <limits>
#include <utility>

#include "NoisePolicy.hpp"
#include "velko/platform/Proc.hpp"

namespace velko::endpoint {

namespace es = platform::es;

namespace {

std::uint64_t nonNegative(std::int64_t n) { return n > 0 ? static_cast<std::uint64_t>(n) : 0; }

std::int64_t clampSigned(std::uint64_t n) {
    constexpr auto maxSigned = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    return static_cast<std::int64_t>(n > maxSigned ? maxSigned : n);
}

ProcessKey keyOf(const es::audit_token_t& token) {
    return {static_cast<std::int32_t>(es::audit_token_to_pid(token)),
            static_cast<std::int32_t>(es::audit_token_to_pidversion(token))};
}

// Parent tokens exist from message version 4; older messages only name the parent pid.
std::int32_t parentPidOf(const es::es_message_t& m) {
    if (m.version >= 4) return static_cast<std::int32_t>(es::audit_token_to_pid(m.process->parent_audit_token));
    return static_cast<std::int32_t>(m.process->ppid);
}

// A file's path in place of what `out` held (its room kept); empty for no file.
void assignPath(std::string& out, const es::es_file_t* file) {
    out.clear();
    if (file) ESWireIdentity::appendText(out, file->path);
}

std::string pathOf(const es::es_file_t* file) {
    std::string path;
    assignPath(path, file);
    return path;
}

// The path of a destination: the existing file's, or its directory and the new name joined with
// one "/" (a file made directly in "/" is "/name").
void assignDestinationPath(std::string& out, es::es_destination_type_t type, const es::es_destination_t& d) {
    if (type == es::ES_DESTINATION_TYPE_EXISTING_FILE) return assignPath(out, d.existing_file);
    assignPath(out, d.new_path.dir);
    if (out.empty() || out.back() != '/') out.push_back('/');
    ESWireIdentity::appendText(out, d.new_path.filename);
}

// The file whose path the noisy-path filter tests, for the events that have one (the file itself
// may be absent: its path is then empty).
std::optional<const es::es_file_t*> testedFile(const es::es_message_t& m) {
    switch (m.event_type) {
        case es::ES_EVENT_TYPE_NOTIFY_OPEN: return m.event.open.file;
        case es::ES_EVENT_TYPE_NOTIFY_CLOSE: return m.event.close.target;
        case es::ES_EVENT_TYPE_NOTIFY_CREATE:
            if (m.event.create.destination_type == es::ES_DESTINATION_TYPE_EXISTING_FILE) {
                return m.event.create.destination.existing_file;
            }
            return m.event.create.destination.new_path.dir;
        case es::ES_EVENT_TYPE_NOTIFY_RENAME: return m.event.rename.source;
        case es::ES_EVENT_TYPE_NOTIFY_UNLINK: return m.event.unlink.target;
        default: return std::nullopt;
    }
}

// What the handler reuses from one message to the next on its thread, so that the tested path
// and the strings of the record keep their room instead of being allocated for every event.
struct HandlerScratch {
    std::string path;
    ESEventPayload record;
};

HandlerScratch& handlerScratch() {
    thread_local HandlerScratch scratch;
    return scratch;
}

// The record's file detail, as fresh but for the room of its path, which the caller fills.
FileDetailPayload& freshFileDetail(ESEventPayload& record) {
    if (!record.event.file) record.event.file.emplace();
    FileDetailPayload& file = *record.event.file;
    file.modified.reset();
    file.prevPath.reset();
    file.openFlags.reset();
    return file;
}

std::string eventNameForReadback(es::es_event_type_t type) {
    switch (type) {
        case es::ES_EVENT_TYPE_NOTIFY_EXEC: return "exec";
        case es::ES_EVENT_TYPE_NOTIFY_OPEN: return "open";
        case es::ES_EVENT_TYPE_NOTIFY_CLOSE: return "close";
        case es::ES_EVENT_TYPE_NOTIFY_CREATE: return "create";
        case es::ES_EVENT_TYPE_NOTIFY_RENAME: return "rename";
        case es::ES_EVENT_TYPE_NOTIFY_UNLINK: return "unlink";
        case es::ES_EVENT_TYPE_NOTIFY_WRITE: return "write";
        default: return "es:" + std::to_string(static_cast<std::uint32_t>(type));
    }
}

}  // namespace

std::optional<std::string> UserNameCache::name(uid_t uid) {
    const std::uint64_t now = clock_.monotonicRawNanos();
    {
        std::lock_guard guard(lock_);
        auto it = entries_.find(uid);
        if (it != entries_.end() && now >= it->second.fetchedAt && now - it->second.fetchedAt < refreshNanos) {
            return it->second.name;
        }
    }
    std::optional<std::string> fresh = platform::proc::userName(uid);  // getpwuid_r, outside the lock
    std::lock_guard guard(lock_);
    if (entries_.size() >= maxEntries && !entries_.count(uid)) entries_.clear();
    entries_[uid] = Entry{fresh, now};
    return fresh;
}

void fillRecordFromMessage(ESEventPayload& record, const es::es_message_t& m, const ConsoleUserSource& consoleUser,
                           UserNameCache& userNames, platform::clock::WallTime now) {
    const es::es_process_t& p = *m.process;
    const ProcessKey key = keyOf(p.audit_token);
    record.v = 1;
    record.frameSchema = 2;
    record.timestamp = now;
    record.pid = key.pid;
    record.pidVersion = key.pidVersion;
    record.ppid = parentPidOf(m);
    const uid_t uid = es::audit_token_to_euid(p.audit_token);
    record.uid = static_cast<std::int64_t>(uid);
    if (consoleUser) {
        record.consoleUser = consoleUser();
    } else {
        record.consoleUser.reset();
    }
    record.username = userNames.name(uid);
    // Assigned in place, so that a record reused from message to message keeps its strings' room.
    assignPath(record.process.path, p.executable);
    record.process.signingID.clear();
    ESWireIdentity::appendText(record.process.signingID, p.signing_id);
    record.process.teamID.clear();
    ESWireIdentity::appendText(record.process.teamID, p.team_id);
    record.process.isPlatformBinary = p.is_platform_binary;
    record.process.args.clear();
    record.process.cwd.clear();
    record.process.binaryHash.reset();
    if (!record.process.cdhash) record.process.cdhash.emplace();
    ESIdentity::assignCdhashHex(*record.process.cdhash, p.cdhash);
    record.token = {key.pid, key.pidVersion};
    if (m.version >= 4) {
        record.responsibleToken = ESWireIdentity::token(p.responsible_audit_token);
    } else {
        record.responsibleToken.reset();
    }
    record.originalPPID = static_cast<std::int32_t>(p.original_ppid);
    // Seconds times 10^9 plus nanoseconds, or 0 when that does not fit.
    std::int64_t ns = 0;
    const auto secs = static_cast<std::int64_t>(m.time.tv_sec);
    if (!__builtin_mul_overflow(secs, std::int64_t{1'000'000'000}, &ns) &&
        !__builtin_add_overflow(ns, static_cast<std::int64_t>(m.time.tv_nsec), &ns)) {
        record.kernelTimeNS = ns;
    } else {
        record.kernelTimeNS = 0;
    }
    record.machTime = m.mach_time;
}

Recorder::Recorder(ProcessTracker& tracker, Buffer& ring, ConsoleUserSource consoleUser,
                   const platform::clock::Clock& clock, es::EsApi& api)
    : EndpointClient(api),
      tracker_(tracker),
      ring_(ring),
      consoleUser_(std::move(consoleUser)),
      clock_(clock),
      writeCoalescer_(WriteCoalescer::defaultIntervalNanos, WriteCoalescer::defaultCapacity,
                      [&clock] { return clock.monotonicRawNanos(); }) {}

std::unique_ptr<Recorder> Recorder::create(ProcessTracker& tracker, Buffer& ring, ConsoleUserSource consoleUser,
                                           const platform::clock::Clock& clock, es::EsApi& api) {
    std::unique_ptr<Recorder> self(new Recorder(tracker, ring, std::move(consoleUser), clock, api));
    const auto& log = self->log_;
    log.info("Recorder init starting \u2014 userspace filter + path-prefix muting");

    Recorder* recorder = self.get();
    const StartResult started = self->start(
        [recorder](es::es_client_t*, const es::es_message_t& message) {
            recorder->handleMessageBody(message);
            return true;
        },
        subscribedEvents);
    if (started.stage == StartResult::Stage::newClient) {
        log.error("es_new_client failed for Recorder: " + std::to_string(started.code));
        return nullptr;
    }
    log.info("Recorder es_new_client OK");
    if (!started.ok()) {
        log.error("Recorder es_subscribe failed: " + std::to_string(started.code));
        return nullptr;
    }
    log.info("Recorder es_subscribe OK for " + std::to_string(subscribedEvents.size()) + " event types");

    self->enableMuting(self->client());
    log.info("Recorder init COMPLETE \u2014 userspace filter + path-prefix muting, " +
             std::to_string(subscribedEvents.size()) + " events");
    return self;
}

void Recorder::enableMuting(es::es_client_t* client) {
    const es::es_return_t targets = es::es_unmute_all_target_paths(client);
    const es::es_return_t paths = es::es_unmute_all_paths(client);
    log_.info("unmute results: target_paths=" + std::to_string(targets) + " paths=" + std::to_string(paths));

    for (std::string_view prefix : NoisePolicy::mutedFilePrefixes) {
        const std::string text(prefix);
        const es::es_return_t r = es::es_mute_path_events(client, text.c_str(), es::ES_MUTE_PATH_TYPE_TARGET_PREFIX,
                                                          noisePrefixMuteEvents.data(), noisePrefixMuteEvents.size());
        if (r != es::ES_RETURN_SUCCESS) log_.error("mute_path_prefix " + text + " failed: " + std::to_string(r));
    }
    log_.info("path-prefix muting applied for " + std::to_string(NoisePolicy::mutedFilePrefixes.size()) + " prefixes");

    es::audit_token_t own;
    es::taskAuditToken(&own);
    const es::es_return_t muted =
        es::es_mute_process_events(client, &own, subscribedEvents.data(), subscribedEvents.size());
    log_.info("self-mute result: " + std::to_string(muted));
}

// Closed first: the handler may be running and reads every member.
Recorder::~Recorder() { close(); }

std::string_view Recorder::eventTypeName(es::es_event_type_t type) {
    switch (type) {
        case es::ES_EVENT_TYPE_NOTIFY_EXEC: return "exec";
        case es::ES_EVENT_TYPE_NOTIFY_FORK: return "fork";
        case es::ES_EVENT_TYPE_NOTIFY_EXIT: return "exit";
        case es::ES_EVENT_TYPE_NOTIFY_OPEN: return "open";
        case es::ES_EVENT_TYPE_NOTIFY_WRITE: return "write";
        case es::ES_EVENT_TYPE_NOTIFY_CLOSE: return "close";
        case es::ES_EVENT_TYPE_NOTIFY_RENAME: return "rename";
        case es::ES_EVENT_TYPE_NOTIFY_UNLINK: return "unlink";
        case es::ES_EVENT_TYPE_NOTIFY_CREATE: return "create";
        default: return "unknown";
    }
}

std::optional<std::string> Recorder::filePath(const es::es_message_t& m) {
    if (const auto file = testedFile(m)) return pathOf(*file);
    return std::nullopt;
}

void Recorder::count(const std::string& name) {
    std::lock_guard guard(countsLock_);
    eventCounts_[name] += 1;
}

void Recorder::watch(const es::audit_token_t& token) {
    const ProcessKey key = keyOf(token);
    if (tracker_.platform(key) || tracker_.isWatched(key.pid)) return;
    log_.info("watch pid=" + std::to_string(key.pid) + " (tracker only, no kernel mute)");
}

// What the stages work out about one message, in the order they run.
struct Recorder::Pass {
    const es::es_message_t& m;
    es::es_event_type_t type;
    ProcessKey key;
    bool watched = false;
    std::string name{};                 // the record's type
    const std::string* path = nullptr;  // what the noisy-path and read filters look at, if any
    std::string platformName{};
    std::int64_t exitPending = 0;  // writes the coalescer held for an exiting process
    std::int64_t coalesced = 0;    // writes folded into this one
    std::int64_t elided = 0;       // reads the read filter dropped before this one
};

void Recorder::handleMessageBody(const es::es_message_t& m) {
    if (m.process == nullptr) return;
    Pass pass{m, m.event_type, keyOf(m.process->audit_token)};
    pass.watched = tracker_.platform(pass.key).has_value() || tracker_.isWatched(pass.key.pid);
    noteExit(pass);
    if (!admitWatched(pass) || !admitClose(pass) || !admitPath(pass) || !admitWrite(pass)) return;
    pass.platformName = platformOf(pass.key);
    if (!admitRead(pass)) return;
    ESEventPayload& record = handlerScratch().record;
    buildRecord(pass, record);
    emit(record);
    // An exceptional record (an exec with thousands of arguments) does not pin its size.
    if (record.process.args.capacity() > 1024) std::vector<std::string>().swap(record.process.args);
}

// An exit ends the process's coalesced writes and its read liveness, watched or not.
void Recorder::noteExit(Pass& pass) {
    if (pass.type != es::ES_EVENT_TYPE_NOTIFY_EXIT) return;
    pass.exitPending = writeCoalescer_.exited(pass.key, pass.watched);
    std::lock_guard guard(v1ReadLock_);
    v1Read_.counts.elidedExitUnsent += nonNegative(v1Read_.liveness.exited(pass.key));
}

bool Recorder::admitWatched(const Pass& pass) {
    if (pass.watched) return true;
    std::lock_guard guard(unwatchedLock_);
    unwatchedDropped_ += 1;
    return false;
}

// A close without a change is counted apart; every other event counts under its type.
bool Recorder::admitClose(Pass& pass) {
    pass.name = std::string(eventTypeName(pass.type));
    if (pass.type == es::ES_EVENT_TYPE_NOTIFY_CLOSE && !pass.m.event.close.modified) {
        count("close_unmodified_filtered");
        return false;
    }
    count(pass.name);
    return true;
}

bool Recorder::admitPath(Pass& pass) {
    const auto file = testedFile(pass.m);
    if (!file) return true;
    std::string& path = handlerScratch().path;
    assignPath(path, *file);
    pass.path = &path;
    if (!NoisePolicy::isNoisyFilePath(path)) return true;
    count("noisy_path_filtered");
    return false;
}

bool Recorder::admitWrite(Pass& pass) {
    if (pass.type != es::ES_EVENT_TYPE_NOTIFY_WRITE) return true;
    const WriteCoalescer::Verdict verdict = writeCoalescer_.write(pass.key);
    pass.coalesced = verdict.carried;
    return !verdict.coalesce;
}

// The platform of the exact process, else of any process under its pid.
std::string Recorder::platformOf(const ProcessKey& key) const {
    if (auto p = tracker_.platform(key)) return std::move(*p);
    if (auto byPid = tracker_.platform(key.pid)) return std::move(*byPid);
    return {};
}

// The read filter: opens only, and only while its gate is armed. The drop reason, the costly part,
// is worked out outside the lock; the gate is read again under it, so a disarm in between keeps
// the read.
bool Recorder::admitRead(Pass& pass) {
    if (pass.type != es::ES_EVENT_TYPE_NOTIFY_OPEN || !pass.path) return true;
    const std::uint64_t now = clock_.monotonicRawNanos();
    std::optional<V1ReadFilter::DropReason> reason;
    if (readGateArmed()) reason = V1ReadFilter::dropReason(*pass.path, pass.platformName);
    std::lock_guard lock(v1ReadLock_);
    if (!reason || !v1Read_.gate.armed) {
        pass.elided = v1Read_.liveness.takeForKept(pass.key, now);
        return true;
    }
    const V1ReadLiveness::Dropped answer = v1Read_.liveness.admitDropped(pass.key, now);
    v1Read_.counts.elidedEvicted += nonNegative(v1Read_.liveness.takeEvictedPending());
    if (answer.suppress) {
        v1Read_.counts.noteDrop(*reason);
        return false;
    }
    v1Read_.counts.livenessTicks += 1;
    if (answer.tableFull) v1Read_.counts.tickTableFull += 1;
    pass.elided = answer.elided;
    return true;
}

bool Recorder::readGateArmed() const {
    std::lock_guard lock(v1ReadLock_);
    return v1Read_.gate.armed;
}

// `record` may hold the thread's previous record: every member is set or cleared here.
void Recorder::buildRecord(Pass& pass, ESEventPayload& record) {
    record.type = pass.name;
    fillRecordFromMessage(record, pass.m, consoleUser_, userNames_, clock_.wallNow());
    record.agentMatch.matched = true;
    record.agentMatch.platform = pass.platformName;
    record.agentMatch.matchReason = "watched";
    record.event.network.reset();
    record.event.exec.reset();
    record.execTarget.reset();
    record.forkChild.reset();
    record.coalescedWrites.reset();
    record.elidedReads.reset();
    switch (pass.type) {
        case es::ES_EVENT_TYPE_NOTIFY_OPEN:
        case es::ES_EVENT_TYPE_NOTIFY_CLOSE:
        case es::ES_EVENT_TYPE_NOTIFY_CREATE:
        case es::ES_EVENT_TYPE_NOTIFY_RENAME:
        case es::ES_EVENT_TYPE_NOTIFY_UNLINK: break;
        default: record.event.file.reset();
    }
    switch (pass.type) {
        case es::ES_EVENT_TYPE_NOTIFY_OPEN: buildOpen(record, pass); break;
        case es::ES_EVENT_TYPE_NOTIFY_WRITE:
            if (pass.coalesced >= 1) record.coalescedWrites = pass.coalesced;
            break;
        case es::ES_EVENT_TYPE_NOTIFY_CLOSE: buildClose(record, pass); break;
        case es::ES_EVENT_TYPE_NOTIFY_CREATE: buildCreate(record, pass); break;
        case es::ES_EVENT_TYPE_NOTIFY_RENAME: buildRename(record, pass); break;
        case es::ES_EVENT_TYPE_NOTIFY_UNLINK: buildUnlink(record, pass); break;
        case es::ES_EVENT_TYPE_NOTIFY_EXEC: buildExec(record, pass); break;
        case es::ES_EVENT_TYPE_NOTIFY_FORK: buildFork(record, pass); break;
        case es::ES_EVENT_TYPE_NOTIFY_EXIT:
            if (pass.exitPending >= 1) record.coalescedWrites = pass.exitPending;
            tracker_.removeAll(pass.key.pid);
            break;
        default: break;
    }
}

// The path the filters looked at is the opened file's.
void Recorder::buildOpen(ESEventPayload& record, const Pass& pass) {
    FileDetailPayload& file = freshFileDetail(record);
    file.path = *pass.path;
    file.openFlags = pass.m.event.open.fflag;
    if (pass.elided >= 1) record.elidedReads = pass.elided;
}

// Only modified closes get this far.
void Recorder::buildClose(ESEventPayload& record, const Pass& pass) {
    FileDetailPayload& file = freshFileDetail(record);
    assignPath(file.path, pass.m.event.close.target);
    file.modified = true;
}

void Recorder::buildUnlink(ESEventPayload& record, const Pass& pass) {
    assignPath(freshFileDetail(record).path, pass.m.event.unlink.target);
}

void Recorder::buildCreate(ESEventPayload& record, const Pass& pass) {
    assignDestinationPath(freshFileDetail(record).path, pass.m.event.create.destination_type,
                          pass.m.event.create.destination);
}

void Recorder::buildRename(ESEventPayload& record, const Pass& pass) {
    FileDetailPayload& file = freshFileDetail(record);
    assignDestinationPath(file.path, pass.m.event.rename.destination_type, pass.m.event.rename.destination);
    file.prevPath = pathOf(pass.m.event.rename.source);
}

// The arguments, the script (message version 2 on) and the new image; the coalescer and the read
// filter follow the process into its new pid version.
void Recorder::buildExec(ESEventPayload& record, const Pass& pass) {
    const es::es_event_exec_t& exec = pass.m.event.exec;
    const std::uint32_t argc = es::es_exec_arg_count(&exec);
    record.process.args.reserve(argc);
    for (std::uint32_t i = 0; i < argc; ++i) record.process.args.push_back(ESWireIdentity::text(es::es_exec_arg(&exec, i)));
    if (pass.m.version >= 2 && exec.script) {
        ExecDetailPayload detail;
        detail.scriptPath = pathOf(exec.script);
        const struct stat& st = exec.script->stat;
        detail.scriptStat = ScriptStatPayload{static_cast<std::uint32_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                                              static_cast<std::int64_t>(st.st_mtim.tv_sec),
                                              static_cast<std::int64_t>(st.st_size)};
        record.event.exec = std::move(detail);
    }
    if (exec.stopped.length > 0) {
        if (!record.event.exec) record.event.exec = ExecDetailPayload{};
        record.event.exec->stopped = ESWireIdentity::text(exec.stopped);
    }
    if (!exec.target) return;
    record.execTarget = ESWireIdentity::target(*exec.target);
    const ProcessKey next{pass.key.pid, static_cast<std::int32_t>(es::audit_token_to_pidversion(exec.target->audit_token))};
    writeCoalescer_.execed(pass.key, next);
    std::lock_guard guard(v1ReadLock_);
    v1Read_.liveness.execed(pass.key, next);
}

// The child joins the watched tree under the parent's platform.
void Recorder::buildFork(ESEventPayload& record, const Pass& pass) {
    const es::es_process_t* child = pass.m.event.fork.child;
    if (!child) return;
    ForkChildPayload fork;
    fork.token = ESWireIdentity::token(child->audit_token);
    fork.ppid = static_cast<std::int32_t>(child->ppid);
    fork.original_ppid = static_cast<std::int32_t>(child->original_ppid);
    if (pass.m.version >= 4) fork.responsible_token = ESWireIdentity::token(child->responsible_audit_token);
    record.forkChild = std::move(fork);
    tracker_.add(keyOf(child->audit_token), pass.key, pass.platformName);
    watch(child->audit_token);
}

void Recorder::emit(const ESEventPayload& record) {
    if (auto frame = EventEncoder::encoder().encodeFrame(record)) ring_.push(std::move(*frame));
}

EventCountMap Recorder::eventCountsSnapshot() const {
    std::uint64_t unwatched;
    {
        std::lock_guard guard(unwatchedLock_);
        unwatched = unwatchedDropped_;
    }
    V1ReadFilterCounts readCounts;
    {
        std::lock_guard guard(v1ReadLock_);
        readCounts = v1Read_.counts;
    }
    const WriteCoalescer::Counters writes = writeCoalescer_.counters();
    // What the kernel lost before anything reached this client (the real kernel only).
    const auto kernelLosses = api().lossCounts();

    std::lock_guard guard(countsLock_);
    EventCountMap snapshot = eventCounts_;
    snapshot["unwatched_process_filtered"] = clampSigned(unwatched);
    snapshot["write_coalesced"] = clampSigned(writes.coalesced);
    snapshot["write_coalesce_evicted"] = clampSigned(writes.evicted);
    snapshot["write_coalesce_evicted_pending"] = clampSigned(writes.evictedPending);
    snapshot["write_coalesce_exit_unsent"] = clampSigned(writes.exitUnsent);
    readCounts.merge(snapshot);
    for (const auto& [name, value] : kernelLosses) snapshot[name] = clampSigned(value);
    return snapshot;
}

void Recorder::applyV1ReadFilter(const V1ReadFilterControl& control) {
    V1ReadFilterGate::Outcome outcome;
    {
        std::lock_guard guard(v1ReadLock_);
        outcome = v1Read_.applyControl(control);
    }
    log_.info(v1ReadFilterAppliedLogLine(outcome, control));
}

void Recorder::rejectV1ReadFilter(const V1ReadFilterFrameDecoder::Error& error) {
    {
        std::lock_guard guard(v1ReadLock_);
        v1Read_.reject();
    }
    log_.error("v1_read_filter frame rejected: " + describe(error));
}

void Recorder::disarmV1ReadFilterUnauthenticated() {
    std::lock_guard guard(v1ReadLock_);
    v1Read_.disarmUnauthenticated();
}

void Recorder::disarmV1ReadFilterOnDisconnect() {
    std::lock_guard guard(v1ReadLock_);
    v1Read_.disarmOnDisconnect();
}

V1ReadFilterGateReport Recorder::v1ReadFilterReport() const {
    std::lock_guard guard(v1ReadLock_);
    return {v1Read_.gate.armed, V1ReadFilter::ruleVersion};
}

namespace {

// Every noise-mute event is a file open.
std::vector<es::es_event_type_t> kernelEventsFor(std::span<const NoiseMuteEvent> events) {
    return std::vector<es::es_event_type_t>(events.size(), es::ES_EVENT_TYPE_NOTIFY_OPEN);
}

}  // namespace

bool RecorderPathMuting::mutePrefix(const std::string& prefix, std::span<const NoiseMuteEvent> events) {
    if (events.empty()) return false;
    const auto mapped = kernelEventsFor(events);
    return es::es_mute_path_events(client_, prefix.c_str(), es::ES_MUTE_PATH_TYPE_TARGET_PREFIX, mapped.data(),
                                   mapped.size()) == es::ES_RETURN_SUCCESS;
}

bool RecorderPathMuting::unmutePrefix(const std::string& prefix, std::span<const NoiseMuteEvent> events) {
    if (events.empty()) return false;
    const auto mapped = kernelEventsFor(events);
    return es::es_unmute_path_events(client_, prefix.c_str(), es::ES_MUTE_PATH_TYPE_TARGET_PREFIX, mapped.data(),
                                     mapped.size()) == es::ES_RETURN_SUCCESS;
}

std::optional<std::vector<KernelMuteReadbackEntry>> RecorderPathMuting::targetPrefixReadback() {
    es::es_muted_paths_t* list = nullptr;
    if (es::es_muted_paths_events(client_, &list) != es::ES_RETURN_SUCCESS || list == nullptr) return std::nullopt;
    std::vector<KernelMuteReadbackEntry> entries;
    for (std::size_t i = 0; i < list->count; ++i) {
        const es::es_muted_path_t& muted = list->paths[i];
        if (muted.type != es::ES_MUTE_PATH_TYPE_TARGET_PREFIX) continue;
        KernelMuteReadbackEntry entry;
        if (muted.path.length >= 1) entry.path = utf8Repaired(muted.path.view());
        for (std::size_t k = 0; k < muted.event_count; ++k) entry.events.insert(eventNameForReadback(muted.events[k]));
        entries.push_back(std::move(entry));
    }
    es::es_release_muted_paths(list);
    return entries;
}

}  // namespace velko::endpoint
