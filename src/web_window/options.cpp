/*
 * Turns an openWebWindow query into a WebWindowOptions record. read_web_window_query needs a url
 * and checks an optional name against the label rules. It then picks one size mode (aspect ratio,
 * fixed pixels or screen share) together with that mode's placement and limits. Later keys
 * override resizing, aspect lock, maximizing, minimum size and placement, and switch on the
 * behaviour flags. Last, it gathers init scripts: the navigation bar, the adapter loaders named in
 * inject, and a style that hides listed selectors. parse_web_window_options keeps only the options
 * and drops the refused-name flag.
 */
#include "web_window/options.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "support/console.hpp"
#include "support/json.hpp"
#include "support/url.hpp"
#include "web_window/page_scripts.hpp"
#include "web_window/query.hpp"

namespace marovia::web_window {
namespace {

// The program's own windows; a page may not take their labels.
constexpr std::array<std::string_view, 12> kProgramLabels = {
    "main",           "new-window",  "tray-interval-window", "wallpaper",           "interval-window",
    "ferrow-window",  "news-window", "popup-window",         "notification-window", "local-notification-window",
    "updater-window", "tray",
};

// Keeps a share within 0.1 to 1.0: width=1.5 gives 1.0 and width=0.05 gives 0.1.
double clamp_share(double value) { return std::clamp(value, 0.1, 1.0); }

// Returns a view into `text`, valid only while the input lives; empty or all-blank text gives an
// empty view.
std::string_view trim(std::string_view text) {
  const char* blanks = " \t\n\r\f\v";
  auto from = text.find_first_not_of(blanks);
  if (from == std::string_view::npos) return {};
  auto to = text.find_last_not_of(blanks);
  return text.substr(from, to - from + 1);
}

// Splits at every comma, trims each piece and drops empty ones, so " a, ,b," gives {"a", "b"}.
std::vector<std::string> split_trimmed(std::string_view text) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  // With "<=", a text ending in a comma still reaches its last, empty piece; the loop then ends
  // through the npos break.
  while (start <= text.size()) {
    auto end = text.find(',', start);
    auto piece = trim(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (!piece.empty()) pieces.emplace_back(piece);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return pieces;
}

// Only letters, digits, space and " # * - . : = > [ ] _ pass. Braces and semicolons are excluded,
// so a piece cannot end its rule and start another. An empty piece would pass, but split_trimmed
// never yields one.
bool is_plain_selector(std::string_view selector) {
  return std::all_of(selector.begin(), selector.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           std::string_view(" \"#*-.:=>[]_").find(c) != std::string_view::npos;
  });
}

// Builds one rule per selector, joined by newlines: {"#ad", ".x"} gives "#ad { display: none
// !important; }\n.x { display: none !important; }". The CSS goes in as one JS literal, and any
// page error is swallowed by the try.
std::string hide_selectors_script(const std::vector<std::string>& selectors) {
  std::string css;
  for (const auto& selector : selectors) {
    if (!css.empty()) css += "\n";
    css += selector + " { display: none !important; }";
  }
  return "(function () {\n"
         "  try {\n"
         "    var style = document.createElement('style');\n"
         "    style.id = 'qelt-web-window-hide';\n"
         "    style.textContent = " +
         support::js_literal(css) +
         ";\n"
         "    (document.head || document.documentElement).appendChild(style);\n"
         "  } catch (e) {}\n"
         "})();\n";
}

}  // namespace

// Every other field keeps its declared default: 0.8 screen shares, centred on the monitor,
// recreate on, not resizable.
WebWindowOptions new_web_window_options(std::string label, std::string url) {
  WebWindowOptions o;
  o.label = std::move(label);
  o.url = std::move(url);
  return o;
}

// "web-window" is not in kProgramLabels, so the default label passes. "main" fails, "my_win-2"
// passes.
bool is_usable_child_label(std::string_view label) {
  if (label.empty() || label.size() > 64) return false;
  const bool plain = std::all_of(label.begin(), label.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
  if (!plain) return false;
  return std::find(kProgramLabels.begin(), kProgramLabels.end(), label) == kProgramLabels.end();
}

kerno::Status check_child_url(const std::string& url) {
  auto parsed = support::Url::parse(url);
  // Only the scheme is checked after parsing, so any host or path is accepted for http and https.
  if (!parsed) return kerno::fail(fmt::format("无效的 URL: {}", parsed.error()));
  if (parsed->scheme() != "http" && parsed->scheme() != "https") {
    return kerno::fail(fmt::format("无效的 URL: {} 地址不在子窗口打开", parsed->scheme()));
  }
  return kerno::ok();
}

ParsedWebWindow read_web_window_query(std::string_view query, const std::string& adapter_script_url) {
  ParsedWebWindow parsed;
  auto url = query_param(query, "url");
  // With no url, both fields stay empty, so the caller sees none with refused_name false.
  if (!url) return parsed;
  std::string label(kDefaultLabel);
  if (auto name = query_param(query, "name")) {
    // A present but unusable name ends the read with no options; it never falls back to the
    // default label.
    if (!is_usable_child_label(*name)) {
      support::err_line(fmt::format("[web_window] 窗口名不可用: {}", *name));
      parsed.refused_name = true;
      return parsed;
    }
    label = *name;
  }
  WebWindowOptions o = new_web_window_options(label, *url);
  o.title = query_param(query, "title").value_or("");

  // Size mode: the first that applies.
  auto aspect = query_number(query, "aspectRatio");
  auto width_px = query_number(query, "widthPx");
  auto height_px = query_number(query, "heightPx");
  // The bounds are exclusive. aspectRatio=1.5 gives a locked 1.5 ratio and a minimum size of 720 x
  // 480. The window is resizable but not maximizable and sits 12 px from main's top-left.
  if (aspect && *aspect > 0.1 && *aspect < 10) {
    o.size = AspectRatioSize{*aspect};
    o.placement = MainLeft{12.0};
    o.aspect_lock = aspect;
    o.resizable = true;
    o.maximizable = false;
    o.min_size = kerno::LogicalSize{480 * *aspect, 480};
  } else if (width_px && height_px && *width_px > 0 && *height_px > 0) {
    o.size = PixelsSize{*width_px, *height_px};
    o.placement = CenterMain{};
    o.fixed_size = true;
  } else {
    auto s = query_number(query, "screenRatio");
    // screenRatio sets both shares, and width or height override one axis each:
    // screenRatio=0.5&width=2 gives shares 1.0 x 0.5.
    const double share = s ? clamp_share(*s) : 0.8;
    auto w = query_number(query, "width");
    auto h = query_number(query, "height");
    o.size = ScreenRatioSize{w ? clamp_share(*w) : share, h ? clamp_share(*h) : share};
    o.placement = CenterMonitor{};
    o.min_size = kerno::LogicalSize{400, 300};
  }

  // Read raw and after the mode, so it overrides it. "true" or "1" also clears the pixel mode's
  // fixed_size; any other present value turns resizing off.
  if (auto raw = query_param_raw(query, "resizable")) {
    if (*raw == "true" || *raw == "1") {
      o.resizable = true;
      o.fixed_size = false;
    } else {
      o.resizable = false;
    }
  }
  // Only an explicit "false" or "0" drops the lock; other values keep the aspect mode's lock.
  if (auto raw = query_param_raw(query, "lockAspect"); raw && (*raw == "false" || *raw == "0")) {
    o.aspect_lock.reset();
  }
  if (auto flag = query_flag(query, "maximizable")) o.maximizable = *flag;

  auto min_w = query_number(query, "minWidth");
  auto min_h = query_number(query, "minHeight");
  // Non-positive minimums are ignored. A given one replaces one axis of the mode's minimum, and a
  // mode without a minimum supplies 0. Screen mode with minWidth=600 gives 600 x 300; pixel mode
  // with minHeight=200 gives 0 x 200.
  if (min_w && *min_w <= 0) min_w.reset();
  if (min_h && *min_h <= 0) min_h.reset();
  if (min_w || min_h) {
    const kerno::LogicalSize mode = o.min_size.value_or(kerno::LogicalSize{0, 0});
    o.min_size = kerno::LogicalSize{min_w.value_or(mode.width), min_h.value_or(mode.height)};
  }

  if (auto position = query_param_raw(query, "position")) {
    // The offset is used only by mainLeft and defaults to 12. An unknown position keeps the mode's
    // placement and is logged.
    const double offset = query_number(query, "offset").value_or(12.0);
    if (*position == "mainLeft") {
      o.placement = MainLeft{offset};
    } else if (*position == "centerMain") {
      o.placement = CenterMain{};
    } else if (*position == "centerMonitor") {
      o.placement = CenterMonitor{};
    } else {
      support::out_line(fmt::format("[web_window] 未知 position 参数: {}，使用模式默认定位", *position));
    }
  }

  // These flags can only switch behaviour on; a false or missing value leaves the defaults.
  if (query_flag(query, "singleton").value_or(false)) o.recreate = false;
  if (query_flag(query, "remember").value_or(false)) o.remember_state = true;
  if (query_flag(query, "childOfMain").value_or(false)) o.child_of_main = true;
  if (query_flag(query, "subpageOverlay").value_or(false)) o.subpage_overlay = true;

  if (query_flag(query, "navBar").value_or(false)) {
    // The navigation bar's home is the decoded url, so the bar shows once the page leaves that
    // address.
    o.init_scripts.push_back(standard_nav_bar_script(query_param(query, "navTitle").value_or(""), *url));
  }
  if (auto inject = query_param(query, "inject")) {
    // Each known key adds one loader script in order; unknown keys are logged and skipped.
    for (const auto& key : split_trimmed(*inject)) {
      if (auto script = build_adapter_loader_script(key, adapter_script_url)) {
        o.init_scripts.push_back(*script);
      } else {
        support::out_line(fmt::format("[web_window] 未知内置注入脚本 key: {}，已忽略", key));
      }
    }
  }
  if (auto hide = query_param(query, "hideSelectors")) {
    std::vector<std::string> selectors;
    for (auto& piece : split_trimmed(*hide)) {
      // Pieces with other characters are dropped silently; if none remain, no style script is
      // added.
      if (is_plain_selector(piece)) selectors.push_back(std::move(piece));
    }
    if (!selectors.empty()) o.init_scripts.push_back(hide_selectors_script(selectors));
  }
  parsed.options = std::move(o);
  return parsed;
}

// A refused name and a missing url both come out as none here.
std::optional<WebWindowOptions> parse_web_window_options(std::string_view query,
                                                         const std::string& adapter_script_url) {
  return read_web_window_query(query, adapter_script_url).options;
}

}  // namespace marovia::web_window
