#pragma once
// The global shortcuts of the portal's settings: one for the main window, one
// for the taskbar price window, one for the desktop price card. A settings
// address replaces them as a whole.
#include <optional>
#include <string>
#include <string_view>

#include "kerno/app.hpp"

namespace marovia::shortcut_manager {

inline constexpr const char* kLogTarget = "Marovia::shortcut_manager";

enum class HotkeyAction { MainWindow = 0, Tray = 1, Wallpaper = 2 };

// The action's configuration key, also its name in feedback and logs.
const char* action_name(HotkeyAction action);

// The value after the first "key=" anywhere in `text`, up to the next "&" or
// the end, undecoded; none when "key=" does not occur.
std::optional<std::string> query_value(std::string_view text, std::string_view key);

// The accelerator text in the shell's spelling: percent-decoded (kept as it
// came when that is not UTF-8), blanks as "+", aliases mapped, single letters
// upper-cased. Empty clears.
std::string normalize_accelerator(std::string_view raw);

// Replaces the registered shortcuts with those `query` names; the first
// failing one ends the walk and is the answer.
kerno::Status apply_hotkey_config(const kerno::App& app, const std::string& query);

// Tests `accelerator` and binds it to `action`; the pages hear of a conflict
// or a success.
kerno::Status register_hotkey(const kerno::App& app, const std::string& accelerator, HotkeyAction action);

// What a pressed shortcut does (main thread).
void run_hotkey_action(const kerno::App& app, HotkeyAction action);

}  // namespace marovia::shortcut_manager
