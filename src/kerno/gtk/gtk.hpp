#pragma once
// The GTK 3 + WebKitGTK 4.1 backend of the Kerno shell (X11 only).
#include <memory>
#include <string>
#include <vector>

#include "kerno/accelerator.hpp"
#include "kerno/backend.hpp"

namespace kerno::gtk {

struct GtkOptions {
  // Names the launch-at-login entry ("<app_name>.desktop") and its Name= line.
  // Empty: the program's name.
  std::string app_name;
  // Program started at login; empty: this executable.
  std::string exec;
  std::vector<std::string> exec_args;
};

std::unique_ptr<Backend> make_backend(GtkOptions options = {});

// "CommandOrControl+Shift+D" -> "<Ctrl><Shift>D": an accelerator in the
// shell's notation as GTK (and keybinder) spell it.
Result<std::string> to_gtk_accelerator(const std::string& accelerator);
std::string to_gtk_accelerator(const KeyCombination& keys);

// RGBA pixels from a cairo ARGB32 / RGB24 image surface (premultiplied,
// native endian), un-premultiplied.
Image image_from_argb32(const std::uint8_t* data, int width, int height, int stride, bool has_alpha);

// The resize bands of a frameless window that a point (inner coordinates,
// window `width` x `height`) lies in: the left and top bands are x < border
// and y < border, the right and bottom ones x > width - border and
// y > height - border.
struct ResizeBands {
  bool left = false, right = false, top = false, bottom = false;
  bool operator==(const ResizeBands&) const = default;
};
ResizeBands resize_bands(double x, double y, double width, double height, double border);

// One line of a desktop entry's Exec= key: each argument quoted as the
// desktop entry rules require.
std::string desktop_exec_line(const std::vector<std::string>& argv);

// A coordinate or size for GDK: rounded, kept within X11's 16-bit range
// (-32768..32767); not a number gives 0.
int x11_px(double v);

}  // namespace kerno::gtk
