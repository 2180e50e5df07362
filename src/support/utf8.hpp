#pragma once
// UTF-8 decoding with the Encoding Standard's error handling: every invalid
// sequence becomes one U+FFFD (maximal subparts), nothing throws.
#include <string>
#include <string_view>
#include <vector>

namespace support {

inline constexpr char32_t kReplacementChar = 0xFFFD;

// Code points of `text`; invalid sequences give U+FFFD.
std::u32string utf8_decode(std::string_view text);
// `text` with every invalid UTF-8 sequence replaced by U+FFFD.
std::string utf8_replace_invalid(std::string_view text);
bool is_valid_utf8(std::string_view text);
void utf8_append(std::string& out, char32_t cp);
std::string utf8_encode(std::u32string_view text);

}  // namespace support
