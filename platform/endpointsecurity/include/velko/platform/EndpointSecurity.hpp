#pragma once
// The endpoint-security client calls our code makes, over a simulated kernel.
//
// Where the messages come from:
//   - a SimKernel object alive in this process (unit and scenario tests, see EsSimulation.hpp),
//   - otherwise the external kernel channel, a Unix socket at kernelChannelPath() served by a
//     separate process that plays the kernel (tools/sim-kernel). When nobody serves it,
//     es_new_client is refused with ES_NEW_CLIENT_RESULT_ERR_NOT_PERMITTED, as the framework
//     refuses an extension that is not allowed to run.
//
// Semantics kept from the framework:
//   - each client's messages are delivered one at a time, in order, on the client's own thread;
//   - a message and everything it points to is valid only while the handler runs;
//   - an authorisation must be answered during the handler, before the message's deadline (mach
//     absolute time); an unanswered or late one is allowed by the kernel. AUTH_OPEN takes only a
//     flags answer, every other authorisation only an auth answer; a second answer, a late answer
//     or the wrong kind of answer is an error;
//   - caching: the simulations never cache, whatever `cache` says. The real kernel's backend
//     (EsLinux.hpp) may remember an allowed open answered with `cache` set, for that file, until
//     es_clear_cache or a change that could make the answer differ (see the backend's header):
//     a client sets `cache` only for an open that it would allow for any process, in any mode;
//   - muting (process, executable path, target path, each invertible) drops a message before
//     delivery; see es_mute_path_events for which paths are an event's targets.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "velko/platform/EndpointSecurityTypes.hpp"

namespace velko::platform::es {

struct es_client_t;  // opaque

using es_handler_block_t = std::function<void(es_client_t*, const es_message_t*)>;

// Creates a client whose messages go to `handler`. Nothing is delivered before es_subscribe.
es_new_client_result_t es_new_client(es_client_t** client, es_handler_block_t handler);
// Stops delivery (waits for a running handler unless called from it) and frees the client.
es_return_t es_delete_client(es_client_t* client);

// Adds event types to the subscription. Unknown numbers, a type the client's kernel cannot
// deliver (EsApi::canDeliver) or an empty list are errors.
es_return_t es_subscribe(es_client_t* client, const es_event_type_t* events, std::uint32_t count);
es_return_t es_unsubscribe_all(es_client_t* client);

// The exec event's arguments, argument 0 included. An index out of range gives an empty token.
std::uint32_t es_exec_arg_count(const es_event_exec_t* event);
es_string_token_t es_exec_arg(const es_event_exec_t* event, std::uint32_t index);

// Mutes every event (or the given ones) of the process with this audit token (pid and pid
// version compared).
es_return_t es_mute_process(es_client_t* client, const audit_token_t* token);
es_return_t es_mute_process_events(es_client_t* client, const audit_token_t* token, const es_event_type_t* events,
                                   std::size_t count);
es_return_t es_unmute_process(es_client_t* client, const audit_token_t* token);

// Path mutes. PREFIX and LITERAL compare the acting process's executable path; TARGET_PREFIX
// and TARGET_LITERAL compare the event's target paths:
//   exec: the new image's executable, and the script when there is one
//   open, write, close, truncate, unlink: the file
//   create: an existing file; or the directory and the new path (directory + "/" + name)
//   rename: the source and the destination (existing file, or directory + "/" + name)
//   link, clone: the source and target directory + "/" + name
//   copyfile: the source and the target file (or target directory + "/" + name)
//   fork, exit: none, so target mutes never drop them
// An event is muted by target paths only when every one of its targets is muted. With
// target-path muting inverted, a target counts as muted when it does NOT match, so an event is
// delivered when any of its targets matches.
// Muting adds events to an entry; unmuting removes them (unmuting what is not muted succeeds).
es_return_t es_mute_path_events(es_client_t* client, const char* path, es_mute_path_type_t type,
                                const es_event_type_t* events, std::size_t count);
es_return_t es_unmute_path_events(es_client_t* client, const char* path, es_mute_path_type_t type,
                                  const es_event_type_t* events, std::size_t count);
// Removes all PREFIX and LITERAL mutes / all TARGET_PREFIX and TARGET_LITERAL mutes.
es_return_t es_unmute_all_paths(es_client_t* client);
es_return_t es_unmute_all_target_paths(es_client_t* client);

// Toggles inversion of one kind of muting: muted then means "only these are delivered".
es_return_t es_invert_muting(es_client_t* client, es_mute_inversion_type_t type);
es_mute_inverted_return_t es_muting_inverted(es_client_t* client, es_mute_inversion_type_t type);

// Reads back every path mute of the client, in the order they were first made. Release the
// result with es_release_muted_paths.
es_return_t es_muted_paths_events(es_client_t* client, es_muted_paths_t** out);
void es_release_muted_paths(es_muted_paths_t* paths);

es_respond_result_t es_respond_auth_result(es_client_t* client, const es_message_t* message, es_auth_result_t result,
                                           bool cache);
// Open authorisations only: the allowed open flags (0 denies, 0xFFFFFFFF allows everything).
es_respond_result_t es_respond_flags_result(es_client_t* client, const es_message_t* message,
                                            std::uint32_t authorized_flags, bool cache);
// Forgets every cached answer of the client's kernel, for every client (as the framework does).
// A client calls it whenever what it would answer may have changed (a new policy, arming or
// disarming). The simulations cache nothing and only count the calls (ClientSnapshot).
es_clear_cache_result_t es_clear_cache(es_client_t* client);

// The deadline of every authorisation that the real kernel's backend delivers: this long after
// the backend read the kernel's event (the kernel itself would wait for ever). When no answer
// came by then, the backend allows the operation itself, whatever the client's threads do, and a
// later answer is late (ES_RESPOND_RESULT_NOT_FOUND). Well above the guards' own budgets (a
// decision of more than 1 ms is slow; under 200 ms left they only allow).
inline constexpr std::uint64_t kAuthorisationDeadlineNanos = 5'000'000'000ull;

// Mach absolute time: raw monotonic nanoseconds scaled by the time base (ticks = ns * denom / numer).
std::uint64_t mach_absolute_time();
// Always succeeds (returns 0).
int mach_timebase_info(mach_timebase_info_data_t* info);
// Conversions with the current time base.
std::uint64_t machTicksToNanos(std::uint64_t ticks);
std::uint64_t nanosToMachTicks(std::uint64_t nanos);

// This process's own audit token (pid, pid version from the start time, effective ids), as the
// kernel puts it into messages about this process. Returns false when /proc cannot be read; the
// token then still carries the pid and ids, with pid version 0.
bool taskAuditToken(audit_token_t* out);

// Where the external kernel channel is reached; tests point it elsewhere.
inline constexpr const char* kDefaultKernelChannelPath = "/run/velko-sim/es.sock";
std::string kernelChannelPath();
void setKernelChannelPath(std::string path);

// The framework as a client reaches it, handed to each client so that a test can give it a kernel
// of its own (two simulated kernels side by side). Only creating a client depends on the kernel:
// every other call goes through the client handle, to the kernel that made it, and
// es_delete_client frees a client of any kernel.
class EsApi {
public:
    virtual ~EsApi() = default;
    // es_new_client against this kernel.
    virtual es_new_client_result_t newClient(es_client_t** client, es_handler_block_t handler) = 0;
    // Whether this kernel can deliver messages of a type at all. es_subscribe to a type it cannot
    // deliver fails (nothing is subscribed), rather than succeeding with nothing ever delivered:
    // a client asks first and subscribes to what it can have. The simulations deliver every type.
    virtual bool canDeliver(es_event_type_t type) const { return type < ES_EVENT_TYPE_LAST; }
    // What this kernel lost, by counter name, for the heartbeat's event_counts (the real kernel's
    // "kernel_events_lost"); nothing for the simulations, which lose nothing.
    virtual std::vector<std::pair<std::string, std::uint64_t>> lossCounts() const { return {}; }
    // Execs this kernel cannot hold for an AUTH_EXEC (the real kernel's backend: an image on a
    // filesystem no permission mark reaches, see EsLinux.hpp). While `armed`, such an exec by a
    // watched process is stopped before the new image runs, and its exec notification says so
    // (es_event_exec_t::stopped). `watched` adds processes to those watched, each with its live
    // descendants and every process they start from then on, until each ends. False when this
    // kernel cannot stop such execs; the simulations hold every exec and have none to stop.
    virtual bool stopUnheldExecs(bool /*armed*/, const std::vector<std::int32_t>& /*watched*/) { return false; }
    // Mach absolute time as this kernel keeps it (its messages' times and deadlines are in it), and
    // its time base: the process's own (mach_absolute_time, mach_timebase_info) unless the kernel
    // keeps a clock of its own.
    virtual std::uint64_t machAbsoluteTime() const { return mach_absolute_time(); }
    virtual mach_timebase_info_data_t machTimebase() const {
        mach_timebase_info_data_t timebase{};
        mach_timebase_info(&timebase);
        return timebase;
    }
};

// The process's own choice, as es_new_client makes it: the process's in-process kernel when one
// exists, otherwise the external kernel channel at kernelChannelPath().
EsApi& processEsApi();

// The external kernel channel at one path.
class KernelChannelApi final : public EsApi {
public:
    explicit KernelChannelApi(std::string path) : path_(std::move(path)) {}
    es_new_client_result_t newClient(es_client_t** client, es_handler_block_t handler) override;
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

}  // namespace velko::platform::es
