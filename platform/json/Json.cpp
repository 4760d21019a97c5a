#include "velko/platform/Json.hpp"

namespace velko::platform::json {

std::optional<std::size_t> nestingDepth(std::string_view text) {
    std::size_t depth = 0, deepest = 0;
    bool inString = false, escaped = false;
    for (char c : text) {
        if (inString) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                inString = false;
            continue;
        }
        switch (c) {
            case '"': inString = true; break;
            case '[':
            case '{':
                if (++depth > deepest) deepest = depth;
                break;
            case ']':
            case '}':
                if (depth == 0) return std::nullopt;
                --depth;
                break;
            default: break;
        }
    }
    if (depth != 0 || inString) return std::nullopt;
    return deepest;
}

namespace {
template <typename J>
std::optional<J> parseWith(std::string_view text, Limits limits) {
    if (text.size() > limits.maxBytes) return std::nullopt;
    auto depth = nestingDepth(text);
    if (!depth || *depth > limits.maxDepth) return std::nullopt;
    J value = J::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
    if (value.is_discarded()) return std::nullopt;
    return value;
}
}  // namespace

std::optional<Json> parse(std::string_view text, Limits limits) { return parseWith<Json>(text, limits); }
std::optional<OrderedJson> parseOrdered(std::string_view text, Limits limits) {
    return parseWith<OrderedJson>(text, limits);
}

std::optional<std::string_view> stringAt(const Json& object, std::string_view key) {
    if (!object.is_object()) return std::nullopt;
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return std::string_view(it->get_ref<const std::string&>());
}

std::optional<bool> boolAt(const Json& object, std::string_view key) {
    if (!object.is_object()) return std::nullopt;
    auto it = object.find(key);
    if (it == object.end() || !it->is_boolean()) return std::nullopt;
    return it->get<bool>();
}

std::optional<std::int64_t> intAt(const Json& object, std::string_view key) {
    if (!object.is_object()) return std::nullopt;
    auto it = object.find(key);
    if (it == object.end()) return std::nullopt;
    if (it->is_number_unsigned()) {
        auto u = it->get<std::uint64_t>();
        if (u <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(u);
        return std::nullopt;
    }
    if (it->is_number_integer()) return it->get<std::int64_t>();
    return std::nullopt;
}

}  // namespace velko::platform::json
