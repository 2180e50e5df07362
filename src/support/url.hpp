#pragma once
// URLs as the WHATWG URL Standard parses and serialises them (the subset the
// system needs: special schemes http, https, ws, wss, ftp, file and any
// non-special scheme such as myapp:, kerno:, auth-callback:, mailto:, tel:,
// javascript:). Hosts with non-ASCII characters or punycode labels ("xn--")
// need IDNA, which is out of scope: they fail with "invalid international
// domain name". Also application/x-www-form-urlencoded parsing and
// percent-encoding.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/result.hpp"

namespace support {

// Parser error texts.
inline constexpr const char* kUrlRelativeWithoutBase = "relative URL without a base";
inline constexpr const char* kUrlRelativeWithOpaqueBase = "relative URL with a cannot-be-a-base base";
inline constexpr const char* kUrlEmptyHost = "empty host";
inline constexpr const char* kUrlInvalidPort = "invalid port number";
inline constexpr const char* kUrlInvalidIpv4 = "invalid IPv4 address";
inline constexpr const char* kUrlInvalidIpv6 = "invalid IPv6 address";
inline constexpr const char* kUrlInvalidDomainCharacter = "invalid domain character";
inline constexpr const char* kUrlIdnaOutOfScope = "invalid international domain name";

class Url {
 public:
  // Parses `input` against an optional base URL.
  static Result<Url> parse(std::string_view input, const Url* base = nullptr);
  static Result<Url> parse(std::string_view input, std::string_view base);

  // Serialisation and the URL API's getters (as node's `URL` gives them).
  std::string href() const;
  std::string protocol() const { return scheme_ + ":"; }  // "https:"
  const std::string& username() const { return username_; }
  const std::string& password() const { return password_; }
  std::string host() const;      // hostname plus ":port" when there is a port
  std::string hostname() const;  // serialised host, "" when none
  std::string port() const;      // "" when none or default
  std::string pathname() const;
  std::string search() const;  // "?query", "" when the query is empty or absent
  std::string hash() const;    // "#fragment", "" when empty or absent
  std::string origin() const;  // "null" for opaque origins

  // Components.
  const std::string& scheme() const { return scheme_; }  // "https", no colon
  bool is_special() const;
  bool has_host() const { return host_.has_value(); }
  std::optional<std::uint16_t> port_number() const { return port_; }
  bool has_opaque_path() const { return opaque_path_.has_value(); }
  // The raw (percent-encoded) query without "?", absent when there is no "?".
  const std::optional<std::string>& query() const { return query_; }
  const std::optional<std::string>& fragment() const { return fragment_; }
  // The query's name/value pairs, decoded as URLSearchParams does.
  std::vector<std::pair<std::string, std::string>> query_pairs() const;

  bool operator==(const Url& other) const { return href() == other.href(); }

 private:
  friend class UrlParser;
  std::string scheme_;
  std::string username_;
  std::string password_;
  std::optional<std::string> host_;  // serialised form ("[::1]" for IPv6)
  std::optional<std::uint16_t> port_;
  std::vector<std::string> path_;
  std::optional<std::string> opaque_path_;
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;
};

// Default port of a special scheme, or none.
std::optional<std::uint16_t> default_port(std::string_view scheme);
bool is_special_scheme(std::string_view scheme);

// ---------------------------------------------------------------------------
// Percent-encoding.

enum class EncodeSet {
  c0_control,     // C0 controls and above U+007E
  fragment,       // C0 + space " < > `
  query,          // C0 + space " # < >
  special_query,  // query + '
  path,           // query + ? ^ ` { }
  userinfo,       // path + / : ; = @ [ \ ] |
  component,      // userinfo + $ % & + ,
  form,           // application/x-www-form-urlencoded: component + ! ' ( ) ~
  unreserved,     // every byte but ASCII letters, digits and - . _ ~
};

bool in_encode_set(unsigned char byte, EncodeSet set);
// Each byte of `text` (UTF-8) in `set` becomes %XX (upper-case hex).
std::string percent_encode(std::string_view text, EncodeSet set);
// "%" followed by two hex digits (either case) becomes that byte; any other
// "%" stays; "+" stays "+". The bytes are returned as they come out.
std::string percent_decode_bytes(std::string_view text);
// As percent_decode_bytes, failing when the result is not valid UTF-8.
Result<std::string> percent_decode(std::string_view text);
// As percent_decode_bytes, invalid UTF-8 replaced with U+FFFD.
std::string percent_decode_lossy(std::string_view text);

// ---------------------------------------------------------------------------
// application/x-www-form-urlencoded.

// Splits on "&", drops empty pieces, splits each at the first "=", turns "+"
// into a space, percent-decodes, and replaces invalid UTF-8 with U+FFFD.
std::vector<std::pair<std::string, std::string>> form_urlencoded_parse(std::string_view query);
// The serialiser URLSearchParams.toString() uses (space as "+").
std::string form_urlencoded_serialize(const std::vector<std::pair<std::string, std::string>>& pairs);

}  // namespace support
