// Result<T>: a value or one Error, and the macros that pass an error on.
//
// Success is cheap: a result holds its value and a null pointer, and only a
// failure allocates its Error (an error record is a few hundred bytes; most
// calls succeed). Errors move out of a result without a copy; copying a
// failed result deep-copies its error, cause chain included.
#pragma once

#include <cassert>
#include <memory>
#include <type_traits>
#include <utility>
#include <variant>

#include "kernel_error/error.h"

namespace quillmarsh {

using kernel_error::Error;
using kernel_error::ErrorCode;

namespace kernel_error::detail {

// An owned Error on the heap, deep-copied on copy. Never null once built.
class ErrorBox {
 public:
  explicit ErrorBox(Error e) : p_(std::make_unique<Error>(std::move(e))) {}
  ErrorBox(const ErrorBox& o) : p_(std::make_unique<Error>(*o.p_)) {}
  ErrorBox& operator=(const ErrorBox& o) {
    if (this != &o) p_ = std::make_unique<Error>(*o.p_);
    return *this;
  }
  ErrorBox(ErrorBox&&) noexcept = default;
  ErrorBox& operator=(ErrorBox&&) noexcept = default;

  Error& get() noexcept { return *p_; }
  const Error& get() const noexcept { return *p_; }

 private:
  std::unique_ptr<Error> p_;
};

}  // namespace kernel_error::detail

template <typename T>
class [[nodiscard]] Result {
  using Box = kernel_error::detail::ErrorBox;

 public:
  using value_type = T;

  // An empty result holds an Internal error. Exists so that results can be
  // completion values of async operations, which need a default.
  Result() : v_(std::in_place_index<1>, Error::internal().with_message("result was never set")) {}

  template <typename U = T,
            std::enable_if_t<std::is_convertible_v<U&&, T> && !std::is_same_v<std::remove_cvref_t<U>, Error> &&
                                 !std::is_same_v<std::remove_cvref_t<U>, Result>,
                             int> = 0>
  Result(U&& value) : v_(std::in_place_index<0>, std::forward<U>(value)) {}  // NOLINT
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}      // NOLINT
  template <typename... A>
  explicit Result(std::in_place_t, A&&... args) : v_(std::in_place_index<0>, std::forward<A>(args)...) {}

  bool has_value() const noexcept { return v_.index() == 0; }
  bool has_error() const noexcept { return v_.index() == 1; }
  explicit operator bool() const noexcept { return has_value(); }

  T& operator*() & {
    assert(has_value());
    return *std::get_if<0>(&v_);
  }
  const T& operator*() const& {
    assert(has_value());
    return *std::get_if<0>(&v_);
  }
  T&& operator*() && {
    assert(has_value());
    return std::move(*std::get_if<0>(&v_));
  }
  T* operator->() { return &**this; }
  const T* operator->() const { return &**this; }
  T& value() & { return **this; }
  const T& value() const& { return **this; }
  T&& value() && { return std::move(**this); }

  Error& error() & {
    assert(has_error());
    return std::get_if<1>(&v_)->get();
  }
  const Error& error() const& {
    assert(has_error());
    return std::get_if<1>(&v_)->get();
  }
  Error&& error() && {
    assert(has_error());
    return std::move(std::get_if<1>(&v_)->get());
  }

 private:
  std::variant<T, Box> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  using value_type = void;
  Result() = default;
  Result(Error error) : e_(std::make_unique<Error>(std::move(error))) {}  // NOLINT
  Result(const Result& o) : e_(o.e_ ? std::make_unique<Error>(*o.e_) : nullptr) {}
  Result& operator=(const Result& o) {
    if (this != &o) e_ = o.e_ ? std::make_unique<Error>(*o.e_) : nullptr;
    return *this;
  }
  Result(Result&&) noexcept = default;
  Result& operator=(Result&&) noexcept = default;

  bool has_value() const noexcept { return e_ == nullptr; }
  bool has_error() const noexcept { return e_ != nullptr; }
  explicit operator bool() const noexcept { return has_value(); }
  void operator*() const noexcept {}
  void value() const noexcept {}

  Error& error() & {
    assert(has_error());
    return *e_;
  }
  const Error& error() const& {
    assert(has_error());
    return *e_;
  }
  Error&& error() && {
    assert(has_error());
    return std::move(*e_);
  }

 private:
  std::unique_ptr<Error> e_;  // null on success
};

inline Result<void> ok() { return {}; }

}  // namespace quillmarsh

#define KERNEL_CONCAT_INNER_(a, b) a##b
#define KERNEL_CONCAT_(a, b) KERNEL_CONCAT_INNER_(a, b)

// Returns the error of a Result-valued expression from the enclosing function.
#define KERNEL_TRY(expr)                                                     \
  do {                                                                       \
    auto&& kernel_try_r_ = (expr);                                           \
    if (!kernel_try_r_.has_value()) return std::move(kernel_try_r_).error(); \
  } while (0)

// Several statements: `lhs` is assigned from the moved value of `expr`. Do not
// use in an unbraced if/else branch.
#define KERNEL_ASSIGN_OR_RETURN(lhs, expr) \
  KERNEL_ASSIGN_OR_RETURN_IMPL_(KERNEL_CONCAT_(kernel_aor_, __COUNTER__), lhs, expr)
#define KERNEL_ASSIGN_OR_RETURN_IMPL_(tmp, lhs, expr)  \
  auto tmp = (expr);                                   \
  if (!tmp.has_value()) return std::move(tmp).error(); \
  lhs = std::move(tmp).value()

// Coroutine twins (co_return instead of return).
#define KERNEL_CO_TRY(expr)                                                     \
  do {                                                                          \
    auto&& kernel_try_r_ = (expr);                                              \
    if (!kernel_try_r_.has_value()) co_return std::move(kernel_try_r_).error(); \
  } while (0)

#define KERNEL_CO_ASSIGN_OR_RETURN(lhs, expr) \
  KERNEL_CO_ASSIGN_OR_RETURN_IMPL_(KERNEL_CONCAT_(kernel_caor_, __COUNTER__), lhs, expr)
#define KERNEL_CO_ASSIGN_OR_RETURN_IMPL_(tmp, lhs, expr)  \
  auto tmp = (expr);                                      \
  if (!tmp.has_value()) co_return std::move(tmp).error(); \
  lhs = std::move(tmp).value()
