/*
 * Parses accelerator text such as "CommandOrControl+Shift+d" into a KeyCombination and prints a
 * combination back in one fixed form. parse_accelerator splits the text on '+' and drops blanks.
 * It offers each token first to modifier(), which maps many spellings onto one Modifier bit, and
 * otherwise to key_name(), which turns the key's spelling into its canonical name. Both lookups
 * lower-case the token and scan the constant tables in order. KeyCombination::text() writes the
 * set bits in a fixed order ahead of the key, so two spellings of one combination print alike.
 */
#include "kerno/accelerator.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "support/text.hpp"

namespace kerno {

namespace {

using support::ascii_lower;

// Lookups compare the lowered token against `spelled`, so an entry with a capital letter there
// would never match.
struct Name {
  std::string_view spelled;  // lower case
  std::string_view canonical;
};

// Several spellings share one bit, and "altgr" counts as plain Alt, so "AltGr+A" and "Alt+A" parse
// equal.
constexpr auto kModifiers = std::to_array<std::pair<std::string_view, Modifier>>({
    {"commandorcontrol", Modifier::Ctrl},
    {"commandorctrl", Modifier::Ctrl},
    {"cmdorctrl", Modifier::Ctrl},
    {"cmdorcontrol", Modifier::Ctrl},
    {"control", Modifier::Ctrl},
    {"ctrl", Modifier::Ctrl},
    {"shift", Modifier::Shift},
    {"alt", Modifier::Alt},
    {"option", Modifier::Alt},
    {"altgr", Modifier::Alt},
    {"super", Modifier::Super},
    {"meta", Modifier::Super},
    {"command", Modifier::Super},
    {"cmd", Modifier::Super},
});

// Punctuation sits beside the word spellings, so "Ctrl+-" and "Ctrl+Minus" both give the key
// "Minus". "+" cannot be a token because the parser splits on it; it is reached only through the
// "++" rule or "Plus".
constexpr auto kKeyNames = std::to_array<Name>({
    {"space", "Space"},
    {"tab", "Tab"},
    {"enter", "Enter"},
    {"return", "Enter"},
    {"escape", "Escape"},
    {"esc", "Escape"},
    {"backspace", "Backspace"},
    {"delete", "Delete"},
    {"del", "Delete"},
    {"insert", "Insert"},
    {"home", "Home"},
    {"end", "End"},
    {"pageup", "PageUp"},
    {"pagedown", "PageDown"},
    {"up", "Up"},
    {"down", "Down"},
    {"left", "Left"},
    {"right", "Right"},
    {"arrowup", "Up"},
    {"arrowdown", "Down"},
    {"arrowleft", "Left"},
    {"arrowright", "Right"},
    {"plus", "Plus"},
    {"minus", "Minus"},
    {"equal", "Equal"},
    {"comma", "Comma"},
    {"period", "Period"},
    {"slash", "Slash"},
    {"backslash", "Backslash"},
    {"semicolon", "Semicolon"},
    {"quote", "Quote"},
    {"backquote", "Backquote"},
    {"bracketleft", "BracketLeft"},
    {"bracketright", "BracketRight"},
    {"printscreen", "PrintScreen"},
    {"pause", "Pause"},
    {"capslock", "CapsLock"},
    {"numlock", "NumLock"},
    {"scrolllock", "ScrollLock"},
    {"-", "Minus"},
    {"=", "Equal"},
    {",", "Comma"},
    {".", "Period"},
    {"/", "Slash"},
    {"\\", "Backslash"},
    {";", "Semicolon"},
    {"'", "Quote"},
    {"`", "Backquote"},
    {"[", "BracketLeft"},
    {"]", "BracketRight"},
});

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::optional<Modifier> modifier(std::string_view token) {
  const std::string l = ascii_lower(token);
  for (const auto& [spelled, m] : kModifiers)
    if (spelled == l) return m;
  return std::nullopt;
}

std::optional<std::string> key_name(std::string_view token) {
  // "KeyD" and "Digit1" as key codes name them.
  if (token.size() == 4 && support::ascii_istarts_with(token, "key") && is_alpha(token[3])) token.remove_prefix(3);
  if (token.size() == 6 && support::ascii_istarts_with(token, "digit") && is_digit(token[5])) token.remove_prefix(5);
  // A single letter in either case becomes upper case, so "d", "D" and "keyd" all give "D".
  if (token.size() == 1 && is_alpha(token[0])) return std::string(1, support::ascii_upper(token[0]));
  if (token.size() == 1 && is_digit(token[0])) return std::string(token);
  const std::string l = ascii_lower(token);
  // Any lowered token of two or three characters that starts with 'f' is settled here and never
  // reaches the table. For example, "F12" gives n = 12 and "F12", while "f0", "f25" and "fx" fail.
  // A lone "f" was already returned as "F" above, and stoi sees at most two digits.
  if (l.size() >= 2 && l.size() <= 3 && l[0] == 'f') {
    if (!std::all_of(l.begin() + 1, l.end(), is_digit)) return std::nullopt;
    const int n = std::stoi(l.substr(1));
    if (n >= 1 && n <= 24) return "F" + std::to_string(n);
    return std::nullopt;
  }
  for (const auto& name : kKeyNames)
    if (name.spelled == l) return std::string(name.canonical);
  return std::nullopt;
}

}  // namespace

// Example: modifiers 5 (Ctrl 1 | Alt 4) with key "D" gives "Ctrl+Alt+D". With no bits set, only
// the key is returned.
std::string KeyCombination::text() const {
  std::string out;
  for (auto [m, name] : {std::pair{Modifier::Ctrl, "Ctrl+"}, std::pair{Modifier::Shift, "Shift+"},
                         std::pair{Modifier::Alt, "Alt+"}, std::pair{Modifier::Super, "Super+"}})
    if (has(m)) out += name;
  return out + key;
}

Result<KeyCombination> parse_accelerator(std::string_view text) {
  auto bad = [&](std::string_view why) { return fail(fmt::format("invalid accelerator \"{}\": {}", text, why)); };
  if (text.empty()) return bad("empty");
  // The vector starts with one empty token, so text without '+' yields a single token. Blanks are
  // dropped anywhere, even inside a name: "Page Up" becomes "PageUp".
  std::vector<std::string> tokens(1);
  for (char c : text) {
    if (c == '+')
      tokens.emplace_back();
    else if (c != ' ')
      tokens.back() += c;
  }
  // A trailing "++" means the plus key itself.
  if (tokens.size() >= 3 && tokens.back().empty() && tokens[tokens.size() - 2].empty()) {
    tokens.pop_back();
    tokens.back() = "Plus";
  }
  KeyCombination combo;
  bool have_key = false;
  for (const auto& token : tokens) {
    // An empty part comes from a leading, trailing or doubled '+' ("Ctrl+", "Ctrl++Shift") or from
    // text made only of blanks.
    if (token.empty()) return bad("empty part");
    // Modifiers are tried before keys and ORed together, so "Ctrl+Control+D" gives the same
    // combination as "Ctrl+D".
    if (auto m = modifier(token)) {
      if (have_key) return bad("modifier after the key");
      combo.modifiers |= static_cast<std::uint8_t>(*m);
      continue;
    }
    if (have_key) return bad("more than one key");
    auto key = key_name(token);
    if (!key) return bad(fmt::format("unknown key \"{}\"", token));
    combo.key = std::move(*key);
    have_key = true;
  }
  // Text made only of modifiers, such as "Shift", ends here.
  if (!have_key) return bad("no key");
  return combo;
}

}  // namespace kerno
