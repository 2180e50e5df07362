#pragma once
// The process entry and start-up stage 0: crash hook, the updater's time
// stamp, the single-instance check with the hand-off of a second start, and
// the assembly, build and run of the application.
#include <functional>
#include <memory>
#include <string>

#include "kerno/app.hpp"
#include "kerno/backend.hpp"
#include "kerno/plugins/log.hpp"
#include "program/startup/setup.hpp"
#include "program/startup/single_instance.hpp"

namespace marovia::program {

inline constexpr const char* kTimestampVariable = "KERNO_UPDATER_ENDPOINT_TIMESTAMP";
inline constexpr const char* kBuildFailurePlace = "kerno builder build (windows)";
inline constexpr const char* kBuildFailureCaption = "Marovia启动失败";
// Exit code of the start-up failures other than a failed build.
inline constexpr int kFatalStartupExitCode = 2;

// The message-box text of a failed build.
std::string build_failure_text(const std::string& error);

// What the entry is made of; the program uses the defaults with the GTK
// backend, tests a headless desktop.
struct StartupOptions {
  std::function<std::unique_ptr<kerno::Backend>()> make_backend;
  std::shared_ptr<kerno::Runtime> runtime;  // empty: a threaded run time
  std::string lock_path;                    // empty: instance_lock_path(kInstanceId)
  std::string activation_url = kActivationUrl;
  long activation_timeout_ms = 2000;
  kerno::SchemeHandler assets;  // the embedded front end; empty: none
  SetupOptions setup;
  // Log folder of the logging plug-in; empty: the run log's folder.
  std::function<kerno::Result<std::filesystem::path>()> log_folder;
  // Runs the built application and returns the exit code; empty: app.run(handle_run_event).
  std::function<int(kerno::App&)> run;
  // The shell's updater engine; empty: the real one with the compiled-in
  // update settings.
  std::shared_ptr<kerno::updater::Engine> updater_engine;
  // Starts the program anew after App::restart(), once the lock and the
  // activation port are free; empty: execv of the program path read at start.
  std::function<void(const std::string& program)> relaunch;
};

// The real updater engine for the compiled-in update settings.
std::shared_ptr<kerno::updater::Engine> default_updater_engine();

// Stage 0 to the end of the run; returns the process's exit code.
int async_main(StartupOptions& options);
// Builds the run time and runs async_main; returns the exit code.
int main_entry(StartupOptions options);

}  // namespace marovia::program
