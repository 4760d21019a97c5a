// The endpoint-security calls, mach time and the process's own audit token.
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <unordered_map>

#include "Backends.hpp"
#include "velko/platform/Clock.hpp"
#include "velko/platform/EndpointSecurity.hpp"
#include "velko/platform/EsSimulation.hpp"
#include "velko/platform/Proc.hpp"

namespace velko::platform::es {
namespace {

// Owns every client between es_new_client and es_delete_client.
struct Registry {
    std::mutex mu;
    std::unordered_map<es_client_t*, std::shared_ptr<es_client_t>> clients;
};
Registry& registry() {
    static Registry* r = new Registry;  // never destroyed: clients may outlive static teardown
    return *r;
}

EventSet eventSet(const es_event_type_t* events, std::size_t count, bool& ok) {
    EventSet set;
    ok = events != nullptr && count > 0;
    for (std::size_t i = 0; ok && i < count; ++i) {
        if (events[i] >= ES_EVENT_TYPE_LAST) {
            ok = false;
        } else {
            set.set(events[i]);
        }
    }
    return set;
}

std::atomic<const clock::Clock*> gMachClock{nullptr};
std::atomic<std::uint64_t> gTimebase{(1ull << 32) | 1ull};  // numer << 32 | denom

std::mutex gChannelMu;
std::string gChannelPath = kDefaultKernelChannelPath;

}  // namespace

es_new_client_result_t registerNewClient(es_new_client_result_t result, std::shared_ptr<es_client_t> created,
                                         es_client_t** client) {
    if (result != ES_NEW_CLIENT_RESULT_SUCCESS) return result;
    if (!created) return ES_NEW_CLIENT_RESULT_ERR_INTERNAL;
    {
        auto& r = registry();
        std::lock_guard lock(r.mu);
        r.clients.emplace(created.get(), created);
    }
    *client = created.get();
    return ES_NEW_CLIENT_RESULT_SUCCESS;
}

es_new_client_result_t es_new_client(es_client_t** client, es_handler_block_t handler) {
    if (client == nullptr || !handler) return ES_NEW_CLIENT_RESULT_ERR_INVALID_ARGUMENT;
    *client = nullptr;
    std::shared_ptr<es_client_t> created;
    es_new_client_result_t result;
    if (auto inProcess = newClientInProcess(handler, created)) {
        result = *inProcess;
    } else {
        result = newClientOverChannel(kernelChannelPath(), handler, created);
    }
    return registerNewClient(result, std::move(created), client);
}

namespace {

class ProcessEsApi final : public EsApi {
public:
    es_new_client_result_t newClient(es_client_t** client, es_handler_block_t handler) override {
        return es_new_client(client, std::move(handler));
    }
    bool canDeliver(es_event_type_t type) const override {
        return inProcessCanDeliver(type).value_or(type < ES_EVENT_TYPE_LAST);
    }
    bool stopUnheldExecs(bool armed, const std::vector<std::int32_t>& watched) override {
        return inProcessStopUnheldExecs(armed, watched).value_or(false);
    }
};

}  // namespace

EsApi& processEsApi() {
    static ProcessEsApi* api = new ProcessEsApi;  // never destroyed, like the registry
    return *api;
}

es_new_client_result_t KernelChannelApi::newClient(es_client_t** client, es_handler_block_t handler) {
    if (client == nullptr || !handler) return ES_NEW_CLIENT_RESULT_ERR_INVALID_ARGUMENT;
    *client = nullptr;
    std::shared_ptr<es_client_t> created;
    const es_new_client_result_t result = newClientOverChannel(path_, handler, created);
    return registerNewClient(result, std::move(created), client);
}

es_return_t es_delete_client(es_client_t* client) {
    std::shared_ptr<es_client_t> owned;
    {
        auto& r = registry();
        std::lock_guard lock(r.mu);
        auto it = r.clients.find(client);
        if (it == r.clients.end()) return ES_RETURN_ERROR;
        owned = std::move(it->second);
        r.clients.erase(it);
    }
    owned->deleteClient();
    return ES_RETURN_SUCCESS;
}

es_return_t es_subscribe(es_client_t* client, const es_event_type_t* events, std::uint32_t count) {
    return client ? client->subscribe(events, count) : ES_RETURN_ERROR;
}

es_return_t es_unsubscribe_all(es_client_t* client) { return client ? client->unsubscribeAll() : ES_RETURN_ERROR; }

std::uint32_t es_exec_arg_count(const es_event_exec_t* event) {
    return event && event->args ? event->arg_count : 0;
}

es_string_token_t es_exec_arg(const es_event_exec_t* event, std::uint32_t index) {
    if (event == nullptr || event->args == nullptr || index >= event->arg_count) return {};
    return event->args[index];
}

es_return_t es_mute_process(es_client_t* client, const audit_token_t* token) {
    if (client == nullptr || token == nullptr) return ES_RETURN_ERROR;
    EventSet all;
    all.set();
    return client->muteProcess(*token, all);
}

es_return_t es_mute_process_events(es_client_t* client, const audit_token_t* token, const es_event_type_t* events,
                                   std::size_t count) {
    bool ok = false;
    EventSet set = eventSet(events, count, ok);
    if (client == nullptr || token == nullptr || !ok) return ES_RETURN_ERROR;
    return client->muteProcess(*token, set);
}

es_return_t es_unmute_process(es_client_t* client, const audit_token_t* token) {
    if (client == nullptr || token == nullptr) return ES_RETURN_ERROR;
    return client->unmuteProcess(*token);
}

es_return_t es_mute_path_events(es_client_t* client, const char* path, es_mute_path_type_t type,
                                const es_event_type_t* events, std::size_t count) {
    return client ? client->mutePath(path, type, events, count, true) : ES_RETURN_ERROR;
}

es_return_t es_unmute_path_events(es_client_t* client, const char* path, es_mute_path_type_t type,
                                  const es_event_type_t* events, std::size_t count) {
    return client ? client->mutePath(path, type, events, count, false) : ES_RETURN_ERROR;
}

es_return_t es_unmute_all_paths(es_client_t* client) { return client ? client->unmuteAllPaths(false) : ES_RETURN_ERROR; }

es_return_t es_unmute_all_target_paths(es_client_t* client) {
    return client ? client->unmuteAllPaths(true) : ES_RETURN_ERROR;
}

es_return_t es_invert_muting(es_client_t* client, es_mute_inversion_type_t type) {
    return client ? client->invert(type) : ES_RETURN_ERROR;
}

es_mute_inverted_return_t es_muting_inverted(es_client_t* client, es_mute_inversion_type_t type) {
    return client ? client->inverted(type) : ES_MUTE_INVERTED_ERROR;
}

es_return_t es_muted_paths_events(es_client_t* client, es_muted_paths_t** out) {
    return client ? client->readMutedPaths(out) : ES_RETURN_ERROR;
}

es_respond_result_t es_respond_auth_result(es_client_t* client, const es_message_t* message, es_auth_result_t result,
                                           bool cache) {
    if (client == nullptr) return ES_RESPOND_RESULT_ERR_INVALID_ARGUMENT;
    return client->respond(message, false, result, 0, cache);
}

es_respond_result_t es_respond_flags_result(es_client_t* client, const es_message_t* message,
                                            std::uint32_t authorized_flags, bool cache) {
    if (client == nullptr) return ES_RESPOND_RESULT_ERR_INVALID_ARGUMENT;
    return client->respond(message, true, ES_AUTH_RESULT_ALLOW, authorized_flags, cache);
}

es_clear_cache_result_t es_clear_cache(es_client_t* client) {
    if (client == nullptr) return ES_CLEAR_CACHE_RESULT_ERR_INTERNAL;
    return client->clearCache();
}

// ---------------------------------------------------------------------------------------------

std::uint64_t mach_absolute_time() {
    const clock::Clock* c = gMachClock.load(std::memory_order_acquire);
    const std::uint64_t nanos = (c ? *c : clock::systemClock()).monotonicRawNanos();
    return nanosToMachTicks(nanos);
}

int mach_timebase_info(mach_timebase_info_data_t* info) {
    if (info == nullptr) return 4;  // an invalid-argument code, as the kernel would answer
    const std::uint64_t tb = gTimebase.load(std::memory_order_acquire);
    info->numer = static_cast<std::uint32_t>(tb >> 32);
    info->denom = static_cast<std::uint32_t>(tb);
    return 0;
}

std::uint64_t machTicksToNanos(std::uint64_t ticks) {
    mach_timebase_info_data_t tb;
    mach_timebase_info(&tb);
    return static_cast<std::uint64_t>(static_cast<unsigned __int128>(ticks) * tb.numer / tb.denom);
}

std::uint64_t nanosToMachTicks(std::uint64_t nanos) {
    mach_timebase_info_data_t tb;
    mach_timebase_info(&tb);
    return static_cast<std::uint64_t>(static_cast<unsigned __int128>(nanos) * tb.denom / tb.numer);
}

void setProcessMachClock(const clock::Clock* clock, mach_timebase_info_data_t timebase) {
    if (clock == nullptr || timebase.numer == 0 || timebase.denom == 0) timebase = {1, 1};
    gTimebase.store((static_cast<std::uint64_t>(timebase.numer) << 32) | timebase.denom, std::memory_order_release);
    gMachClock.store(clock, std::memory_order_release);
}

bool taskAuditToken(audit_token_t* out) {
    if (out == nullptr) return false;
    const pid_t pid = ::getpid();
    auto version = proc::pidVersion(pid);
    *out = makeAuditToken(pid, version.value_or(0), ::geteuid(), ::getegid(),
                          static_cast<std::uint32_t>(::getsid(0)));
    out->val[0] = ::getuid();
    out->val[3] = ::getuid();
    out->val[4] = ::getgid();
    return version.has_value();
}

std::string kernelChannelPath() {
    std::lock_guard lock(gChannelMu);
    return gChannelPath;
}

void setKernelChannelPath(std::string path) {
    std::lock_guard lock(gChannelMu);
    gChannelPath = std::move(path);
}

}  // namespace velko::platform::es
