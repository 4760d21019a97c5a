#include "Warden.hpp"

#include <unistd.h>

#include <cstring>
#include <future>

namespace velko::endpoint {

namespace es = platform::es;

namespace {

std::optional<KernelEvent> kernelEventOf(es::es_event_type_t type) {
    switch (type) {
    case es::ES_EVENT_TYPE_AUTH_OPEN: return KernelEvent::open;
    case es::ES_EVENT_TYPE_AUTH_TRUNCATE: return KernelEvent::truncate;
    case es::ES_EVENT_TYPE_AUTH_UNLINK: return KernelEvent::unlink;
    case es::ES_EVENT_TYPE_AUTH_RENAME: return KernelEvent::rename;
    case es::ES_EVENT_TYPE_AUTH_LINK: return KernelEvent::link;
    case es::ES_EVENT_TYPE_AUTH_CLONE: return KernelEvent::clone;
    case es::ES_EVENT_TYPE_AUTH_COPYFILE: return KernelEvent::copyfile;
    default: return std::nullopt;
    }
}

es::es_event_type_t esTypeOf(KernelEvent event) {
    switch (event) {
    case KernelEvent::open: return es::ES_EVENT_TYPE_AUTH_OPEN;
    case KernelEvent::truncate: return es::ES_EVENT_TYPE_AUTH_TRUNCATE;
    case KernelEvent::unlink: return es::ES_EVENT_TYPE_AUTH_UNLINK;
    case KernelEvent::rename: return es::ES_EVENT_TYPE_AUTH_RENAME;
    case KernelEvent::link: return es::ES_EVENT_TYPE_AUTH_LINK;
    case KernelEvent::clone: return es::ES_EVENT_TYPE_AUTH_CLONE;
    case KernelEvent::copyfile: return es::ES_EVENT_TYPE_AUTH_COPYFILE;
    }
    return es::ES_EVENT_TYPE_AUTH_OPEN;
}

// A path of the message counts only with data and at least one byte.
struct PathRef {
    const char* data = nullptr;
    std::size_t length = 0;
};

PathRef pathOf(const es::es_file_t* file) {
    if (file == nullptr || file->path.data == nullptr || file->path.length < 1) return {};
    return {file->path.data, file->path.length};
}

// Directory + "/" (unless it ends with one) + name, in `buffer`; nothing when a part is missing
// or the result does not fit.
PathRef joinInto(char (&buffer)[Warden::kJoinedPathBytes], const es::es_file_t* dir, const es::es_string_token_t& name) {
    const PathRef d = pathOf(dir);
    if (d.data == nullptr || name.data == nullptr || name.length < 1) return {};
    const bool slash = d.data[d.length - 1] != '/';
    const std::size_t total = d.length + (slash ? 1 : 0) + name.length;
    if (total > sizeof buffer) return {};
    std::memcpy(buffer, d.data, d.length);
    std::size_t at = d.length;
    if (slash) buffer[at++] = '/';
    std::memcpy(buffer + at, name.data, name.length);
    return {buffer, total};
}

std::uint64_t ticksToNanos(std::uint64_t ticks, const es::mach_timebase_info_data_t& tb) {
    if (tb.denom == 0) return ticks;
    return static_cast<std::uint64_t>(static_cast<unsigned __int128>(ticks) * tb.numer / tb.denom);
}

std::uint64_t startMicros(const es::es_process_t& p) {
    const std::uint64_t sec = p.start_time.tv_sec > 0 ? std::uint64_t(p.start_time.tv_sec) : 0;
    const std::uint64_t usec = p.start_time.tv_usec > 0 ? std::uint64_t(p.start_time.tv_usec) : 0;
    return sec * 1'000'000u + usec;
}

std::string joinedEventNames(std::uint32_t mask) {
    std::string words;
    for (const std::string& w : kernelEventNames(mask)) words += (words.empty() ? "" : ",") + w;
    return words;
}

}  // namespace

void wardenSelfAuditToken(es::audit_token_t* token) {
    if (token == nullptr) return;
    es::taskAuditToken(token);  // the result is not looked at: a token without version still names us
}

std::vector<es::es_event_type_t> esEventTypes(std::uint32_t mask) {
    std::vector<es::es_event_type_t> out;
    for (std::uint8_t raw = 0; raw < kKernelEventCount; ++raw) {
        const auto event = static_cast<KernelEvent>(raw);
        if (mask & kernelEventBit(event)) out.push_back(esTypeOf(event));
    }
    return out;
}

std::shared_ptr<Warden> Warden::create(KernelPolicyEngine& engine, std::string killSwitchPath,
                                       const platform::clock::Clock& clock, es::EsApi& api) {
    std::shared_ptr<Warden> self(new Warden(engine, clock, api));
    std::weak_ptr<Warden> weak = self;
    self->killSwitch_ = std::make_unique<KernelKillSwitch>(std::move(killSwitchPath), [weak](bool set) {
        const auto guard = weak.lock();
        if (!guard) return;
        guard->engine_.setKilled(set);
        if (set) guard->onESThread([](Warden& w) { w.teardownOnESThread(KernelArmReason::killSwitch, false); });
    });
    return self;
}

Warden::Warden(KernelPolicyEngine& engine, const platform::clock::Clock& clock, es::EsApi& api)
    : EndpointClient(api), engine_(engine), clock_(clock), ownPID_(static_cast<std::int32_t>(::getpid())) {
    timebase_ = api.machTimebase();
}

Warden::~Warden() {
    // The kill switch's handler holds us weakly; stop its watch before the members go.
    killSwitch_.reset();
    close();
}

void Warden::onESThread(std::function<void(Warden&)> work) {
    std::weak_ptr<Warden> weak = weak_from_this();
    esThread_.async([weak, work = std::move(work)] {
        if (const auto self = weak.lock()) work(*self);
    });
}

void Warden::drain() {
    std::promise<void> done;
    auto future = done.get_future();
    esThread_.async([&done] { done.set_value(); });
    future.wait();
}

std::uint32_t Warden::subscribedMask() { return subscribedMask_.load(); }

void Warden::apply(KernelRuleSetRef set) {
    // The engine decides on the new set from now on: what the kernel cached on the old one goes
    // at once, not only when the guard's thread re-arms.
    clearCache();
    onESThread([set = std::move(set)](Warden& w) {
        if (!set) w.teardownOnESThread(KernelArmReason::noPolicy, false);
        else if (set->patterns.empty()) w.teardownOnESThread(KernelArmReason::allRulesRefused, false);
        else if (w.engine_.isKilled()) w.teardownOnESThread(KernelArmReason::killSwitch, false);
        else w.armOnESThread(set);
    });
}

void Warden::disarm(KernelArmReason reason) {
    engine_.install(nullptr);
    onESThread([reason](Warden& w) { w.teardownOnESThread(reason, false); });
}

void Warden::expireStalePolicy() {
    const KernelAuthStatus st = engine_.status(clock_.monotonicRawNanos());
    if (st.armed || st.reason != KernelArmReason::stalePolicy) return;
    engine_.install(nullptr);
    onESThread([](Warden& w) { w.teardownOnESThread(KernelArmReason::stalePolicy, false); });
}

void Warden::publishOwnPIDs(const std::set<std::int32_t>& pids) {
    std::vector<std::int32_t> all(pids.begin(), pids.end());
    all.push_back(ownPID_);
    engine_.setVelkoPIDs(std::move(all));
}

void Warden::teardownOnESThread(std::optional<KernelArmReason> reason, bool silent) {
    clearCache();
    if (close()) {
        subscribedMask_ = 0;
        if (!silent && reason) {
            engine_.setExternalReason(*reason == KernelArmReason::armed ? std::nullopt : reason);
            log_.info("Warden DISARMED: " + std::string(kernelArmReasonRaw(*reason)));
        }
    } else if (!silent && reason && *reason != KernelArmReason::armed) {
        engine_.setExternalReason(reason);
    }
}

void Warden::armOnESThread(const KernelRuleSetRef& set) {
    // 1. The previous client goes first, without a reason.
    teardownOnESThread(std::nullopt, true);

    // 2. A new client whose messages come here while this guard exists; 3-7 its enable step;
    // 8. published, then subscribed.
    // The kernel may hold only some of the policy's kinds (a real kernel has no unlink or rename
    // authorisations, for one): the guard subscribes to those it wants and can have, and says
    // once which it cannot hold.
    const std::uint32_t held = heldMask(set->eventMask);
    if (const std::uint32_t unheld = set->eventMask & ~held & ~unheldReported_; unheld != 0) {
        unheldReported_ |= unheld;
        log_.error("Warden cannot hold these authorisations on this system: " + joinedEventNames(unheld));
    }
    if (held == 0) {
        log_.error("Warden holds none of the policy's events on this system \u2014 not arming");
        engine_.setExternalReason(KernelArmReason::subscribeFailed);
        return;
    }

    std::weak_ptr<Warden> weak = weak_from_this();
    int applied = 0;
    KernelArmReason failure = KernelArmReason::esUnavailable;
    const std::vector<es::es_event_type_t> types = esEventTypes(held);
    const StartResult started = start(
        [weak](es::es_client_t* c, const es::es_message_t& message) {
            const auto self = weak.lock();
            if (self) self->handle(c, message);
            return self != nullptr;
        },
        types, [&](es::es_client_t* client) { return enableOnESThread(client, *set, applied, failure); });
    switch (started.stage) {
    case StartResult::Stage::started: break;
    case StartResult::Stage::newClient:
        log_.error("Warden es_new_client failed: " + std::to_string(started.code));
        engine_.setExternalReason(started.code == es::ES_NEW_CLIENT_RESULT_ERR_TOO_MANY_CLIENTS
                                      ? KernelArmReason::tooManyClients
                                      : KernelArmReason::esUnavailable);
        return;
    case StartResult::Stage::enable: engine_.setExternalReason(failure); return;
    case StartResult::Stage::subscribe:
        log_.error("Warden es_subscribe failed: " + std::to_string(started.code));
        engine_.setExternalReason(KernelArmReason::subscribeFailed);
        return;
    }

    // 9. Armed, with nothing cached from before.
    clearCache();
    subscribedMask_ = held;
    engine_.setExternalReason(std::nullopt);
    log_.info("Warden ARMED: serial=" + std::to_string(set->serial) + " generation=" + std::to_string(set->generation) +
              " rules=" + std::to_string(set->ruleIDs.size()) + " selectors=" + std::to_string(applied) + "/" +
              std::to_string(set->selectors.size()) + " events=" + joinedEventNames(held));
}

std::uint32_t Warden::heldMask(std::uint32_t mask) const {
    std::uint32_t held = 0;
    for (std::uint8_t raw = 0; raw < kKernelEventCount; ++raw) {
        const auto event = static_cast<KernelEvent>(raw);
        if ((mask & kernelEventBit(event)) && api().canDeliver(esTypeOf(event))) held |= kernelEventBit(event);
    }
    return held;
}

bool Warden::enableOnESThread(es::es_client_t* client, const CompiledKernelRuleSet& set, int& applied,
                              KernelArmReason& failure) {
    // 3. Our own process is never judged (the result is not checked).
    const std::uint32_t held = heldMask(set.eventMask);
    const std::vector<es::es_event_type_t> types = esEventTypes(held);
    es::audit_token_t own;
    wardenSelfAuditToken(&own);
    es::es_mute_process_events(client, &own, types.data(), types.size());

    // 4-5. Only the selectors' target paths are delivered.
    if (es::es_unmute_all_target_paths(client) != es::ES_RETURN_SUCCESS) {
        log_.error("Warden es_unmute_all_target_paths failed");
        failure = KernelArmReason::muteInversionUnavailable;
        return false;
    }
    if (es::es_invert_muting(client, es::ES_MUTE_INVERSION_TYPE_TARGET_PATH) != es::ES_RETURN_SUCCESS ||
        es::es_muting_inverted(client, es::ES_MUTE_INVERSION_TYPE_TARGET_PATH) != es::ES_MUTE_INVERTED) {
        log_.error("Warden target-path mute inversion unverified \u2014 staying NOTIFY-only");
        failure = KernelArmReason::muteInversionUnavailable;
        return false;
    }

    // 6-7. The selectors.
    for (const KernelSelector& selector : set.selectors) {
        const std::vector<es::es_event_type_t> selected =
            esEventTypes((selector.events != 0 ? selector.events : set.eventMask) & held);
        if (selected.empty()) continue;
        const es::es_mute_path_type_t type = selector.kind == KernelSelector::Kind::prefix
                                                 ? es::ES_MUTE_PATH_TYPE_TARGET_PREFIX
                                                 : es::ES_MUTE_PATH_TYPE_TARGET_LITERAL;
        if (es::es_mute_path_events(client, selector.path.c_str(), type, selected.data(), selected.size()) ==
            es::ES_RETURN_SUCCESS) {
            ++applied;
        } else {
            log_.error("Warden selector not applied: " + selector.path);
        }
    }
    if (applied == 0) {
        log_.error("Warden applied 0 of " + std::to_string(set.selectors.size()) + " selectors \u2014 not arming");
        failure = KernelArmReason::selectorApplyFailed;
        return false;
    }
    return true;
}

void Warden::handle(es::es_client_t* client, const es::es_message_t& m) {
    const std::uint64_t t0 = api().machAbsoluteTime();
    const std::optional<KernelEvent> event = kernelEventOf(m.event_type);
    bool allow = true;
    bool cache = false;

    if (event && m.process != nullptr) {
        const std::uint64_t left = m.deadline > t0 ? ticksToNanos(m.deadline - t0, timebase_) : 0;
        const es::es_process_t& p = *m.process;
        const std::int32_t pid = es::audit_token_to_pid(p.audit_token);
        const auto pidVersion = static_cast<std::uint32_t>(es::audit_token_to_pidversion(p.audit_token));
        const std::int32_t ppid = es::audit_token_to_pid(p.parent_audit_token);
        const auto ppidVersion = static_cast<std::uint32_t>(es::audit_token_to_pidversion(p.parent_audit_token));

        // Ours only when the pid is this process, or the running image is the very file installed
        // at one of our paths (root-owned, one link, nobody else may write it), by device and
        // inode: a copy placed by an agent, or a file at that path in a namespace of its own, is not.
        bool own = pid == ownPID_;
        if (!own) {
            const PathRef exe = pathOf(p.executable);
            if (exe.data)
                own = engine_.isVelkoRunningExecutable(exe.data, exe.length, executableFileFactsOf(p.executable->stat));
        }

        char joined[kJoinedPathBytes];
        PathRef first, second;
        const es::es_events_t& e = m.event;
        switch (*event) {
        case KernelEvent::open: first = pathOf(e.open.file); break;
        case KernelEvent::truncate: first = pathOf(e.truncate.target); break;
        case KernelEvent::unlink: first = pathOf(e.unlink.target); break;
        case KernelEvent::rename:
            first = pathOf(e.rename.source);
            second = e.rename.destination_type == es::ES_DESTINATION_TYPE_EXISTING_FILE
                         ? pathOf(e.rename.destination.existing_file)
                         : joinInto(joined, e.rename.destination.new_path.dir, e.rename.destination.new_path.filename);
            break;
        case KernelEvent::link:
            first = pathOf(e.link.source);
            second = joinInto(joined, e.link.target_dir, e.link.target_filename);
            break;
        case KernelEvent::clone:
            first = pathOf(e.clone.source);
            second = joinInto(joined, e.clone.target_dir, e.clone.target_name);
            break;
        case KernelEvent::copyfile:
            first = pathOf(e.copyfile.source);
            second = e.copyfile.target_file ? pathOf(e.copyfile.target_file)
                                             : joinInto(joined, e.copyfile.target_dir, e.copyfile.target_name);
            break;
        }

        const KernelDecision decision =
            engine_.decide(*event, first.data, first.length, second.data, second.length, pid, ppid, own,
                           clock_.monotonicRawNanos(), left, pidVersion, ppidVersion, p.original_ppid, startMicros(p));
        allow = decision.allow;
        // An open that no rule of the policy names: the kernel may stop asking about the file
        // until the cache is cleared (a new policy, a re-arm, a teardown).
        cache = decision.anyProcess && *event == KernelEvent::open;
    }

    if (m.action_type == es::ES_ACTION_TYPE_AUTH) respond(client, m, allow, cache);

    const std::uint64_t nanos = ticksToNanos(api().machAbsoluteTime() - t0, timebase_);
    if (engine_.recordLatency(nanos, clock_.monotonicRawNanos())) disarm(KernelArmReason::latencyBreaker);
}

void Warden::respond(es::es_client_t* client, const es::es_message_t& m, bool allow, bool cache) {
    // Answered only through the client that delivered the message, and only while it is still the
    // guard's client: after a teardown or a re-arm the answer is counted as failed.
    es::es_respond_result_t r = es::ES_RESPOND_RESULT_SUCCESS;
    if (!answer(client, m, allow, &r, cache) || r != es::ES_RESPOND_RESULT_SUCCESS) engine_.noteFailedResponse();
}

}  // namespace velko::endpoint
