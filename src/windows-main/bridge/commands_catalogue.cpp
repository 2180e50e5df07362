// The catalogue: one row per page command, arguments in reading order. Rows
// for commands whose bodies live in other modules call into those modules.
#include <fmt/format.h>

#include "crash_report/crash_report.hpp"
#include "user_notification/card_commands.hpp"
#include "window_manager/main_window.hpp"
#include "window_manager/managers/win_wallpaper.hpp"
#include "window_manager/stock_widget.hpp"
#include "window_manager/window_size.hpp"
#include "white_screen_check/white_screen_check.hpp"
#include "windows-main/bridge/analytics.hpp"
#include "windows-main/bridge/commands.hpp"
#include "windows-main/bridge/logout.hpp"
#include "windows-main/bridge/proxy.hpp"
#include "windows-main/bridge/schemes.hpp"
#include "zmr_report/zmr_report.hpp"

namespace marovia::windows_main {
namespace {

using Outcome = support::Result<CommandOutcome>;

// Wraps a JSON null as a successful outcome, for commands whose body returns nothing or only a
// status.
Outcome null_answer() { return CommandOutcome(json(nullptr)); }

// A failed status becomes a failure carrying the same error; a successful one answers with JSON
// null.
Outcome from_status(const kerno::Status& status) {
  if (!status) return support::fail(status.error());
  return null_answer();
}

// Works for any result whose value converts to json directly; on failure the error is passed
// through unchanged.
template <class T>
Outcome from_value(const support::Result<T>& result) {
  if (!result) return support::fail(result.error());
  return CommandOutcome(json(*result));
}

// Sizes are turned into JSON through their own to_json rather than a direct json conversion, so
// they get a separate helper.
Outcome from_size(const kerno::Result<window_manager::ScaledSize>& result) {
  if (!result) return support::fail(result.error());
  return CommandOutcome(result->to_json());
}

// Each row holds the command name, whether it runs on the main thread or as a task, the argument
// descriptors in reading order, and a handler. Handlers read arguments by descriptor position
// (a.get<T>(i), a.text(i)), so the brace list and the indices must always change together.
// Shifting one descriptor without renumbering makes a handler read the wrong slot or the wrong
// type.
Catalogue build_catalogue() {
  Catalogue rows;
  // Short names so each row's second field stays readable.
  const auto main_thread = RunsOn::MainThread;
  const auto task = RunsOn::Task;

  // Descriptors are url then window, so the text is index 0 and the window index 1, the reverse of
  // the order the call takes them in.
  rows.push_back({"check_url", main_thread, {text_arg("url"), window_arg()}, [](const CommandArgs& a) -> Outcome {
                    return CommandOutcome(json(check_url(a.get<kerno::Window>(1), a.text(0))));
                  }});
  rows.push_back({"vessa_report", main_thread, {app_arg(), value_arg("data")}, [](const CommandArgs& a) {
                    return from_value(vessa_report(a.get<kerno::App>(0), a.value(1)));
                  }});
  // Runs as a task, not on the main thread. The request record is built from the page's JSON by
  // read_proxy_request before the handler runs, and state_arg supplies the shared application
  // state whose cookie the proxy reads.
  rows.push_back({"proxy_request", task,
                  {record_arg<ProxyRequest>("request", "ProxyRequest", read_proxy_request), state_arg()},
                  [](const CommandArgs& a) {
                    return from_value(proxy_request(a.get<ProxyRequest>(0), a.state(1)));
                  }});
  rows.push_back({"scale_size", main_thread, {window_arg(), number_arg("designWidth"), number_arg("designHeight")},
                  [](const CommandArgs& a) {
                    return from_size(window_manager::scale_size(a.get<kerno::Window>(0), a.number(1), a.number(2)));
                  }});
  // The body returns nothing, so this command always answers null once it returns.
  rows.push_back({"logout_and_cleanup", task, {app_arg()}, [](const CommandArgs& a) {
                    logout_and_cleanup(a.get<kerno::App>(0));
                    return null_answer();
                  }});
  rows.push_back({"broadcast_theme", main_thread, {app_arg(), text_arg("theme")}, [](const CommandArgs& a) {
                    broadcast_theme(a.get<kerno::App>(0), a.text(1));
                    return null_answer();
                  }});
  rows.push_back({"get_screen_size", main_thread, {window_arg()}, [](const CommandArgs& a) {
                    return from_size(window_manager::get_screen_size(a.get<kerno::Window>(0)));
                  }});
  rows.push_back({"get_window_size", main_thread, {window_arg()}, [](const CommandArgs& a) {
                    return from_size(window_manager::get_window_size(a.get<kerno::Window>(0)));
                  }});
  rows.push_back({"adapt_size", main_thread, {window_arg(), number_arg("designWidth"), number_arg("designHeight")},
                  [](const CommandArgs& a) {
                    return from_size(window_manager::adapt_size(a.get<kerno::Window>(0), a.number(1), a.number(2)));
                  }});
  rows.push_back({"set_window_minimized", main_thread, {app_arg(), bool_arg("minimized")}, [](const CommandArgs& a) {
                    return from_status(window_manager::set_window_minimized(a.get<kerno::App>(0), a.boolean(1)));
                  }});
  rows.push_back({"activate_main_window", main_thread, {app_arg()}, [](const CommandArgs& a) {
                    return from_status(window_manager::activate_main_window(a.get<kerno::App>(0)));
                  }});
  // Three cases: a failure passes its error on, Exiting answers with NoAnswer instead of a value,
  // and every other close outcome answers null.
  rows.push_back({"close_main_window", main_thread, {app_arg()}, [](const CommandArgs& a) -> Outcome {
                    auto outcome = window_manager::close_main_window(a.get<kerno::App>(0));
                    if (!outcome) return support::fail(outcome.error());
                    if (*outcome == window_manager::CloseOutcome::Exiting) return CommandOutcome(NoAnswer{});
                    return null_answer();
                  }});
  {
    namespace un = user_notification;
    // The payload is converted by the type's own JSON reader while arguments are read, so the
    // handler receives a typed record at index 1.
    rows.push_back({"cmd_show_custom_notification", main_thread,
                    {app_arg(), record_arg<un::NotificationPayload>("payload", "NotificationPayload",
                                                                    [](const json& v) {
                                                                      return un::NotificationPayload::json_reader().read(v);
                                                                    })},
                    [](const CommandArgs& a) {
                      return from_status(un::cmd_show_custom_notification(a.get<kerno::App>(0),
                                                                          a.get<un::NotificationPayload>(1)));
                    }});
    // The id may be absent; a.optional_text(1) then yields an empty optional, which the
    // notification module receives as is.
    rows.push_back({"cmd_hide_notification", main_thread, {app_arg(), optional_text_arg("id")},
                    [](const CommandArgs& a) {
                      return from_status(un::cmd_hide_notification(a.get<kerno::App>(0), a.optional_text(1)));
                    }});
    rows.push_back({"cmd_clear_notifications", main_thread, {app_arg()}, [](const CommandArgs& a) {
                      return from_status(un::cmd_clear_notifications(a.get<kerno::App>(0)));
                    }});
    // The deactivate flag is optional in the same way, read through a.optional_bool(1).
    rows.push_back({"close_notification_window", main_thread, {window_arg(), optional_bool_arg("deactivate")},
                    [](const CommandArgs& a) {
                      return from_status(un::close_notification_window(a.get<kerno::Window>(0), a.optional_bool(1)));
                    }});
    rows.push_back({"resize_local_notification", main_thread, {window_arg(), number_arg("height")},
                    [](const CommandArgs& a) {
                      return from_status(un::resize_local_notification(a.get<kerno::Window>(0), a.number(1)));
                    }});
    rows.push_back({"location_click_on_main", main_thread, {app_arg()}, [](const CommandArgs& a) {
                      return from_status(un::location_click_on_main(a.get<kerno::App>(0)));
                    }});
    rows.push_back({"navigate_to_tab_on_main", main_thread, {app_arg()}, [](const CommandArgs& a) {
                      return from_status(un::navigate_to_tab_on_main(a.get<kerno::App>(0)));
                    }});
    rows.push_back({"open_system_settings_on_main", main_thread, {app_arg()}, [](const CommandArgs& a) {
                      return from_status(un::open_system_settings_on_main(a.get<kerno::App>(0)));
                    }});
    rows.push_back({"disable_this_type", main_thread, {app_arg(), text_arg("type")}, [](const CommandArgs& a) {
                      return from_status(un::disable_this_type(a.get<kerno::App>(0), a.text(1)));
                    }});
  }
  // The report modules take the App as a named value, so each row copies it out of the arguments
  // first.
  rows.push_back({"zmr_custom_report", main_thread, {app_arg(), value_arg("payload")}, [](const CommandArgs& a) {
                    kerno::App app = a.get<kerno::App>(0);
                    return from_value(zmr_report::zmr_custom_report(app, a.value(1)));
                  }});
  rows.push_back({"zmr_queue_size", main_thread, {app_arg()}, [](const CommandArgs& a) {
                    kerno::App app = a.get<kerno::App>(0);
                    return from_value(zmr_report::zmr_queue_size(app));
                  }});
  rows.push_back({"zmr_mark_ready", main_thread, {app_arg()}, [](const CommandArgs& a) {
                    kerno::App app = a.get<kerno::App>(0);
                    return from_value(zmr_report::zmr_mark_ready(app));
                  }});
  rows.push_back({"trigger_test_panic", main_thread, {app_arg()}, [](const CommandArgs& a) {
                    kerno::App app = a.get<kerno::App>(0);
                    return from_status(crash_report::trigger_test_panic(app));
                  }});
  // Each element of the stocks list is read by the StockData reader, and the handler receives the
  // whole vector at index 1; the window descriptor still occupies index 0.
  rows.push_back({"update_widgets", main_thread,
                  {window_arg(), record_list_arg<window_manager::StockData>(
                                     "stocks", "StockData", window_manager::StockData::json_reader().reader())},
                  [](const CommandArgs& a) {
                    return from_value(
                        window_manager::update_widgets(a.get<std::vector<window_manager::StockData>>(1)));
                  }});
  // Takes no arguments. Each quote is turned into JSON in turn, so an empty fetch answers with an
  // empty array rather than null.
  rows.push_back({"fetch_stock_data", main_thread, {}, [](const CommandArgs&) -> Outcome {
                    kerno::json list = kerno::json::array();
                    for (const auto& quote : window_manager::fetch_stock_data()) list.push_back(quote.to_json());
                    return CommandOutcome(std::move(list));
                  }});
  {
    namespace wp = window_manager::managers;
    // Every wallpaper row runs as a task.
    rows.push_back({"open_wallpaper_with_manager", task, {app_arg(), text_arg("mode"), text_arg("intervalUrl")},
                    [](const CommandArgs& a) {
                      return from_status(wp::open_wallpaper_with_manager(a.get<kerno::App>(0), a.text(1), a.text(2)));
                    }});
    rows.push_back({"close_wallpaper_with_manager", task, {app_arg()}, [](const CommandArgs& a) {
                      return from_status(wp::close_wallpaper_with_manager(a.get<kerno::App>(0)));
                    }});
    rows.push_back({"resize_wallpaper_window", task, {app_arg()}, [](const CommandArgs& a) {
                      return from_status(wp::resize_wallpaper_window(a.get<kerno::App>(0)));
                    }});
    rows.push_back({"reset_wallpaper_size", task, {app_arg()}, [](const CommandArgs& a) {
                      return from_status(wp::reset_wallpaper_size(a.get<kerno::App>(0)));
                    }});
    // Argument order is app, horizontal delta, vertical delta, direction; the handler's indices 1
    // to 3 follow it.
    rows.push_back({"resize_wallpaper_realtime", task,
                    {app_arg(), number_arg("mouseDeltaX"), number_arg("mouseDeltaY"), text_arg("direction")},
                    [](const CommandArgs& a) {
                      return from_status(
                          wp::resize_wallpaper_realtime(a.get<kerno::App>(0), a.number(1), a.number(2), a.text(3)));
                    }});
    rows.push_back({"resize_wallpaper_by_direction", task, {app_arg(), text_arg("direction"), number_arg("delta")},
                    [](const CommandArgs& a) {
                      return from_status(wp::resize_wallpaper_by_direction(a.get<kerno::App>(0), a.text(1), a.number(2)));
                    }});
    rows.push_back({"resize_wallpaper_proportional", task, {app_arg(), number_arg("scaleFactor")},
                    [](const CommandArgs& a) {
                      return from_status(wp::resize_wallpaper_proportional(a.get<kerno::App>(0), a.number(1)));
                    }});
    rows.push_back({"open_wallpaper_devtools", task, {app_arg()}, [](const CommandArgs& a) {
                      return from_status(wp::open_wallpaper_devtools(a.get<kerno::App>(0)));
                    }});
  }
  // Runs as a task; a successful report is answered through its own to_json.
  rows.push_back({"check_white_screen", task, {window_arg(), text_arg("trigger"), text_arg("tab")},
                  [](const CommandArgs& a) -> Outcome {
                    auto report = white_screen_check::check_white_screen(a.get<kerno::Window>(0), a.text(1), a.text(2));
                    if (!report) return support::fail(report.error());
                    return CommandOutcome(report->to_json());
                  }});
  return rows;
}

}  // namespace

// The catalogue is built on the first call only; C++ guarantees one thread-safe initialisation of
// this local static. Every later call returns the same unchanging object.
const Catalogue& command_catalogue() {
  static const Catalogue catalogue = build_catalogue();
  return catalogue;
}

}  // namespace marovia::windows_main
