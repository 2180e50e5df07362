#pragma once
// The branded assistant window ("myapp://openFerrowWindow?url=..."): one
// remembered, aspect-locked child window with a navigation bar, the page
// adapter and overlays for other sites; a second request only brings it forward.
#include <string>

#include "kerno/app.hpp"
#include "web_window/options.hpp"

namespace marovia::ferrow_window {

inline constexpr const char* kFerrowLabel = "ferrow-window";
inline constexpr double kDefaultRatio = 0.462;

bool intercept_open_ferrow_window(const std::string& address, const kerno::App& app);
void open_ferrow_window(const kerno::App& app, const std::string& address);
// The options of the assistant window for a page address, a raw ratio and a title.
web_window::WebWindowOptions ferrow_window_options(const std::string& url, std::optional<double> ratio,
                                                   const std::optional<std::string>& title,
                                                   const std::string& adapter_script_url);

}  // namespace marovia::ferrow_window
