/*
 * Builds the tray icon's menu and answers its events. handle_tray_event dispatches each event: a
 * left click hides the main window when it is known to be visible and shows it otherwise, and a
 * right click re-reads the launch-at-login setting and sets the menu anew. The menu items quit the
 * application or switch the setting through toggle_autostart. Every menu comes from
 * build_tray_menu, so the checked item always follows the value passed in.
 */
#include "tray_manager/system_tray_manager.hpp"

#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "kerno/log.hpp"
#include "setting_manager/platform.hpp"
#include "support/console.hpp"
#include "window_manager/main_window.hpp"

namespace marovia::tray_manager {

namespace {

// The checked text carries the mark and the unchecked one starts with a wide space in its place,
// so for any value of on exactly one of the two items is marked.
const char* enable_text(bool on) { return on ? "✓ 开启" : "　开启"; }
const char* disable_text(bool on) { return on ? "　关闭" : "✓ 关闭"; }

}  // namespace

// The ids are fixed, and handle_tray_event matches on them, so a rebuilt menu keeps routing the
// same clicks.
kerno::Menu build_tray_menu(bool on) {
  return {
      kerno::MenuItem::submenu("开机自启", {kerno::MenuItem::item("autostart_enable", enable_text(on)),
                                            kerno::MenuItem::item("autostart_disable", disable_text(on))}),
      kerno::MenuItem::separator(),
      kerno::MenuItem::item("quit", "退出应用"),
  };
}

void update_autostart_menu_titles(const kerno::App& app, bool on) {
  // A menu that cannot be set keeps its texts; nothing to tell.
  (void)app.tray().set_menu(build_tray_menu(on));
  // The log line is written whether or not the menu could be set.
  kerno::log::info(kLogTarget,
                   fmt::format("[DEBUG] 已更新菜单项文本 - 开启: {}, 关闭: {}", enable_text(on), disable_text(on)));
}

// The menu is titled by the value read back after the wait, not by the one requested, so a write
// that did not take effect leaves the marks on the actual state.
void toggle_autostart(const kerno::App& app) {
  const bool current = setting_manager::is_auto_start_enabled(app);
  support::out_line(fmt::format("切换自启动状态: 当前={}, 将设置为={}", current, !current));
  setting_manager::set_auto_start(app, !current);
  // A plain wait on this thread: the runtime's clock only wakes tasks.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const bool now = setting_manager::is_auto_start_enabled(app);
  support::out_line(fmt::format("切换后实际自启动状态: {}", now));
  update_autostart_menu_titles(app, now);
}

void handle_tray_event(kerno::App& app, const kerno::TrayEvent& event) {
  using Kind = kerno::TrayEvent::Kind;
  switch (event.kind) {
    case Kind::LeftClick: {
      support::out_line("托盘左键点击");
      auto main = app.window("main");
      if (!main) return;
      auto visible = main->is_visible();
      // A failed visibility query counts as hidden, so the click then shows the window.
      if (visible && *visible)
        window_manager::hide_main_window_to_tray(app, *main);
      else
        window_manager::show_main_window_from_tray(app, *main);
      return;
    }
    case Kind::RightClick: {
      kerno::log::info("Marovia", "[DEBUG] 系统托盘右键点击，更新菜单状态");
      // The setting is read fresh on each right click, so the titles match it even when it changed
      // outside this menu.
      const bool on = setting_manager::is_auto_start_enabled(app);
      kerno::log::info("Marovia", fmt::format("[DEBUG] 当前自启动状态: {}", on));
      update_autostart_menu_titles(app, on);
      return;
    }
    case Kind::DoubleClick: return;
    case Kind::MenuItem:
      if (event.id == "quit") {
        kerno::log::warn(kLogTarget, "托盘菜单「退出应用」：将 app.exit(0)");
        support::out_line("退出应用");
        app.exit(0);
      } else if (event.id == "autostart_enable") {
        support::out_line("启用开机自启");
        // This acts only when the setting differs, so choosing the item that is already checked
        // changes nothing; unknown ids fall through and are ignored.
        if (!setting_manager::is_auto_start_enabled(app)) toggle_autostart(app);
      } else if (event.id == "autostart_disable") {
        support::out_line("禁用开机自启");
        if (setting_manager::is_auto_start_enabled(app)) toggle_autostart(app);
      }
      return;
  }
}

}  // namespace marovia::tray_manager
