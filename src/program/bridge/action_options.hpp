#pragma once
// The options an action URL carries for the taskbar price window: stored in
// AppState and handed back raw to the caller.
#include <optional>
#include <string>
#include <string_view>

#include "kerno/app.hpp"
#include "program/app_state.hpp"

namespace marovia::program {

// The raw (undecoded) values of the action URL's keys; absent where a key is missing.
struct ActionOptions {
  std::optional<std::string> selected_options;
  std::optional<std::string> has_choose_deal_model;
  std::optional<std::string> has_choose_content_model;
  std::optional<std::string> switch_value;
  std::optional<std::string> watch_mode;
  std::optional<std::string> display_options;
  bool operator==(const ActionOptions&) const = default;
};

// The value of key K in a raw query: the text after the first "K=" anywhere in
// the query up to the next "&" or the end; absent when "K=" does not occur.
std::optional<std::string> raw_query_value(std::string_view query, std::string_view key);

// Records the action URL's options in `state` and returns the raw values.
// A URL that does not parse or has no query changes nothing.
ActionOptions save_action_options(const std::string& url, AppState& state);
// The same with the application's AppState (nothing is stored without one).
ActionOptions save_action_options(const std::string& url, const kerno::App& app);

}  // namespace marovia::program
