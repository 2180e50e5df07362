// Built with -ffp-contract=off (see CMakeLists.txt): with FMA available the
// compiler would otherwise fuse the luma sum, and gray 225 would come out as
// exactly 225 instead of just below it.
#include "white_screen_check/analysis.hpp"

#include <algorithm>
#include <cmath>

namespace marovia::white_screen_check {
namespace {

// Left without member initialisers: the analysis fills its arrays of spans
// whole, and zeroing them first costs as much as reading a dark page.
struct Span {
  std::uint64_t start;
  std::uint64_t length;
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
// truncates to. Worked out per sample, so that a block that turns dark at its
// first sample costs no more than that sample.
std::uint64_t sample_at(const Span& s, std::uint64_t i, std::uint64_t last) {
  return std::min(last, s.start + s.length * (2 * i + 1) / 16);
}

// The byte offsets of every block's first sample in a w x h picture. A
// window is checked again and again at the same size, so the last size's
// offsets are kept (per thread) instead of being worked out on every check.
struct FirstSamples {
  std::uint64_t w = 0;
  std::uint64_t h = 0;
  std::array<std::uint64_t, kGridColumns> x{};  // from the row's start
  std::array<std::uint64_t, kGridRows> y{};     // from the picture's start
};

const FirstSamples& first_samples(std::uint64_t w, std::uint64_t h) {
  thread_local FirstSamples cached;
  if (cached.w != w || cached.h != h) {
    for (std::size_t c = 0; c < cached.x.size(); ++c) cached.x[c] = sample_at(span(c, kGridColumns, w), 0, w - 1) * 4;
    for (std::size_t r = 0; r < cached.y.size(); ++r) cached.y[r] = sample_at(span(r, kGridRows, h), 0, h - 1) * w * 4;
    cached.w = w;
    cached.h = h;
  }
  return cached;
}

}  // namespace

double sample_luma(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  double rg = 0.299 * static_cast<double>(r) + 0.587 * static_cast<double>(g);
  return rg + 0.114 * static_cast<double>(b);
}

bool sample_is_dark(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  // The exact luma in thousandths settles every sample more than 0.002 away
  // from the threshold (the double sum is off by far less); only the few near
  // it take the double sum.
  std::uint32_t milli = 299u * r + 587u * g + 114u * b;
  if (milli <= 224998) return true;
  if (milli >= 225002) return false;
  return sample_luma(r, g, b) < kDarkLuma;
}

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
  const std::uint64_t stride = w * 4;

  // Every block's scan starts at its first sample, so those 192 samples are
  // read first in one tight pass, which only sorts out rows of blocks that
  // are certainly dark: the luma is a weighted mean of R, G and B, so it is
  // below 225 whenever all three are, and R | G | B (over the row's first
  // samples, too) is at least the largest of them. That takes no
  // multiplication. On a dark page it settles every row; the other rows get
  // the exact scan, block by block from the first sample on.
  const FirstSamples& first = first_samples(w, h);
  std::array<std::uint32_t, kGridRows> row_top;
  std::uint32_t any_top = 0;
  for (std::size_t r = 0; r < row_top.size(); ++r) {
    const std::uint8_t* row = pixels + first.y[r];
    std::uint32_t top = 0;
#pragma GCC unroll 16
    for (std::size_t c = 0; c < first.x.size(); ++c) {
      const std::uint8_t* p = row + first.x[c];
      top |= p[0] | p[1] | p[2];
    }
    row_top[r] = top;
    any_top |= top;
  }
  // No white block: ratio 0, no blank run.
  if (any_top < 225) return out;

  std::array<Span, kGridColumns> columns;
  std::array<Span, kGridRows> rows;
  for (std::size_t c = 0; c < columns.size(); ++c) columns[c] = span(c, kGridColumns, w);
  for (std::size_t r = 0; r < rows.size(); ++r) rows[r] = span(r, kGridRows, h);

  // Every column's sample offsets, worked out once for all rows.
  std::array<std::array<std::uint64_t, kSamplesPerSide>, kGridColumns> xs;
  for (std::size_t c = 0; c < xs.size(); ++c)
    for (std::size_t i = 0; i < xs[c].size(); ++i) xs[c][i] = sample_at(columns[c], i, w - 1) * 4;
  int white_blocks = 0;
  for (std::size_t r = 0; r < rows.size(); ++r) {
    if (row_top[r] < 225) continue;
    std::array<const std::uint8_t*, kSamplesPerSide> ys;
    for (std::size_t j = 0; j < ys.size(); ++j) ys[j] = pixels + sample_at(rows[r], j, h - 1) * stride;
    for (std::size_t c = 0; c < columns.size(); ++c) {
      bool white = true;
      for (std::size_t j = 0; white && j < ys.size(); ++j) {
        for (std::uint64_t x : xs[c]) {
          const std::uint8_t* p = ys[j] + x;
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
