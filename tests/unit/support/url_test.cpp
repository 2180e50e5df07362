// URL components, error texts, percent-encoding and form decoding beyond what
// the web platform's tests and the node corpus compare.
#include <gtest/gtest.h>

#include "support/url.hpp"

namespace {

using support::EncodeSet;
using support::Url;

// `query()` and `fragment()` give the raw text after parsing: nullopt means there was no `?` or
// `#`, and an empty string means the mark was there with nothing after it.
TEST(Url, RawQueryAndFragmentAsTheParserLeavesThem) {
  struct Case {
    const char* input;
    std::optional<std::string> query;
    std::optional<std::string> fragment;
  };
  // A non-special scheme such as myapp leaves `'` as it is, while https escapes it as %27. In
  // both, spaces become %20 and `"` becomes %22. Existing escapes and `+` are kept as typed, and
  // non-ASCII text becomes its UTF-8 bytes in escapes.
  const Case cases[] = {
      {"myapp://action", std::nullopt, std::nullopt},
      {"myapp://action?", "", std::nullopt},
      {"myapp://action?#", "", ""},
      {"myapp://action?selectedOptions=[{\"a\":'b'}] x#y z", "selectedOptions=[{%22a%22:'b'}]%20x", "y%20z"},
      {"https://myapp.action?selectedOptions=[{\"a\":'b'}]", "selectedOptions=[{%22a%22:%27b%27}]", std::nullopt},
      {"myapp://action?a=%5B%5D&b=+", "a=%5B%5D&b=+", std::nullopt},
      {"myapp://action?k=中", "k=%E4%B8%AD", std::nullopt},
      {"myapp://action?k=v#watchMode=1", "k=v", "watchMode=1"},
  };
  for (const auto& c : cases) {
    auto u = Url::parse(c.input);
    ASSERT_TRUE(u) << c.input << ": " << u.error();
    EXPECT_EQ(u->query(), c.query) << c.input;
    EXPECT_EQ(u->fragment(), c.fragment) << c.input;
  }
}

TEST(Url, HostsOfOwnSchemesKeepTheirCase) {
  // A host under a non-special scheme is kept exactly as written, including its capital letter.
  auto u = Url::parse("myapp://Main/Path?x=1");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->scheme(), "myapp");
  EXPECT_FALSE(u->is_special());
  EXPECT_EQ(u->host(), "Main");
  EXPECT_EQ(u->pathname(), "/Path");
  auto s = Url::parse("HTTPS://Portal.Example.COM:443/A");
  ASSERT_TRUE(s);
  // Under a special scheme the scheme and host are lowercased and the default port 443 is dropped,
  // so `port_number` is empty. The path keeps its case.
  EXPECT_EQ(s->href(), "https://portal.example.com/A");
  EXPECT_EQ(s->port_number(), std::nullopt);
  // Without `//` after the scheme the rest is an opaque path: there is no host, and `pathname` is
  // the whole remainder.
  auto m = Url::parse("mailto:a@b.c");
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->has_opaque_path());
  EXPECT_FALSE(m->has_host());
  EXPECT_EQ(m->pathname(), "a@b.c");
}

TEST(Url, FailuresCarryTheParserText) {
  // Each failure's text must equal one of the exported error constants, so callers can compare
  // texts. An empty input fails in the same way as a relative one.
  const std::pair<const char*, const char*> cases[] = {
      {"relative/path", support::kUrlRelativeWithoutBase},
      {"", support::kUrlRelativeWithoutBase},
      {"http://a:99999/", support::kUrlInvalidPort},
      {"http://a:1x/", support::kUrlInvalidPort},
      {"http://[::1/", support::kUrlInvalidIpv6},
      {"http://[1:2:3]/", support::kUrlInvalidIpv6},
      {"http://1.2.3.256/", support::kUrlInvalidIpv4},
      {"https://", support::kUrlEmptyHost},
      {"http://user@/x", support::kUrlEmptyHost},
      {"http://a b/", support::kUrlInvalidDomainCharacter},
      {"http://a%25b/", support::kUrlInvalidDomainCharacter},
      {"myapp://a<b/", support::kUrlInvalidDomainCharacter},
      {"https://例子.com/", support::kUrlIdnaOutOfScope},
      {"https://xn--fsqu00a.com/", support::kUrlIdnaOutOfScope},
  };
  for (const auto& [input, text] : cases) {
    auto u = Url::parse(input);
    ASSERT_FALSE(u) << input << " parsed as " << u->href();
    EXPECT_EQ(u.error(), text) << input;
  }
  auto mailto = Url::parse("mailto:x");
  ASSERT_TRUE(mailto);
  // A base with an opaque path cannot resolve a relative input; only the failure is checked here,
  // not its text.
  auto rel = Url::parse("y", &*mailto);
  ASSERT_FALSE(rel);
  // An unparsable base is the base's error.
  EXPECT_EQ(Url::parse("x", std::string_view("nope")).error(), support::kUrlRelativeWithoutBase);
}

TEST(PercentEncoding, DecodeForms) {
  struct Case {
    const char* in;
    std::string bytes;
    bool valid;
  };
  // `percent_decode_bytes` never fails. Malformed escapes such as `%zz` or a trailing `%4%` stay
  // literal, and `+` is not turned into a space. In `%%41` the first `%` stays and `%41` gives
  // `A`. `percent_decode` also requires the result to be valid UTF-8, so a lone `%FF` or a cut-off
  // sequence fails, while a NUL byte passes.
  const Case cases[] = {
      {"%5B%5D", "[]", true}, {"%5b%7d", "[}", true},        {"%e4%BD%a0", "\xE4\xBD\xA0", true},
      {"a+b", "a+b", true},   {"%zz%4%", "%zz%4%", true},    {"%%41", "%A", true},
      {"%FF", "\xFF", false}, {"%E4%BD", "\xE4\xBD", false}, {"%00", std::string(1, '\0'), true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(support::percent_decode_bytes(c.in), c.bytes) << c.in;
    auto strict = support::percent_decode(c.in);
    EXPECT_EQ(strict.has_value(), c.valid) << c.in;
    if (strict) {
      EXPECT_EQ(*strict, c.bytes) << c.in;
    }
  }
  // The lossy form replaces the invalid byte with U+FFFD (EF BF BD) and keeps the text on each
  // side.
  EXPECT_EQ(support::percent_decode_lossy("a%FFb"),
            "a\xEF\xBF\xBD"
            "b");
}

TEST(PercentEncoding, EachSetEncodesItsOwnCharacters) {
  // The sample has every printable ASCII punctuation mark that some set escapes, plus DEL and a
  // two-byte UTF-8 character. Each expected row shows exactly which of them that set escapes.
  const std::string sample = "a ~\"#<>`'?^{}/:;=@[\\]|$%&+,!()\x7F\xC3\xA9";
  const std::pair<EncodeSet, std::string> cases[] = {
      {EncodeSet::c0_control, "a ~\"#<>`'?^{}/:;=@[\\]|$%&+,!()%7F%C3%A9"},
      {EncodeSet::fragment, "a%20~%22#%3C%3E%60'?^{}/:;=@[\\]|$%&+,!()%7F%C3%A9"},
      {EncodeSet::query, "a%20~%22%23%3C%3E`'?^{}/:;=@[\\]|$%&+,!()%7F%C3%A9"},
      {EncodeSet::special_query, "a%20~%22%23%3C%3E`%27?^{}/:;=@[\\]|$%&+,!()%7F%C3%A9"},
      {EncodeSet::path, "a%20~%22%23%3C%3E%60'%3F%5E%7B%7D/:;=@[\\]|$%&+,!()%7F%C3%A9"},
      {EncodeSet::userinfo, "a%20~%22%23%3C%3E%60'%3F%5E%7B%7D%2F%3A%3B%3D%40%5B%5C%5D%7C$%&+,!()%7F%C3%A9"},
      {EncodeSet::component, "a%20~%22%23%3C%3E%60'%3F%5E%7B%7D%2F%3A%3B%3D%40%5B%5C%5D%7C%24%25%26%2B%2C!()%7F%C3%A9"},
      {EncodeSet::form,
       "a%20%7E%22%23%3C%3E%60%27%3F%5E%7B%7D%2F%3A%3B%3D%40%5B%5C%5D%7C%24%25%26%2B%2C%21%28%29%7F%C3%A9"},
      {EncodeSet::unreserved,
       "a%20~%22%23%3C%3E%60%27%3F%5E%7B%7D%2F%3A%3B%3D%40%5B%5C%5D%7C%24%25%26%2B%2C%21%28%29%7F%C3%A9"},
  };
  // DEL and the non-ASCII bytes are escaped by every set in the table. The cast prints the set's
  // enumerator value when a row fails.
  for (const auto& [set, want] : cases) EXPECT_EQ(support::percent_encode(sample, set), want) << static_cast<int>(set);
  // The unreserved set keeps letters, digits and - . _ ~ only; the form set differs on * and ~.
  EXPECT_EQ(support::percent_encode("Az09-._~*", EncodeSet::unreserved), "Az09-._~%2A");
  // The form set escapes `~` but leaves `*`, the reverse of the unreserved set above.
  EXPECT_EQ(support::percent_encode("Az09-._~*", EncodeSet::form), "Az09-._%7E*");
  // Encoding with the component set and decoding gives the text back.
  EXPECT_EQ(support::percent_decode_bytes(support::percent_encode(sample, EncodeSet::component)), sample);
}

TEST(FormUrlencoded, PlusSpacesEmptyPiecesAndBadBytes) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  // Worked through: the empty piece between `&&` is skipped. `b=` gives an empty value and `=c` an
  // empty name. `d`, with no `=`, gets an empty value. Only the first `=` splits, so `e` gets
  // `f=g`. Each `+` becomes a space before escapes are decoded, so `+x+` gives ` x `, and
  // `%2B+%20` gives `+`, space, space.
  EXPECT_EQ(support::form_urlencoded_parse("a=1&&b=&=c&d&e=f=g&+x+=%2B+%20"),
            (Pairs{{"a", "1"}, {"b", ""}, {"", "c"}, {"d", ""}, {"e", "f=g"}, {" x ", "+  "}}));
  // `%FF` is an invalid byte, and so is `%C3` when followed by `(`. Each is replaced by U+FFFD,
  // and the `(` itself is kept.
  EXPECT_EQ(support::form_urlencoded_parse("k=%FF%C3%28"), (Pairs{{"k", "\xEF\xBF\xBD\xEF\xBF\xBD("}}));
  EXPECT_EQ(support::form_urlencoded_parse(""), Pairs{});
  // `query_pairs` reads only the query: the fragment's `x=1` is not a pair. The nested address is
  // decoded once, into plain text.
  auto u = Url::parse("myapp://openWindow?url=https%3A%2F%2Fe.com%2F%3Fa%3D1&title=%E6%96%B0+%E9%97%BB#x=1");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->query_pairs(), (Pairs{{"url", "https://e.com/?a=1"}, {"title", "新 闻"}}));
  // Serialising writes a space as `+`, escapes `&` and `=` inside names and values, and escapes
  // `~` as %7E.
  EXPECT_EQ(support::form_urlencoded_serialize({{"a b", "c&d=e"}, {"中", "~"}}), "a+b=c%26d%3De&%E4%B8%AD=%7E");
}

}  // namespace
