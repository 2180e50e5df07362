// The catalogue: one row per page command, arguments in reading order. Rows
// for commands whose bodies live in other modules call into those modules.
#include <fmt/format.h>

#include "crash_report/crash_report.hpp"
#include "program/bridge/analytics.hpp"
#include "program/bridge/commands.hpp"
#include "program/bridge/logout.hpp"
#include "program/bridge/proxy.hpp"
#include "program/bridge/schemes.hpp"
#include "user_notification/card_commands.hpp"
#include "white_screen_check/white_screen_check.hpp"
#include "window_manager/main_window.hpp"
#include "window_manager/managers/win_wallpaper.hpp"
#include "window_manager/stock_widget.hpp"
#include "window_manager/window_size.hpp"
#include "zmr_report/zmr_report.hpp"

namespace marovia::program {
namespace {

using Outcome = CommandResult;

// Answers the call with JSON null. Bodies use it when they succeed with nothing to report, so the
// page still gets an answer.
Outcome null_answer() { return CommandOutcome(json(nullptr)); }

// Turns a shell Status into an answer. A failed status becomes the call's error text; success
// answers with null.
Outcome from_status(const kerno::Status& status) {
  if (!status) return support::fail(status.error());
  return null_answer();
}

// Answers with the result's value converted by `json(*result)`. T therefore needs a JSON
// conversion; a failed result answers with its error text instead.
template <class T>
Outcome from_value(const support::Result<T>& result) {
  if (!result) return support::fail(result.error());
  return CommandOutcome(json(*result));
}

// Unlike `from_value`, a scaled size answers with the object built by its own `to_json`, not with
// a generic conversion.
Outcome from_size(const kerno::Result<window_manager::ScaledSize>& result) {
  if (!result) return support::fail(result.error());
  return CommandOutcome(result->to_json());
}

using kerno::App;
using kerno::Window;

// One row per command. A new command is one `command(...)` entry: its name,
// where it runs, its arguments and a body that takes them as typed parameters.
Catalogue build_catalogue() {
  namespace un = user_notification;
  namespace wm = window_manager;
  namespace wp = window_manager::managers;
  // Short names for the two places a row can run, so each row reads as name, place, arguments,
  // body.
  const auto main_thread = RunsOn::MainThread;
  const auto task = RunsOn::Task;
  // The rows in catalogue order. `find_command` picks a row by exact name, so each row's name is
  // the string the page sends.
  return {
      command("check_url", main_thread, arguments(text_arg("url"), window_arg()),
              [](const std::string& url, const Window& window) -> Outcome {
                // The result of `check_url` always becomes the answer's value; this row has no
                // error path. Its arguments are listed as url, then window, and the body takes
                // them in that same order.
                return CommandOutcome(json(check_url(window, url)));
              }),
      command("vessa_report", main_thread, arguments(app_arg(), value_arg("data")),
              [](const App& app, const json& data) { return from_value(vessa_report(app, data)); }),
      command("proxy_request", task,
              arguments(record_arg<ProxyRequest>("request", "ProxyRequest", read_proxy_request), state_arg()),
              [](const ProxyRequest& request, AppState& state) -> Outcome {
                // The wait for the server holds no task worker: the answer
                // comes from the HTTP client, its decoding in a task.
                auto send = prepare_proxy_request(request, state);
                // A request that cannot be prepared is answered with the error at once; no Later
                // is returned and nothing is sent.
                if (!send) return support::fail(send.error());
                // The prepared sender is moved into the Later. `start` runs after this body has
                // returned, so nothing here may refer to `request` or `state`.
                return CommandOutcome(Later{[send = std::move(*send)](const App& app, Answerer answer) {
                  // The first callback is how the sender schedules its remaining steps: each step
                  // runs as the task "proxy_request_task". The second callback answers with the
                  // response text, or with its error, through `from_value`.
                  send([app](std::function<void()> finish) { app.spawn("proxy_request_task", std::move(finish)); },
                       [answer = std::move(answer)](support::Result<std::string> text) { answer(from_value(text)); });
                }});
              }),
      command("scale_size", main_thread, arguments(window_arg(), number_arg("designWidth"), number_arg("designHeight")),
              [](const Window& window, double width, double height) {
                // Width and height are the numbers read from the keys "designWidth" and
                // "designHeight".
                return from_size(wm::scale_size(window, width, height));
              }),
      command("logout_and_cleanup", task, arguments(app_arg()),
              [](const App& app) {
                // `logout_and_cleanup` returns nothing and reports its own failures in the log.
                // The call is therefore always answered with null once the clean-up has run.
                logout_and_cleanup(app);
                return null_answer();
              }),
      command("broadcast_theme", main_thread, arguments(app_arg(), text_arg("theme")),
              [](const App& app, const std::string& theme) {
                // A window that cannot be reached is only counted and logged by `broadcast_theme`.
                // The page gets null either way.
                broadcast_theme(app, theme);
                return null_answer();
              }),
      command("get_screen_size", main_thread, arguments(window_arg()),
              [](const Window& window) { return from_size(wm::get_screen_size(window)); }),
      command("get_window_size", main_thread, arguments(window_arg()),
              [](const Window& window) { return from_size(wm::get_window_size(window)); }),
      command("adapt_size", main_thread, arguments(window_arg(), number_arg("designWidth"), number_arg("designHeight")),
              [](const Window& window, double width, double height) {
                // Same arguments as `scale_size`, but answered with the size that `adapt_size`
                // computes.
                return from_size(wm::adapt_size(window, width, height));
              }),
      command("set_window_minimized", main_thread, arguments(app_arg(), bool_arg("minimized")),
              [](const App& app, bool minimized) { return from_status(wm::set_window_minimized(app, minimized)); }),
      command("activate_main_window", main_thread, arguments(app_arg()),
              [](const App& app) { return from_status(wm::activate_main_window(app)); }),
      command("close_main_window", main_thread, arguments(app_arg()),
              [](const App& app) -> Outcome {
                // The close can fail, exit the process, or leave it running. These three cases map
                // to an error, no answer and a null answer.
                auto outcome = wm::close_main_window(app);
                if (!outcome) return support::fail(outcome.error());
                // When the process is exiting, the row returns NoAnswer, so the dispatcher sends
                // nothing to a page that is going away.
                if (*outcome == wm::CloseOutcome::Exiting) return CommandOutcome(NoAnswer{});
                return null_answer();
              }),
      command("cmd_show_custom_notification", main_thread,
              arguments(app_arg(), record_arg<un::NotificationPayload>(
                                       "payload", "NotificationPayload",
                                       [](const json& v) { return un::NotificationPayload::json_reader().read(v); })),
              [](const App& app, const un::NotificationPayload& payload) {
                // The payload is read by NotificationPayload's own JSON reader before the body
                // runs. A payload it rejects answers the call with that error, and no notification
                // is attempted.
                return from_status(un::cmd_show_custom_notification(app, payload));
              }),
      command("cmd_hide_notification", main_thread, arguments(app_arg(), optional_text_arg("id")),
              [](const App& app, const std::optional<std::string>& id) {
                // An absent "id" reaches `cmd_hide_notification` as an empty optional.
                return from_status(un::cmd_hide_notification(app, id));
              }),
      command("cmd_clear_notifications", main_thread, arguments(app_arg()),
              [](const App& app) { return from_status(un::cmd_clear_notifications(app)); }),
      command("close_notification_window", main_thread, arguments(window_arg(), optional_bool_arg("deactivate")),
              [](const Window& window, const std::optional<bool>& deactivate) {
                // An absent "deactivate" reaches the callee as an empty optional; it is not
                // defaulted here.
                return from_status(un::close_notification_window(window, deactivate));
              }),
      command("resize_local_notification", main_thread, arguments(window_arg(), number_arg("height")),
              [](const Window& window, double height) {
                // The new height is the number read from "height"; the window is the one that sent
                // the call.
                return from_status(un::resize_local_notification(window, height));
              }),
      command("location_click_on_main", main_thread, arguments(app_arg()),
              [](const App& app) { return from_status(un::location_click_on_main(app)); }),
      command("navigate_to_tab_on_main", main_thread, arguments(app_arg()),
              [](const App& app) { return from_status(un::navigate_to_tab_on_main(app)); }),
      command("open_system_settings_on_main", main_thread, arguments(app_arg()),
              [](const App& app) { return from_status(un::open_system_settings_on_main(app)); }),
      command("disable_this_type", main_thread, arguments(app_arg(), text_arg("type")),
              [](const App& app, const std::string& type) { return from_status(un::disable_this_type(app, type)); }),
      command("zmr_custom_report", main_thread, arguments(app_arg(), value_arg("payload")),
              [](App app, const json& payload) { return from_value(zmr_report::zmr_custom_report(app, payload)); }),
      command("zmr_queue_size", main_thread, arguments(app_arg()),
              [](App app) { return from_value(zmr_report::zmr_queue_size(app)); }),
      command("zmr_mark_ready", main_thread, arguments(app_arg()),
              [](App app) { return from_value(zmr_report::zmr_mark_ready(app)); }),
      command("trigger_test_panic", main_thread, arguments(app_arg()),
              [](App app) { return from_status(crash_report::trigger_test_panic(app)); }),
      // A task: the files are written off the main thread, so nothing at
      // their names can hold up the shell.
      command("update_widgets", task,
              arguments(window_arg(),
                        record_list_arg<wm::StockData>("stocks", "StockData", wm::StockData::json_reader().reader())),
              [](const Window&, const std::vector<wm::StockData>& stocks) {
                // The window is read but unused; the body depends only on the stock records read
                // from "stocks". The answer is whatever `update_widgets` returns, converted to
                // JSON.
                return from_value(wm::update_widgets(stocks));
              }),
      command("fetch_stock_data", main_thread, arguments(),
              []() -> Outcome {
                // Each quote is converted with its own `to_json` and appended in the order
                // `fetch_stock_data` yields them. No quotes gives an empty array, never an error.
                kerno::json list = kerno::json::array();
                for (const auto& quote : wm::fetch_stock_data()) list.push_back(quote.to_json());
                return CommandOutcome(std::move(list));
              }),
      command("open_wallpaper_with_manager", task, arguments(app_arg(), text_arg("mode"), text_arg("intervalUrl")),
              [](const App&, const std::string& mode, const std::string& interval_url) -> Outcome {
                // The image download holds no task worker: the opening's
                // last steps and the answer come in a task once it is in.
                return CommandOutcome(Later{[mode, interval_url](const App& app, Answerer answer) {
                  // `mode` and `interval_url` are captured by value because the body's reference
                  // parameters end when it returns, before `start` runs. The completion's Status
                  // becomes the answer through `from_status`.
                  wp::open_wallpaper_with_manager(
                      app, mode, interval_url,
                      [answer = std::move(answer)](kerno::Status s) { answer(from_status(s)); });
                }});
              }),
      command("close_wallpaper_with_manager", task, arguments(app_arg()),
              [](const App& app) { return from_status(wp::close_wallpaper_with_manager(app)); }),
      command("resize_wallpaper_window", task, arguments(app_arg()),
              [](const App& app) { return from_status(wp::resize_wallpaper_window(app)); }),
      command("reset_wallpaper_size", task, arguments(app_arg()),
              [](const App& app) { return from_status(wp::reset_wallpaper_size(app)); }),
      command("resize_wallpaper_realtime", task,
              arguments(app_arg(), number_arg("mouseDeltaX"), number_arg("mouseDeltaY"), text_arg("direction")),
              [](const App& app, double delta_x, double delta_y, const std::string& direction) {
                // The two deltas are the numbers read from "mouseDeltaX" and "mouseDeltaY";
                // "direction" is passed on as text.
                return from_status(wp::resize_wallpaper_realtime(app, delta_x, delta_y, direction));
              }),
      command("resize_wallpaper_by_direction", task, arguments(app_arg(), text_arg("direction"), number_arg("delta")),
              [](const App& app, const std::string& direction, double delta) {
                // Direction comes before delta here, as the row lists them, unlike the realtime
                // resize.
                return from_status(wp::resize_wallpaper_by_direction(app, direction, delta));
              }),
      command("resize_wallpaper_proportional", task, arguments(app_arg(), number_arg("scaleFactor")),
              [](const App& app, double scale_factor) {
                // The factor is the number read from "scaleFactor", passed on unchanged.
                return from_status(wp::resize_wallpaper_proportional(app, scale_factor));
              }),
      command("open_wallpaper_devtools", task, arguments(app_arg()),
              [](const App& app) { return from_status(wp::open_wallpaper_devtools(app)); }),
      command("check_white_screen", task, arguments(window_arg(), text_arg("trigger"), text_arg("tab")),
              [](const Window& window, const std::string& trigger, const std::string& tab) -> Outcome {
                // A failed check answers with its error; a finished one answers with the report's
                // `to_json`.
                auto report = white_screen_check::check_white_screen(window, trigger, tab);
                if (!report) return support::fail(report.error());
                return CommandOutcome(report->to_json());
              }),
  };
}

}  // namespace

// A function-local static: the rows are built on the first call, with initialisation the language
// guarantees to be thread-safe. They live until the program ends, so the returned reference stays
// valid.
const Catalogue& command_catalogue() {
  static const Catalogue catalogue = build_catalogue();
  return catalogue;
}

}  // namespace marovia::program
