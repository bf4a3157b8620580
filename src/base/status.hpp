// Success-or-error values. Callers stop at the first failure and hand it up.
#pragma once

#include "base/error_kind.hpp"

namespace kavro {

class [[nodiscard]] Status {
public:
    constexpr Status() = default;  // success
    constexpr Status(ErrorKind error)
        : error_(error), failed_(true) {}  // NOLINT: implicit by design

    static constexpr Status success() { return {}; }

    constexpr bool ok() const { return !failed_; }
    constexpr bool failed() const { return failed_; }
    constexpr ErrorKind error() const { return error_; }

    friend constexpr bool operator==(Status a, Status b) {
        return a.failed_ == b.failed_ && (!a.failed_ || a.error_ == b.error_);
    }

private:
    ErrorKind error_ = ErrorKind::Unexpected;
    bool failed_ = false;
};

// A value, or the error that prevented it.
template <typename T>
class [[nodiscard]] Result {
public:
    constexpr Result(T value) : value_(value) {}           // NOLINT: implicit by design
    constexpr Result(ErrorKind error) : status_(error) {}  // NOLINT: implicit by design

    constexpr bool ok() const { return status_.ok(); }
    constexpr bool failed() const { return status_.failed(); }
    constexpr ErrorKind error() const { return status_.error(); }
    constexpr Status status() const { return status_; }
    constexpr T value() const { return value_; }

private:
    T value_{};
    Status status_;
};

// The one way to drop a Status on purpose, so that each such place says so
// by name: a failure that no one can be told of (a failure report on
// standard error goes on regardless), or one that cannot happen.
constexpr void ignoreFailure(Status /*dropped*/) {}

}  // namespace kavro
