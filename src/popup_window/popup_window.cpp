#include "popup_window/popup_window.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "support/console.hpp"
#include "support/url.hpp"
#include "web_window/query.hpp"
#include "web_window/web_window.hpp"

namespace marovia::popup_window {

std::pair<double, double> popup_shares(std::optional<double> ratio, std::optional<double> width,
                                       std::optional<double> height) {
  // Every share is held to 0.1..1 of the monitor.
  auto clamp = [](double v) { return std::clamp(v, 0.1, 1.0); };
  const double r = ratio ? clamp(*ratio) : 0.8;
  // Example: ratio=2, no width, height=0.05 gives r=1.0 and shares {1.0, 0.1}; with no ratio
  // either, both shares are 0.8.
  return {width ? clamp(*width) : r, height ? clamp(*height) : r};
}

web_window::WebWindowOptions popup_window_options(const std::string& url, std::pair<double, double> shares,
                                                  const std::optional<std::string>& title) {
  auto o = web_window::new_web_window_options(kPopupLabel, url);
  o.title = title.value_or("");
  o.user_agent = "qelt-app";
  // The shares are fractions of the monitor, and the 400×300 logical minimum below puts a floor
  // under small ones.
  o.size = web_window::ScreenRatioSize{shares.first, shares.second};
  o.placement = web_window::CenterMonitor{};
  o.min_size = kerno::LogicalSize{400, 300};
  o.recreate = true;
  o.resizable = false;
  o.maximizable = true;
  return o;
}

bool handle_popup_window_url(const std::string& address, const kerno::App& app) {
  if (address.rfind("myapp://openWindow?", 0) != 0) return false;
  support::out_line(fmt::format("[PopupWindow] 拦截到 openWindow 请求: {}", address));
  auto url = support::Url::parse(address);
  std::optional<std::string> page;
  // page stays empty unless the URL parsed and has a query, so the dereference of url->query()
  // below runs only after both checks.
  if (url && url->query()) page = web_window::query_param(*url->query(), "url");
  if (!page) {
    support::err_line("[PopupWindow] 无法解析URL参数");
    // Returning true even here keeps the caller treating the address as consumed.
    return true;
  }
  const std::string& query = *url->query();
  auto shares = popup_shares(web_window::query_number(query, "ratio"), web_window::query_number(query, "width"),
                             web_window::query_number(query, "height"));
  auto title = web_window::query_param(query, "title");
  support::out_line(fmt::format("[PopupWindow] 目标URL: {}, 比例: {}x{}, title: {}", *page, shares.first, shares.second,
                                title.value_or("")));
  // Page, shares and title are captured by value because the task runs after this call returns.
  app.spawn("open_popup_window", [app, page = *page, shares, title] { open_popup_window(app, page, shares, title); });
  return true;
}

void open_popup_window(const kerno::App& app, const std::string& url, std::pair<double, double> shares,
                       const std::optional<std::string>& title) {
  support::out_line(fmt::format("[PopupWindow] 准备打开弹窗: {}, 比例: {}x{}, title: {}", url, shares.first,
                                shares.second, title.value_or("")));
  // Only an error result is logged; the opened value is not inspected.
  if (auto opened = web_window::open_web_window(app, popup_window_options(url, shares, title)); !opened) {
    support::err_line(fmt::format("[PopupWindow] 打开弹窗失败: {}", opened.error()));
  }
}

}  // namespace marovia::popup_window
