#pragma once
// The program's error value and its ten kinds. A kind's number is the process exit status and its
// name is the `code` of the JSON error envelope, so the two tables below must never be reordered.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace kelto {

enum class ErrorKind : std::uint32_t {
  ok = 0,
  failure = 1,
  usage = 2,
  auth = 3,
  not_found = 4,
  conflict = 5,
  deploy_failed = 6,
  timeout = 7,
  network = 8,
  budget_exhausted = 9,
};

// The envelope `code` of `kind`: its enumerator name.
std::string_view error_kind_name(ErrorKind kind);

// The exit status of `kind`.
constexpr int exit_status(ErrorKind kind) {
  return static_cast<int>(kind);
}

// A failure found somewhere in the program; shown to the user as `message` alone. The message may
// span lines (a service's detail, a hint under the failure); a name or value from outside inside
// one of its sentences is made visible (`visible_text`) where it is put in, so it cannot start a
// line of its own.
struct CliError {
  std::string message;
  ErrorKind kind = ErrorKind::failure;
};

template <class T> using Result = std::expected<T, CliError>;
using Status = Result<void>;

// A failure described by text alone, for helpers whose callers decide the error kind.
template <class T> using TextResult = std::expected<T, std::string>;

// Builds the unexpected value of a failing `Result`, so call sites read
// `return fail(ErrorKind::usage, "…")`.
inline std::unexpected<CliError> fail(ErrorKind kind, std::string message) {
  return std::unexpected(CliError{std::move(message), kind});
}

} // namespace kelto

// Evaluates a `Result` expression and returns its error from the enclosing function when it failed.
#define KELTO_TRY(expr)                                                                            \
  do {                                                                                             \
    if (auto kelto_try_result_ = (expr); !kelto_try_result_) {                                     \
      return std::unexpected(std::move(kelto_try_result_).error());                                \
    }                                                                                              \
  } while (false)

// Declares `var` from a `Result` expression's value, returning its error when it failed.
#define KELTO_TRY_ASSIGN(var, expr)                                                                \
  auto var##_result_ = (expr);                                                                     \
  if (!var##_result_) {                                                                            \
    return std::unexpected(std::move(var##_result_).error());                                      \
  }                                                                                                \
  auto var = std::move(*var##_result_)
