#pragma once
// A value or one error message. Errors are values throughout the system: only
// the outermost message is ever shown, so an error carries exactly one text.

#include <string>
#include <utility>
#include <variant>

namespace tallowfen {

struct Error {
  std::string message;
};

inline Error make_error(std::string message) { return Error{std::move(message)}; }

template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : m_state(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : m_state(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return m_state.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(m_state); }
  const T& value() const& { return std::get<0>(m_state); }
  T&& value() && { return std::get<0>(std::move(m_state)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const std::string& error() const { return std::get<1>(m_state).message; }
  Error take_error() && { return std::get<1>(std::move(m_state)); }

 private:
  std::variant<T, Error> m_state;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : m_error(std::move(error.message)), m_failed(true) {}

  bool ok() const { return !m_failed; }
  explicit operator bool() const { return ok(); }
  const std::string& error() const { return m_error; }
  Error take_error() && { return Error{std::move(m_error)}; }

 private:
  std::string m_error;
  bool m_failed = false;
};

}  // namespace tallowfen

// Passes an error on: evaluates `expr`, a Result, and returns its error from
// the enclosing function when it failed.
#define TALLOWFEN_TRY(expr)                                 \
  do {                                                      \
    auto&& tallowfen_try_result_ = (expr);                  \
    if (!tallowfen_try_result_) {                           \
      return std::move(tallowfen_try_result_).take_error(); \
    }                                                       \
  } while (false)

#define TALLOWFEN_TRY_CONCAT_(a, b) a##b
#define TALLOWFEN_TRY_NAME_(line) TALLOWFEN_TRY_CONCAT_(tallowfen_try_value_, line)
// `var` may be a declaration and `name` is a generated variable name:
// neither can be put in parentheses.
// NOLINTBEGIN(bugprone-macro-parentheses)
#define TALLOWFEN_TRY_ASSIGN_(var, expr, name)    \
  auto&& name = (expr);                           \
  if (!name) return std::move(name).take_error(); \
  var = std::move(*name)
// NOLINTEND(bugprone-macro-parentheses)

// Evaluates `expr`, a Result<T>, and either returns its error from the
// enclosing function or moves its value into `var`, a declaration or an
// lvalue: TALLOWFEN_TRY_ASSIGN(auto bytes, read_whole_file(path));
#define TALLOWFEN_TRY_ASSIGN(var, expr) TALLOWFEN_TRY_ASSIGN_(var, expr, TALLOWFEN_TRY_NAME_(__LINE__))
