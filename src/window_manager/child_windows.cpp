/*
 * Keeps one application-wide set of child window labels in managed state, which only grows, and
 * hides every listed window that still exists. The set is taken with lock_anyway, so a poisoned
 * lock does not stop registering or hiding.
 */
#include "window_manager/child_windows.hpp"

#include <fmt/format.h>

#include "kerno/managed.hpp"
#include "support/console.hpp"
#include "support/locked.hpp"

namespace marovia::window_manager {

namespace {

struct ChildWindowLabels {
  support::Locked<std::set<std::string>> set;
};

support::Locked<std::set<std::string>>& labels(const kerno::App& app) {
  return kerno::managed_state<ChildWindowLabels>(app)->set;
}

}  // namespace

void register_child_window(const kerno::App& app, const std::string& label) {
  // Inserting a label already present leaves the set unchanged.
  auto guard = labels(app).lock_anyway();
  guard->insert(label);
}

std::set<std::string> child_window_labels(const kerno::App& app) {
  auto guard = labels(app).lock_anyway();
  // Answers a copy, taken while the lock is held.
  return *guard;
}

void hide_child_windows(const kerno::App& app) {
  // Copied so that no lock is held across window operations.
  for (const auto& label : child_window_labels(app)) {
    // Labels whose window no longer exists are skipped but stay in the set.
    if (auto window = app.window(label)) {
      (void)window->hide();
      support::out_line(fmt::format("[web_window] 已联动隐藏子窗口: {}", label));
    }
  }
}

}  // namespace marovia::window_manager
