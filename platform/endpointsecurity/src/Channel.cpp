// The external kernel channel (client side).
#include "Backends.hpp"

namespace velko::platform::es {

es_new_client_result_t newClientOverChannel(const es_handler_block_t&, std::shared_ptr<es_client_t>&) {
    return ES_NEW_CLIENT_RESULT_ERR_NOT_PERMITTED;
}

}  // namespace velko::platform::es
