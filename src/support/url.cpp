/*
 * Parses URL text into a Url with the URL Standard's state machine and serialises its parts back
 * into strings, with percent-encoding, percent-decoding and form-urlencoded helpers around it.
 * UrlParser::run trims and cleans the input into code points, then parse walks them one at a time,
 * gathering text in a buffer that the host, port, path and query states hand to parse_host,
 * encode_cps or append_encoded when a delimiter arrives. Hosts go through parse_ipv6,
 * parse_opaque_host or an ASCII-only domain path that turns domains ending in a number into dotted
 * IPv4. Non-ASCII and punycode domains are refused rather than converted.
 */
#include "support/url.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "support/text.hpp"
#include "support/utf8.hpp"

namespace support {

namespace {

// Above every Unicode code point, so it can mark the end of input in at() without clashing with a
// real character.
constexpr char32_t kEof = 0xFFFFFFFF;

bool is_ascii_alpha(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char32_t c) { return c >= '0' && c <= '9'; }
bool is_ascii_hex(char32_t c) { return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_ascii_alnum(char32_t c) { return is_ascii_alpha(c) || is_ascii_digit(c); }
int hex_value(char32_t c) {
  if (c >= '0' && c <= '9') return static_cast<int>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<int>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<int>(c - 'A' + 10);
  return -1;
}

// The code point is written as UTF-8 first and each byte is tested on its own; in_encode_set
// encodes every byte above 0x7E, so a non-ASCII character becomes several escapes.
void append_encoded(std::string& out, char32_t cp, EncodeSet set) {
  std::string bytes;
  utf8_append(bytes, cp);
  for (unsigned char b : bytes) {
    if (in_encode_set(b, set))
      out += fmt::format("%{:02X}", b);
    else
      out.push_back(static_cast<char>(b));
  }
}

std::string encode_cps(std::u32string_view cps, EncodeSet set) {
  std::string out;
  for (char32_t cp : cps) append_encoded(out, cp, set);
  return out;
}

// With normalized_only only "X:" counts; otherwise "X|" is accepted too.
bool is_windows_drive_letter(std::u32string_view s, bool normalized_only = false) {
  if (s.size() != 2 || !is_ascii_alpha(s[0])) return false;
  return s[1] == ':' || (!normalized_only && s[1] == '|');
}

bool is_normalized_drive_letter(std::string_view s) {
  return s.size() == 2 && is_ascii_alpha(static_cast<unsigned char>(s[0])) && s[1] == ':';
}

// For example "c:/x", "c|" and "c:?q" match, while "c:x" and "cd" do not: a third code point must
// end the segment.
bool starts_with_windows_drive_letter(std::u32string_view s) {
  if (s.size() < 2) return false;
  if (!is_windows_drive_letter(s.substr(0, 2))) return false;
  if (s.size() == 2) return true;
  const char32_t c = s[2];
  return c == '/' || c == '\\' || c == '?' || c == '#';
}

bool is_forbidden_host_cp(char32_t c) {
  switch (c) {
    case 0:
    case '\t':
    case '\n':
    case '\r':
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|': return true;
    default: return false;
  }
}

// Domains refuse more than opaque hosts: every C0 control, '%' and DEL as well.
bool is_forbidden_domain_cp(char32_t c) { return is_forbidden_host_cp(c) || c <= 0x1F || c == '%' || c == 0x7F; }

// Segments reach these checks already percent-encoded, so "%2e" and "%2E" count as dots too.
bool is_single_dot(std::string_view s) { return s == "." || ascii_lower(s) == "%2e"; }
bool is_double_dot(std::string_view s) {
  const std::string l = ascii_lower(s);
  return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

// Empty pieces are kept and at least one piece is always returned: "a..b" gives "a", "", "b", and
// "" gives one empty string.
std::vector<std::string> split(std::string_view s, char sep) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    const auto pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      parts.emplace_back(s.substr(start));
      break;
    }
    parts.emplace_back(s.substr(start, pos - start));
    start = pos + 1;
  }
  return parts;
}

// IPv4 number: decimal, 0x hex or 0 octal. Values above 2^32 saturate (they
// only need to be told apart from valid ones).
std::optional<std::uint64_t> parse_ipv4_number(std::string_view input) {
  if (input.empty()) return std::nullopt;
  int radix = 10;
  // "0x" selects hex and any other leading zero octal, so "010" is 8 and "0x10" is 16, while a
  // lone "0" stays decimal.
  if (input.size() >= 2 && input[0] == '0' && (input[1] == 'x' || input[1] == 'X')) {
    input.remove_prefix(2);
    radix = 16;
  } else if (input.size() >= 2 && input[0] == '0') {
    input.remove_prefix(1);
    radix = 8;
  }
  // A bare prefix such as "0x" is the number zero.
  if (input.empty()) return 0;
  std::uint64_t value = 0;
  for (char ch : input) {
    // hex_value accepts letters in every radix, so the d >= radix test is what rejects 'a' in
    // decimal or '8' in octal.
    const int d = hex_value(static_cast<unsigned char>(ch));
    if (d < 0 || d >= radix) return std::nullopt;
    value = value * radix + d;
    // Clamping keeps long digit runs from overflowing while the value stays above any limit
    // parse_ipv4 accepts, so it still fails there.
    if (value > (1ull << 33)) value = (1ull << 33);
  }
  return value;
}

bool ends_in_a_number(std::string_view input) {
  auto parts = split(input, '.');
  // One trailing dot is ignored, so "1.2.3.4." is judged by "4"; an empty input returns false.
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const std::string& last = parts.back();
  // An all-digit last label makes the host IPv4 even when parse_ipv4 will reject it, so
  // "example.123" fails as an invalid IPv4 address instead of passing as a domain.
  if (!last.empty() && std::all_of(last.begin(), last.end(), [](char c) { return c >= '0' && c <= '9'; })) return true;
  // Hex or octal forms such as "0x1f" count as well, while a label like "abc" does not.
  return parse_ipv4_number(last).has_value();
}

Result<std::string> parse_ipv4(std::string_view input) {
  auto parts = split(input, '.');
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  // Counted after the trailing empty piece is dropped, so "1.2.3.4." still has four parts.
  if (parts.size() > 4) return fail(kUrlInvalidIpv4);
  std::vector<std::uint64_t> numbers;
  for (const auto& part : parts) {
    auto n = parse_ipv4_number(part);
    if (!n) return fail(kUrlInvalidIpv4);
    numbers.push_back(*n);
  }
  // Every part before the last must fit in one byte; the last fills the remaining bytes.
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return fail(kUrlInvalidIpv4);
  const std::uint64_t limit = 1ull << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return fail(kUrlInvalidIpv4);
  std::uint64_t ipv4 = numbers.back();
  // Part i lands in byte 3 minus i from the low end, so the first part is always the top byte.
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) ipv4 += numbers[i] << (8 * (3 - i));
  return fmt::format("{}.{}.{}.{}", (ipv4 >> 24) & 255, (ipv4 >> 16) & 255, (ipv4 >> 8) & 255, ipv4 & 255);
}

Result<std::string> parse_ipv6(std::u32string_view in) {
  std::array<std::uint16_t, 8> address{};
  int piece = 0;
  int compress = -1;
  std::size_t p = 0;
  auto at = [&](std::size_t i) -> char32_t { return i < in.size() ? in[i] : kEof; };
  // A leading "::" is the only way the address may begin with a colon; it sets the compression
  // point after an empty first piece.
  if (at(p) == ':') {
    if (at(p + 1) != ':') return fail(kUrlInvalidIpv6);
    p += 2;
    ++piece;
    compress = piece;
  }
  while (at(p) != kEof) {
    if (piece == 8) return fail(kUrlInvalidIpv6);
    if (at(p) == ':') {
      // A second "::" is refused; compress records the piece index where the zero run will be
      // opened up.
      if (compress != -1) return fail(kUrlInvalidIpv6);
      ++p;
      ++piece;
      compress = piece;
      continue;
    }
    unsigned value = 0;
    int length = 0;
    // At most four hex digits form one piece; a fifth is left for the checks below, which refuse
    // it.
    while (length < 4 && is_ascii_hex(at(p))) {
      value = value * 16 + hex_value(at(p));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      if (length == 0) return fail(kUrlInvalidIpv6);
      // The hex digits just read were really the first decimal part, so the pointer steps back
      // over them and the rest is read as a dotted IPv4 tail.
      p -= length;
      // The IPv4 tail fills two pieces, so it may begin no later than piece 6.
      if (piece > 6) return fail(kUrlInvalidIpv6);
      int seen = 0;
      while (at(p) != kEof) {
        int v4 = -1;
        if (seen > 0) {
          if (at(p) == '.' && seen < 4)
            ++p;
          else
            return fail(kUrlInvalidIpv6);
        }
        if (!is_ascii_digit(at(p))) return fail(kUrlInvalidIpv6);
        while (is_ascii_digit(at(p))) {
          const int n = static_cast<int>(at(p) - '0');
          // A part that starts with 0 may have no further digits, so "01" is refused.
          if (v4 == -1)
            v4 = n;
          else if (v4 == 0)
            return fail(kUrlInvalidIpv6);
          else
            v4 = v4 * 10 + n;
          if (v4 > 255) return fail(kUrlInvalidIpv6);
          ++p;
        }
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + v4);
        ++seen;
        if (seen == 2 || seen == 4) ++piece;
      }
      if (seen != 4) return fail(kUrlInvalidIpv6);
      break;
    } else if (at(p) == ':') {
      ++p;
      // A single trailing colon after a piece is refused.
      if (at(p) == kEof) return fail(kUrlInvalidIpv6);
    } else if (at(p) != kEof) {
      return fail(kUrlInvalidIpv6);
    }
    address[piece] = static_cast<std::uint16_t>(value);
    ++piece;
  }
  if (compress != -1) {
    // The pieces read after the compression point are moved to the end, leaving zeros in the gap:
    // for "::1", compress is 1 and piece is 2, so one swap moves 1 from index 1 to index 7.
    int swaps = piece - compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return fail(kUrlInvalidIpv6);
  }
  // Serialise: compress the first longest run of two or more zero pieces.
  int best = -1, best_len = 1;
  // best_len starts at 1, so a single zero piece is never compressed, and a later run of equal
  // length never replaces an earlier one.
  for (int i = 0; i < 8;) {
    if (address[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && address[j] == 0) ++j;
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  std::string out = "[";
  bool ignore0 = false;
  for (int i = 0; i < 8; ++i) {
    // After the "::" the rest of the zero run is skipped; the first non-zero piece clears the
    // flag.
    if (ignore0 && address[i] == 0) continue;
    ignore0 = false;
    if (best == i) {
      // A run at the start needs both colons, while a run elsewhere follows the ':' already
      // written after the piece before it; a run reaching piece 7 leaves the address ending in
      // "::".
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    out += fmt::format("{:x}", address[i]);
    if (i != 7) out += ":";
  }
  out += "]";
  return out;
}

Result<std::string> parse_opaque_host(std::u32string_view input) {
  for (char32_t c : input)
    if (is_forbidden_host_cp(c)) return fail(kUrlInvalidDomainCharacter);
  return encode_cps(input, EncodeSet::c0_control);
}

Result<std::string> parse_host(std::u32string_view input, bool is_opaque) {
  // Bracketed hosts are parsed as IPv6 for every scheme, opaque or not.
  if (!input.empty() && input[0] == '[') {
    if (input.back() != ']') return fail(kUrlInvalidIpv6);
    return parse_ipv6(input.substr(1, input.size() - 2));
  }
  if (is_opaque) return parse_opaque_host(input);
  if (input.empty()) return fail(kUrlEmptyHost);
  // The host is percent-decoded before the domain checks, so "%41" becomes 'a' below and an
  // encoded forbidden character such as "%2F" is caught.
  const std::string decoded = percent_decode_bytes(utf8_encode(input));
  const std::u32string domain = utf8_decode(decoded);
  // Domain to ASCII. Without IDNA only the ASCII fast path is available:
  // an ASCII domain without punycode labels is just lower-cased.
  std::string ascii;
  for (char32_t c : domain) {
    // Non-ASCII code points would need IDNA mapping, which is not done here, so they fail with
    // their own error.
    if (c > 0x7F) return fail(kUrlIdnaOutOfScope);
    ascii.push_back(static_cast<char>(ascii_lower(c)));
  }
  for (const auto& label : split(ascii, '.'))
    if (label.size() >= 4 && label.compare(0, 4, "xn--") == 0) return fail(kUrlIdnaOutOfScope);
  if (ascii.empty()) return fail(kUrlEmptyHost);
  for (char c : ascii)
    if (is_forbidden_domain_cp(static_cast<unsigned char>(c))) return fail(kUrlInvalidDomainCharacter);
  if (ends_in_a_number(ascii)) return parse_ipv4(ascii);
  return ascii;
}

}  // namespace

// The basic URL parser of the URL Standard (no state override).
class UrlParser {
 public:
  // One state per section of the basic URL parser; parse switches on the current one for every
  // code point.
  enum class State {
    scheme_start,
    scheme,
    no_scheme,
    special_relative_or_authority,
    path_or_authority,
    relative,
    relative_slash,
    special_authority_slashes,
    special_authority_ignore_slashes,
    authority,
    host,
    port,
    file,
    file_slash,
    file_host,
    path_start,
    path,
    opaque_path,
    query,
    fragment,
  };

  static Result<Url> run(std::string_view raw, const Url* base) {
    // Trim leading and trailing C0 controls and spaces, then drop tabs and newlines.
    std::u32string decoded = utf8_decode(raw);
    // Every code point up to 0x20 is trimmed from both ends, which covers all C0 controls and the
    // space.
    std::size_t b = 0, e = decoded.size();
    while (b < e && decoded[b] <= 0x20) ++b;
    while (e > b && decoded[e - 1] <= 0x20) --e;
    std::u32string input;
    input.reserve(e - b);
    // Tabs and newlines are dropped anywhere in the input, not only at the ends.
    for (std::size_t i = b; i < e; ++i)
      if (decoded[i] != '\t' && decoded[i] != '\n' && decoded[i] != '\r') input.push_back(decoded[i]);
    // The parser keeps a view of input, which stays alive until parse has returned here.
    UrlParser parser(input, base);
    return parser.parse();
  }

 private:
  UrlParser(std::u32string_view input, const Url* base) : in_(input), base_(base) {}

  // Positions outside the input, including -1 after a step back at the start, read as kEof.
  char32_t at(long i) const { return (i >= 0 && static_cast<std::size_t>(i) < in_.size()) ? in_[i] : kEof; }
  std::u32string_view remaining() const {
    const std::size_t start = static_cast<std::size_t>(p_ + 1);
    return start <= in_.size() ? in_.substr(start) : std::u32string_view{};
  }
  // Includes the current code point; empty once the pointer has passed the end.
  std::u32string_view from_pointer() const {
    const std::size_t start = static_cast<std::size_t>(p_);
    return start <= in_.size() ? in_.substr(start) : std::u32string_view{};
  }
  bool special() const { return is_special_scheme(url_.scheme_); }

  void shorten_path() {
    auto& path = url_.path_;
    // A file path holding only a drive letter such as "C:" keeps it, so ".." cannot climb above
    // the drive.
    if (url_.scheme_ == "file" && path.size() == 1 && is_normalized_drive_letter(path[0])) return;
    if (!path.empty()) path.pop_back();
  }

  Result<Url> parse() {
    State state = State::scheme_start;
    std::u32string buffer;
    bool at_sign_seen = false, inside_brackets = false, password_token_seen = false;
    // A step back with --p_ makes the next pass reread the same code point in the new state; the
    // loop runs once with c == kEof at p_ == size so end-of-input actions still happen.
    for (p_ = 0;; ++p_) {
      const char32_t c = at(p_);
      switch (state) {
        case State::scheme_start:
          if (is_ascii_alpha(c)) {
            buffer.push_back(ascii_lower(c));
            state = State::scheme;
          } else {
            state = State::no_scheme;
            --p_;
          }
          break;

        case State::scheme:
          if (is_ascii_alnum(c) || c == '+' || c == '-' || c == '.') {
            buffer.push_back(ascii_lower(c));
          } else if (c == ':') {
            url_.scheme_ = utf8_encode(buffer);
            buffer.clear();
            if (url_.scheme_ == "file") {
              state = State::file;
            } else if (special() && base_ && base_->scheme_ == url_.scheme_) {
              state = State::special_relative_or_authority;
            } else if (special()) {
              state = State::special_authority_slashes;
            } else if (at(p_ + 1) == '/') {
              state = State::path_or_authority;
              // For a non-special scheme "x:/" goes on with its slash consumed, while "x:abc" gets
              // an opaque path.
              ++p_;
            } else {
              url_.opaque_path_ = std::string();
              state = State::opaque_path;
            }
          } else {
            buffer.clear();
            state = State::no_scheme;
            // Not a scheme after all: the buffer is dropped and parsing restarts, the loop's
            // increment bringing p_ back to 0.
            p_ = -1;
          }
          break;

        case State::no_scheme:
          // Without a base, or with a base whose path is opaque, only a fragment-only reference
          // can resolve.
          if (!base_ || (base_->has_opaque_path() && c != '#')) return fail(kUrlRelativeWithoutBase);
          if (base_->has_opaque_path() && c == '#') {
            url_.scheme_ = base_->scheme_;
            url_.path_ = base_->path_;
            url_.opaque_path_ = base_->opaque_path_;
            url_.query_ = base_->query_;
            url_.fragment_ = std::string();
            state = State::fragment;
          } else if (base_->scheme_ != "file") {
            state = State::relative;
            --p_;
          } else {
            state = State::file;
            --p_;
          }
          break;

        case State::special_relative_or_authority:
          if (c == '/' && at(p_ + 1) == '/') {
            state = State::special_authority_ignore_slashes;
            ++p_;
          } else {
            state = State::relative;
            --p_;
          }
          break;

        case State::path_or_authority:
          if (c == '/') {
            state = State::authority;
          } else {
            state = State::path;
            --p_;
          }
          break;

        case State::relative:
          // A reference without a leading slash copies the base's parts, then replaces the query
          // or fragment, or drops the last base segment before its own path is appended.
          url_.scheme_ = base_->scheme_;
          if (c == '/') {
            state = State::relative_slash;
          } else if (special() && c == '\\') {
            state = State::relative_slash;
          } else {
            url_.username_ = base_->username_;
            url_.password_ = base_->password_;
            url_.host_ = base_->host_;
            url_.port_ = base_->port_;
            url_.path_ = base_->path_;
            url_.query_ = base_->query_;
            if (c == '?') {
              url_.query_ = std::string();
              state = State::query;
            } else if (c == '#') {
              url_.fragment_ = std::string();
              state = State::fragment;
            } else if (c != kEof) {
              url_.query_.reset();
              shorten_path();
              state = State::path;
              --p_;
            }
          }
          break;

        case State::relative_slash:
          // For special schemes a second slash or backslash starts a new authority.
          if (special() && (c == '/' || c == '\\')) {
            state = State::special_authority_ignore_slashes;
          } else if (c == '/') {
            state = State::authority;
          } else {
            // A single slash keeps the base's authority but replaces the whole path.
            url_.username_ = base_->username_;
            url_.password_ = base_->password_;
            url_.host_ = base_->host_;
            url_.port_ = base_->port_;
            state = State::path;
            --p_;
          }
          break;

        case State::special_authority_slashes:
          // Special schemes tolerate missing slashes: "http:h" still reaches the authority state,
          // the step back rereading 'h'.
          if (c == '/' && at(p_ + 1) == '/') {
            state = State::special_authority_ignore_slashes;
            ++p_;
          } else {
            state = State::special_authority_ignore_slashes;
            --p_;
          }
          break;

        case State::special_authority_ignore_slashes:
          if (c != '/' && c != '\\') {
            state = State::authority;
            --p_;
          }
          break;

        case State::authority:
          if (c == '@') {
            // A second '@' shows the earlier one was part of the userinfo, so it is restored as
            // "%40" ahead of the buffer.
            if (at_sign_seen) buffer.insert(0, U"%40");
            at_sign_seen = true;
            // Only the first ':' of the whole userinfo splits username from password; later colons
            // are encoded into the password.
            for (char32_t cp : buffer) {
              if (cp == ':' && !password_token_seen) {
                password_token_seen = true;
                continue;
              }
              append_encoded(password_token_seen ? url_.password_ : url_.username_, cp, EncodeSet::userinfo);
            }
            buffer.clear();
          } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
            if (at_sign_seen && buffer.empty()) return fail(kUrlEmptyHost);
            p_ -= static_cast<long>(buffer.size()) + 1;
            buffer.clear();
            state = State::host;
          } else {
            buffer.push_back(c);
          }
          break;

        case State::host:
          // A colon inside brackets belongs to an IPv6 address, not to the port.
          if (c == ':' && !inside_brackets) {
            if (buffer.empty()) return fail(kUrlEmptyHost);
            auto host = parse_host(buffer, !special());
            if (!host) return fail(host.error());
            url_.host_ = std::move(*host);
            buffer.clear();
            state = State::port;
          } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
            --p_;
            if (special() && buffer.empty()) return fail(kUrlEmptyHost);
            auto host = parse_host(buffer, !special());
            if (!host) return fail(host.error());
            url_.host_ = std::move(*host);
            buffer.clear();
            state = State::path_start;
          } else {
            if (c == '[') inside_brackets = true;
            if (c == ']') inside_brackets = false;
            buffer.push_back(c);
          }
          break;

        case State::port:
          if (is_ascii_digit(c)) {
            buffer.push_back(c);
          } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
            if (!buffer.empty()) {
              std::uint32_t port = 0;
              for (char32_t d : buffer) {
                // Checked after each digit so a long run cannot overflow; "65536" fails on its
                // last digit.
                port = port * 10 + static_cast<std::uint32_t>(d - '0');
                if (port > 65535) return fail(kUrlInvalidPort);
              }
              if (default_port(url_.scheme_) == port)
                url_.port_.reset();
              else
                url_.port_ = static_cast<std::uint16_t>(port);
              buffer.clear();
            }
            state = State::path_start;
            --p_;
          } else {
            return fail(kUrlInvalidPort);
          }
          break;

        case State::file:
          url_.scheme_ = "file";
          // file URLs always have a host, empty until one is parsed or copied from the base.
          url_.host_ = std::string();
          if (c == '/' || c == '\\') {
            state = State::file_slash;
          } else if (base_ && base_->scheme_ == "file") {
            url_.host_ = base_->host_;
            url_.path_ = base_->path_;
            url_.query_ = base_->query_;
            if (c == '?') {
              url_.query_ = std::string();
              state = State::query;
            } else if (c == '#') {
              url_.fragment_ = std::string();
              state = State::fragment;
            } else if (c != kEof) {
              url_.query_.reset();
              // A relative path that starts with a drive letter replaces the base path instead of
              // resolving against it.
              if (!starts_with_windows_drive_letter(from_pointer()))
                shorten_path();
              else
                url_.path_.clear();
              state = State::path;
              --p_;
            }
          } else {
            state = State::path;
            --p_;
          }
          break;

        case State::file_slash:
          if (c == '/' || c == '\\') {
            state = State::file_host;
          } else {
            if (base_ && base_->scheme_ == "file") {
              url_.host_ = base_->host_;
              // "/x" against a file base keeps the base's drive letter unless the input brings its
              // own.
              if (!starts_with_windows_drive_letter(from_pointer()) && !base_->path_.empty() &&
                  is_normalized_drive_letter(base_->path_[0]))
                url_.path_.push_back(base_->path_[0]);
            }
            state = State::path;
            --p_;
          }
          break;

        case State::file_host:
          if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
            --p_;
            if (is_windows_drive_letter(buffer)) {
              state = State::path;
            } else if (buffer.empty()) {
              url_.host_ = std::string();
              state = State::path_start;
            } else {
              auto host = parse_host(buffer, false);
              if (!host) return fail(host.error());
              // "localhost" as a file host becomes the empty host.
              if (*host == "localhost") host->clear();
              url_.host_ = std::move(*host);
              buffer.clear();
              state = State::path_start;
            }
          } else {
            buffer.push_back(c);
          }
          break;

        case State::path_start:
          if (special()) {
            state = State::path;
            // For special schemes a leading slash or backslash is consumed here; anything else is
            // reread as the path's first code point.
            if (c != '/' && c != '\\') --p_;
          } else if (c == '?') {
            url_.query_ = std::string();
            state = State::query;
          } else if (c == '#') {
            url_.fragment_ = std::string();
            state = State::fragment;
          } else if (c != kEof) {
            state = State::path;
            if (c != '/') --p_;
          }
          break;

        case State::path:
          // Each delimiter ends a segment; the buffer is encoded first, so the dot checks also see
          // escapes such as "%2e".
          if (c == kEof || c == '/' || (special() && c == '\\') || c == '?' || c == '#') {
            const bool slash = c == '/' || (special() && c == '\\');
            const std::string segment = encode_segment(buffer);
            if (is_double_dot(segment)) {
              shorten_path();
              // ".." at the end leaves an empty last segment: "/a/b/.." gives path "a", "" and
              // serialises as "/a/".
              if (!slash) url_.path_.emplace_back();
            } else if (is_single_dot(segment) && !slash) {
              url_.path_.emplace_back();
            } else if (!is_single_dot(segment)) {
              std::string seg = segment;
              // A drive letter as the first file segment is normalised to a colon, so "C|" becomes
              // "C:".
              if (url_.scheme_ == "file" && url_.path_.empty() && is_windows_drive_letter(buffer)) seg[1] = ':';
              url_.path_.push_back(std::move(seg));
            }
            buffer.clear();
            if (c == '?') {
              url_.query_ = std::string();
              state = State::query;
            } else if (c == '#') {
              url_.fragment_ = std::string();
              state = State::fragment;
            }
          } else {
            buffer.push_back(c);
          }
          break;

        case State::opaque_path:
          if (c == '?') {
            url_.query_ = std::string();
            state = State::query;
          } else if (c == '#') {
            url_.fragment_ = std::string();
            state = State::fragment;
          } else if (c == ' ') {
            const char32_t next = at(p_ + 1);
            // Only a space directly before '?' or '#' is encoded; other spaces stay literal.
            if (next == '?' || next == '#')
              *url_.opaque_path_ += "%20";
            else
              *url_.opaque_path_ += ' ';
          } else if (c != kEof) {
            append_encoded(*url_.opaque_path_, c, EncodeSet::c0_control);
          }
          break;

        case State::query:
          if (c == '#' || c == kEof) {
            *url_.query_ += encode_cps(buffer, special() ? EncodeSet::special_query : EncodeSet::query);
            buffer.clear();
            if (c == '#') {
              url_.fragment_ = std::string();
              state = State::fragment;
            }
          } else {
            buffer.push_back(c);
          }
          break;

        case State::fragment:
          // The fragment is encoded one code point at a time; nothing ends it but the input.
          if (c != kEof) append_encoded(*url_.fragment_, c, EncodeSet::fragment);
          break;
      }
      // Tested after the switch, so a state that stepped back at the end keeps going until a pass
      // at kEof leaves p_ at the size.
      if (p_ >= static_cast<long>(in_.size())) break;
    }
    return std::move(url_);
  }

  // Path segments are percent-encoded as they are collected; the buffer keeps
  // code points so that drive letters can be recognised.
  static std::string encode_segment(std::u32string_view buffer) { return encode_cps(buffer, EncodeSet::path); }

  // A view into the string owned by run, valid only while parse runs.
  std::u32string_view in_;
  const Url* base_;
  // Signed so that stepping back from 0 to -1 is possible before the loop's increment.
  long p_ = 0;
  Url url_;
};

// ---------------------------------------------------------------------------

bool is_special_scheme(std::string_view s) {
  return s == "http" || s == "https" || s == "ws" || s == "wss" || s == "ftp" || s == "file";
}

// "file" is special but has no default port, so its ports are never dropped.
std::optional<std::uint16_t> default_port(std::string_view s) {
  if (s == "http" || s == "ws") return 80;
  if (s == "https" || s == "wss") return 443;
  if (s == "ftp") return 21;
  return std::nullopt;
}

Result<Url> Url::parse(std::string_view input, const Url* base) { return UrlParser::run(input, base); }

// The base text is parsed without a base of its own; when it fails, its error is returned and
// input is not parsed.
Result<Url> Url::parse(std::string_view input, std::string_view base) {
  auto b = UrlParser::run(base, nullptr);
  if (!b) return b;
  return UrlParser::run(input, &*b);
}

bool Url::is_special() const { return is_special_scheme(scheme_); }

std::string Url::hostname() const { return host_.value_or(""); }

std::string Url::port() const { return port_ ? std::to_string(*port_) : std::string(); }

std::string Url::host() const {
  if (!host_) return "";
  // No port is appended when the parser dropped a default one.
  return port_ ? *host_ + ":" + std::to_string(*port_) : *host_;
}

std::string Url::pathname() const {
  if (opaque_path_) return *opaque_path_;
  std::string out;
  for (const auto& seg : path_) out += "/" + seg;
  return out;
}

// An empty query and no query both give "", unlike href, which keeps a bare "?".
std::string Url::search() const { return (query_ && !query_->empty()) ? "?" + *query_ : std::string(); }
std::string Url::hash() const { return (fragment_ && !fragment_->empty()) ? "#" + *fragment_ : std::string(); }

std::string Url::href() const {
  std::string out = scheme_ + ":";
  if (host_) {
    out += "//";
    if (!username_.empty() || !password_.empty()) {
      out += username_;
      if (!password_.empty()) out += ":" + password_;
      out += "@";
    }
    out += *host_;
    if (port_) out += ":" + std::to_string(*port_);
  } else if (!opaque_path_ && path_.size() > 1 && path_[0].empty()) {
    out += "/.";
  }
  out += pathname();
  if (query_) out += "?" + *query_;
  if (fragment_) out += "#" + *fragment_;
  return out;
}

std::string Url::origin() const {
  if (scheme_ == "blob") {
    // A blob URL takes the origin of the URL in its path, and only when that is http or https.
    auto inner = Url::parse(pathname());
    if (inner && (inner->scheme_ == "http" || inner->scheme_ == "https")) return inner->origin();
    return "null";
  }
  if (scheme_ == "http" || scheme_ == "https" || scheme_ == "ws" || scheme_ == "wss" || scheme_ == "ftp")
    return scheme_ + "://" + host();
  return "null";
}

std::vector<std::pair<std::string, std::string>> Url::query_pairs() const {
  if (!query_) return {};
  return form_urlencoded_parse(*query_);
}

// ---------------------------------------------------------------------------

bool in_encode_set(unsigned char b, EncodeSet set) {
  // Controls, DEL and every non-ASCII byte are encoded in every set.
  if (b < 0x20 || b > 0x7E) return true;
  if (set == EncodeSet::unreserved) return !(is_ascii_alnum(b) || b == '-' || b == '.' || b == '_' || b == '~');
  switch (set) {
    case EncodeSet::c0_control: return false;
    case EncodeSet::fragment: return b == ' ' || b == '"' || b == '<' || b == '>' || b == '`';
    default: break;
  }
  // The sets nest: query, then path, userinfo, component and the final one, each adding characters
  // to the one before; special_query is query plus the single quote, and fragment stands apart.
  const bool query = b == ' ' || b == '"' || b == '#' || b == '<' || b == '>';
  if (set == EncodeSet::query) return query;
  if (set == EncodeSet::special_query) return query || b == '\'';
  const bool path = query || b == '?' || b == '^' || b == '`' || b == '{' || b == '}';
  if (set == EncodeSet::path) return path;
  const bool userinfo =
      path || b == '/' || b == ':' || b == ';' || b == '=' || b == '@' || b == '[' || b == '\\' || b == ']' || b == '|';
  if (set == EncodeSet::userinfo) return userinfo;
  const bool component = userinfo || b == '$' || b == '%' || b == '&' || b == '+' || b == ',';
  if (set == EncodeSet::component) return component;
  return component || b == '!' || b == '\'' || b == '(' || b == ')' || b == '~';
}

std::string percent_encode(std::string_view text, EncodeSet set) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char b : text) {
    if (in_encode_set(b, set))
      out += fmt::format("%{:02X}", b);
    else
      out.push_back(static_cast<char>(b));
  }
  return out;
}

std::string percent_decode_bytes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A '%' without two hex digits after it is copied as is, so "%zz" and a trailing "%4" stay
    // unchanged.
    if (text[i] == '%' && i + 2 < text.size() && hex_value(static_cast<unsigned char>(text[i + 1])) >= 0 &&
        hex_value(static_cast<unsigned char>(text[i + 2])) >= 0) {
      out.push_back(static_cast<char>(hex_value(static_cast<unsigned char>(text[i + 1])) * 16 +
                                      hex_value(static_cast<unsigned char>(text[i + 2]))));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

Result<std::string> percent_decode(std::string_view text) {
  std::string bytes = percent_decode_bytes(text);
  // Bytes that are not valid UTF-8 after decoding, such as "%FF", make this fail;
  // percent_decode_lossy replaces them instead.
  if (!is_valid_utf8(bytes)) return fail("invalid utf-8 sequence after percent-decoding");
  return bytes;
}

std::string percent_decode_lossy(std::string_view text) { return utf8_replace_invalid(percent_decode_bytes(text)); }

std::vector<std::pair<std::string, std::string>> form_urlencoded_parse(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> out;
  for (std::string& piece : split(query, '&')) {
    // Empty pieces from "&&" or a leading or trailing '&' are skipped.
    if (piece.empty()) continue;
    std::string name, value;
    // Only the first '=' splits, so "a=b=c" gives name "a" and value "b=c"; a piece without '='
    // gets an empty value.
    if (auto eq = piece.find('='); eq != std::string::npos) {
      name = piece.substr(0, eq);
      value = piece.substr(eq + 1);
    } else {
      name = piece;
    }
    // '+' becomes a space before percent-decoding, so "%2B" still decodes to a literal '+'.
    std::replace(name.begin(), name.end(), '+', ' ');
    std::replace(value.begin(), value.end(), '+', ' ');
    out.emplace_back(percent_decode_lossy(name), percent_decode_lossy(value));
  }
  return out;
}

std::string form_urlencoded_serialize(const std::vector<std::pair<std::string, std::string>>& pairs) {
  auto encode = [](std::string_view s) {
    std::string out;
    // Invalid UTF-8 is replaced first; then spaces become '+' and other bytes in the form set are
    // escaped.
    for (unsigned char b : utf8_replace_invalid(s)) {
      if (b == ' ')
        out.push_back('+');
      else if (in_encode_set(b, EncodeSet::form))
        out += fmt::format("%{:02X}", b);
      else
        out.push_back(static_cast<char>(b));
    }
    return out;
  };
  std::string out;
  for (const auto& [name, value] : pairs) {
    // Every pair is written with "=", even when its value is empty.
    if (!out.empty()) out.push_back('&');
    out += encode(name) + "=" + encode(value);
  }
  return out;
}

}  // namespace support
