#pragma once
// The compiled-in tray icon and the icon-file decoder.
#include <cstdint>
#include <span>

#include "kerno/types.hpp"
#include "support/result.hpp"

namespace marovia::program {

// The bytes of the default tray icon: a Windows icon file with 16, 32 and
// 48 px images of 32 bits per pixel.
std::span<const std::uint8_t> default_tray_icon();

// Decodes a Windows icon file into RGBA. Of its images it takes the one with
// the most bits per pixel and, among those, the largest.
support::Result<kerno::Image> decode_ico(std::span<const std::uint8_t> bytes);

// decode_ico(default_tray_icon()).
support::Result<kerno::Image> load_default_tray_icon();

}  // namespace marovia::program
