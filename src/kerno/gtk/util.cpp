// Platform-free helpers of the GTK backend: accelerator spelling, pixel
// conversion and desktop-entry quoting.
#include <gdk/gdk.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <optional>

#include <fmt/format.h>

#include "kerno/gtk/gtk.hpp"

namespace kerno::gtk {

namespace {

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// Key names of the shell's notation that differ from the X keysym names.
const std::map<std::string, std::string>& named_keys() {
  static const std::map<std::string, std::string> keys = {
      {"space", "space"},          {"tab", "Tab"},
      {"enter", "Return"},         {"return", "Return"},
      {"escape", "Escape"},        {"esc", "Escape"},
      {"backspace", "BackSpace"},  {"delete", "Delete"},
      {"del", "Delete"},           {"insert", "Insert"},
      {"home", "Home"},            {"end", "End"},
      {"pageup", "Page_Up"},       {"pagedown", "Page_Down"},
      {"up", "Up"},                {"down", "Down"},
      {"left", "Left"},            {"right", "Right"},
      {"arrowup", "Up"},           {"arrowdown", "Down"},
      {"arrowleft", "Left"},       {"arrowright", "Right"},
      {"plus", "plus"},            {"minus", "minus"},
      {"equal", "equal"},          {"comma", "comma"},
      {"period", "period"},        {"slash", "slash"},
      {"backslash", "backslash"},  {"semicolon", "semicolon"},
      {"quote", "apostrophe"},     {"backquote", "grave"},
      {"bracketleft", "bracketleft"}, {"bracketright", "bracketright"},
      {"printscreen", "Print"},    {"pause", "Pause"},
      {"capslock", "Caps_Lock"},   {"numlock", "Num_Lock"},
      {"scrolllock", "Scroll_Lock"},
  };
  return keys;
}

std::optional<std::string> modifier(const std::string& token) {
  static const std::map<std::string, std::string> mods = {
      {"commandorcontrol", "<Ctrl>"}, {"commandorctrl", "<Ctrl>"}, {"cmdorctrl", "<Ctrl>"},
      {"cmdorcontrol", "<Ctrl>"},     {"control", "<Ctrl>"},       {"ctrl", "<Ctrl>"},
      {"shift", "<Shift>"},           {"alt", "<Alt>"},            {"option", "<Alt>"},
      {"altgr", "<Alt>"},             {"super", "<Super>"},        {"meta", "<Super>"},
      {"command", "<Super>"},         {"cmd", "<Super>"},
  };
  auto it = mods.find(lower(token));
  if (it == mods.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> key_name(const std::string& token) {
  std::string t = token;
  // "KeyD" and "Digit1" as key codes name them.
  if (t.size() == 4 && lower(t.substr(0, 3)) == "key" && std::isalpha(static_cast<unsigned char>(t[3])))
    t = t.substr(3);
  if (t.size() == 6 && lower(t.substr(0, 5)) == "digit" && std::isdigit(static_cast<unsigned char>(t[5])))
    t = t.substr(5);
  if (t.size() == 1) {
    unsigned char c = static_cast<unsigned char>(t[0]);
    if (std::isalpha(c)) return std::string(1, static_cast<char>(std::toupper(c)));
    if (std::isdigit(c)) return t;
    static const std::map<char, std::string> punct = {
        {'-', "minus"}, {'=', "equal"},        {',', "comma"},        {'.', "period"},
        {'/', "slash"}, {'\\', "backslash"},   {';', "semicolon"},    {'\'', "apostrophe"},
        {'`', "grave"}, {'[', "bracketleft"},  {']', "bracketright"},
    };
    auto it = punct.find(t[0]);
    if (it != punct.end()) return it->second;
    return std::nullopt;
  }
  std::string l = lower(t);
  if (l.size() >= 2 && l.size() <= 3 && l[0] == 'f') {
    bool digits = std::all_of(l.begin() + 1, l.end(), [](unsigned char c) { return std::isdigit(c); });
    if (digits) {
      int n = std::stoi(l.substr(1));
      if (n >= 1 && n <= 24) return "F" + std::to_string(n);
    }
    return std::nullopt;
  }
  auto it = named_keys().find(l);
  if (it != named_keys().end()) return it->second;
  return std::nullopt;
}

}  // namespace

Result<std::string> to_gtk_accelerator(const std::string& accelerator) {
  auto bad = [&](const std::string& why) {
    return fail(fmt::format("invalid accelerator \"{}\": {}", accelerator, why));
  };
  if (accelerator.empty()) return bad("empty");
  std::vector<std::string> tokens;
  std::string cur;
  for (char c : accelerator) {
    if (c == '+') {
      tokens.push_back(cur);
      cur.clear();
    } else if (c != ' ') {
      cur += c;
    }
  }
  tokens.push_back(cur);
  // A trailing "++" means the plus key itself.
  if (tokens.size() >= 3 && tokens.back().empty() && tokens[tokens.size() - 2].empty()) {
    tokens.pop_back();
    tokens.back() = "Plus";
  }
  std::string mods;
  std::optional<std::string> key;
  for (const auto& token : tokens) {
    if (token.empty()) return bad("empty part");
    if (auto m = modifier(token)) {
      if (key) return bad("modifier after the key");
      if (mods.find(*m) == std::string::npos) mods += *m;
      continue;
    }
    if (key) return bad("more than one key");
    key = key_name(token);
    if (!key) return bad(fmt::format("unknown key \"{}\"", token));
  }
  if (!key) return bad("no key");
  if (gdk_keyval_from_name(key->c_str()) == GDK_KEY_VoidSymbol) return bad("unknown key");
  return mods + *key;
}

Image image_from_argb32(const std::uint8_t* data, int width, int height, int stride, bool has_alpha) {
  Image img;
  if (width <= 0 || height <= 0) return img;
  img.width = static_cast<std::uint32_t>(width);
  img.height = static_cast<std::uint32_t>(height);
  img.rgba.resize(static_cast<std::size_t>(width) * height * 4);
  std::uint8_t* out = img.rgba.data();
  for (int y = 0; y < height; ++y) {
    const auto* row = reinterpret_cast<const std::uint32_t*>(data + static_cast<std::size_t>(y) * stride);
    for (int x = 0; x < width; ++x) {
      std::uint32_t p = row[x];
      unsigned a = has_alpha ? (p >> 24) & 0xff : 0xff;
      unsigned r = (p >> 16) & 0xff, g = (p >> 8) & 0xff, b = p & 0xff;
      if (a == 0) {
        r = g = b = 0;
      } else if (a < 255) {
        r = std::min(255u, (r * 255 + a / 2) / a);
        g = std::min(255u, (g * 255 + a / 2) / a);
        b = std::min(255u, (b * 255 + a / 2) / a);
      }
      *out++ = static_cast<std::uint8_t>(r);
      *out++ = static_cast<std::uint8_t>(g);
      *out++ = static_cast<std::uint8_t>(b);
      *out++ = static_cast<std::uint8_t>(a);
    }
  }
  return img;
}

std::string desktop_exec_line(const std::vector<std::string>& argv) {
  static const std::string reserved = " \t\n\"'\\><~|&;$*?#()`";
  std::string line;
  for (const auto& arg : argv) {
    if (!line.empty()) line += ' ';
    std::string a;
    bool quote = arg.empty() || arg.find_first_of(reserved) != std::string::npos;
    for (char c : arg) {
      if (c == '%') {
        a += "%%";
      } else if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) {
        a += '\\';
        a += c;
      } else {
        a += c;
      }
    }
    if (quote) a = "\"" + a + "\"";
    // The general string escapes of desktop entries apply on top of the quoting.
    for (char c : a) {
      if (c == '\\') line += "\\\\";
      else if (c == '\n') line += "\\n";
      else if (c == '\t') line += "\\t";
      else line += c;
    }
  }
  return line;
}

}  // namespace kerno::gtk
