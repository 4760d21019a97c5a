#pragma once
// The agent detector: one endpoint-security client subscribed to exec notifications alone. An
// exec whose performing process has a watched parent, or matches the agent signature tables, is
// registered in the tracker, watched by the Recorder, hashed and reported as one "exec" record.
// When neither holds, the new image is judged by the same tables: a person starting an agent
// from a shell makes the shell perform the exec, and the agent is then recognised at its start,
// as its own new image. Any other exec leaves no trace.
#include <memory>
#include <string>
#include <vector>

#include "BinaryHashCache.hpp"
#include "EndpointClient.hpp"
#include "Buffer.hpp"
#include "ProcessTracker.hpp"
#include "Recorder.hpp"
#include "velko/platform/Clock.hpp"
#include "velko/platform/EndpointSecurity.hpp"
#include "velko/platform/Log.hpp"

namespace velko::endpoint {

class Scout final : private EndpointClient {
public:
    static constexpr std::size_t hashCacheEntries = 1024;

    // Nothing when the framework refuses the client or the subscription. The collaborators must
    // outlive the Scout.
    static std::unique_ptr<Scout> create(ProcessTracker& tracker, Recorder& recorder, Buffer& ring,
                                         ConsoleUserSource consoleUser,
                                         const platform::clock::Clock& clock = platform::clock::systemClock(),
                                         platform::es::EsApi& api = platform::es::processEsApi());
    ~Scout();
    Scout(const Scout&) = delete;
    Scout& operator=(const Scout&) = delete;

    using EndpointClient::client;

private:
    Scout(ProcessTracker& tracker, Recorder& recorder, Buffer& ring, ConsoleUserSource consoleUser,
          const platform::clock::Clock& clock, platform::es::EsApi& api);
    // One process image judged against the signature tables.
    struct Judged;
    static Judged judge(const platform::es::es_process_t& image, const std::vector<std::string>& args,
                        bool parentIsAgent);
    void handleMessageBody(const platform::es::es_message_t& message);
    void report(const platform::es::es_message_t& message, const Judged& agent, std::int32_t parentPid,
                std::vector<std::string> args);

    platform::log::Logger log_{"com.velko.security.extension", "scout"};
    ProcessTracker& tracker_;
    Recorder& recorder_;
    BinaryHashCache binaryHashCache_{hashCacheEntries};
    Buffer& ring_;
    ConsoleUserSource consoleUser_;
    const platform::clock::Clock& clock_;
    UserNameCache userNames_{clock_};
};

}  // namespace velko::endpoint
