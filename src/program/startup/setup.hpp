#pragma once
// Start-up stage 1: the set-up hook the shell runs once while it builds the
// application. Creates the hidden main window and its hooks, queues the start
// record, stores the entry address for Ready, starts the activation service
// and registers the Ctrl+Shift+D shortcut.
#include <chrono>
#include <functional>
#include <string>

#include "kerno/app.hpp"

namespace marovia::program {

inline constexpr const char* kDebugHotkey = "CommandOrControl+Shift+D";

struct SetupOptions {
  // Starts the local activation service; empty: run_activation_service.
  std::function<void(const kerno::App&)> start_activation_service;
};

// The set-up stage; the assembly registers it through make_setup_hook.
kerno::Status setup_app(kerno::App& app, const SetupOptions& options = {});
// setup_app with these options, for Builder::setup().
kerno::SetupHook make_setup_hook(SetupOptions options = {});

// The Ctrl+Shift+D handler: spawns the tray-window toggle and returns.
void debug_hotkey_handler(const kerno::App& app);

// A duration as "1.5s", "12.345678ms", "850µs", "7ns": the largest unit in
// which it is at least 1, trailing zeros of the fraction left out.
std::string format_elapsed(std::chrono::nanoseconds elapsed);

}  // namespace marovia::program
