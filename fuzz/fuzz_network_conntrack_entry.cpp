// The redirect's reader of the kernel's conntrack list over arbitrary attributes (the first byte
// picks the family): never reads outside the buffer, and gives the same answer, of the family it
// was given, every time. The seeds are real entries the kernel listed for a labelled redirect (one
// reset, one established).
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "RedirectConntrack.hpp"

namespace lx = velko::platform::ne::linuxnet;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const int family = (data[0] & 1) ? AF_INET6 : AF_INET;
    // A copy of exactly the attributes' size: reading past it is seen by the address sanitizer.
    const std::vector<std::uint8_t> attributes(data + 1, data + size);
    const auto entry = lx::redirectedEntry(family, attributes.data(), attributes.size(), 443);
    if (entry && entry->family != family) std::abort();
    const auto again = lx::redirectedEntry(family, attributes.data(), attributes.size(), 443);
    if (entry.has_value() != again.has_value()) std::abort();
    if (entry && (entry->listenerPort != again->listenerPort || entry->tcpState != again->tcpState)) std::abort();
    return 0;
}
