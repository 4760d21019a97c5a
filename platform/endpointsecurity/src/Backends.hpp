#pragma once
// How es_new_client finds its kernel.
#include <memory>
#include <optional>
#include <vector>

#include "Client.hpp"
#include "velko/platform/Clock.hpp"

namespace velko::platform::es {

// Process-wide counters: client ids and authorisation ids.
std::uint64_t nextClientId();
std::uint64_t nextAuthId();

// The process's in-process kernel, when one exists: its answer (a client or a refusal). nullopt
// when there is none.
std::optional<es_new_client_result_t> newClientInProcess(const es_handler_block_t& handler,
                                                         std::shared_ptr<es_client_t>& out);
// Whether the process's in-process kernel can deliver a type; nullopt when there is none.
std::optional<bool> inProcessCanDeliver(es_event_type_t type);
// EsApi::stopUnheldExecs of the process's in-process kernel; nullopt when none exists.
std::optional<bool> inProcessStopUnheldExecs(bool armed, const std::vector<std::int32_t>& watched);
// The process's mach time (mach_absolute_time, mach_timebase_info): the system's monotonic raw
// clock, or, while the process's kernel has a mach clock of its own, that clock and time base
// (nullptr: the system's again).
void setProcessMachClock(const clock::Clock* clock, mach_timebase_info_data_t timebase);

// The external kernel channel at `path`.
es_new_client_result_t newClientOverChannel(const std::string& path, const es_handler_block_t& handler,
                                            std::shared_ptr<es_client_t>& out);
// Hands a kernel's answer to the caller of es_new_client: a created client is owned by the
// registry until es_delete_client.
es_new_client_result_t registerNewClient(es_new_client_result_t result, std::shared_ptr<es_client_t> created,
                                         es_client_t** client);

}  // namespace velko::platform::es
