#include "news_window/news_window.hpp"

#include <fmt/format.h>

#include "kerno/script_template.hpp"
#include "news_window/scripts/pc_title.js.hpp"
#include "news_window/scripts/pc_title_call.js.hpp"
#include "news_window/scripts/pc_title_immediate.js.hpp"
#include "news_window/scripts/pc_title_observe.js.hpp"
#include "news_window/scripts/pc_title_style.js.hpp"
#include "support/console.hpp"
#include "support/url.hpp"
#include "web_window/query.hpp"
#include "web_window/web_window.hpp"

namespace marovia::news_window {
namespace {

// Each title script runs in a function of its own after the shared functions.
std::string wrap(std::string_view body) {
  // Putting the shared functions and the body inside one immediately invoked function keeps their
  // declarations out of the page's global scope and apart from the other scripts' copies.
  return "(function () {\n" + std::string(scripts::pc_title) + std::string(body) + "})();\n";
}

// The line of the immediate script that leaves a page alone once its style is
// in; the unguarded form goes without it.
constexpr std::string_view kGuardLine = "      if (document.getElementById('hide-pc-title-style')) return;\n";

// An absent size logs as "无"; a present one uses fmt's default double format, so 400.0 prints as
// "400".
std::string describe(const std::optional<double>& value) { return value ? fmt::format("{}", *value) : "无"; }

// A news size counts when it is a number above 0.
std::optional<double> size_value(std::string_view query, std::string_view key) {
  auto value = web_window::query_number(query, key);
  // Zero or negative counts as absent, so width=-5 later falls back to the 400 default exactly
  // like a missing width.
  if (value && *value <= 0) return std::nullopt;
  return value;
}

}  // namespace

std::string immediate_title_script(bool guarded) {
  std::string body(scripts::pc_title_immediate);
  // The immediate script must contain kGuardLine verbatim; otherwise find yields npos and erase
  // throws std::out_of_range.
  if (!guarded) body.erase(body.find(kGuardLine), kGuardLine.size());
  return wrap(body);
}

std::string delayed_title_style_script() { return wrap(scripts::pc_title_style); }

std::string delayed_title_call_script() { return wrap(scripts::pc_title_call); }

std::string observe_title_script() { return wrap(scripts::pc_title_observe); }

void hide_pc_title_task(const kerno::Window& window) {
  auto& runtime = window.app().runtime();
  // The sleeps block this spawned task only, so the style script runs about 10 ms after the task
  // starts and the call script about 100 ms (10 + 90); both eval results are discarded.
  runtime.sleep_for(kerno::Millis(10));
  (void)window.eval(delayed_title_style_script());
  runtime.sleep_for(kerno::Millis(90));
  (void)window.eval(delayed_title_call_script());
}

void observe_pc_title_task(const kerno::Window& window) {
  // The observing script runs about 200 ms after this task starts; a failed eval is ignored.
  window.app().runtime().sleep_for(kerno::Millis(200));
  (void)window.eval(observe_title_script());
}

bool intercept_open_news_window(const std::string& address, const kerno::App& app) {
  // rfind from position 0 can only match at index 0, so this is a prefix test; the query is not
  // checked here.
  if (address.rfind("myapp://openWindowNews", 0) != 0) return false;
  support::out_line(fmt::format("拦截到 openNewsWindow 请求: {}", address));
  // app and address are copied into the task, and true is returned before the window exists, so
  // the caller can block the navigation at once.
  app.spawn("open_news_window", [app, address] { open_news_window(app, address); });
  return true;
}

void open_news_window(const kerno::App& app, const std::string& address) {
  auto url = support::Url::parse(address);
  if (!url) {
    support::err_line(fmt::format("解析 URL 失败: {}", url.error()));
    return;
  }
  // An address without a query returns silently, whereas parse failures and a missing url are
  // logged.
  if (!url->query()) return;
  const std::string& query = *url->query();
  auto page = web_window::query_param(query, "url");
  if (!page) {
    support::err_line("URL 解码失败或 url 参数缺失");
    return;
  }
  auto width = size_value(query, "width");
  auto height = size_value(query, "height");
  auto title = web_window::query_param(query, "title");
  support::out_line(fmt::format("准备打开新闻窗口: {}, width={}, height={}, title={}", *page, describe(width),
                                describe(height), title ? *title : "无"));

  // Defaults when the query omits them: an empty title and a 400×800 pixel size; the window is
  // centred on the main window and rebuilt on each request.
  auto o = web_window::new_web_window_options(kNewsLabel, *page);
  o.title = title.value_or("");
  o.user_agent = "qelt-app";
  o.size = web_window::PixelsSize{width.value_or(400.0), height.value_or(800.0)};
  o.placement = web_window::CenterMain{};
  o.recreate = true;
  o.resizable = false;
  o.maximizable = true;
  o.fixed_size = true;
  // Pages that answer slowly are still empty when the delayed scripts run:
  // the immediate script also runs in every document the window loads.
  o.init_scripts.push_back(immediate_title_script(true));

  // The result has two layers: an error, or an optional window that can still be empty, and each
  // case is logged separately below.
  auto opened = web_window::open_web_window(app, std::move(o));
  if (!opened) {
    support::err_line(fmt::format("打开新闻窗口失败: {}", opened.error()));
    return;
  }
  if (!*opened) {
    support::err_line("打开新闻窗口失败: 新闻窗口未创建");
    return;
  }
  kerno::Window window = **opened;
  // The initialization script only covers documents loaded later; this eval reaches the current
  // document, unguarded so it applies even when the style element already exists. A failure is
  // logged but the timed tasks still start.
  if (auto done = window.eval(immediate_title_script(false)); !done) {
    support::err_line(fmt::format("立即注入样式失败: {}", done.error()));
  }
  app.spawn("hide_pc_title_task", [window] { hide_pc_title_task(window); });
  app.spawn("observe_pc_title_task", [window] { observe_pc_title_task(window); });
  support::out_line(fmt::format("新闻窗口已打开: {}", *page));
}

}  // namespace marovia::news_window
