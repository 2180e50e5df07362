// Opening the card (from a wallpaper address or by command), closing it, and
// the relay window's interval-data addresses turned into `interval_msg`.
#include <algorithm>
#include <deque>
#include <exception>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "config/config.hpp"
#include "kerno/log.hpp"
#include "support/console.hpp"
#include "support/url.hpp"
#include "window_manager/main_window.hpp"
#include "window_manager/managers/win_wallpaper.hpp"
#include "window_manager/utils/position.hpp"
#include "zmr_report/zmr_report.hpp"

namespace marovia::window_manager::managers {

namespace {

using std::chrono::milliseconds;

std::shared_ptr<WallpaperContext> context_of(const kerno::App& app) { return app.state<WallpaperContext>(); }

std::string monitor_text(const kerno::Monitor& m) {
  return fmt::format("位置=({}, {}), 尺寸={}x{}", m.position.x, m.position.y, m.size.width, m.size.height);
}

void print_monitor(const char* prefix, const kerno::Window& window) {
  if (auto m = window.current_monitor(); m && *m) support::out_line(prefix + monitor_text(**m));
}

// An interval-data address of `size` bytes over the bound: logged, true.
bool refused_for_length(std::size_t size) {
  if (size <= kIntervalAddressLimit) return false;
  kerno::log::warn(kWallpaperLogTarget, fmt::format("interval-window 的地址过长（{} 字节，上限 {} 字节），已拒绝", size,
                                                    kIntervalAddressLimit));
  return true;
}

kerno::Status build_interval_window(const kerno::App& app, const std::string& address) {
  auto parsed = support::Url::parse(address);
  if (!parsed) return kerno::fail("Invalid interval URL: " + parsed.error());
  kerno::WindowOptions o;
  o.label = kIntervalLabel;
  o.url = kerno::WindowUrl::external(parsed->href());
  o.title = "Interval Request";
  o.inner_size = kerno::LogicalSize{1, 1};
  o.visible = false;
  // Never shown: nothing for the GPU compositor to draw.
  o.hardware_acceleration = false;
  // The interval page's myapp:// data goes on to the scheme handler, which
  // reads who asked for it, and is relayed at the top frame's answer. The
  // https form names no server, so nothing tells who asked: refused.
  // An address over the bound is refused here, by its length, before
  // WebKit loads it: it is never copied whole, asked of the scheme handler
  // or answered.
  o.longest_address = kIntervalAddressLimit;
  o.on_navigation = [](const kerno::NavigationRequest& request) {
    // Judged by the part before the data: an address of many megabytes is
    // never parsed whole on the main thread.
    auto target = interval_address_head(request.target);
    if (!target) return true;
    if (refused_for_length(std::max(request.target_size, request.target.size()))) return false;
    if (target->scheme() == "myapp") return true;
    support::err_line("interval-window 拒绝无法确认发起页面的间隔数据地址: " + request.target.substr(0, 200));
    return false;
  };
  o.trusts_origin = [origin = parsed->origin()](const std::string& asked) { return asked == origin; };
  o.on_scheme_request = [](const kerno::SchemeRequest& request) -> std::optional<kerno::SchemeResponse> {
    if (!is_interval_address(request.uri)) return std::nullopt;
    kerno::SchemeResponse answer;
    answer.status = request.from_trusted_document ? 200 : 403;
    return answer;
  };
  // Held weakly: the hook lives in the shell's own window table.
  o.on_top_frame_response = [weak = app.downgrade(), origin = parsed->origin(),
                             relay = make_interval_relay()](const kerno::NavigationRequest& request) {
    auto alive = weak.lock();
    if (!alive) return true;
    return handle_interval_navigation(*alive, origin, relay, request);
  };
  auto built = app.create_window(std::move(o));
  if (!built) return kerno::fail("Failed to create interval window: " + built.error());
  // A crashed relay comes back on the interval address, wherever it was.
  (void)built->set_own_address(parsed->href());
  return kerno::ok();
}

// The desktop wallpaper step; `then` gets its outcome in a task: the calling
// one, or, after a download, a new one (the wait for the image server holds
// no task worker).
void swap_desktop_wallpaper(const kerno::App& app, std::uint8_t mode, std::function<void(kerno::Status)> then) {
  if (mode == 2) {
    support::out_line("恢复系统默认壁纸");
    then(restore_desktop_wallpaper(app));
    return;
  }
  const auto settings = wallpaper_settings(app);
  const std::string& url = mode == 1 ? settings.paper2_url : settings.paper1_url;
  support::out_line("下载壁纸: " + url);
  auto dir = wallpaper_cache_dir();
  if (!dir) {
    then(kerno::fail(dir.error()));
    return;
  }
  auto target = *dir / (mode == 1 ? "paper2.png" : "paper1.png");
  auto save_and_set = [app, target = std::move(target)](kerno::Result<std::string> bytes) -> kerno::Status {
    if (!bytes) return kerno::fail(bytes.error());
    // Bytes that do not decode never replace the last good image nor reach the setting.
    if (auto decoded = app.desktop().check_image(*bytes); !decoded)
      return kerno::fail("获取字节失败: " + decoded.error());
    if (auto saved = save_wallpaper_file(target, *bytes); !saved) return saved;
    return set_desktop_wallpaper(app, target.string());
  };
  app.runtime().begin_outside_work();
  start_wallpaper_image_download(
      url, settings.limits,
      [app, save_and_set = std::move(save_and_set), then = std::move(then)](kerno::Result<std::string> bytes) {
        auto bytes_held = std::make_shared<kerno::Result<std::string>>(std::move(bytes));
        app.spawn("wallpaper_download_task",
                  [save_and_set, then, bytes_held] { then(save_and_set(std::move(*bytes_held))); });
        app.runtime().end_outside_work();
      });
}

kerno::json monitoring_record(int type, const char* code, const std::string& msg) {
  kerno::json record = kerno::json::object();
  record["type"] = type;
  record["code"] = code;
  record["msg"] = msg;
  return record;
}

}  // namespace

std::optional<std::string> wallpaper_query_value(std::string_view query, std::string_view key) {
  const std::string needle = std::string(key) + "=";
  auto at = query.find(needle);
  if (at == std::string_view::npos) return std::nullopt;
  auto rest = query.substr(at + needle.size());
  return std::string(rest.substr(0, rest.find('&')));
}

std::uint8_t wallpaper_mode_number(std::string_view text) {
  if (text == "1") return 1;
  if (text == "2") return 2;
  return 0;
}

kerno::Result<std::string> checked_interval_url(const std::string& url, const std::string& env_interval_url) {
  auto parsed = support::Url::parse(url);
  if (!parsed) return kerno::fail("Invalid interval URL: " + parsed.error());
  if (parsed->scheme() != "http" && parsed->scheme() != "https")
    return kerno::fail("Invalid interval URL: only http(s) pages open in the interval window");
  if (auto env = support::Url::parse(env_interval_url); env && env->origin() == parsed->origin()) return parsed->href();
  if (parsed->scheme() == "https" && config::find_remote_command_scope(kIntervalLabel, parsed->href()))
    return parsed->href();
  return kerno::fail("Invalid interval URL: " + parsed->origin() + " is not the portal's interval page");
}

namespace {

// Steps of the opening after the desktop wallpaper, in the calling task.
kerno::Status open_after_wallpaper(WallpaperManager& manager, const std::string& interval_url) {
  auto shell = manager.app();
  if (!shell) return kerno::fail("the application has ended");
  const kerno::App& app = *shell;
  if (auto old = app.window(kIntervalLabel)) {
    if (auto closed = old->close(); !closed)
      support::err_line("Failed to close existing interval window: " + closed.error());
    app.runtime().sleep_for(milliseconds(100));
  }

  const auto ctx = context_of(app);
  auto address = checked_interval_url(interval_url, ctx ? ctx->env_interval_url : std::string());
  if (!address) return kerno::fail(address.error());
  if (auto built = build_interval_window(app, *address); !built) return built;
  manager.interval_label = kIntervalLabel;

  ManagedWindowConfig hidden = manager.config();
  hidden.visible = false;
  auto card = manager.create_window(hidden);
  if (!card) return kerno::fail(card.error());

  auto main = app.window("main");
  if (!main) return kerno::fail("无法找到main窗口");
  print_monitor("Main窗口显示器信息: ", *main);

  if (const auto& point = manager.config().initial_position) {
    support::out_line(fmt::format("设置wallpaper窗口位置: ({}, {})", point->x, point->y));
    if (auto placed = place_at_design_position(*card, point->x, point->y, *main); !placed)
      return kerno::fail("Failed to set position: " + placed.error());
    print_monitor("Wallpaper窗口显示器信息: ", *card);
  }

  if (manager.minimize_main) {
    if (auto minimized = main->minimize(); !minimized)
      return kerno::fail("Failed to minimize main window: " + minimized.error());
  }
  if (auto recorded = set_window_minimized(app, true); !recorded)
    support::err_line("Failed to set window minimized state: " + recorded.error());

  if (auto embedded = embed_wallpaper_window(*card); !embedded)
    return kerno::fail("Failed to set always on bottom: " + embedded.error());
  if (auto shown = card->show(); !shown) return kerno::fail("Failed to show wallpaper window: " + shown.error());
  support::out_line("Wallpaper窗口已显示");
  return kerno::ok();
}

}  // namespace

void open_wallpaper_window(std::unique_ptr<WallpaperManager> manager, const std::string& interval_url,
                           WallpaperOpened done) {
  auto held = std::make_shared<std::unique_ptr<WallpaperManager>>(std::move(manager));
  auto finish = [held, done = std::move(done)](kerno::Status status) { done(std::move(*held), std::move(status)); };
  auto shell = (*held)->app();
  if (!shell) return finish(kerno::fail("the application has ended"));
  const kerno::App& app = *shell;
  support::out_line("打开壁纸");

  if ((*held)->window_exists()) {
    support::out_line("已存在");
    if (auto closed = close_wallpaper_windows(**held); !closed) return finish(closed);
  }

  swap_desktop_wallpaper(app, (*held)->mode, [held, interval_url, finish](kerno::Status swapped) {
    if (!swapped) return finish(swapped);
    finish(open_after_wallpaper(**held, interval_url));
  });
}

// ---- the router path ---------------------------------------------------------

void handle_wallpaper_url(const kerno::App& app, const std::string& url, const std::string& interval_url,
                          std::function<void()> ended) {
  auto end = [&ended] {
    if (ended) ended();
  };
  auto parsed = support::Url::parse(url);
  if (!parsed) {
    support::out_line("Invalid URL: " + parsed.error());
    return end();
  }
  support::err_line("打开壁纸");
  if (app.window(kWallpaperLabel)) {
    support::err_line("已存在");
    auto fresh = new_wallpaper_manager(app, 0);
    (void)close_wallpaper_windows(*fresh);
  }
  if (auto old = app.window(kIntervalLabel)) {
    (void)old->close();
    app.runtime().sleep_for(milliseconds(200));
  }

  const std::string query = parsed->query().value_or("");
  (void)wallpaper_query_value(query, "paperUrl");
  (void)wallpaper_query_value(query, "fileName");
  const auto mode_text = wallpaper_query_value(query, "mode");
  const auto close_type = wallpaper_query_value(query, "closeType");
  if (!mode_text) {
    support::err_line("壁纸 URL 缺少 mode 参数: " + url);
    return end();
  }

  // A poisoned registry counts as absent: nothing is created or registered.
  RegistryField* field = wallpaper_registry(app);
  if (field) (void)registry::create(app, *field);

  auto manager = new_wallpaper_manager(app, wallpaper_mode_number(*mode_text));
  if (close_type && *close_type == "1") manager->minimize_main = false;

  const std::string mode = *mode_text;
  open_wallpaper_window(
      std::move(manager), interval_url,
      [app, field, mode, ended = std::move(ended)](std::unique_ptr<WallpaperManager> manager, kerno::Status opened) {
        struct AtEnd {
          const std::function<void()>& run;
          ~AtEnd() {
            if (run) run();
          }
        } at_end{ended};
        kerno::App reporter = app;
        if (!opened) {
          support::err_line("Failed to open wallpaper with manager: " + opened.error());
          (void)zmr_report::zmr_custom_report(
              reporter, monitoring_record(1, "pc_wallpaper_native_create_error",
                                          "壁纸盯盘窗口创建失败, os=win, error=" + opened.error()));
          return;
        }
        (void)zmr_report::zmr_custom_report(reporter, monitoring_record(3, "pc_wallpaper_native_create_success",
                                                                        "壁纸盯盘窗口创建成功, os=win, mode=" + mode));

        const bool minimize_main = manager->minimize_main;
        if (field) {
          if (auto put = registry::put(app, *field, kWallpaperLabel, std::move(manager)); put && *put)
            support::out_line("壁纸窗口管理器已注册到全局注册表");
        }
        if (minimize_main) {
          if (auto main = app.window("main")) {
            (void)main->minimize();
            if (auto recorded = set_window_minimized(app, true); !recorded)
              support::err_line("Failed to set window minimized state: " + recorded.error());
          }
        }
      });
}

void spawn_handle_wallpaper_url(const kerno::App& app, const std::string& url, const std::string& interval_url) {
  app.spawn("handle_wallpaper_url", [app, url, interval_url] { handle_wallpaper_url(app, url, interval_url); });
}

// ---- the commands --------------------------------------------------------------

void open_wallpaper_with_manager(const kerno::App& app, const std::string& mode, const std::string& interval_url,
                                 std::function<void(kerno::Status)> done) {
  open_wallpaper_window(
      new_wallpaper_manager(app, wallpaper_mode_number(mode)), interval_url,
      [done = std::move(done)](std::unique_ptr<WallpaperManager>, kerno::Status opened) { done(std::move(opened)); });
}

kerno::Status close_wallpaper_with_manager(const kerno::App& app) {
  if (auto main = app.window("main")) (void)main->eval("window.clearWallpaperParams && window.clearWallpaperParams()");

  std::unique_ptr<WindowManager> removed;
  if (RegistryField* field = wallpaper_registry(app)) {
    if (auto taken = registry::remove(app, *field, kWallpaperLabel)) removed = std::move(*taken);
  }
  if (removed) {
    if (auto* wallpaper = manager_as<WallpaperManager>(*removed)) {
      auto closed = close_wallpaper_windows(*wallpaper);
      support::out_line("壁纸窗口管理器已从注册表中移除");
      return closed;
    }
    removed.reset();
  }
  auto fresh = new_wallpaper_manager(app, 0);
  return close_wallpaper_windows(*fresh);
}

// ---- the relay -------------------------------------------------------------------

std::optional<kerno::json> interval_payload(const std::string& url) {
  auto parsed = support::Url::parse(url);
  if (!parsed) return std::nullopt;
  const std::string text = parsed->href();
  if (!text.starts_with("myapp://intervalData") && !text.starts_with("https://myapp.intervaldata")) return std::nullopt;
  if (!parsed->query()) return kerno::json(nullptr);
  auto data = wallpaper_query_value(*parsed->query(), "data");
  if (!data) return kerno::json(nullptr);
  return kerno::json(*data);
}

// The serialised address begins with the serialisation of its part before the
// first "?" or "#" (the parser is in the same state there either way), and
// the two prefixes compared hold neither character, so that part decides. A
// part that ends in a space or control character would lose it to trimming
// when parsed alone: then the whole address is parsed.
std::optional<support::Url> interval_address_head(std::string_view url) {
  std::string_view head = url.substr(0, url.find_first_of("?#"));
  if (head.size() < url.size() && !head.empty() && static_cast<unsigned char>(head.back()) <= 0x20) head = url;
  auto parsed = support::Url::parse(std::string(head));
  if (!parsed) return std::nullopt;
  const std::string text = parsed->href();
  if (!text.starts_with("myapp://intervalData") && !text.starts_with("https://myapp.intervaldata")) return std::nullopt;
  return std::move(*parsed);
}

bool is_interval_address(std::string_view url) { return interval_address_head(url).has_value(); }

struct IntervalRelay {
  // A relay page that navigates faster than the card takes its messages
  // loses its oldest ones: each message carries the whole state.
  static constexpr std::size_t kPending = 4;
  std::mutex mutex;
  std::deque<std::string> pending;
  bool draining = false;
};

std::shared_ptr<IntervalRelay> make_interval_relay() { return std::make_shared<IntervalRelay>(); }

namespace {

void emit_interval_message(const kerno::App& app, const std::string& url) {
  auto payload = interval_payload(url);
  if (!payload) return;
  if (auto window = app.window(kIntervalLabel)) {
    if (auto sent = window->emit("interval_msg", *payload); !sent)
      support::err_line("Failed to emit interval message: " + sent.error());
  }
}

void drain_interval_relay(const kerno::App& app, const std::shared_ptr<IntervalRelay>& relay) {
  for (;;) {
    std::string url;
    {
      std::lock_guard<std::mutex> lock(relay->mutex);
      if (relay->pending.empty()) {
        relay->draining = false;
        return;
      }
      url = std::move(relay->pending.front());
      relay->pending.pop_front();
    }
    try {
      emit_interval_message(app, url);
    } catch (const std::exception& e) {
      support::err_line(std::string("壁纸导航回调发生 panic，已捕获: ") + e.what());
    }
  }
}

}  // namespace

bool handle_interval_navigation(const kerno::App& app, const std::string& opened_origin,
                                const std::shared_ptr<IntervalRelay>& relay, const kerno::NavigationRequest& request) {
  try {
    if (!is_interval_address(request.target)) return true;
    // Only the page the window was opened on may relay, and only what it
    // asked for itself: a frame of another host inside it speaks for that host.
    if (!request.from_trusted_document) {
      support::err_line(fmt::format("interval-window 的间隔数据不是间隔页面（{}）自己发出的，已拦截（当前页面: {}）",
                                    opened_origin, request.current));
      return false;
    }
    if (refused_for_length(request.target.size())) return false;
    bool start = false;
    {
      std::lock_guard<std::mutex> lock(relay->mutex);
      if (relay->pending.size() >= IntervalRelay::kPending) relay->pending.pop_front();
      relay->pending.push_back(request.target);
      start = !std::exchange(relay->draining, true);
    }
    if (start) app.spawn("interval_relay", [app, relay] { drain_interval_relay(app, relay); });
    return false;
  } catch (const std::exception& e) {
    support::err_line(std::string("壁纸导航回调发生 panic，已捕获: ") + e.what());
    return true;
  }
}

}  // namespace marovia::window_manager::managers
