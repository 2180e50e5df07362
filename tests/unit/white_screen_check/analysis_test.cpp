// The grid analysis on synthetic pictures. The pictures are 160 x 120, so
// every block is 10 x 10 pixels: block (r, c) covers x 10c..10c+9, y 10r..10r+9,
// and its sample offsets inside the block are 0, 1, 3, 4, 5, 6, 8, 9.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "images.hpp"
#include "white_screen_check/analysis.hpp"

namespace marovia::white_screen_check {
namespace {

using namespace white_screen_test;

// One table row; white_ratio is compared exactly, so it holds the two-decimal value the analysis
// gives, e.g. 24 of the 192 blocks (16 x 12) is 0.125, which becomes 0.13.
struct AnalysisCase {
  std::string name;
  kerno::Image picture;
  double white_ratio;
  std::uint64_t blank_block_width;
  bool white;
};

// Turns the predicate given to `image` into the kWhite or kDark grey level from images.hpp.
std::uint8_t white_if(bool on) { return on ? kWhite : kDark; }

// `picture` with pixel (x, y) set to the colour r, g, b.
kerno::Image with_pixel(kerno::Image picture, std::uint32_t x, std::uint32_t y, std::uint8_t r, std::uint8_t g,
                        std::uint8_t b) {
  // Pixels are 4 bytes in row-major order, so (30, 60) on a 160-wide picture starts at byte (60 *
  // 160 + 30) * 4 = 38520; the size_t cast keeps the product out of 32-bit arithmetic, and the
  // alpha byte p[3] is left as it was.
  std::uint8_t* p = picture.rgba.data() + (std::size_t{y} * picture.width + x) * 4;
  p[0] = r;
  p[1] = g;
  p[2] = b;
  return picture;
}

kerno::Image colour(std::uint32_t w, std::uint32_t h, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  // Starts from a black picture with uniform's alpha and paints every pixel, moving the picture
  // through with_pixel, which takes and returns it by value.
  kerno::Image picture = uniform(w, h, 0);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) picture = with_pixel(std::move(picture), x, y, r, g, b);
  return picture;
}

std::vector<AnalysisCase> analysis_cases() {
  using P = std::uint32_t;
  return {
      {"uniform 255", uniform(160, 120, 255), 1, 16, true},
      {"uniform 226", uniform(160, 120, 226), 1, 16, true},
      {"uniform 225 is just dark", uniform(160, 120, 225), 0, 0, false},
      {"uniform 224", uniform(160, 120, 224), 0, 0, false},
      {"rows 0-5 white, rest dark", image(160, 120, [](P, P y) { return white_if(y < 60); }), 0.5, 0, false},
      {"columns 3-4 white in rows 0-6", image(160, 120, [](P x, P y) { return white_if(x >= 30 && x < 50 && y < 70); }),
       0.07, 2, true},
      {"column 3 white in rows 0-6", image(160, 120, [](P x, P y) { return white_if(x >= 30 && x < 40 && y < 70); }),
       0.04, 1, false},
      {"columns 0-1 white: 24 blocks, 12.5 rounds up", image(160, 120, [](P x, P) { return white_if(x < 20); }), 0.13,
       2, true},
      {"columns 0-9 white: 120 blocks, 62.5 rounds up", image(160, 120, [](P x, P) { return white_if(x < 100); }), 0.63,
       10, true},
      {"one dark pixel on the first sample of block (6, 3)",
       image(160, 120, [](P x, P y) { return white_if(!(x == 30 && y == 60)); }), 0.99, 12, true},
      // One channel at 225 or more is not enough: the luma decides.
      {"pure red first sample of block (6, 3)", with_pixel(uniform(160, 120, 255), 30, 60, 255, 0, 0), 0.99, 12, true},
      {"uniform pure blue", colour(160, 120, 0, 0, 255), 0, 0, false},
      {"uniform yellow, luma 225.9", colour(160, 120, 255, 255, 0), 1, 16, true},
      {"dark pixels only between sample points",
       image(160, 120, [](P x, P y) { return white_if(x % 10 != 2 && x % 10 != 7 && y % 10 != 2 && y % 10 != 7); }), 1,
       16, true},
      {"white with alpha 0", uniform(160, 120, 255, 0), 1, 16, true},
      {"1 x 1080 white", uniform(1, 1080, 255), 1, 16, true},
      {"7 x 5 white", uniform(7, 5, 255), 1, 16, true},
      {"1 x 1 dark", uniform(1, 1, 0), 0, 0, false},
      // A picture whose sides do not divide by 16 and 12: the last column
      // and row are wider; their last pixels are samples too.
      {"167 x 125, dark last column of pixels", image(167, 125, [](P x, P) { return white_if(x != 166); }), 0.94, 15,
       true},
  };
}

TEST(WhiteScreenAnalysis, Table) {
  for (const auto& c : analysis_cases()) {
    SCOPED_TRACE(c.name);
    // Every table picture must pass the size check; otherwise the analysis would return the empty
    // result, not the one under test.
    ASSERT_TRUE(check_image(c.picture));
    // For the block (6, 3) cases, columns 0-2 and 4-15 stay white, giving the widest run 12; in
    // the 167 x 125 case the last block column holds x 150..166, its sample at 166 is dark,
    // leaving 15 columns and 180/192 = 0.94.
    WhiteScreenAnalysis a = analyze_white_screen(c.picture);
    // Exact double equality works only because the expected ratios are the same two-decimal
    // literals the analysis produces.
    EXPECT_EQ(a.white_ratio, c.white_ratio);
    EXPECT_EQ(a.blank_block_width, c.blank_block_width);
    EXPECT_EQ(a.is_white_screen, c.white);
    EXPECT_EQ(a.image_width, c.picture.width);
    EXPECT_EQ(a.image_height, c.picture.height);
  }
}

// blocks is indexed [row][column] and is true for a block whose samples are all white; one dark
// pixel on a sample clears only its own block.
TEST(WhiteScreenAnalysis, BlocksMarkTheDarkBlockOnly) {
  auto a = analyze_white_screen(
      image(160, 120, [](std::uint32_t x, std::uint32_t y) { return white_if(!(x == 30 && y == 60)); }));
  for (int r = 0; r < kGridRows; ++r)
    for (int c = 0; c < kGridColumns; ++c) EXPECT_EQ(a.blocks[r][c], !(r == 6 && c == 3)) << r << "," << c;
}

TEST(WhiteScreenAnalysis, LumaAddsRedAndGreenFirstWithoutFusing) {
  // 0.299*225 + 0.587*225 rounded, then + 0.114*225: just under 225.
  EXPECT_EQ(sample_luma(225, 225, 225), 224.99999999999997);
  EXPECT_LT(sample_luma(225, 225, 225), kDarkLuma);
  EXPECT_GE(sample_luma(226, 226, 226), kDarkLuma);
  // Channel weights: pure red, green and blue.
  EXPECT_EQ(sample_luma(255, 0, 0), 0.299 * 255);
  EXPECT_EQ(sample_luma(0, 255, 0), 0.587 * 255);
  EXPECT_EQ(sample_luma(0, 0, 255), 0.114 * 255);
}

// Runs all 16,777,216 colours, so the dark test cannot give a different answer from the double
// luma for any input.
TEST(WhiteScreenAnalysis, DarkTestAgreesWithTheDoubleLumaOnEveryColour) {
  std::uint32_t disagree = 0;
  for (unsigned r = 0; r < 256; ++r)
    for (unsigned g = 0; g < 256; ++g)
      for (unsigned b = 0; b < 256; ++b) {
        auto R = static_cast<std::uint8_t>(r), G = static_cast<std::uint8_t>(g), B = static_cast<std::uint8_t>(b);
        if (sample_is_dark(R, G, B) != (sample_luma(R, G, B) < kDarkLuma)) ++disagree;
      }
  EXPECT_EQ(disagree, 0u);
}

TEST(WhiteScreenAnalysis, PictureCheck) {
  struct Case {
    std::string name;
    kerno::Image picture;
    bool usable;
  };
  auto white = uniform(4, 3, 255);
  // The 4 x 3 picture needs 48 bytes; the copies are 47 and 49 bytes long, so the size must match
  // exactly in both directions.
  auto short_buffer = white;
  short_buffer.rgba.pop_back();
  auto long_buffer = white;
  long_buffer.rgba.push_back(255);
  const std::vector<Case> cases = {
      {"4 x 3, 48 bytes", white, true},
      {"0 x 0, no bytes", kerno::Image{0, 0, {}}, false},
      {"0 x 3", kerno::Image{0, 3, {}}, false},
      {"4 x 0", kerno::Image{4, 0, {}}, false},
      {"one byte short", short_buffer, false},
      {"one byte over", long_buffer, false},
      {"size claims more than the buffer", kerno::Image{1920, 1080, std::vector<std::uint8_t>(16, 255)}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = check_image(c.picture);
    EXPECT_EQ(static_cast<bool>(st), c.usable);
    if (!st) {
      // Every unusable picture, whether empty, short or long, gives the same error text.
      EXPECT_EQ(st.error(), "像素数据转换为 RgbaImage 失败");
    }
    // An unusable picture is never read: no white block, not white.
    if (!c.usable) {
      // Analysing an unusable picture gives the empty result: ratio 0 and not white.
      auto a = analyze_white_screen(c.picture);
      EXPECT_EQ(a.white_ratio, 0);
      EXPECT_FALSE(a.is_white_screen);
    }
  }
}

}  // namespace
}  // namespace marovia::white_screen_check
