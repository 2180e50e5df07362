/*
 * Writes whole lines to standard output or standard error or, while a ConsoleCapture is alive,
 * records them in the newest capture instead. One process-wide mutex guards both the terminal
 * write and the capture chain. Lines from different threads therefore never interleave, and a
 * capture's vectors are never read while being appended. Captures form a stack linked through
 * previous_: construction pushes, destruction pops or unlinks.
 */
#include "support/console.hpp"

#include <cerrno>
#include <mutex>

#include <unistd.h>

namespace support {

namespace {

std::mutex& console_mutex() {
  static std::mutex m;
  return m;
}

ConsoleCapture* g_capture = nullptr;  // guarded by console_mutex()

// Loops because write may accept fewer bytes than asked. EINTR retries; any other error drops the
// rest silently.
void write_all(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report a console failure
    }
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace

void emit_line(int fd, std::string_view text) {
  std::lock_guard<std::mutex> lock(console_mutex());
  if (g_capture) {
    (fd == 1 ? g_capture->out_ : g_capture->err_).emplace_back(text);
    g_capture->all_.push_back((fd == 1 ? "out: " : "err: ") + std::string(text));
    return;
  }
  std::string line(text);
  // The newline is appended first, so the text and its newline go out in one locked write_all and
  // no other line can land between them.
  line.push_back('\n');
  write_all(fd, line);
}

void out_line(std::string_view text) { emit_line(1, text); }
void err_line(std::string_view text) { emit_line(2, text); }

ConsoleCapture::ConsoleCapture() {
  std::lock_guard<std::mutex> lock(console_mutex());
  previous_ = g_capture;
  g_capture = this;
}

ConsoleCapture::~ConsoleCapture() {
  std::lock_guard<std::mutex> lock(console_mutex());
  if (g_capture == this) {
    // This was the current capture, so the one before it becomes current again.
    g_capture = previous_;
  } else {
    // Destroyed out of order: unlink it from the chain.
    for (ConsoleCapture* c = g_capture; c; c = c->previous_)
      if (c->previous_ == this) {
        // Links the newer capture past this one, so the chain stays whole for later lines and
        // later destructions.
        c->previous_ = previous_;
        break;
      }
  }
}

std::vector<std::string> ConsoleCapture::out_lines() const {
  std::lock_guard<std::mutex> lock(console_mutex());
  return out_;
}

std::vector<std::string> ConsoleCapture::err_lines() const {
  std::lock_guard<std::mutex> lock(console_mutex());
  return err_;
}

std::vector<std::string> ConsoleCapture::all_lines() const {
  std::lock_guard<std::mutex> lock(console_mutex());
  return all_;
}

void ConsoleCapture::clear() {
  std::lock_guard<std::mutex> lock(console_mutex());
  out_.clear();
  err_.clear();
  all_.clear();
}

}  // namespace support
