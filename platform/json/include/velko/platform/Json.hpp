#pragma once
// Reading JSON from outside the process: size and nesting are checked before the parser runs, so
// hostile input can neither exhaust memory nor overflow the stack. nlohmann keeps booleans apart
// from numbers (is_boolean / is_number) and exact integers apart from fractions
// (is_number_integer / is_number_float).
#include <cstddef>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace velko::platform::json {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

struct Limits {
    std::size_t maxBytes = 4 * 1024 * 1024;
    std::size_t maxDepth = 64;
};

// Nesting depth of arrays and objects, or nullopt when brackets do not balance. Strings and their
// escapes are skipped.
std::optional<std::size_t> nestingDepth(std::string_view text);

// Parses one JSON text (RFC 8259, UTF-8). Nothing when it is too large, too deep or malformed.
std::optional<Json> parse(std::string_view text, Limits limits = {});
std::optional<OrderedJson> parseOrdered(std::string_view text, Limits limits = {});

// Accessors that never throw: a value of another type yields nothing.
std::optional<std::string_view> stringAt(const Json& object, std::string_view key);
std::optional<bool> boolAt(const Json& object, std::string_view key);
// Exact integers only (no fractions, no booleans), within int64.
std::optional<std::int64_t> intAt(const Json& object, std::string_view key);

}  // namespace velko::platform::json
