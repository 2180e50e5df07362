// The catalogue's rows against the command table they must follow: name,
// where the command runs, and its arguments in reading order.
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "windows-main/bridge/commands.hpp"

namespace mw = marovia::windows_main;

namespace {

struct ExpectedRow {
  const char* name;
  bool task;
  std::vector<std::string> args;
};

const std::string kApp = "application handle";
const std::string kWindow = "calling window";

// The full command table; rows join the catalogue as their bodies land.
const std::vector<ExpectedRow>& command_table() {
  static const std::vector<ExpectedRow> table = {
      {"check_url", false, {"url text", kWindow}},
      {"vessa_report", false, {kApp, "data JSON value"}},
      {"proxy_request", true, {"request record ProxyRequest", "shared state AppState"}},
      {"scale_size", false, {kWindow, "designWidth number", "designHeight number"}},
      {"logout_and_cleanup", true, {kApp}},
      {"broadcast_theme", false, {kApp, "theme text"}},
      {"get_screen_size", false, {kWindow}},
      {"get_window_size", false, {kWindow}},
      {"adapt_size", false, {kWindow, "designWidth number", "designHeight number"}},
      {"set_window_minimized", false, {kApp, "minimized boolean"}},
      {"activate_main_window", false, {kApp}},
      {"close_main_window", false, {kApp}},
      {"update_widgets", false, {kWindow, "stocks list of StockData"}},
      {"fetch_stock_data", false, {}},
      {"open_wallpaper_with_manager", true, {kApp, "mode text", "intervalUrl text"}},
      {"close_wallpaper_with_manager", true, {kApp}},
      {"resize_wallpaper_window", true, {kApp}},
      {"reset_wallpaper_size", true, {kApp}},
      {"resize_wallpaper_realtime", true, {kApp, "mouseDeltaX number", "mouseDeltaY number", "direction text"}},
      {"resize_wallpaper_by_direction", true, {kApp, "direction text", "delta number"}},
      {"resize_wallpaper_proportional", true, {kApp, "scaleFactor number"}},
      {"open_wallpaper_devtools", true, {kApp}},
      {"cmd_show_custom_notification", false, {kApp, "payload record NotificationPayload"}},
      {"cmd_hide_notification", false, {kApp, "id optional text"}},
      {"cmd_clear_notifications", false, {kApp}},
      {"close_notification_window", false, {kWindow, "deactivate optional boolean"}},
      {"resize_local_notification", false, {kWindow, "height number"}},
      {"location_click_on_main", false, {kApp}},
      {"navigate_to_tab_on_main", false, {kApp}},
      {"open_system_settings_on_main", false, {kApp}},
      {"disable_this_type", false, {kApp, "type text"}},
      {"zmr_custom_report", false, {kApp, "payload JSON value"}},
      {"zmr_queue_size", false, {kApp}},
      {"zmr_mark_ready", false, {kApp}},
      {"check_white_screen", true, {kWindow, "trigger text", "tab text"}},
      {"trigger_test_panic", false, {kApp}},
  };
  return table;
}

}  // namespace

TEST(CommandTable, TheCopyHas36CommandsOf11Tasks) {
  // Guards the copy above against a slip: 36 commands, 11 of them tasks.
  std::set<std::string> names;
  int tasks = 0;
  for (const auto& row : command_table()) {
    names.insert(row.name);
    tasks += row.task ? 1 : 0;
  }
  EXPECT_EQ(names.size(), 36u);
  EXPECT_EQ(tasks, 11);
}

TEST(CommandCatalogue, EveryRowMatchesTheTable) {
  std::map<std::string, const ExpectedRow*> expected;
  for (const auto& row : command_table()) expected[row.name] = &row;

  std::set<std::string> seen;
  for (const auto& row : mw::command_catalogue()) {
    SCOPED_TRACE(row.name);
    EXPECT_TRUE(seen.insert(row.name).second) << "listed twice";
    auto it = expected.find(row.name);
    ASSERT_NE(it, expected.end()) << "not a command of the table";
    EXPECT_EQ(row.runs_on == mw::RunsOn::Task, it->second->task);
    std::vector<std::string> args;
    for (const auto& spec : row.args) args.push_back(mw::describe_arg(spec));
    EXPECT_EQ(args, it->second->args);
    EXPECT_TRUE(static_cast<bool>(row.body));
  }
  // The rows whose bodies this module and its neighbours already provide.
  for (const char* name : {"check_url", "vessa_report", "proxy_request", "scale_size", "logout_and_cleanup",
                           "broadcast_theme", "get_screen_size", "get_window_size", "adapt_size",
                           "set_window_minimized", "activate_main_window", "close_main_window", "zmr_custom_report",
                           "zmr_queue_size", "zmr_mark_ready", "trigger_test_panic", "update_widgets",
                           "fetch_stock_data", "cmd_show_custom_notification", "cmd_hide_notification",
                           "cmd_clear_notifications", "close_notification_window", "resize_local_notification",
                           "location_click_on_main", "navigate_to_tab_on_main", "open_system_settings_on_main",
                           "disable_this_type", "open_wallpaper_with_manager", "close_wallpaper_with_manager",
                           "resize_wallpaper_window", "reset_wallpaper_size", "resize_wallpaper_realtime",
                           "resize_wallpaper_by_direction", "resize_wallpaper_proportional",
                           "open_wallpaper_devtools"}) {
    EXPECT_TRUE(seen.count(name)) << name << " is missing";
  }
}

TEST(CommandCatalogue, LookupIsExact) {
  const auto& catalogue = mw::command_catalogue();
  EXPECT_NE(mw::find_command(catalogue, "check_url"), nullptr);
  for (const char* name : {"Check_url", "check_url ", " check_url", "check_ur", "check_urls", "CHECK_URL", ""}) {
    EXPECT_EQ(mw::find_command(catalogue, name), nullptr) << '"' << name << '"';
  }
  EXPECT_EQ(mw::find_command(catalogue, std::string_view("check_url\0x", 11)), nullptr);
}
