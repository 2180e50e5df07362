/*
 * Implements the page commands around notification cards. A show request goes into the queue,
 * while hide and clear are emitted as events from the notification card window. Close and resize
 * act only on one of the two card windows and feed back into the queue and the placement. The
 * remaining commands restore the main window and run one of its page functions; text taken from a
 * card is escaped before it enters a script. A command fails with a message when the main window
 * is missing or its script cannot run.
 */
#include "user_notification/card_commands.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "support/console.hpp"
#include "support/json.hpp"

namespace marovia::user_notification {
namespace {

constexpr double kMinCardHeight = 1;
constexpr double kMaxCardHeight = 32767;

// The two labels are the regular card and the local card, and the close and resize commands accept
// both.
bool is_card_window(const kerno::Window& window) {
  return window.label() == kNotificationLabel || window.label() == kLocalNotificationLabel;
}

kerno::Status not_a_card(std::string_view command, const kerno::Window& window) {
  return kerno::fail(fmt::format("{}: window `{}` is not a notification card", command, window.label()));
}

// Without the card window there is nothing to hide or clear, so this reports success rather than
// failure.
kerno::Status emit_from_card(const kerno::App& app, const char* event, const kerno::json& payload) {
  auto window = app.window(kNotificationLabel);
  if (!window) return kerno::ok();
  return window->emit(event, payload);
}

kerno::Status run_in_main(const kerno::Window& main, const std::string& script) {
  // Only a failure of eval itself is reported; the script's own result is not examined.
  if (auto ran = main.eval(script); !ran) return kerno::fail(fmt::format("调用主窗口 JS 方法失败: {}", ran.error()));
  return kerno::ok();
}

// Brings `main` back for the user; each failed step is printed and the next still runs.
void restore_main(const kerno::Window& main) {
  if (auto st = main.unminimize(); !st) support::err_line(fmt::format("恢复主窗口失败: {}", st.error()));
  if (auto st = main.show(); !st) support::err_line(fmt::format("显示主窗口失败: {}", st.error()));
  if (auto st = main.set_focus(); !st) support::err_line(fmt::format("聚焦主窗口失败: {}", st.error()));
}

// The main window is restored before the script runs, and a restore step that fails does not stop
// the script.
kerno::Status restore_main_and_run(const kerno::App& app, const std::string& script) {
  auto main = app.window("main");
  if (!main) return kerno::fail("未找到主窗口");
  restore_main(*main);
  return run_in_main(*main, script);
}

// A text inside a single-quoted script string: backslash and quote escaped,
// and the line ends a string literal cannot hold raw.
std::string single_quoted(const std::string& text) {
  std::string out;
  out.reserve(text.size() + 8);
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\'') {
      out += "\\'";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\xE2' && i + 2 < text.size() && text[i + 1] == '\x80' &&
               (text[i + 2] == '\xA8' || text[i + 2] == '\xA9')) {
      out += text[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

kerno::Status cmd_show_custom_notification(const kerno::App& app, NotificationPayload payload) {
  enqueue_notification(app, std::move(payload));
  return kerno::ok();
}

kerno::Status cmd_hide_notification(const kerno::App& app, const std::optional<std::string>& id) {
  return emit_from_card(app, "notify:hide", id ? kerno::json(*id) : kerno::json(nullptr));
}

kerno::Status cmd_clear_notifications(const kerno::App& app) {
  return emit_from_card(app, "notify:clear", kerno::json(nullptr));
}

kerno::Status close_notification_window(const kerno::Window& window, std::optional<bool> /*deactivate*/) {
  // The card check comes first, so a call from any other window neither hides nor touches the
  // queue.
  if (!is_card_window(window)) return not_a_card("close_notification_window", window);
  if (auto hidden = window.hide(); !hidden) return kerno::fail(fmt::format("隐藏窗口失败: {}", hidden.error()));
  support::out_line("通知窗口已隐藏，准备显示下一个通知");
  *notification_state(window.app()).showing.lock_anyway() = false;
  // Showing was cleared just above, so the delayed show_next_notification can take the next card.
  show_next_notification_later(window.app());
  return kerno::ok();
}

kerno::Status resize_local_notification(const kerno::Window& window, double height) {
  if (!is_card_window(window)) return not_a_card("resize_local_notification", window);
  // NaN is mapped to 1 explicitly because clamp cannot order it. For example, 0 becomes 1, 240.5
  // stays, and 50000 becomes 32767.
  const double h = std::isnan(height) ? kMinCardHeight : std::clamp(height, kMinCardHeight, kMaxCardHeight);
  (void)window.set_size(kerno::LogicalSize{kCardWidth, h});
  (void)position_notification_window(window, h);
  return kerno::ok();
}

std::string navigate_to_tab_script(const std::optional<NotificationPayload>& card) {
  if (!card) return "window.navigateToTab && window.navigateToTab()";
  // A missing type or contentId becomes an empty string, and without any card the function is
  // called with no argument.
  return "window.navigateToTab && window.navigateToTab({type:'" + single_quoted(card->type.value_or("")) +
         "',contentId:'" + single_quoted(card->content_id.value_or("")) + "'})";
}

kerno::Status navigate_to_tab_on_main(const kerno::App& app) {
  auto main = app.window("main");
  if (!main) return kerno::fail("未找到主窗口");
  restore_main(*main);
  // Held until the script is handed over, so the card read is the one sent.
  auto current = notification_state(app).current.lock_anyway();
  // The script is built from the card under the lock, so a card swapped in by
  // show_notification_card meanwhile cannot mix into it.
  return run_in_main(*main, navigate_to_tab_script(*current));
}

kerno::Status location_click_on_main(const kerno::App& app) {
  return restore_main_and_run(app, "window.locationClick && window.locationClick()");
}

kerno::Status open_system_settings_on_main(const kerno::App& app) {
  return restore_main_and_run(app, "window.openSystemSettingNew && window.openSystemSettingNew()");
}

kerno::Status disable_this_type(const kerno::App& app, const std::string& type) {
  auto main = app.window("main");
  if (!main) return kerno::fail("未找到主窗口");
  // The type is written with js_literal rather than single_quoted, and main is not restored first.
  return run_in_main(*main,
                     "window.disableNotification && window.disableNotification(" + support::js_literal(type) + ")");
}

}  // namespace marovia::user_notification
