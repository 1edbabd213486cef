// Error values with a chain of context phrases, and Result<T>.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

namespace quillery {

// An error is a root message plus the context phrases that callers added on
// the way up, innermost first. `message()` is what a command reply shows: the
// outermost phrase, or the root message when nobody added context. `chain()`
// is the full story for logs: "outer: ...: inner: root".
class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : root_(std::move(message)) {}

  // Adds a context phrase around this error (it becomes the outermost).
  Error& add_context(std::string phrase) & {
    contexts_.push_back(std::move(phrase));
    return *this;
  }
  Error&& add_context(std::string phrase) && {
    contexts_.push_back(std::move(phrase));
    return std::move(*this);
  }

  // The outermost message: what the user reads at the command boundary.
  const std::string& message() const { return contexts_.empty() ? root_ : contexts_.back(); }
  // The message the error started with, before any context was added.
  const std::string& root() const { return root_; }
  // Context phrases, innermost first.
  const std::vector<std::string>& contexts() const { return contexts_; }
  // Every phrase from outermost to the root, joined with ": ".
  std::string chain() const;

 private:
  std::string root_;
  std::vector<std::string> contexts_;
};

template <typename T>
using Result = tl::expected<T, Error>;
using Status = Result<void>;

inline tl::unexpected<Error> make_error(std::string message) {
  return tl::unexpected<Error>(Error(std::move(message)));
}
inline tl::unexpected<Error> make_error(Error error) {
  return tl::unexpected<Error>(std::move(error));
}

// Adds a context phrase to the error of a Result, if it holds one:
//   return context(load(path), "read settings.json");
template <typename T>
[[nodiscard]] Result<T> context(Result<T> result, std::string_view phrase) {
  if (!result) result.error().add_context(std::string(phrase));
  return result;
}

// Wraps `error` in "{phrase} failed: {its message}", so the outermost text,
// which is all a command reply shows, still carries the cause: "commit undo
// record failed: rename …: No space left on device".
inline Error caused(Error error, std::string_view phrase) {
  std::string outer(phrase);
  outer += " failed: ";
  outer += error.message();
  return std::move(error).add_context(std::move(outer));
}

}  // namespace quillery

#define QUILLERY_CONCAT_INNER(a, b) a##b
#define QUILLERY_CONCAT(a, b) QUILLERY_CONCAT_INNER(a, b)

// Returns the error of `expr` (a Result) from the enclosing function.
#define RETURN_IF_ERROR(expr)                                           \
  do {                                                                  \
    auto&& quillery_status_ = (expr);                                   \
    if (!quillery_status_) return ::tl::unexpected(std::move(quillery_status_).error()); \
  } while (0)

// Declares `lhs` from the value of `expr` (a Result), or returns its error.
#define ASSIGN_OR_RETURN(lhs, expr) \
  ASSIGN_OR_RETURN_IMPL(QUILLERY_CONCAT(quillery_result_, __LINE__), lhs, expr)
#define ASSIGN_OR_RETURN_IMPL(tmp, lhs, expr)                   \
  auto tmp = (expr);                                            \
  if (!tmp) return ::tl::unexpected(std::move(tmp).error());    \
  lhs = std::move(*tmp)
