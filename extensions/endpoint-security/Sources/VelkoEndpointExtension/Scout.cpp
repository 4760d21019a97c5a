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

void Scout::handleMessageBody(const es::es_message_t& m) {
    if (m.event_type != es::ES_EVENT_TYPE_NOTIFY_EXEC || m.process == nullptr) return;

    // The process that performed the exec is judged; the new image only fills exec_target.
    const es::es_process_t& p = *m.process;
    const ProcessKey key{static_cast<std::int32_t>(es::audit_token_to_pid(p.audit_token)),
                         static_cast<std::int32_t>(es::audit_token_to_pidversion(p.audit_token))};
    ProcessKey parentKey{static_cast<std::int32_t>(p.ppid), 0};
    if (m.version >= 4) {
        parentKey = {static_cast<std::int32_t>(es::audit_token_to_pid(p.parent_audit_token)),
                     static_cast<std::int32_t>(es::audit_token_to_pidversion(p.parent_audit_token))};
    }
    const std::string signingID = ESWireIdentity::text(p.signing_id);
    const std::string teamID = ESWireIdentity::text(p.team_id);
    const std::string path = p.executable ? ESWireIdentity::text(p.executable->path) : std::string();

    std::vector<std::string> args;
    const std::uint32_t argc = es::es_exec_arg_count(&m.event.exec);
    args.reserve(argc);
    for (std::uint32_t i = 0; i < argc; ++i) args.push_back(ESWireIdentity::text(es::es_exec_arg(&m.event.exec, i)));

    const bool parentIsAgent = tracker_.platform(parentKey).has_value() || tracker_.isWatched(parentKey.pid);
    const AgentSignatures::MatchResult match = AgentSignatures::match(signingID, teamID, path, args, parentIsAgent);
    if (!parentIsAgent && !match.matched) return;

    // A child recognised only through its parent inherits the parent's platform, also when the
    // tracker holds the parent under another pid version (the tracker alone looks at the exact key).
    std::string platform = match.platform;
    if (platform.empty() && parentIsAgent) {
        platform = tracker_.platform(parentKey).value_or(tracker_.platform(parentKey.pid).value_or(std::string()));
    }
    tracker_.add(key, parentKey, platform);
    recorder_.watch(p.audit_token);
    log_.info("Agent detected: pid=" + std::to_string(key.pid) + " pidver=" + std::to_string(key.pidVersion) +
              " platform=" + match.platform + " reason=" + match.reason + " team=" + teamID +
              " signing=" + signingID);

    ESEventPayload record;
    record.type = "exec";
    fillRecordFromMessage(record, m, consoleUser_, userNames_, clock_.wallNow());
    record.ppid = parentKey.pid;
    record.process.args = std::move(args);
    record.process.binaryHash = binaryHashCache_.hash(path);
    record.agentMatch = {true, match.platform, match.reason};
    if (m.event.exec.target) record.execTarget = ESWireIdentity::target(*m.event.exec.target);

    if (auto frame = EventEncoder::encoder().encodeFrame(record)) ring_.push(std::move(*frame));
}

}  // namespace velko::endpoint
