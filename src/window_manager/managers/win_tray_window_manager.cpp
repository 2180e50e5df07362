#include "window_manager/managers/win_tray_window_manager.hpp"

#include <cassert>
#include <chrono>
#include <cmath>
#include <limits>
#include <string_view>

#include <fmt/format.h>

#include "kerno/log.hpp"
#include "support/console.hpp"
#include "support/json.hpp"
#include "window_manager/main_window.hpp"
#include "zmr_report/zmr_report.hpp"

namespace marovia::window_manager::managers {

namespace {

using namespace std::chrono_literals;

constexpr const char* kCreateErrorCode = "pc_taskbar_dingpan_create_error";
constexpr const char* kCreateSuccessCode = "pc_taskbar_dingpan_create_success";

// 32-bit signed arithmetic that wraps, as the placement rule asks.
std::int32_t wrap(std::int64_t v) { return static_cast<std::int32_t>(static_cast<std::uint32_t>(v)); }

std::uint32_t clamp_u32(double v) {
  if (!(v > 0)) return 0;  // also NaN
  if (v >= 4294967295.0) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(v);
}

std::shared_ptr<TrayWindowContext> tray_context_of(const kerno::App& app) { return app.state<TrayWindowContext>(); }

// The text after the first "key=" in `query` up to the next "&"; absent when
// "key=" does not occur.
std::optional<std::string> raw_value(std::string_view query, std::string_view key) {
  const std::string needle = std::string(key) + "=";
  const auto at = query.find(needle);
  if (at == std::string_view::npos) return std::nullopt;
  auto rest = query.substr(at + needle.size());
  return std::string(rest.substr(0, rest.find('&')));
}

// The query of a serialised address: after the first "?", before any "#".
std::optional<std::string> query_of(std::string_view url) {
  const auto q = url.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  auto rest = url.substr(q + 1);
  return std::string(rest.substr(0, rest.find('#')));
}

std::uint64_t unix_ms(const support::Clock& clock) {
  const auto since = clock.now_wall().time_since_epoch();
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

void send_record(const kerno::App& app, int type, const char* code, const std::string& msg) {
  kerno::App a = app;
  (void)zmr_report::zmr_custom_report(a, kerno::json{{"type", type}, {"code", code}, {"msg", msg}});
}

// The window's two hooks, sharing one focus record; both hold the shell weakly
// (the window lives in the shell).
kerno::NavigationHook navigation_hook(const kerno::App& app, SharedFocusState focus) {
  return [weak = app.downgrade(), focus](const kerno::NavigationRequest& request) {
    auto alive = weak.lock();
    if (!alive) return true;
    return handle_tray_navigation(*alive, focus, request);
  };
}

kerno::WindowEventHook focus_hook(SharedFocusState focus) {
  return [focus](kerno::Window& window, const kerno::WindowEvent& event) {
    if (event.kind != kerno::WindowEvent::Kind::Focused) return;
    auto app = window.app();
    if (!app) return;
    on_tray_window_focus(*focus, app.runtime().clock(), event);
  };
}

kerno::Status create_tray_window(const kerno::App& app, const support::Url& loaded) {
  support::out_line("创建新的窗口");
  const std::uint64_t h = tray_window_height(loaded.href());
  auto focus = std::make_shared<support::Locked<TrayFocusState>>();
  kerno::WindowOptions o;
  o.label = kTrayWindowLabel;
  o.url = kerno::WindowUrl::external(loaded.href());
  o.title = kTrayWindowTitle;
  o.inner_size = kerno::LogicalSize{kTrayWindowWidth, static_cast<double>(clamp_window_side(static_cast<double>(h)))};
  o.resizable = false;
  o.minimizable = false;
  o.visible = false;
  o.transparent = true;
  o.decorations = false;
  o.skip_taskbar = true;
  // A small page on the screen all day: drawn without the GPU compositor,
  // which on a software GL costs more than it saves.
  o.hardware_acceleration = false;
  // Given at creation, so that no focus change or request passes unseen.
  // The page's myapp:// requests go on to the scheme handler, which reads
  // who asked for them; they are answered at the top frame's answer.
  o.on_top_frame_response = navigation_hook(app, focus);
  o.trusts_origin = [weak = app.downgrade()](const std::string& origin) {
    auto alive = weak.lock();
    auto context = alive ? tray_context_of(*alive) : nullptr;
    return context && context->is_trusted_document && context->is_trusted_document(origin);
  };
  o.on_scheme_request = [](const kerno::SchemeRequest& request) -> std::optional<kerno::SchemeResponse> {
    if (!std::string_view(request.uri).starts_with("myapp://")) return std::nullopt;
    // Answered empty here (never as a login signal); refused for another document.
    kerno::SchemeResponse answer;
    answer.status = request.from_trusted_document ? 200 : 403;
    return answer;
  };
  o.on_window_event = focus_hook(focus);
  auto built = app.create_window(std::move(o));
  if (!built) return kerno::fail("创建托盘窗口失败: " + built.error());
  // A crashed page comes back on the window's own address.
  (void)built->set_own_address(loaded.href());
  return position_tray_window(app, *built, static_cast<double>(h));
}

void refresh_tray_window(const kerno::App& app, const kerno::Window& window, const support::Url& loaded) {
  support::out_line("窗口已存在，复用现有窗口");
  const std::uint64_t h = tray_window_height(loaded.href());
  support::out_line(fmt::format("更新窗口高度为: {}", h));
  double s = 1.0;
  if (auto read = window.scale_factor()) s = *read;
  const std::uint32_t pw = clamp_window_side(kTrayWindowWidth * s);
  const std::uint32_t ph = clamp_window_side(static_cast<double>(h) * s);
  if (auto sized = window.set_size(kerno::PhysicalSize{pw, ph}); sized) {
    support::out_line(fmt::format("窗口尺寸已更新 - 宽度: {} 物理像素, 高度: {} 物理像素 (DPI: {})", pw, ph, s));
  } else {
    support::out_line("更新窗口尺寸失败: " + sized.error());
  }
  // The address goes in as a JS literal: the serialiser leaves backslashes
  // in a query, which a quoted string would read as escapes.
  if (auto moved = window.eval("window.location.href = " + support::js_literal(loaded.href())); !moved) {
    support::out_line("更新窗口URL失败: " + moved.error());
  } else {
    (void)window.set_own_address(loaded.href());
  }
  if (auto placed = position_tray_window(app, window, static_cast<double>(h)); !placed) {
    support::out_line("重新定位托盘窗口失败: " + placed.error());
  }
}

kerno::Status create_or_refresh(const kerno::App& app, const std::string& tray_url, const std::string& version) {
  auto loaded = tray_loaded_address(tray_url, version);
  if (!loaded) return kerno::fail(loaded.error());
  auto existing = app.window(kTrayWindowLabel);
  std::optional<kerno::Window> window;
  if (!existing) {
    if (auto made = create_tray_window(app, *loaded); !made) return made;
    window = app.window(kTrayWindowLabel);
  } else {
    refresh_tray_window(app, *existing, *loaded);
    window = existing;
  }
  kerno::Status shown = window ? window->show() : kerno::fail(kTrayWindowNotFound, support::ErrorCode::not_found);
  if (!shown) {
    kerno::log::warn(kTrayLogTarget, "托盘窗口 show() 失败（可能 WebView 尚未就绪）: " + shown.error());
  }
  support::out_line("托盘窗口已创建完成");
  return kerno::ok();
}

// Work the hook starts runs after it returns, on the main thread.
void after_hook(const kerno::App& app, std::function<void()> work) {
  if (auto posted = app.post_to_main(std::move(work)); !posted) {
    support::err_line("托盘窗口请求未能执行: " + posted.error());
  }
}

void resize_tray_window(const kerno::Window& window, std::string_view query) {
  std::optional<std::uint32_t> width, height;
  if (auto v = raw_value(query, "width")) width = read_u32_decimal(*v);
  if (auto v = raw_value(query, "height")) height = read_u32_decimal(*v);
  kerno::PhysicalSize current{0, 0};
  // What it is being given: a resize asked just before is not applied yet.
  if (auto read = window.target_inner_size()) current = *read;
  // Page-asked sizes beyond what the display server takes are clamped here.
  const kerno::PhysicalSize target{clamp_window_side(width.value_or(current.width)),
                                   clamp_window_side(height.value_or(current.height))};
  support::out_line(
      fmt::format("调整窗口大小: 目标 {}x{} (当前 {}x{})", target.width, target.height, current.width, current.height));
  if (target == current) {
    support::out_line("窗口尺寸未变化，忽略设置");
    return;
  }
  if (auto sized = window.set_size(target); sized) {
    support::out_line(fmt::format("窗口尺寸已更新为: {}x{}", target.width, target.height));
  } else {
    support::err_line("设置窗口尺寸失败: " + sized.error());
  }
}

}  // namespace

// ---- addresses and size --------------------------------------------------

std::string tray_window_url(const std::string& intermediate_url, const std::optional<std::string>& selected_options,
                            const std::optional<std::string>& has_choose_deal_model,
                            const std::optional<std::string>& has_choose_content_model,
                            const std::optional<std::string>& watch_mode,
                            const std::optional<std::string>& display_options) {
  if (!selected_options) return {};
  std::string url = intermediate_url + "/?selectedOptions=" + *selected_options;
  if (has_choose_deal_model) url += "&hasChooseDealModel=" + *has_choose_deal_model;
  if (has_choose_content_model) url += "&hasChooseContentModel=" + *has_choose_content_model;
  if (watch_mode) url += "&watchMode=" + *watch_mode;
  if (display_options) url += "&displayOptions=" + *display_options;
  return url;
}

kerno::Result<support::Url> tray_loaded_address(const std::string& tray_url, const std::string& version) {
  auto first = support::Url::parse(tray_url);
  if (!first) return kerno::fail(first.error());
  return support::Url::parse(first->href() + "&version=" + version);
}

std::uint64_t tray_window_height(const std::string& url) {
  auto parsed = support::Url::parse(url);
  if (!parsed || !parsed->query()) return 150;
  const std::string& query = *parsed->query();
  std::uint64_t n = 0;
  if (auto raw = raw_value(query, "selectedOptions")) {
    if (auto decoded = support::percent_decode(*raw)) {
      if (auto value = support::parse_json(*decoded); value && value->is_array()) n = value->size();
    }
  }
  const bool deal = raw_value(query, "hasChooseDealModel") == "true";
  const bool content = raw_value(query, "hasChooseContentModel") == "true";
  const std::uint64_t a = n <= 2 ? (deal ? 120 : 70) : (deal ? 50 : 0);
  const std::uint64_t b = content ? 50 : 0;
  return 80 + 30 * n + a + b;
}

std::uint32_t clamp_window_side(double physical) {
  if (!(physical >= 1)) return 1;  // also NaN
  if (physical >= kMaxWindowSide) return kMaxWindowSide;
  return static_cast<std::uint32_t>(physical);  // truncated toward zero
}

// ---- the window ----------------------------------------------------------

kerno::Status position_tray_window(const kerno::App& app, const kerno::Window& window, double height) {
  auto main = app.window("main");
  if (!main) return kerno::ok();
  std::optional<kerno::Monitor> monitor;
  if (auto m = main->current_monitor(); m && *m) monitor = **m;
  if (!monitor) {
    if (auto p = main->primary_monitor(); p && *p) monitor = **p;
  }
  if (!monitor) return kerno::ok();

  const std::int64_t mx = monitor->position.x, my = monitor->position.y;
  const std::int64_t mw = monitor->size.width, mh = monitor->size.height;
  std::int32_t x = 0, y = 0;
  // The size it is being given: a size just set is applied by the window
  // system later, and read back before that it is still the old one.
  if (auto inner = window.target_inner_size()) {
    x = wrap(mx + mw - inner->width - 20);
    y = wrap(my + mh - inner->height - 75);
  } else {
    x = wrap(mx + mw - 360);
    y = wrap(my + mh - clamp_u32(height) - 75);
  }
  // Printed once the move was taken, so that the line says what was done.
  if (auto moved = window.set_position(kerno::PhysicalPosition{x, y}); !moved) {
    return kerno::fail("Failed to set window position: " + moved.error());
  }
  support::out_line(fmt::format("托盘窗口定位 - 监视器位置: ({}, {}), 屏幕尺寸: {}x{}, 窗口位置: ({}, {})",
                                monitor->position.x, monitor->position.y, monitor->size.width, monitor->size.height, x,
                                y));
  return kerno::ok();
}

kerno::Status close_tary_window(const kerno::App& app) {
  support::out_line("close_tary_window");
  auto window = app.window(kTrayWindowLabel);
  if (!window) return kerno::fail(kTrayWindowNotFound, support::ErrorCode::not_found);
  return window->destroy();
}

void update_tray_window(const kerno::App& app, const TrayActionInputs& in, std::uint64_t number) {
  auto context = tray_context_of(app);
  const std::string intermediate = context ? context->intermediate_url : std::string();
  const std::string version = context ? context->package_version : std::string();
  const std::string tray_url = tray_window_url(intermediate, in.selected_options, in.has_choose_deal_model,
                                               in.has_choose_content_model, in.watch_mode, in.display_options);
  support::out_line("external_url: " + tray_url);
  const std::string_view action(in.action_url);
  if (!action.starts_with("myapp://action") && !action.starts_with("https://myapp.action")) return;

  if (in.switch_value != "true") {
    app.runtime().sleep_for(500ms);
    if (context && number != 0 && context->latest_action.load() != number) {
      support::out_line("托盘窗口关闭已被后续请求取代");
      return;
    }
    if (auto closed = close_tary_window(app); closed) {
      support::out_line("托盘窗口已关闭");
    } else {
      support::err_line("Failed to close tray window: " + closed.error());
    }
    return;
  }

  if (auto parsed = support::Url::parse(tray_url); !parsed) {
    support::out_line("Invalid URL: " + parsed.error());
    send_record(app, 1, kCreateErrorCode, "任务栏托盘窗口URL解析失败, os=win, url=" + tray_url);
    return;
  }
  if (auto done = create_or_refresh(app, tray_url, version); !done) {
    support::err_line("Failed to create new window: " + done.error());
    send_record(app, 1, kCreateErrorCode, "任务栏托盘窗口创建失败, os=win, error=" + done.error());
    return;
  }
  send_record(app, 3, kCreateSuccessCode,
              "任务栏托盘窗口创建成功, os=win, mode=" + (in.watch_mode ? *in.watch_mode : std::string("unknown")));
}

void update_tray_window_task(const kerno::App& app, const TrayActionInputs& inputs, std::uint64_t number) {
  app.runtime().sleep_for(1ms);
  update_tray_window(app, inputs, number);
}

void spawn_update_tray_window_task(const kerno::App& app, TrayActionInputs inputs) {
  std::uint64_t number = 0;
  if (auto context = tray_context_of(app)) number = context->latest_action.fetch_add(1) + 1;
  app.spawn("update_tray_window_task",
            [app, inputs = std::move(inputs), number] { update_tray_window_task(app, inputs, number); });
}

void toggle_tray_window(const kerno::App& app, support::Locked<bool>& tray_visible) {
  // The lock below is held while window calls wait for the main thread: taken
  // there, the loop could never answer them.
  assert(!app.on_main_thread() && "toggle_tray_window must run in a task");
  if (app.on_main_thread()) {
    support::err_line("toggle_tray_window called on the main thread; running it as a task");
    spawn_toggle_tray_window_task(app);
    return;
  }
  // Held for the whole toggle, window operations included, and taken before
  // the window is looked at, so that two presses toggle one after the other.
  auto flag = tray_visible.lock_anyway();
  const bool main_open = app.window("main").has_value();
  auto tray = app.window(kTrayWindowLabel);
  bool visible = false;
  if (tray) {
    auto v = tray->is_visible();
    visible = v && *v;
  }
  support::out_line(fmt::format("Current state - Main window open: {}, Tray visible: {}, New-window visible: {}",
                                main_open, *flag, visible));
  if (!tray) {
    support::out_line("new-window not found");
    return;
  }
  if (visible) {
    if (auto hidden = tray->hide(); hidden) {
      support::out_line("new-window hidden");
    } else {
      support::err_line("Failed to hide new-window: " + hidden.error());
    }
    return;
  }
  if (auto placed = position_tray_window(app, *tray, 85); !placed) {
    support::err_line("Failed to position window: " + placed.error());
  }
  if (auto shown = tray->show(); shown) {
    support::out_line("new-window shown");
    (void)tray->set_focus();
  } else {
    support::err_line("Failed to show new-window: " + shown.error());
  }
}

void toggle_tray_window_task(const kerno::App& app) {
  auto context = tray_context_of(app);
  if (context && context->tray_visible) toggle_tray_window(app, *context->tray_visible);
}

void spawn_toggle_tray_window_task(const kerno::App& app) {
  app.spawn("toggle_tray_window_task", [app] { toggle_tray_window_task(app); });
}

// ---- hooks ---------------------------------------------------------------

void on_tray_window_focus(support::Locked<TrayFocusState>& focus, const support::Clock& clock,
                          const kerno::WindowEvent& event) {
  if (event.kind != kerno::WindowEvent::Kind::Focused) return;
  auto held = focus.lock();
  if (!held) return;
  const std::uint64_t now = unix_ms(clock);
  (*held)->focused = event.focused;
  (*held)->focused_at_ms = event.focused ? now : 0;
  support::out_line(fmt::format("托盘窗口焦点状态更新: {}, 时间戳: {}", event.focused, now));
}

bool handle_tray_navigation(const kerno::App& app, const SharedFocusState& focus,
                            const kerno::NavigationRequest& request) {
  const std::string& text = request.target;
  if (!std::string_view(text).starts_with("myapp://")) return true;
  support::out_line("拦截协议: " + text);
  // Only for a request that a trusted document of the window made itself
  // (a frame of another host inside the page speaks for that host).
  if (!request.from_trusted_document) {
    support::err_line(
        fmt::format("托盘窗口请求已忽略（发起请求的页面不受信任，当前页面: {}）: {}", request.current, text));
    return false;
  }
  if (!std::string_view(text).starts_with("myapp://main")) {
    handle_tray_protocol_url(text, app);
    return false;
  }
  bool activate = false;
  {
    if (!focus) return false;
    auto held = focus->lock();
    if (!held) return false;
    if (!(*held)->focused) {
      support::out_line("托盘窗口未获得焦点，跳过激活主窗口");
      return false;
    }
    const std::uint64_t now = unix_ms(app.runtime().clock());
    const std::uint64_t at = (*held)->focused_at_ms;
    const std::uint64_t elapsed = now > at ? now - at : 0;
    if (elapsed < 300) {
      support::out_line(fmt::format("托盘窗口刚刚获得焦点（{}ms前），可能是用户点击导致的，跳过激活主窗口", elapsed));
    } else {
      support::out_line(fmt::format("托盘窗口已获得焦点一段时间（{}ms前），执行激活主窗口", elapsed));
      activate = true;
    }
  }
  if (activate) {
    after_hook(app, [app] {
      if (auto done = activate_main_window(app); !done) {
        support::err_line("activate_main_window failed: " + done.error());
      }
    });
  }
  return false;
}

void handle_tray_protocol_url(const std::string& url, const kerno::App& app) {
  const std::string_view text(url);
  const std::string query = query_of(text).value_or(std::string());
  if (text.starts_with("myapp://closeTrayWindow")) {
    support::out_line("关闭托盘窗口请求: " + url);
    after_hook(app, [app] {
      if (auto window = app.window(kTrayWindowLabel)) {
        if (auto closed = window->destroy(); !closed) support::err_line("关闭托盘窗口失败: " + closed.error());
      }
    });
  } else if (text.starts_with("myapp://setAlwaysOnTop")) {
    support::out_line("设置托盘窗口置顶请求: " + url);
    auto window = app.window(kTrayWindowLabel);
    auto enable = query_of(text) ? raw_value(query, "enable") : std::nullopt;
    if (!window || !enable) return;
    if (auto set = window->set_always_on_top(*enable == "true"); !set) {
      support::err_line("设置窗口置顶失败: " + set.error());
    }
  } else if (text.starts_with("myapp://startDragging")) {
    support::out_line("开始拖动托盘窗口请求: " + url);
    if (auto window = app.window(kTrayWindowLabel)) {
      if (auto dragged = window->start_dragging(); !dragged) support::err_line("开始拖动窗口失败: " + dragged.error());
    }
  } else if (text.starts_with("myapp://setWindowHeight") || text.starts_with("myapp://setWindowWidth") ||
             text.starts_with("myapp://setWindowSize")) {
    support::out_line("调整托盘窗口大小请求: " + url);
    if (auto window = app.window(kTrayWindowLabel)) resize_tray_window(*window, query);
  }
}

std::optional<std::uint32_t> read_u32_decimal(const std::string& text) {
  std::string_view digits(text);
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

}  // namespace marovia::window_manager::managers
