#pragma once
// The update flow around the shell's updater: the check the portal asks for
// with "myapp://update", and what each updater event does in the pages.
#include <atomic>
#include <cstdint>
#include <string>

#include "kerno/app.hpp"

namespace marovia::updater {

inline constexpr const char* kLogTarget = "Marovia::updater::update";

// The update flow's two values in one application (lock-free: each is one
// atomic value).
struct UpdateFlowState {
  // The next update result goes to the main page only.
  std::atomic<bool> only_check{false};
  // Bytes of the current download (since its Pending event), saturating.
  std::atomic<std::uint64_t> downloaded_bytes{0};
};
UpdateFlowState& update_flow_state(const kerno::App& app);

// The `onlyCheck` value of a check address: the first pair with that exact
// key, lower-cased, is "1", "yes" or "true".
bool only_check_requested(const std::string& url_text, std::string* parse_error = nullptr);

// Task for addresses beginning with "myapp://update": stores the flag, then
// runs the shell's check; its outcome comes back as updater events.
void check_auto_update(kerno::App& app, const std::string& url_text);

// Main thread: one updater event of the shell.
void handle_updater_event(kerno::App& app, const kerno::updater::UpdaterEvent& event);

// The `updater-progress` payload for `downloaded` of `total` bytes.
kerno::json progress_payload(std::uint64_t downloaded, std::uint64_t total);

}  // namespace marovia::updater
