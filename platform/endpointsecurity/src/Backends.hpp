#pragma once
// How es_new_client finds its kernel.
#include <memory>
#include <optional>

#include "Client.hpp"

namespace velko::platform::es {

// Process-wide counters: client ids and authorisation ids.
std::uint64_t nextClientId();
std::uint64_t nextAuthId();

// The in-process kernel, when one exists: its answer (a client or a refusal). nullopt when there
// is no in-process kernel.
std::optional<es_new_client_result_t> newClientInProcess(const es_handler_block_t& handler,
                                                         std::shared_ptr<es_client_t>& out);
// The external kernel channel.
es_new_client_result_t newClientOverChannel(const es_handler_block_t& handler, std::shared_ptr<es_client_t>& out);

}  // namespace velko::platform::es
