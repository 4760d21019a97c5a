#include "Approval/ApprovalJson.hpp"

#include "velko/platform/Crypto.hpp"

namespace velko::agent::approvaljson {

namespace {

// Builds a frame's document from the parser's events. The parser keeps its own nesting on a
// heap-allocated list, so no input can exhaust the stack while it runs; this builder keeps every
// value nested within the limit and stands in the marker for a top-level member that nests
// deeper, whose content it never builds. A body that is not an object and nests too deeply is
// refused.
class FrameBuilder {
public:
    explicit FrameBuilder(std::size_t maxDepth) : maxDepth_(maxDepth) {}
    Json take() && { return std::move(root_); }

    bool null() { return add(nullptr); }
    bool boolean(bool v) { return add(v); }
    bool number_integer(Json::number_integer_t v) { return add(v); }
    bool number_unsigned(Json::number_unsigned_t v) { return add(v); }
    bool number_float(Json::number_float_t v, const Json::string_t&) { return add(v); }
    bool string(Json::string_t& v) { return add(std::move(v)); }
    bool binary(Json::binary_t& v) { return add(Json::binary(std::move(v))); }
    bool start_object(std::size_t) { return open(Json::object()); }
    bool start_array(std::size_t) { return open(Json::array()); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }
    bool key(Json::string_t& k) {
        if (skipping_ > 0) return true;
        key_ = std::move(k);
        if (open_.size() == 1) topKey_ = key_;
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

private:
    // Puts a value into the innermost open container (or makes it the whole document).
    Json* place(Json value) {
        if (open_.empty()) {
            root_ = std::move(value);
            return &root_;
        }
        Json& parent = *open_.back();
        if (parent.is_array()) {
            parent.push_back(std::move(value));
            return &parent.back();
        }
        Json& slot = parent[key_];
        slot = std::move(value);
        return &slot;
    }
    bool add(Json value) {
        if (skipping_ == 0) place(std::move(value));
        return true;
    }
    bool open(Json container) {
        if (skipping_ > 0) {
            ++skipping_;
            return true;
        }
        if (open_.size() < maxDepth_) {
            open_.push_back(place(std::move(container)));
            return true;
        }
        if (!root_.is_object()) return false;
        // Too deep: the whole top-level member becomes the marker; the containers of it that are
        // open, this one included, are skipped to their ends.
        skipping_ = open_.size();
        open_.resize(1);
        root_[topKey_] = Json(Json::value_t::discarded);
        return true;
    }
    bool close() {
        if (skipping_ > 0)
            --skipping_;
        else
            open_.pop_back();
        return true;
    }

    std::size_t maxDepth_;
    Json root_;
    std::vector<Json*> open_;   // the open containers, the document first
    std::size_t skipping_ = 0;  // open containers inside a member being skipped
    std::string key_;           // the key of the next member of the innermost open object
    std::string topKey_;        // the key of the top-level member being read
};

}  // namespace

std::optional<Json> parseFrame(std::string_view body) {
    if (body.size() > kFrameLimits.maxBytes) return std::nullopt;
    FrameBuilder builder(kFrameLimits.maxDepth);
    if (!Json::sax_parse(body.begin(), body.end(), &builder)) return std::nullopt;
    return std::move(builder).take();
}

bool isTooDeep(const Json& value) { return value.is_discarded(); }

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
