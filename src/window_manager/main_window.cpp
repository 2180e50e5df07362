/*
 * Drives the main window: building it with the factory's hooks, hiding it to and showing it from
 * the tray, activating or rebuilding it, and its event hook. Hiding stores the maximised flag and
 * outer position in WindowManagerState; showing reads and clears the flag, then maximises or moves
 * the window, repeating that after kMainRepeatDelay. The tray paths post their work to the main
 * thread and call it directly when posting fails. Each close path reads keep_running: true hides
 * the main and child windows, false exits the process.
 */
#include "window_manager/main_window.hpp"

#include <chrono>
#include <memory>
#include <thread>
#include <tuple>

#include <fmt/core.h>

#include "kerno/log.hpp"
#include "support/console.hpp"
#include "support/url.hpp"
#include "window_manager/child_windows.hpp"
#include "window_manager/managers/win_tray_window_manager.hpp"
#include "window_manager/numbers.hpp"
#include "window_manager/window_manager_state.hpp"
#include "window_manager/window_size.hpp"

namespace marovia::window_manager {

namespace {

constexpr const char* kLogTarget = "Marovia";
using managers::kTrayWindowLabel;
using managers::kTrayWindowNotFound;

template <class... Args>
void out(fmt::format_string<Args...> f, Args&&... args) {
  support::out_line(fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void err(fmt::format_string<Args...> f, Args&&... args) {
  support::err_line(fmt::format(f, std::forward<Args>(args)...));
}

// Null when no WindowManagerState is registered with the shell.
std::shared_ptr<WindowManagerState> state_of(const kerno::App& app) { return app.state<WindowManagerState>(); }

// keep_running as the close paths read it: no state or a poisoned lock means false.
bool keep_running_or_false(const kerno::App& app) {
  auto state = state_of(app);
  if (!state) return false;
  // get() fails on a poisoned lock; value_or turns that into false.
  return state->keep_running.get().value_or(false);
}

// The address parsed as a URL; its error text when it does not parse.
kerno::Result<support::Url> check_url(const std::string& url) { return support::Url::parse(url); }

// A factory hook takes precedence over destroying the tray window directly; not_found is not
// logged, so a missing tray window passes silently.
void close_tray_window(const kerno::App& app) {
  kerno::Status closed;
  auto factory = app.state<MainWindowFactory>();
  if (factory && factory->close_tray_window) {
    closed = factory->close_tray_window(app);
  } else if (auto tray = app.window(kTrayWindowLabel)) {
    closed = tray->destroy();
  } else {
    closed = kerno::fail(kTrayWindowNotFound, support::ErrorCode::not_found);
  }
  if (!closed && closed.error_code() != support::ErrorCode::not_found) {
    err("Failed to close tray window: {}", closed.error());
  }
}

enum class RepairPlacement {
  KeepPosition,  // back to the current (else the remembered) position, centred when none
  Centre,        // always centred
};

// Resets `main` to its version size when its logical inner size collapsed below 100.
void repair_collapsed_main(const kerno::App& app, const kerno::Window& window, RepairPlacement placement) {
  // Nothing happens when the inner size cannot be read.
  auto inner = window.inner_size();
  if (!inner) return;
  // Example: a physical 150x120 at scale 1.5 is logical 100x80; the height is below 100, so the
  // window is reset.
  const double scale = sane_scale(window.scale_factor().value_or(1.0));
  const double lw = inner->width / scale;
  const double lh = inner->height / scale;
  if (!(lw < 100 || lh < 100)) return;
  out("⚠️ 窗口尺寸异常 (逻辑: {:.0f}x{:.0f}, 物理: {}x{}, DPI: {:.2f})，正在重置...", lw, lh, inner->width,
      inner->height, scale);

  // Falls back to false when there is no state or the lock is poisoned.
  bool old_version = false;
  if (auto state = state_of(app)) old_version = state->use_old_version.get().value_or(false);

  if (placement == RepairPlacement::Centre) {
    apply_version_window_size(window, old_version, true);
    (void)window.center();
  } else {
    // The current outer position wins over the saved one; apply_version_window_size is passed true
    // only when neither is known, and then the window is centred.
    std::optional<std::pair<std::int32_t, std::int32_t>> keep;
    if (auto pos = window.outer_position()) {
      keep = std::pair{pos->x, pos->y};
    } else {
      keep = saved_main_position(app);
    }
    apply_version_window_size(window, old_version, !keep.has_value());
    if (keep) {
      set_window_position(window, keep->first, keep->second);
    } else {
      (void)window.center();
    }
  }
  out("✓ 窗口尺寸已重置并居中");
}

}  // namespace

// ---- the factory -----------------------------------------------------------

kerno::Result<kerno::Window> build_main_window(const kerno::App& app, kerno::WindowUrl url, bool visible) {
  kerno::WindowOptions options;
  options.label = kMainLabel;
  options.url = std::move(url);
  options.title = kMainTitle;
  options.inner_size = kMainBuildSize;
  options.visible = visible;
  options.decorations = false;
  // Without a factory the window is built with none of these hooks.
  if (auto factory = app.state<MainWindowFactory>()) {
    options.initialization_scripts = factory->initialization_scripts;
    options.on_navigation = factory->navigation;
    options.on_top_frame_response = factory->top_frame_response;
    options.trusts_origin = factory->trusts_origin;
  }
  // The hook finds the application through the window, so it holds no handle of its own.
  options.on_window_event = [](kerno::Window& window, const kerno::WindowEvent& event) {
    on_main_window_event(window.app(), event);
  };
  auto window = app.create_window(std::move(options));
  if (!window) return kerno::fail(window.error());
  // Done after creation, so it is skipped when the window could not be built.
  register_autofit_listener(*window);
  return *window;
}

// Examples: "a=1&oldVersion=true" and "oldVersion=" give true, "oldVersion=false" gives false, and
// an address without a query or that does not parse gives false.
bool parse_old_version_param(const std::string& url) {
  auto parsed = check_url(url);
  if (!parsed || !parsed->query()) return false;
  const std::string& query = *parsed->query();
  constexpr std::string_view key = "oldVersion=";
  const auto at = query.find(key);
  if (at == std::string::npos) return false;
  const auto start = at + key.size();
  const auto amp = query.find('&', start);
  // The value runs from after "=" to the next "&" or the end of the query.
  const auto value = query.substr(start, amp == std::string::npos ? std::string::npos : amp - start);
  return value == "true" || value.empty();
}

// ---- hiding and showing ----------------------------------------------------

void hide_main_window(const kerno::App& app, const kerno::Window& window) {
  auto state = state_of(app);
  // A minimised window that restores to maximised reports itself maximised.
  const bool maximized = window.is_maximized().value_or(false);
  if (state) (void)state->is_maximized.set(maximized);

  // Restored before hiding and its flag cleared, so the outer position read below is that of the
  // restored window.
  if (window.is_minimized().value_or(false)) {
    if (state) (void)state->is_minimized.set(false);
    if (auto s = window.unminimize(); !s) err("Failed to unminimize main window: {}", s.error());
  }

  // A maximised window clears the saved position so that showing maximises instead of moving; when
  // the position cannot be read the earlier one is kept.
  if (state) {
    if (maximized) {
      (void)state->main_position.set(std::nullopt);
    } else if (auto pos = window.outer_position()) {
      (void)state->main_position.set(std::pair{pos->x, pos->y});
    }
  }

  if (auto s = window.hide(); !s) err("Failed to hide main window: {}", s.error());
}

void hide_main_window_to_tray(const kerno::App& app, const kerno::Window& window) {
  // Handles are captured by value, so the posted work does not depend on the caller's references.
  auto queued = app.post_to_main([app, window] { hide_main_window(app, window); });
  if (!queued) {
    err("hide_main_window_to_tray run_on_main_thread failed: {}", queued.error());
    hide_main_window(app, window);
  }
}

// Empty when there is no state, the lock is poisoned or nothing was saved.
std::optional<std::pair<std::int32_t, std::int32_t>> saved_main_position(const kerno::App& app) {
  auto state = state_of(app);
  if (!state) return std::nullopt;
  return state->main_position.get().value_or(std::nullopt);
}

void set_window_position(const kerno::Window& window, std::int32_t x, std::int32_t y) {
  // Stored positions come from outer_position, so they are applied as physical pixels.
  if (auto s = window.set_position(kerno::PhysicalPosition{x, y}); !s) {
    err("Failed to restore main window position: {}", s.error());
  }
}

void restore_main_maximized(const kerno::Window& window) {
  // An already maximised window is left alone, so the delayed repeat does nothing when the first
  // maximise held.
  if (window.is_maximized().value_or(false)) return;
  if (auto s = window.maximize(); !s) {
    err("Failed to restore main window maximized state (delayed): {}", s.error());
  }
}

void restore_main_maximized_later(const kerno::Window& window) {
  // The repeat runs on the runtime after kMainRepeatDelay, outside the caller's flow.
  window.app().runtime().spawn_after(kMainRepeatDelay, "restore_main_maximized_later",
                                     [window] { restore_main_maximized(window); });
}

void set_main_position_later(const kerno::Window& window, std::int32_t x, std::int32_t y) {
  window.app().runtime().spawn_after(kMainRepeatDelay, "set_main_position_later",
                                     [window, x, y] { set_window_position(window, x, y); });
}

void show_main_window(const kerno::App& app, const kerno::Window& window) {
  auto state = state_of(app);
  bool was_maximized = false;
  if (state) {
    // Read and cleared under one lock, so a saved maximised state is used by one show only; a
    // poisoned lock leaves was_maximized false.
    if (auto guard = state->is_maximized.lock()) {
      was_maximized = **guard;
      **guard = false;
    }
  }
  std::int32_t x = 0, y = 0;
  bool has_position = false;
  // A saved position is ignored when the window is to be maximised.
  if (!was_maximized) {
    if (auto saved = saved_main_position(app)) {
      std::tie(x, y) = *saved;
      has_position = true;
    }
  }

  // Order is unminimise, show, then maximise or move, then focus; each failure is logged and the
  // next step still runs.
  if (auto s = window.unminimize(); !s) err("Failed to unminimize main window: {}", s.error());
  if (auto s = window.show(); !s) err("Failed to show main window: {}", s.error());

  if (was_maximized) {
    if (auto s = window.maximize(); !s) {
      err("Failed to restore main window maximized state: {}", s.error());
    }
    // Maximised now and again after the delay; the position branch does the same with
    // set_main_position_later.
    restore_main_maximized_later(window);
  } else if (has_position) {
    set_window_position(window, x, y);
    set_main_position_later(window, x, y);
  }

  if (auto s = window.set_focus(); !s) err("Failed to focus main window: {}", s.error());
  if (state) (void)state->is_minimized.set(false);
}

void show_main_window_from_tray(const kerno::App& app, const kerno::Window& window) {
  auto queued = app.post_to_main([app, window] { show_main_window(app, window); });
  if (!queued) {
    err("show_main_window_from_tray run_on_main_thread failed: {}", queued.error());
    show_main_window(app, window);
  }
}

// ---- commands --------------------------------------------------------------

kerno::Status set_window_minimized(const kerno::App& app, bool minimized) {
  auto state = state_of(app);
  if (!state) return kerno::fail("无法获取应用状态");
  // set fails only when the lock cannot be taken, reported with its own text.
  if (!state->is_minimized.set(minimized)) return kerno::fail("无法获取窗口最小化状态锁");
  out("窗口最小化状态已设置为: {}", minimized);
  return kerno::ok();
}

kerno::Result<CloseOutcome> close_main_window(const kerno::App& app) {
  kerno::log::warn(kLogTarget, "invoke close_main_window：收到关闭主窗口请求");
  out("收到关闭主窗口请求");

  // Stays false when state or lock is missing, so those cases exit the process.
  bool keep = false;
  if (auto state = state_of(app); !state) {
    out("无法获取 AppState，使用默认值 false");
  } else if (auto value = state->keep_running.get(); !value) {
    out("无法锁定 keep_running，使用默认值 false");
  } else {
    keep = *value;
    out("keep_running 设置: {}", keep);
  }

  if (keep) {
    out("执行隐藏窗口逻辑");
    auto main = app.window(kMainLabel);
    // With keep_running true but no main window the call fails and child windows stay visible.
    if (!main) return kerno::fail("未找到主窗口");
    // Hiding is posted, so Hidden can be returned before the window is actually hidden.
    hide_main_window_to_tray(app, *main);
    out("窗口已隐藏，应用继续在托盘中运行");
    hide_child_windows(app);
    return CloseOutcome::Hidden;
  }

  kerno::log::warn(kLogTarget, "invoke close_main_window：keep_running=false，将 app.exit(0)");
  out("执行退出应用逻辑");
  // Exit is requested and Exiting answered to the caller.
  app.exit(0);
  return CloseOutcome::Exiting;
}

kerno::Status activate_main_window(const kerno::App& app) {
  // Read before any window is built so that a new window can take the saved position.
  const auto saved = saved_main_position(app);

  if (auto main = app.window(kMainLabel)) {
    out("main 窗口存在，恢复窗口并显示");
    repair_collapsed_main(app, *main, RepairPlacement::KeepPosition);
    show_main_window_from_tray(app, *main);
    return kerno::ok();
  }

  std::string url;
  // Without a factory the address stays empty, so parsing fails and "Invalid URL" is returned.
  if (auto factory = app.state<MainWindowFactory>()) url = factory->entry_url;
  auto parsed = check_url(url);
  if (!parsed) return kerno::fail(fmt::format("Invalid URL: {}", parsed.error()));
  auto window = build_main_window(app, kerno::WindowUrl::external(parsed->href()), true);
  if (!window) return kerno::fail(fmt::format("Failed to create main window: {}", window.error()));

  const bool old_version = parse_old_version_param(url);
  // Centred only when no position was saved; otherwise moved to it on the next line.
  apply_version_window_size(*window, old_version, !saved.has_value());
  if (saved) set_window_position(*window, saved->first, saved->second);
  apply_window_shadow(*window, true);
  apply_resize_border(*window);
  out("New main window created successfully (oldVersion: {})", old_version);
  return kerno::ok();
}

void restore_or_recreate_main_window(const kerno::App& app, const std::string& url) {
  std::this_thread::sleep_for(std::chrono::milliseconds(1));
  out("=========myapp://app=======");

  if (auto main = app.window(kMainLabel)) {
    if (auto s = main->unminimize(); !s) err("Failed to unminimize main window: {}", s.error());
    // Runs after unminimising, so the size it checks is that of the restored window.
    repair_collapsed_main(app, *main, RepairPlacement::Centre);
    if (auto s = main->show(); !s) err("Failed to show main window: {}", s.error());
    if (auto s = main->set_focus(); !s) err("Failed to focus main window: {}", s.error());
  } else if (auto parsed = check_url(url); !parsed) {
    out("Invalid URL: {}", parsed.error());
  } else if (auto window = build_main_window(app, kerno::WindowUrl::external(parsed->href()), true); !window) {
    err("Failed to create main window: {}", window.error());
  } else {
    const bool old_version = parse_old_version_param(url);
    // Unlike activate_main_window, this stores the version flag, which later size repairs read.
    if (auto state = state_of(app)) (void)state->use_old_version.set(old_version);
    apply_version_window_size(*window, old_version, true);
    apply_window_shadow(*window, true);
    apply_resize_border(*window);
    out("New main window created successfully (oldVersion: {})", old_version);
  }

  // Runs in every branch, including an address that does not parse, so the tray window always goes
  // away here.
  close_tray_window(app);
  if (auto state = state_of(app)) (void)state->tray_visible.set(false);
}

// ---- the event hook ----------------------------------------------------------

void on_main_window_event(const kerno::App& app, const kerno::WindowEvent& event) {
  using Kind = kerno::WindowEvent::Kind;
  switch (event.kind) {
    case Kind::Focused: {
      // Only gaining focus checks the size, and here the physical size is compared with 100: at
      // scale 2.0 a 180x180 window is logical 90x90 yet is not reset.
      if (!event.focused) return;
      auto main = app.window(kMainLabel);
      if (!main) return;
      auto inner = main->inner_size();
      if (!inner || !(inner->width < 100 || inner->height < 100)) return;
      out("⚠️ 检测到窗口尺寸异常 ({}x{})，正在重置...", inner->width, inner->height);
      bool old_version = false;
      if (auto state = state_of(app)) {
        // A poisoned lock is still read, after logging it.
        auto guard = state->use_old_version.lock_anyway();
        if (guard.poisoned()) out("use_old_version lock poisoned: {}", support::kPoisonedLockText);
        old_version = *guard;
      }
      apply_version_window_size(*main, old_version, true);
      (void)main->center();
      out("✓ 窗口尺寸已重置并居中");
      return;
    }
    case Kind::CloseRequested: {
      // Closing is always stopped; the process ends only through app.exit below.
      event.prevent_close();
      // With keep_running true the main window is hidden when it exists, and child windows are
      // hidden either way.
      if (keep_running_or_false(app)) {
        if (auto main = app.window(kMainLabel)) {
          hide_main_window_to_tray(app, *main);
          kerno::log::info(kLogTarget, "主窗口 CloseRequested：keep_running=true，已隐藏主窗口");
          out("窗口已隐藏，应用继续在托盘中运行");
        }
        hide_child_windows(app);
        return;
      }
      kerno::log::warn(kLogTarget, "主窗口 CloseRequested：keep_running=false，将调用 app.exit(0) 结束进程");
      out("应用程序退出");
      app.exit(0);
      return;
    }
    // Only logged; nothing is rebuilt when the window is destroyed.
    case Kind::Destroyed:
      kerno::log::warn(kLogTarget,
                       "主窗口 on_window_event：Destroyed（WebView/窗口已销毁；若进程随即退出多为渲染器崩溃或正常 "
                       "CloseRequested 链路）");
      return;
    default: return;
  }
}

}  // namespace marovia::window_manager
