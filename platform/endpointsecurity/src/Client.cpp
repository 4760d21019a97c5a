#include "Client.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "velko/platform/Dispatch.hpp"

namespace velko::platform::es {
namespace {

constexpr std::size_t kQuarantine = 32;

bool samePidAndVersion(const audit_token_t& a, const audit_token_t& b) {
    return a.val[5] == b.val[5] && a.val[7] == b.val[7];
}

bool validEvents(const es_event_type_t* events, std::size_t count, EventSet& out) {
    if (events == nullptr || count == 0) return false;
    for (std::size_t i = 0; i < count; ++i) {
        if (events[i] >= ES_EVENT_TYPE_LAST) return false;
        out.set(events[i]);
    }
    return true;
}

bool isTargetType(es_mute_path_type_t t) {
    return t == ES_MUTE_PATH_TYPE_TARGET_PREFIX || t == ES_MUTE_PATH_TYPE_TARGET_LITERAL;
}

std::string joinPath(std::string_view dir, std::string_view name) {
    std::string out(dir);
    if (out.empty() || out.back() != '/') out.push_back('/');
    out.append(name);
    return out;
}

std::string pathOf(const es_file_t* f) { return f ? std::string(f->path.view()) : std::string(); }

}  // namespace

bool pathMatches(const MutedPath& mute, std::string_view path) {
    const bool prefix = mute.type == ES_MUTE_PATH_TYPE_PREFIX || mute.type == ES_MUTE_PATH_TYPE_TARGET_PREFIX;
    if (prefix) return path.size() >= mute.path.size() && path.compare(0, mute.path.size(), mute.path) == 0;
    return path == mute.path;
}

std::vector<std::string> targetPathsOf(const es_message_t& m) {
    std::vector<std::string> out;
    auto add = [&](const es_file_t* f) {
        if (f) out.push_back(pathOf(f));
    };
    auto addJoined = [&](const es_file_t* dir, const es_string_token_t& name) {
        if (dir) out.push_back(joinPath(dir->path.view(), name.view()));
    };
    const es_events_t& e = m.event;
    switch (m.event_type) {
        case ES_EVENT_TYPE_AUTH_EXEC:
        case ES_EVENT_TYPE_NOTIFY_EXEC:
            if (e.exec.target) add(e.exec.target->executable);
            add(e.exec.script);
            break;
        case ES_EVENT_TYPE_AUTH_OPEN:
        case ES_EVENT_TYPE_NOTIFY_OPEN: add(e.open.file); break;
        case ES_EVENT_TYPE_NOTIFY_WRITE: add(e.write.target); break;
        case ES_EVENT_TYPE_NOTIFY_CLOSE: add(e.close.target); break;
        case ES_EVENT_TYPE_AUTH_TRUNCATE: add(e.truncate.target); break;
        case ES_EVENT_TYPE_AUTH_UNLINK:
        case ES_EVENT_TYPE_NOTIFY_UNLINK: add(e.unlink.target); break;
        case ES_EVENT_TYPE_NOTIFY_CREATE:
            if (e.create.destination_type == ES_DESTINATION_TYPE_EXISTING_FILE) {
                add(e.create.destination.existing_file);
            } else {
                add(e.create.destination.new_path.dir);
                addJoined(e.create.destination.new_path.dir, e.create.destination.new_path.filename);
            }
            break;
        case ES_EVENT_TYPE_AUTH_RENAME:
        case ES_EVENT_TYPE_NOTIFY_RENAME:
            add(e.rename.source);
            if (e.rename.destination_type == ES_DESTINATION_TYPE_EXISTING_FILE) {
                add(e.rename.destination.existing_file);
            } else {
                addJoined(e.rename.destination.new_path.dir, e.rename.destination.new_path.filename);
            }
            break;
        case ES_EVENT_TYPE_AUTH_LINK:
            add(e.link.source);
            addJoined(e.link.target_dir, e.link.target_filename);
            break;
        case ES_EVENT_TYPE_AUTH_CLONE:
            add(e.clone.source);
            addJoined(e.clone.target_dir, e.clone.target_name);
            break;
        case ES_EVENT_TYPE_AUTH_COPYFILE:
            add(e.copyfile.source);
            if (e.copyfile.target_file) {
                add(e.copyfile.target_file);
            } else {
                addJoined(e.copyfile.target_dir, e.copyfile.target_name);
            }
            break;
        default: break;
    }
    return out;
}

es_client_t::es_client_t(std::uint64_t id, es_handler_block_t handler, std::weak_ptr<Backend> backend)
    : id_(id), handler_(std::move(handler)), backend_(std::move(backend)) {
    state_.id = id;
}

es_client_t::~es_client_t() {
    shutdown();
}

void es_client_t::start() {
    thread_ = std::thread([this] { run(); });
}

void es_client_t::shutdown() {
    std::deque<Item> dropped;
    {
        std::lock_guard lock(mu_);
        if (stopping_ && !thread_.joinable()) return;
        stopping_ = true;
        state_.deleted = true;
        dropped.swap(queue_);
    }
    wake_.notify_all();
    idle_.notify_all();
    for (auto& item : dropped) {
        HandledReport r;
        r.clientId = id_;
        r.fate = HandledReport::Fate::dropped;
        if (item.done) item.done(r);
    }
    if (thread_.joinable()) {
        if (thread_.get_id() == std::this_thread::get_id()) {
            // Deleted from its own handler: the thread finishes the call and then ends itself,
            // keeping this object alive until then.
            selfWhileDetached_ = shared_from_this();
            thread_.detach();
        } else {
            thread_.join();
        }
    }
}

void es_client_t::deleteClient() {
    shutdown();
    if (auto backend = backend_.lock()) backend->clientDeleted(*this);
}

void es_client_t::run() {
    dispatch::setCurrentThreadName("es.client." + std::to_string(id_));
    for (;;) {
        Item item;
        {
            std::unique_lock lock(mu_);
            wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
            if (stopping_) break;
            item = std::move(queue_.front());
            queue_.pop_front();
            busy_ = true;
            ++state_.delivered;
            es_message_t& m = item.message->message();
            HandledReport report;
            report.clientId = id_;
            report.fate = HandledReport::Fate::delivered;
            if (m.action_type == ES_ACTION_TYPE_AUTH) {
                pending_ = Pending{&m, m.auth_id, m.deadline, m.event_type == ES_EVENT_TYPE_AUTH_OPEN, false, report,
                                   std::move(item.answered)};
            } else {
                pending_.reset();
            }
        }

        handler_(this, &item.message->message());

        HandledReport report;
        {
            std::lock_guard lock(mu_);
            if (pending_) {
                report = pending_->report;
            } else {
                report.clientId = id_;
                report.fate = HandledReport::Fate::delivered;
            }
            pending_.reset();
            item.message->scribble();
            quarantine_.push_back(std::move(item.message));
            if (quarantine_.size() > kQuarantine) quarantine_.pop_front();
            busy_ = false;
        }
        idle_.notify_all();
        if (item.done) item.done(report);
    }
    std::shared_ptr<es_client_t> self;
    {
        std::lock_guard lock(mu_);
        busy_ = false;
        self.swap(selfWhileDetached_);
    }
    idle_.notify_all();
    // `self` (when set) may be the last reference: destroying it here ends the object.
}

bool es_client_t::mutedLocked(const es_message_t& m) const {
    const es_event_type_t type = m.event_type;
    if (type >= ES_EVENT_TYPE_LAST || m.process == nullptr) return false;

    bool processMatch = false;
    for (const auto& p : state_.mutedProcesses) {
        if (samePidAndVersion(p.token, m.process->audit_token) && p.events.test(type)) {
            processMatch = true;
            break;
        }
    }
    if (processMatch != state_.processMutingInverted) return true;

    const std::string exe = pathOf(m.process->executable);
    bool exeMatch = false;
    bool anyTargetMute = false;
    for (const auto& mute : state_.mutedPaths) {
        if (isTargetType(mute.type)) {
            anyTargetMute = true;
            continue;
        }
        if (mute.events.test(type) && pathMatches(mute, exe)) exeMatch = true;
    }
    if (exeMatch != state_.pathMutingInverted) return true;
    return anyTargetMute || state_.targetPathMutingInverted ? targetMutedLocked(m) : false;
}

bool es_client_t::targetMutedLocked(const es_message_t& m) const {
    const es_event_type_t type = m.event_type;
    if (type >= ES_EVENT_TYPE_LAST) return false;
    const auto targets = targetPathsOf(m);
    if (targets.empty()) return false;
    for (const auto& target : targets) {
        bool match = false;
        for (const auto& mute : state_.mutedPaths) {
            if (isTargetType(mute.type) && mute.events.test(type) && pathMatches(mute, target)) {
                match = true;
                break;
            }
        }
        const bool targetMuted = match != state_.targetPathMutingInverted;
        if (!targetMuted) return false;
    }
    return true;
}

HandledReport::Fate es_client_t::admitLocked(std::unique_ptr<OwnedMessage>& message, HandledCallback& done,
                                             AnswerCallback& answered, bool* byTargetPath) {
    if (byTargetPath) *byTargetPath = false;
    if (stopping_) return HandledReport::Fate::dropped;
    const es_message_t& m = message->message();
    if (m.event_type >= ES_EVENT_TYPE_LAST || !state_.subscriptions.test(m.event_type)) {
        return HandledReport::Fate::notSubscribed;
    }
    if (mutedLocked(m)) {
        ++state_.mutedDrops;
        if (byTargetPath) *byTargetPath = targetMutedLocked(m);
        return HandledReport::Fate::muted;
    }
    // Sequence numbers count what this client was given: per type, and in all.
    es_message_t& delivered = message->message();
    delivered.seq_num = seqByType_[delivered.event_type]++;
    delivered.global_seq_num = globalSeq_++;
    queue_.push_back(Item{std::move(message), std::move(done), std::move(answered)});
    return HandledReport::Fate::delivered;
}

HandledReport::Fate es_client_t::offer(std::unique_ptr<OwnedMessage> message, HandledCallback done,
                                       AnswerCallback answered, bool* byTargetPath) {
    HandledReport::Fate fate;
    {
        std::lock_guard lock(mu_);
        fate = admitLocked(message, done, answered, byTargetPath);
    }
    if (fate == HandledReport::Fate::delivered) wake_.notify_one();
    return fate;
}

void es_client_t::offerAll(std::vector<std::unique_ptr<OwnedMessage>>& messages) {
    bool queued = false;
    {
        std::lock_guard lock(mu_);
        for (auto& message : messages) {
            HandledCallback done;
            AnswerCallback answered;
            queued = admitLocked(message, done, answered, nullptr) == HandledReport::Fate::delivered || queued;
        }
    }
    if (queued) wake_.notify_one();
}

void es_client_t::changed() {
    if (auto backend = backend_.lock()) backend->clientChanged(*this);
}

bool es_client_t::refused(RefusableCall call) const {
    const auto backend = backend_.lock();
    return backend && backend->refuses(call);
}

es_return_t es_client_t::subscribe(const es_event_type_t* events, std::uint32_t count) {
    EventSet set;
    if (!validEvents(events, count, set) || refused(RefusableCall::subscribe)) return ES_RETURN_ERROR;
    if (const auto backend = backend_.lock(); backend && backend->refusesSubscription(*this, set)) return ES_RETURN_ERROR;
    {
        std::lock_guard lock(mu_);
        if (stopping_) return ES_RETURN_ERROR;
        state_.subscriptions |= set;
    }
    changed();
    return ES_RETURN_SUCCESS;
}

es_return_t es_client_t::unsubscribeAll() {
    {
        std::lock_guard lock(mu_);
        if (stopping_) return ES_RETURN_ERROR;
        state_.subscriptions.reset();
    }
    changed();
    return ES_RETURN_SUCCESS;
}

es_return_t es_client_t::muteProcess(const audit_token_t& token, const EventSet& events) {
    {
        std::lock_guard lock(mu_);
        if (stopping_) return ES_RETURN_ERROR;
        auto it = std::find_if(state_.mutedProcesses.begin(), state_.mutedProcesses.end(),
                               [&](const MutedProcess& p) { return samePidAndVersion(p.token, token); });
        if (it == state_.mutedProcesses.end()) {
            state_.mutedProcesses.push_back(MutedProcess{token, events});
        } else {
            it->events |= events;
        }
    }
    changed();
    return ES_RETURN_SUCCESS;
}

es_return_t es_client_t::unmuteProcess(const audit_token_t& token) {
    {
        std::lock_guard lock(mu_);
        if (stopping_) return ES_RETURN_ERROR;
        std::erase_if(state_.mutedProcesses, [&](const MutedProcess& p) { return samePidAndVersion(p.token, token); });
    }
    changed();
    return ES_RETURN_SUCCESS;
}

es_return_t es_client_t::mutePath(const char* path, es_mute_path_type_t type, const es_event_type_t* events,
                                  std::size_t count, bool mute) {
    EventSet set;
    if (path == nullptr || type > ES_MUTE_PATH_TYPE_TARGET_LITERAL || !validEvents(events, count, set)) {
        return ES_RETURN_ERROR;
    }
    const std::string p(path);
    if (p.empty() || (mute && refused(RefusableCall::mutePath))) return ES_RETURN_ERROR;
    {
        std::lock_guard lock(mu_);
        if (stopping_) return ES_RETURN_ERROR;
        auto& paths = state_.mutedPaths;
        auto it = std::find_if(paths.begin(), paths.end(),
                               [&](const MutedPath& m) { return m.type == type && m.path == p; });
        if (mute) {
            if (it == paths.end()) {
                paths.push_back(MutedPath{type, p, set});
            } else {
                it->events |= set;
            }
        } else if (it != paths.end()) {
            it->events &= ~set;
            if (it->events.none()) paths.erase(it);
        }
    }
    changed();
    return ES_RETURN_SUCCESS;
}

es_return_t es_client_t::unmuteAllPaths(bool target) {
    {
        std::lock_guard lock(mu_);
        if (stopping_) return ES_RETURN_ERROR;
        std::erase_if(state_.mutedPaths, [&](const MutedPath& m) { return isTargetType(m.type) == target; });
    }
    changed();
    return ES_RETURN_SUCCESS;
}

es_return_t es_client_t::invert(es_mute_inversion_type_t type) {
    if (refused(RefusableCall::invertMuting)) return ES_RETURN_ERROR;
    {
        std::lock_guard lock(mu_);
        if (stopping_) return ES_RETURN_ERROR;
        switch (type) {
            case ES_MUTE_INVERSION_TYPE_PROCESS: state_.processMutingInverted = !state_.processMutingInverted; break;
            case ES_MUTE_INVERSION_TYPE_PATH: state_.pathMutingInverted = !state_.pathMutingInverted; break;
            case ES_MUTE_INVERSION_TYPE_TARGET_PATH:
                state_.targetPathMutingInverted = !state_.targetPathMutingInverted;
                break;
            default: return ES_RETURN_ERROR;
        }
    }
    changed();
    return ES_RETURN_SUCCESS;
}

es_mute_inverted_return_t es_client_t::inverted(es_mute_inversion_type_t type) const {
    std::lock_guard lock(mu_);
    if (stopping_) return ES_MUTE_INVERTED_ERROR;
    bool value = false;
    switch (type) {
        case ES_MUTE_INVERSION_TYPE_PROCESS: value = state_.processMutingInverted; break;
        case ES_MUTE_INVERSION_TYPE_PATH: value = state_.pathMutingInverted; break;
        case ES_MUTE_INVERSION_TYPE_TARGET_PATH: value = state_.targetPathMutingInverted; break;
        default: return ES_MUTE_INVERTED_ERROR;
    }
    return value ? ES_MUTE_INVERTED : ES_MUTE_NOT_INVERTED;
}

namespace {

// The read-back list and the storage it points into, freed together.
struct MutedPathsStorage : es_muted_paths_t {
    std::vector<std::string> strings;
    std::vector<std::vector<es_event_type_t>> eventLists;
    std::vector<es_muted_path_t> entries;
};

}  // namespace

es_return_t es_client_t::readMutedPaths(es_muted_paths_t** out) const {
    if (out == nullptr) return ES_RETURN_ERROR;
    auto storage = std::make_unique<MutedPathsStorage>();
    {
        std::lock_guard lock(mu_);
        if (stopping_) return ES_RETURN_ERROR;
        storage->strings.reserve(state_.mutedPaths.size());
        storage->eventLists.reserve(state_.mutedPaths.size());
        for (const auto& m : state_.mutedPaths) {
            storage->strings.push_back(m.path);
            std::vector<es_event_type_t> events;
            for (std::uint32_t t = 0; t < ES_EVENT_TYPE_LAST; ++t) {
                if (m.events.test(t)) events.push_back(static_cast<es_event_type_t>(t));
            }
            storage->eventLists.push_back(std::move(events));
        }
        for (std::size_t i = 0; i < state_.mutedPaths.size(); ++i) {
            es_muted_path_t entry;
            entry.type = state_.mutedPaths[i].type;
            entry.event_count = storage->eventLists[i].size();
            entry.events = storage->eventLists[i].data();
            entry.path = es_string_token_t{storage->strings[i].size(), storage->strings[i].c_str()};
            storage->entries.push_back(entry);
        }
    }
    storage->count = storage->entries.size();
    storage->paths = storage->entries.data();
    *out = storage.release();
    return ES_RETURN_SUCCESS;
}

void es_release_muted_paths(es_muted_paths_t* paths) {
    delete static_cast<MutedPathsStorage*>(paths);
}

es_respond_result_t es_client_t::respond(const es_message_t* message, bool flagsAnswer, es_auth_result_t result,
                                         std::uint32_t flags, bool cache) {
    if (message == nullptr) return ES_RESPOND_RESULT_ERR_INVALID_ARGUMENT;
    if (!flagsAnswer && result != ES_AUTH_RESULT_ALLOW && result != ES_AUTH_RESULT_DENY) {
        return ES_RESPOND_RESULT_ERR_INVALID_ARGUMENT;
    }
    const auto backend = backend_.lock();
    const std::uint64_t now = backend ? backend->machAbsoluteTime() : mach_absolute_time();
    std::lock_guard lock(mu_);
    if (!pending_ || pending_->message != message || pending_->authId != message->auth_id) {
        return ES_RESPOND_RESULT_NOT_FOUND;
    }
    Pending& p = *pending_;
    if (flagsAnswer != p.isOpen) {
        ++p.report.wrongKindAnswers;
        return ES_RESPOND_RESULT_ERR_EVENT_TYPE;
    }
    if (p.decided) {
        ++p.report.duplicateAnswers;
        return ES_RESPOND_RESULT_ERR_DUPLICATE_RESPONSE;
    }
    p.decided = true;
    if (now >= p.deadline) {
        // The kernel already let the operation through at the deadline.
        ++p.report.lateAnswers;
        return ES_RESPOND_RESULT_NOT_FOUND;
    }
    HandledReport given = p.report;
    given.answered = true;
    given.flagsAnswer = flagsAnswer;
    given.result = result;
    given.flags = flags;
    given.cacheRequested = cache;
    if (p.answered && !p.answered(given)) {
        ++p.report.lateAnswers;
        return ES_RESPOND_RESULT_NOT_FOUND;
    }
    p.report = given;
    return ES_RESPOND_RESULT_SUCCESS;
}

es_clear_cache_result_t es_client_t::clearCache() {
    {
        std::lock_guard lock(mu_);
        if (stopping_) return ES_CLEAR_CACHE_RESULT_ERR_INTERNAL;
        ++state_.cacheClears;
    }
    if (const auto backend = backend_.lock()) backend->clearCache();
    return ES_CLEAR_CACHE_RESULT_SUCCESS;
}

ClientSnapshot es_client_t::snapshot() const {
    std::lock_guard lock(mu_);
    return state_;
}

bool es_client_t::waitIdle(double timeoutSeconds) {
    std::unique_lock lock(mu_);
    return idle_.wait_for(lock, std::chrono::duration<double>(timeoutSeconds),
                          [&] { return (queue_.empty() && !busy_) || stopping_; });
}

}  // namespace velko::platform::es
