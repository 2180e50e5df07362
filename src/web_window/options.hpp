#pragma once
// The option record of a child web window and its reading from an
// openWebWindow query.
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kerno/types.hpp"

namespace marovia::web_window {

// How the inner size is computed (logical pixels).
struct PixelsSize {
  double width = 0;
  double height = 0;
};
struct ScreenRatioSize {  // shares of the reference monitor
  double width_share = 0.8;
  double height_share = 0.8;
};
struct AspectRatioSize {  // width / height
  double ratio = 1;
};
using WebWindowSize = std::variant<PixelsSize, ScreenRatioSize, AspectRatioSize>;

// Where the window is put.
struct CenterMain {};
struct CenterMonitor {};
struct MainLeft {  // main's top-left shifted by offset logical pixels on both axes
  double offset = 12;
};
using WebWindowPosition = std::variant<CenterMain, CenterMonitor, MainLeft>;

struct WebWindowOptions {
  std::optional<double> aspect_lock;
  std::optional<kerno::LogicalSize> min_size;
  WebWindowSize size = ScreenRatioSize{};
  WebWindowPosition placement = CenterMonitor{};
  std::string label;
  std::string url;
  std::string title;
  std::vector<std::string> init_scripts;
  std::optional<std::string> user_agent;
  bool recreate = true;
  bool remember_state = false;
  bool child_of_main = false;
  bool resizable = false;
  bool maximizable = true;
  bool fixed_size = false;
  bool subpage_overlay = false;
};

inline constexpr std::string_view kDefaultLabel = "web-window";

WebWindowOptions new_web_window_options(std::string label, std::string url);

// A label a page may name: 1 to 64 of [A-Za-z0-9_-], and none of the
// program's own window labels except "web-window". The label also names the
// window's geometry file.
bool is_usable_child_label(std::string_view label);

// An address a child window may open: an absolute http or https URL. The
// error is the line to report ("无效的 URL: ...").
kerno::Status check_child_url(const std::string& url);

// The options an openWebWindow query asks for; none when its `url` is
// missing. A `name` that is not a usable label is refused: its line is
// printed and the answer is none. `adapter_script_url` is what the adapter
// loader of `inject=ferrow` loads.
struct ParsedWebWindow {
  std::optional<WebWindowOptions> options;
  bool refused_name = false;
};
ParsedWebWindow read_web_window_query(std::string_view query, const std::string& adapter_script_url);
std::optional<WebWindowOptions> parse_web_window_options(std::string_view query, const std::string& adapter_script_url);

}  // namespace marovia::web_window
