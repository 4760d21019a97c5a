// Host normalisation and classification over arbitrary text: a normalised host is either empty or
// free of the characters that make a host unacceptable, and only a host with a non-empty normal
// form classifies.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "LLMHosts.hpp"

using namespace velko::network;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    std::string h = LLMHosts::normalizeHost(text);
    if (!h.empty()) {
        if (h.find_first_of("/\\@ \t\r\n:") != std::string::npos) std::abort();
        if (h.find("..") != std::string::npos || h.front() == '.' || h.front() == '-') std::abort();
        for (char c : h) {
            if (c >= 'A' && c <= 'Z') std::abort();
        }
    }
    auto a = LLMHosts::classify(text);
    if (a && h.empty()) std::abort();
    (void)isLoopbackAddress(text);
    return 0;
}
