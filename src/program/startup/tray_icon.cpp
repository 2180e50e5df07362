/*
 * Decodes a Windows icon file into an RGBA image. decode_ico walks the icon directory and has
 * describe read each image's own header for size and depth. It keeps the image with the most bits
 * per pixel, then the largest area, and hands it to decode_bitmap, which converts uncompressed 24-
 * or 32-bit bitmaps. PNG images are recognised by their signature and can win the choice, but then
 * fail. load_default_tray_icon runs the compiled-in icon through the same path.
 */
#include "program/startup/tray_icon.hpp"

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace marovia::program {

namespace {

const std::uint8_t kDefaultTrayIcon[] = {
#include "default_tray_icon.inc"
};

// Byte-order readers: little-endian for the icon format, big-endian for the PNG header. They index
// the span without checking its size, so every caller checks the length first.
std::uint32_t le16(std::span<const std::uint8_t> b, std::size_t at) { return b[at] | (b[at + 1] << 8); }
std::uint32_t le32(std::span<const std::uint8_t> b, std::size_t at) {
  // The top byte is widened to unsigned before the shift, so a byte of 0x80 or more does not shift
  // into int's sign bit.
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}
std::uint32_t be32(std::span<const std::uint8_t> b, std::size_t at) {
  return (static_cast<std::uint32_t>(b[at]) << 24) | (b[at + 1] << 16) | (b[at + 2] << 8) | b[at + 3];
}

constexpr std::uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};

// One directory image: its index for error messages, its bytes, and the size and depth taken from
// the image's own header rather than from the directory entry.
struct Entry {
  std::size_t index = 0;
  std::span<const std::uint8_t> data;
  bool png = false;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t bits = 0;
};

// Reads what the image itself says about its size and depth.
support::Result<Entry> describe(std::size_t index, std::span<const std::uint8_t> data) {
  Entry e;
  e.index = index;
  e.data = data;
  if (data.size() >= 8 && std::memcmp(data.data(), kPngSignature, 8) == 0) {
    // IHDR: width, height, bit depth, colour type.
    if (data.size() < 8 + 8 + 13) return support::fail(fmt::format("image {}: truncated PNG header", index));
    e.png = true;
    e.width = be32(data, 16);
    e.height = be32(data, 20);
    const std::uint32_t depth = data[24];
    const std::uint32_t type = data[25];
    // Colour type 2 (RGB) has 3 channels, 4 (grey plus alpha) has 2, 6 (RGBA) has 4, and any other
    // type counts as 1. Depth 8 with type 6 gives 32 bits.
    const std::uint32_t channels = type == 2 ? 3 : type == 4 ? 2 : type == 6 ? 4 : 1;
    e.bits = depth * channels;
    return e;
  }
  if (data.size() < 40) return support::fail(fmt::format("image {}: truncated bitmap header", index));
  const std::uint32_t header = le32(data, 0);
  if (header < 40 || header > data.size())
    return support::fail(fmt::format("image {}: bad bitmap header size {}", index, header));
  const auto width = static_cast<std::int32_t>(le32(data, 4));
  // An icon bitmap's height covers the colour image plus the AND mask, so it must be even and is
  // halved. A stored 32x64 describes a 32x32 image; each side is capped at 1024.
  const auto height2 = static_cast<std::int32_t>(le32(data, 8));
  if (width <= 0 || height2 <= 0 || height2 % 2 != 0 || width > 1024 || height2 / 2 > 1024) {
    return support::fail(fmt::format("image {}: bad bitmap size {}x{}", index, width, height2));
  }
  e.width = static_cast<std::uint32_t>(width);
  e.height = static_cast<std::uint32_t>(height2 / 2);
  e.bits = le16(data, 14);
  return e;
}

support::Result<kerno::Image> decode_bitmap(const Entry& e) {
  const auto& d = e.data;
  const std::uint32_t header = le32(d, 0);
  const std::uint32_t compression = le32(d, 16);
  if (compression != 0) return support::fail(fmt::format("image {}: compressed bitmaps are not supported", e.index));
  if (e.bits != 32 && e.bits != 24) {
    return support::fail(fmt::format("image {}: {} bits per pixel is not supported", e.index, e.bits));
  }
  const std::size_t bpp = e.bits / 8;
  // Rows are padded to 4 bytes: 30 pixels at 24 bits take 90 bytes, rounded to 92. The mask uses 1
  // bit per pixel padded to 32 bits, so 48 pixels take 8 bytes.
  const std::size_t stride = ((e.width * bpp) + 3) / 4 * 4;
  const std::size_t mask_stride = (e.width + 31) / 32 * 4;
  // The mask is counted even for 32-bit images, because they fall back to it when no pixel has any
  // alpha.
  const std::size_t need = header + stride * e.height + mask_stride * e.height;
  if (d.size() < need) return support::fail(fmt::format("image {}: truncated pixel data", e.index));

  kerno::Image img;
  img.width = e.width;
  img.height = e.height;
  img.rgba.resize(std::size_t{e.width} * e.height * 4);
  bool any_alpha = false;
  for (std::uint32_t y = 0; y < e.height; ++y) {
    const std::size_t src_row = header + stride * (e.height - 1 - y);  // rows are stored bottom-up
    for (std::uint32_t x = 0; x < e.width; ++x) {
      const std::size_t s = src_row + x * bpp;
      std::uint8_t* p = &img.rgba[(std::size_t{y} * e.width + x) * 4];
      // Pixels are stored as BGR(A); this swaps them into RGBA order.
      p[0] = d[s + 2];
      p[1] = d[s + 1];
      p[2] = d[s + 0];
      p[3] = bpp == 4 ? d[s + 3] : 255;
      any_alpha = any_alpha || (bpp == 4 && p[3] != 0);
    }
  }
  // Without an alpha channel (24 bit, or 32 bit with every alpha 0) the AND
  // mask says which pixels are transparent.
  if (bpp == 3 || !any_alpha) {
    const std::size_t mask = header + stride * e.height;
    for (std::uint32_t y = 0; y < e.height; ++y) {
      const std::size_t row = mask + mask_stride * (e.height - 1 - y);
      for (std::uint32_t x = 0; x < e.width; ++x) {
        // Mask bits run from the most significant bit: pixel 9 reads byte 1, bit 6. A set bit
        // means transparent.
        const bool transparent = (d[row + x / 8] >> (7 - x % 8)) & 1;
        img.rgba[(std::size_t{y} * e.width + x) * 4 + 3] = transparent ? 0 : 255;
      }
    }
  }
  return img;
}

}  // namespace

std::span<const std::uint8_t> default_tray_icon() { return kDefaultTrayIcon; }

support::Result<kerno::Image> decode_ico(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 6) return support::fail("not an icon file: too short");
  if (le16(bytes, 0) != 0 || le16(bytes, 2) != 1) return support::fail("not an icon file: bad header");
  const std::size_t count = le16(bytes, 4);
  if (count == 0) return support::fail("icon file holds no image");
  // A 6-byte header is followed by one 16-byte entry per image, so 3 images need 54 bytes.
  if (bytes.size() < 6 + 16 * count) return support::fail("icon file: truncated directory");

  std::optional<Entry> best;
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t at = 6 + 16 * i;
    const std::uint32_t size = le32(bytes, at + 8);
    const std::uint32_t offset = le32(bytes, at + 12);
    // The check uses a subtraction, so offset + size can never wrap around.
    if (offset > bytes.size() || size > bytes.size() - offset || size == 0) {
      return support::fail(fmt::format("image {}: data outside the file", i));
    }
    auto entry = describe(i, bytes.subspan(offset, size));
    if (!entry) return support::fail(entry.error());
    const auto area = [](const Entry& e) { return std::uint64_t{e.width} * e.height; };
    // On equal depth and equal area the earlier image stays.
    if (!best || entry->bits > best->bits || (entry->bits == best->bits && area(*entry) > area(*best))) {
      best = *entry;
    }
  }
  // best is always set here: count is at least 1, and every image either becomes a candidate or
  // ends the call with an error.
  if (best->png) return support::fail(fmt::format("image {}: PNG images are not supported", best->index));
  return decode_bitmap(*best);
}

support::Result<kerno::Image> load_default_tray_icon() { return decode_ico(default_tray_icon()); }

}  // namespace marovia::program
