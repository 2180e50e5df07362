#pragma once
// Standard output and standard error, one line at a time. Everything the
// system prints goes through these, so that a test can capture the lines.
#include <string>
#include <string_view>
#include <vector>

namespace support {

// Writes `text` and a newline with one write, whole, even across threads.
void out_line(std::string_view text);
void err_line(std::string_view text);

// While alive, lines go to this capture instead of the terminal (from every
// thread). Captures nest: the newest one gets the lines.
class ConsoleCapture {
 public:
  ConsoleCapture();
  ~ConsoleCapture();
  ConsoleCapture(const ConsoleCapture&) = delete;
  ConsoleCapture& operator=(const ConsoleCapture&) = delete;

  std::vector<std::string> out_lines() const;
  std::vector<std::string> err_lines() const;
  // Both streams interleaved in order, each line prefixed "out: " or "err: ".
  std::vector<std::string> all_lines() const;
  void clear();

 private:
  friend void emit_line(int fd, std::string_view text);
  ConsoleCapture* previous_;
  std::vector<std::string> out_;
  std::vector<std::string> err_;
  std::vector<std::string> all_;
};

}  // namespace support
