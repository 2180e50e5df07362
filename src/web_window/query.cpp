/*
 * Reads values straight from the query text without splitting or decoding all of it.
 * query_param_raw finds the first "key=" at the start or after an "&", and the text, flag and
 * number readers build on its slice.
 */
#include "web_window/query.hpp"

#include <cctype>
#include <charconv>
#include <cmath>
#include <system_error>

#include "support/url.hpp"

namespace marovia::web_window {

std::optional<std::string_view> query_param_raw(std::string_view query, std::string_view key) {
  std::size_t start = std::string_view::npos;
  const std::string head = std::string(key) + "=";
  // Matching only at position 0 or after "&" keeps "url" from matching "xurl=". For "xx=1&x=2",
  // key "x" gives "2".
  if (query.substr(0, head.size()) == head) {
    start = head.size();
  } else {
    const std::string inner = "&" + head;
    auto at = query.find(inner);
    if (at == std::string_view::npos) return std::nullopt;
    start = at + inner.size();
  }
  auto end = query.find('&', start);
  // "x=&y" gives an empty but present value.
  return query.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
}

std::optional<std::string> query_param(std::string_view query, std::string_view key) {
  auto raw = query_param_raw(query, key);
  // Empty raw or empty decoded text counts as absent, so "title=" gives none.
  if (!raw || raw->empty()) return std::nullopt;
  auto decoded = support::percent_decode(*raw);
  if (!decoded || decoded->empty()) return std::nullopt;
  return *decoded;
}

std::optional<bool> query_flag(std::string_view query, std::string_view key) {
  auto raw = query_param_raw(query, key);
  if (!raw) return std::nullopt;
  // A present empty value, as in "flag=", is false.
  return *raw == "true" || *raw == "1";
}

std::optional<double> parse_decimal(std::string_view text) {
  std::size_t i = 0;
  auto digits = [&] {
    std::size_t from = i;
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) ++i;
    return i - from;
  };
  // The grammar is checked by hand before conversion: ".5" and "5." pass, "+", "1e" and "1.5x"
  // fail.
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  std::size_t whole = digits();
  std::size_t fraction = 0;
  if (i < text.size() && text[i] == '.') {
    ++i;
    fraction = digits();
  }
  // At least one digit is required before any exponent, so ".e3" fails.
  if (whole + fraction == 0) return std::nullopt;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    if (digits() == 0) return std::nullopt;
  }
  if (i != text.size()) return std::nullopt;
  // from_chars does not depend on the locale; it takes no "+" sign.
  std::string_view number = text.front() == '+' ? text.substr(1) : text;
  double value = 0;
  auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
  // A value beyond double range, such as "1e999", is reported as an error and gives none.
  if (error != std::errc() || end != number.data() + number.size() || !std::isfinite(value)) return std::nullopt;
  return value;
}

std::optional<double> query_number(std::string_view query, std::string_view key) {
  // The raw text is not percent-decoded, so "%31" is not a number.
  auto raw = query_param_raw(query, key);
  if (!raw) return std::nullopt;
  return parse_decimal(*raw);
}

}  // namespace marovia::web_window
