#pragma once
// One error type for every fallible operation: the English text the user or
// the log sees, plus the HTTP status when an answer carried one, so that no
// caller has to read digits back out of a text.

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace kestro_vadu::base {

struct Error {
    std::string text;
    std::optional<std::uint16_t> status{};
    // Marks failures that may succeed when tried again (transport errors,
    // a file that changed while being read) apart from final refusals.
    bool retryable = false;

    Error() = default;
    explicit Error(std::string t, std::optional<std::uint16_t> s = std::nullopt, bool r = false)
        : text(std::move(t)), status(s), retryable(r) {}
    const std::string& what() const { return text; }
    bool operator==(const Error&) const = default;
};

template <class T>
class [[nodiscard]] Result {
public:
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
    Result(Error e) : v_(std::in_place_index<1>, std::move(e)) {}      // NOLINT
    template <class U>
    requires(std::is_constructible_v<T, U&&> && !std::is_same_v<std::decay_t<U>, Error> &&
             !std::is_same_v<std::decay_t<U>, Result>) Result(U&& u)
        : v_(std::in_place_index<0>, T(std::forward<U>(u))) {}  // NOLINT

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }
    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    const Error& error() const& { return std::get<1>(v_); }
    Error&& error() && { return std::get<1>(std::move(v_)); }

private:
    std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
public:
    Result() = default;
    Result(Error e) : e_(std::move(e)) {}  // NOLINT
    bool ok() const { return !e_.has_value(); }
    explicit operator bool() const { return ok(); }
    const Error& error() const& { return *e_; }
    Error&& error() && { return std::move(*e_); }

private:
    std::optional<Error> e_;
};

inline Error make_error(std::string text, std::optional<std::uint16_t> status = std::nullopt) {
    return Error(std::move(text), status);
}

// The system's text of an errno value ("No such file or directory").
inline std::string errno_text(int err) {
    return std::strerror(err);
}

}  // namespace kestro_vadu::base
