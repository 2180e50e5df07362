#pragma once
// The labels of child web windows linked to the main window: hidden with it
// when it goes to the tray. Process-wide; labels are never removed.
#include <set>
#include <string>

#include "kerno/app.hpp"

namespace marovia::window_manager {

void register_child_window(const std::string& label);
std::set<std::string> child_window_labels();
// Hides every registered window that exists; failures are ignored.
void hide_child_windows(const kerno::App& app);

}  // namespace marovia::window_manager
