/*
 * Parses and orders version numbers in the semantic-versioning form. parse_version cuts a build
 * part at the first '+' and a pre-release part at the first '-', then needs exactly three numeric
 * core parts, each read by number. compare_versions orders by the core numbers, then by
 * pre-release identifiers, and ignores the build part.
 */
#include "kerno/updater/semver.hpp"

#include <charconv>
#include <limits>

namespace kerno::updater {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ident_char(char c) { return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-'; }
bool all_digits(std::string_view s) {
  for (char c : s)
    if (!is_digit(c)) return false;
  // An empty part counts as not numeric, so "1..2.3" fails in number.
  return !s.empty();
}

support::Result<std::uint64_t> number(std::string_view part, std::string_view whole) {
  if (!all_digits(part)) return support::fail("invalid version `" + std::string(whole) + "`: expected a number");
  // "0" is allowed; "01" is refused.
  if (part.size() > 1 && part[0] == '0')
    return support::fail("invalid version `" + std::string(whole) + "`: leading zero");
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
  // from_chars reports out of range for any value above 18446744073709551615, such as
  // "18446744073709551616".
  if (ec != std::errc() || end != part.data() + part.size())
    return support::fail("invalid version `" + std::string(whole) + "`: number too large");
  return value;
}

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    auto at = s.find(sep, start);
    // Empty pieces are kept: "a..b" gives "a", "" and "b", and an empty string gives one empty
    // piece, so callers can refuse empty identifiers.
    parts.push_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) break;
    start = at + 1;
  }
  return parts;
}

}  // namespace

support::Result<Version> parse_version(std::string_view text) {
  std::string_view rest = text;
  std::string_view build;
  if (auto plus = rest.find('+'); plus != std::string_view::npos) {
    build = rest.substr(plus + 1);
    rest = rest.substr(0, plus);
    for (auto id : split(build, '.')) {
      if (id.empty()) return support::fail("invalid version `" + std::string(text) + "`: empty build identifier");
      // Build identifiers may have leading zeros; only emptiness and the character set are
      // checked.
      for (char c : id)
        if (!is_ident_char(c))
          return support::fail("invalid version `" + std::string(text) + "`: bad build identifier");
    }
  }
  std::string_view pre;
  bool has_pre = false;
  // Searched after the build part is removed, so a '-' there is not taken for a pre-release;
  // "1.0.0-rc-1" has the pre-release "rc-1", since '-' is an identifier character.
  if (auto dash = rest.find('-'); dash != std::string_view::npos) {
    pre = rest.substr(dash + 1);
    rest = rest.substr(0, dash);
    has_pre = true;
  }
  auto core = split(rest, '.');
  if (core.size() != 3) return support::fail("invalid version `" + std::string(text) + "`: expected major.minor.patch");
  Version v;
  auto major = number(core[0], text);
  if (!major) return std::unexpected(major.error());
  auto minor = number(core[1], text);
  if (!minor) return std::unexpected(minor.error());
  auto patch = number(core[2], text);
  if (!patch) return std::unexpected(patch.error());
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  if (has_pre) {
    for (auto id : split(pre, '.')) {
      // "1.0.0-" leaves one empty identifier and fails here.
      if (id.empty()) return support::fail("invalid version `" + std::string(text) + "`: empty pre-release identifier");
      for (char c : id)
        if (!is_ident_char(c))
          return support::fail("invalid version `" + std::string(text) + "`: bad pre-release identifier");
      if (all_digits(id) && id.size() > 1 && id[0] == '0')
        return support::fail("invalid version `" + std::string(text) + "`: leading zero");
      v.pre.emplace_back(id);
    }
  }
  v.build = std::string(build);
  return v;
}

int compare_versions(const Version& a, const Version& b) {
  auto cmp = [](std::uint64_t x, std::uint64_t y) { return x < y ? -1 : (x > y ? 1 : 0); };
  if (int c = cmp(a.major, b.major)) return c;
  if (int c = cmp(a.minor, b.minor)) return c;
  if (int c = cmp(a.patch, b.patch)) return c;
  // A release ranks above any of its pre-releases.
  if (a.pre.empty() || b.pre.empty()) return a.pre.empty() == b.pre.empty() ? 0 : (a.pre.empty() ? 1 : -1);
  for (std::size_t i = 0; i < a.pre.size() && i < b.pre.size(); ++i) {
    const std::string& x = a.pre[i];
    const std::string& y = b.pre[i];
    const bool xn = all_digits(x), yn = all_digits(y);
    if (xn && yn) {
      // Equal-length digit strings without leading zeros compare as text.
      if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
      if (int c = x.compare(y)) return c < 0 ? -1 : 1;
    } else if (xn != yn) {
      return xn ? -1 : 1;  // numeric identifiers rank below alphanumeric ones
    } else if (int c = x.compare(y)) {
      return c < 0 ? -1 : 1;
    }
  }
  // When all shared identifiers are equal, the longer list ranks higher, so "alpha" is below
  // "alpha.1".
  return cmp(a.pre.size(), b.pre.size());
}

}  // namespace kerno::updater
