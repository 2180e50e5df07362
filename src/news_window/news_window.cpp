#include "news_window/news_window.hpp"

#include <fmt/format.h>

#include "support/console.hpp"
#include "support/url.hpp"
#include "web_window/query.hpp"
#include "web_window/web_window.hpp"

namespace marovia::news_window {
namespace {

constexpr const char* kHideFunction = R"JS(
  function hidePcTitle() {
    var titles = document.querySelectorAll('.pc_title, .pc_title2');
    for (var i = 0; i < titles.length; i++) {
      var s = titles[i].style;
      s.setProperty('display', 'none', 'important');
      s.setProperty('visibility', 'hidden', 'important');
      s.setProperty('opacity', '0', 'important');
      s.setProperty('height', '0', 'important');
      s.setProperty('width', '0', 'important');
      s.setProperty('overflow', 'hidden', 'important');
    }
  }
  function relevant(records) {
    for (var i = 0; i < records.length; i++) {
      var r = records[i];
      if (r.type === 'childList') return true;
      if (r.type === 'attributes' && (r.attributeName === 'class' || r.attributeName === 'style')) return true;
    }
    return false;
  }
  function makeStyle() {
    var style = document.createElement('style');
    style.id = 'hide-pc-title-style';
    style.textContent = '.pc_title, .pc_title2 { display: none !important; visibility: hidden !important; opacity: 0 !important; height: 0 !important; width: 0 !important; overflow: hidden !important; }';
    return style;
  }
)JS";

std::string wrap(const std::string& body) { return "(function () {\n" + std::string(kHideFunction) + body + "})();\n"; }

std::string describe(const std::optional<double>& value) { return value ? fmt::format("{}", *value) : "无"; }

// A news size counts when it is a number above 0.
std::optional<double> size_value(std::string_view query, std::string_view key) {
  auto value = web_window::query_number(query, key);
  if (value && *value <= 0) return std::nullopt;
  return value;
}

}  // namespace

std::string immediate_title_script(bool guarded) {
  return wrap(std::string(R"JS(
  requestAnimationFrame(function () {
    try {
)JS") + (guarded ? "      if (document.getElementById('hide-pc-title-style')) return;\n" : "") +
              R"JS(
      var style = makeStyle();
      if (document.head) {
        document.head.insertBefore(style, document.head.firstChild);
      } else {
        document.addEventListener('DOMContentLoaded', function () {
          if (!document.getElementById('hide-pc-title-style') && document.head) {
            document.head.insertBefore(style, document.head.firstChild);
          }
        }, { once: true });
      }
      hidePcTitle();
      var observer = new MutationObserver(function (records) {
        if (relevant(records)) hidePcTitle();
      });
      var options = { childList: true, subtree: true, attributes: true, attributeFilter: ['class'] };
      if (document.body) {
        observer.observe(document.body, options);
      } else {
        document.addEventListener('DOMContentLoaded', function () {
          hidePcTitle();
          if (document.body) observer.observe(document.body, options);
        }, { once: true });
      }
    } catch (e) {}
  });
)JS");
}

std::string delayed_title_style_script() {
  return wrap(R"JS(
  try {
    if (!document.getElementById('hide-pc-title-style')) {
      var style = makeStyle();
      if (document.head) document.head.insertBefore(style, document.head.firstChild);
    }
    hidePcTitle();
  } catch (e) {}
)JS");
}

std::string delayed_title_call_script() {
  return wrap(R"JS(
  try {
    hidePcTitle();
  } catch (e) {}
)JS");
}

std::string observe_title_script() {
  return wrap(R"JS(
  try {
    hidePcTitle();
    if (document.body) {
      new MutationObserver(function (records) {
        if (relevant(records)) hidePcTitle();
      }).observe(document.body, { childList: true, subtree: true, attributes: true, attributeFilter: ['class', 'style'] });
    }
    window.addEventListener('load', hidePcTitle, { once: true });
  } catch (e) {}
)JS");
}

void hide_pc_title_task(const kerno::Window& window) {
  auto& runtime = window.app().runtime();
  runtime.sleep_for(kerno::Millis(10));
  (void)window.eval(delayed_title_style_script());
  runtime.sleep_for(kerno::Millis(90));
  (void)window.eval(delayed_title_call_script());
}

void observe_pc_title_task(const kerno::Window& window) {
  window.app().runtime().sleep_for(kerno::Millis(200));
  (void)window.eval(observe_title_script());
}

bool intercept_open_news_window(const std::string& address, const kerno::App& app) {
  if (address.rfind("myapp://openWindowNews", 0) != 0) return false;
  support::out_line(fmt::format("拦截到 openNewsWindow 请求: {}", address));
  app.spawn("open_news_window", [app, address] { open_news_window(app, address); });
  return true;
}

void open_news_window(const kerno::App& app, const std::string& address) {
  auto url = support::Url::parse(address);
  if (!url) {
    support::err_line(fmt::format("解析 URL 失败: {}", url.error()));
    return;
  }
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
  if (auto done = window.eval(immediate_title_script(false)); !done) {
    support::err_line(fmt::format("立即注入样式失败: {}", done.error()));
  }
  app.spawn("hide_pc_title_task", [window] { hide_pc_title_task(window); });
  app.spawn("observe_pc_title_task", [window] { observe_pc_title_task(window); });
  support::out_line(fmt::format("新闻窗口已打开: {}", *page));
}

}  // namespace marovia::news_window
