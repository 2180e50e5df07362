#pragma once
// The script `main` runs at the start of every document: it adapts the
// portal's listed pages to the frameless window (top inset, back button,
// links and window.open kept in the window, a drag strip on the login page).
#include <string>
#include <vector>

namespace marovia::window_manager {

// `login_host` is one of `hosts`; both are written into the script as JSON.
std::string main_page_init_script(const std::string& login_host, const std::vector<std::string>& hosts);

}  // namespace marovia::window_manager
