/*
 * Runs wm::async_main end to end through a Program harness, which bundles a temporary home, a
 * shared hl::Desktop, a manual kerno runtime and StartupOptions whose callbacks record what
 * startup reached. ConsoleCapture collects the console output, and expect_stage0 compares it with
 * the expected stage-0 lines. The run log is parsed by run_log_entries, and the crash log and the
 * desktop's windows, tray and message boxes are inspected as well. The second-instance tests take
 * the instance lock themselves before calling async_main, then point activation_url at a
 * FakeInstance loopback server, or at a port where nothing listens.
 */
#include <gtest/gtest.h>

#include <httplib.h>

#include <cctype>
#include <thread>

#include "fixture.hpp"
#include "program/startup/env_config.hpp"
#include "program/startup/run_loop.hpp"
#include "program/startup/startup.hpp"
#include "support/console.hpp"
#include "test_common/loopback_server.hpp"

namespace wm = marovia::program;
using namespace startup_test;

namespace {

// Each line carries the "out: " prefix that ConsoleCapture::all_lines gives stdout lines. The
// stamp line holds only its prefix, because expect_stage0 checks the digits that follow it
// separately.
const std::vector<std::string> kFirstInstanceLines = {
    "out: [启动] 阶段0 main 入口：安装崩溃钩子",
    "out: Main program continues...",
    "out: [启动] 阶段0 已设置环境变量 KERNO_UPDATER_ENDPOINT_TIMESTAMP=",  // + the stamp
    "out: [启动] 阶段0 单例检测开始 mutex_id=com.qelt.com.tollvane",
    "out: [启动] 阶段0 单例检测通过，将构建 AppState 与 Kerno",
    "out: Running as single instance on Windows",
    "out: [启动] 阶段0 AppState 已创建，开始装配系统托盘默认图标与 Builder",
    "out: [启动] 阶段0 注册 Builder：system_tray、kerno_plugin_log、kerno_plugin_autostart、协议与命令",
};

// The first lines of `lines` that start like `expected`, with the stamp line
// checked for its digits.
void expect_stage0(const std::vector<std::string>& lines, const std::vector<std::string>& expected) {
  // An ASSERT failing here returns only from this void helper, and the calling test goes on.
  ASSERT_GE(lines.size(), expected.size()) << ::testing::PrintToString(lines);
  for (std::size_t i = 0; i < expected.size(); ++i) {
    // The stamp line is matched by prefix, since its value changes on every run.
    if (expected[i].find("KERNO_UPDATER_ENDPOINT_TIMESTAMP=") != std::string::npos) {
      ASSERT_EQ(lines[i].rfind(expected[i], 0), 0u) << lines[i];
      const std::string digits = lines[i].substr(expected[i].size());
      EXPECT_FALSE(digits.empty());
      for (char c : digits) EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(c))) << lines[i];
      // A leading '0' is refused, so a value of "0" or a zero-padded number fails.
      EXPECT_NE(digits[0], '0');
      // The digits must equal the variable in this process's environment. The handover test unsets
      // it first, so a match shows this run set it again.
      EXPECT_EQ(digits, std::getenv("KERNO_UPDATER_ENDPOINT_TIMESTAMP"));
    } else {
      EXPECT_EQ(lines[i], expected[i]);
    }
  }
}

// The run log's entries as "tag message" (first line of each).
std::vector<std::string> run_log_entries(const fs::path& path) {
  std::vector<std::string> out;
  std::istringstream in(read_file(path));
  std::string line;
  while (std::getline(in, line)) {
    // "[2026-01-01T10:00:00][INFO][startup] text"
    if (line.size() > 29 && line[0] == '[' && line.compare(20, 7, "][INFO]") == 0) {
      // The tag ends at the first "] " after 28. For "[…][INFO][startup] text" the result is
      // "startup text".
      const auto close = line.find("] ", 28);
      if (close != std::string::npos) out.push_back(line.substr(28, close - 28) + " " + line.substr(close + 2));
    }
  }
  return out;
}

bool run_log_tagged_empty(const std::string& log) {
  // True when the log holds no INFO record tagged startup or startup-error.
  return log.find("][INFO][startup] ") == std::string::npos && log.find("][INFO][startup-error] ") == std::string::npos;
}

struct Program {
  TempHome home;
  std::shared_ptr<hl::Desktop> desk = std::make_shared<hl::Desktop>();
  std::shared_ptr<kerno::Runtime> rt = kerno::Runtime::manual();
  // Set by the callbacks below, so tests can tell whether startup built a backend or started the
  // activation service.
  bool backend_made = false;
  bool service_started = false;
  wm::StartupOptions options;

  Program() {
    // The lambdas capture this, so a Program must not be copied or moved after construction.
    options.make_backend = [this] {
      backend_made = true;
      return hl::make_backend(desk);
    };
    options.runtime = rt;
    options.lock_path = home.lock().string();
    options.setup.start_activation_service = [this](const kerno::App&) { service_started = true; };
    // This replaces the real event loop. It starts the desktop with wm::handle_run_event, lets it
    // settle, advances it by 1000ms, settles again, and returns 0 as the run's exit code.
    options.run = [this](kerno::App& app) {
      desk->start(app, wm::handle_run_event);
      desk->settle();
      desk->advance(1000ms);
      desk->settle();
      return 0;
    };
  }
  // Clears the logger when the harness is destroyed, so a later test does not begin with this
  // one's logger still set.
  ~Program() { kerno::log::clear_logger(); }
};

// A stand-in for the running instance: answers every request with `status`.
struct FakeInstance {
  test::LoopbackServer server;
  int port = 0;
  std::vector<std::string> targets;
  explicit FakeInstance(int status) {
    // The pattern ".*" matches every path, and each request is recorded as "METHOD target" before
    // it gets the fixed status.
    server.http.Get(".*", [this, status](const httplib::Request& req, httplib::Response& res) {
      targets.push_back(req.method + " " + req.target);
      res.status = status;
    });
    port = server.start();
  }
};

}  // namespace

TEST(Startup, FirstInstanceBuildsAndOpensThePortalAtReady) {
  Program p;
  support::ConsoleCapture capture;
  const int code = wm::async_main(p.options);
  EXPECT_EQ(code, 0);
  expect_stage0(capture.all_lines(), kFirstInstanceLines);
  EXPECT_TRUE(p.service_started);

  ASSERT_TRUE(p.desk->has_window("main"));
  const auto main = p.desk->window("main");
  EXPECT_TRUE(main.visible);
  const std::string replace = "window.location.replace(\"" + wm::online_entry_url() + "\")";
  // The exact navigation script must be among those the main window received.
  EXPECT_NE(std::find(main.scripts.begin(), main.scripts.end(), replace), main.scripts.end());
  ASSERT_TRUE(p.desk->tray());
  // 48 is the width of the default icon's chosen image, as tray_icon_test also checks.
  EXPECT_EQ(p.desk->tray()->icon.width, 48u);
  EXPECT_EQ(p.desk->tray()->menu.size(), 3u);

  // The stage-0 lines are in the run log under their tag, followed by the
  // logging plug-in's records.
  const auto entries = run_log_entries(p.home.run_log());
  ASSERT_GE(entries.size(), kFirstInstanceLines.size());
  for (std::size_t i = 0; i < kFirstInstanceLines.size(); ++i) {
    // substr(5) drops the "out: " prefix. Each entry is compared by prefix because the stamp line
    // has digits after it.
    const std::string want = "startup " + kFirstInstanceLines[i].substr(5);
    EXPECT_EQ(entries[i].substr(0, want.size()), want);
  }
  const std::string log = read_file(p.home.run_log());
  EXPECT_NE(log.find("][INFO][Marovia] [启动] 阶段2 Kerno App::build 完成，即将 app.run()"), std::string::npos);
  EXPECT_NE(log.find("][INFO][Marovia] [启动] 阶段2 Ready 阶段初始化完成"), std::string::npos);
}

TEST(Startup, FailedMainWindowEndsInTheBuildFailurePath) {
  Program p;
  // Every create_window call fails with this message, so building the main window fails.
  p.desk->fail_always("create_window", "no web view");
  bool ran = false;
  // This replaces the harness's run callback, so ran shows whether startup ever got past the
  // build.
  p.options.run = [&](kerno::App&) {
    ran = true;
    return 0;
  };
  support::ConsoleCapture capture;
  EXPECT_EQ(wm::async_main(p.options), 1);
  EXPECT_FALSE(ran);
  EXPECT_FALSE(p.service_started);

  // The error record (through the logging plug-in, into the run log).
  const std::string log = read_file(p.home.run_log());
  EXPECT_NE(log.find("][ERROR][Marovia] [启动] 阶段2 Kerno App::build 失败: 主窗口创建失败: no web view\n"),
            std::string::npos)
      << log;
  // The one-line fatal entry in the run log.
  const auto entries = run_log_entries(p.home.run_log());
  // The fatal entry is written at INFO level under the tag "fatal", so run_log_entries picks it
  // up.
  EXPECT_NE(
      std::find(entries.begin(), entries.end(), "fatal kerno builder build (windows): 主窗口创建失败: no web view"),
      entries.end())
      << ::testing::PrintToString(entries);
  // The fatal-error record in the crash log.
  const std::string crash = read_file(p.home.crash_log());
  EXPECT_NE(crash.find("Fatal error in kerno builder build (windows): 主窗口创建失败: no web view"), std::string::npos)
      << crash;
  // The error box with the error between its details label and the advice.
  ASSERT_EQ(p.desk->message_boxes().size(), 1u);
  const auto& box = p.desk->message_boxes()[0];
  EXPECT_EQ(box.title, "Marovia启动失败");
  EXPECT_EQ(box.text,
            "应用启动失败，可能是 WebView2 运行时异常或被安全软件拦截。\n\n错误详情：主窗口创建失败: no web view\n\n"
            "建议操作：\n1. 重启电脑后再试\n2. 重新安装 Microsoft Edge WebView2 运行时\n3. "
            "如问题持续，请卸载并重新安装本应用");
  EXPECT_EQ(box.kind, kerno::MessageKind::Error);
}

TEST(Startup, SecondInstanceHandsOverAndExitsZero) {
  // Whatever status the running instance answers with, this process exits 0 and prints the same
  // lines.
  for (int status : {200, 404, 500}) {
    SCOPED_TRACE(status);
    Program p;
    // The returned lock stands for the already-running instance. It must stay alive while
    // async_main runs, so that async_main sees another holder.
    auto first = wm::acquire_instance_lock(p.options.lock_path);  // the running instance
    ASSERT_TRUE(first && first->first());
    FakeInstance instance(status);
    p.options.activation_url = "http://127.0.0.1:" + std::to_string(instance.port) + "/?action=activate";
    unsetenv("KERNO_UPDATER_ENDPOINT_TIMESTAMP");

    support::ConsoleCapture capture;
    EXPECT_EQ(wm::async_main(p.options), 0);
    EXPECT_FALSE(p.backend_made);
    EXPECT_EQ(instance.targets, std::vector<std::string>{"GET /?action=activate"});
    // The first four lines, up to the start of the single-instance check, are the same as for a
    // first instance.
    std::vector<std::string> expected(kFirstInstanceLines.begin(), kFirstInstanceLines.begin() + 4);
    expected.insert(
        expected.end(),
        {"err: [Marovia] 单例：检测到已有实例，将向 http://127.0.0.1:3000/?action=activate 发送激活请求后退出本进程",
         "out: 单例激活：成功通知已运行实例激活主窗口", "err: [Marovia] 单例：已通知旧实例激活主窗口，本进程退出"});
    expect_stage0(capture.all_lines(), expected);
    // Exactly these lines, with nothing printed after them.
    EXPECT_EQ(capture.all_lines().size(), expected.size());

    const auto entries = run_log_entries(p.home.run_log());
    ASSERT_EQ(entries.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
      const bool err = expected[i].rfind("err: ", 0) == 0;
      // Lines printed to stderr go into the run log under the tag startup-error, and stdout lines
      // under startup.
      const std::string want = std::string(err ? "startup-error " : "startup ") + expected[i].substr(5);
      EXPECT_EQ(entries[i].substr(0, want.size()), want);
    }
  }
}

TEST(Startup, SecondInstanceWithNobodyListening) {
  Program p;
  auto first = wm::acquire_instance_lock(p.options.lock_path);
  ASSERT_TRUE(first && first->first());
  int port;
  {
    // The server is started and destroyed inside this scope, so the port is known but nothing
    // listens on it afterwards.
    FakeInstance gone(200);
    port = gone.port;
  }
  p.options.activation_url = "http://127.0.0.1:" + std::to_string(port) + "/?action=activate";
  support::ConsoleCapture capture;
  EXPECT_EQ(wm::async_main(p.options), 0);
  const auto lines = capture.all_lines();
  // Seven lines: the four shared ones, the handover announcement, the connection error at index 5,
  // and the advice at index 6.
  ASSERT_EQ(lines.size(), 7u) << ::testing::PrintToString(lines);
  // Only the prefix is compared, because the connection error's text follows it.
  EXPECT_EQ(lines[5].rfind("err: 单例激活：无法连接到已运行实例（127.0.0.1:3000）: ", 0), 0u) << lines[5];
  EXPECT_EQ(lines[6],
            "err: [Marovia] 单例：激活失败（常见原因：旧实例未成功监听 3000 端口或已被防火墙拦截）。"
            "请结束残留进程后重试，或查看旧实例日志中的「HTTP服务器」行");
  const auto entries = run_log_entries(p.home.run_log());
  ASSERT_EQ(entries.size(), 7u);
  EXPECT_EQ(entries[5].rfind("startup-error 单例激活：无法连接到已运行实例", 0), 0u);
}

TEST(Startup, UnusableLockIsAFatalStartFailure) {
  Program p;
  // A folder at the lock path makes acquiring the lock fail.
  fs::create_directories(p.options.lock_path);  // a folder where the lock file should be
  support::ConsoleCapture capture;
  EXPECT_EQ(wm::async_main(p.options), wm::kFatalStartupExitCode);
  EXPECT_FALSE(p.backend_made);
  const std::string crash = read_file(p.home.crash_log());
  EXPECT_NE(crash.find("Failed to create the instance mutex: "), std::string::npos) << crash;
}

TEST(Startup, OversizedRunLogIsReplacedWhenThePluginStarts) {
  Program p;
  fs::create_directories(p.home.run_log().parent_path());
  {
    // A log of 40001 bytes is written before startup, so the plug-in finds an oversized file when
    // it starts.
    std::ofstream(p.home.run_log()) << std::string(40001, 'x');
  }
  support::ConsoleCapture capture;
  EXPECT_EQ(wm::async_main(p.options), 0);
  const std::string log = read_file(p.home.run_log());
  // This start's stage-0 lines went with the old file; the new one begins
  // with the plug-in's records.
  EXPECT_EQ(log.find(std::string(40001, 'x')), std::string::npos);
  // The stage-0 lines of this start went into the old file, so the new file has no startup-tagged
  // records.
  EXPECT_TRUE(run_log_tagged_empty(log));
  // The new file starts with a record header.
  EXPECT_EQ(log.rfind("[", 0), 0u);
  EXPECT_NE(log.find("][INFO][Marovia] [启动] 阶段1 setup 开始"), std::string::npos);
}
