#pragma once
// The process-wide shared state: independently locked fields, built once at
// start-up and registered with the shell. Not persisted. The window
// manager's part (window_manager::WindowManagerState) comes first; the shell also
// finds the state under that type.
//
// An operation that needs several fields at once takes them in field order
// (the window manager's part first) and releases them in reverse.
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/locked.hpp"
#include "window_manager/base.hpp"
#include "window_manager/window_manager_state.hpp"

namespace marovia {

struct AppState : window_manager::WindowManagerState {
  using managed_views = std::tuple<window_manager::WindowManagerState>;

  Field<std::string> cookie;
  Field<std::optional<std::string>> product_id;
  Field<std::optional<std::string>> unique_code;
  Field<std::string> account_text;
  Field<std::optional<window_manager::WindowManagerRegistry>> window_managers;
  Field<std::vector<nlohmann::ordered_json>> selected_options;
  Field<std::uint64_t> carousel_index{0};
  Field<bool> tray_updating{false};
  Field<bool> has_choose_deal_model{false};
  Field<bool> has_choose_content_model{false};
  Field<bool> auto_start{false};
  Field<std::optional<std::string>> watch_mode;
  Field<std::optional<std::string>> display_options;
  Field<std::optional<std::string>> pending_external_nav_url;
};

}  // namespace marovia
