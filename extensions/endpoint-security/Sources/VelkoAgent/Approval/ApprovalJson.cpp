#include "Approval/ApprovalJson.hpp"

#include "velko/platform/Crypto.hpp"

namespace velko::agent::approvaljson {

std::optional<Json> parseFrame(std::string_view body) { return platform::json::parse(body, kFrameLimits); }

std::string writeCompact(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

std::string writePretty(const Json& value) { return value.dump(2, ' ', false, Json::error_handler_t::replace); }

WireObject::WireObject(const Json& value, std::string record) : value_(&value), record_(std::move(record)) {
    if (!value.is_object()) fail("not an object");
}

void WireObject::fail(const std::string& what) {
    if (!failure_) failure_ = record_ + ": " + what;
}

void WireObject::wrongType(std::string_view key, const char* expected) {
    fail("key \"" + std::string(key) + "\" is not " + expected);
}

const Json* WireObject::any(std::string_view key) const {
    if (!value_->is_object()) return nullptr;
    auto it = value_->find(key);
    if (it == value_->end() || it->is_null()) return nullptr;
    return &*it;
}

namespace {
std::optional<std::int64_t> exactInteger(const Json& v) {
    if (v.is_number_unsigned()) {
        const auto u = v.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
        return static_cast<std::int64_t>(u);
    }
    if (v.is_number_integer()) return v.get<std::int64_t>();
    return std::nullopt;
}
}  // namespace

std::optional<std::string> WireObject::text(std::string_view key) {
    const Json* v = any(key);
    if (v == nullptr) return std::nullopt;
    if (!v->is_string()) {
        wrongType(key, "a string");
        return std::nullopt;
    }
    return v->get<std::string>();
}

std::optional<bool> WireObject::flag(std::string_view key) {
    const Json* v = any(key);
    if (v == nullptr) return std::nullopt;
    if (!v->is_boolean()) {
        wrongType(key, "a boolean");
        return std::nullopt;
    }
    return v->get<bool>();
}

std::optional<std::int64_t> WireObject::integer(std::string_view key) {
    const Json* v = any(key);
    if (v == nullptr) return std::nullopt;
    auto n = exactInteger(*v);
    if (!n) wrongType(key, "an integer");
    return n;
}

std::optional<double> WireObject::number(std::string_view key) {
    const Json* v = any(key);
    if (v == nullptr) return std::nullopt;
    if (!v->is_number()) {
        wrongType(key, "a number");
        return std::nullopt;
    }
    return v->get<double>();
}

std::optional<std::vector<std::string>> WireObject::texts(std::string_view key) {
    const Json* v = any(key);
    if (v == nullptr) return std::nullopt;
    if (!v->is_array()) {
        wrongType(key, "a list of strings");
        return std::nullopt;
    }
    std::vector<std::string> out;
    out.reserve(v->size());
    for (const auto& element : *v) {
        if (!element.is_string()) {
            wrongType(key, "a list of strings");
            return std::nullopt;
        }
        out.push_back(element.get<std::string>());
    }
    return out;
}

std::optional<std::vector<std::int64_t>> WireObject::integers(std::string_view key) {
    const Json* v = any(key);
    if (v == nullptr) return std::nullopt;
    if (!v->is_array()) {
        wrongType(key, "a list of integers");
        return std::nullopt;
    }
    std::vector<std::int64_t> out;
    out.reserve(v->size());
    for (const auto& element : *v) {
        auto n = exactInteger(element);
        if (!n) {
            wrongType(key, "a list of integers");
            return std::nullopt;
        }
        out.push_back(*n);
    }
    return out;
}

std::optional<Bytes> WireObject::base64(std::string_view key) {
    auto t = text(key);
    if (!t) return std::nullopt;
    auto bytes = platform::crypto::base64Decode(*t);
    if (!bytes) fail("key \"" + std::string(key) + "\" is not base64");
    return bytes;
}

const Json* WireObject::object(std::string_view key) {
    const Json* v = any(key);
    if (v != nullptr && !v->is_object()) {
        wrongType(key, "an object");
        return nullptr;
    }
    return v;
}

const Json* WireObject::array(std::string_view key) {
    const Json* v = any(key);
    if (v != nullptr && !v->is_array()) {
        wrongType(key, "a list");
        return nullptr;
    }
    return v;
}

}  // namespace velko::agent::approvaljson
