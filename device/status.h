// Error values: a Status is either ok or carries a message text; Result<T> is a
// value or a failed Status. Messages travel unchanged to the Python boundary.
// A failure may also carry a cause: an error object of the code that called
// the engine (a Python exception raised by a callback or a signal handler),
// which the boundary raises again as it was instead of a new error.
#pragma once

#include <cassert>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace norvane {

// The cause of a failure, owned by the layer that understands it.
class StatusCause {
public:
    virtual ~StatusCause() = default;
};

class [[nodiscard]] Status {
public:
    Status() = default;  // success

    static Status error(std::string message) {
        Status s;
        s.message_ = std::make_shared<const std::string>(std::move(message));
        return s;
    }

    // A failure carrying `cause` besides its message.
    static Status error_with_cause(std::string message, std::shared_ptr<const StatusCause> cause) {
        Status s = error(std::move(message));
        s.cause_ = std::move(cause);
        return s;
    }

    // The same failure, with the same cause, reported with `message`.
    Status with_message(std::string message) const {
        assert(!ok() && "only a failure has a message");
        Status s = *this;
        s.message_ = std::make_shared<const std::string>(std::move(message));
        return s;
    }

    bool ok() const { return message_ == nullptr; }

    // Null unless the failure was made with error_with_cause.
    const StatusCause* cause() const { return cause_.get(); }

    // Empty for a successful status.
    const std::string& message() const {
        static const std::string empty;
        return message_ ? *message_ : empty;
    }

private:
    std::shared_ptr<const std::string> message_;
    std::shared_ptr<const StatusCause> cause_;
};

template <class T>
class [[nodiscard]] Result {
public:
    Result(T value) : value_(std::move(value)) {}  // NOLINT(google-explicit-constructor)
    Result(Status status) : status_(std::move(status)) {  // NOLINT(google-explicit-constructor)
        assert(!status_.ok() && "a Result built from a Status must carry an error");
    }

    bool ok() const { return value_.has_value(); }
    const Status& status() const { return status_; }

    T& value() & { assert(ok()); return *value_; }
    const T& value() const& { assert(ok()); return *value_; }
    T&& value() && { assert(ok()); return std::move(*value_); }

    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

private:
    std::optional<T> value_;
    Status status_;
};

}  // namespace norvane

#define NORVANE_CONCAT_INNER_(a, b) a##b
#define NORVANE_CONCAT_(a, b) NORVANE_CONCAT_INNER_(a, b)

// Returns the failing Status of `expr` from the enclosing function.
#define NORVANE_TRY(expr)                                       \
    do {                                                        \
        if (::norvane::Status norvane_st_ = (expr); !norvane_st_.ok()) \
            return norvane_st_;                                 \
    } while (0)

// `NORVANE_ASSIGN_OR_RETURN(auto buf, ctx.alloc<float>(n));`
#define NORVANE_ASSIGN_OR_RETURN(decl, expr)                                  \
    auto NORVANE_CONCAT_(norvane_res_, __LINE__) = (expr);                    \
    if (!NORVANE_CONCAT_(norvane_res_, __LINE__).ok())                        \
        return NORVANE_CONCAT_(norvane_res_, __LINE__).status();              \
    decl = std::move(NORVANE_CONCAT_(norvane_res_, __LINE__)).value()
