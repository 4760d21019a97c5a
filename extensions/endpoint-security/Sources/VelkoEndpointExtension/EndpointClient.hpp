#pragma once
// What every endpoint-security client of the extension shares: creating the framework's client
// through the API it was handed, the path from the framework's handler to its owner, the enable
// step before the subscription, answering an authorisation through the client that delivered it,
// and tearing down. A client (Scout, Recorder, Warden, ExecWarden) writes its handler and its
// enable step and nothing else of the lifecycle.
//
// The current client is published before the subscription, so a message delivered at once can be
// answered; a teardown unsubscribes, forgets and deletes, in that order, so an answer after it
// finds no client. Deleting waits for a running handler (unless called from it), which is why an
// owner closes its client first thing in its destructor, before its own members go.
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>

#include "velko/platform/EndpointSecurity.hpp"

namespace velko::endpoint {

class EndpointClient {
public:
    // Runs for each message on the framework's delivery thread. Returns false when its owner is
    // gone: an authorisation is then allowed at once rather than left waiting for its deadline.
    using Handler = std::function<bool(platform::es::es_client_t*, const platform::es::es_message_t&)>;
    // Mutes, inversion, selectors: whatever must hold before messages flow. False stops the start.
    using EnableStep = std::function<bool(platform::es::es_client_t*)>;

    struct StartResult {
        enum class Stage { started, newClient, enable, subscribe } stage = Stage::started;
        int code = 0;  // the framework's result at the stage that failed
        bool ok() const { return stage == Stage::started; }
    };

    explicit EndpointClient(platform::es::EsApi& api) : api_(api) {}
    ~EndpointClient() { close(); }
    EndpointClient(const EndpointClient&) = delete;
    EndpointClient& operator=(const EndpointClient&) = delete;

    // Creates the client, runs the enable step, publishes it and subscribes. On any failure the
    // new client is deleted and none is current. The previous client must have been closed.
    StartResult start(Handler handler, std::span<const platform::es::es_event_type_t> events,
                      const EnableStep& enable = {});
    // Unsubscribes, forgets and deletes the current client. False when there was none.
    bool close();

    bool hasClient() const;
    platform::es::es_client_t* client() const;

    // Answers through `from` only while it is the current client: false (nothing sent) after a
    // teardown or a re-arm. AUTH_OPEN takes a flags answer (all flags or none), every other
    // authorisation an allow or deny. `cache` (allows only) lets the kernel remember the answer
    // for the file; otherwise never cached. `result` gets the framework's answer.
    bool answer(platform::es::es_client_t* from, const platform::es::es_message_t& message, bool allow,
                platform::es::es_respond_result_t* result = nullptr, bool cache = false);
    // es_clear_cache through the current client, if any.
    void clearCache();

    // Allows an authorisation without a decision (no owner to decide); notifications are left.
    static void allowUndecided(platform::es::es_client_t* client, const platform::es::es_message_t& message);

    platform::es::EsApi& api() const { return api_; }

private:
    platform::es::EsApi& api_;
    mutable std::mutex lock_;
    platform::es::es_client_t* client_ = nullptr;  // behind lock_
};

}  // namespace velko::endpoint
