#include "web_window/web_window.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>

#include <fmt/format.h>

#include "support/console.hpp"
#include "support/url.hpp"
#include "web_window/page_scripts.hpp"
#include "web_window/window_state.hpp"
#include "window_manager/child_windows.hpp"
#include "window_manager/numbers.hpp"
#include "window_manager/window_size.hpp"

namespace marovia::web_window {
namespace {

using window_manager::sane_scale;
using window_manager::saturate;

constexpr int kClosePolls = 10;
constexpr kerno::Millis kClosePoll{50};
constexpr kerno::Millis kAfterClose{100};

std::int32_t coordinate(double value) { return saturate<std::int32_t>(std::trunc(value)); }

std::optional<ReferenceMonitor> to_reference(const kerno::Monitor& m) {
  const double s = sane_scale(m.scale_factor);
  return ReferenceMonitor{m.size.width / s, m.size.height / s, m.position.x, m.position.y, s};
}

// The outer size `main` is being given: its frame around the inner size it
// was last asked for. Read back at once, a size just set is still the old one
// (the window system applies it late), and so is a position just set.
kerno::Result<kerno::PhysicalSize> settled_outer_size(const kerno::Window& main) {
  auto outer = main.outer_size();
  auto inner = main.inner_size();
  auto target = main.target_inner_size();
  if (!outer || !inner || !target) return outer;
  const std::int64_t w = std::int64_t{outer->width} - inner->width + target->width;
  const std::int64_t h = std::int64_t{outer->height} - inner->height + target->height;
  return kerno::PhysicalSize{static_cast<std::uint32_t>(std::max<std::int64_t>(0, w)),
                             static_cast<std::uint32_t>(std::max<std::int64_t>(0, h))};
}

bool place_by_rule(const kerno::App& app, const kerno::Window& window, const WebWindowOptions& o, double w, double h) {
  if (std::holds_alternative<CenterMonitor>(o.placement)) {
    auto m = reference_monitor(app);
    if (!m) return false;
    const double s = m->scale_factor;
    const double x = m->x + std::trunc((m->width * s - w * s) / 2);
    const double y = m->y + std::trunc((m->height * s - h * s) / 2);
    return window.set_position(kerno::PhysicalPosition{coordinate(x), coordinate(y)}).has_value();
  }
  auto main = app.window("main");
  if (!main) return false;
  if (std::holds_alternative<CenterMain>(o.placement)) {
    if (main->is_minimized().value_or(false)) return false;
    auto pos = main->target_outer_position();
    auto size = settled_outer_size(*main);
    auto scale = main->scale_factor();
    if (!pos || !size || !scale) return false;
    const double x = pos->x + (size->width - w * *scale) / 2;
    const double y = pos->y + (size->height - h * *scale) / 2;
    return window.set_position(kerno::PhysicalPosition{coordinate(x), coordinate(y)}).has_value();
  }
  const double offset = std::get<MainLeft>(o.placement).offset;
  auto pos = main->target_outer_position();
  auto scale = main->scale_factor();
  if (!pos || !scale) return false;
  return window
      .set_position(kerno::PhysicalPosition{coordinate(pos->x + offset * *scale), coordinate(pos->y + offset * *scale)})
      .has_value();
}

}  // namespace

std::string adapter_script_url(const kerno::App& app) {
  auto env = app.state<ChildWindowEnv>();
  return env ? env->adapter_script_url : std::string();
}

std::optional<ReferenceMonitor> reference_monitor(const kerno::App& app) {
  if (auto main = app.window("main")) {
    if (auto current = main->current_monitor(); current && *current) return to_reference(**current);
  }
  auto all = app.windows();
  if (!all.empty()) {
    if (auto primary = all.front().primary_monitor(); primary && *primary) return to_reference(**primary);
  }
  return std::nullopt;
}

kerno::LogicalSize compute_web_window_size(const kerno::App& app, const WebWindowOptions& o) {
  if (auto* px = std::get_if<PixelsSize>(&o.size)) {
    return window_manager::fit_size_to_main_monitor(app, px->width, px->height);
  }
  if (auto* share = std::get_if<ScreenRatioSize>(&o.size)) {
    auto m = reference_monitor(app);
    const double W = m ? m->width : 1440, H = m ? m->height : 900;
    double w = share->width_share * W, h = share->height_share * H;
    if (o.min_size) {
      w = std::max(w, o.min_size->width);
      h = std::max(h, o.min_size->height);
    }
    // The monitor's limit wins over the minimum.
    return {std::min(w, 0.95 * W), std::min(h, 0.9 * H)};
  }
  const double r = std::get<AspectRatioSize>(o.size).ratio;
  double h = 700;
  if (auto main = app.window("main")) {
    auto inner = main->target_inner_size();
    auto scale = main->scale_factor();
    if (inner && scale) h = inner->height / sane_scale(*scale);
  }
  if (o.remember_state) {
    const double min_h = o.min_size ? o.min_size->height : 0;
    if (auto saved = load_window_state(o.label); saved && saved->height >= min_h) h = saved->height;
  }
  return {r * h, h};
}

void place_web_window(const kerno::App& app, const kerno::Window& window, const WebWindowOptions& o, double w,
                      double h) {
  if (o.remember_state) {
    if (auto saved = load_window_state(o.label); saved && restore_window_state(window, *saved)) return;
  }
  if (!place_by_rule(app, window, o, w, h)) (void)window.center();
}

void lock_aspect_ratio(const kerno::Window& window, double ratio) {
  if (auto locked = window.set_aspect_ratio(ratio); !locked) {
    support::err_line("SetWindowLongPtrW failed");
    return;
  }
  support::out_line(fmt::format("设置窗口等比缩放 Hook 成功: {:.4f}", ratio));
}

kerno::Result<std::optional<kerno::Window>> open_web_window(const kerno::App& app, WebWindowOptions o) {
  const std::string label = o.label;
  if (auto existing = app.window(label)) {
    if (!o.recreate) {
      support::out_line(fmt::format("[{}] 窗口已存在，仅聚焦", label));
      (void)existing->unminimize();
      (void)existing->show();
      (void)existing->set_focus();
      return std::optional<kerno::Window>();
    }
    support::out_line(fmt::format("[{}] 关闭已存在的窗口后重建", label));
    if (existing->close()) {
      for (int i = 0; i < kClosePolls; ++i) {
        app.runtime().sleep_for(kClosePoll);
        if (!app.window(label)) break;
      }
      app.runtime().sleep_for(kAfterClose);
    }
  }

  if (auto usable = check_child_url(o.url); !usable) return kerno::fail(usable.error());
  const std::string home_host = support::Url::parse(o.url)->hostname();

  const kerno::LogicalSize size = compute_web_window_size(app, o);
  const double w = size.width, h = size.height;

  kerno::WindowOptions builder;
  builder.label = label;
  builder.url = kerno::WindowUrl::external(o.url);
  builder.title = o.title;
  builder.inner_size = size;
  builder.resizable = o.resizable;
  builder.maximizable = o.maximizable;
  builder.visible = false;
  builder.user_agent = o.user_agent;
  if (o.subpage_overlay) {
    o.init_scripts.push_back(subpage_overlay_script());
    // A followed link or a submitted form is decided before anything is
    // sent: another host is opened as the overlay's GET, so a form's body
    // never reaches that host and a host that does not answer still gets
    // its frame (which shows the failure). Other navigations are decided at
    // the top frame's answer, since their decision cannot tell the overlay's
    // own frames (and any other frame) from the top frame. The window's
    // first document always loads, wherever it was redirected.
    builder.on_navigation = [home_host, weak = app.downgrade(), label](const kerno::NavigationRequest& request) {
      if (request.current.empty() || request.cause == kerno::NavigationCause::Other) return true;
      return open_in_subpage_overlay(request.target, home_host, weak, label);
    };
  }
  // Every document of the window is a web page, the first one included
  // (wherever it was redirected): the shell's own pages (kerno://) or any
  // other local scheme would hand a remote page's window their commands.
  // myapp:// addresses keep their own rules. At the top frame's answer, so
  // that frames inside the page are not judged as the window.
  builder.on_top_frame_response = [home_host, weak = app.downgrade(), label,
                                   overlay = o.subpage_overlay](const kerno::NavigationRequest& request) {
    auto target = support::Url::parse(request.target);
    const std::string scheme = target ? target->scheme() : std::string();
    if (scheme != "http" && scheme != "https" && scheme != "myapp") {
      support::err_line(fmt::format("[web_window] [{}] 拒绝打开非网页地址: {}", label, request.target));
      return false;
    }
    if (!overlay || request.current.empty()) return true;
    return open_in_subpage_overlay(request.target, home_host, weak, label);
  };
  if (!o.init_scripts.empty()) {
    std::string joined;
    for (std::size_t i = 0; i < o.init_scripts.size(); ++i) {
      if (i) joined += "\n";
      joined += o.init_scripts[i];
    }
    builder.initialization_scripts.push_back(std::move(joined));
  }

  auto built = app.create_window(std::move(builder));
  if (!built) return kerno::fail(fmt::format("创建窗口失败 [{}]: {}", label, built.error()));
  kerno::Window window = *built;
  support::out_line(fmt::format("[{}] 窗口创建成功: {}x{}, url={}", label, w, h, o.url));

  if (o.fixed_size) {
    (void)window.set_min_size(kerno::Size(kerno::LogicalSize{w, h}));
    (void)window.set_max_size(kerno::Size(kerno::LogicalSize{w, h}));
  } else if (o.min_size) {
    kerno::LogicalSize min = *o.min_size;
    // A monitor-share window may be capped below its minimum; the minimum
    // must not widen it again.
    if (std::holds_alternative<ScreenRatioSize>(o.size)) min = {std::min(min.width, w), std::min(min.height, h)};
    (void)window.set_min_size(kerno::Size(min));
  }
  if (o.aspect_lock) lock_aspect_ratio(window, *o.aspect_lock);
  place_web_window(app, window, o, w, h);
  if (o.resizable) (void)window.set_size(kerno::Size(kerno::LogicalSize{w, h}));
  if (o.child_of_main) window_manager::register_child_window(app, label);
  if (o.remember_state) {
    auto last_save = std::make_shared<LastSave>();
    window.on_window_event([last_save](kerno::Window& win, const kerno::WindowEvent& event) {
      on_web_window_event(event, win, last_save, win.app().runtime().clock());
    });
  }
  (void)window.show();
  (void)window.set_focus();
  return std::optional<kerno::Window>(window);
}

void handle_open_web_window_url(const kerno::App& app, const std::string& address) {
  auto url = support::Url::parse(address);
  if (!url) {
    support::err_line("[web_window] 解析协议 URL 失败");
    return;
  }
  if (!url->query()) {
    support::err_line("[web_window] 缺少 query 参数");
    return;
  }
  auto parsed = read_web_window_query(*url->query(), adapter_script_url(app));
  if (parsed.refused_name) return;
  if (!parsed.options) {
    support::err_line("[web_window] url 参数缺失或解码失败");
    return;
  }
  if (auto opened = open_web_window(app, std::move(*parsed.options)); !opened) {
    support::err_line(fmt::format("[web_window] 打开窗口失败: {}", opened.error()));
  }
}

bool intercept_open_web_window(const std::string& address, const kerno::App& app) {
  if (address.rfind("myapp://openWebWindow", 0) != 0) return false;
  support::out_line(fmt::format("[web_window] 拦截到 openWebWindow 请求: {}", address));
  app.spawn("handle_open_web_window_url", [app, address] { handle_open_web_window_url(app, address); });
  return true;
}

}  // namespace marovia::web_window
