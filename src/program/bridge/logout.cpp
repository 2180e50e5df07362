// Logout clean-up and theme broadcast.
#include "program/bridge/logout.hpp"

#include <fmt/format.h>

#include "support/console.hpp"

#include "program/app_state.hpp"
#include "program/startup/tray_icon.hpp"
#include "support/json.hpp"

namespace marovia::program {
namespace {

// Logs that a field's lock could not be taken and that the field was left as it was. Clean-up then
// goes on with the next field.
void report_poisoned(std::string_view field, const std::string& error) {
  support::err_line(fmt::format("退出登录清理: 字段 {} 的锁异常，保持不变: {}", field, error));
}

// `clear` returns a Result<bool>. An error is reported against "window_managers"; true logs that
// the registry was emptied; false logs nothing.
void clear_registry(const kerno::App& app, AppState& state) {
  auto cleared = window_manager::registry::clear(app, state.window_managers);
  if (!cleared) {
    report_poisoned("window_managers", cleared.error());
    return;
  }
  if (*cleared) support::out_line("窗口管理器注册表已清理");
}

void reset_login_values(AppState& state) {
  // Taken in field order, held together, released in reverse.
  auto tray = state.tray_visible.lock();
  // Each lock result is checked on its own below, so one lock that fails does not stop the other
  // fields from being reset.
  auto product = state.product_id.lock();
  auto unique = state.unique_code.lock();
  auto account = state.account_text.lock();
  if (product)
    **product = std::nullopt;
  else
    report_poisoned("product_id", product.error());
  if (unique)
    **unique = std::nullopt;
  else
    report_poisoned("unique_code", unique.error());
  if (tray)
    **tray = false;
  else
    report_poisoned("tray_visible", tray.error());
  if (account)
    (**account).clear();
  else
    report_poisoned("account_text", account.error());
  // Logged even when some fields were only reported and not reset.
  support::out_line("应用状态已重置");
}

// A failure to load the icon is folded into a failed Status. One branch then reports both load and
// set failures.
void restore_tray_icon(const kerno::App& app) {
  auto icon = load_default_tray_icon();
  kerno::Status set = icon ? app.tray().set_icon(*icon) : kerno::Status(kerno::fail(icon.error()));
  if (set) {
    support::out_line("Windows 系统托盘已恢复默认图标");
  } else {
    support::err_line(fmt::format("恢复 Windows 系统托盘图标失败: {}", set.error()));
  }
}

}  // namespace

// Windows of the list that are not open are skipped. A close that fails is logged and the loop
// goes on to the next label.
void close_windows_on_logout(const kerno::App& app) {
  for (std::string_view label : kLogoutCloseList) {
    auto window = app.window(std::string(label));
    if (!window) continue;
    if (auto closed = window->close(); closed) {
      support::out_line(fmt::format("退出登录已关闭窗口: {}", label));
    } else {
      support::err_line(fmt::format("退出登录关闭窗口 {} 失败: {}", label, closed.error()));
    }
  }
}

// Order: close windows, then clear the registry and login values, then restore the tray icon.
// Without an AppState only the state steps are skipped; the icon is still restored.
void logout_cleanup(const kerno::App& app) {
  support::out_line("开始执行退出登录清理操作...");
  close_windows_on_logout(app);
  if (auto state = app.state<AppState>()) {
    clear_registry(app, *state);
    reset_login_values(*state);
  } else {
    support::err_line("退出登录清理: 未找到 AppState，跳过状态重置");
  }
  restore_tray_icon(app);
  support::out_line("退出登录清理操作完成");
}

// The same clean-up under the command's name.
void logout_and_cleanup(const kerno::App& app) { logout_cleanup(app); }

void run_logout_cleanup(const kerno::App& app) { logout_cleanup(app); }

void spawn_logout_cleanup(const kerno::App& app) {
  // `app` is captured by value because the task outlives this call.
  app.spawn("run_logout_cleanup", [app] { run_logout_cleanup(app); });
}

std::string theme_script(std::string_view theme) {
  // The theme is made into a JavaScript literal before it is placed in the script. The doubled
  // braces are fmt escapes for literal braces, and {0} inserts the literal twice.
  const std::string lit = support::js_literal(theme);
  return fmt::format(
      "try {{\n"
      "  window.postMessage({{ sdk: \"H5Adapter\", type: \"H5_SET_THEME\", payload: {{ theme: {0} }} }}, \"*\");\n"
      "  console.log(\"[Kerno] 广播主题切换到窗口:\", {0});\n"
      "}} catch (e) {{\n"
      "  console.error(\"[Kerno] 主题切换 postMessage 失败:\", e);\n"
      "}}\n",
      lit);
}

void broadcast_theme(const kerno::App& app, const std::string& theme) {
  support::out_line(fmt::format("[broadcast_theme] 开始广播主题: {}", theme));
  // The script is built once and evaluated in each window. A throw inside the page is caught there
  // and logged to that page's console.
  const std::string script = theme_script(theme);
  int reached = 0;
  int failed = 0;
  for (const auto& window : app.windows()) {
    // Windows are skipped by the exact label "main".
    if (window.label() == "main") {
      support::out_line("[broadcast_theme] 跳过 main 窗口");
      continue;
    }
    if (auto done = window.eval(script); done) {
      ++reached;
      support::out_line(fmt::format("[broadcast_theme] 成功通知窗口: {}", window.label()));
    } else {
      ++failed;
      support::err_line(fmt::format("[broadcast_theme] 通知窗口 {} 失败: {}", window.label(), done.error()));
    }
  }
  // The counts cover only windows other than main: one per eval that succeeded, one per eval that
  // failed.
  support::out_line(fmt::format("[broadcast_theme] 广播完成: 成功 {} 个, 失败 {} 个", reached, failed));
}

}  // namespace marovia::program
