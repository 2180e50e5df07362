/*
 * Turns an update manifest in JSON into an UpdateInfo for one target platform, and checks RFC 3339
 * timestamps. parse_manifest checks the size limit, parses with duplicate keys rejected, requires
 * a version that parse_version accepts, and reads optional name, notes and pub_date. It then takes
 * the target's entry under `platforms`, which must hold `url` and `signature` strings. The
 * anonymous helpers read fixed-width digit runs and typed string fields, turning a wrong type into
 * a failure.
 */
#include <fmt/format.h>

#include "kerno/updater/semver.hpp"
#include "kerno/updater/updater.hpp"
#include "support/json.hpp"

namespace kerno::updater {
namespace {

// Reads exactly n decimal digits from `at`, for example "2024" at 0 with n 4 gives 2024. It fails
// if the run passes the end or holds a non-digit, and on failure value may be partly written.
bool digits(std::string_view s, std::size_t at, std::size_t n, int& value) {
  if (at + n > s.size()) return false;
  value = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    value = value * 10 + (s[i] - '0');
  }
  return true;
}

// Gregorian rule: 2024 and 2000 are leap years, 1900 is not.
bool leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// A missing or null key gives an empty optional, while any other non-string value is an error.
support::Result<std::optional<std::string>> optional_text(const support::json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::optional<std::string>();
  if (!it->is_string()) return support::fail(fmt::format("invalid manifest: `{}` is not a string", key));
  return std::optional<std::string>(it->get<std::string>());
}

// The error for a missing key names `where`, so a manifest-level key and a platform key are told
// apart.
support::Result<std::string> required_text(const support::json& obj, const char* key, std::string_view where) {
  auto it = obj.find(key);
  if (it == obj.end()) return support::fail(fmt::format("invalid manifest: {} has no `{}`", where, key));
  if (!it->is_string()) return support::fail(fmt::format("invalid manifest: `{}` is not a string", key));
  return it->get<std::string>();
}

}  // namespace

bool is_rfc3339(std::string_view s) {
  int year, month, day, hour, minute, second;
  // The size check comes before s[4] is read; 20 characters is the shortest form,
  // "YYYY-MM-DDTHH:MM:SSZ", so indexes up to 19 are in range.
  if (!digits(s, 0, 4, year) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, month) || s[7] != '-' ||
      !digits(s, 8, 2, day))
    return false;
  if (s[10] != 'T' && s[10] != 't') return false;
  if (!digits(s, 11, 2, hour) || s[13] != ':' || !digits(s, 14, 2, minute) || s[16] != ':' || !digits(s, 17, 2, second))
    return false;
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12) return false;
  // February of a leap year allows 29 days, for example 28 + 1 for 2024.
  const int max_day = days[month - 1] + (month == 2 && leap(year) ? 1 : 0);
  // A second of 60 is let through for a leap second.
  if (day < 1 || day > max_day || hour > 23 || minute > 59 || second > 60) return false;
  std::size_t at = 19;
  // A fraction is optional, but a dot must be followed by at least one digit.
  if (at < s.size() && s[at] == '.') {
    ++at;
    const std::size_t start = at;
    while (at < s.size() && s[at] >= '0' && s[at] <= '9') ++at;
    if (at == start) return false;
  }
  if (at >= s.size()) return false;
  if (s[at] == 'Z' || s[at] == 'z') return at + 1 == s.size();
  if (s[at] != '+' && s[at] != '-') return false;
  int oh, om;
  // The offset must be "+HH:MM" or "-HH:MM" and must end the string.
  if (!digits(s, at + 1, 2, oh) || at + 3 >= s.size() || s[at + 3] != ':' || !digits(s, at + 4, 2, om)) return false;
  return oh <= 23 && om <= 59 && at + 6 == s.size();
}

support::Result<UpdateInfo> parse_manifest(std::string_view text, std::string_view target) {
  if (text.size() > kMaxManifestBytes)
    return support::fail(fmt::format("invalid manifest: larger than {} bytes", kMaxManifestBytes));
  auto doc = support::parse_json_unique_keys(text);
  if (!doc) return support::fail("invalid manifest: " + doc.error());
  if (!doc->is_object()) return support::fail("invalid manifest: not a JSON object");
  UpdateInfo info;
  auto version = required_text(*doc, "version", "the manifest");
  if (!version) return std::unexpected(version.error());
  // The version only has to parse; the raw string is what gets stored.
  if (auto parsed = parse_version(*version); !parsed) return support::fail("invalid manifest: " + parsed.error());
  info.version = *version;
  auto name = optional_text(*doc, "name");
  if (!name) return std::unexpected(name.error());
  info.name = *name;
  auto notes = optional_text(*doc, "notes");
  if (!notes) return std::unexpected(notes.error());
  info.notes = *notes;
  auto pub_date = optional_text(*doc, "pub_date");
  if (!pub_date) return std::unexpected(pub_date.error());
  // A pub_date that is not RFC 3339 is dropped silently rather than failing the manifest.
  if (*pub_date && is_rfc3339(**pub_date)) info.pub_date = *pub_date;
  auto platforms = doc->find("platforms");
  if (platforms == doc->end() || !platforms->is_object())
    return support::fail("invalid manifest: `platforms` is missing or not an object");
  auto entry = platforms->find(std::string(target));
  if (entry == platforms->end()) return support::fail(fmt::format("the manifest offers nothing for {}", target));
  if (!entry->is_object()) return support::fail(fmt::format("invalid manifest: `{}` is not an object", target));
  const std::string where = fmt::format("platform {}", target);
  auto url = required_text(*entry, "url", where);
  if (!url) return std::unexpected(url.error());
  auto signature = required_text(*entry, "signature", where);
  if (!signature) return std::unexpected(signature.error());
  // Both fields are stored only after both have been read successfully.
  info.url = *url;
  info.signature = *signature;
  return info;
}

}  // namespace kerno::updater
