/*
 * main_entry makes sure a runtime exists, then async_main runs stage 0. That stage installs the
 * crash hook, exports a start timestamp and takes the single-instance lock; a second start instead
 * hands off to the running instance over HTTP and returns 0. The first instance builds AppState,
 * the tray icon, the log plug-in and the Builder, then runs the loop and flushes the deferred
 * writes. If a restart was requested, it then frees the activation port and the lock and
 * re-executes the program path it read at start. StartupOptions fields can replace the lock path,
 * log folder, updater engine, run loop and relaunch.
 */
#include "program/startup/startup.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>

#include <fmt/format.h>

#include "config/config.hpp"
#include "crash_report/crash_report.hpp"
#include "kerno/log.hpp"
#include "kerno/panic.hpp"
#include "program/app_state.hpp"
#include "program/bridge/commands.hpp"
#include "program/bridge/schemes.hpp"
#include "program/startup/activation.hpp"
#include "program/startup/run_log.hpp"
#include "program/startup/run_loop.hpp"
#include "program/startup/settings_wiring.hpp"
#include "program/startup/tray_icon.hpp"
#include "support/console.hpp"
#include "tray_manager/system_tray_manager.hpp"
#include "updater/updater_window_manager.hpp"
#include "web_window/window_state.hpp"
#include "window_manager/main_window.hpp"
#include "zmr_report/zmr_report.hpp"

namespace marovia::program {

namespace {

// A stage-0 line: to its stream, then to the run log under its tag.
void stage0_out(const std::string& text) {
  // Each stage-0 line goes to the console stream and is also appended to the run log under the
  // "startup" tag.
  support::out_line(text);
  crash_report::append_app_log("startup", text);
}
void stage0_err(const std::string& text) {
  support::err_line(text);
  crash_report::append_app_log("startup-error", text);
}

// A start-up failure the crash hook records; the process then ends.
int fatal_startup(const std::string& message) {
  // The message is reported through the crash hook's panic path. The caller returns
  // kFatalStartupExitCode as the process's exit code.
  kerno::report_panic({message, "program/startup/startup.cpp", "main"});
  return kFatalStartupExitCode;
}

int hand_off_to_running_instance(const StartupOptions& options) {
  stage0_err(fmt::format("[Marovia] 单例：检测到已有实例，将向 {} 发送激活请求后退出本进程", kActivationUrl));
  const auto outcome = send_activation_request(options.activation_url, options.activation_timeout_ms);
  bool success = false;
  // Only Answered counts as success. ClientError and RequestError differ only in the text that is
  // logged.
  switch (outcome.kind) {
    case ActivationOutcome::Kind::ClientError: stage0_err("单例激活：无法创建 HTTP 客户端: " + outcome.error); break;
    case ActivationOutcome::Kind::RequestError:
      stage0_err("单例激活：无法连接到已运行实例（127.0.0.1:3000）: " + outcome.error);
      break;
    case ActivationOutcome::Kind::Answered:
      stage0_out("单例激活：成功通知已运行实例激活主窗口");
      success = true;
      break;
  }
  if (success) {
    stage0_err("[Marovia] 单例：已通知旧实例激活主窗口，本进程退出");
  } else {
    stage0_err(
        "[Marovia] 单例：激活失败（常见原因：旧实例未成功监听 3000 端口或已被防火墙拦截）。"
        "请结束残留进程后重试，或查看旧实例日志中的「HTTP服务器」行");
  }
  // Returns 0 whether or not the activation succeeded.
  return 0;
}

// The program file as it is now: after an installation has replaced it,
// /proc/self/exe names the deleted old file, so this is read at start.
std::string program_path_at_start() {
  std::error_code ec;
  // If the link cannot be read, the result is an empty string, which exec_program refuses to run.
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : path.string();
}

void exec_program(const std::string& program) {
  if (program.empty()) {
    support::err_line("[应用] 重启失败：程序路径未知");
    return;
  }
  // argv holds only the program path, so the new process starts without the old one's arguments.
  char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
  ::execv(program.c_str(), argv);
  // execv returns only on failure, so reaching this line means the restart failed, and errno holds
  // the reason.
  support::err_line(fmt::format("[应用] 重启失败：{}", std::strerror(errno)));
}

kerno::Result<std::filesystem::path> run_log_folder() {
  auto path = crash_report::run_log_path();
  // The log plug-in's folder is the folder that contains the run log file.
  if (!path) return kerno::fail("the application-data folder cannot be found");
  return path->parent_path();
}

}  // namespace

// Wraps the build error in fixed advice text for the fatal-error box.
std::string build_failure_text(const std::string& error) {
  return "应用启动失败，可能是 WebView2 运行时异常或被安全软件拦截。\n\n错误详情：" + error +
         "\n\n建议操作：\n1. 重启电脑后再试\n2. 重新安装 Microsoft Edge WebView2 运行时\n3. "
         "如问题持续，请卸载并重新安装本应用";
}

std::shared_ptr<kerno::updater::Engine> default_updater_engine() {
  const config::UpdateSettings settings = config::update_settings();
  kerno::updater::EngineOptions o;
  o.endpoints = settings.endpoints;
  o.public_key = settings.public_key;
  o.current_version = std::string(config::kVersion);
  // The updater target is fixed; endpoints and the public key come from config.
  o.target = "linux-x86_64";
  return kerno::updater::make_engine(std::move(o));
}

int async_main(StartupOptions& options) {
  // Read before anything else, while the path still names the running program file.
  const std::string program = program_path_at_start();
  stage0_out("[启动] 阶段0 main 入口：安装崩溃钩子");
  // Without a crash-log folder the hook still records to standard error and
  // the run log: start-up goes on.
  if (auto hooked = crash_report::install_panic_hook(); !hooked)
    support::err_line("Crash log unavailable: " + hooked.error());
  stage0_out("Main program continues...");

  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  // A clock reading before the epoch is fatal, because the timestamp below is unsigned.
  if (since_epoch.count() < 0) return fatal_startup("SystemTimeError: the system clock is before 1970-01-01");
  const auto stamp =
      std::to_string(static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count()));
  ::setenv(kTimestampVariable, stamp.c_str(), 1);
  stage0_out(fmt::format("[启动] 阶段0 已设置环境变量 {}={}", kTimestampVariable, stamp));

  stage0_out(fmt::format("[启动] 阶段0 单例检测开始 mutex_id={}", kInstanceId));
  auto lock_path =
      options.lock_path.empty() ? instance_lock_path(kInstanceId) : support::Result<std::string>(options.lock_path);
  if (!lock_path) return fatal_startup("Failed to create the instance mutex: " + lock_path.error());
  auto instance = acquire_instance_lock(*lock_path);
  if (!instance) return fatal_startup("Failed to create the instance mutex: " + instance.error());
  // A second start returns here, before the backend is created or any window is built.
  if (!instance->first()) return hand_off_to_running_instance(options);

  stage0_out("[启动] 阶段0 单例检测通过，将构建 AppState 与 Kerno");
  stage0_out("Running as single instance on Windows");
  auto state = std::make_shared<AppState>();
  stage0_out("[启动] 阶段0 AppState 已创建，开始装配系统托盘默认图标与 Builder");

  auto icon = load_default_tray_icon();
  if (!icon) return fatal_startup("Failed to load icon: " + icon.error());
  kerno::TrayOptions tray;
  tray.icon = std::move(*icon);
  stage0_out("[启动] 阶段0 注册 Builder：system_tray、kerno_plugin_log、kerno_plugin_autostart、协议与命令");

  // The logging plug-in, which also hands over the application handle so
  // that a failed build can still show its message box.
  kerno::App built_so_far;
  kerno::plugins::LogOptions log_options;
  log_options.level = kerno::log::Level::Info;
  // A caller-supplied folder function replaces run_log_folder.
  log_options.folder = options.log_folder ? options.log_folder : run_log_folder;
  log_options.file_name = std::string(config::kProductName) + ".log";
  kerno::Plugin log_plugin = kerno::plugins::log_plugin(std::move(log_options));
  log_plugin.init = [init = std::move(log_plugin.init), &built_so_far](kerno::App& app) {
    // The first code after the backend's start, which may have installed a
    // JavaScript engine's fault handlers over the crash hook's.
    crash_report::reclaim_fatal_signals();
    // Copying the handle here is what lets the build-failure branch show its message box.
    built_so_far = app;
    return init ? init(app) : kerno::ok();
  };

  // Both the backend and the runtime come from options; main_entry has already filled in the
  // runtime if none was supplied.
  kerno::Builder builder(options.make_backend(), options.runtime);
  builder.tray(std::move(tray))
      .plugin(std::move(log_plugin))
      .register_uri_scheme("myapp", handle_myapp_scheme)
      .invoke_handler(dispatch_command)
      .command_screen(config::command_screen())
      .manage(state)
      .manage(make_settings_context(state))
      .manage(std::make_shared<window_manager::MainWindowFactory>())
      .setup(make_setup_hook(options.setup))
      .on_tray_event(tray_manager::handle_tray_event)
      .package_version(std::string(config::kVersion))
      .updater(options.updater_engine ? options.updater_engine : default_updater_engine(), updater::kUpdaterWindowLabel)
      .register_uri_scheme("auth-callback", handle_auth_callback_scheme);
  // Assets are registered only when the caller supplied a handler.
  if (options.assets) builder.assets(options.assets);

  auto app = builder.build();
  if (!app) {
    const std::string& e = app.error();
    if (kerno::log::has_logger()) kerno::log::error(kRunLogTarget, "[启动] 阶段2 Kerno App::build 失败: " + e);
    crash_report::append_fatal_error(kBuildFailurePlace, e);
    // This handle is set only if the log plug-in's init ran before the build failed.
    if (built_so_far) {
      crash_report::show_fatal_error_box(built_so_far.desktop(), kBuildFailureCaption, build_failure_text(e));
    } else {
      support::err_line("the error box cannot be shown: the shell did not start");
    }
    // A failed build returns 1, not kFatalStartupExitCode.
    return 1;
  }
  kerno::log::info(kRunLogTarget, "[启动] 阶段2 Kerno App::build 完成，即将 app.run()");
  // options.run lets a caller replace the event loop; by default handle_run_event processes each
  // event.
  const int code = options.run ? options.run(*app) : app->run(handle_run_event);
  // Writes handed off the main thread while the loop ran reach the disk
  // before the process ends.
  zmr_report::flush_report_queue_writes(*app);
  web_window::flush_window_state_writes();
  // Without a restart request, the loop's code is returned right after the flushes.
  if (!app->restart_requested()) return code;
  // A new start only once the port and the lock are free, so that it runs
  // as the first instance rather than handing over to this one.
  stop_activation_service();
  // Destroying the guard closes the lock file, which releases the flock before the new process
  // tries to take it.
  instance->guard.reset();
  if (options.relaunch)
    options.relaunch(program);
  else
    exec_program(program);
  // Reached only when relaunch returns or execv fails; on a successful exec this process image is
  // already gone.
  return code;
}

int main_entry(StartupOptions options) {
  try {
    // A runtime is created only when the caller supplied none, and an exception thrown while
    // creating it ends start-up with kFatalStartupExitCode.
    if (!options.runtime) options.runtime = kerno::Runtime::threaded();
  } catch (const std::exception& e) {
    support::err_line(std::string("Failed building the Runtime: ") + e.what());
    return kFatalStartupExitCode;
  }
  return async_main(options);
}

}  // namespace marovia::program
