#pragma once
// Tells the pages how a global shortcut fared: a conflict as the event
// `shortcut_conflict` and a DOM event in every window, a success as a DOM
// event only.
#include <string>

#include "kerno/app.hpp"

namespace marovia::notify {

inline constexpr const char* kLogTarget = "Marovia::notify";

// The record of one shortcut's outcome.
struct ShortcutFeedback {
  std::string accelerator;
  std::string action;
  std::string reason;  // empty for a success
};

void notify_shortcut_conflict(const kerno::App& app, const std::string& accelerator, const std::string& action,
                              const std::string& reason);
void notify_shortcut_success(const kerno::App& app, const std::string& accelerator, const std::string& action);

// The DOM-event script dispatching `name` with `detail` (written as a
// JavaScript literal, so page text in it stays data).
std::string dom_event_script(const std::string& name, const kerno::json& detail);

}  // namespace marovia::notify
