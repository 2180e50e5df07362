// Argument and record readers, strict parsing and the JS-literal writer.
#include <gtest/gtest.h>

#include "support/json.hpp"

namespace {

using support::json;
using support::Presence;
using support::RecordReader;
namespace arg = support::arg;

// ---------------------------------------------------------------------------
// Argument kinds.

template <class Kind>
std::string outcome(const json& args, const char* key = "k") {
  // Turns a read into "ok: ..." or "error: ...", choosing the rendering by Kind::type; the final
  // branch covers the optional kinds and prints "none" when empty. The command "cmd" and default
  // key "k" shape every error prefix.
  auto got = support::read_arg<Kind>(args, "cmd", key);
  if (!got) return "error: " + got.error();
  if constexpr (std::is_same_v<typename Kind::type, json>) {
    return "ok: " + got->dump();
  } else if constexpr (std::is_same_v<typename Kind::type, std::string>) {
    return "ok: " + *got;
  } else if constexpr (std::is_same_v<typename Kind::type, double>) {
    // Numbers are rendered through json dump, which keeps a decimal point, so the integer 120 read
    // as a double prints as 120.0.
    return "ok: " + json(*got).dump();
  } else if constexpr (std::is_same_v<typename Kind::type, bool>) {
    return std::string("ok: ") + (*got ? "true" : "false");
  } else {
    if (!got->has_value()) return "ok: none";
    return "ok: " + json(**got).dump();
  }
}

// name labels a failing row; got is computed while the table is built, before any comparison runs.
struct KindCase {
  const char* name;
  std::string got;
  std::string want;
};

// As the table shows, required kinds report an absent key as missing and null as a wrong type;
// optional kinds map both absent and null to none. Number accepts integers but not strings or
// booleans, and arguments that are not an object act as if every key were absent.
TEST(ReadArg, KindsFollowTheArgumentTable) {
  const std::string missing = "error: invalid args `k` for command `cmd`: command cmd missing required key k";
  const std::string pre = "error: invalid args `k` for command `cmd`: ";
  const KindCase cases[] = {
      {"text", outcome<arg::Text>({{"k", "hi"}}), "ok: hi"},
      {"text absent", outcome<arg::Text>({{"other", "hi"}}), missing},
      {"text null", outcome<arg::Text>({{"k", nullptr}}), pre + "invalid type: null, expected a string"},
      {"text number", outcome<arg::Text>({{"k", 5}}), pre + "invalid type: integer `5`, expected a string"},
      {"number integer", outcome<arg::Number>({{"k", 120}}), "ok: 120.0"},
      {"number negative", outcome<arg::Number>({{"k", -3}}), "ok: -3.0"},
      {"number fraction", outcome<arg::Number>({{"k", 1.5}}), "ok: 1.5"},
      {"number text", outcome<arg::Number>({{"k", "5"}}), pre + "invalid type: string \"5\", expected f64"},
      {"number bool", outcome<arg::Number>({{"k", true}}), pre + "invalid type: boolean `true`, expected f64"},
      {"number absent", outcome<arg::Number>(json::object()), missing},
      {"bool", outcome<arg::Bool>({{"k", false}}), "ok: false"},
      {"bool integer", outcome<arg::Bool>({{"k", 1}}), pre + "invalid type: integer `1`, expected a boolean"},
      {"bool null", outcome<arg::Bool>({{"k", nullptr}}), pre + "invalid type: null, expected a boolean"},
      {"optional text", outcome<arg::OptionalText>({{"k", "x"}}), "ok: \"x\""},
      {"optional text absent", outcome<arg::OptionalText>(json::object()), "ok: none"},
      {"optional text null", outcome<arg::OptionalText>({{"k", nullptr}}), "ok: none"},
      {"optional text number", outcome<arg::OptionalText>({{"k", 7}}),
       pre + "invalid type: integer `7`, expected a string"},
      {"optional bool absent", outcome<arg::OptionalBool>(json::object()), "ok: none"},
      {"optional bool", outcome<arg::OptionalBool>({{"k", true}}), "ok: true"},
      {"optional bool text", outcome<arg::OptionalBool>({{"k", "true"}}),
       pre + "invalid type: string \"true\", expected a boolean"},
      {"value null", outcome<arg::Value>({{"k", nullptr}}), "ok: null"},
      {"value object", outcome<arg::Value>({{"k", {{"b", 1}, {"a", 2}}}}), "ok: {\"b\":1,\"a\":2}"},
      {"value absent", outcome<arg::Value>(json::object()), missing},
      // Arguments that are not an object: every key is absent.
      {"args array", outcome<arg::Text>(json::array({"k"})), missing},
      {"args null", outcome<arg::Value>(nullptr), missing},
      {"args null optional", outcome<arg::OptionalText>(nullptr), "ok: none"},
      {"args string", outcome<arg::Bool>("k"), missing},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

TEST(ReadArg, FoundValuesAreDescribedAsTheReaderDoes) {
  const std::pair<json, std::string> cases[] = {
      {nullptr, "null"},
      {true, "boolean `true`"},
      {5, "integer `5`"},
      {-5, "integer `-5`"},
      {1.5, "floating point `1.5`"},
      {2.0, "floating point `2.0`"},
      {1e20, "floating point `1e20`"},
      {1e-5, "floating point `1e-5`"},
      {1e15, "floating point `1000000000000000.0`"},
      {0.0001, "floating point `0.0001`"},
      {"x", "string \"x\""},
      {"a\"b\\c\nd\te", "string \"a\\\"b\\\\c\\nd\\te\""},
      {"\x01", "string \"\\u{1}\""},
      {"中文", "string \"中文\""},
      {json::array({1}), "sequence"},
      {json::object({{"a", 1}}), "map"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(support::describe_json(value), text) << value.dump();
}

// ---------------------------------------------------------------------------
// Records.

struct Proxy {
  std::string url;
  std::string method;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;

  // Built once, as a function-local static, and shared by every read. The object form matches
  // fields by key; the array form matches them by position in the order declared here: url,
  // method, headers, body.
  static const RecordReader<Proxy>& json_reader() {
    static const RecordReader<Proxy> reader =
        RecordReader<Proxy>("ProxyRequest")
            .text("url", &Proxy::url)
            .text("method", &Proxy::method)
            .member("headers", &Proxy::headers,
                    [](const json& v) {
                      // Headers must be a list of two-string tuples; read_text_pair rejects any
                      // element that is not an array of exactly two strings.
                      return support::read_list<std::pair<std::string, std::string>>(v, support::read_text_pair);
                    })
            .optional_text("body", &Proxy::body);
    return reader;
  }
};

std::string proxy_outcome(const json& v) {
  auto got = Proxy::json_reader().read(v);
  if (!got) return got.error();
  std::string s = got->url + "|" + got->method + "|" + std::to_string(got->headers.size()) + "|";
  return s + (got->body ? *got->body : "<none>");
}

// The object form ignores extra keys and any key order. The array form needs all four positions,
// even the optional body, and gives a different message for too many. Missing fields are reported
// in declaration order, so url is named first.
TEST(RecordReader, ObjectAndArrayFormsWithTheReaderTexts) {
  const std::pair<json, std::string> cases[] = {
      {json::parse(R"({"url":"u","method":"GET","headers":[["a","b"]],"body":"x"})"), "u|GET|1|x"},
      {json::parse(R"({"headers":[],"method":"GET","url":"u","extra":{"any":1}})"), "u|GET|0|<none>"},
      {json::parse(R"({"url":"u","method":"GET","headers":[],"body":null})"), "u|GET|0|<none>"},
      {json::parse(R"(["u","GET",[],null])"), "u|GET|0|<none>"},
      {json::parse(R"(["u","GET",[["a","b"],["c","d"]],"b"])"), "u|GET|2|b"},
      {"x", "invalid type: string \"x\", expected struct ProxyRequest"},
      {nullptr, "invalid type: null, expected struct ProxyRequest"},
      {json::parse(R"(["u","GET",[]])"), "invalid length 3, expected struct ProxyRequest with 4 elements"},
      {json::parse(R"([])"), "invalid length 0, expected struct ProxyRequest with 4 elements"},
      {json::parse(R"(["u","GET",[],null,1])"), "invalid length 5, expected fewer elements in array"},
      {json::parse(R"({"method":"GET","headers":[]})"), "missing field `url`"},
      {json::parse(R"({"url":"u"})"), "missing field `method`"},
      {json::parse(R"({"url":"u","method":"GET"})"), "missing field `headers`"},
      // A wrong type is reported before missing fields, in the object's key order.
      {json::parse(R"({"method":5})"), "invalid type: integer `5`, expected a string"},
      {json::parse(R"({"url":"u","method":"GET","headers":{}})"), "invalid type: map, expected a sequence"},
      {json::parse(R"({"url":"u","method":"GET","headers":["a"]})"),
       "invalid type: string \"a\", expected a tuple of size 2"},
      {json::parse(R"({"url":"u","method":"GET","headers":[["a"]]})"), "invalid length 1, expected a tuple of size 2"},
      {json::parse(R"({"url":"u","method":"GET","headers":[["a","b","c"]]})"),
       "invalid length 3, expected fewer elements in array"},
      {json::parse(R"({"url":"u","method":"GET","headers":[["a",1]]})"),
       "invalid type: integer `1`, expected a string"},
      {json::parse(R"({"url":"u","method":"GET","headers":[],"body":3})"),
       "invalid type: integer `3`, expected a string"},
  };
  for (const auto& [value, want] : cases) EXPECT_EQ(proxy_outcome(value), want) << value.dump();
}

struct Card {
  std::optional<std::string> id;
  std::string title;
  std::optional<std::uint64_t> duration;
  bool is_local = true;  // the reader's default must win over the constructor's
  std::optional<std::string> btn;

  // boolean_or supplies false when is_local is absent, and that replaces the member initializer's
  // true.
  static const RecordReader<Card>& json_reader() {
    static const RecordReader<Card> reader = RecordReader<Card>("Card")
                                                 .optional_text("id", &Card::id)
                                                 .text("title", &Card::title)
                                                 .optional_u64("duration", &Card::duration)
                                                 .boolean_or("is_local", &Card::is_local, false)
                                                 .optional_text("btn", &Card::btn);
    return reader;
  }
};

TEST(RecordReader, OptionalDefaultedAndUnsignedFields) {
  // Only title is present, so id and duration stay empty and is_local takes the reader's false.
  auto plain = Card::json_reader().read(json::parse(R"({"title":"t"})"));
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_FALSE(plain->id);
  EXPECT_FALSE(plain->duration);
  EXPECT_FALSE(plain->is_local);

  auto full = Card::json_reader().read(json::parse(R"({"title":"t","duration":3000,"is_local":true,"btn":"ok"})"));
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(full->duration, 3000u);
  EXPECT_TRUE(full->is_local);
  EXPECT_EQ(full->btn, "ok");

  // optional_u64 calls a negative number an invalid value and a fraction an invalid type; null is
  // not accepted where a defaulted boolean is expected.
  const std::pair<const char*, std::string> errors[] = {
      {R"({"title":"t","duration":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"title":"t","duration":1.5})", "invalid type: floating point `1.5`, expected u64"},
      {R"({"title":"t","is_local":null})", "invalid type: null, expected a boolean"},
      {R"({"id":null})", "missing field `title`"},
      // Array form: a defaulted field may be missing, a later optional one may not.
      {R"([null,"t",null])", "invalid length 4, expected struct Card with 5 elements"},
      {R"([null,"t",null,true,null,1])", "invalid length 6, expected fewer elements in array"},
  };
  for (const auto& [text, want] : errors) {
    auto got = Card::json_reader().read(json::parse(text));
    ASSERT_FALSE(got) << text;
    EXPECT_EQ(got.error(), want) << text;
  }
  // The full array form fills all five fields by position: id, title, duration, is_local, btn.
  auto array_form = Card::json_reader().read(json::parse(R"(["i","t",10,true,"b"])"));
  ASSERT_TRUE(array_form) << array_form.error();
  EXPECT_EQ(array_form->id, "i");
  EXPECT_EQ(array_form->btn, "b");
}

struct Stock {
  std::string symbol;
  double price = 0;
  double change = 0;
  static const RecordReader<Stock>& json_reader() {
    // The array form is [symbol, price, change]; number accepts integers, so 1 and 3 read as 1.0
    // and 3.0.
    static const RecordReader<Stock> reader = RecordReader<Stock>("StockData")
                                                  .text("symbol", &Stock::symbol)
                                                  .number("price", &Stock::price)
                                                  .number("change", &Stock::change);
    return reader;
  }
};

// A record list may mix object and array elements. An element's error is reported with the same
// invalid-args prefix as the list, and a non-array value fails as a map where a sequence was
// expected.
TEST(ReadArg, RecordAndRecordListArguments) {
  const json args = json::parse(R"({"stocks":[{"symbol":"A","price":1,"change":-0.5},["B",2.5,3]],"bad":[["C",1]],
                                    "notlist":{"symbol":"A"},"request":{"url":"u"}})");
  auto list = support::read_arg<arg::RecordList<Stock>>(args, "update_widgets", "stocks");
  ASSERT_TRUE(list) << list.error();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].price, 1.0);
  EXPECT_EQ((*list)[1].symbol, "B");
  EXPECT_EQ((*list)[1].change, 3.0);

  auto bad = support::read_arg<arg::RecordList<Stock>>(args, "update_widgets", "bad");
  ASSERT_FALSE(bad);
  EXPECT_EQ(
      bad.error(),
      "invalid args `bad` for command `update_widgets`: invalid length 2, expected struct StockData with 3 elements");
  auto notlist = support::read_record_list_arg(args, "update_widgets", "notlist", Stock::json_reader());
  ASSERT_FALSE(notlist);
  EXPECT_EQ(notlist.error(),
            "invalid args `notlist` for command `update_widgets`: invalid type: map, expected a sequence");
  // read_arg with arg::Record finds the reader through the record's json_reader(); read_record_arg
  // takes the reader explicitly and formats errors the same way.
  auto missing = support::read_arg<arg::Record<Proxy>>(args, "proxy_request", "nothere");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(),
            "invalid args `nothere` for command `proxy_request`: command proxy_request missing required key nothere");
  auto request = support::read_record_arg(args, "proxy_request", "request", Proxy::json_reader());
  ASSERT_FALSE(request);
  EXPECT_EQ(request.error(), "invalid args `request` for command `proxy_request`: missing field `method`");
}

// ---------------------------------------------------------------------------
// Parsing.

TEST(ParseJson, RepeatedKeysAndTrailingBytes) {
  // parse_json_unique_keys rejects a key repeated within one object at any depth, even when other
  // keys sit between the two; the same name in sibling or nested objects is fine.
  const std::pair<const char*, std::string> cases[] = {
      {R"({"a":1,"b":2})", "ok"},
      {R"({"x":{"a":1},"a":{"a":2}})", "ok"},  // same name in different objects
      {R"([{"a":1},{"a":1}])", "ok"},
      {R"({"a":1,"a":2})", "duplicate field `a`"},
      {R"({"o":[{"k":1,"j":{"k":0},"k":2}]})", "duplicate field `k`"},
      {R"({"t":"x","b":1,"t":"y"})", "duplicate field `t`"},
  };
  for (const auto& [text, want] : cases) {
    auto got = support::parse_json_unique_keys(text);
    EXPECT_EQ(got ? std::string("ok") : got.error(), want) << text;
    // The plain parser accepts all of them.
    EXPECT_TRUE(support::parse_json(text)) << text;
  }
  // Text after a value, truncated input, empty input and an invalid UTF-8 byte inside a string
  // fail in both parsers.
  for (const char* bad : {"[1] x", "{} {}", "[", "", "\"\xff\""}) {
    EXPECT_FALSE(support::parse_json(bad)) << bad;
    EXPECT_FALSE(support::parse_json_unique_keys(bad)) << bad;
  }
  // Where the first repeat sits: a root key, or inside one root member.
  using support::RepeatedKey;
  // first_repeated_key gives the key and the root member it sits under, or no member when it is a
  // root key or the root is an array. Text order decides: in the p case the k repeat inside p
  // comes before the root z repeat. Input that ends before a repeat is complete gives none.
  const std::pair<const char*, std::optional<RepeatedKey>> where[] = {
      {R"({"a":1,"b":2})", std::nullopt},
      {R"({"x":{"a":1},"a":{"a":2}})", std::nullopt},
      {R"({"a":1,"a":2})", RepeatedKey{"a", std::nullopt}},
      {R"({"cmd":"x","payload":{"title":"a","body":"b","title":"c"}})", RepeatedKey{"title", "payload"}},
      {R"({"p":{"q":[{"k":1},{"k":1,"k":2}]},"z":1,"z":2})", RepeatedKey{"k", "p"}},
      {R"({"p":{"k":1},"q":{"k":1},"p":0})", RepeatedKey{"p", std::nullopt}},
      {R"([{"k":1,"k":2}])", RepeatedKey{"k", std::nullopt}},
      {R"({"a":1,"a":)", std::nullopt},  // not JSON before the repeat is complete
  };
  for (const auto& [text, want] : where) EXPECT_EQ(support::first_repeated_key(text), want) << text;

  auto err = support::parse_json("[1] x");
  ASSERT_FALSE(err);
  // The error text must not carry the library's own exception prefix.
  EXPECT_EQ(err.error().find("[json.exception"), std::string::npos) << err.error();
  // Whitespace around a single value is allowed.
  EXPECT_TRUE(support::parse_json(" \n[1]\t "));

  // True only when a complete value is followed by something other than whitespace; incomplete or
  // invalid input and trailing whitespace give false.
  EXPECT_TRUE(support::has_trailing_bytes("[] x"));
  EXPECT_TRUE(support::has_trailing_bytes("{}{}"));
  EXPECT_TRUE(support::has_trailing_bytes("1 2"));
  EXPECT_FALSE(support::has_trailing_bytes("[]  \n"));
  EXPECT_FALSE(support::has_trailing_bytes("["));
  EXPECT_FALSE(support::has_trailing_bytes("x"));
}

// ---------------------------------------------------------------------------
// JS literals.

TEST(JsLiteral, EscapesWhatEndsAScriptOrALine) {
  const std::pair<std::string, std::string> cases[] = {
      {"a", "\"a\""},
      {"</script><script>alert(1)</script>", "\"<\\/script><script>alert(1)<\\/script>\""},
      {"a\xE2\x80\xA8"
       "b\xE2\x80\xA9"
       "c",
       "\"a\\u2028b\\u2029c\""},
      {"quote\" back\\ nl\n", "\"quote\\\" back\\\\ nl\\n\""},
      {"\x01", "\"\\u0001\""},
      {"bad\xFFutf8", "\"bad\xEF\xBF\xBDutf8\""},
      {"中文 '单引号'", "\"中文 '单引号'\""},
      {"<!-- x -->", "\"<!-- x -->\""},
  };
  for (const auto& [text, want] : cases) {
    EXPECT_EQ(support::js_literal(text), want) << text;
  }
  // Any JSON value, escaped the same way inside, and still valid JSON.
  const json value = json::parse(R"({"k</":"</x>","n":[1,2.5,null,true],"s":"\u2028"})");
  const std::string lit = support::js_literal(value);
  EXPECT_EQ(lit, "{\"k<\\/\":\"<\\/x>\",\"n\":[1,2.5,null,true],\"s\":\"\\u2028\"}");
  EXPECT_EQ(json::parse(lit), value);
  // A string holding invalid UTF-8 never throws.
  json broken = std::string("\xC3\x28");
  EXPECT_EQ(support::js_literal(broken), "\"\xEF\xBF\xBD(\"");
}

TEST(Utf8, InvalidSequencesBecomeOneReplacementEach) {
  // R is the UTF-8 encoding of U+FFFD, the replacement character.
  const std::string R = "\xEF\xBF\xBD";
  // A truncated multi-byte sequence becomes one R, while each byte of a surrogate or overlong
  // encoding and each stray byte becomes its own R.
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "plain"},
      {"\xC3\xA9", "\xC3\xA9"},
      {"\xC3\x28", R + "("},
      {"\xE4\xBD", R},              // truncated three-byte sequence
      {"\xF0\x9F\x98", R},          // truncated four-byte sequence
      {"\xED\xA0\x80", R + R + R},  // surrogate
      {"\xC0\xAF", R + R},          // overlong
      {"\xFF\xFE", R + R},
      {"a\x80"
       "b",
       "a" + R + "b"},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(support::utf8_replace_invalid(in), want) << in;
    // Valid exactly when replacing changes nothing.
    EXPECT_EQ(support::is_valid_utf8(in), in == want) << in;
  }
}

}  // namespace
