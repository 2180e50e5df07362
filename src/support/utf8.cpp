/*
 * Decodes, encodes and checks UTF-8 text, with one private decoder shared by every reader so they
 * agree on what is invalid. decode_one reads one code point and reports a bad sequence as U+FFFD;
 * utf8_decode keeps those replacements, utf8_replace_invalid copies valid bytes unchanged and
 * writes only the replacements, and is_valid_utf8 stops at the first. utf8_append and utf8_encode
 * turn code points back into bytes.
 */
#include "support/utf8.hpp"

namespace support {

namespace {

// Decodes one code point starting at `i`; advances `i`. Returns U+FFFD for an
// invalid sequence, consuming the maximal subpart (at least one byte).
char32_t decode_one(std::string_view s, std::size_t& i, bool& bad) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  bad = false;
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  int need = 0;
  char32_t cp = 0;
  unsigned char lower = 0x80, upper = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    // Narrowing the first continuation byte's range rejects overlong forms (E0 needs A0 or above)
    // and surrogates (ED allows only up to 9F).
    if (b0 == 0xE0) lower = 0xA0;
    if (b0 == 0xED) upper = 0x9F;
    need = 2;
    cp = b0 & 0x0F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (b0 == 0xF0) lower = 0x90;
    // F4 followed by at most 8F caps the code point at U+10FFFF.
    if (b0 == 0xF4) upper = 0x8F;
    need = 3;
    cp = b0 & 0x07;
  } else {
    ++i;
    bad = true;
    return kReplacementChar;
  }
  ++i;
  for (int k = 0; k < need; ++k) {
    if (i >= s.size()) {
      bad = true;
      return kReplacementChar;
    }
    const auto b = static_cast<unsigned char>(s[i]);
    // For "\xE2\x82A", E2 and 82 are consumed, then 'A' fails, giving one U+FFFD; 'A' is decoded
    // next.
    if (b < lower || b > upper) {
      bad = true;  // the offending byte is not consumed
      return kReplacementChar;
    }
    lower = 0x80;
    upper = 0xBF;
    cp = (cp << 6) | (b & 0x3F);
    ++i;
  }
  return cp;
}

}  // namespace

void utf8_append(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::u32string utf8_decode(std::string_view text) {
  std::u32string out;
  // A string never has more code points than bytes.
  out.reserve(text.size());
  std::size_t i = 0;
  bool bad = false;
  while (i < text.size()) out.push_back(decode_one(text, i, bad));
  return out;
}

std::string utf8_encode(std::u32string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char32_t cp : text) utf8_append(out, cp);
  return out;
}

std::string utf8_replace_invalid(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  bool bad = false;
  while (i < text.size()) {
    const std::size_t start = i;
    const char32_t cp = decode_one(text, i, bad);
    // A valid sequence is copied byte for byte, not re-encoded.
    if (bad)
      utf8_append(out, cp);
    else
      out.append(text.substr(start, i - start));
  }
  return out;
}

bool is_valid_utf8(std::string_view text) {
  std::size_t i = 0;
  bool bad = false;
  while (i < text.size()) {
    decode_one(text, i, bad);
    if (bad) return false;
  }
  return true;
}

}  // namespace support
