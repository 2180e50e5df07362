#pragma once
// A value or an error text: the return type of every fallible operation.
#include <expected>
#include <string>
#include <utility>

namespace support {

template <class T>
using Result = std::expected<T, std::string>;

using Status = Result<void>;

inline std::unexpected<std::string> fail(std::string message) {
  return std::unexpected<std::string>(std::move(message));
}

inline Status ok() { return {}; }

}  // namespace support
