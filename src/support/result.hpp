#pragma once
// A value or an error: the return type of every fallible operation.
#include <expected>
#include <string>
#include <utility>

namespace support {

// The kind of a failure, for the callers that act on it rather than pass it
// on; a kind is named here once a caller branches on it.
enum class ErrorCode {
  other,
  not_found,  // the thing asked for is not there (a window closed meanwhile)
};

// A failure: its text, which is what reaches pages and logs, and its kind.
// A text is a failure of kind `other`.
class Error : public std::string {
 public:
  Error() = default;
  Error(std::string text, ErrorCode code = ErrorCode::other) : std::string(std::move(text)), code_(code) {}

  ErrorCode code() const { return code_; }

 private:
  ErrorCode code_ = ErrorCode::other;
};

// std::expected with that error, marked [[nodiscard]]: a result dropped
// unread is a failure nobody looked at. A call whose failure truly does not
// matter says so with (void).
//
// error() is the failure's text, which is what nearly every caller passes on
// or prints; error_code() is its kind, for the few that branch on it. A text
// passed on with fail() is of kind `other` again.
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
  using Base = std::expected<T, Error>;

 public:
  using Base::Base;
  Result() = default;
  Result(const Base& other) : Base(other) {}
  Result(Base&& other) : Base(std::move(other)) {}

  const std::string& error() const& { return Base::error(); }
  std::string& error() & { return Base::error(); }
  std::string&& error() && { return std::move(Base::error()); }
  ErrorCode error_code() const { return Base::error().code(); }
};

using Status = Result<void>;

inline std::unexpected<Error> fail(std::string message, ErrorCode code = ErrorCode::other) {
  return std::unexpected<Error>(Error(std::move(message), code));
}

inline Status ok() { return {}; }

}  // namespace support
