#pragma once
// Synthetic captures for the analysis tests.
#include <cstdint>
#include <functional>

#include "kerno/types.hpp"

namespace white_screen_test {

inline constexpr std::uint8_t kWhite = 255;
inline constexpr std::uint8_t kDark = 20;

// An image whose pixel (x, y) gets the gray `shade(x, y)` and alpha `alpha`.
inline kerno::Image image(std::uint32_t w, std::uint32_t h,
                          const std::function<std::uint8_t(std::uint32_t, std::uint32_t)>& shade,
                          std::uint8_t alpha = 255) {
  kerno::Image img{w, h, {}};
  img.rgba.resize(std::size_t{w} * h * 4);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t* p = img.rgba.data() + (std::size_t{y} * w + x) * 4;
      p[0] = p[1] = p[2] = shade(x, y);
      p[3] = alpha;
    }
  return img;
}

inline kerno::Image uniform(std::uint32_t w, std::uint32_t h, std::uint8_t gray, std::uint8_t alpha = 255) {
  return image(w, h, [gray](std::uint32_t, std::uint32_t) { return gray; }, alpha);
}

}  // namespace white_screen_test
