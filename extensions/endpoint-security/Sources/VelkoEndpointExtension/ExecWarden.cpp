#include "ExecWarden.hpp"

#include <unistd.h>

#include <algorithm>
#include <future>

#include "Warden.hpp"

namespace velko::endpoint {

namespace es = platform::es;

namespace {

std::uint64_t ticksToNanos(std::uint64_t ticks, const es::mach_timebase_info_data_t& tb) {
    if (tb.denom == 0) return ticks;
    return static_cast<std::uint64_t>(static_cast<unsigned __int128>(ticks) * tb.numer / tb.denom);
}

std::uint64_t startMicros(const es::es_process_t& p) {
    const std::uint64_t sec = p.start_time.tv_sec > 0 ? std::uint64_t(p.start_time.tv_sec) : 0;
    const std::uint64_t usec = p.start_time.tv_usec > 0 ? std::uint64_t(p.start_time.tv_usec) : 0;
    return sec * 1'000'000u + usec;
}

std::string_view present(const es::es_string_token_t& token) {
    if (token.data == nullptr || token.length < 1) return {};
    return {token.data, token.length};
}

std::string_view pathOf(const es::es_file_t* file) { return file ? present(file->path) : std::string_view(); }

std::uint32_t versionOf(const es::audit_token_t& token) {
    return static_cast<std::uint32_t>(es::audit_token_to_pidversion(token));
}

}  // namespace

es::es_event_type_t execSubscriptionEventType(ExecSubscription subscription) {
    switch (subscription) {
    case ExecSubscription::authExec: return es::ES_EVENT_TYPE_AUTH_EXEC;
    case ExecSubscription::notifyFork: return es::ES_EVENT_TYPE_NOTIFY_FORK;
    case ExecSubscription::notifyExit: return es::ES_EVENT_TYPE_NOTIFY_EXIT;
    }
    return es::ES_EVENT_TYPE_AUTH_EXEC;
}

std::size_t ESExecArgv::argumentCount() const { return es::es_exec_arg_count(&event_); }

std::string_view ESExecArgv::argument(std::size_t index) const {
    if (index >= argumentCount()) return {};
    return present(es::es_exec_arg(&event_, static_cast<std::uint32_t>(index)));
}

std::shared_ptr<ExecWarden> ExecWarden::create(ExecPolicyEngine& engine, KernelPolicyEngine& fileEngine,
                                               TrackedPIDSet& tracked, const platform::clock::Clock& clock,
                                               es::EsApi& api) {
    std::shared_ptr<ExecWarden> self(new ExecWarden(engine, fileEngine, tracked, clock, api));
    self->controller_.emplace(*self);
    return self;
}

ExecWarden::ExecWarden(ExecPolicyEngine& engine, KernelPolicyEngine& fileEngine, TrackedPIDSet& tracked,
                       const platform::clock::Clock& clock, es::EsApi& api)
    : EndpointClient(api), engine_(engine), fileEngine_(fileEngine), tracked_(tracked), clock_(clock),
      ownPID_(static_cast<std::int32_t>(::getpid())) {
    timebase_ = api.machTimebase();
}

ExecWarden::~ExecWarden() { close(); }

void ExecWarden::onESThread(std::function<void(ExecWarden&)> work) {
    std::weak_ptr<ExecWarden> weak = weak_from_this();
    esThread_.async([weak, work = std::move(work)] {
        if (const auto self = weak.lock()) work(*self);
    });
}

void ExecWarden::drain() {
    std::promise<void> done;
    auto future = done.get_future();
    esThread_.async([&done] { done.set_value(); });
    future.wait();
}

bool ExecWarden::running() { return running_.load(); }
std::uint64_t ExecWarden::startFailures() { return startFailures_.load(); }

void ExecWarden::apply(KernelRuleSetRef set) {
    onESThread([set = std::move(set)](ExecWarden& w) {
        const bool killed = w.fileEngine_.isKilled();
        const bool running = w.controller_->apply(set, killed);
        w.running_ = running;
        w.startFailures_ = w.controller_->startFailures();
        w.engine_.setRunning(running);
        if (running) w.engine_.resetBreaker();
        w.stopUnheldExecs(running);
    });
}

// The policy is read on the guard's thread when the work runs, never by the caller: a copy read
// before a newer policy's application was queued would run after it and undo it (the heartbeat
// read no policy, the first one armed the guard, the stale look then stopped its client and the
// kernel's stop of unheld execs until the next heartbeat).
void ExecWarden::reconcile() {
    onESThread([](ExecWarden& w) {
        const auto [set, killed] = w.fileEngine_.policyAndKilled();
        const bool running = w.controller_->apply(set, killed);
        w.running_ = running;
        w.startFailures_ = w.controller_->startFailures();
        w.engine_.setRunning(running);
        w.stopUnheldExecs(running);
    });
}

// An exec the kernel cannot hold (its image is on no filesystem a permission mark reaches: a
// memfd, a filesystem of another mount namespace) never reaches handle(): the guard cannot judge
// it, so while an enforcing policy is armed such an exec of a tracked process is stopped before it
// runs, whatever it runs. The kernel follows the trees from the roots and legacy pids named here.
// A tripped breaker fails open, and so does this stop: it comes back with the policy application
// that resets the breaker.
void ExecWarden::stopUnheldExecs(bool running) {
    // The policy installed now: a reconcile's own may be older than the last application's.
    const auto [set, killed] = fileEngine_.policyAndKilled();
    const bool armed = running && !killed && set && set->execMode == "enforce" && !engine_.breakerTripped();
    std::vector<std::int32_t> watched;
    if (armed) {
        tracked_.withLock([&](TrackedPIDSet::State& s) {
            for (const TrackedRoot& root : s.roots)
                if (root.active && root.pid > 0) watched.push_back(root.pid);
            watched.insert(watched.end(), s.legacy.begin(), s.legacy.end());
        });
    }
    if (armed == unheldArmed_ && watched.empty()) return;
    (void)api().stopUnheldExecs(armed, watched);
    unheldArmed_ = armed;
}

bool ExecWarden::startClient(const std::vector<ExecSubscription>& subscriptions) {
    std::weak_ptr<ExecWarden> weak = weak_from_this();
    std::vector<es::es_event_type_t> types;
    types.reserve(subscriptions.size());
    for (const ExecSubscription s : subscriptions) types.push_back(execSubscriptionEventType(s));
    const StartResult started = start(
        [weak](es::es_client_t* c, const es::es_message_t& message) {
            const auto self = weak.lock();
            if (self) self->handle(c, message);
            return self != nullptr;
        },
        types,
        [](es::es_client_t* client) {
            // This process is never judged (the result is not looked at).
            es::audit_token_t own;
            wardenSelfAuditToken(&own);
            es::es_mute_process(client, &own);
            return true;
        });
    switch (started.stage) {
    case StartResult::Stage::started: log_.info("ExecWarden ARMED (shadow): AUTH_EXEC NOTIFY_FORK NOTIFY_EXIT"); return true;
    case StartResult::Stage::newClient: log_.error("ExecWarden es_new_client failed: " + std::to_string(started.code)); return false;
    case StartResult::Stage::enable: return false;
    case StartResult::Stage::subscribe: log_.error("ExecWarden es_subscribe failed: " + std::to_string(started.code)); return false;
    }
    return false;
}

void ExecWarden::stopClient() {
    if (close()) log_.info("ExecWarden DISARMED");
}

bool ExecWarden::respond(es::es_client_t* client, const es::es_message_t& m, bool allow) {
    // Only through the client that delivered the message, while it is still the guard's client.
    es::es_respond_result_t r = es::ES_RESPOND_RESULT_SUCCESS;
    return !answer(client, m, allow, &r) || r == es::ES_RESPOND_RESULT_SUCCESS;
}

// Logged once per streak of answers the kernel refused; a streak ends at the next answer taken.
void ExecWarden::noteAnswer(bool reached) {
    if (lateStreak_.exchange(!reached) == false && !reached) {
        log_.error("ExecWarden answer refused by the kernel (after the deadline): the exec ran without it");
    }
}

void ExecWarden::handle(es::es_client_t* client, const es::es_message_t& m) {
    const std::uint64_t t0 = api().machAbsoluteTime();
    switch (m.event_type) {
    case es::ES_EVENT_TYPE_NOTIFY_FORK:
        if (m.process && m.event.fork.child) {
            const es::es_process_t& parent = *m.process;
            const es::es_process_t& child = *m.event.fork.child;
            tracked_.noteFork(es::audit_token_to_pid(parent.audit_token), versionOf(parent.audit_token),
                              es::audit_token_to_pid(child.audit_token), versionOf(child.audit_token),
                              startMicros(child), startMicros(parent));
        }
        return;
    case es::ES_EVENT_TYPE_NOTIFY_EXIT:
        if (m.process)
            tracked_.noteExit(es::audit_token_to_pid(m.process->audit_token), versionOf(m.process->audit_token),
                              startMicros(*m.process));
        return;
    case es::ES_EVENT_TYPE_AUTH_EXEC: handleExec(client, m, t0); return;
    default:
        if (m.action_type == es::ES_ACTION_TYPE_AUTH) respond(client, m, true);
        return;
    }
}

void ExecWarden::handleExec(es::es_client_t* client, const es::es_message_t& m, std::uint64_t t0) {
    if (m.process == nullptr || m.event.exec.target == nullptr) {
        respond(client, m, true);
        return;
    }
    const es::es_process_t& p = *m.process;
    const es::es_process_t& t = *m.event.exec.target;

    ExecProcess process;
    process.pid = es::audit_token_to_pid(p.audit_token);
    process.pidVersion = versionOf(p.audit_token);
    process.parentPID = es::audit_token_to_pid(p.parent_audit_token);
    process.parentPIDVersion = versionOf(p.parent_audit_token);
    process.originalPPID = p.original_ppid;
    process.startUs = startMicros(p);

    const std::uint64_t left = m.deadline > t0 ? ticksToNanos(m.deadline - t0, timebase_) : 0;

    // Ours only when the pid is this process, or the running image is the very file installed at
    // one of our paths (root-owned, one link, nobody else may write it), by device and inode.
    bool isVelkoSelf = process.pid == ownPID_;
    if (!isVelkoSelf) {
        const std::string_view exe = pathOf(p.executable);
        if (!exe.empty())
            isVelkoSelf =
                fileEngine_.isVelkoRunningExecutable(exe.data(), exe.size(), executableFileFactsOf(p.executable->stat));
    }

    ExecTarget target;
    target.path = pathOf(t.executable);
    if (m.version >= 2) target.scriptPath = pathOf(m.event.exec.script);
    target.signingID = present(t.signing_id);
    target.teamID = present(t.team_id);
    target.isPlatformBinary = t.is_platform_binary;
    if (std::any_of(std::begin(t.cdhash), std::end(t.cdhash), [](std::uint8_t b) { return b != 0; }))
        target.cdhash = t.cdhash;
    const ESExecArgv argv(m.event.exec);

    const ExecDecision decision = engine_.decide(process, target, argv, isVelkoSelf, clock_.monotonicRawNanos(), left);
    const bool reached = respond(client, m, decision.allow);

    // The kernel has its answer; the rest is bookkeeping.
    const std::uint64_t t1 = clock_.monotonicRawNanos();
    if (decision.reason == ExecAllowReason::untracked) engine_.afterRespondUntracked(target);
    else engine_.afterRespondMatched(decision, process, target, t1);

    if (decision.allow && decision.tracked) {
        tracked_.rekey(process.pid, versionOf(t.audit_token));
        const std::optional<TrackedHit> hit = tracked_.lookup(process.pid, 0, 0);
        if (hit && hit->boundaryTalker && m.version >= 2 && t.session_id == process.pid && t.tty != nullptr) {
            const std::string_view path = target.path;
            const std::size_t slash = path.rfind('/');
            const std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
            if (!base.empty() && CompiledExecRules::isShell(base.data(), base.size())) tracked_.untrackProcess(process.pid);
        }
    }

    const std::uint64_t nanos = ticksToNanos(api().machAbsoluteTime() - t0, timebase_);
    noteAnswer(reached);
    if (engine_.recordLatency(nanos, decision.tracked, t1, !reached)) {
        log_.error("ExecWarden untracked-latency breaker tripped: degraded (file Warden untouched)");
        // The kernel's stop of unheld execs goes with the rest of enforcement, on the guard's thread.
        onESThread([](ExecWarden& w) { w.stopUnheldExecs(w.running_.load()); });
    }
}

}  // namespace velko::endpoint
