#pragma once
// The news reader window ("myapp://openWindowNews?url=..."): a fixed-size
// child window whose page has its own title bar hidden by page scripts.
#include <string>

#include "kerno/app.hpp"

namespace marovia::news_window {

inline constexpr const char* kNewsLabel = "news-window";

// True for a news address (the caller blocks the navigation); the window opens in a task.
bool intercept_open_news_window(const std::string& address, const kerno::App& app);
void open_news_window(const kerno::App& app, const std::string& address);

// The title-hiding scripts. The immediate one runs inside one animation
// frame; `guarded` makes it do nothing when the style is already there (the
// form used as initialization script).
std::string immediate_title_script(bool guarded);
std::string delayed_title_style_script();  // 10 ms after the build
std::string delayed_title_call_script();   // 100 ms
std::string observe_title_script();        // 200 ms

// Evaluate the delayed scripts at 10 and 100 ms, and the observing one at 200 ms.
void hide_pc_title_task(const kerno::Window& window);
void observe_pc_title_task(const kerno::Window& window);

}  // namespace marovia::news_window
