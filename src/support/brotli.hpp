#pragma once
// Brotli for whole texts in memory: the build packs the embedded assets with
// it and the shell unpacks them when it serves them.
#include <string>
#include <string_view>

#include "support/result.hpp"

namespace support {

// At the highest quality. Throws std::runtime_error if the encoder fails.
std::string brotli_compress(std::string_view data);
Result<std::string> brotli_decompress(std::string_view compressed);

}  // namespace support
