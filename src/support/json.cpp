/*
 * Implements the JSON helpers: the reader's error texts, built around describe_json; value readers
 * that each accept one shape; and parsers over nlohmann's parser. parse_json and
 * parse_json_unique_keys first run check_json_text, then parse with a callback that throws TooDeep
 * at the nesting limit (and DuplicateKey on a repeat), turning those and the library's exceptions
 * into failures. first_repeated_key, top_level_scalars and has_trailing_bytes are lenient probes
 * that answer nothing instead of failing. dump_json and js_literal walk a value iteratively before
 * dumping it and clip it when it is too deep, so the dump's recursion stays bounded.
 */
#include "support/json.hpp"

#include <cmath>
#include <limits>
#include <set>

#include <fmt/format.h>

namespace support {

namespace {

// A string as the reader quotes it: double quotes, with backslash escapes for
// quote, backslash, common controls and \u{..} for other controls.
std::string quote_debug(std::string_view s) {
  std::string out = "\"";
  for (char32_t cp : utf8_decode(s)) {
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case 0: out += "\\0"; break;
      default:
        if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029)
          out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(cp));
        else
          utf8_append(out, cp);
    }
  }
  out += "\"";
  return out;
}

// Shortest round-trip text of a float, always with a decimal point or exponent.
std::string float_text(double d) {
  // NaN and the infinities get fixed spellings; infinities keep their sign.
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
  std::string s = fmt::format("{}", d);
  // Exponents as "1e20" and "1e-5", not "1e+20" and "1e-05".
  if (auto e = s.find('e'); e != std::string::npos) {
    // `digits` starts just after the 'e'. A '+' is removed, a '-' is stepped over, then leading
    // zeros are removed while one digit remains: "1e+20" gives "1e20" and "1e-05" gives "1e-5".
    std::size_t digits = e + 1;
    if (s[digits] == '+') s.erase(digits, 1);
    if (s[digits] == '-') ++digits;
    while (digits + 1 < s.size() && s[digits] == '0') s.erase(digits, 1);
  }
  // A whole number such as 5.0, which fmt writes as "5", becomes "5.0" so it still reads as a
  // float.
  if (s.find_first_of(".eE") == std::string::npos) s += ".0";
  return s;
}

// Thrown from the parse callback to carry the repeated key out of json::parse to the catch in
// parse_json_unique_keys.
struct DuplicateKey {
  std::string key;
};

// Drops a leading bracketed tag up to the first "] ", as in nlohmann's
// "[json.exception.parse_error.101] parse error ...". Text without "] " is kept whole.
std::string strip_exception_prefix(const char* what) {
  std::string s = what;
  if (!s.empty() && s[0] == '[') {
    if (auto close = s.find("] "); close != std::string::npos) s.erase(0, close + 2);
  }
  return s;
}

}  // namespace

std::string describe_json(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>() ? "true" : "false");
    case json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case json::value_t::number_integer: return fmt::format("integer `{}`", v.get<std::int64_t>());
    case json::value_t::number_float: return fmt::format("floating point `{}`", float_text(v.get<double>()));
    case json::value_t::string: return "string " + quote_debug(v.get_ref<const std::string&>());
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    case json::value_t::binary: return "byte array";
    case json::value_t::discarded: return "discarded value";
  }
  return "unknown value";
}

std::string invalid_type_text(const json& found, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe_json(found), expected);
}
std::string invalid_value_text(const json& found, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", describe_json(found), expected);
}
std::string invalid_length_text(std::size_t n, std::string_view expected) {
  return fmt::format("invalid length {}, expected {}", n, expected);
}
std::string missing_field_text(std::string_view field) { return fmt::format("missing field `{}`", field); }
std::string duplicate_field_text(std::string_view field) { return fmt::format("duplicate field `{}`", field); }

Result<std::string> read_text(const json& v) {
  if (!v.is_string()) return fail(invalid_type_text(v, "a string"));
  return v.get<std::string>();
}

Result<double> read_number(const json& v) {
  if (!v.is_number()) return fail(invalid_type_text(v, "f64"));
  return v.get<double>();
}

Result<bool> read_bool(const json& v) {
  if (!v.is_boolean()) return fail(invalid_type_text(v, "a boolean"));
  return v.get<bool>();
}

// Both integer kinds are accepted. A negative one is an invalid value, not an invalid type: -1
// gives "invalid value: integer `-1`, expected u64". A float such as 1.0 is a type error.
Result<std::uint64_t> read_u64(const json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer()) {
    const auto i = v.get<std::int64_t>();
    if (i >= 0) return static_cast<std::uint64_t>(i);
    return fail(invalid_value_text(v, "u64"));
  }
  return fail(invalid_type_text(v, "u64"));
}

Result<json> read_value(const json& v) { return v; }

// Only null means absent; any other value must pass the plain reader, and that reader's error text
// is passed on unchanged.
Result<std::optional<std::string>> read_optional_text(const json& v) {
  if (v.is_null()) return std::optional<std::string>{};
  auto got = read_text(v);
  if (!got) return fail(std::move(got.error()));
  return std::optional<std::string>(std::move(*got));
}

Result<std::optional<bool>> read_optional_bool(const json& v) {
  if (v.is_null()) return std::optional<bool>{};
  auto got = read_bool(v);
  if (!got) return fail(std::move(got.error()));
  return std::optional<bool>(*got);
}

Result<std::optional<std::uint64_t>> read_optional_u64(const json& v) {
  if (v.is_null()) return std::optional<std::uint64_t>{};
  auto got = read_u64(v);
  if (!got) return fail(std::move(got.error()));
  return std::optional<std::uint64_t>(*got);
}

// Checks run in this order: type, too short, each element, then too long. So ["a", 1, "c"] fails
// on element 1's type, while ["a", "b", "c"] gives "invalid length 3, expected fewer elements in
// array".
Result<std::pair<std::string, std::string>> read_text_pair(const json& v) {
  constexpr std::string_view kExpected = "a tuple of size 2";
  if (!v.is_array()) return fail(invalid_type_text(v, kExpected));
  if (v.size() < 2) return fail(invalid_length_text(v.size(), kExpected));
  auto first = read_text(v[0]);
  if (!first) return fail(std::move(first.error()));
  auto second = read_text(v[1]);
  if (!second) return fail(std::move(second.error()));
  if (v.size() > 2) return fail(invalid_length_text(v.size(), "fewer elements in array"));
  return std::pair<std::string, std::string>(std::move(*first), std::move(*second));
}

std::string missing_key_text(std::string_view command, std::string_view key) {
  return fmt::format("command {} missing required key {}", command, key);
}

std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view reason) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

// Arguments that are not an object make every key absent. The pointer returned points into `args`
// and lives only as long as it does.
const json* find_arg(const json& args, std::string_view key) {
  if (!args.is_object()) return nullptr;
  auto it = args.find(key);
  if (it == args.end()) return nullptr;
  return &*it;
}

namespace {

struct TooDeep {};
constexpr const char* kTooDeepText = "nesting deeper than 512 levels";
static_assert(kMaxJsonDepth == 512, "kTooDeepText names the limit");

// `depth` counts the containers around the one that starts.
bool too_deep(int depth, json::parse_event_t event) {
  return (event == json::parse_event_t::object_start || event == json::parse_event_t::array_start) &&
         depth >= kMaxJsonDepth;
}

std::pair<std::size_t, std::size_t> line_and_column(std::string_view text, std::size_t at) {
  std::size_t line = 1, column = 1;
  for (std::size_t i = 0; i < at; ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
  }
  return {line, column};
}

// Iterative walks: a value can be deeper than the stack allows recursion.
template <class Visit>
bool any_value(const json& value, Visit&& visit) {
  // An explicit stack of (node, depth) pairs, with the root at depth 0. The walk stops at the
  // first node the visitor accepts. Children come off the stack in reverse order, which none of
  // the callers here depends on.
  std::vector<std::pair<const json*, int>> todo{{&value, 0}};
  while (!todo.empty()) {
    auto [v, depth] = todo.back();
    todo.pop_back();
    if (visit(*v, depth)) return true;
    if (v->is_structured())
      for (const auto& child : *v) todo.emplace_back(&child, depth + 1);
  }
  return false;
}

// Checks objects at every depth, including those inside arrays.
bool has_proto_key(const json& value) {
  return any_value(value, [](const json& v, int) { return v.is_object() && v.contains("__proto__"); });
}

// A copy cut below `depth` levels (recursion bounded by the limit).
json clipped(const json& value, int levels) {
  // Scalars are copied as they are, and a container reached with no levels left becomes null.
  // clipped([[1]], 1) gives [null], matching nests_deeper_than([[1]], 1) being true.
  if (!value.is_structured()) return value;
  if (levels <= 0) return nullptr;
  json out = value.is_object() ? json::object() : json::array();
  if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) out[it.key()] = clipped(it.value(), levels - 1);
  } else {
    for (const auto& v : value) out.push_back(clipped(v, levels - 1));
  }
  return out;
}

// The top-level object's scalar members, as far as the text can be read.
class TopScalars final : public nlohmann::json_sax<json> {
 public:
  json members = json::object();
  bool is_object = false;

  // Keeps booleans, numbers and strings that sit directly under the root object. Nulls are
  // skipped, and values inside nested arrays or objects are skipped because depth_ is then above
  // 1.
  bool null() override { return true; }
  bool boolean(bool v) override { return put(json(v)); }
  bool number_integer(number_integer_t v) override { return put(json(v)); }
  bool number_unsigned(number_unsigned_t v) override { return put(json(v)); }
  bool number_float(number_float_t v, const string_t&) override { return put(json(v)); }
  bool string(string_t& v) override { return put(json(v)); }
  // Returning false stops the parse. Members already gathered stay in `members`.
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override {
    if (depth_ == 0) is_object = true;
    ++depth_;
    return true;
  }
  bool key(string_t& k) override {
    if (depth_ == 1) key_ = k;
    return true;
  }
  bool end_object() override {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) override {
    // A root that is an array stops the parse at once, leaving is_object false.
    if (depth_ == 0) return false;
    ++depth_;
    return true;
  }
  bool end_array() override {
    --depth_;
    return true;
  }
  // A syntax error stops the parse without throwing and keeps what was read up to that point.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  bool put(json v) {
    // The first of repeated keys counts.
    if (depth_ == 1 && !members.contains(key_)) members[key_] = std::move(v);
    return true;
  }
  int depth_ = 0;
  std::string key_;
};

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of the \uXXXX escape at `at` (which points at the backslash), or -1.
long escape_unit(std::string_view text, std::size_t at) {
  if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return -1;
  long unit = 0;
  for (std::size_t i = at + 2; i < at + 6; ++i) {
    const int h = hex_digit(text[i]);
    if (h < 0) return -1;
    unit = unit * 16 + h;
  }
  return unit;
}

}  // namespace

Status check_json_text(std::string_view text) {
  // The byte-order mark is looked for only at the very start, while a NUL is looked for anywhere.
  // Each message copies the parser's layout, and a NUL is placed at its first position.
  if (text.size() >= 3 && text.compare(0, 3, "\xEF\xBB\xBF") == 0)
    return fail("parse error at line 1, column 1: syntax error while parsing value - byte-order mark before the value");
  if (const auto at = text.find('\0'); at != std::string_view::npos) {
    const auto [line, column] = line_and_column(text, at);
    return fail(fmt::format(
        "parse error at line {}, column {}: syntax error while parsing value - NUL byte in the text", line, column));
  }
  return ok();
}

Result<json> parse_json(std::string_view text) {
  if (auto st = check_json_text(text); !st) return fail(std::move(st.error()));
  // The callback returns true each time, so every value is kept; it only enforces the depth limit.
  json::parser_callback_t limit = [](int depth, json::parse_event_t event, json&) {
    if (too_deep(depth, event)) throw TooDeep{};
    return true;
  };
  try {
    return json::parse(text.begin(), text.end(), limit);
  } catch (const TooDeep&) {
    return fail(kTooDeepText);
  } catch (const json::exception& e) {
    return fail(strip_exception_prefix(e.what()));
  }
}

std::optional<json> top_level_scalars(std::string_view text) {
  TopScalars sax;
  // Parsed leniently, so bytes after the root object do not matter. Any exception is swallowed and
  // the members gathered so far are kept.
  try {
    (void)json::sax_parse(text.begin(), text.end(), &sax, json::input_format_t::json, false);
  } catch (const std::exception&) {
  }
  if (!sax.is_object) return std::nullopt;
  return sax.members;
}

std::string replace_lone_surrogates(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (!in_string) {
      if (c == '"') in_string = true;
      out += c;
      continue;
    }
    if (c == '"') {
      in_string = false;
      out += c;
      continue;
    }
    // A backslash as the final byte has nothing after it and is copied as it is.
    if (c != '\\' || i + 1 >= text.size()) {
      out += c;
      continue;
    }
    const long unit = escape_unit(text, i);
    if (unit < 0xD800 || unit > 0xDFFF) {
      // Any other escape: copied whole, so that "\\" never starts one.
      out.append(text.substr(i, 2));
      ++i;
      continue;
    }
    // Only a high surrogate (D800 to DBFF) looks at the escape six bytes on. A low surrogate on
    // its own gets -1 and is replaced.
    const long next = unit <= 0xDBFF ? escape_unit(text, i + 6) : -1;
    if (next >= 0xDC00 && next <= 0xDFFF) {
      // A valid pair is copied as its 12 bytes; the loop's ++i completes the skip.
      out.append(text.substr(i, 12));
      i += 11;
    } else {
      out += "\\ufffd";
      i += 5;
    }
  }
  return out;
}

bool nests_deeper_than(const json& value, int limit) {
  return any_value(value, [limit](const json& v, int depth) { return v.is_structured() && depth >= limit; });
}

Result<json> parse_json_unique_keys(std::string_view text) {
  // Each open object keeps the set of keys seen so far; arrays need no entry
  // because a key always belongs to the innermost open object.
  std::vector<std::set<std::string>> open;
  if (auto st = check_json_text(text); !st) return fail(std::move(st.error()));
  // For a key event, `parsed` holds the key text. The innermost open object's set catches a
  // repeat, so the same key in sibling objects is allowed.
  json::parser_callback_t check = [&open](int depth, json::parse_event_t event, json& parsed) {
    if (too_deep(depth, event)) throw TooDeep{};
    switch (event) {
      case json::parse_event_t::object_start: open.emplace_back(); break;
      case json::parse_event_t::object_end:
        if (!open.empty()) open.pop_back();
        break;
      case json::parse_event_t::key: {
        const auto& key = parsed.get_ref<const std::string&>();
        if (!open.empty() && !open.back().insert(key).second) throw DuplicateKey{key};
        break;
      }
      default: break;
    }
    return true;
  };
  try {
    return json::parse(text.begin(), text.end(), check);
  } catch (const DuplicateKey& d) {
    return fail(duplicate_field_text(d.key));
  } catch (const TooDeep&) {
    return fail(kTooDeepText);
  } catch (const json::exception& e) {
    return fail(strip_exception_prefix(e.what()));
  }
}

std::optional<RepeatedKey> first_repeated_key(std::string_view text) {
  struct Open {
    bool object;
    std::set<std::string> keys;
  };
  std::vector<Open> open;
  std::optional<std::string> member;  // the root object's key whose value is being read
  std::optional<RepeatedKey> first;
  // Arrays are pushed too, so open.size() == 1 means the root object itself. `member` is the last
  // root key seen: {"a":{"x":1,"x":2}} gives {x, a}, and {"a":1,"a":2} gives {a, none}. Under a
  // root array, `member` is never set.
  json::parser_callback_t check = [&](int /*depth*/, json::parse_event_t event, json& parsed) {
    switch (event) {
      case json::parse_event_t::object_start: open.push_back({true, {}}); break;
      case json::parse_event_t::array_start: open.push_back({false, {}}); break;
      case json::parse_event_t::object_end:
      case json::parse_event_t::array_end:
        if (!open.empty()) open.pop_back();
        break;
      case json::parse_event_t::key: {
        const auto& key = parsed.get_ref<const std::string&>();
        if (open.empty() || !open.back().object) break;
        const bool at_root = open.size() == 1;
        // !first keeps only the earliest repeat in text order.
        if (!open.back().keys.insert(key).second && !first) first = RepeatedKey{key, at_root ? std::nullopt : member};
        if (at_root) member = key;
        break;
      }
      default: break;
    }
    return true;
  };
  try {
    const json parsed = json::parse(text.begin(), text.end(), check);
    (void)parsed;
  } catch (const json::exception&) {
    // A parse error gives none, even when a repeat was found before the error.
    return std::nullopt;
  }
  return first;
}

bool has_trailing_bytes(std::string_view text) {
  // A value that parses leniently (prefix only) but not strictly has trailing bytes.
  nlohmann::detail::json_sax_acceptor<json> acceptor;
  // Parsed leniently, the text only has to begin with a complete value. "{} x" passes here but
  // fails json::accept, giving true, while "{x" fails here and gives false.
  const bool prefix_ok = json::sax_parse(text.begin(), text.end(), &acceptor, json::input_format_t::json, false);
  if (!prefix_ok) return false;
  return !json::accept(text.begin(), text.end());
}

std::string dump_json(const json& value) {
  // Clipping copies the value, so it is done only when the iterative check finds nesting past the
  // limit. The dump is compact, replaces invalid UTF-8 with U+FFFD and keeps other non-ASCII as
  // raw UTF-8.
  if (nests_deeper_than(value, kMaxJsonDepth))
    return clipped(value, kMaxJsonDepth).dump(-1, ' ', false, json::error_handler_t::replace);
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// The text is wrapped as a JSON string, so it is written as a quoted literal.
std::string js_literal(std::string_view text) { return js_literal(json(std::string(text))); }

std::string js_literal(const json& value) {
  // JSON.parse keeps "__proto__" an own key; a literal would set the prototype.
  if (has_proto_key(value)) return "JSON.parse(" + js_literal(json(dump_json(value))) + ")";
  const std::string raw = dump_json(value);
  std::string out;
  out.reserve(raw.size() + 8);
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    // "</" can occur only inside JSON strings, where "\/" is a valid escape, so the value is
    // unchanged.
    if (c == '<' && i + 1 < raw.size() && raw[i + 1] == '/') {
      out += "<\\/";
      ++i;
    } else if (c == '\xE2' && i + 2 < raw.size() && raw[i + 1] == '\x80' &&
               (raw[i + 2] == '\xA8' || raw[i + 2] == '\xA9')) {
      // E2 80 A8 and E2 80 A9 are U+2028 and U+2029 in UTF-8. They come out raw because the dump
      // keeps non-ASCII, and they too occur only inside strings.
      out += raw[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace support
