// The web platform's URL parsing tests (tests/fixtures/url/urltestdata.json).
//
// Scope: everything except hosts that need IDNA (non-ASCII domains and
// punycode "xn--" labels). Skip rule, exactly: a case is not compared when the
// parser answers the out-of-scope error "invalid international domain name",
// the expected outcome is success, and the input or base holds a non-ASCII
// character, an "xn--" label or a percent-escaped byte >= 0x80. Such an answer
// on any other case is a failure. Every other case must match in href and all
// the getters (or fail when failure is expected).
#include <cctype>
#include <cstring>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "support/json.hpp"
#include "support/url.hpp"

namespace {

using support::json;
using support::Url;

json load_cases() {
  std::ifstream in(std::string(MAROVIA_SOURCE_DIR) + "/tests/fixtures/url/urltestdata.json");
  std::stringstream ss;
  ss << in.rdbuf();
  return json::parse(ss.str());
}

bool may_need_idna(const std::string& text) {
  for (unsigned char c : text)
    if (c >= 0x80) return true;
  std::string lower = text;
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower.find("xn--") != std::string::npos) return true;
  // A percent-escaped byte >= 0x80.
  for (std::size_t i = 0; i + 2 < lower.size(); ++i)
    if (lower[i] == '%' && std::string_view("89abcdef").find(lower[i + 1]) != std::string_view::npos &&
        std::isxdigit(static_cast<unsigned char>(lower[i + 2])))
      return true;
  return false;
}

TEST(UrlWpt, EveryCaseInScopePasses) {
  const json cases = load_cases();
  ASSERT_TRUE(cases.is_array());
  int compared = 0, skipped = 0;
  std::vector<std::string> failures;
  for (const auto& c : cases) {
    if (!c.is_object()) continue;
    const std::string input = c["input"].get<std::string>();
    const bool has_base = c.contains("base") && c["base"].is_string();
    const std::string base = has_base ? c["base"].get<std::string>() : "";
    const bool expect_failure = c.value("failure", false);
    support::Result<Url> got = has_base ? Url::parse(input, std::string_view(base)) : Url::parse(input);
    if (!got && got.error() == support::kUrlIdnaOutOfScope && !expect_failure) {
      if (may_need_idna(input) || may_need_idna(base)) {
        ++skipped;
        std::cout << "skipped (IDNA): " << support::js_literal(input) << "\n";
        continue;
      }
    }
    ++compared;
    const std::string label = "input " + support::js_literal(input) + " base " + support::js_literal(base);
    if (expect_failure) {
      if (got) failures.push_back(label + ": expected failure, got " + got->href());
      continue;
    }
    if (!got) {
      failures.push_back(label + ": unexpected failure: " + got.error());
      continue;
    }
    const Url& u = *got;
    const std::pair<const char*, std::string> fields[] = {
        {"href", u.href()},     {"protocol", u.protocol()}, {"username", u.username()}, {"password", u.password()},
        {"host", u.host()},     {"hostname", u.hostname()}, {"port", u.port()},         {"pathname", u.pathname()},
        {"search", u.search()}, {"hash", u.hash()},         {"origin", u.origin()},
    };
    // Serialising and parsing again gives the same URL.
    if (auto again = Url::parse(u.href()); !again || again->href() != u.href())
      failures.push_back(label + ": href " + support::js_literal(u.href()) + " does not parse back to itself");
    for (const auto& [name, value] : fields) {
      if (!c.contains(name)) continue;
      const std::string want = c[name].get<std::string>();
      if (want != value)
        failures.push_back(label + ": " + name + " is " + support::js_literal(value) + ", expected " +
                           support::js_literal(want));
    }
  }
  std::string all;
  for (const auto& f : failures) all += f + "\n";
  EXPECT_TRUE(failures.empty()) << failures.size() << " of " << compared << " cases fail:\n" << all;
  RecordProperty("compared", compared);
  RecordProperty("skipped_idna", skipped);
  std::cout << "compared " << compared << ", skipped (IDNA) " << skipped << "\n";
}

}  // namespace
