#include "Scout.hpp"

#include <utility>

#include "AgentSignatures.hpp"

namespace velko::endpoint {

namespace es = platform::es;

Scout::Scout(ProcessTracker& tracker, Recorder& recorder, Buffer& ring, ConsoleUserSource consoleUser,
             const platform::clock::Clock& clock, es::EsApi& api)
    : EndpointClient(api), tracker_(tracker), recorder_(recorder), ring_(ring), consoleUser_(std::move(consoleUser)),
      clock_(clock) {}

std::unique_ptr<Scout> Scout::create(ProcessTracker& tracker, Recorder& recorder, Buffer& ring,
                                     ConsoleUserSource consoleUser, const platform::clock::Clock& clock,
                                     es::EsApi& api) {
    std::unique_ptr<Scout> self(new Scout(tracker, recorder, ring, std::move(consoleUser), clock, api));
    static constexpr es::es_event_type_t execOnly[] = {es::ES_EVENT_TYPE_NOTIFY_EXEC};
    Scout* scout = self.get();
    const StartResult started = self->start(
        [scout](es::es_client_t*, const es::es_message_t& message) {
            scout->handleMessageBody(message);
            return true;
        },
        execOnly,
        [](es::es_client_t* client) {
            // The extension's own execs are not judged. A failure here is ignored.
            es::audit_token_t own;
            es::taskAuditToken(&own);
            es::es_mute_process_events(client, &own, execOnly, 1);
            return true;
        });
    switch (started.stage) {
    case StartResult::Stage::started: break;
    case StartResult::Stage::newClient:
        self->log_.error("es_new_client failed for Scout: " + std::to_string(started.code));
        return nullptr;
    case StartResult::Stage::enable: return nullptr;
    case StartResult::Stage::subscribe:
        self->log_.error("Scout es_subscribe failed: " + std::to_string(started.code));
        return nullptr;
    }
    self->log_.info("Scout ES client created \u2014 watching NOTIFY_EXEC");
    return self;
}

// Closed first: the handler may be running and reads every member.
Scout::~Scout() { close(); }

// The image registered as the agent: the process that performed the exec, or its new image.
struct Scout::Judged {
    const es::es_process_t* image = nullptr;
    ProcessKey key;
    std::string path;
    std::string signingID;
    std::string teamID;
    AgentSignatures::MatchResult match;
};

Scout::Judged Scout::judge(const es::es_process_t& image, const std::vector<std::string>& args, bool parentIsAgent) {
    Scout::Judged j;
    j.image = &image;
    j.key = {static_cast<std::int32_t>(es::audit_token_to_pid(image.audit_token)),
             static_cast<std::int32_t>(es::audit_token_to_pidversion(image.audit_token))};
    j.signingID = ESWireIdentity::text(image.signing_id);
    j.teamID = ESWireIdentity::text(image.team_id);
    j.path = image.executable ? ESWireIdentity::text(image.executable->path) : std::string();
    j.match = AgentSignatures::match(j.signingID, j.teamID, j.path, args, parentIsAgent);
    return j;
}

void Scout::handleMessageBody(const es::es_message_t& m) {
    if (m.event_type != es::ES_EVENT_TYPE_NOTIFY_EXEC || m.process == nullptr) return;

    const es::es_process_t& p = *m.process;
    ProcessKey parentKey{static_cast<std::int32_t>(p.ppid), 0};
    if (m.version >= 4) {
        parentKey = {static_cast<std::int32_t>(es::audit_token_to_pid(p.parent_audit_token)),
                     static_cast<std::int32_t>(es::audit_token_to_pidversion(p.parent_audit_token))};
    }
    std::vector<std::string> args;
    const std::uint32_t argc = es::es_exec_arg_count(&m.event.exec);
    args.reserve(argc);
    for (std::uint32_t i = 0; i < argc; ++i) args.push_back(ESWireIdentity::text(es::es_exec_arg(&m.event.exec, i)));

    // The process that performed the exec is judged first; with a watched parent it is always an
    // agent (the parent rule), so below only an exec without a watched parent goes on.
    const bool parentIsAgent = tracker_.platform(parentKey).has_value() || tracker_.isWatched(parentKey.pid);
    Judged agent = judge(p, args, parentIsAgent);
    if (!agent.match.matched) {
        // The new image, judged with the same arguments.
        if (m.event.exec.target == nullptr) return;
        agent = judge(*m.event.exec.target, args, false);
        if (!agent.match.matched) return;
    }

    // A child recognised only through its parent inherits the parent's platform, also when the
    // tracker holds the parent under another pid version (the tracker alone looks at the exact key).
    std::string platform = agent.match.platform;
    if (platform.empty() && parentIsAgent) {
        platform = tracker_.platform(parentKey).value_or(tracker_.platform(parentKey.pid).value_or(std::string()));
    }
    tracker_.add(agent.key, parentKey, platform);
    recorder_.watch(agent.image->audit_token);
    log_.info("Agent detected: pid=" + std::to_string(agent.key.pid) + " pidver=" +
              std::to_string(agent.key.pidVersion) + " platform=" + agent.match.platform +
              " reason=" + agent.match.reason + " team=" + agent.teamID + " signing=" + agent.signingID);
    report(m, agent, parentKey.pid, std::move(args));
}

// One "exec" record: the process is always the image that performed the exec, the new image its
// exec target; the hash is that of the executable that matched.
void Scout::report(const es::es_message_t& m, const Judged& agent, std::int32_t parentPid,
                   std::vector<std::string> args) {
    ESEventPayload record;
    record.type = "exec";
    fillRecordFromMessage(record, m, consoleUser_, userNames_, clock_.wallNow());
    record.ppid = parentPid;
    record.process.args = std::move(args);
    record.process.binaryHash = binaryHashCache_.hash(agent.path);
    record.agentMatch = {true, agent.match.platform, agent.match.reason};
    if (m.event.exec.target) record.execTarget = ESWireIdentity::target(*m.event.exec.target);
    if (m.event.exec.stopped.length > 0) {
        record.event.exec = ExecDetailPayload{};
        record.event.exec->stopped = ESWireIdentity::text(m.event.exec.stopped);
    }

    if (auto frame = EventEncoder::encoder().encodeFrame(record)) ring_.push(std::move(*frame));
}

}  // namespace velko::endpoint
