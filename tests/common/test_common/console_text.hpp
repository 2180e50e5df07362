#pragma once
// The lines a support::ConsoleCapture took, as the terminal would have shown
// them: each followed by a newline.
#include <string>
#include <vector>

namespace test {

inline std::string text_of(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& line : lines) text += line + '\n';
  return text;
}

}  // namespace test
