// Process events from the kernel's process connector (netlink), with the facts read from /proc.
#include "ProcessEvents.hpp"

namespace velko::platform::es::linuxkernel {

std::unique_ptr<ProcessSource> openConnectorProcessSource(std::string& why) {
    why = "not built yet";
    return nullptr;
}

}  // namespace velko::platform::es::linuxkernel
