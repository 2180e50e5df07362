#pragma once
// JSON helpers: the ordered JSON type, strict readers for page-command
// arguments and records (with the JSON reader's error texts), parsing that can
// reject repeated keys, and the JS-literal writer used for every value that
// goes into a script.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/result.hpp"
#include "support/utf8.hpp"

namespace support {

using json = nlohmann::ordered_json;

// ---------------------------------------------------------------------------
// Reader texts.

// The reader's description of a value: `null`, "boolean `true`",
// "integer `5`", "floating point `1.5`", "string \"x\"", `sequence`, `map`.
std::string describe_json(const json& value);
// "invalid type: {found}, expected {expected}"
std::string invalid_type_text(const json& found, std::string_view expected);
// "invalid value: {found}, expected {expected}"
std::string invalid_value_text(const json& found, std::string_view expected);
// "invalid length {n}, expected {expected}"
std::string invalid_length_text(std::size_t n, std::string_view expected);
// "missing field `{field}`"
std::string missing_field_text(std::string_view field);
// "duplicate field `{field}`"
std::string duplicate_field_text(std::string_view field);

// ---------------------------------------------------------------------------
// Value readers. Each accepts exactly one JSON shape and otherwise fails with
// the reader's text.

Result<std::string> read_text(const json& value);                          // "a string"
Result<double> read_number(const json& value);                             // "f64", any number
Result<bool> read_bool(const json& value);                                 // "a boolean"
Result<std::uint64_t> read_u64(const json& value);                         // "u64"
Result<json> read_value(const json& value);                                // anything
Result<std::optional<std::string>> read_optional_text(const json& value);  // null -> nullopt
Result<std::optional<bool>> read_optional_bool(const json& value);
Result<std::optional<std::uint64_t>> read_optional_u64(const json& value);
// A [name, value] array of exactly two texts ("a tuple of size 2").
Result<std::pair<std::string, std::string>> read_text_pair(const json& value);

// A JSON array whose every element is read by `reader` ("a sequence").
template <class T, class Reader>
Result<std::vector<T>> read_list(const json& value, Reader&& reader) {
  if (!value.is_array()) return fail(invalid_type_text(value, "a sequence"));
  std::vector<T> out;
  out.reserve(value.size());
  for (const auto& element : value) {
    Result<T> item = reader(element);
    if (!item) return fail(std::move(item.error()));
    out.push_back(std::move(*item));
  }
  return out;
}

// ---------------------------------------------------------------------------
// Records: a struct read either from a JSON object by field names (unknown
// keys ignored, fields read in the object's key order, then missing required
// fields reported in declared order) or from a JSON array holding the fields in
// declared order.

enum class Presence {
  required,   // object: must be there; array: must be there
  optional,   // object: may be absent (left as constructed); array: must be there (null allowed if the reader allows)
  defaulted,  // object and array: may be absent, then the default applies
};

template <class R>
class RecordReader {
 public:
  using FieldFn = std::function<Status(const json&, R&)>;

  // `name` as the reader names it: "ProxyRequest" gives "struct ProxyRequest".
  explicit RecordReader(std::string name) : name_(std::move(name)) {}

  // A field read by `fn`, which stores into the record.
  RecordReader& field(std::string key, Presence presence, FieldFn fn, std::function<void(R&)> set_default = {}) {
    fields_.push_back(Field{std::move(key), presence, std::move(fn), std::move(set_default)});
    return *this;
  }

  // A field stored into `member` by one of the value readers above.
  template <class T, class Reader>
  RecordReader& member(std::string key, T R::* m, Reader reader, Presence presence = Presence::required) {
    return field(std::move(key), presence, [m, reader](const json& v, R& r) -> Status {
      auto got = reader(v);
      if (!got) return fail(std::move(got.error()));
      r.*m = std::move(*got);
      return ok();
    });
  }

  RecordReader& text(std::string key, std::string R::* m) { return member(std::move(key), m, read_text); }
  RecordReader& number(std::string key, double R::* m) { return member(std::move(key), m, read_number); }
  RecordReader& boolean(std::string key, bool R::* m) { return member(std::move(key), m, read_bool); }
  RecordReader& value(std::string key, json R::* m) { return member(std::move(key), m, read_value); }
  RecordReader& optional_text(std::string key, std::optional<std::string> R::* m) {
    return member(std::move(key), m, read_optional_text, Presence::optional);
  }
  RecordReader& optional_bool(std::string key, std::optional<bool> R::* m) {
    return member(std::move(key), m, read_optional_bool, Presence::optional);
  }
  RecordReader& optional_u64(std::string key, std::optional<std::uint64_t> R::* m) {
    return member(std::move(key), m, read_optional_u64, Presence::optional);
  }
  // A boolean that may be absent (then `fallback`); null is still a type error.
  RecordReader& boolean_or(std::string key, bool R::* m, bool fallback) {
    return field(
        std::move(key), Presence::defaulted,
        [m](const json& v, R& r) -> Status {
          auto got = read_bool(v);
          if (!got) return fail(std::move(got.error()));
          r.*m = *got;
          return ok();
        },
        [m, fallback](R& r) { r.*m = fallback; });
  }

  const std::string& name() const { return name_; }
  std::size_t size() const { return fields_.size(); }

  Result<R> read(const json& v) const {
    R record{};
    for (const auto& f : fields_)
      if (f.set_default) f.set_default(record);
    if (v.is_object()) {
      std::vector<bool> seen(fields_.size(), false);
      for (auto it = v.begin(); it != v.end(); ++it) {
        for (std::size_t i = 0; i < fields_.size(); ++i) {
          if (fields_[i].key != it.key()) continue;
          seen[i] = true;
          if (auto st = fields_[i].read(it.value(), record); !st) return fail(std::move(st.error()));
          break;
        }
      }
      for (std::size_t i = 0; i < fields_.size(); ++i)
        if (!seen[i] && fields_[i].presence == Presence::required) return fail(missing_field_text(fields_[i].key));
      return record;
    }
    if (v.is_array()) {
      const std::size_t n = v.size();
      for (std::size_t i = 0; i < fields_.size(); ++i) {
        if (i >= n) {
          if (fields_[i].presence == Presence::defaulted) continue;
          // Counted by field position, as the reader does once a defaulted field was skipped.
          return fail(invalid_length_text(i, "struct " + name_ + " with " + std::to_string(fields_.size()) +
                                                 (fields_.size() == 1 ? " element" : " elements")));
        }
        if (auto st = fields_[i].read(v[i], record); !st) return fail(std::move(st.error()));
      }
      if (n > fields_.size()) return fail(invalid_length_text(n, "fewer elements in array"));
      return record;
    }
    return fail(invalid_type_text(v, "struct " + name_));
  }

  // Reader function object, for read_list and nested fields.
  auto reader() const {
    return [this](const json& v) { return read(v); };
  }

 private:
  struct Field {
    std::string key;
    Presence presence;
    FieldFn read;
    std::function<void(R&)> set_default;
  };
  std::string name_;
  std::vector<Field> fields_;
};

// ---------------------------------------------------------------------------
// Page-command arguments. `args` is the message's argument object; when it is
// not an object every key counts as absent. Failures read
// "invalid args `{key}` for command `{command}`: {reason}".

// "command {command} missing required key {key}"
std::string missing_key_text(std::string_view command, std::string_view key);
// "invalid args `{key}` for command `{command}`: {reason}"
std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view reason);
// The value under `key`, or nullptr when absent.
const json* find_arg(const json& args, std::string_view key);

namespace arg {
// Argument kinds: `type` is what the command receives; `optional` kinds treat an
// absent key as none.
struct Text {
  using type = std::string;
  static constexpr bool optional = false;
  static Result<type> read(const json& v) { return read_text(v); }
};
struct Number {
  using type = double;
  static constexpr bool optional = false;
  static Result<type> read(const json& v) { return read_number(v); }
};
struct Bool {
  using type = bool;
  static constexpr bool optional = false;
  static Result<type> read(const json& v) { return read_bool(v); }
};
struct OptionalText {
  using type = std::optional<std::string>;
  static constexpr bool optional = true;
  static Result<type> read(const json& v) { return read_optional_text(v); }
};
struct OptionalBool {
  using type = std::optional<bool>;
  static constexpr bool optional = true;
  static Result<type> read(const json& v) { return read_optional_bool(v); }
};
struct Value {
  using type = json;
  static constexpr bool optional = false;
  static Result<type> read(const json& v) { return v; }
};
// A record kind: R provides `static const RecordReader<R>& json_reader();`.
template <class R>
struct Record {
  using type = R;
  static constexpr bool optional = false;
  static Result<type> read(const json& v) { return R::json_reader().read(v); }
};
template <class R>
struct RecordList {
  using type = std::vector<R>;
  static constexpr bool optional = false;
  static Result<type> read(const json& v) { return read_list<R>(v, R::json_reader().reader()); }
};
}  // namespace arg

template <class Kind>
Result<typename Kind::type> read_arg(const json& args, std::string_view command, std::string_view key) {
  const json* v = find_arg(args, key);
  if (!v) {
    if constexpr (Kind::optional) {
      return typename Kind::type{};
    } else {
      return fail(invalid_args_text(key, command, missing_key_text(command, key)));
    }
  }
  Result<typename Kind::type> got = Kind::read(*v);
  if (!got) return fail(invalid_args_text(key, command, got.error()));
  return got;
}

// A record argument read by `read` (json -> Result<R>).
template <class R, class Read>
Result<R> read_record_arg_with(const json& args, std::string_view command, std::string_view key, const Read& read) {
  const json* v = find_arg(args, key);
  if (!v) return fail(invalid_args_text(key, command, missing_key_text(command, key)));
  Result<R> got = read(*v);
  if (!got) return fail(invalid_args_text(key, command, got.error()));
  return got;
}

// A record argument read by an explicit reader.
template <class R>
Result<R> read_record_arg(const json& args, std::string_view command, std::string_view key,
                          const RecordReader<R>& reader) {
  return read_record_arg_with<R>(args, command, key, [&](const json& v) { return reader.read(v); });
}

template <class R>
Result<std::vector<R>> read_record_list_arg(const json& args, std::string_view command, std::string_view key,
                                            const RecordReader<R>& reader) {
  return read_record_arg_with<std::vector<R>>(args, command, key,
                                              [&](const json& v) { return read_list<R>(v, reader.reader()); });
}

// ---------------------------------------------------------------------------
// Parsing.

// Arrays and objects nest at most this deep in what the readers accept and
// the writers write (both would otherwise recurse without bound).
inline constexpr int kMaxJsonDepth = 512;

// Exactly one JSON document, with only JSON whitespace around it: a
// byte-order mark or a NUL byte anywhere rejects the text, as does nesting
// beyond kMaxJsonDepth. The error text is the parser's (position and cause).
Result<json> parse_json(std::string_view text);
// As parse_json, and also fails with "duplicate field `{key}`" when any object
// repeats a key (the first repeat in text order).
Result<json> parse_json_unique_keys(std::string_view text);
// Where a JSON text first repeats a key (in text order): the key, and the
// key of the root object's member that holds the repeat (none when the
// repeated key is itself a key of the root object).
struct RepeatedKey {
  std::string key;
  std::optional<std::string> member;
  bool operator==(const RepeatedKey&) const = default;
};
// None when `text` repeats no key or is not JSON.
std::optional<RepeatedKey> first_repeated_key(std::string_view text);
// What the readers reject before parsing: a byte-order mark, a NUL byte
// (the parser would take it for the end of the text).
Status check_json_text(std::string_view text);
// The members of the top-level object whose values are strings or numbers,
// read from a text that may fail parse_json (too deep, a repeated key, bad
// UTF-8 somewhere): none when the text is not an object at all or its top
// level cannot be read.
std::optional<json> top_level_scalars(std::string_view text);
// `text` with every \u escape of a lone UTF-16 surrogate (a high one not
// followed by a low one, or a low one alone) replaced by \ufffd, as pages
// produce when they cut text inside a character.
std::string replace_lone_surrogates(std::string_view text);
// True when `value` nests arrays and objects deeper than `limit`.
bool nests_deeper_than(const json& value, int limit);
// True when `text` starts with one complete JSON value followed by something
// other than whitespace.
bool has_trailing_bytes(std::string_view text);

// ---------------------------------------------------------------------------
// JS literals: a JSON text that is also safe inside an HTML <script> and in
// every JavaScript string context: U+2028 and U+2029 are escaped and "</" is
// written "<\/". Invalid UTF-8 in strings is replaced with U+FFFD. A value
// with a "__proto__" key anywhere is written JSON.parse("<its JSON>"), so
// that the key stays an own key (in a literal it would set the prototype).
// Levels beyond kMaxJsonDepth are written as null.

std::string js_literal(std::string_view text);
std::string js_literal(const json& value);
inline std::string js_literal(const std::string& text) { return js_literal(std::string_view(text)); }
inline std::string js_literal(const char* text) { return js_literal(std::string_view(text)); }

// Compact JSON text with invalid UTF-8 replaced and levels beyond
// kMaxJsonDepth written as null (never throws).
std::string dump_json(const json& value);

}  // namespace support
