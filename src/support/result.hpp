#pragma once
// A value or an error text: the return type of every fallible operation.
#include <expected>
#include <string>
#include <utility>

namespace support {

// std::expected with the error as text, marked [[nodiscard]]: a result
// dropped unread is a failure nobody looked at. A call whose failure truly
// does not matter says so with (void).
template <class T>
class [[nodiscard]] Result : public std::expected<T, std::string> {
  using Base = std::expected<T, std::string>;

 public:
  using Base::Base;
  Result() = default;
  Result(const Base& other) : Base(other) {}
  Result(Base&& other) : Base(std::move(other)) {}
};

using Status = Result<void>;

inline std::unexpected<std::string> fail(std::string message) {
  return std::unexpected<std::string>(std::move(message));
}

inline Status ok() { return {}; }

}  // namespace support
