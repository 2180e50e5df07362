#pragma once
// The labels of child web windows linked to the main window: hidden with it
// when it goes to the tray. One set for the application; labels are never
// removed.
#include <set>
#include <string>

#include "kerno/app.hpp"

namespace marovia::window_manager {

void register_child_window(const kerno::App& app, const std::string& label);
std::set<std::string> child_window_labels(const kerno::App& app);
// Hides every registered window that exists; failures are ignored.
void hide_child_windows(const kerno::App& app);

}  // namespace marovia::window_manager
