#pragma once
// Start-up stage 2 and the rest of the process's life: the run-event handler
// (records, the Ready step with the tray menu and the deferred navigation of
// the main window).
#include <string>

#include "kerno/app.hpp"

namespace marovia::program {

// The handler for App::run(): one run event at a time, on the main thread.
void handle_run_event(kerno::App& app, const kerno::RunEvent& event);

// The Ready step.
void handle_ready(const kerno::App& app);

// Takes the stored entry address out of AppState and sends `main` there
// ("window.location.replace(<JS literal>)"), then unminimises, shows and
// focuses it.
void navigate_main_on_ready(const kerno::App& app);

// The navigation script for `url`.
std::string location_replace_script(const std::string& url);

}  // namespace marovia::program
