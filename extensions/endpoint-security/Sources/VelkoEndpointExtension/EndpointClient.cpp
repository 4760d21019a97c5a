#include "EndpointClient.hpp"

#include <utility>

namespace velko::endpoint {

namespace es = platform::es;

namespace {
constexpr std::uint32_t kAllOpenFlags = 0xFFFFFFFFu;
}

EndpointClient::StartResult EndpointClient::start(Handler handler, std::span<const es::es_event_type_t> events,
                                                  const EnableStep& enable) {
    es::es_client_t* created = nullptr;
    const es::es_new_client_result_t made =
        api_.newClient(&created, [handler = std::move(handler)](es::es_client_t* c, const es::es_message_t* message) {
            if (message == nullptr) return;
            if (!handler(c, *message)) allowUndecided(c, *message);
        });
    if (made != es::ES_NEW_CLIENT_RESULT_SUCCESS || created == nullptr) {
        if (created) es::es_delete_client(created);
        return {StartResult::Stage::newClient, static_cast<int>(made)};
    }
    if (enable && !enable(created)) {
        es::es_delete_client(created);
        return {StartResult::Stage::enable, 0};
    }
    {
        std::lock_guard lock(lock_);
        client_ = created;
    }
    const es::es_return_t subscribed = es::es_subscribe(created, events.data(), static_cast<std::uint32_t>(events.size()));
    if (subscribed != es::ES_RETURN_SUCCESS) {
        {
            std::lock_guard lock(lock_);
            client_ = nullptr;
        }
        es::es_delete_client(created);
        return {StartResult::Stage::subscribe, static_cast<int>(subscribed)};
    }
    return {};
}

bool EndpointClient::close() {
    es::es_client_t* current = nullptr;
    {
        std::lock_guard lock(lock_);
        current = client_;
    }
    if (current == nullptr) return false;
    es::es_unsubscribe_all(current);
    {
        std::lock_guard lock(lock_);
        client_ = nullptr;
    }
    es::es_delete_client(current);
    return true;
}

bool EndpointClient::hasClient() const {
    std::lock_guard lock(lock_);
    return client_ != nullptr;
}

es::es_client_t* EndpointClient::client() const {
    std::lock_guard lock(lock_);
    return client_;
}

bool EndpointClient::answer(es::es_client_t* from, const es::es_message_t& m, bool allow,
                            es::es_respond_result_t* result, bool cache) {
    std::lock_guard lock(lock_);
    if (client_ == nullptr || client_ != from) return false;
    cache = cache && allow;
    const es::es_respond_result_t r =
        m.event_type == es::ES_EVENT_TYPE_AUTH_OPEN
            ? es::es_respond_flags_result(from, &m, allow ? kAllOpenFlags : 0u, cache)
            : es::es_respond_auth_result(from, &m, allow ? es::ES_AUTH_RESULT_ALLOW : es::ES_AUTH_RESULT_DENY, cache);
    if (result) *result = r;
    return true;
}

void EndpointClient::clearCache() {
    // Under the lock: a teardown forgets the client under it before deleting it.
    std::lock_guard lock(lock_);
    if (client_ != nullptr) es::es_clear_cache(client_);
}

void EndpointClient::allowUndecided(es::es_client_t* client, const es::es_message_t& m) {
    if (m.action_type != es::ES_ACTION_TYPE_AUTH) return;
    if (m.event_type == es::ES_EVENT_TYPE_AUTH_OPEN) es::es_respond_flags_result(client, &m, kAllOpenFlags, false);
    else es::es_respond_auth_result(client, &m, es::ES_AUTH_RESULT_ALLOW, false);
}

}  // namespace velko::endpoint
