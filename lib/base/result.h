// Result<T>: a value of T or an Error. Status is Result<void>.
//
// Propagate with the macros, so error paths read as straight lines:
//   VAYL_TRY(write_file(path, bytes));               // Status or Result<T>, value discarded
//   VAYL_ASSIGN_OR_RETURN(auto frame, read(path));   // binds the value or returns the error
//
// Success is asked with ok(), never by converting to bool: on Result<bool> or
// Result<std::optional<T>> a test `if (r)` would read as "true" or "present" while it only says
// "no error".
//
// REQUIRES: value() only when ok(); error() only when !ok(). Moving the error out leaves the
// result unusable.
#pragma once

#include <cassert>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "lib/base/error.h"

namespace vayl {

template <class T>
class [[nodiscard]] Result {
 public:
  using value_type = T;
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT
  template <class U, std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                          !std::is_same_v<std::decay_t<U>, T> &&
                                          !std::is_same_v<std::decay_t<U>, Error> &&
                                          !std::is_same_v<std::decay_t<U>, Result>,
                                      int> = 0>
  Result(U&& value) : v_(std::in_place_index<0>, T(std::forward<U>(value))) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }

  T& value() & { assert(ok()); return std::get<0>(v_); }
  const T& value() const& { assert(ok()); return std::get<0>(v_); }
  T&& value() && { assert(ok()); return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Error& error() const& { assert(!ok()); return std::get<1>(v_); }
  Error&& error() && { assert(!ok()); return std::get<1>(std::move(v_)); }
  Error take_error() { assert(!ok()); return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : e_(std::move(error)) {}  // NOLINT: implicit by design

  bool ok() const { return !e_.has_value(); }
  const Error& error() const& { assert(!ok()); return *e_; }
  Error&& error() && { assert(!ok()); return std::move(*e_); }
  Error take_error() { assert(!ok()); return std::move(*e_); }

 private:
  std::optional<Error> e_;
};

using Status = Result<void>;

inline Status ok_status() { return Status(); }

}  // namespace vayl

#define VAYL_CONCAT_INNER_(a, b) a##b
#define VAYL_CONCAT_(a, b) VAYL_CONCAT_INNER_(a, b)

// Evaluates expr (a Status or Result); on failure returns its error from the enclosing function.
#define VAYL_TRY(expr)                                        \
  do {                                                        \
    auto&& vayl_try_result_ = (expr);                         \
    if (!vayl_try_result_.ok()) return vayl_try_result_.take_error(); \
  } while (0)

#define VAYL_ASSIGN_OR_RETURN_IMPL_(tmp, lhs, expr) \
  auto tmp = (expr);                                \
  if (!tmp.ok()) return tmp.take_error();           \
  lhs = std::move(tmp).value()

// Evaluates expr (a Result<T>); binds its value to lhs or returns its error.
#define VAYL_ASSIGN_OR_RETURN(lhs, expr) \
  VAYL_ASSIGN_OR_RETURN_IMPL_(VAYL_CONCAT_(vayl_result_, __LINE__), lhs, expr)
