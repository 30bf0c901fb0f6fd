// StatusOr<T>: the outcome of an operation that yields a value: the value, or
// a Status that is not OK saying why there is none.
//
// Built from a T (ok) or from a non-OK Status; building one from Status::OK()
// is a programming error and gives a NotSupported status instead, so an ok()
// StatusOr always holds a value. value(), operator* and operator-> require
// ok() (checked with assert in debug builds); value_or() never does.
//
// A plain value: it owns its T and its Status; copy and move follow T's.
// Not synchronised: one thread uses an object at a time, like any value.
#ifndef KORVANA_PORT_STATUS_OR_H_
#define KORVANA_PORT_STATUS_OR_H_

#include <cassert>
#include <optional>
#include <type_traits>
#include <utility>

#include "port/status.h"

namespace korvana {

template <typename T>
class StatusOr {
 public:
  // Anything a T is made from (`return value;`, `return std::nullopt;` for
  // an optional T).
  template <typename U = T,
            typename = std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                        !std::is_same_v<std::decay_t<U>, Status> &&
                                        !std::is_same_v<std::decay_t<U>, StatusOr>>>
  // NOLINTNEXTLINE(google-explicit-constructor)
  StatusOr(U&& value) : value_(std::in_place, std::forward<U>(value)) {}
  // NOLINTNEXTLINE(google-explicit-constructor): returned as `return status;`
  StatusOr(Status status) : status_(std::move(status)) {
    if (status_.ok()) status_ = Status::NotSupported("StatusOr built from an OK Status");
  }

  bool ok() const { return value_.has_value(); }
  // OK when a value is held.
  const Status& status() const { return status_; }

  const T& value() const& {
    assert(ok());
    return *value_;
  }
  T& value() & {
    assert(ok());
    return *value_;
  }
  T&& value() && {
    assert(ok());
    return std::move(*value_);
  }
  const T& operator*() const& { return value(); }
  T& operator*() & { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  const T* operator->() const { return &value(); }
  T* operator->() { return &value(); }

  // The value, or `fallback` when there is none.
  template <typename U>
  T value_or(U&& fallback) const& {
    return ok() ? *value_ : static_cast<T>(std::forward<U>(fallback));
  }
  template <typename U>
  T value_or(U&& fallback) && {
    return ok() ? std::move(*value_) : static_cast<T>(std::forward<U>(fallback));
  }

 private:
  Status status_;  // OK exactly when value_ holds a value
  std::optional<T> value_;
};

}  // namespace korvana

#endif  // KORVANA_PORT_STATUS_OR_H_
