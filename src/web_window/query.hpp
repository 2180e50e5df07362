#pragma once
// Readers of the values in a custom address's query: raw text, percent-decoded
// text, flags and numbers.
#include <optional>
#include <string>
#include <string_view>

namespace marovia::web_window {

// The text after "key=" (at the start of the query or after an "&") up to the
// next "&" or the end; the first occurrence wins. None when the key is absent.
std::optional<std::string_view> query_param_raw(std::string_view query, std::string_view key);
// The raw value percent-decoded ("+" stays "+"); none when absent, empty, or
// when the decoded bytes are not UTF-8.
std::optional<std::string> query_param(std::string_view query, std::string_view key);
// "true" and "1" are true; any other raw value is false. None when absent.
std::optional<bool> query_flag(std::string_view query, std::string_view key);
// A number counts only when the whole text is a finite decimal: optional sign,
// digits with an optional fraction, optional exponent. Anything else (blanks,
// hex, inf, nan, values out of range) is none.
std::optional<double> parse_decimal(std::string_view text);
std::optional<double> query_number(std::string_view query, std::string_view key);

}  // namespace marovia::web_window
