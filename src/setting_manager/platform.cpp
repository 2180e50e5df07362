/*
 * Handles settings URLs and the launch-at-login switch. spawn_handle_setting_url queues a URL and
 * starts a single task that drains the queue in order through handle_setting_url. For each URL
 * that applies the query's hotkeys and its autoStart and keepRunning parameters, then broadcasts
 * the current flags as setting_updated. The flags and the menu retitling come from a
 * SettingsContext in the app's state. Without that context the shell's autostart still switches,
 * but flags and menu are skipped.
 */
#include "setting_manager/platform.hpp"

#include <deque>
#include <mutex>

#include <fmt/format.h>

#include "kerno/log.hpp"
#include "kerno/managed.hpp"
#include "shortcut_manager/shortcut_manager.hpp"
#include "support/console.hpp"
#include "support/url.hpp"

namespace marovia::setting_manager {

namespace {

void info(const std::string& m) { kerno::log::info(kLogTarget, m); }
void warn(const std::string& m) { kerno::log::warn(kLogTarget, m); }
void error(const std::string& m) { kerno::log::error(kLogTarget, m); }

std::shared_ptr<SettingsContext> context(const kerno::App& app) { return app.state<SettingsContext>(); }

// The settings addresses waiting for the one task that handles them.
struct SettingsQueue {
  std::mutex mutex;
  std::deque<std::string> urls;
  bool running = false;
};

std::shared_ptr<SettingsQueue> settings_queue(const kerno::App& app) {
  return kerno::managed_state<SettingsQueue>(app);
}

}  // namespace

// Returns false both when autostart is off and when its state cannot be read.
bool is_auto_start_enabled(const kerno::App& app) {
  auto on = app.desktop().autostart_enabled();
  if (!on) {
    error(fmt::format("检查自启动状态失败: {}", on.error()));
    return false;
  }
  info(fmt::format("自启动状态检查 - 插件: {}", *on));
  return *on;
}

void set_auto_start(const kerno::App& app, bool wanted) {
  const bool elevated = app.desktop().is_elevated();
  info(fmt::format("更新自启动状态为 {} ，当前是否有管理员权限: {}", wanted, elevated));
  // Missing elevation only warns the pages through admin_required; the switch is still attempted.
  if (!elevated) {
    warn("没有管理员权限，可能无法设置自启动！");
    if (auto sent = app.emit_all("admin_required", "设置自启动需要管理员权限"); !sent)
      error(fmt::format("发送权限提示事件失败: {}", sent.error()));
  }
  auto desktop = app.desktop();
  auto done = wanted ? desktop.enable_autostart() : desktop.disable_autostart();
  if (!done) {
    error(fmt::format("设置自启动失败: {}", done.error()));
    return;
  }
  info(fmt::format("已{}开机自启", wanted ? "启用" : "禁用"));
  // The flag follows only a successful shell switch, and it is logged only when set reports
  // success.
  if (auto ctx = context(app); ctx && ctx->auto_start) {
    if (ctx->auto_start->set(wanted)) info(fmt::format("已更新 AppState 中的自启动状态为: {}", wanted));
  }
}

void handle_auto_start_param(const kerno::App& app, const std::string& query) {
  info("handle_auto_start_param: " + query);
  auto value = shortcut_manager::query_value(query, "autoStart");
  if (!value) return;
  // Only the exact text "true" turns the setting on; "True" or "1" count as false.
  const bool wanted = *value == "true";
  info(fmt::format("设置自动启动: {}", wanted));
  set_auto_start(app, wanted);
}

void handle_keep_running_param(const kerno::App& app, const std::string& query) {
  auto value = shortcut_manager::query_value(query, "keepRunning");
  if (!value) return;
  const bool wanted = *value == "true";
  auto ctx = context(app);
  // The change is logged only when the context, the flag and set all succeed.
  if (!ctx || !ctx->keep_running || !ctx->keep_running->set(wanted)) return;
  info(fmt::format("设置关闭时保持运行: {}", wanted));
}

void emit_setting_updated(const kerno::App& app) {
  auto ctx = context(app);
  // A poisoned flag reads as off, as the close paths read it.
  const bool auto_start = ctx && ctx->auto_start ? ctx->auto_start->get_or(false) : false;
  const bool keep_running = ctx && ctx->keep_running ? ctx->keep_running->get_or(false) : false;
  kerno::json payload = {{"auto_start", auto_start}, {"keep_running", keep_running}};
  if (auto sent = app.emit_all("setting_updated", payload); !sent)
    error(fmt::format("Failed to emit setting_updated event: {}", sent.error()));
}

void handle_setting_url(const kerno::App& app, const std::string& url) {
  auto parsed = support::Url::parse(url);
  if (!parsed) {
    support::out_line(fmt::format("Invalid URL: {}", parsed.error()));
    return;
  }
  info("处理设置参数1" + url);
  // This is a plain prefix test on the raw URL. It pushes the current autostart state into the
  // main page's script, and the query below is still processed afterwards.
  if (url.starts_with("myapp://setting.get")) {
    info("处理 myapp://setting.get 请求");
    const bool on = is_auto_start_enabled(app);
    if (auto main = app.window("main")) {
      const std::string script =
          std::string("window.systemSettingsAPI && window.systemSettingsAPI.updateSetting('autoStart',") +
          (on ? "true" : "false") + ")";
      if (auto ran = main->eval(script); ran) {
        info(fmt::format("已调用主窗口 JS 方法更新自启动状态: {}", on));
      } else {
        error(fmt::format("调用主窗口 JS 方法失败: {}", ran.error()));
      }
    } else {
      warn("未找到主窗口，无法调用 JS 方法");
    }
  }
  if (auto query = parsed->query()) {
    const std::string& q = *query;
    if (auto st = shortcut_manager::apply_hotkey_config(app, q); !st) {
      error(fmt::format("注册快捷键失败: {}", st.error()));
    } else {
      info("快捷键注册完成");
    }
    // The key is checked before the handler runs, so the menu is retitled only when the query
    // names autoStart.
    const bool touches_autostart = shortcut_manager::query_value(q, "autoStart").has_value();
    handle_auto_start_param(app, q);
    // The menu shows the new state at once, not only when it next opens.
    if (touches_autostart) {
      // The menu reads the state back from the shell rather than using the wanted value, so a
      // failed switch shows the real state.
      if (auto ctx = context(app); ctx && ctx->retitle_menu) ctx->retitle_menu(app, is_auto_start_enabled(app));
    }
    handle_keep_running_param(app, q);
  }
  emit_setting_updated(app);
}

void spawn_handle_setting_url(const kerno::App& app, std::string url) {
  auto queue = settings_queue(app);
  {
    std::lock_guard<std::mutex> lock(queue->mutex);
    queue->urls.push_back(std::move(url));
    // With a task already draining, the URL is only appended and the caller returns at once.
    if (queue->running) return;
    queue->running = true;
  }
  app.spawn("handle_setting_url", [app, queue] {
    for (;;) {
      std::string next;
      {
        std::lock_guard<std::mutex> lock(queue->mutex);
        if (queue->urls.empty()) {
          queue->running = false;
          return;
        }
        next = std::move(queue->urls.front());
        queue->urls.pop_front();
      }
      try {
        handle_setting_url(app, next);
      } catch (...) {
        std::lock_guard<std::mutex> lock(queue->mutex);
        queue->running = false;
        throw;
      }
    }
  });
}

}  // namespace marovia::setting_manager
