// A value or an error, for operations that report failures as values.
#pragma once

#include <cassert>
#include <utility>
#include <variant>

namespace net {

// Marks a value as an error, so that a Result whose value and error types are equal can still tell
// them apart.
template <class E>
struct Unexpected {
  E error;
};
// Decays the type, so the error is stored by value and never as a reference to the caller's
// object.
template <class E>
Unexpected<std::decay_t<E>> fail(E&& e) {
  return {std::forward<E>(e)};
}

// Holds either a value at index 0 or an error at index 1. Access goes by index, which works even
// when T and E are the same type.
template <class T, class E>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  template <class E2>
  Result(Unexpected<E2> u) : v_(std::in_place_index<1>, E(std::move(u.error))) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { assert(ok()); return std::get<0>(v_); }
  const T& value() const& { assert(ok()); return std::get<0>(v_); }
  T&& value() && { assert(ok()); return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  const E& error() const { assert(!ok()); return std::get<1>(v_); }
  // Leaves the Result in its error state with a moved-from error, so take it only once.
  E&& take_error() { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, E> v_;
};

// Success or an error.
template <class E>
class [[nodiscard]] Status {
 public:
  Status() = default;
  template <class E2>
  Status(Unexpected<E2> u) : err_(E(std::move(u.error))), failed_(true) {}

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const E& error() const { assert(failed_); return err_; }
  E&& take_error() { return std::move(err_); }

 private:
  // Exists on success too, so E must be default constructible.
  E err_{};
  bool failed_ = false;
};

}  // namespace net
