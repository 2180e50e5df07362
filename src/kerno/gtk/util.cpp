// Platform-free helpers of the GTK backend: accelerator spelling, pixel
// conversion and desktop-entry quoting.
#include <algorithm>
#include <cmath>
#include <map>

#include <fmt/format.h>

#include "kerno/gtk/gtk.hpp"

namespace kerno::gtk {

namespace {

// The X keysym names of the keys whose canonical name differs.
const std::map<std::string, std::string, std::less<>>& keysyms() {
  // Built once, on first call; keys not in the table pass through unchanged.
  static const std::map<std::string, std::string, std::less<>> names = {
      {"Space", "space"},
      {"Enter", "Return"},
      {"Backspace", "BackSpace"},
      {"PageUp", "Page_Up"},
      {"PageDown", "Page_Down"},
      {"Plus", "plus"},
      {"Minus", "minus"},
      {"Equal", "equal"},
      {"Comma", "comma"},
      {"Period", "period"},
      {"Slash", "slash"},
      {"Backslash", "backslash"},
      {"Semicolon", "semicolon"},
      {"Quote", "apostrophe"},
      {"Backquote", "grave"},
      {"BracketLeft", "bracketleft"},
      {"BracketRight", "bracketright"},
      {"PrintScreen", "Print"},
      {"CapsLock", "Caps_Lock"},
      {"NumLock", "Num_Lock"},
      {"ScrollLock", "Scroll_Lock"},
  };
  return names;
}

}  // namespace

// Modifiers are always written in the order Ctrl, Shift, Alt, Super, whatever the input's order:
// Shift+Ctrl+PageUp becomes "<Ctrl><Shift>Page_Up".
std::string to_gtk_accelerator(const KeyCombination& keys) {
  std::string out;
  if (keys.has(Modifier::Ctrl)) out += "<Ctrl>";
  if (keys.has(Modifier::Shift)) out += "<Shift>";
  if (keys.has(Modifier::Alt)) out += "<Alt>";
  if (keys.has(Modifier::Super)) out += "<Super>";
  auto it = keysyms().find(keys.key);
  return out + (it == keysyms().end() ? keys.key : it->second);
}

Result<std::string> to_gtk_accelerator(const std::string& accelerator) {
  auto keys = parse_accelerator(accelerator);
  // A parse failure passes on its message unchanged.
  if (!keys) return fail(keys.error());
  return to_gtk_accelerator(*keys);
}

// Reads each pixel as a native 32-bit word with alpha, red, green and blue from high byte to low,
// colour premultiplied, and divides the alpha back out with rounding: a=128, r=64 gives
// (64*255+64)/128 = 128. min caps colours stored above their alpha, a zero alpha zeroes the
// colour, and without alpha every pixel is opaque. Non-positive sizes give an empty image; stride
// is in bytes.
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

// NaN gives 0; other values are clamped to the signed 16-bit range and rounded half away from
// zero, so 2.5 gives 3, -2.5 gives -3 and 1e9 gives 32767.
int x11_px(double v) {
  if (std::isnan(v)) return 0;
  return static_cast<int>(std::lround(std::clamp(v, -32768.0, 32767.0)));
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
    if (quote) a.insert(0, 1, '"').push_back('"');
    // The general string escapes of desktop entries apply on top of the quoting.
    for (char c : a) {
      if (c == '\\')
        line += "\\\\";
      else if (c == '\n')
        line += "\\n";
      else if (c == '\t')
        line += "\\t";
      else
        line += c;
    }
  }
  return line;
}

// Each band is true when the point lies strictly within border of that edge, in the order left,
// right, top, bottom: width 100 and border 8 put x=95 in the right band only, and x=8 in no
// horizontal band; a corner sets two.
ResizeBands resize_bands(double x, double y, double width, double height, double border) {
  return {(x < border), (x > width - border), (y < border), (y > height - border)};
}

}  // namespace kerno::gtk
