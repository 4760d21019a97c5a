// The server-name peek over arbitrary bytes: never reads outside the buffer, a name it returns is
// always a valid host name that occurs in the input, and every answer is the one the first parser
// (kept in the tests' support as the reference) gives.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "SNIParser.hpp"
#include "support/ReferenceSNIParser.hpp"

using namespace velko::network;
namespace reference = velko::network::test::reference;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Bytes bytes(data, size);
    for (std::size_t window : {std::size_t{4096}, size}) {
        PeekOutcome out = classifyPeek(bytes, window);
        if (out != reference::classifyPeek(bytes, window)) std::abort();
        if (out.kind == PeekOutcome::Kind::sni) {
            if (!SNIParser::isValidHostname(out.host)) std::abort();
            std::string all(reinterpret_cast<const char*>(data), size);
            if (all.find(out.host) == std::string::npos) std::abort();
        } else if (!out.host.empty()) {
            std::abort();
        }
    }
    if (SNIParser::extractSNI(bytes) != reference::extractSNI(bytes)) std::abort();
    // The same bytes as a host name and as the body of a server_name extension.
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (SNIParser::isValidHostname(text) != reference::isValidHostname(text)) std::abort();
    if (size > 0 &&
        SNIParser::parseSNIExtension(data, 0, size, size) != reference::parseSNIExtension(data, 0, size, size)) {
        std::abort();
    }
    return 0;
}
