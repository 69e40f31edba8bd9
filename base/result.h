// Result<T, E>: the value of an operation that can fail, holding either a T or an error.
//
// Shaped like std::expected so it can become it once the toolchains we fuzz with have it,
// monadic operations included (`and_then`, `transform`, `or_else`, with the same meaning).
// Operations that fail return one of these instead of throwing; no exceptions in the logic.
#pragma once

#include <cassert>
#include <functional>
#include <optional>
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
class Result;

namespace detail {
template <class R>
struct IsResult : std::false_type {};
template <class T, class E>
struct IsResult<Result<T, E>> : std::true_type {};

}  // namespace detail

template <class T, class E>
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

    // f(value) → Result<U, E>; an error passes through untouched.
    template <class F>
    auto and_then(F&& f) const& {
        using R = std::remove_cvref_t<std::invoke_result_t<F, const T&>>;
        static_assert(detail::IsResult<R>::value, "and_then needs a function returning Result");
        if (!has_value()) return R(Failure<E>{error()});
        return std::forward<F>(f)(value());
    }
    template <class F>
    auto and_then(F&& f) && {
        using R = std::remove_cvref_t<std::invoke_result_t<F, T&&>>;
        static_assert(detail::IsResult<R>::value, "and_then needs a function returning Result");
        if (!has_value()) return R(Failure<E>{error()});
        return std::forward<F>(f)(std::move(*this).value());
    }
    // f(value) → U, wrapped as Result<U, E>.
    template <class F>
    auto transform(F&& f) const& {
        using U = std::remove_cvref_t<std::invoke_result_t<F, const T&>>;
        if (!has_value()) return Result<U, E>(Failure<E>{error()});
        if constexpr (std::is_void_v<U>) {
            std::forward<F>(f)(value());
            return Result<U, E>();
        } else {
            return Result<U, E>(std::forward<F>(f)(value()));
        }
    }
    template <class F>
    auto transform(F&& f) && {
        using U = std::remove_cvref_t<std::invoke_result_t<F, T&&>>;
        if (!has_value()) return Result<U, E>(Failure<E>{error()});
        if constexpr (std::is_void_v<U>) {
            std::forward<F>(f)(std::move(*this).value());
            return Result<U, E>();
        } else {
            return Result<U, E>(std::forward<F>(f)(std::move(*this).value()));
        }
    }
    // f(error) → Result<T, G>; a value passes through untouched.
    template <class F>
    auto or_else(F&& f) && {
        using R = std::remove_cvref_t<std::invoke_result_t<F, const E&>>;
        static_assert(detail::IsResult<R>::value, "or_else needs a function returning Result");
        if (has_value()) return R(std::move(*this).value());
        return std::forward<F>(f)(error());
    }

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

    template <class F>
    auto and_then(F&& f) const {
        using R = std::remove_cvref_t<std::invoke_result_t<F>>;
        static_assert(detail::IsResult<R>::value, "and_then needs a function returning Result");
        if (!has_value()) return R(Failure<E>{error()});
        return std::forward<F>(f)();
    }
    template <class F>
    auto transform(F&& f) const {
        using U = std::remove_cvref_t<std::invoke_result_t<F>>;
        if (!has_value()) return Result<U, E>(Failure<E>{error()});
        if constexpr (std::is_void_v<U>) {
            std::forward<F>(f)();
            return Result<U, E>();
        } else {
            return Result<U, E>(std::forward<F>(f)());
        }
    }
    template <class F>
    auto or_else(F&& f) const {
        using R = std::remove_cvref_t<std::invoke_result_t<F, const E&>>;
        static_assert(detail::IsResult<R>::value, "or_else needs a function returning Result");
        if (has_value()) return R();
        return std::forward<F>(f)(error());
    }

private:
    E error_{};
    bool failed_ = false;
};

// The error of the first failed result among `results`, in argument order, or nothing when all
// hold values. Lets a reader of several independent fields read them all, then stop once:
//     if (auto failed = firstFailure(id, nonce, kind)) return *failed;
template <class E, class... T>
std::optional<Failure<E>> firstFailure(const Result<T, E>&... results) {
    std::optional<Failure<E>> failed;
    ((failed || results.has_value() ? void() : void(failed.emplace(Failure<E>{results.error()}))),
     ...);
    return failed;
}

}  // namespace norvanta
