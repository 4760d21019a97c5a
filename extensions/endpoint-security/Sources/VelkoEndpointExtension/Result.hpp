#pragma once
// Value-or-error result for operations that can fail; nothing here throws across a component
// boundary.
#include <optional>
#include <utility>
#include <variant>

namespace velko::endpoint {

template <class T, class E>
class Result {
public:
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    Result(E error) : v_(std::in_place_index<1>, std::move(error)) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }
    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    const E& error() const { return std::get<1>(v_); }
    // The error, or nothing on success.
    std::optional<E> errorIfAny() const {
        if (ok()) return std::nullopt;
        return error();
    }

private:
    std::variant<T, E> v_;
};

}  // namespace velko::endpoint
