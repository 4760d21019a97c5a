#pragma once
// How the approval side reads and writes its JSON.
//
// Reading: frames from the daemon are parsed with size and depth limits first. A record is then
// read member by member through a WireObject: an absent member and a null one are both "absent",
// an unknown member is ignored, and a member of the wrong JSON type (anywhere inside the record,
// also one element of a list) spoils the whole record. The first problem is kept as a short
// description; readers check failed() once after reading every member.
//
// Writing: compact JSON with object keys in ascending byte order, "/" unescaped, absent members
// left out and bytes as padded standard base64 (nlohmann's json keeps its keys in a std::map,
// whose order is the byte order of the keys).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velko/platform/Json.hpp"

namespace velko::agent::approvaljson {

using Json = platform::json::Json;
using Bytes = std::vector<std::uint8_t>;

// Frame bodies are at most 262,144 bytes; nothing the daemon sends nests deeply.
inline constexpr platform::json::Limits kFrameLimits{262'144, 64};

// The document of one frame body, or nothing when the body is too large or not JSON. A
// top-level member of an object that nests deeper than the limit is kept as a marker of no JSON
// type (isTooDeep): a reader that expects a type finds the wrong one, and a reader of any value
// takes it as unreadable. The rest of the frame is read as usual, and no nesting within the size
// limit can exhaust the stack.
std::optional<Json> parseFrame(std::string_view body);
bool isTooDeep(const Json& value);

// Compact JSON text of a value, keys sorted; text that is not UTF-8 is written as U+FFFD.
std::string writeCompact(const Json& value);
// Indented JSON text (two spaces, one member or element per line), keys sorted.
std::string writePretty(const Json& value);

class WireObject {
public:
    // `record` names the record in failure descriptions. A value that is not an object fails
    // the record at once.
    WireObject(const Json& value, std::string record);

    std::optional<std::string> text(std::string_view key);
    std::optional<bool> flag(std::string_view key);
    // Exact integers within signed 64 bits; a fraction, an exponent or a boolean is the wrong type.
    std::optional<std::int64_t> integer(std::string_view key);
    // Any JSON number.
    std::optional<double> number(std::string_view key);
    std::optional<std::vector<std::string>> texts(std::string_view key);
    std::optional<std::vector<std::int64_t>> integers(std::string_view key);
    // Standard base64 with padding; other text fails the record.
    std::optional<Bytes> base64(std::string_view key);
    // A nested object or list (nullptr when absent); another type fails the record.
    const Json* object(std::string_view key);
    const Json* array(std::string_view key);
    // The raw member, whatever its type (nullptr when absent or null).
    const Json* any(std::string_view key) const;

    // Marks a required member that came out absent.
    template <typename T>
    void require(std::string_view key, const std::optional<T>& value) {
        if (!value) fail("key \"" + std::string(key) + "\" is missing");
    }

    bool failed() const { return failure_.has_value(); }
    // "<record>: <what was wrong>" for the first problem found.
    const std::optional<std::string>& failure() const { return failure_; }
    void fail(const std::string& what);

private:
    void wrongType(std::string_view key, const char* expected);

    const Json* value_ = nullptr;
    std::string record_;
    std::optional<std::string> failure_;
};

}  // namespace velko::agent::approvaljson
