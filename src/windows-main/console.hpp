#pragma once
// Whole lines to standard output and standard error, flushed at once so that
// lines of different threads do not interleave and a crash loses nothing.
#include <cstdio>
#include <string>
#include <string_view>

namespace marovia::windows_main {

inline void write_line(std::FILE* stream, std::string_view text) {
  std::string line(text);
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stream);
  std::fflush(stream);
}
inline void print_out(std::string_view text) { write_line(stdout, text); }
inline void print_err(std::string_view text) { write_line(stderr, text); }

}  // namespace marovia::windows_main
