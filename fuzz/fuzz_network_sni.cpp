// The server-name peek over arbitrary bytes: never reads outside the buffer, and a name it returns
// is always a valid host name that occurs in the input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "SNIParser.hpp"

using namespace velko::network;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Bytes bytes(data, size);
    for (std::size_t window : {std::size_t{4096}, size}) {
        PeekOutcome out = classifyPeek(bytes, window);
        if (out.kind == PeekOutcome::Kind::sni) {
            if (!SNIParser::isValidHostname(out.host)) std::abort();
            std::string all(reinterpret_cast<const char*>(data), size);
            if (all.find(out.host) == std::string::npos) std::abort();
        } else if (!out.host.empty()) {
            std::abort();
        }
    }
    (void)SNIParser::extractSNI(bytes);
    return 0;
}
