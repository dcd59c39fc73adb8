#pragma once
// Errors are values: a text and, where one step wraps another, the cause. The text that reaches the
// user reads from the outermost step to the innermost cause, "outer: inner".
#include <expected>
#include <memory>
#include <string>
#include <utility>

namespace quennick::core {

class Error {
 public:
  Error() = default;
  explicit Error(std::string text) : text_(std::move(text)) {}

  // The whole chain: this step's text, then ": " and the cause's full text, and so on.
  std::string Text() const { return cause_ ? text_ + ": " + cause_->Text() : text_; }
  // This step's own words, without the cause.
  const std::string& Own() const { return text_; }
  // The wrapped cause, or nullptr.
  const Error* Cause() const { return cause_.get(); }

  friend Error Wrap(std::string outer, Error cause);

 private:
  std::string text_;
  std::shared_ptr<const Error> cause_;
};

// Wrap("failed to open serial port", cause) reads "failed to open serial port: <cause's text>".
inline Error Wrap(std::string outer, Error cause) {
  Error e(std::move(outer));
  e.cause_ = std::make_shared<const Error>(std::move(cause));
  return e;
}

template <typename T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(std::string text) { return std::unexpected(Error(std::move(text))); }
inline std::unexpected<Error> Fail(Error e) { return std::unexpected(std::move(e)); }

}  // namespace quennick::core
