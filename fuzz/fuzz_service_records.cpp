// The privileged service's checks of a caller's configuration record over arbitrary text: a
// record it accepts is one it accepts again from its own stored form, unchanged, with no text
// longer than 256 bytes or holding a control character, and a proxy's status is never the caller's.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "Handler.hpp"

using namespace velko::systemservice;
namespace neconfig = velko::platform::neconfig;

namespace {
void checkText(const std::string& s) {
    if (s.size() > 256) std::abort();
    for (unsigned char c : s) {
        if (c < 0x20 || c == 0x7f) std::abort();
    }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    auto proxy = validProxy(text);
    if (auto* r = std::get_if<neconfig::ProxyRecord>(&proxy)) {
        if (r->status != neconfig::VPNStatus::disconnected || !r->protocol) std::abort();
        checkText(r->localizedDescription);
        checkText(r->protocol->serverAddress);
        auto again = validProxy(neconfig::toJson(*r).dump());
        auto* same = std::get_if<neconfig::ProxyRecord>(&again);
        if (!same || !(*same == *r)) std::abort();
    }
    auto filter = validFilter(text);
    if (auto* r = std::get_if<neconfig::FilterRecord>(&filter)) {
        if (!r->provider) std::abort();
        checkText(r->localizedDescription);
        checkText(r->provider->organization);
        auto again = validFilter(neconfig::toJson(*r).dump());
        auto* same = std::get_if<neconfig::FilterRecord>(&again);
        if (!same || !(*same == *r)) std::abort();
    }
    return 0;
}
