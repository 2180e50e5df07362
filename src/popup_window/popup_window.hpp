#pragma once
// The generic popup window ("myapp://openWindow?url=..."): a child window
// sized by shares of the monitor, rebuilt on every request.
#include <optional>
#include <string>

#include "kerno/app.hpp"
#include "web_window/options.hpp"

namespace marovia::popup_window {

inline constexpr const char* kPopupLabel = "popup-window";

// Shares of the monitor from the raw numbers: ratio clamped to 0.1..1 (0.8
// when absent), width and height clamped likewise, else the ratio.
std::pair<double, double> popup_shares(std::optional<double> ratio, std::optional<double> width,
                                       std::optional<double> height);

bool handle_popup_window_url(const std::string& address, const kerno::App& app);
void open_popup_window(const kerno::App& app, const std::string& url, std::pair<double, double> shares,
                       const std::optional<std::string>& title);
web_window::WebWindowOptions popup_window_options(const std::string& url, std::pair<double, double> shares,
                                                  const std::optional<std::string>& title);

}  // namespace marovia::popup_window
