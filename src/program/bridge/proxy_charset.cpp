// Response-body decoding for the page HTTP proxy: BOM sniffing, the
// `charset` parameter by its WHATWG label, and decoding with U+FFFD for
// bytes that do not decode (UTF-8 and UTF-16 here, the others via iconv).
#include <cerrno>
#include <cstdint>
#include <string>
#include <string_view>

#include <iconv.h>

#include "program/bridge/proxy.hpp"
#include "support/text.hpp"
#include "support/utf8.hpp"

namespace marovia::program {
namespace {

// Appended once for each byte or code unit that does not decode. utf8_replace_invalid does its own
// replacing on the UTF-8 paths, so this constant serves only the UTF-16 and iconv decoders below.
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// The blanks that trim() removes from charset labels and Content-Type parameters. Vertical tab is
// not among them.
bool is_ascii_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// Returns a narrower view into the same characters without copying, so the result is only valid
// while `s`'s storage lives. An all-blank input gives an empty view.
std::string_view trim(std::string_view s) {
  while (!s.empty() && is_ascii_ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_ascii_ws(s.back())) s.remove_suffix(1);
  return s;
}

// Decodes a BOM-less UTF-16 byte stream to UTF-8, one 16-bit unit at a time, replacing anything
// that is not a well-formed surrogate pair or scalar value.
std::string decode_utf16(std::string_view in, bool big_endian) {
  std::string out;
  // Reserves the input size as a first guess only; the output grows as needed.
  out.reserve(in.size());
  std::size_t i = 0;
  const auto unit = [&](std::size_t k) -> std::uint32_t {
    auto a = static_cast<unsigned char>(in[k]);
    auto b = static_cast<unsigned char>(in[k + 1]);
    // Joins two bytes into one code unit in the chosen order. For example, bytes 41 00 read
    // little-endian give 0x0041, and read big-endian give 0x4100.
    return big_endian ? (a << 8 | b) : (b << 8 | a);
  };
  // Runs while at least two bytes remain. A last single byte is left for the check after the loop.
  while (i + 1 < in.size()) {
    std::uint32_t u = unit(i);
    i += 2;
    // A high surrogate has to be followed by a low one. Otherwise it is replaced and the next unit
    // is not consumed, so that unit is decoded on its own in the next round.
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (i + 1 < in.size()) {
        std::uint32_t v = unit(i);
        if (v >= 0xDC00 && v <= 0xDFFF) {
          i += 2;
          // Worked example: little-endian bytes 3D D8 00 DE give u=0xD83D and v=0xDE00. That is
          // 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, written as four UTF-8 bytes.
          support::utf8_append(out, 0x10000 + ((u - 0xD800) << 10) + (v - 0xDC00));
          continue;
        }
      }
      // A high surrogate with no low one after it, including one with only a single byte left.
      // Three bytes 3D D8 41 therefore give two replacements: one here and one for the odd
      // trailing byte.
      out += kReplacement;
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      // A low surrogate with no high surrogate before it cannot stand alone and is replaced.
      out += kReplacement;
    } else {
      // Any other unit is a code point in its own right and is written as UTF-8.
      support::utf8_append(out, u);
    }
  }
  if (i < in.size()) out += kReplacement;  // a trailing odd byte
  return out;
}

// Converts through the system's iconv. If iconv does not know `encoding`, the bytes are treated as
// UTF-8 with invalid sequences replaced, so the caller still gets text.
std::string decode_iconv(std::string_view in, const char* encoding) {
  iconv_t cd = iconv_open("UTF-8", encoding);
  // iconv_open signals failure with (iconv_t)-1, not a null handle.
  if (cd == reinterpret_cast<iconv_t>(-1)) return support::utf8_replace_invalid(in);
  std::string out;
  // Output is produced in 4096-byte chunks, and each chunk is appended to `out` before the buffer
  // is reused.
  std::string buf(4096, '\0');
  char* src = const_cast<char*>(in.data());
  std::size_t src_left = in.size();
  while (src_left > 0) {
    char* dst = buf.data();
    std::size_t dst_left = buf.size();
    // iconv advances src, src_left, dst and dst_left in place, so the next round resumes exactly
    // where this one stopped.
    std::size_t rc = iconv(cd, &src, &src_left, &dst, &dst_left);
    // Whatever was converted is kept even when iconv stopped with an error.
    out.append(buf.data(), buf.size() - dst_left);
    // A result other than -1 means iconv took all the remaining input, so src_left is 0 and the
    // loop ends.
    if (rc != static_cast<std::size_t>(-1)) continue;
    // The output buffer is full. The next round starts with an empty buffer at the same input
    // position.
    if (errno == E2BIG) continue;
    // An invalid byte gets one replacement and is skipped. The conversion state is then reset so
    // that decoding resynchronises at the next byte, which means a bad multi-byte run can yield
    // several replacements.
    if (errno == EILSEQ) {
      out += kReplacement;
      ++src;
      --src_left;
      iconv(cd, nullptr, nullptr, nullptr, nullptr);
      continue;
    }
    // EINVAL: an incomplete sequence at the end.
    out += kReplacement;
    // Any other error also ends here: one replacement, and the unconverted bytes left over are
    // dropped.
    break;
  }
  // Flush a stateful encoding's shift state.
  char* dst = buf.data();
  std::size_t dst_left = buf.size();
  // Called with a null input, iconv writes whatever is needed to return to the initial shift state
  // into the buffer.
  iconv(cd, nullptr, nullptr, &dst, &dst_left);
  out.append(buf.data(), buf.size() - dst_left);
  // No return comes between a successful iconv_open and this line, so the descriptor is released
  // on every path.
  iconv_close(cd);
  return out;
}

struct Label {
  // Matched exactly against the trimmed, lower-cased charset value.
  const char* label;
  const char* encoding;  // iconv name; "UTF-8", "UTF-16LE" and "UTF-16BE" decoded here
};

// WHATWG encoding labels (the legacy single-byte and CJK encodings), mapped
// to iconv's names. The gbk decoder of the standard is the gb18030 decoder.
constexpr Label kLabels[] = {
    {"unicode-1-1-utf-8", "UTF-8"},
    {"unicode11utf8", "UTF-8"},
    {"unicode20utf8", "UTF-8"},
    {"utf-8", "UTF-8"},
    {"utf8", "UTF-8"},
    {"x-unicode20utf8", "UTF-8"},
    {"866", "IBM866"},
    {"cp866", "IBM866"},
    {"csibm866", "IBM866"},
    {"ibm866", "IBM866"},
    {"csisolatin2", "ISO-8859-2"},
    {"iso-8859-2", "ISO-8859-2"},
    {"iso-ir-101", "ISO-8859-2"},
    {"iso8859-2", "ISO-8859-2"},
    {"iso88592", "ISO-8859-2"},
    {"iso_8859-2", "ISO-8859-2"},
    {"iso_8859-2:1987", "ISO-8859-2"},
    {"l2", "ISO-8859-2"},
    {"latin2", "ISO-8859-2"},
    {"csisolatin3", "ISO-8859-3"},
    {"iso-8859-3", "ISO-8859-3"},
    {"iso-ir-109", "ISO-8859-3"},
    {"iso8859-3", "ISO-8859-3"},
    {"iso88593", "ISO-8859-3"},
    {"iso_8859-3", "ISO-8859-3"},
    {"iso_8859-3:1988", "ISO-8859-3"},
    {"l3", "ISO-8859-3"},
    {"latin3", "ISO-8859-3"},
    {"csisolatin4", "ISO-8859-4"},
    {"iso-8859-4", "ISO-8859-4"},
    {"iso-ir-110", "ISO-8859-4"},
    {"iso8859-4", "ISO-8859-4"},
    {"iso88594", "ISO-8859-4"},
    {"iso_8859-4", "ISO-8859-4"},
    {"iso_8859-4:1988", "ISO-8859-4"},
    {"l4", "ISO-8859-4"},
    {"latin4", "ISO-8859-4"},
    {"csisolatincyrillic", "ISO-8859-5"},
    {"cyrillic", "ISO-8859-5"},
    {"iso-8859-5", "ISO-8859-5"},
    {"iso-ir-144", "ISO-8859-5"},
    {"iso8859-5", "ISO-8859-5"},
    {"iso88595", "ISO-8859-5"},
    {"iso_8859-5", "ISO-8859-5"},
    {"iso_8859-5:1988", "ISO-8859-5"},
    {"arabic", "ISO-8859-6"},
    {"asmo-708", "ISO-8859-6"},
    {"csiso88596e", "ISO-8859-6"},
    {"csiso88596i", "ISO-8859-6"},
    {"csisolatinarabic", "ISO-8859-6"},
    {"ecma-114", "ISO-8859-6"},
    {"iso-8859-6", "ISO-8859-6"},
    {"iso-8859-6-e", "ISO-8859-6"},
    {"iso-8859-6-i", "ISO-8859-6"},
    {"iso-ir-127", "ISO-8859-6"},
    {"iso8859-6", "ISO-8859-6"},
    {"iso88596", "ISO-8859-6"},
    {"iso_8859-6", "ISO-8859-6"},
    {"iso_8859-6:1987", "ISO-8859-6"},
    {"csisolatingreek", "ISO-8859-7"},
    {"ecma-118", "ISO-8859-7"},
    {"elot_928", "ISO-8859-7"},
    {"greek", "ISO-8859-7"},
    {"greek8", "ISO-8859-7"},
    {"iso-8859-7", "ISO-8859-7"},
    {"iso-ir-126", "ISO-8859-7"},
    {"iso8859-7", "ISO-8859-7"},
    {"iso88597", "ISO-8859-7"},
    {"iso_8859-7", "ISO-8859-7"},
    {"iso_8859-7:1987", "ISO-8859-7"},
    {"sun_eu_greek", "ISO-8859-7"},
    {"csiso88598e", "ISO-8859-8"},
    {"csisolatinhebrew", "ISO-8859-8"},
    {"hebrew", "ISO-8859-8"},
    {"iso-8859-8", "ISO-8859-8"},
    {"iso-8859-8-e", "ISO-8859-8"},
    {"iso-ir-138", "ISO-8859-8"},
    {"iso8859-8", "ISO-8859-8"},
    {"iso88598", "ISO-8859-8"},
    {"iso_8859-8", "ISO-8859-8"},
    {"iso_8859-8:1988", "ISO-8859-8"},
    {"visual", "ISO-8859-8"},
    {"csiso88598i", "ISO-8859-8"},
    {"iso-8859-8-i", "ISO-8859-8"},
    {"logical", "ISO-8859-8"},
    {"csisolatin6", "ISO-8859-10"},
    {"iso-8859-10", "ISO-8859-10"},
    {"iso-ir-157", "ISO-8859-10"},
    {"iso8859-10", "ISO-8859-10"},
    {"iso885910", "ISO-8859-10"},
    {"l6", "ISO-8859-10"},
    {"latin6", "ISO-8859-10"},
    {"iso-8859-13", "ISO-8859-13"},
    {"iso8859-13", "ISO-8859-13"},
    {"iso885913", "ISO-8859-13"},
    {"iso-8859-14", "ISO-8859-14"},
    {"iso8859-14", "ISO-8859-14"},
    {"iso885914", "ISO-8859-14"},
    {"csisolatin9", "ISO-8859-15"},
    {"iso-8859-15", "ISO-8859-15"},
    {"iso8859-15", "ISO-8859-15"},
    {"iso885915", "ISO-8859-15"},
    {"iso_8859-15", "ISO-8859-15"},
    {"l9", "ISO-8859-15"},
    {"iso-8859-16", "ISO-8859-16"},
    {"cskoi8r", "KOI8-R"},
    {"koi", "KOI8-R"},
    {"koi8", "KOI8-R"},
    {"koi8-r", "KOI8-R"},
    {"koi8_r", "KOI8-R"},
    {"koi8-ru", "KOI8-U"},
    {"koi8-u", "KOI8-U"},
    {"csmacintosh", "MACINTOSH"},
    {"mac", "MACINTOSH"},
    {"macintosh", "MACINTOSH"},
    {"x-mac-roman", "MACINTOSH"},
    {"dos-874", "CP874"},
    {"iso-8859-11", "CP874"},
    {"iso8859-11", "CP874"},
    {"iso885911", "CP874"},
    {"tis-620", "CP874"},
    {"windows-874", "CP874"},
    {"cp1250", "CP1250"},
    {"windows-1250", "CP1250"},
    {"x-cp1250", "CP1250"},
    {"cp1251", "CP1251"},
    {"windows-1251", "CP1251"},
    {"x-cp1251", "CP1251"},
    {"ansi_x3.4-1968", "CP1252"},
    {"ascii", "CP1252"},
    {"cp1252", "CP1252"},
    {"cp819", "CP1252"},
    {"csisolatin1", "CP1252"},
    {"ibm819", "CP1252"},
    {"iso-8859-1", "CP1252"},
    {"iso-ir-100", "CP1252"},
    {"iso8859-1", "CP1252"},
    {"iso88591", "CP1252"},
    {"iso_8859-1", "CP1252"},
    {"iso_8859-1:1987", "CP1252"},
    {"l1", "CP1252"},
    {"latin1", "CP1252"},
    {"us-ascii", "CP1252"},
    {"windows-1252", "CP1252"},
    {"x-cp1252", "CP1252"},
    {"cp1253", "CP1253"},
    {"windows-1253", "CP1253"},
    {"x-cp1253", "CP1253"},
    {"cp1254", "CP1254"},
    {"csisolatin5", "CP1254"},
    {"iso-8859-9", "CP1254"},
    {"iso-ir-148", "CP1254"},
    {"iso8859-9", "CP1254"},
    {"iso88599", "CP1254"},
    {"iso_8859-9", "CP1254"},
    {"iso_8859-9:1989", "CP1254"},
    {"l5", "CP1254"},
    {"latin5", "CP1254"},
    {"windows-1254", "CP1254"},
    {"x-cp1254", "CP1254"},
    {"cp1255", "CP1255"},
    {"windows-1255", "CP1255"},
    {"x-cp1255", "CP1255"},
    {"cp1256", "CP1256"},
    {"windows-1256", "CP1256"},
    {"x-cp1256", "CP1256"},
    {"cp1257", "CP1257"},
    {"windows-1257", "CP1257"},
    {"x-cp1257", "CP1257"},
    {"cp1258", "CP1258"},
    {"windows-1258", "CP1258"},
    {"x-cp1258", "CP1258"},
    {"x-mac-cyrillic", "MAC-CYRILLIC"},
    {"x-mac-ukrainian", "MAC-CYRILLIC"},
    {"chinese", "GB18030"},
    {"csgb2312", "GB18030"},
    {"csiso58gb231280", "GB18030"},
    {"gb2312", "GB18030"},
    {"gb_2312", "GB18030"},
    {"gb_2312-80", "GB18030"},
    {"gbk", "GB18030"},
    {"iso-ir-58", "GB18030"},
    {"x-gbk", "GB18030"},
    {"gb18030", "GB18030"},
    {"big5", "BIG5-HKSCS"},
    {"big5-hkscs", "BIG5-HKSCS"},
    {"cn-big5", "BIG5-HKSCS"},
    {"csbig5", "BIG5-HKSCS"},
    {"x-x-big5", "BIG5-HKSCS"},
    {"cseucpkdfmtjapanese", "EUC-JP"},
    {"euc-jp", "EUC-JP"},
    {"x-euc-jp", "EUC-JP"},
    {"csiso2022jp", "ISO-2022-JP"},
    {"iso-2022-jp", "ISO-2022-JP"},
    {"csshiftjis", "CP932"},
    {"ms932", "CP932"},
    {"ms_kanji", "CP932"},
    {"shift-jis", "CP932"},
    {"shift_jis", "CP932"},
    {"sjis", "CP932"},
    {"windows-31j", "CP932"},
    {"x-sjis", "CP932"},
    {"cseuckr", "CP949"},
    {"csksc56011987", "CP949"},
    {"euc-kr", "CP949"},
    {"iso-ir-149", "CP949"},
    {"korean", "CP949"},
    {"ks_c_5601-1987", "CP949"},
    {"ks_c_5601-1989", "CP949"},
    {"ksc5601", "CP949"},
    {"ksc_5601", "CP949"},
    {"windows-949", "CP949"},
    {"unicodefffe", "UTF-16BE"},
    {"utf-16be", "UTF-16BE"},
    {"csunicode", "UTF-16LE"},
    {"iso-10646-ucs-2", "UTF-16LE"},
    {"ucs-2", "UTF-16LE"},
    {"unicode", "UTF-16LE"},
    {"unicodefeff", "UTF-16LE"},
    {"utf-16", "UTF-16LE"},
    {"utf-16le", "UTF-16LE"},
};

// Linear search over kLabels after trimming ASCII whitespace and lower-casing. For example, "
// ISO-8859-2 " becomes "iso-8859-2", which maps to "ISO-8859-2". An unknown label, or an empty one
// (no charset given), matches nothing and returns nullptr.
const char* encoding_for_label(std::string_view label) {
  std::string key = support::ascii_lower(trim(label));
  for (const auto& entry : kLabels) {
    if (key == entry.label) return entry.encoding;
  }
  return nullptr;
}

// The `charset` parameter of a Content-Type value, unquoted; empty when none.
std::string charset_param(std::string_view content_type) {
  // Parameters only start after the first ';', so the media type itself is never taken for a
  // parameter.
  std::size_t pos = content_type.find(';');
  while (pos != std::string_view::npos) {
    std::string_view rest = content_type.substr(pos + 1);
    std::size_t next = rest.find(';');
    // One parameter runs up to the next ';' or the end of the value, with its surrounding blanks
    // trimmed.
    std::string_view param = trim(rest.substr(0, next));
    std::size_t eq = param.find('=');
    // Only the parameter name is lower-cased and compared; a parameter without '=' is skipped. The
    // first charset found wins.
    if (eq != std::string_view::npos && support::ascii_lower(trim(param.substr(0, eq))) == "charset") {
      std::string_view value = trim(param.substr(eq + 1));
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        // Worked example: `text/html; Charset="ISO-8859-2"` yields `ISO-8859-2`. A single '"' is
        // too short to strip and is returned unchanged.
        value = value.substr(1, value.size() - 2);
      }
      return std::string(value);
    }
    // `next` is measured within `rest`, which starts at pos+1, so the absolute position of the
    // next ';' is pos+1+next.
    pos = next == std::string_view::npos ? next : pos + 1 + next;
  }
  return {};
}

}  // namespace

// Chooses the decoder in a fixed order: byte-order mark, then charset label, then UTF-8. UTF-8 and
// both UTF-16 orders are decoded here, and every other label goes through iconv.
std::string decode_response_body(std::string_view bytes, std::string_view content_type) {
  // The three-byte mark is tested before the two-byte ones. Each mark found is cut off before
  // decoding, and the Content-Type charset is then ignored.
  if (bytes.starts_with("\xEF\xBB\xBF")) return support::utf8_replace_invalid(bytes.substr(3));
  if (bytes.starts_with("\xFF\xFE")) return decode_utf16(bytes.substr(2), false);
  if (bytes.starts_with("\xFE\xFF")) return decode_utf16(bytes.substr(2), true);
  const char* encoding = encoding_for_label(charset_param(content_type));
  // A missing or unknown charset falls back to UTF-8.
  std::string_view enc = encoding ? encoding : "UTF-8";
  if (enc == "UTF-8") return support::utf8_replace_invalid(bytes);
  if (enc == "UTF-16LE") return decode_utf16(bytes, false);
  if (enc == "UTF-16BE") return decode_utf16(bytes, true);
  // This line is only reached when the label was found and is neither UTF-8 nor UTF-16, so
  // `encoding` is not null here.
  return decode_iconv(bytes, encoding);
}

}  // namespace marovia::program
