/*
 * Handles the events App::run delivers, one at a time on the main thread. On Ready it sets
 * AppState's auto_start from the platform setting, installs the tray menu built from that value,
 * and then performs the navigation that setup_app left in pending_external_nav_url. Updater events
 * go to the updater; window and exit events are only logged.
 */
#include "program/startup/run_loop.hpp"

#include <fmt/format.h>

#include "kerno/log.hpp"
#include "program/app_state.hpp"
#include "program/startup/run_log.hpp"
#include "setting_manager/platform.hpp"
#include "support/console.hpp"
#include "support/json.hpp"
#include "tray_manager/system_tray_manager.hpp"
#include "updater/update.hpp"

namespace marovia::program {

namespace {

// Stands in for a caught panic's own message, which may hold page data.
constexpr const char* kPanicPlaceholder = "<panic>";

}  // namespace

// js_literal quotes the URL, so a URL that holds quotes or backslashes still arrives as a single
// string argument to replace().
std::string location_replace_script(const std::string& url) {
  return "window.location.replace(" + support::js_literal(url) + ")";
}

void navigate_main_on_ready(const kerno::App& app) {
  auto state = app.state<AppState>();
  if (!state) {
    log_error("[启动] Ready：延后导航失败，AppState 不可用");
    return;
  }
  std::optional<std::string> url;
  {
    auto pending = state->pending_external_nav_url.lock();
    if (!pending) {
      log_error("[启动] Ready：pending_external_nav_url 锁已污染，跳过延后导航: " + pending.error());
      return;
    }
    // std::exchange takes the URL and leaves nullopt behind. A later call therefore finds nothing
    // and returns at the next check. The lock is released when this block ends, before eval runs.
    url = std::exchange(**pending, std::nullopt);
  }
  if (!url) return;
  // Only the URL's length is logged, never the URL itself.
  log_info(fmt::format("[启动] Ready：执行延后外链 replace + show，URL 长度={}", url->size()));

  auto main = app.window("main");
  if (!main) {
    log_error("[启动] Ready：延后导航时找不到 main 窗口");
    return;
  }

  // eval and the window display sit in separate try blocks, so an exception during eval still lets
  // the window be shown.
  try {
    // The JS-literal writer cannot fail (invalid UTF-8 becomes U+FFFD).
    if (auto done = main->eval(location_replace_script(*url)); !done) {
      log_error(fmt::format("[启动] Ready：eval 跳转失败: {}", done.error()));
    }
  } catch (...) {
    log_error(std::string("[启动] Ready：eval 过程 panic（已捕获，将继续尝试展示窗口）: ") + kPanicPlaceholder);
  }

  // Each step's failure only logs a warning, and the remaining steps still run.
  try {
    if (auto s = main->unminimize(); !s) log_warn(fmt::format("[启动] Ready：unminimize 失败: {}", s.error()));
    if (auto s = main->show(); !s) log_warn(fmt::format("[启动] Ready：show 失败: {}", s.error()));
    if (auto s = main->set_focus(); !s) log_warn(fmt::format("[启动] Ready：set_focus 失败: {}", s.error()));
  } catch (...) {
    log_error(std::string("[启动] Ready：窗口展示 panic（已捕获）: ") + kPanicPlaceholder);
  }
  log_info("[启动] Ready：主窗口延后展示流程已结束");
}

void handle_ready(const kerno::App& app) {
  log_info("[启动] 阶段2 事件循环就绪，初始化托盘和导航");
  const bool on = setting_manager::is_auto_start_enabled(app);
  // What the menu shows is what the pages hear as `auto_start`.
  if (auto state = app.state<AppState>()) (void)state->auto_start.set(on);
  support::out_line(fmt::format("创建托盘菜单，自启动状态: {}", on));
  if (auto set = app.tray().set_menu(tray_manager::build_tray_menu(on)); !set) {
    log_error(fmt::format("[启动] 阶段2 系统托盘菜单设置失败: {}", set.error()));
  }
  // Runs after the tray menu is set, whether or not setting the menu succeeded.
  navigate_main_on_ready(app);
  log_info("[启动] 阶段2 Ready 阶段初始化完成");
}

void handle_run_event(kerno::App& app, const kerno::RunEvent& event) {
  using Kind = kerno::RunEvent::Kind;
  switch (event.kind) {
    case Kind::Exit: log_info("[应用] 事件循环退出"); break;
    case Kind::ExitRequested:
      log_info("[应用] 收到退出请求");  // never prevented
      break;
    case Kind::Ready: handle_ready(app); break;
    case Kind::Updater:
      // An Updater event that carries no payload is ignored.
      if (event.updater) updater::handle_updater_event(app, *event.updater);
      break;
    case Kind::WindowEvent:
      // A WindowEvent without window details is skipped; only CloseRequested and Destroyed are
      // logged.
      if (!event.window) break;
      if (event.window->kind == kerno::WindowEvent::Kind::CloseRequested) {
        log_info("[启动] 阶段2 WindowEvent::CloseRequested label=" + event.window->label);
      } else if (event.window->kind == kerno::WindowEvent::Kind::Destroyed) {
        log_info("[窗口] 已销毁 label=" + event.window->label);
      }
      break;
  }
}

}  // namespace marovia::program
