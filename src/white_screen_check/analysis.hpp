#pragma once
// Whether a captured window picture is a blank (white) page: the picture is
// cut into 12 rows x 16 columns of blocks, each block is sampled on an 8 x 8
// grid of points, and a block is white when no sample is dark. The page is
// white when at least two adjacent columns are white in seven stacked blocks.
#include <array>
#include <cstdint>
#include <string>

#include "kerno/types.hpp"

namespace marovia::white_screen_check {

inline constexpr int kGridRows = 12;
inline constexpr int kGridColumns = 16;
inline constexpr int kSamplesPerSide = 8;
// A sample whose luma is below this is dark.
inline constexpr double kDarkLuma = 225.0;
// Blocks a column needs white in a row and above it to count as blank.
inline constexpr int kBlankRun = 7;

inline constexpr const char* kBadImageText = "像素数据转换为 RgbaImage 失败";

struct WhiteScreenAnalysis {
  std::array<std::array<bool, kGridColumns>, kGridRows> blocks{};  // true: white block
  double white_ratio = 0;                                          // share of white blocks, two decimals
  std::uint64_t blank_block_width = 0;
  std::uint32_t image_width = 0;
  std::uint32_t image_height = 0;
  bool is_white_screen = false;
};

// The picture is usable: both sides at least 1 and exactly w * h * 4 bytes;
// otherwise kBadImageText.
kerno::Status check_image(const kerno::Image& image);

// Analyses a picture that passed check_image (one that did not gives an
// analysis with no white block and reads no pixel). Reads each block's
// first sample, then at most its 64 samples, and never the alpha bytes.
WhiteScreenAnalysis analyze_white_screen(const kerno::Image& image);

// The luma of one sample: (0.299 R + 0.587 G) + 0.114 B, no fused operations.
double sample_luma(std::uint8_t r, std::uint8_t g, std::uint8_t b);
// sample_luma(r, g, b) < kDarkLuma.
bool sample_is_dark(std::uint8_t r, std::uint8_t g, std::uint8_t b);

}  // namespace marovia::white_screen_check
