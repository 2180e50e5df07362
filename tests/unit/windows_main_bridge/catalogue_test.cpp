// The catalogue's rows against the command table they must follow: name,
// where the command runs, and its arguments (kind and key) in reading order;
// and the texts that describe each kind of argument.
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "windows-main/bridge/commands.hpp"

namespace mw = marovia::windows_main;

namespace {

using K = mw::ArgKind;

// One argument as the table gives it: kind, key (for the injected kinds, the
// argument's name) and, for records, the record's name.
struct ExpectedArg {
  // Compared through show as the kind's integer value, so a mismatch prints as a number rather
  // than a name.
  K kind;
  std::string key;
  // Empty for every kind except Record and RecordList; show leaves it out when empty.
  std::string record;
};

// One command as the table expects it, with its arguments in reading order.
struct ExpectedRow {
  // Used as a map key in EveryRowMatchesTheTable, so a repeated name there would silently replace
  // the earlier row; TheCopyHas36CommandsOf12Tasks catches that by counting distinct names.
  const char* name;
  // True when the command must run as a task; compared against row.runs_on == RunsOn::Task.
  bool task;
  std::vector<ExpectedArg> args;
};

// The two injected arguments that most rows share, kept as constants so each row stays short.
const ExpectedArg kApp{K::AppHandle, "appHandle", ""};
const ExpectedArg kWindow{K::CallingWindow, "window", ""};
// Helpers for the plain kinds: the key is moved in and no record name is set.
ExpectedArg text(std::string key) { return {K::Text, std::move(key), ""}; }
ExpectedArg number(std::string key) { return {K::Number, std::move(key), ""}; }

// The full command table.
const std::vector<ExpectedRow>& command_table() {
  // A function-local static built once, on first call, and returned by reference, so pointers
  // taken into it stay valid for the whole run.
  static const std::vector<ExpectedRow> table = {
      {"check_url", false, {text("url"), kWindow}},
      {"vessa_report", false, {kApp, {K::Value, "data", ""}}},
      {"proxy_request", true, {{K::Record, "request", "ProxyRequest"}, {K::SharedState, "state", ""}}},
      {"scale_size", false, {kWindow, number("designWidth"), number("designHeight")}},
      {"logout_and_cleanup", true, {kApp}},
      {"broadcast_theme", false, {kApp, text("theme")}},
      {"get_screen_size", false, {kWindow}},
      {"get_window_size", false, {kWindow}},
      {"adapt_size", false, {kWindow, number("designWidth"), number("designHeight")}},
      {"set_window_minimized", false, {kApp, {K::Boolean, "minimized", ""}}},
      {"activate_main_window", false, {kApp}},
      {"close_main_window", false, {kApp}},
      {"update_widgets", true, {kWindow, {K::RecordList, "stocks", "StockData"}}},
      {"fetch_stock_data", false, {}},
      {"open_wallpaper_with_manager", true, {kApp, text("mode"), text("intervalUrl")}},
      {"close_wallpaper_with_manager", true, {kApp}},
      {"resize_wallpaper_window", true, {kApp}},
      {"reset_wallpaper_size", true, {kApp}},
      {"resize_wallpaper_realtime", true, {kApp, number("mouseDeltaX"), number("mouseDeltaY"), text("direction")}},
      {"resize_wallpaper_by_direction", true, {kApp, text("direction"), number("delta")}},
      {"resize_wallpaper_proportional", true, {kApp, number("scaleFactor")}},
      {"open_wallpaper_devtools", true, {kApp}},
      {"cmd_show_custom_notification", false, {kApp, {K::Record, "payload", "NotificationPayload"}}},
      {"cmd_hide_notification", false, {kApp, {K::OptionalText, "id", ""}}},
      {"cmd_clear_notifications", false, {kApp}},
      {"close_notification_window", false, {kWindow, {K::OptionalBoolean, "deactivate", ""}}},
      {"resize_local_notification", false, {kWindow, number("height")}},
      {"location_click_on_main", false, {kApp}},
      {"navigate_to_tab_on_main", false, {kApp}},
      {"open_system_settings_on_main", false, {kApp}},
      {"disable_this_type", false, {kApp, text("type")}},
      {"zmr_custom_report", false, {kApp, {K::Value, "payload", ""}}},
      {"zmr_queue_size", false, {kApp}},
      {"zmr_mark_ready", false, {kApp}},
      {"check_white_screen", true, {kWindow, text("trigger"), text("tab")}},
      {"trigger_test_panic", false, {kApp}},
  };
  return table;
}

// Renders an argument as "kind key" plus " record" when a record name is set, e.g. a Record with
// key request and record ProxyRequest gives the kind's number, then " request ProxyRequest".
std::string show(const ExpectedArg& a) {
  return std::to_string(static_cast<int>(a.kind)) + " " + a.key + (a.record.empty() ? "" : " " + a.record);
}

}  // namespace

// A duplicated name shrinks the set below 36, and a flipped task flag moves the count away from
// 12.
TEST(CommandTable, TheCopyHas36CommandsOf12Tasks) {
  // Guards the copy above against a slip: 36 commands, 12 of them tasks.
  std::set<std::string> names;
  int tasks = 0;
  for (const auto& row : command_table()) {
    names.insert(row.name);
    tasks += row.task ? 1 : 0;
  }
  // 36u because the set's size is unsigned.
  EXPECT_EQ(names.size(), 36u);
  EXPECT_EQ(tasks, 12);
}

// Checks in both directions: each catalogue row must be a table command, listed once and matching
// it; then each table command must have been seen.
TEST(CommandCatalogue, EveryRowMatchesTheTable) {
  std::map<std::string, const ExpectedRow*> expected;
  // Pointers into the static table stay valid for the whole loop below.
  for (const auto& row : command_table()) expected[row.name] = &row;

  std::set<std::string> seen;
  for (const auto& row : mw::command_catalogue()) {
    SCOPED_TRACE(row.name);
    // The second member of insert's result is false when the name was already inserted.
    EXPECT_TRUE(seen.insert(row.name).second) << "listed twice";
    auto it = expected.find(row.name);
    // ASSERT, not EXPECT: on failure the test stops here, because it->second is dereferenced
    // below.
    ASSERT_NE(it, expected.end()) << "not a command of the table";
    EXPECT_EQ(row.runs_on == mw::RunsOn::Task, it->second->task);
    std::vector<std::string> args, expected_args;
    // Each catalogue spec is turned into an ExpectedArg so both sides go through the same show;
    // order is kept, so a swapped argument fails.
    for (const auto& spec : row.args) args.push_back(show({spec.kind, spec.key, spec.record}));
    for (const auto& arg : it->second->args) expected_args.push_back(show(arg));
    EXPECT_EQ(args, expected_args) << "arguments by kind and key, in reading order";
    // The row must have a body; an empty callable converts to false.
    EXPECT_TRUE(static_cast<bool>(row.body));
  }
  // Every command of the table has its row.
  for (const auto& row : command_table()) EXPECT_TRUE(seen.count(row.name)) << row.name << " is missing";
}

// Case, surrounding spaces, a prefix, a longer name and the empty name must all miss.
TEST(CommandCatalogue, LookupIsExact) {
  const auto& catalogue = mw::command_catalogue();
  EXPECT_NE(mw::find_command(catalogue, "check_url"), nullptr);
  for (const char* name : {"Check_url", "check_url ", " check_url", "check_ur", "check_urls", "CHECK_URL", ""}) {
    EXPECT_EQ(mw::find_command(catalogue, name), nullptr) << '"' << name << '"';
  }
  // A view of 11 characters with a NUL after check_url: a lookup that stopped at the NUL would
  // find check_url, so this proves the full length is compared.
  EXPECT_EQ(mw::find_command(catalogue, std::string_view("check_url\0x", 11)), nullptr);
}

TEST(CommandCatalogue, EachKindHasItsDescription) {
  // The parsers only fill in the specs; this test checks the descriptions alone.
  auto record =
      mw::record_arg<int>("request", "ProxyRequest", [](const mw::json&) -> support::Result<int> { return 1; });
  auto list =
      mw::record_list_arg<int>("stocks", "StockData", [](const mw::json&) -> support::Result<int> { return 1; });
  const std::vector<std::pair<mw::ArgSpec, std::string>> cases = {
      {mw::text_arg("url"), "url text"},
      {mw::number_arg("designWidth"), "designWidth number"},
      {mw::bool_arg("minimized"), "minimized boolean"},
      {mw::optional_text_arg("id"), "id optional text"},
      {mw::optional_bool_arg("deactivate"), "deactivate optional boolean"},
      {mw::value_arg("data"), "data JSON value"},
      {record, "request record ProxyRequest"},
      {list, "stocks list of StockData"},
      {mw::window_arg(), "calling window"},
      {mw::app_arg(), "application handle"},
      {mw::state_arg(), "shared state AppState"},
  };
  // Inside this loop, text names the expected string and hides the helper text().
  for (const auto& [spec, text] : cases) EXPECT_EQ(mw::describe_arg(spec), text);
}
