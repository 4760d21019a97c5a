// UTF-8 repair and the JSON string writer of the event records: for any bytes, the literal must
// be valid UTF-8 (checked with ICU) and valid JSON (parsed with nlohmann) that reads back as the
// repaired text, every "/" must be escaped, repairing must be idempotent and must leave valid
// UTF-8 untouched. A whole record holding the bytes must parse as well.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <unicode/ustring.h>

#include <velko/platform/Json.hpp>

#include "EventSerializer.hpp"

namespace {

bool validUtf8(std::string_view s) {
    UErrorCode status = U_ZERO_ERROR;
    int32_t needed = 0;
    u_strFromUTF8(nullptr, 0, &needed, s.data(), static_cast<int32_t>(s.size()), &status);
    return status == U_ZERO_ERROR || status == U_BUFFER_OVERFLOW_ERROR || status == U_STRING_NOT_TERMINATED_WARNING;
}

void require(bool ok) {
    if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Nothing in the repair or the escaping depends on the length beyond a few sequences, and every
    // byte is scanned a dozen times below (five copies in the record, parsed back): a kilobyte is
    // plenty, and four times as many inputs get tried.
    size = std::min<std::size_t>(size, 1024);
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::string repaired = velko::endpoint::utf8Repaired(input);
    require(validUtf8(repaired));
    require(velko::endpoint::utf8Repaired(repaired) == repaired);
    if (validUtf8(input)) require(repaired == input);

    std::string literal;
    velko::endpoint::appendJSONString(literal, input);
    require(validUtf8(literal));
    for (std::size_t i = 0; i < literal.size(); ++i) {
        if (literal[i] == '/') require(i > 0 && literal[i - 1] == '\\');
        require(static_cast<unsigned char>(literal[i]) >= 0x20);  // no raw control characters
    }
    const auto parsed = velko::platform::json::parse(literal, {.maxBytes = 1 << 24, .maxDepth = 4});
    require(parsed.has_value() && parsed->is_string());
    require(parsed->get<std::string>() == repaired);

    velko::endpoint::ESEventPayload record;
    record.type = "open";
    record.process.path = std::string(input);
    record.process.args = {std::string(input), repaired};
    record.event.file = velko::endpoint::FileDetailPayload{std::string(input), false, std::string(input), 0};
    const auto bytes = velko::endpoint::EventEncoder::encoder().encode(record);
    require(bytes.has_value() && validUtf8(*bytes));
    const auto whole = velko::platform::json::parse(*bytes, {.maxBytes = 1 << 24, .maxDepth = 8});
    require(whole.has_value() && whole->is_object());
    require((*whole)["process"]["args"][1].get<std::string>() == repaired);
    return 0;
}
