#pragma once
// The windows that show the shell's own pages (the price card, the
// notification cards, the update window) share one web process, apart from
// the remote pages' processes, and draw without the GPU compositor: they are
// small, and the price card stays on the screen all day.
#include "kerno/app.hpp"

namespace marovia::config {

inline constexpr const char* kLocalPageProcessGroup = "local-pages";

inline void as_local_surface(kerno::WindowOptions& o) {
  o.web_process_group = kLocalPageProcessGroup;
  o.hardware_acceleration = false;
}

}  // namespace marovia::config
