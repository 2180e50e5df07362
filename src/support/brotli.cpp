/*
 * Compresses a whole string in one call and decompresses one by streaming it through a fixed stack
 * buffer. Compression first sizes its output to the encoder's worst-case bound, so the one-shot
 * call always has room, then trims to the bytes written. Decompression keeps calling the stream
 * decoder while it asks for more output, appending each chunk. It then maps the final state to
 * success, a truncation error or the decoder's own error text.
 */
#include "support/brotli.hpp"

#include <brotli/decode.h>
#include <brotli/encode.h>

#include <cstdint>
#include <stdexcept>
#include <utility>

#include <fmt/core.h>

namespace support {

std::string brotli_compress(std::string_view data) {
  // BrotliEncoderMaxCompressedSize is the largest output any input of this size can produce.
  // `size` goes in as that capacity and comes back as the bytes actually written.
  std::string out(BrotliEncoderMaxCompressedSize(data.size()), '\0');
  std::size_t size = out.size();
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
                             reinterpret_cast<const std::uint8_t*>(data.data()), &size,
                             reinterpret_cast<std::uint8_t*>(out.data())))
    throw std::runtime_error("brotli compression failed");
  // Shrinks the worst-case buffer to the real compressed length.
  out.resize(size);
  return out;
}

Result<std::string> brotli_decompress(std::string_view compressed) {
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!state) return fail("brotli: out of memory");
  std::string out;
  const auto* next_in = reinterpret_cast<const std::uint8_t*>(compressed.data());
  std::size_t avail_in = compressed.size();
  // Seeded with NEEDS_MORE_OUTPUT so the loop runs at least once, even for empty input.
  BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  char buffer[64 * 1024];
  while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    auto* next_out = reinterpret_cast<std::uint8_t*>(buffer);
    std::size_t avail_out = sizeof buffer;
    // Each call fills at most 64 KiB, and avail_out comes back as the unused part, so sizeof
    // buffer - avail_out is what was produced. Any other result ends the loop: success, needs more
    // input (all input used but the stream unfinished), or an error.
    result = BrotliDecoderDecompressStream(state, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    out.append(buffer, sizeof buffer - avail_out);
  }
  std::string error = result == BROTLI_DECODER_RESULT_SUCCESS ? std::string()
                      : result == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT
                          ? std::string("brotli: truncated data")
                          : fmt::format("brotli: {}", BrotliDecoderErrorString(BrotliDecoderGetErrorCode(state)));
  // Destroyed only after the error text is built, because the error code is read from this state.
  BrotliDecoderDestroyInstance(state);
  if (!error.empty()) return fail(std::move(error));
  return out;
}

}  // namespace support
