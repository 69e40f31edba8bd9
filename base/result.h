// Result<T, E>: the value of an operation that can fail, holding either a T or an error.
//
// Shaped like std::expected so it can become it once the toolchains we fuzz with have it.
// Operations that fail return one of these instead of throwing; no exceptions in the logic.
#pragma once

#include <cassert>
#include <system_error>
#include <type_traits>
#include <utility>
#include <variant>

namespace norvanta {

// Wraps an error so that a Result can be built from it unambiguously (like std::unexpected).
template <class E>
struct Failure {
    E error;
};
template <class E>
Failure(E) -> Failure<E>;

// Shorthand for returning an error code enum: `return fail(FramingError::missingFrame);`.
template <class E>
Failure<std::error_code> fail(E e) requires std::is_error_code_enum_v<E> {
    return {std::error_code(e)};
}
inline Failure<std::error_code> fail(std::error_code e) {
    return {e};
}

template <class T, class E = std::error_code>
class [[nodiscard]] Result {
public:
    using value_type = T;
    using error_type = E;

    Result(const T& value) : storage_(std::in_place_index<0>, value) {}
    Result(T&& value) : storage_(std::in_place_index<0>, std::move(value)) {}
    template <class G>
    Result(Failure<G> failure) : storage_(std::in_place_index<1>, std::move(failure.error)) {}

    bool has_value() const { return storage_.index() == 0; }
    explicit operator bool() const { return has_value(); }

    T& value() & {
        assert(has_value());
        return std::get<0>(storage_);
    }
    const T& value() const& {
        assert(has_value());
        return std::get<0>(storage_);
    }
    T&& value() && {
        assert(has_value());
        return std::get<0>(std::move(storage_));
    }
    const E& error() const {
        assert(!has_value());
        return std::get<1>(storage_);
    }

    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T&& operator*() && { return std::move(*this).value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

private:
    std::variant<T, E> storage_;
};

template <class E>
class [[nodiscard]] Result<void, E> {
public:
    using value_type = void;
    using error_type = E;

    Result() = default;
    template <class G>
    Result(Failure<G> failure) : error_(std::move(failure.error)), failed_(true) {}

    bool has_value() const { return !failed_; }
    explicit operator bool() const { return has_value(); }
    void value() const { assert(has_value()); }
    const E& error() const {
        assert(failed_);
        return error_;
    }

private:
    E error_{};
    bool failed_ = false;
};

}  // namespace norvanta
