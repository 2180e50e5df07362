/*
 * setup_app runs once, through make_setup_hook, while the builder builds the application. It
 * registers the feature contexts and fills the unset parts of MainWindowFactory. It then builds
 * the hidden main window, sizes, decorates and minimises it, queues the start record, stores the
 * entry URL for the Ready step, starts the activation service and registers the debug shortcut. It
 * fails only when the main window cannot be built; every other failure is logged and start-up
 * continues.
 */
#include "program/startup/setup.hpp"

#include <fmt/format.h>

#include "crash_report/crash_report.hpp"
#include "kerno/log.hpp"
#include "program/app_state.hpp"
#include "program/bridge/schemes.hpp"
#include "program/startup/activation.hpp"
#include "program/startup/env_config.hpp"
#include "program/startup/router_owners.hpp"
#include "program/startup/run_log.hpp"
#include "program/startup/tray_window_wiring.hpp"
#include "program/startup/wallpaper_wiring.hpp"
#include "web_window/web_window.hpp"
#include "window_manager/main_window.hpp"
#include "window_manager/managers/win_tray_window_manager.hpp"
#include "window_manager/window_size.hpp"
#include "zmr_report/zmr_report.hpp"

namespace marovia::program {

kerno::Status setup_app(kerno::App& app, const SetupOptions& options) {
  const auto started = std::chrono::steady_clock::now();
  log_info("[启动] 阶段1 setup 开始");

  const std::string version = package_version();
  // This one entry URL goes both to the factory, for rebuilt main windows, and to AppState, for
  // the Ready navigation.
  const std::string entry_url = online_entry_url(env_config(), version);
  log_info(fmt::format("[启动] 阶段1 包版本={} 线上入口 URL 长度={} 字符", version, entry_url.size()));
  register_tray_window_context(app);
  register_wallpaper_context(app);
  app.manage(std::make_shared<web_window::ChildWindowEnv>(web_window::ChildWindowEnv{env_config().adapter_script_url}));
  // What every build of main carries: the page script, the navigation router, and the same
  // entry address for a rebuilt main window.
  if (auto factory = app.state<window_manager::MainWindowFactory>()) {
    // entry_url is always overwritten. The other factory fields below are filled only when empty,
    // so any values already present are kept.
    factory->entry_url = entry_url;
    if (factory->initialization_scripts.empty()) factory->initialization_scripts.push_back(main_page_script());
    if (!factory->close_tray_window) factory->close_tray_window = window_manager::managers::close_tary_window;
    // navigation, top_frame_response and trusts_origin are installed together, and only when
    // navigation is unset.
    if (!factory->navigation) {
      // Holds the shell weakly: the factory lives in the shell's own state.
      factory->navigation = [weak = app.downgrade(),
                             owners = main_router_owners(app)](const kerno::NavigationRequest& request) {
        auto alive = weak.lock();
        // Once the application has ended, the hook returns true without consulting the router.
        if (!alive) return true;
        // A fresh hook is built for each request from the live app and the captured handler table.
        return window_manager::make_main_navigation_hook(*alive, owners)(request);
      };
      factory->top_frame_response = [weak = app.downgrade(),
                                     owners = main_router_owners(app)](const kerno::NavigationRequest& request) {
        auto alive = weak.lock();
        if (!alive) return true;
        return window_manager::make_main_response_hook(*alive, owners)(request);
      };
      // The documents whose myapp:// requests the router acts on.
      factory->trusts_origin = is_trusted_main_document;
    }
  }

  // Hidden, frameless, on the local start page; the factory attaches the
  // navigation router, the close interception and the cross-monitor refit.
  auto main = window_manager::build_main_window(app, kerno::WindowUrl::app("index.html"), false);
  // The only failing return in setup: none of the later steps run when the main window cannot be
  // built.
  if (!main) {
    const std::string text = fmt::format("主窗口创建失败: {}", main.error());
    log_error(text);
    return kerno::fail(text);
  }
  log_info("[启动] 阶段1 主窗口创建成功 label=main (invisible, 待 Ready 后跳转显示)");

  // The first sizing centres the window; the router's apply_version_size handler does not.
  window_manager::apply_version_window_size(*main, /*old_version=*/false, /*centre=*/true);

  crash_report::report_last_crash(app);
  const kerno::json start_record = {{"type", 3}, {"code", "app_start_success"}, {"msg", "应用启动成功"}};
  // A failed enqueue of the start record only logs a warning.
  if (auto queued = zmr_report::zmr_custom_report(app, start_record); !queued) {
    log_warn(fmt::format("[启动] 阶段1 入队事件失败: {}", queued.error()));
  }

  window_manager::apply_window_shadow(*main, true);
  window_manager::apply_resize_border(*main);
  (void)main->minimize();
  // The minimised state is recorded in the app separately from minimising the window itself.
  if (auto recorded = window_manager::set_window_minimized(app, true); !recorded) {
    log_warn(fmt::format("[启动] 阶段1 窗口最小化失败: {}", recorded.error()));
  }

  if (auto sent = send_login_success_from(*main); !sent) {
    log_warn(fmt::format("[启动] 阶段1 emit login_success 失败: {}", sent.error()));
  }

  // If AppState or its lock is unavailable, no URL is stored, and navigate_main_on_ready later
  // finds nothing to navigate to.
  if (auto state = app.state<AppState>(); !state) {
    log_error("[启动] 阶段1 URL 登记失败：AppState 不可用");
  } else if (auto pending = state->pending_external_nav_url.lock(); !pending) {
    log_error("[启动] 阶段1 URL 登记失败：锁异常");
  } else {
    **pending = entry_url;
    log_info(fmt::format("[启动] 阶段1 已登记外链 URL (len={})，将在 Ready 后导航与展示", entry_url.size()));
  }

  // A caller-supplied starter replaces run_activation_service.
  if (options.start_activation_service) {
    options.start_activation_service(app);
  } else {
    run_activation_service(app);
  }

  auto registered = app.shortcuts().register_shortcut(
      kDebugHotkey, [](kerno::App& a, const std::string&) { debug_hotkey_handler(a); });
  // Success is logged at debug level and failure as a warning; neither stops setup.
  if (registered) {
    kerno::log::debug(kRunLogTarget, "[启动] 阶段1 快捷键 CommandOrControl+Shift+D 注册成功");
  } else {
    log_warn(fmt::format("[启动] 阶段1 快捷键注册失败: {}", registered.error()));
  }

  log_info(fmt::format("[启动] 阶段1 setup 完成 耗时={}，即将进入 Kerno run 事件循环",
                       format_elapsed(std::chrono::steady_clock::now() - started)));
  return kerno::ok();
}

kerno::SetupHook make_setup_hook(SetupOptions options) {
  return [options = std::move(options)](kerno::App& app) { return setup_app(app, options); };
}

void debug_hotkey_handler(const kerno::App& app) { window_manager::managers::spawn_toggle_tray_window_task(app); }

// Negative durations are clamped to 0. For example, 1'500'000'000 ns gives whole 1 and fraction
// 500000000, which trims to "1.5s". Likewise 850'000 ns gives whole 850 with fraction 0, which
// prints as "850µs".
std::string format_elapsed(std::chrono::nanoseconds elapsed) {
  const std::uint64_t ns = elapsed.count() < 0 ? 0 : static_cast<std::uint64_t>(elapsed.count());
  auto with_fraction = [](std::uint64_t whole, std::uint64_t frac, int digits, const char* unit) {
    std::string text = std::to_string(whole);
    if (frac != 0) {
      // Zero-padding to the unit's digit count keeps leading zeros: 1'050'000'000 ns gives a
      // fraction of "050000000", which trims to "05", so the result is "1.05s".
      std::string f = fmt::format("{:0{}}", frac, digits);
      while (!f.empty() && f.back() == '0') f.pop_back();
      text += "." + f;
    }
    return text + unit;
  };
  if (ns >= 1'000'000'000) return with_fraction(ns / 1'000'000'000, ns % 1'000'000'000, 9, "s");
  if (ns >= 1'000'000) return with_fraction(ns / 1'000'000, ns % 1'000'000, 6, "ms");
  if (ns >= 1'000) return with_fraction(ns / 1'000, ns % 1'000, 3, "µs");
  // Values below 1000 ns are printed whole, with no fraction.
  return std::to_string(ns) + "ns";
}

}  // namespace marovia::program
