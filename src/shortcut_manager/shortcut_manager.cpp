/*
 * Turns a settings query into global shortcuts. apply_hotkey_config reads the mainWindow, tray and
 * wallpaper keys; if any is present it clears every registered shortcut and registers the
 * normalised values in that fixed order. register_in_walk refuses a combination already taken in
 * the same walk. register_hotkey test-binds a no-op and then binds run_hotkey_action. A pressed
 * shortcut toggles the main window, the tray window or the wallpaper card.
 */
#include "shortcut_manager/shortcut_manager.hpp"

#include <array>
#include <map>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "kerno/log.hpp"
#include "notify/notify.hpp"
#include "support/console.hpp"
#include "support/url.hpp"
#include "support/utf8.hpp"
#include "window_manager/main_window.hpp"
#include "window_manager/managers/win_tray_window_manager.hpp"

namespace marovia::shortcut_manager {

namespace {

void info(const std::string& m) { kerno::log::info(kLogTarget, m); }
void error(const std::string& m) { kerno::log::error(kLogTarget, m); }

// Known modifier spellings map to one name: "cmd" becomes "CmdOrCtrl" and "option" becomes "Alt".
// Unknown tokens such as "F5" pass through unchanged. Only a single lowercase ASCII letter is
// upper-cased, so "k" becomes "K" while "esc" stays as it is.
std::string map_alias(const std::string& token) {
  static const std::map<std::string, std::string> aliases = {
      {"CmdOrCtrl", "CmdOrCtrl"},
      {"Cmd", "CmdOrCtrl"},
      {"cmd", "CmdOrCtrl"},
      {"Command", "CmdOrCtrl"},
      {"command", "CmdOrCtrl"},
      {"Ctrl", "Ctrl"},
      {"ctrl", "Ctrl"},
      {"Control", "Ctrl"},
      {"control", "Ctrl"},
      {"Option", "Alt"},
      {"option", "Alt"},
      {"Alt", "Alt"},
      {"alt", "Alt"},
      {"Shift", "Shift"},
      {"shift", "Shift"},
      {"Super", "Super"},
      {"super", "Super"},
  };
  auto it = aliases.find(token);
  std::string out = it == aliases.end() ? token : it->second;
  if (out.size() == 1 && out[0] >= 'a' && out[0] <= 'z') out[0] = static_cast<char>(out[0] - 'a' + 'A');
  return out;
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Registers `accelerator` for `action`; `held` maps the combinations earlier
// actions of this walk hold to their names, so one combination never serves
// two actions.
kerno::Status register_in_walk(const kerno::App& app, const std::string& accelerator, HotkeyAction action,
                               std::map<std::string, std::string>& held) {
  const std::string name = action_name(action);
  // held is keyed by the canonical combination, so two spellings that canonicalise alike conflict.
  // When canonical fails, no conflict check is made and register_hotkey alone decides.
  if (auto combo = kerno::Shortcuts::canonical(accelerator)) {
    if (auto it = held.find(*combo); it != held.end()) {
      const std::string reason = "already used by " + it->second;
      error(fmt::format("快捷键占用或不可用: {} ({}) -> {}", accelerator, name, reason));
      notify::notify_shortcut_conflict(app, accelerator, name, reason);
      return kerno::fail(fmt::format("hotkey '{}' unavailable: {}", accelerator, reason));
    }
    auto st = register_hotkey(app, accelerator, action);
    // Only registrations that succeed claim their combination.
    if (st) held.emplace(*combo, name);
    return st;
  }
  return register_hotkey(app, accelerator, action);
}

}  // namespace

const char* action_name(HotkeyAction action) {
  switch (action) {
    case HotkeyAction::MainWindow: return "mainWindow";
    case HotkeyAction::Tray: return "tray";
    case HotkeyAction::Wallpaper: return "wallpaper";
  }
  // Reached only for a value outside the three enumerators, which gets an empty name.
  return "";
}

// For "a=1&b=2" and key "b" the answer is "2". A trailing "b=" gives an empty string, not none.
std::optional<std::string> query_value(std::string_view text, std::string_view key) {
  const std::string needle = std::string(key) + "=";
  auto at = text.find(needle);
  if (at == std::string_view::npos) return std::nullopt;
  auto start = at + needle.size();
  auto end = text.find('&', start);
  return std::string(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
}

std::string normalize_accelerator(std::string_view raw) {
  // "Ctrl%20Shift%20k" decodes to "Ctrl Shift k", then becomes "Ctrl+Shift+k" and finally
  // "Ctrl+Shift+K". Empty tokens from "++" are dropped, and all-blank input yields an empty
  // string.
  std::string text = support::percent_decode_bytes(raw);
  if (!support::is_valid_utf8(text)) text = std::string(raw);
  std::size_t b = 0, e = text.size();
  while (b < e && is_blank(text[b])) ++b;
  while (e > b && is_blank(text[e - 1])) --e;
  text = text.substr(b, e - b);
  for (auto& c : text)
    if (c == ' ') c = '+';
  std::vector<std::string> tokens;
  std::size_t start = 0;
  // The <= lets the token after the last "+" be read; the loop ends on the first search that finds
  // no further "+".
  while (start <= text.size()) {
    auto plus = text.find('+', start);
    auto token = text.substr(start, plus == std::string::npos ? std::string::npos : plus - start);
    if (!token.empty()) tokens.push_back(map_alias(token));
    if (plus == std::string::npos) break;
    start = plus + 1;
  }
  std::string out;
  for (const auto& t : tokens) {
    if (!out.empty()) out += '+';
    out += t;
  }
  return out;
}

kerno::Status apply_hotkey_config(const kerno::App& app, const std::string& query) {
  constexpr std::array<HotkeyAction, 3> order = {HotkeyAction::MainWindow, HotkeyAction::Tray, HotkeyAction::Wallpaper};
  std::array<std::optional<std::string>, 3> values;
  bool any = false;
  for (std::size_t i = 0; i < order.size(); ++i) {
    values[i] = query_value(query, action_name(order[i]));
    any = any || values[i].has_value();
  }
  // A query with none of the three keys leaves the shortcuts untouched. A query naming any of them
  // clears all first, so naming only tray also drops the main window and wallpaper shortcuts.
  if (!any) return kerno::ok();

  info("准备清空所有已注册的快捷键");
  if (auto cleared = app.shortcuts().unregister_all(); !cleared) {
    error(fmt::format("清空所有已注册的快捷键失败: {}", cleared.error()));
    return kerno::fail(fmt::format("unregister all hotkeys failed: {}", cleared.error()));
  }
  info("已清空所有已注册的快捷键");

  std::map<std::string, std::string> held;
  for (std::size_t i = 0; i < order.size(); ++i) {
    if (!values[i]) continue;
    const std::string accelerator = normalize_accelerator(*values[i]);
    // An empty value leaves that action unbound after the clear.
    if (accelerator.empty()) continue;
    // The first failure ends the walk. Shortcuts registered before it stay; actions after it stay
    // unbound.
    if (auto st = register_in_walk(app, accelerator, order[i], held); !st) return st;
  }
  return kerno::ok();
}

kerno::Status register_hotkey(const kerno::App& app, const std::string& accelerator, HotkeyAction action) {
  const std::string name = action_name(action);
  auto shortcuts = app.shortcuts();
  (void)shortcuts.unregister(accelerator);
  // The no-op binding only tests whether the shell accepts the combination, and it is released
  // before the real handler is bound.
  if (auto tested = shortcuts.register_shortcut(accelerator, [](kerno::App&, const std::string&) {}); !tested) {
    error(fmt::format("快捷键占用或不可用: {} ({}) -> {}", accelerator, name, tested.error()));
    notify::notify_shortcut_conflict(app, accelerator, name, tested.error());
    return kerno::fail(fmt::format("hotkey '{}' unavailable: {}", accelerator, tested.error()));
  }
  (void)shortcuts.unregister(accelerator);
  auto bound = shortcuts.register_shortcut(
      accelerator, [action](kerno::App& a, const std::string&) { run_hotkey_action(a, action); });
  if (!bound) {
    error(fmt::format("快捷键注册失败: {} ({}) -> {}", accelerator, name, bound.error()));
    return kerno::fail(fmt::format("register hotkey '{}' failed: {}", accelerator, bound.error()));
  }
  info(fmt::format("快捷键注册成功: {} ({})", accelerator, name));
  notify::notify_shortcut_success(app, accelerator, name);
  return kerno::ok();
}

void run_hotkey_action(const kerno::App& app, HotkeyAction action) {
  switch (action) {
    case HotkeyAction::MainWindow: {
      auto main = app.window("main");
      auto activate = [&] {
        if (auto st = window_manager::activate_main_window(app); !st)
          support::err_line(fmt::format("activate_main_window failed: {}", st.error()));
      };
      if (!main) {
        activate();
        return;
      }
      // If visibility cannot be read, the code falls back to activating the main window.
      auto visible = main->is_visible();
      if (!visible) {
        support::err_line(fmt::format("Failed to read main window visibility: {}", visible.error()));
        activate();
      } else if (*visible) {
        window_manager::hide_main_window_to_tray(app, *main);
      } else {
        window_manager::show_main_window_from_tray(app, *main);
      }
      return;
    }
    case HotkeyAction::Tray:
      // The toggle holds tray_visible while it waits for the main thread: it
      // runs as a task, never here.
      window_manager::managers::spawn_toggle_tray_window_task(app);
      return;
    case HotkeyAction::Wallpaper: {
      auto card = app.window("wallpaper");
      // A missing card is only reported; unlike the main window, nothing is created or activated.
      if (!card) {
        support::err_line("wallpaper window not found");
        return;
      }
      auto visible = card->is_visible();
      if (!visible) {
        support::err_line(fmt::format("Failed to read wallpaper visibility: {}", visible.error()));
      } else if (*visible) {
        if (auto st = card->hide(); !st)
          support::err_line(fmt::format("Failed to hide wallpaper window: {}", st.error()));
      } else {
        if (auto st = card->show(); !st)
          support::err_line(fmt::format("Failed to show wallpaper window: {}", st.error()));
      }
      return;
    }
  }
}

}  // namespace marovia::shortcut_manager
