// analyze_white_screen on 3840 x 2160 pictures against a bare loop that reads
// the same sample pixels: all 12 288 on a white picture, and on a dark one
// the first sample of each of the 192 blocks (where the analysis stops).
// Goal: within 1.5x of the bare loop on both; a pass over every pixel or a
// copy of the picture would be hundreds of times slower.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "white_screen_check/analysis.hpp"

namespace {

using marovia::white_screen_check::analyze_white_screen;

constexpr std::uint32_t kW = 3840;
constexpr std::uint32_t kH = 2160;

const kerno::Image& picture(std::uint8_t gray) {
  static kerno::Image white{kW, kH, std::vector<std::uint8_t>(std::size_t{kW} * kH * 4, 255)};
  static kerno::Image dark{kW, kH, std::vector<std::uint8_t>(std::size_t{kW} * kH * 4, 20)};
  return gray == 255 ? white : dark;
}

// The sample offsets of one of `parts` spans of `size` pixels.
std::vector<std::uint32_t> sample_points(std::uint32_t size, std::uint32_t parts) {
  std::vector<std::uint32_t> out;
  for (std::uint32_t p = 0; p < parts; ++p) {
    std::uint64_t start = std::uint64_t{p} * size / parts;
    std::uint64_t end = p + 1 == parts ? size : std::uint64_t{p + 1} * size / parts;
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint32_t>(start + (end - start) * (2 * i + 1) / 16));
  }
  return out;
}

// Reads the given sample pixels' R, G and B and sums them.
void bare_loop(benchmark::State& state, std::uint8_t gray, bool first_only) {
  const auto& img = picture(gray);
  auto xs = sample_points(kW, 16);
  auto ys = sample_points(kH, 12);
  if (first_only) {
    std::vector<std::uint32_t> fx, fy;
    for (std::size_t i = 0; i < xs.size(); i += 8) fx.push_back(xs[i]);
    for (std::size_t i = 0; i < ys.size(); i += 8) fy.push_back(ys[i]);
    xs = fx;
    ys = fy;
  }
  for (auto _ : state) {
    unsigned sum = 0;
    for (auto y : ys) {
      const std::uint8_t* row = img.rgba.data() + std::size_t{y} * kW * 4;
      for (auto x : xs) sum += row[x * 4] + row[x * 4 + 1] + row[x * 4 + 2];
    }
    benchmark::DoNotOptimize(sum);
  }
  state.counters["pixels"] = static_cast<double>(xs.size() * ys.size());
}

void BM_AnalyzeWhite(benchmark::State& state) {
  const auto& img = picture(255);
  for (auto _ : state) benchmark::DoNotOptimize(analyze_white_screen(img));
}
void BM_BareWhite(benchmark::State& state) { bare_loop(state, 255, false); }
void BM_AnalyzeDark(benchmark::State& state) {
  const auto& img = picture(20);
  for (auto _ : state) benchmark::DoNotOptimize(analyze_white_screen(img));
}
void BM_BareDark(benchmark::State& state) { bare_loop(state, 20, true); }

BENCHMARK(BM_AnalyzeWhite);
BENCHMARK(BM_BareWhite);
BENCHMARK(BM_AnalyzeDark);
BENCHMARK(BM_BareDark);

}  // namespace
