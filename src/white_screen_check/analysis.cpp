// Built with -ffp-contract=off (see CMakeLists.txt): with FMA available the
// compiler would otherwise fuse the luma sum, and gray 225 would come out as
// exactly 225 instead of just below it.
#include "white_screen_check/analysis.hpp"

#include <algorithm>
#include <cmath>

namespace marovia::white_screen_check {
namespace {

struct Span {
  std::uint64_t start = 0;
  std::uint64_t length = 0;
};

// Part `index` of `parts` along a side of `size` pixels; the last one ends at
// `size`. 64-bit so that index * size cannot overflow.
Span span(std::uint64_t index, std::uint64_t parts, std::uint64_t size) {
  std::uint64_t start = index * size / parts;
  std::uint64_t end = index + 1 == parts ? size : (index + 1) * size / parts;
  return {start, std::max(end, start) - start};
}

// Sample i of a span, clamped to the last pixel: start + trunc(length *
// (2i + 1) / 16). The product is a whole number far below 2^53 and 16 a power
// of two, so the integer quotient is the number the double division
// truncates to.
std::uint64_t sample_at(const Span& s, std::uint64_t i, std::uint64_t last) {
  return std::min(last, s.start + s.length * (2 * i + 1) / 16);
}

}  // namespace

double sample_luma(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  double rg = 0.299 * static_cast<double>(r) + 0.587 * static_cast<double>(g);
  return rg + 0.114 * static_cast<double>(b);
}

bool sample_is_dark(std::uint8_t r, std::uint8_t g, std::uint8_t b) { return sample_luma(r, g, b) < kDarkLuma; }

kerno::Status check_image(const kerno::Image& image) {
  if (image.width < 1 || image.height < 1) return kerno::fail(kBadImageText);
  std::uint64_t expected = std::uint64_t{image.width} * image.height * 4;
  if (image.rgba.size() != expected) return kerno::fail(kBadImageText);
  return kerno::ok();
}

WhiteScreenAnalysis analyze_white_screen(const kerno::Image& image) {
  WhiteScreenAnalysis out;
  out.image_width = image.width;
  out.image_height = image.height;
  const std::uint64_t w = image.width;
  const std::uint64_t h = image.height;
  if (w < 1 || h < 1 || image.rgba.size() != w * h * 4) return out;

  const std::uint8_t* pixels = image.rgba.data();
  int white_blocks = 0;
  for (std::size_t r = 0; r < kGridRows; ++r) {
    const Span row = span(r, kGridRows, h);
    for (std::size_t c = 0; c < kGridColumns; ++c) {
      const Span column = span(c, kGridColumns, w);
      bool white = true;
      for (std::uint64_t j = 0; white && j < kSamplesPerSide; ++j) {
        const std::uint64_t y = sample_at(row, j, h - 1);
        for (std::uint64_t i = 0; i < kSamplesPerSide; ++i) {
          const std::uint8_t* p = pixels + (y * w + sample_at(column, i, w - 1)) * 4;
          if (sample_is_dark(p[0], p[1], p[2])) {
            white = false;
            break;
          }
        }
      }
      out.blocks[r][c] = white;
      if (white) ++white_blocks;
    }
  }

  constexpr double kBlocks = kGridRows * kGridColumns;
  out.white_ratio = std::round(static_cast<double>(white_blocks) / kBlocks * 100.0) / 100.0;

  std::array<int, kGridColumns> run{};
  std::uint64_t widest = 0;
  for (int r = 0; white_blocks > 0 && r < kGridRows; ++r) {
    std::uint64_t adjacent = 0;
    for (int c = 0; c < kGridColumns; ++c) {
      auto& cell = run[static_cast<std::size_t>(c)];
      cell = out.blocks[static_cast<std::size_t>(r)][static_cast<std::size_t>(c)] ? cell + 1 : 0;
      adjacent = cell >= kBlankRun ? adjacent + 1 : 0;
      widest = std::max(widest, adjacent);
    }
  }
  out.blank_block_width = widest;
  out.is_white_screen = widest >= 2;
  return out;
}

}  // namespace marovia::white_screen_check
