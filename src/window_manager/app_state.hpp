#pragma once
// The process-wide shared state: independently locked fields, built once at
// start-up and registered with the shell. Not persisted.
//
// An operation that needs several fields at once takes them in field order
// and releases them in reverse.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/locked.hpp"
#include "window_manager/base.hpp"

namespace marovia {

struct AppState {
  template <class T>
  using Field = support::Locked<T>;

  Field<std::string> cookie;
  Field<std::optional<std::string>> product_id;
  Field<std::optional<std::string>> unique_code;
  Field<bool> tray_visible{true};
  Field<std::string> account_text;
  Field<std::optional<window_manager::WindowManagerRegistry>> window_managers;
  Field<std::vector<nlohmann::ordered_json>> selected_options;
  Field<std::uint64_t> carousel_index{0};
  Field<bool> is_minimized{false};
  Field<bool> tray_updating{false};
  Field<bool> has_choose_deal_model{false};
  Field<bool> has_choose_content_model{false};
  Field<bool> auto_start{false};
  Field<bool> keep_running{false};
  Field<std::optional<std::pair<std::int32_t, std::int32_t>>> main_position;
  Field<bool> is_maximized{false};
  Field<bool> use_old_version{false};
  Field<std::optional<std::string>> watch_mode;
  Field<std::optional<std::string>> display_options;
  Field<std::optional<std::string>> pending_external_nav_url;
};

}  // namespace marovia
