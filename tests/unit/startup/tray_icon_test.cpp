#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "program/startup/tray_icon.hpp"

namespace wm = marovia::program;

namespace {

void put16(std::vector<std::uint8_t>& o, unsigned v) {
  o.push_back(v & 0xff);
  o.push_back((v >> 8) & 0xff);
}
void put32(std::vector<std::uint8_t>& o, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) o.push_back((v >> (8 * i)) & 0xff);
}

// A bitmap image of one colour (B, G, R, A) with bottom row marked.
std::vector<std::uint8_t> bitmap(int size, int bits, std::uint8_t blue, std::uint8_t alpha) {
  std::vector<std::uint8_t> o;
  put32(o, 40);
  put32(o, size);
  put32(o, size * 2);
  put16(o, 1);
  put16(o, bits);
  for (int i = 0; i < 6; ++i) put32(o, 0);
  const int bpp = bits / 8;
  const int stride = (size * bpp + 3) / 4 * 4;
  for (int row = 0; row < size; ++row) {  // stored bottom-up: row 0 is the bottom
    int written = 0;
    for (int x = 0; x < size; ++x) {
      o.push_back(row == 0 ? 0xee : blue);
      o.push_back(0x20);
      o.push_back(0x30);
      if (bpp == 4) o.push_back(alpha);
      written += bpp;
    }
    for (; written < stride; ++written) o.push_back(0);
  }
  const int mask_stride = (size + 31) / 32 * 4;
  // AND mask: the left-most pixel of every row transparent.
  for (int row = 0; row < size; ++row) {
    o.push_back(0x80);
    for (int i = 1; i < mask_stride; ++i) o.push_back(0);
  }
  return o;
}

std::vector<std::uint8_t> ico(const std::vector<std::vector<std::uint8_t>>& images) {
  std::vector<std::uint8_t> o;
  put16(o, 0);
  put16(o, 1);
  put16(o, static_cast<unsigned>(images.size()));
  std::uint32_t offset = 6 + 16 * static_cast<std::uint32_t>(images.size());
  for (const auto& img : images) {
    for (int i = 0; i < 8; ++i) o.push_back(0);  // the directory's own size and depth are not trusted
    put32(o, static_cast<std::uint32_t>(img.size()));
    put32(o, offset);
    offset += static_cast<std::uint32_t>(img.size());
  }
  for (const auto& img : images) o.insert(o.end(), img.begin(), img.end());
  return o;
}

}  // namespace

TEST(TrayIcon, DefaultIconDecodesToItsLargest32BitImage) {
  const auto bytes = wm::default_tray_icon();
  ASSERT_GE(bytes.size(), 6u);
  EXPECT_EQ(bytes[4], 3);  // three images
  auto img = wm::load_default_tray_icon();
  ASSERT_TRUE(img) << img.error();
  EXPECT_EQ(img->width, 48u);
  EXPECT_EQ(img->height, 48u);
  ASSERT_EQ(img->rgba.size(), 48u * 48u * 4u);
  // Corners are transparent, the middle is opaque.
  EXPECT_EQ(img->rgba[3], 0);
  const std::size_t mid = (24 * 48 + 24) * 4;
  EXPECT_EQ(img->rgba[mid + 3], 255);
  EXPECT_GT(img->rgba[mid + 0], img->rgba[mid + 2]);  // gold: more red than blue
}

TEST(TrayIcon, PicksMostBitsThenLargest) {
  // 24-bit 64 px, 32-bit 16 px, 32-bit 32 px: the 32-bit 32 px image wins.
  const auto file = ico({bitmap(64, 24, 0x01, 0), bitmap(16, 32, 0x02, 200), bitmap(32, 32, 0x03, 200)});
  auto img = wm::decode_ico(file);
  ASSERT_TRUE(img) << img.error();
  EXPECT_EQ(img->width, 32u);
  // Top-left pixel (stored in the last row) as RGBA.
  EXPECT_EQ(img->rgba[0], 0x30);
  EXPECT_EQ(img->rgba[1], 0x20);
  EXPECT_EQ(img->rgba[2], 0x03);
  EXPECT_EQ(img->rgba[3], 200);
  // The bottom row came first in the file.
  EXPECT_EQ(img->rgba[(31 * 32) * 4 + 2], 0xee);
}

TEST(TrayIcon, WithoutAlphaTheMaskDecidesTransparency) {
  for (int bits : {24, 32}) {
    SCOPED_TRACE(bits);
    auto img = wm::decode_ico(ico({bitmap(16, bits, 0x05, 0)}));
    ASSERT_TRUE(img) << img.error();
    EXPECT_EQ(img->rgba[3], 0);        // masked pixel
    EXPECT_EQ(img->rgba[4 + 3], 255);  // its neighbour
  }
}

TEST(TrayIcon, BrokenFilesAreErrorsNotCrashes) {
  const auto good = ico({bitmap(16, 32, 0x02, 255)});
  std::vector<std::vector<std::uint8_t>> cases;
  cases.push_back({});
  cases.push_back({0, 0, 2, 0, 1, 0});                                          // a cursor file
  cases.push_back({0, 0, 1, 0, 0, 0});                                          // no images
  cases.push_back(std::vector<std::uint8_t>(good.begin(), good.begin() + 10));  // directory cut short
  cases.push_back(std::vector<std::uint8_t>(good.begin(), good.end() - 40));    // pixels cut short
  auto far = good;
  far[18] = 0xff, far[19] = 0xff, far[20] = 0xff, far[21] = 0x7f;  // offset beyond the end
  cases.push_back(far);
  auto huge = good;
  huge[14] = 0xff, huge[15] = 0xff, huge[16] = 0xff, huge[17] = 0x7f;  // size beyond the end
  cases.push_back(huge);
  auto depth = good;
  depth[22 + 14] = 8;  // 8 bits per pixel
  cases.push_back(depth);
  auto png = ico({{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0,  0, 0, 13, 'I', 'H', 'D',
                   'R',  0,   0,   0,   16,   0,    0,    0,    16, 8, 6, 0,  0,   0}});
  cases.push_back(png);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_FALSE(wm::decode_ico(cases[i]));
  }
}
