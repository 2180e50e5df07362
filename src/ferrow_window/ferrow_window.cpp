#include "ferrow_window/ferrow_window.hpp"

#include <fmt/format.h>

#include "support/console.hpp"
#include "support/url.hpp"
#include "web_window/page_scripts.hpp"
#include "web_window/query.hpp"
#include "web_window/web_window.hpp"

namespace marovia::ferrow_window {

web_window::WebWindowOptions ferrow_window_options(const std::string& url, std::optional<double> ratio,
                                                   const std::optional<std::string>& title,
                                                   const std::string& adapter_script_url) {
  // Only a ratio strictly between 0.1 and 10 is kept, otherwise kDefaultRatio is used: a ratio of
  // 20 gives 0.462, and a minimum size of about 221.76 by 480.
  const double r = (ratio && *ratio > 0.1 && *ratio < 10) ? *ratio : kDefaultRatio;
  auto o = web_window::new_web_window_options(kFerrowLabel, url);
  o.size = web_window::AspectRatioSize{r};
  o.placement = web_window::MainLeft{12.0};
  o.aspect_lock = r;
  o.min_size = kerno::LogicalSize{r * 480, 480};
  o.recreate = false;
  o.remember_state = true;
  o.child_of_main = true;
  o.resizable = true;
  o.maximizable = false;
  o.fixed_size = false;
  o.subpage_overlay = true;
  // With no title in the query, the bar shows "Ferrona".
  o.init_scripts.push_back(web_window::standard_nav_bar_script(title.value_or("Ferrona"), url));
  // The loader script is added only when the builder returns one.
  if (auto loader = web_window::build_adapter_loader_script("ferrow", adapter_script_url)) {
    o.init_scripts.push_back(*loader);
  }
  return o;
}

bool intercept_open_ferrow_window(const std::string& address, const kerno::App& app) {
  // Matches only at position 0, so this is a prefix test; any other address is left to other
  // handlers.
  if (address.rfind("myapp://openFerrowWindow", 0) != 0) return false;
  support::out_line(fmt::format("拦截到 openFerrowWindow 请求: {}", address));
  // The lambda holds its own copies of app and address, so the task outlives the caller's
  // arguments.
  app.spawn("open_ferrow_window", [app, address] { open_ferrow_window(app, address); });
  return true;
}

void open_ferrow_window(const kerno::App& app, const std::string& address) {
  auto url = support::Url::parse(address);
  if (!url) {
    support::err_line("[Ferrona] 解析协议 URL 失败");
    return;
  }
  if (!url->query()) {
    support::err_line("[Ferrona] 缺少 query 参数");
    return;
  }
  const std::string& query = *url->query();
  auto page = web_window::query_param(query, "url");
  if (!page) {
    support::err_line("[Ferrona] url 参数缺失或解码失败");
    return;
  }
  // An absent or out-of-range ratio, or a missing title, still opens the window with the defaults.
  auto options = ferrow_window_options(*page, web_window::query_number(query, "ratio"),
                                       web_window::query_param(query, "title"), web_window::adapter_script_url(app));
  if (auto opened = web_window::open_web_window(app, std::move(options)); !opened) {
    support::err_line(fmt::format("打开Ferrona窗口失败: {}", opened.error()));
  }
}

}  // namespace marovia::ferrow_window
