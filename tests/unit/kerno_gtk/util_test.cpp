// Platform-free helpers of the GTK backend (no display needed).
#include <gtest/gtest.h>

#include <cstring>
#include <limits>

#include "kerno/gtk/gtk.hpp"

namespace {

using kerno::gtk::desktop_exec_line;
using kerno::gtk::image_from_argb32;
using kerno::gtk::resize_bands;
using kerno::gtk::ResizeBands;
using kerno::gtk::to_gtk_accelerator;

// The cases pin x11_px: halves round away from zero (0.5 to 1, -0.5 to -1), results clamp to
// -32768..32767 (1e12 and +infinity give 32767), and NaN gives 0.
TEST(GtkPixels, RoundAndSaturateToTheX11Range) {
  const std::pair<double, int> cases[] = {
      {0.4, 0},
      {0.5, 1},
      {-0.5, -1},
      {1215.6, 1216},
      {32767.4, 32767},
      {1e12, 32767},
      {-1e12, -32768},
      {std::numeric_limits<double>::infinity(), 32767},
      {-std::numeric_limits<double>::infinity(), -32768},
      {std::numeric_limits<double>::quiet_NaN(), 0},
  };
  for (auto [in, want] : cases) EXPECT_EQ(kerno::gtk::x11_px(in), want) << in;
}

// Shell names map to GTK spellings: CommandOrControl, CmdOrCtrl, Control and Ctrl become <Ctrl>,
// Option becomes <Alt>, KeyA and Digit1 lose their prefix, = and + become equal and plus, letters
// are upper-cased, a repeated modifier is written once.
TEST(GtkAccelerator, SpellsShellAcceleratorsForGtk) {
  const std::pair<const char*, const char*> cases[] = {
      {"CommandOrControl+Shift+D", "<Ctrl><Shift>D"},
      {"CmdOrCtrl+d", "<Ctrl>D"},
      {"Alt+F4", "<Alt>F4"},
      {"ctrl+shift+space", "<Ctrl><Shift>space"},
      {"Super+KeyA", "<Super>A"},
      {"Shift+Digit1", "<Shift>1"},
      {"Control+=", "<Ctrl>equal"},
      {"Ctrl++", "<Ctrl>plus"},
      {"F24", "F24"},
      {"Ctrl+ArrowUp", "<Ctrl>Up"},
      {"Ctrl+Ctrl+A", "<Ctrl>A"},
      {"Option+PageDown", "<Alt>Page_Down"},
      {"Shift + Escape", "<Shift>Escape"},
  };
  for (const auto& [in, want] : cases) {
    auto got = to_gtk_accelerator(in);
    // The streamed message is built only when the assertion fails, so error() is read only on a
    // failed result.
    ASSERT_TRUE(got) << in << ": " << got.error();
    EXPECT_EQ(*got, want) << in;
  }
}

TEST(GtkAccelerator, RefusesMalformedAccelerators) {
  // Refused: nothing at all, a modifier with no key, a key before its modifier, two keys, F25 (F24
  // is the highest accepted), an unknown name, and extra text after a + key.
  for (const char* in : {"", "Ctrl+", "Ctrl+Shift", "D+Ctrl", "Ctrl+A+B", "Ctrl+F25", "Ctrl+Foo", "+", "Ctrl++A"}) {
    auto got = to_gtk_accelerator(in);
    ASSERT_FALSE(got) << in << " gave " << *got;
    EXPECT_NE(got.error().find("invalid accelerator"), std::string::npos) << got.error();
  }
}

// Alpha goes in the top byte; the memcpy calls below store the word in host byte order.
std::uint32_t argb(unsigned a, unsigned r, unsigned g, unsigned b) { return (a << 24) | (r << 16) | (g << 8) | b; }

TEST(GtkImage, UnpremultipliesAndHonoursStride) {
  // Two rows of two pixels, with 8 bytes of padding per row.
  const int stride = 16;
  // Pixels sit at offsets 0 and 16; bytes 8 to 15 of the first row stay zero padding that the
  // conversion must skip.
  std::uint8_t data[2 * stride] = {};
  std::uint32_t px[4] = {argb(255, 10, 20, 30), argb(128, 64, 0, 128), argb(0, 0, 0, 0), argb(1, 1, 0, 1)};
  std::memcpy(data, &px[0], 8);
  std::memcpy(data + stride, &px[2], 8);
  auto img = image_from_argb32(data, 2, 2, stride, true);
  ASSERT_EQ(img.width, 2u);
  ASSERT_EQ(img.height, 2u);
  // Worked values: premultiplied (128, 64, 0, 128) gives red 64*255/128 = 127.5, rounded to 128,
  // and blue 255; alpha 0 gives zeros; (1, 1, 0, 1) gives 255, 0, 255, 1.
  std::vector<std::uint8_t> want = {10, 20, 30, 255, 128, 0, 255, 128, 0, 0, 0, 0, 255, 0, 255, 1};
  EXPECT_EQ(img.rgba, want);
}

TEST(GtkImage, OpaqueFormatIgnoresTheAlphaByte) {
  std::uint32_t px = argb(0, 200, 100, 50);
  auto img = image_from_argb32(reinterpret_cast<const std::uint8_t*>(&px), 1, 1, 4, false);
  // With the opaque flag the stored alpha 0 becomes 255 and the colours are not scaled.
  EXPECT_EQ(img.rgba, (std::vector<std::uint8_t>{200, 100, 50, 255}));
  EXPECT_TRUE(image_from_argb32(nullptr, 0, 0, 0, true).rgba.empty());
}

TEST(GtkDesktopEntry, QuotesExecArguments) {
  // Arguments with a space, quote, dollar, backslash, semicolon or no text are double-quoted;
  // inside, quote, dollar and backslash get a backslash and each backslash is doubled again, so
  // a"b shows two backslashes before its quote; % is doubled unquoted.
  const std::pair<std::vector<std::string>, const char*> cases[] = {
      {{"/usr/bin/marovia"}, "/usr/bin/marovia"},
      {{"/usr/bin/marovia", "--hidden"}, "/usr/bin/marovia --hidden"},
      {{"/opt/My App/marovia"}, "\"/opt/My App/marovia\""},
      {{"/x", "a\"b"}, "/x \"a\\\\\"b\""},
      {{"/x", "$HOME"}, "/x \"\\\\$HOME\""},
      {{"/x", "back\\slash"}, "/x \"back\\\\\\\\slash\""},
      {{"/x", "50%"}, "/x 50%%"},
      {{"/x", ""}, "/x \"\""},
      {{"/x", "a;rm -rf"}, "/x \"a;rm -rf\""},
  };
  for (const auto& [argv, want] : cases) EXPECT_EQ(desktop_exec_line(argv), want) << argv.back();
}

// The 20-pixel bands of a 400 x 300 frameless window, at their edges.
TEST(ResizeBands, EdgesOfTheBands) {
  // The expected flags run left, right, top, bottom, as the single-band cases show.
  struct Case {
    double x, y;
    ResizeBands bands;
  };
  // Traced: left holds x < 20 and right x > W - 20, so 380 is outside and 381 inside; bottom
  // starts at 281 for H = 300; a corner sets two flags.
  const Case cases[] = {
      {19, 150, {true, false, false, false}},   // left band: x < 20
      {20, 150, {}},                            // 20 from the left: outside
      {379, 150, {}},                           // W - 21
      {380, 150, {}},                           // W - 20: outside (was in)
      {381, 150, {false, true, false, false}},  // W - 19
      {200, 279, {}},                           // H - 21
      {200, 280, {}},                           // H - 20
      {200, 281, {false, false, false, true}},  // H - 19
      {19, 5, {true, false, true, false}},      // top-left corner
      {399, 299, {false, true, false, true}},   // bottom-right corner
      {200, 150, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(resize_bands(c.x, c.y, 400, 300, 20), c.bands) << c.x << "," << c.y;
}

}  // namespace
