#include "web_window/window_state.hpp"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "support/console.hpp"
#include "support/json.hpp"
#include "support/paths.hpp"
#include "window_manager/numbers.hpp"

namespace marovia::web_window {
namespace {

bool is_plain_label(const std::string& label) {
  if (label.empty() || label.size() > 64) return false;
  return std::all_of(label.begin(), label.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

bool finite(const WindowState& s) {
  return std::isfinite(s.x) && std::isfinite(s.y) && std::isfinite(s.width) && std::isfinite(s.height) &&
         std::isfinite(s.scale_factor);
}

}  // namespace

std::string window_state_json(const WindowState& state) {
  support::json j = support::json::object();
  j["x"] = state.x;
  j["y"] = state.y;
  j["width"] = state.width;
  j["height"] = state.height;
  j["scale_factor"] = state.scale_factor;
  return support::dump_json(j);
}

std::optional<WindowState> parse_window_state(std::string_view text) {
  auto parsed = support::parse_json(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  WindowState s;
  for (auto [key, field] : {std::pair{"x", &s.x},
                            {"y", &s.y},
                            {"width", &s.width},
                            {"height", &s.height},
                            {"scale_factor", &s.scale_factor}}) {
    auto it = parsed->find(key);
    if (it == parsed->end() || !it->is_number()) return std::nullopt;
    *field = it->get<double>();
  }
  if (!finite(s)) return std::nullopt;
  if (s.width < 1 || s.width > 32767 || s.height < 1 || s.height > 32767) return std::nullopt;
  return s;
}

std::optional<std::filesystem::path> window_state_path(const std::string& label) {
  if (!is_plain_label(label)) return std::nullopt;
  auto dir = support::app_data_dir();
  if (!dir) return std::nullopt;
  // Hyphens and underscores trade places: "web-window" keeps its
  // "web_window.json", and a label spelt with underscores ("web_window") gets
  // a file of its own instead of another window's.
  std::string name = label;
  for (char& c : name) {
    if (c == '-') c = '_';
    else if (c == '_') c = '-';
  }
  return *dir / (name + ".json");
}

bool point_on_any_monitor(const kerno::Window& window, std::int32_t x, std::int32_t y) {
  auto monitors = window.available_monitors();
  if (!monitors) return false;
  return std::any_of(monitors->begin(), monitors->end(), [&](const kerno::Monitor& m) {
    const std::int64_t mx = m.position.x, my = m.position.y;
    return mx <= x && x < mx + m.size.width && my <= y && y < my + m.size.height;
  });
}

void save_window_state(const kerno::Window& window) {
  const std::string& label = window.label();
  auto position = window.outer_position();
  auto inner = window.inner_size();
  auto scale = window.scale_factor();
  if (!position || !inner || !scale) return;
  if (!point_on_any_monitor(window, position->x, position->y)) {
    support::out_line(fmt::format("[{}] 窗口位置无效，不保存状态: ({}, {})", label, position->x, position->y));
    return;
  }
  auto path = window_state_path(label);
  if (!path) return;
  const double s = *scale;
  const WindowState state{position->x / s, position->y / s, inner->width / s, inner->height / s, s};
  if (!finite(state)) {
    support::err_line(fmt::format("[{}] 保存窗口状态失败: 窗口几何不是有限数值 (缩放 {})", label, s));
    return;
  }
  std::error_code ec;
  std::filesystem::create_directories(path->parent_path(), ec);
  if (ec) {
    support::err_line(fmt::format("[{}] 保存窗口状态失败: {}: {}", label, path->parent_path().string(), ec.message()));
    return;
  }
  if (auto written = support::write_file_atomic(*path, window_state_json(state)); !written) {
    support::err_line(fmt::format("[{}] 保存窗口状态失败: {}", label, written.error()));
    return;
  }
  support::out_line(
      fmt::format("[{}] 已保存窗口状态: pos=({},{}) size={}x{}", label, state.x, state.y, state.width, state.height));
}

std::optional<WindowState> load_window_state(const std::string& label) {
  auto path = window_state_path(label);
  if (!path) return std::nullopt;
  std::ifstream in(*path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream bytes;
  bytes << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return parse_window_state(bytes.str());
}

bool restore_window_state(const kerno::Window& window, const WindowState& state) {
  const std::string& label = window.label();
  auto scale = window.scale_factor();
  if (scale && std::abs(*scale - state.scale_factor) < 0.01) {
    const auto px = window_manager::saturate<std::int32_t>(std::trunc(state.x * state.scale_factor));
    const auto py = window_manager::saturate<std::int32_t>(std::trunc(state.y * state.scale_factor));
    if (point_on_any_monitor(window, px, py)) {
      if (!window.set_position(kerno::LogicalPosition{state.x, state.y})) return false;
      support::out_line(fmt::format("[{}] 恢复上次窗口位置: ({}, {})", label, state.x, state.y));
      return true;
    }
  }
  support::out_line(fmt::format("[{}] 保存位置超出屏幕范围或缩放不一致，回归默认定位", label));
  return false;
}

void on_web_window_event(const kerno::WindowEvent& event, const kerno::Window& window, LastSave& last_save,
                         const support::Clock& clock) {
  using Kind = kerno::WindowEvent::Kind;
  switch (event.kind) {
    case Kind::Moved:
    case Kind::Resized: {
      auto guard = last_save.lock_anyway();
      const auto now = clock.now_mono();
      if (!*guard || now - **guard >= kSaveGate) {
        *guard = now;
        save_window_state(window);
      }
      break;
    }
    case Kind::CloseRequested: save_window_state(window); break;
    case Kind::Focused:
      if (!event.focused) save_window_state(window);
      break;
    default: break;
  }
}

}  // namespace marovia::web_window
