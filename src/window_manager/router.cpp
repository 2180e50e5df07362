/*
 * Routes navigations of the main window. The screen hook blocks sub-frame navigations to
 * vocabulary addresses and settles help pages and the https forms at once; every other top-frame
 * address reaches handle_main_navigation through the response hook. handle_main_navigation
 * serialises the address and works out whether the asking document may start actions. It then
 * tests rules in a fixed order: https forms refused, dragging, help pages, action, logout, the
 * owner table, openNews and the window openers, and last the default route, which records the page
 * version and resizes `main`. Each matched rule returns false to block the load, and only the
 * default returns true. Each hook holds its own copy of the owners, and an exception from a route
 * is caught and the navigation allowed.
 */
#include "window_manager/router.hpp"

#include <fmt/format.h>

#include "kerno/panic.hpp"
#include "support/console.hpp"
#include "support/url.hpp"
#include "window_manager/main_window.hpp"
#include "window_manager/window_manager_state.hpp"

namespace marovia::window_manager {
namespace {

// The query of a parsed address without its "?", or none when it has none.
std::optional<std::string> query_of(const support::Url& url) { return url.query(); }

void open_news(kerno::App&, const MainRouterOwners& owners, const std::string& t) {
  support::out_line(fmt::format("拦截到 openNews 请求: {}", t));
  auto url = support::Url::parse(t);
  if (!url) {
    support::err_line(fmt::format("解析 URL 失败: {}", url.error()));
    return;
  }
  auto query = query_of(*url);
  if (!query) return;
  auto value = split_on_url_key(*query);
  if (!value) return;
  auto decoded = support::percent_decode(split_on_ampersand(*value));
  if (!decoded) {
    support::err_line("URL 解码失败");
    return;
  }
  support::out_line(fmt::format("准备用浏览器打开: {}", *decoded));
  if (!owners.open_external) return;
  if (auto opened = owners.open_external(*decoded); !opened) {
    support::err_line(fmt::format("打开浏览器失败: {}", opened.error()));
  }
}

// Only the window labelled "main" is dragged. With none the request is dropped silently, and a
// failed start is logged, not returned.
void start_drag(kerno::App& app) {
  auto main = app.window("main");
  if (!main) return;
  if (auto dragged = main->start_dragging(); !dragged) {
    support::err_line(fmt::format("主窗口启动拖拽失败: {}", dragged.error()));
  }
}

// An unset owner is skipped, so the caller still blocks the address but nothing runs.
void call(const std::function<void(kerno::App&, const std::string&)>& owner, kerno::App& app, const std::string& t) {
  if (owner) owner(app, t);
}

// The page version read from the address is stored in the shared state before `main` is resized,
// so readers of use_old_version see the version the resize used. The state step is skipped when
// the state or its lock is unavailable, and the resize when `main` is missing or
// apply_version_size is unset.
void default_route(kerno::App& app, const MainRouterOwners& owners, const std::string& t) {
  bool old = parse_old_version_param(t);
  if (auto state = app.state<WindowManagerState>()) {
    if (auto flag = state->use_old_version.lock()) **flag = old;
  }
  if (app.window("main") && owners.apply_version_size) owners.apply_version_size(app, old);
}

// Prefixes of the myapp scheme the router takes (rules 1, 3 and 5 to 14).
constexpr std::string_view kSchemeVocabulary[] = {
    "myapp://startDragging",  "myapp://action",        "myapp://notification",     "myapp://local_notification",
    "myapp://update",         "myapp://wallpaper",     "myapp://setting",          "myapp://openNews",
    "myapp://openWindowNews", "myapp://openWebWindow", "myapp://openFerrowWindow", "myapp://openWindow?",
};
// The https forms of rules 3 and 8: no server answers them.
constexpr std::string_view kUnansweredVocabulary[] = {"https://myapp.action", "https://myapp.wallpaper"};

// Addresses are compared in the parser's serialised form, so prefix tests match however the page
// spelt them. An address the parser refuses is compared as given.
std::string serialised(const std::string& url) {
  auto parsed = support::Url::parse(url);
  return parsed ? parsed->href() : url;
}

// Compares the address with everything from the first "?" removed, or all of it when there is
// none, so "P?lang=en" matches a privacy_policy_url of "P". An empty configured URL never matches,
// not even an empty address.
bool is_help_page(const MainRouterOwners& owners, const std::string& t) {
  const std::string before_query = t.substr(0, t.find('?'));
  return (!owners.privacy_policy_url.empty() && before_query == owners.privacy_policy_url) ||
         (!owners.register_info_url.empty() && before_query == owners.register_info_url);
}

// Wraps a route into a hook that owns copies of the app handle and the owners. The lambda is
// mutable because the route takes the app by non-const reference. An exception of any type is
// reported and answered with true, so a throwing route never blocks the navigation.
template <class F>
kerno::NavigationHook guarded(kerno::App app, MainRouterOwners owners, F route) {
  return [app, owners = std::move(owners), route](const kerno::NavigationRequest& request) mutable {
    try {
      return route(app, owners, request);
    } catch (...) {
      // The panic's own message is not shown; the navigation goes on.
      support::err_line("on_navigation 回调内部 panic 已被 catch_unwind 捕获: Any { .. }");
      kerno::report_panic({"navigation hook panicked", "on_navigation", kerno::thread_name()});
      return true;
    }
  };
}

}  // namespace

// Searches the whole query for the first "url=", so a key that ends in it, such as "myurl=",
// matches too. The result runs to the end of the query.
std::optional<std::string> split_on_url_key(const std::string& query) {
  auto at = query.find("url=");
  if (at == std::string::npos) return std::nullopt;
  return query.substr(at + 4);
}

// With no "&" the whole value is kept, since substr with npos takes everything.
std::string split_on_ampersand(const std::string& value) { return value.substr(0, value.find('&')); }

bool handle_main_navigation(kerno::App& app, const MainRouterOwners& owners, const kerno::NavigationRequest& request) {
  auto parsed = support::Url::parse(request.target);
  // An address the parser refuses is no vocabulary address; let the web view judge it.
  const std::string t = parsed ? parsed->href() : request.target;
  // Only an address that parses logs a path; otherwise the path is empty.
  support::out_line(fmt::format("导航到path: {}", parsed ? parsed->pathname() : std::string()));

  // A myapp:// address speaks for the document that asked for it (the shell
  // read its Referer); any other address for the document in the window.
  const bool scheme_address = parsed && parsed->scheme() == "myapp";
  // With is_trusted_document unset, every non-scheme address counts as coming from a document that
  // may start actions.
  const bool trusted = scheme_address ? request.from_trusted_document
                                      : !owners.is_trusted_document || owners.is_trusted_document(request.current);
  // A vocabulary address from a document that may not start native actions is
  // blocked and nothing runs.
  auto refuse = [&](std::string_view rule) {
    support::err_line(fmt::format("[导航] 拒绝来自非受信页面的动作 {}: {} (来源: {})", rule, t,
                                  scheme_address ? "请求的发起页面不受信任" : request.current));
    return false;
  };
  // The https forms name no server, so no request tells who asked for them.
  for (auto prefix : kUnansweredVocabulary)
    if (t.starts_with(prefix)) {
      // This refusal comes before every rule and does not depend on the asking document.
      support::err_line(fmt::format("[导航] 拒绝无法确认发起页面的动作地址: {}", t));
      return false;
    }

  // Each rule below blocks the load, whether its work runs or is refused; only the default route
  // lets it through.
  if (t.starts_with("myapp://startDragging")) {
    if (!trusted) return refuse("startDragging");
    start_drag(app);
    return false;
  }

  // Help pages are tested before the action and owner rules. The address handed to open_external
  // is the serialised form, query included.
  if (is_help_page(owners, t)) {
    if (!trusted) return refuse("help page");
    support::out_line(fmt::format("[外链外开] 命中规则，交给系统浏览器: {}", t));
    if (owners.open_external) {
      if (auto opened = owners.open_external(t); !opened) {
        support::err_line(fmt::format("协议链接外开失败: {}", opened.error()));
      }
    }
    return false;
  }

  if (t.starts_with("myapp://action") || t.starts_with("https://myapp.action")) {
    if (!trusted) return refuse("action");
    support::out_line(fmt::format("url value: {}", t));
    call(owners.action, app, t);
    return false;
  }

  // Unlike the other rules, this one does not return. After the logout clean-up the address still
  // goes through the remaining rules, and if none matches, the default route allows it.
  if (t.find("mlogout") != std::string::npos) {
    if (!trusted) {
      support::err_line(fmt::format("[导航] 非受信页面的 mlogout 地址不触发登出清理: {}", t));
    } else if (owners.logout) {
      owners.logout(app);
    }
  }

  // Owners are held by pointer into the `owners` argument, which outlives both tables because the
  // tables are local to this call.
  struct Rule {
    std::string_view prefix;
    std::string_view alternative;
    const char* line;  // printed before the owner starts, when set
    const std::function<void(kerno::App&, const std::string&)>* owner;
  };
  const Rule rules[] = {
      {"myapp://notification", {}, "myapp://notification", &owners.notification},
      {"myapp://local_notification", {}, "myapp://local_notification", &owners.local_notification},
      {"myapp://update", {}, nullptr, &owners.update},
      {"myapp://wallpaper", "https://myapp.wallpaper", nullptr, &owners.wallpaper},
      {"myapp://setting", {}, nullptr, &owners.setting},
  };
  // The first match wins. The prefixes in this table do not overlap, so their order does not
  // change which rule runs.
  for (const auto& rule : rules) {
    if (t.starts_with(rule.prefix) || (!rule.alternative.empty() && t.starts_with(rule.alternative))) {
      if (!trusted) return refuse(rule.prefix);
      if (rule.line) support::out_line(rule.line);
      call(*rule.owner, app, t);
      return false;
    }
  }

  if (t.starts_with("myapp://openNews")) {
    if (!trusted) return refuse("openNews");
    open_news(app, owners, t);
    return false;
  }

  const Rule windows[] = {
      {"myapp://openWindowNews", {}, nullptr, &owners.open_news_window},
      {"myapp://openWebWindow", {}, nullptr, &owners.open_web_window},
      {"myapp://openFerrowWindow", {}, nullptr, &owners.open_ferrow_window},
      {"myapp://openWindow?", {}, nullptr, &owners.open_popup_window},
  };
  for (const auto& rule : windows) {
    if (t.starts_with(rule.prefix)) {
      if (!trusted) return refuse(rule.prefix);
      call(*rule.owner, app, t);
      return false;
    }
  }

  // Any address no rule took, including ordinary pages and mlogout addresses, is allowed after the
  // page version is applied.
  default_route(app, owners, t);
  return true;
}

// Covers only the myapp prefixes; help pages and the https forms are not part of this set.
bool is_router_scheme_address(const std::string& url) {
  const std::string t = serialised(url);
  for (auto prefix : kSchemeVocabulary)
    if (t.starts_with(prefix)) return true;
  return false;
}

// The full vocabulary is the myapp prefixes, the help pages and the https forms, all tested on the
// serialised address.
bool is_router_vocabulary(const MainRouterOwners& owners, const std::string& url) {
  const std::string t = serialised(url);
  if (is_router_scheme_address(t) || is_help_page(owners, t)) return true;
  for (auto prefix : kUnansweredVocabulary)
    if (t.starts_with(prefix)) return true;
  return false;
}

bool screen_main_navigation(kerno::App& app, const MainRouterOwners& owners, const kerno::NavigationRequest& request) {
  // Sub-frame navigations never start work: vocabulary addresses are blocked and everything else
  // is allowed.
  if (!request.top_frame) {
    // A frame's navigation speaks for the frame: it starts nothing.
    if (is_router_vocabulary(owners, request.target)) {
      support::err_line(fmt::format("[导航] 忽略子框架的导航: {}", serialised(request.target)));
      return false;
    }
    return true;
  }
  // Top-frame addresses other than help pages and the https forms are allowed here and routed
  // later, when the response hook sees their answer.
  const std::string t = serialised(request.target);
  // Decided here, without a request: the help pages go to the system
  // browser at once, and the https forms are refused.
  if (is_help_page(owners, t)) return handle_main_navigation(app, owners, request);
  for (auto prefix : kUnansweredVocabulary)
    if (t.starts_with(prefix)) return handle_main_navigation(app, owners, request);
  return true;
}

// Both hooks take the same owners type, but each holds its own copy.
kerno::NavigationHook make_main_navigation_hook(kerno::App app, MainRouterOwners owners) {
  return guarded(std::move(app), std::move(owners), screen_main_navigation);
}

kerno::NavigationHook make_main_response_hook(kerno::App app, MainRouterOwners owners) {
  return guarded(std::move(app), std::move(owners), handle_main_navigation);
}

}  // namespace marovia::window_manager
