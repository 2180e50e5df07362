// Start-up scenarios with real marovia processes (under Xvfb):
// `startup_gui_driver <scenario> <marovia> <crash trigger> [<program for the
// local environment> <node> <portal.js> <key grabber>]`, the same paths for
// every scenario; `--list` names the scenarios. Each runs in a fresh home
// folder and reports through the GUI harness (scenario_harness.hpp); a
// failure is followed by what the children wrote.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gio/gio.h>
#include <nlohmann/json.hpp>

#include "bus_call.hpp"
#include "config/version.hpp"
#include "plasma_shell.hpp"
#include "program/startup/single_instance.hpp"
#include "sni_watcher.hpp"
#include "startup_driver.hpp"
#include "test_common/child_process.hpp"
#include "test_common/temp_dir.hpp"

namespace startup_gui {

using gui::bus_call;

std::string marovia_path;
std::string self_path_of_driver;  // this driver, for its helper modes
std::string crash_trigger_path;   // the preload library of the crash scenarios
fs::path home;

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string l;
  while (std::getline(in, l)) out.push_back(l);
  return out;
}
fs::path run_log() { return home / "data" / "com.qelt.tollvane" / "logs" / "Marovia.log"; }
fs::path lock_path() { return home / "run" / "com.qelt.com.tollvane.lock"; }

// The run log's entries under `tag`, their messages.
std::vector<std::string> run_log_tagged(const std::string& tag) {
  std::vector<std::string> out;
  const std::string mark = "][INFO][" + tag + "] ";
  for (const auto& l : lines_of(read_file(run_log()))) {
    const auto at = l.find(mark);
    if (l.size() > 21 && l[0] == '[' && at == 20) out.push_back(l.substr(at + mark.size()));
  }
  return out;
}
int count_in_log(const std::string& text) {
  int n = 0;
  for (const auto& l : lines_of(read_file(run_log())))
    if (l.find(text) != std::string::npos) ++n;
  return n;
}

// Runs a command and gives its standard output.
std::string run(const std::vector<std::string>& argv) {
  static int n = 0;
  Child c(argv, fmt::format("cmd{}", n++));
  if (!c.wait(20s)) throw Failure("command did not end: " + argv[0]);
  return read_file(c.out);
}

bool port_answers(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<std::uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  close(fd);
  return ok;
}

bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit, std::chrono::milliseconds pause) {
  const auto until = Clock::now() + limit;
  while (Clock::now() < until) {
    if (cond()) return true;
    std::this_thread::sleep_for(pause);
  }
  return cond();
}

std::string visible_main_windows() { return run({"xdotool", "search", "--onlyvisible", "--name", "^Marovia$"}); }

const std::vector<std::string> kStage0Head = {
    "[启动] 阶段0 main 入口：安装崩溃钩子",
    "Main program continues...",
    "[启动] 阶段0 已设置环境变量 KERNO_UPDATER_ENDPOINT_TIMESTAMP=",
    "[启动] 阶段0 单例检测开始 mutex_id=com.qelt.com.tollvane",
};
const std::string kAnnounce =
    "[Marovia] 单例：检测到已有实例，将向 http://127.0.0.1:3000/?action=activate 发送激活请求后退出本进程";
const std::string kConnectError = "单例激活：无法连接到已运行实例（127.0.0.1:3000）: ";
const std::string kFailureLine =
    "[Marovia] 单例：激活失败（常见原因：旧实例未成功监听 3000 "
    "端口或已被防火墙拦截）。请结束残留进程后重试，或查看旧实例日志中的「HTTP服务器」行";

void expect_stage0_head(const std::vector<std::string>& out) {
  expect(out.size() >= kStage0Head.size(), "too few stage-0 lines: " + std::to_string(out.size()));
  for (std::size_t i = 0; i < kStage0Head.size(); ++i) {
    expect(out[i].rfind(kStage0Head[i], 0) == 0, "stage-0 line " + std::to_string(i) + ": " + out[i]);
  }
}

// The first instance, up and listening, its main window on screen.
std::unique_ptr<Child> start_first() {
  auto first = std::make_unique<Child>(std::vector<std::string>{marovia_path}, "first");
  expect(eventually([] { return port_answers(3000); }, 30s), "the first instance never listened on 3000");
  expect(eventually([] { return !visible_main_windows().empty(); }, 20s), "the main window never showed");
  expect(!first->wait(0ms), "the first instance ended");
  return first;
}

void second_instance() {
  auto first = start_first();
  // Take main off the screen, as hiding it to the tray does.
  const std::string id = lines_of(visible_main_windows()).at(0);
  run({"xdotool", "windowunmap", "--sync", id});
  expect(visible_main_windows().empty(), "main still visible after unmapping");

  Child second({marovia_path}, "second");
  const auto code = second.wait(2500ms);
  expect(code.has_value(), "the second instance did not end within 2.5 s");
  expect(*code == 0, fmt::format("second instance exit code {}", *code));
  const auto out = second.out_lines();
  expect_stage0_head(out);
  expect(out.size() == 5 && out[4] == "单例激活：成功通知已运行实例激活主窗口",
         "second stdout: " + read_file(second.out));
  const auto err = second.err_lines();
  expect(err.size() == 2 && err[0] == kAnnounce && err[1] == "[Marovia] 单例：已通知旧实例激活主窗口，本进程退出",
         "second stderr: " + read_file(second.err));

  expect(eventually([] { return !visible_main_windows().empty(); }, 5s),
         "the first instance's main window was not shown");
  expect(count_in_log("本地激活服务：收到激活主窗口请求") == 1, "activation record count");

  // Both starts' stage-0 lines in the one run log, under their tags.
  const auto startup = run_log_tagged("startup");
  int heads = 0;
  for (const auto& l : startup) heads += l == kStage0Head[0];
  expect(heads == 2, fmt::format("{} stage-0 starts in the run log", heads));
  const auto errors = run_log_tagged("startup-error");
  expect(errors.size() == 2 && errors[0] == kAnnounce, "startup-error entries: " + std::to_string(errors.size()));
  expect(std::find(startup.begin(), startup.end(), "单例激活：成功通知已运行实例激活主窗口") != startup.end(),
         "success line not in the run log");
}

// A Wayland session that asks GTK for Wayland alone: the program still
// opens its windows on the X display (Xwayland in such a session).
void wayland_asked() {
  setenv("GDK_BACKEND", "wayland", 1);
  setenv("XDG_SESSION_TYPE", "wayland", 1);
  auto first = start_first();
  expect(!first->wait(0ms), "the program ended");
}

std::string curl(const std::vector<std::string>& extra) {
  std::vector<std::string> argv = {"curl", "-s", "--noproxy", "*", "--max-time", "5"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  return run(argv);
}

void service() {
  auto first = start_first();
  const int before = count_in_log("本地激活服务：收到激活主窗口请求");
  expect(curl({"http://127.0.0.1:3000/?action=activate"}) == "Window Activated", "activate");
  expect(curl({"http://127.0.0.1:3000/?a=1&b=2"}) == "OK", "a=1&b=2");
  expect(curl({"http://127.0.0.1:3000/?act%69on=activate"}) == "Window Activated", "act%69on");
  expect(curl({"http://127.0.0.1:3000/?action=ACTIVATE"}) == "OK", "ACTIVATE");
  expect(curl({"-X", "POST", "-d", "body", "http://localhost:3000/some/path?action=activate"}) == "Window Activated",
         "POST");
  // Two requests on one connection: the second reuses it.
  const std::string two =
      curl({"-w", " %{num_connects}\n", "http://127.0.0.1:3000/?x=1", "http://127.0.0.1:3000/?action=activate"});
  expect(two == "OK 1\nWindow Activated 0\n", "two requests: " + two);
  expect(eventually([&] { return count_in_log("本地激活服务：收到激活主窗口请求") == before + 4; }, 5s),
         fmt::format("activation records: {}", count_in_log("本地激活服务：收到激活主窗口请求") - before));

  // Refused, with nothing done.
  expect(curl({"-w", "%{http_code}", "-o", "/dev/null", "-H", "Host: evil.example:3000",
               "http://127.0.0.1:3000/?action=activate"}) == "403",
         "foreign Host not refused");
  expect(curl({"-w", "%{http_code}", "-o", "/dev/null", "-H", "Sec-Fetch-Mode: cors",
               "http://127.0.0.1:3000/?action=activate"}) == "403",
         "background fetch not refused");
  expect(curl({"-w", "%{http_code}", "-o", "/dev/null", "-H", "Sec-Fetch-Mode: navigate",
               "http://127.0.0.1:3000/?action=activate"}) == "200",
         "top-level navigation refused");
  // One more accepted request as a round trip: once its record is there,
  // the refused ones would have left theirs too.
  expect(curl({"http://127.0.0.1:3000/?action=activate"}) == "Window Activated", "activate after the refusals");
  expect(eventually([&] { return count_in_log("本地激活服务：收到激活主窗口请求") >= before + 6; }, 5s),
         "the last activation record");
  expect(count_in_log("本地激活服务：收到激活主窗口请求") == before + 6, "a refused request was acted on");
}

// A connection to the activation service on 127.0.0.1:3000; -1 when none.
int connect_service() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(3000);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Everything the peer sends until `want` answers' bodies are in or it closes.
std::string read_answers(int fd, int want, std::chrono::milliseconds limit) {
  std::string got;
  const auto end = std::chrono::steady_clock::now() + limit;
  timeval tv{0, 200'000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  const std::regex body(R"(\r\n\r\n(OK|Window Activated))");
  while (std::chrono::steady_clock::now() < end) {
    auto n = std::distance(std::sregex_iterator(got.begin(), got.end(), body), std::sregex_iterator());
    if (n >= want) break;
    char buf[4096];
    const ssize_t r = ::recv(fd, buf, sizeof buf, 0);
    if (r == 0) break;
    if (r > 0) got.append(buf, static_cast<std::size_t>(r));
  }
  return got;
}

// The running instance's service under a crowd: 1000 idle connections and
// 200 that send a byte now and then. A second start still hands over and
// exits 0; pipelined requests are each answered, in order; a frame's
// navigation is refused.
void crowded() {
  auto first = start_first();
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &lim);
  std::vector<int> idle, trickling;
  for (int i = 0; i < 1000; ++i) {
    const int fd = connect_service();
    expect(fd >= 0, fmt::format("idle connection {} refused", i));
    idle.push_back(fd);
  }
  for (int i = 0; i < 200; ++i) {
    const int fd = connect_service();
    expect(fd >= 0, fmt::format("trickling connection {} refused", i));
    (void)!::send(fd, "GET /?a=1 HTTP/1.1\r\n", 20, MSG_NOSIGNAL);
    trickling.push_back(fd);
  }
  std::atomic<bool> stop{false};
  std::thread trickle([&] {
    while (!stop) {
      for (int fd : trickling) (void)!::send(fd, "X", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      std::this_thread::sleep_for(100ms);
    }
  });
  struct Closer {
    std::atomic<bool>& stop;
    std::thread& t;
    std::vector<int>& a;
    std::vector<int>& b;
    ~Closer() {
      stop = true;
      t.join();
      for (int fd : a) ::close(fd);
      for (int fd : b) ::close(fd);
    }
  } closer{stop, trickle, idle, trickling};

  const std::string id = lines_of(visible_main_windows()).at(0);
  run({"xdotool", "windowunmap", "--sync", id});
  Child second({marovia_path}, "second");
  const auto code = second.wait(2500ms);
  expect(code.has_value(), "the second instance did not end within 2.5 s");
  expect(*code == 0, fmt::format("second instance exit code {}", *code));
  expect(eventually([] { return !visible_main_windows().empty(); }, 5s), "main was not shown");

  // Three pipelined requests in one write: three answers, in order, and the
  // activation among them acts.
  const int before = count_in_log("本地激活服务：收到激活主窗口请求");
  const int fd = connect_service();
  expect(fd >= 0, "pipelined connection refused");
  const std::string three =
      "GET /?x=1 HTTP/1.1\r\nHost: 127.0.0.1:3000\r\n\r\n"
      "GET /?x=2 HTTP/1.1\r\nHost: 127.0.0.1:3000\r\n\r\n"
      "GET /?action=activate HTTP/1.1\r\nHost: 127.0.0.1:3000\r\nConnection: close\r\n\r\n";
  (void)!::send(fd, three.data(), three.size(), MSG_NOSIGNAL);
  const std::string got = read_answers(fd, 3, 5s);
  ::close(fd);
  std::vector<std::string> bodies;
  const std::regex body(R"(\r\n\r\n(OK|Window Activated))");
  for (auto it = std::sregex_iterator(got.begin(), got.end(), body); it != std::sregex_iterator(); ++it)
    bodies.push_back((*it)[1]);
  expect(bodies == std::vector<std::string>{"OK", "OK", "Window Activated"}, "pipelined answers: " + got);
  expect(eventually([&] { return count_in_log("本地激活服务：收到激活主窗口请求") == before + 1; }, 5s),
         "the pipelined activation acted");

  // A frame's navigation to the service (iframe, embed) is refused.
  for (const char* dest : {"iframe", "embed"}) {
    expect(curl({"-w", "%{http_code}", "-o", "/dev/null", "-H", "Sec-Fetch-Mode: navigate", "-H",
                 std::string("Sec-Fetch-Dest: ") + dest, "http://127.0.0.1:3000/?action=activate"}) == "403",
           std::string("Sec-Fetch-Dest ") + dest + " not refused");
  }
  expect(curl({"-w", "%{http_code}", "-o", "/dev/null", "-H", "Sec-Fetch-Mode: navigate", "-H",
               "Sec-Fetch-Dest: document", "http://127.0.0.1:3000/?x=1"}) == "200",
         "a top-level document refused");
}

void no_listener() {
  auto held = marovia::program::acquire_instance_lock(lock_path().string());  // a first instance without its service
  expect(held && held->first(), "cannot take the lock");
  expect(!port_answers(3000), "something listens on 3000");
  Child second({marovia_path}, "second");
  const auto code = second.wait(2500ms);
  expect(code.has_value(), "did not end within about 2 s");
  expect(*code == 0, fmt::format("exit code {}", *code));
  const auto err = second.err_lines();
  expect(err.size() == 3 && err[0] == kAnnounce && err[1].rfind(kConnectError, 0) == 0 && err[2] == kFailureLine,
         "stderr: " + read_file(second.err));
  expect(second.out_lines().size() == 4, "stdout: " + read_file(second.out));
  const auto errors = run_log_tagged("startup-error");
  expect(errors.size() == 3 && errors[1].rfind(kConnectError, 0) == 0 && errors[2] == kFailureLine, "run log");
}

void silent_listener() {
  auto held = marovia::program::acquire_instance_lock(lock_path().string());
  expect(held && held->first(), "cannot take the lock");
  // Accepts (in the backlog) and never answers.
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  int yes = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(3000);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  expect(bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0, "cannot bind 3000");
  expect(listen(fd, 8) == 0, "cannot listen");
  Child second({marovia_path}, "second");
  const auto code = second.wait(4s);
  const double took = second.seconds();
  close(fd);
  expect(code.has_value(), "did not give up");
  expect(*code == 0, fmt::format("exit code {}", *code));
  expect(took >= 1.9, fmt::format("gave up too early: {:.2f} s", took));
  expect(took < 3.0, fmt::format("gave up too late: {:.2f} s", took));
  const auto err = second.err_lines();
  expect(err.size() == 3 && err[1].rfind(kConnectError, 0) == 0 && err[1].find("Timeout") != std::string::npos &&
             err[2] == kFailureLine,
         "stderr: " + read_file(second.err));
}

fs::path crash_log() { return home / "data" / "orlith" / "crash.log"; }

// A running instance whose main loop waits for the preloaded trigger's cue.
std::unique_ptr<Child> start_with_trigger(const std::string& kind, const fs::path& cue) {
  setenv("LD_PRELOAD", crash_trigger_path.c_str(), 1);
  setenv("MAROVIA_TEST_CRASH", kind.c_str(), 1);
  setenv("MAROVIA_TEST_CRASH_FILE", cue.c_str(), 1);
  auto first = start_first();
  unsetenv("LD_PRELOAD");
  unsetenv("MAROVIA_TEST_CRASH");
  return first;
}

const char* signal_text(int sig) {
  switch (sig) {
    case SIGSEGV: return "SIGSEGV \\(11\\)";
    case SIGBUS: return "SIGBUS \\(7\\)";
    case SIGABRT: return "SIGABRT \\(6\\)";
    case SIGFPE: return "SIGFPE \\(8\\)";
  }
  return "?";
}

// A fatal failure in a running instance, with WebKit loaded and its
// JavaScript engine's fault handlers installed: a fault on the main loop
// (`kind`, the preloaded trigger's cue) or a signal sent from outside
// (`kind` empty). One
// whole record on standard error, in the run log and the crash log, the
// process ends by the signal within seconds, the next start reports it once.
void crash(const std::string& kind, int sig) {
  rlimit no_core{0, 0};  // the default action of these signals would dump one
  setrlimit(RLIMIT_CORE, &no_core);
  const fs::path cue = home / "crash-now";
  auto first = start_with_trigger(kind.empty() ? "engine-up" : kind, cue);
  std::ofstream(cue).put('x');
  if (kind.empty()) {
    const fs::path result = cue.string() + ".result";
    expect(eventually([&] { return fs::exists(result); }, 30s), "the engine never came up");
    expect(read_file(result) == "up", "engine: " + read_file(result));
    kill(first->pid, sig);
  }
  const auto code = first->wait(10s);
  expect(code.has_value(), "the crashed instance still runs after 10 s");
  expect(*code == 128 + sig, fmt::format("ended with {}, not by signal {}", *code, sig));

  // A fault names its address; a sent signal has none.
  const bool fault = !kind.empty() && (sig == SIGSEGV || sig == SIGBUS);
  const std::string line = std::string("App crashed: fatal signal ") + signal_text(sig) +
                           (fault ? " at address 0x[0-9a-f]+" : "") + "\nBacktrace:\n(  [^\n]+\n)+";
  const std::string log = read_file(crash_log());
  const std::regex whole(
      "\n========== Panic @ \\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3} ==========\n"
      "\\[BuildInfo\\] version=1\\.0\\.0 build=[^\n]+\n" +
      line);
  expect(std::regex_match(log, whole), "not one whole record: " + log);
  expect(log.find("(no backtrace)") == std::string::npos, "the record has no backtrace: " + log);
  // Standard error: the same record, head first.
  const std::string err = read_file(first->err);
  expect(std::regex_search(err, std::regex("========== Panic @ [^\n]+ ==========\n\\[BuildInfo\\] [^\n]+\n" + line)),
         "standard error has no whole record: " + err);
  expect(count_in_log("][INFO][panic] fatal signal ") == 1, "run-log entries of the crash");
  expect(count_in_log("][INFO][panic] crash.log appended to ") == 1, "run-log entries of the crash log");

  Child next({marovia_path}, "next");
  expect(eventually([] { return port_answers(3000); }, 30s), "the next start never listened on 3000");
  const auto reports = [&] {
    int n = 0;
    for (const auto& l : next.out_lines()) n += l.rfind("[CrashReport] 发现上次崩溃日志 (", 0) == 0;
    return n;
  };
  expect(eventually([&] { return reports() > 0; }, 20s),
         "the next start did not report the crash: " + read_file(next.out));
  expect(eventually([] { return !fs::exists(crash_log()); }, 10s), "the reported crash log stayed");
  expect(reports() == 1, "the next start reported more than once: " + read_file(next.out));
}

// A fault that JavaScriptCore handles itself (a WebAssembly load out of
// bounds, in the program's own process) stays the engine's: the script gets
// its RuntimeError and the program goes on, with no record.
void engine_trap() {
  const fs::path cue = home / "trap-now";
  auto first = start_with_trigger("engine-trap", cue);
  std::ofstream(cue).put('x');
  const fs::path result = cue.string() + ".result";
  expect(eventually([&] { return fs::exists(result); }, 30s), "the script never finished");
  expect(read_file(result).rfind("RuntimeError: Out of bounds memory access", 0) == 0, "result: " + read_file(result));
  expect(!first->wait(0ms), "the program ended");
  expect(!fs::exists(crash_log()), "a crash record: " + read_file(crash_log()));
  expect(count_in_log("][INFO][panic] ") == 0, "a panic entry in the run log");
  expect(read_file(first->err).find("App crashed:") == std::string::npos, "a record on standard error");
}

std::string node_path, portal_script;
std::string local_program_path;  // the program built for the local environment

// The scenarios on the stand-in portal run the program built for the local
// environment, which needs node; without it they are skipped.
void use_local_program() {
  if (local_program_path.empty())
    throw Skipped("needs the program built for the local environment (node was not found)");
  marovia_path = local_program_path;
}

// The program built for the local environment, on the stand-in portal: its
// page calls native commands and receives the activation service's events.
void portal() {
  use_local_program();
  Child server({node_path, portal_script, "5180"}, "portal");
  expect(eventually([] { return port_answers(5180); }, 10s), "the stand-in portal did not start");
  auto first = start_first();
  auto page_lines = [&] { return lines_of(read_file(server.out)); };
  auto page_said = [&](const std::string& line) {
    for (const auto& l : page_lines())
      if (l == line) return true;
    return false;
  };
  auto page_said_prefix = [&](const std::string& prefix) {
    for (const auto& l : page_lines())
      if (l.rfind(prefix, 0) == 0) return true;
    return false;
  };
  // The page's own native call and the monitoring queue's delivery.
  expect(eventually([&] { return page_said_prefix("page: answer get_window_size {\"width\":"); }, 20s),
         "the page got no answer to get_window_size: " + read_file(server.out));
  expect(
      eventually(
          [&] { return page_said(R"(page: monitoring {"type":3,"code":"app_start_success","msg":"应用启动成功"})"); },
          20s),
      "the start record did not reach the page: " + read_file(server.out));
  expect(curl({"http://127.0.0.1:3000/?a=1&b=2"}) == "OK", "a=1&b=2");
  expect(eventually([&] { return page_said(R"(page: event login_success [["a","1"],["b","2"]])"); }, 10s),
         "the page did not receive the pairs: " + read_file(server.out));
  // A refused request reaches no page.
  expect(curl({"-w", "%{http_code}", "-o", "/dev/null", "-H", "Sec-Fetch-Mode: cors", "http://127.0.0.1:3000/?c=3"}) ==
             "403",
         "background fetch not refused");
  // An accepted request after it as a round trip through the pages.
  expect(curl({"http://127.0.0.1:3000/?d=4"}) == "OK", "d=4");
  expect(eventually([&] { return page_said(R"(page: event login_success [["d","4"]])"); }, 10s),
         "the page did not receive d=4: " + read_file(server.out));
  expect(!page_said_prefix(R"(page: event login_success [["c")"), "a refused request reached the page");
}

// Page events go only to documents that may listen: a child window's page on
// another host that listens for login_success and setting_updated receives
// nothing while main's portal page receives both; once main itself shows a
// page of another host, that page receives nothing either.
void events_screened() {
  use_local_program();
  Child server({node_path, portal_script, "5180"}, "portal");
  expect(eventually([] { return port_answers(5180); }, 10s), "the stand-in portal did not start");
  auto first = start_first();
  auto said = [&](const std::string& prefix) {
    for (const auto& l : lines_of(read_file(server.out)))
      if (l.rfind(prefix, 0) == 0) return true;
    return false;
  };
  expect(eventually([&] { return said("page: answer get_window_size"); }, 60s),
         "the main page is not up: " + read_file(server.out));
  expect(curl({"http://127.0.0.1:3000/?click=listener-link"}) == "OK", "click listener-link");
  expect(eventually([&] { return said("page: listener ready child true"); }, 20s),
         "the child page did not come up listening: " + read_file(server.out));

  expect(curl({"http://127.0.0.1:3000/?token=s3cr3t&user=alice"}) == "OK", "the hand-off");
  expect(eventually([&] { return said(R"(page: event login_success [["token","s3cr3t"],["user","alice"]])"); }, 20s),
         "the portal page did not receive the pairs: " + read_file(server.out));
  expect(curl({"http://127.0.0.1:3000/?click=setting-get"}) == "OK", "click setting-get");
  expect(eventually([&] { return said("page: event setting_updated "); }, 20s),
         "the portal page did not receive setting_updated: " + read_file(server.out));
  expect(!said("page: listener event "), "the child page received an event: " + read_file(server.out));

  // main goes to the other host's listening page: it receives nothing either.
  expect(curl({"http://127.0.0.1:3000/?go=http%3A%2F%2F127.0.0.1%3A5180%2Frelease%2Fkeltwin%2Flistener%3Fin%3Dmain"}) ==
             "OK",
         "send main away");
  expect(eventually([&] { return said("page: listener ready main true"); }, 20s),
         "main did not show the other host's page: " + read_file(server.out));
  expect(curl({"http://127.0.0.1:3000/?token=t2&user=bob"}) == "OK", "the second hand-off");
  // Nothing that may listen is left to show when delivery is done: the
  // deliveries of both events are given time to arrive.
  std::this_thread::sleep_for(3s);
  expect(!said("page: listener event "), "a page of another host received an event: " + read_file(server.out));
  expect(!first->wait(0ms), "the program ended");
}

// The taskbar price window on the stand-in portal: opened by the main page's
// action link, answering its page's requests, gated on focus, toggled by
// Ctrl+Shift+D, closed by its page while the program goes on.
std::string tray_windows() { return run({"xdotool", "search", "--onlyvisible", "--name", "^黄金盯盘$"}); }
std::string any_tray_window() { return run({"xdotool", "search", "--name", "^黄金盯盘$"}); }

// "x y w h" of a window from xdotool.
std::vector<int> geometry(const std::string& id) {
  const std::string text = run({"xdotool", "getwindowgeometry", "--shell", id});
  std::map<std::string, int> v;
  for (const auto& l : lines_of(text)) {
    const auto eq = l.find('=');
    if (eq != std::string::npos && l.substr(0, eq) != "WINDOW") v[l.substr(0, eq)] = std::atoi(l.c_str() + eq + 1);
  }
  return {v["X"], v["Y"], v["WIDTH"], v["HEIGHT"]};
}

void taskbar() {
  use_local_program();
  Child server({node_path, portal_script, "5180"}, "portal");
  expect(eventually([] { return port_answers(5180); }, 10s), "the stand-in portal did not start");
  auto first = start_first();
  auto out_has = [&](const std::string& prefix) {
    for (const auto& l : first->out_lines())
      if (l.rfind(prefix, 0) == 0) return true;
    return false;
  };
  auto page_said_prefix = [&](const std::string& prefix) {
    for (const auto& l : lines_of(read_file(server.out)))
      if (l.rfind(prefix, 0) == 0) return true;
    return false;
  };
  expect(eventually([&] { return page_said_prefix("page: answer get_window_size"); }, 60s), "the main page is not up");
  const std::string main_id = lines_of(visible_main_windows()).at(0);

  // The main page follows its action link: one selected option, no deal or
  // content choice: 180 logical pixels high, in the corner of main's monitor.
  expect(curl({"http://127.0.0.1:3000/?click=tray-link"}) == "OK", "click tray-link");
  expect(eventually([] { return !tray_windows().empty(); }, 20s), "the taskbar window never showed");
  const std::string tray = lines_of(tray_windows()).at(0);
  expect(eventually([&] { return geometry(tray) == std::vector<int>{1560, 825, 340, 180}; }, 10s),
         fmt::format("taskbar window geometry {}", fmt::join(geometry(tray), " ")));
  expect(eventually(
             [&] {
               return page_said_prefix(
                   "page: tray http://localhost:5180/release/keltwin/mutilIntermediate/"
                   "?selectedOptions=");
             },
             20s),
         "the taskbar page did not load: " + read_file(server.out));
  bool versioned = false;
  for (const auto& l : lines_of(read_file(server.out)))
    if (l.rfind("page: tray ", 0) == 0) versioned = l.ends_with("&version=" + std::string(marovia::config::kVersion));
  expect(versioned, "the taskbar address lacks the version: " + read_file(server.out));

  // Its frame of another host has drawn before the page's own request below:
  // a myapp:// request of the top document stops the loads still running in
  // the page (a known fault of the GTK backend), and this scenario is about
  // what the frame may ask, not about that.
  expect(eventually([&] { return page_said_prefix("page: frame tray ready"); }, 20s),
         "the taskbar page's frame did not load: " + read_file(server.out));

  // Its page asks for another height.
  expect(curl({"http://127.0.0.1:3000/?click=tray-height"}) == "OK", "click tray-height");
  expect(eventually([&] { return geometry(tray)[3] == 260; }, 10s),
         fmt::format("height after setWindowHeight: {}", geometry(tray)[3]));
  expect(out_has("窗口尺寸已更新为: 340x260"), "no resize line");

  // The frame navigates the top window to its requests after a real click:
  // nothing changes. The page's own requests still work (the height above,
  // the close below).
  const auto before_frame = geometry(tray);
  const std::pair<int, std::string> frame_requests[] = {
      {45, "myapp://setWindowSize?width=333&height=222"},
      {15, "myapp://closeTrayWindow"},
  };
  for (const auto& [from_bottom, request] : frame_requests) {
    // Clicked again while the request has not come: a busy machine may still
    // be drawing the frame at the first click.
    bool reached = false;
    for (int attempt = 0; attempt < 4 && !reached; ++attempt) {
      auto g = geometry(tray);
      run({"xdotool", "mousemove", std::to_string(g[0] + g[2] - 75), std::to_string(g[1] + g[3] - from_bottom), "sleep",
           "0.3", "click", "1"});
      reached = eventually([&] { return out_has("拦截协议: " + request); }, 8s);
    }
    expect(reached, "the frame's request never reached the shell: " + request + "\n" + read_file(first->out));
    std::this_thread::sleep_for(500ms);
    expect(!any_tray_window().empty(), "the frame closed the taskbar window");
    expect(geometry(tray) == before_frame,
           fmt::format("the frame changed the taskbar window: {}", fmt::join(geometry(tray), " ")));
  }
  expect(!out_has("窗口尺寸已更新为: 333x222"), "the frame's size was applied");

  // The click that gives the window the focus does not bring main back; one
  // after 300 ms does. The gate is measured when the navigation reaches the
  // shell, so a machine too busy to get the click there within 300 ms tries
  // again (each try starts with the focus on main).
  auto main_requests = [&] {
    std::vector<std::string> answers;  // the line after each "拦截协议: myapp://main"
    const auto out = first->out_lines();
    for (std::size_t i = 0; i + 1 < out.size(); ++i)
      if (out[i] == "拦截协议: myapp://main") answers.push_back(out[i + 1]);
    return answers;
  };
  bool gated = false;
  for (int attempt = 0; attempt < 5 && !gated; ++attempt) {
    const std::size_t before = main_requests().size();
    run({"xdotool", "windowfocus", main_id});
    // Right of main, which may be stacked above the window's left part.
    run({"xdotool", "mousemove", "1850", "845", "windowfocus", tray, "click", "1"});
    expect(eventually([&] { return main_requests().size() > before; }, 10s),
           "the click reached no myapp://main request: " + read_file(first->out));
    gated = main_requests().back().rfind("托盘窗口刚刚获得焦点（", 0) == 0;
  }
  expect(gated, "no click was gated: " + read_file(first->out));
  const std::size_t before = main_requests().size();
  std::this_thread::sleep_for(400ms);  // the gate is a span of time the user waits
  run({"xdotool", "click", "1"});
  expect(eventually([&] { return main_requests().size() > before; }, 10s), "the second click reached no request");
  expect(main_requests().back().rfind("托盘窗口已获得焦点一段时间（", 0) == 0,
         "the second click did not activate main: " + main_requests().back());
  expect(eventually([&] { return lines_of(run({"xdotool", "getwindowfocus"})) == std::vector<std::string>{main_id}; },
                    10s),
         "main did not get the focus");

  // Ctrl+Shift+D hides it and shows it again.
  run({"xdotool", "key", "ctrl+shift+d"});
  expect(eventually([] { return tray_windows().empty(); }, 10s), "Ctrl+Shift+D did not hide the taskbar window");
  run({"xdotool", "key", "ctrl+shift+d"});
  expect(eventually([] { return !tray_windows().empty(); }, 10s), "Ctrl+Shift+D did not show the taskbar window");

  // Its page closes it; the program goes on.
  expect(curl({"http://127.0.0.1:3000/?click=tray-close"}) == "OK", "click tray-close");
  expect(eventually([] { return any_tray_window().empty(); }, 10s), "closeTrayWindow left the window");
  expect(!first->wait(0ms), "the program ended with the taskbar window");
  expect(curl({"http://127.0.0.1:3000/?a=1"}) == "OK", "the program stopped answering");
  run({"xdotool", "key", "ctrl+shift+d"});
  expect(eventually([&] { return out_has("new-window not found"); }, 10s), "the toggle after closing");
}

// The desktop price card on the stand-in portal under openbox, for a user
// whose home folder is not ASCII and whose desktop settings are a keyfile:
// the wallpaper swap, the desktop layer, the design point, the relay, the
// close, and a failing image that leaves the wallpaper as it was.
std::string windows_named(const std::string& name, bool visible) {
  std::vector<std::string> argv = {"xdotool", "search"};
  if (visible) argv.push_back("--onlyvisible");
  argv.insert(argv.end(), {"--name", "^" + name + "$"});
  return run(argv);
}

// Client windows bottom first, as decimal ids.
std::vector<std::string> stacking() {
  const std::string text = run({"xprop", "-root", "_NET_CLIENT_LIST_STACKING"});
  std::vector<std::string> ids;
  for (std::size_t at = text.find("0x"); at != std::string::npos; at = text.find("0x", at + 2))
    ids.push_back(std::to_string(std::stoul(text.substr(at), nullptr, 16)));
  return ids;
}

// file:// address of a path, as GLib writes it.
std::string file_uri(const std::string& path) {
  std::string out = "file://";
  for (unsigned char c : path) {
    if (std::isalnum(c) || std::strchr("/-._~!$&'()*+,;=:@", c))
      out += static_cast<char>(c);
    else
      out += fmt::format("%{:02X}", c);
  }
  return out;
}

void wallpaper() {
  use_local_program();
  const fs::path user = home / "测试";
  fs::create_directories(user);
  setenv("HOME", user.c_str(), 1);
  setenv("XDG_DATA_HOME", (user / ".local/share").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (user / ".config").c_str(), 1);
  setenv("GSETTINGS_BACKEND", "keyfile", 1);
  const fs::path keyfile = user / ".config/glib-2.0/settings/keyfile";

  Child wm({"openbox"}, "openbox");
  expect(eventually(
             [] { return run({"xprop", "-root", "_NET_SUPPORTING_WM_CHECK"}).find("window id") != std::string::npos; },
             10s),
         "openbox did not start");
  Child server({node_path, portal_script, "5180"}, "portal");
  expect(eventually([] { return port_answers(5180); }, 10s), "the stand-in portal did not start");
  auto first = start_first();
  auto portal_said = [&](const std::string& prefix) {
    for (const auto& l : lines_of(read_file(server.out)))
      if (l.rfind(prefix, 0) == 0) return true;
    return false;
  };
  expect(eventually([&] { return portal_said("page: answer get_window_size"); }, 60s), "the main page is not up");
  const std::string main_id = lines_of(visible_main_windows()).at(0);

  // Mode 1, main kept: the second image becomes the wallpaper.
  expect(curl({"http://127.0.0.1:3000/?click=wallpaper-keep-main"}) == "OK", "click wallpaper-keep-main");
  expect(eventually([] { return !windows_named("wallpaper", true).empty(); }, 30s), "the card never showed");
  const std::string card = lines_of(windows_named("wallpaper", true)).at(0);
  const std::string image = (user / ".local/share/com.qelt.tollvane/paper2.png").string();
  expect(
      eventually([&] { return read_file(keyfile).find("picture-uri='" + file_uri(image) + "'") != std::string::npos; },
                 10s),
      "the keyfile does not name " + file_uri(image) + ": " + read_file(keyfile));
  const std::string state = run({"xprop", "-id", card, "_NET_WM_STATE"});
  for (const char* atom : {"_NET_WM_STATE_BELOW", "_NET_WM_STATE_SKIP_TASKBAR"})
    expect(state.find(atom) != std::string::npos, std::string("the card lacks ") + atom + ": " + state);
  // Sticky: openbox keeps it as "on every desktop" rather than as a state.
  const std::string desktop = run({"xprop", "-id", card, "_NET_WM_DESKTOP"});
  expect(state.find("_NET_WM_STATE_STICKY") != std::string::npos || desktop.find("= 4294967295") != std::string::npos,
         "the card is not on every desktop: " + state + " / " + desktop);
  expect(eventually(
             [&] {
               auto g = geometry(card);
               return g[0] == 1253 && g[1] == 504;
             },
             10s),
         fmt::format("the card is at {}", fmt::join(geometry(card), " ")));

  // The relay's data reaches the pages that listen for it.
  expect(eventually([&] { return portal_said("page: interval from interval-window string "); }, 20s),
         "no interval message arrived: " + read_file(server.out));
  // A frame of another host inside the interval page navigates itself to the
  // interval-data address: nothing of it is relayed, while the interval
  // page's own messages go on arriving.
  auto interval_reports = [&] {
    std::size_t n = 0;
    for (const auto& l : lines_of(read_file(server.out)))
      n += l.rfind("page: interval from interval-window string ", 0) == 0;
    return n;
  };
  expect(eventually([&] { return portal_said("page: frame relay"); }, 20s),
         "the frame never tried to relay: " + read_file(server.out));
  const std::size_t relayed = interval_reports();
  expect(eventually([&] { return interval_reports() >= relayed + 2; }, 30s),
         "the interval page's own messages stopped: " + read_file(server.out));
  expect(!portal_said("page: interval from interval-window string 10 FRAME-SELF"),
         "the frame's data was relayed: " + read_file(server.out));

  // A click on the part of the card main does not cover leaves it below main.
  run({"xdotool", "windowmove", "--sync", main_id, "0", "0"});
  const auto m = geometry(main_id);
  const auto c = geometry(card);
  const int x = std::max(c[0] + 5, m[0] + m[2] + 5);
  expect(x < c[0] + c[2], "main covers the whole card");
  run({"xdotool", "mousemove", "--sync", std::to_string(x), std::to_string(c[1] + c[3] / 2), "click", "1"});
  // The click has been handled once the card holds the focus (or the window
  // manager kept it elsewhere).
  (void)eventually([&] { return lines_of(run({"xdotool", "getwindowfocus"})) == std::vector<std::string>{card}; }, 3s);
  const auto order = stacking();
  const auto at = [&](const std::string& id) { return std::find(order.begin(), order.end(), id) - order.begin(); };
  expect(at(card) < static_cast<long>(order.size()) && at(card) < at(main_id),
         fmt::format("the card is not below main: {}", fmt::join(order, " ")));

  // The close removes the card and the relay window.
  expect(curl({"http://127.0.0.1:3000/?click=wallpaper-close"}) == "OK", "click wallpaper-close");
  expect(
      eventually(
          [] { return windows_named("wallpaper", false).empty() && windows_named("Interval Request", false).empty(); },
          20s),
      "the close left a window");

  // An image server answering with an error page changes nothing.
  const std::string before = read_file(keyfile);
  curl({"-X", "POST", "http://127.0.0.1:5180/__paper_fail"});
  expect(curl({"http://127.0.0.1:3000/?click=wallpaper-0"}) == "OK", "click wallpaper-0");
  expect(eventually(
             [&] {
               for (const auto& l : first->err_lines())
                 if (l == "Failed to open wallpaper with manager: 下载失败: HTTP 500") return true;
               return false;
             },
             20s),
         "mode 0 did not fail on the error page: " + read_file(first->err));
  expect(read_file(keyfile) == before, "the wallpaper changed: " + read_file(keyfile));

  // Bodies that do not decode as a PNG image are refused: the last good
  // image file and the setting stay as they were.
  const std::string good = read_file(image);
  expect(!good.empty(), "no good image was saved");
  for (const char* kind : {"noise", "half", "gif"}) {
    const auto refusals = [&] {
      int n = 0;
      for (const auto& l : first->err_lines())
        n += l.rfind("Failed to open wallpaper with manager: 获取字节失败: ", 0) == 0;
      return n;
    };
    const int earlier = refusals();
    curl({"-X", "POST", std::string("http://127.0.0.1:5180/__paper_kind?kind=") + kind});
    expect(curl({"http://127.0.0.1:3000/?click=wallpaper-1"}) == "OK", "click wallpaper-1");
    expect(eventually([&] { return refusals() == earlier + 1; }, 20s),
           std::string("the ") + kind + " body was not refused: " + read_file(first->err) + read_file(keyfile));
    expect(read_file(keyfile) == before,
           std::string("the ") + kind + " body changed the wallpaper: " + read_file(keyfile));
    expect(read_file(image) == good, std::string("the ") + kind + " body replaced the last good image");
  }
  expect(!first->wait(0ms), "the program ended");
}

// ---- the desktop's window manager, its delays and its closes ------------------

// openbox on the display, up and managing it.
std::unique_ptr<Child> start_openbox() {
  auto wm = std::make_unique<Child>(std::vector<std::string>{"openbox"}, "openbox");
  expect(eventually(
             [] { return run({"xprop", "-root", "_NET_SUPPORTING_WM_CHECK"}).find("window id") != std::string::npos; },
             10s),
         "openbox did not start");
  return wm;
}

// A CPU load beside the program: twice as many busy processes as there are
// cores it may run on, each ending by itself after `limit`, all ended with the load.
struct CpuLoad {
  std::vector<pid_t> pids;
  explicit CpuLoad(std::chrono::seconds limit) {
    cpu_set_t set;
    CPU_ZERO(&set);
    const long cores = sched_getaffinity(0, sizeof set, &set) == 0 ? std::max(1, CPU_COUNT(&set)) : 2;
    for (long i = 0; i < 2 * cores; ++i) {
      const pid_t pid = fork();
      if (pid == 0) {
        const auto until = Clock::now() + limit;
        volatile unsigned long x = 0;
        while (Clock::now() < until)
          for (int k = 0; k < 100000; ++k) x = x + static_cast<unsigned long>(k);
        _exit(0);
      }
      if (pid > 0) pids.push_back(pid);
    }
  }
  ~CpuLoad() {
    for (pid_t pid : pids) kill(pid, SIGKILL);
    for (pid_t pid : pids) waitpid(pid, nullptr, 0);
  }
};

// The visible windows of the program `pid`.
std::vector<std::string> program_windows(pid_t pid) {
  return lines_of(run({"xdotool", "search", "--all", "--onlyvisible", "--pid", std::to_string(pid), "--name", ""}));
}

// The visible card windows of the program: 360 pixels wide at the right of a
// 1920-pixel screen.
std::vector<std::string> card_windows(pid_t pid) {
  std::vector<std::string> out;
  for (const auto& id : program_windows(pid)) {
    const auto g = geometry(id);
    if (g[2] == 360 && g[0] == 1920 - 360 - 12) out.push_back(id);
  }
  return out;
}

// True when exactly one card window is shown, named in `id`: read once, since
// a card that is still being placed or closed drops out of the list between
// two reads.
bool one_card(pid_t pid, std::string& id) {
  const auto cards = card_windows(pid);
  if (cards.size() != 1) return false;
  id = cards[0];
  return true;
}

// The line a card page's content makes when it is shown.
const char* kExposure = "messageRemind_content";
int count_lines(const std::vector<std::string>& lines, const std::string& part) {
  return static_cast<int>(std::count_if(lines.begin(), lines.end(),
                                        [&](const std::string& l) { return l.find(part) != std::string::npos; }));
}

// A card window closed by the window manager (Alt+F4 once the user has
// clicked it) ends its card: three more cards of the same kind then show, in
// order, each answering its click. Both kinds of card.
void cards_closed() {
  auto wm = start_openbox();
  PortalRun p;
  struct Kind {
    const char* label;
    const char* route;
    const char* called;  // what a click on the card calls in the main page
  };
  const Kind kinds[] = {{"notification-window", "notification", "called navigateToTab"},
                        {"local-notification-window", "local_notification", "called locationClick"}};
  int placed = 0;
  for (const Kind& k : kinds) {
    auto card_address = [&](int n) {
      return fmt::format("myapp://{}?title=T{}&body=B{}&type=t&contentId={}&duration={}", k.route, n, n, n, 600000 + n);
    };
    p.go(card_address(0));
    std::string card;
    expect(eventually([&] { return one_card(p.first->pid, card); }, 30s), std::string(k.label) + " never showed");
    const auto g = geometry(card);
    // The user clicks the card's heading (no action there): it takes the focus.
    run({"xdotool", "mousemove", std::to_string(g[0] + 40), std::to_string(g[1] + 12), "click", "1"});
    expect(
        eventually([&] { return lines_of(run({"xdotool", "getwindowfocus"})) == std::vector<std::string>{card}; }, 10s),
        std::string(k.label) + " did not take the focus");
    run({"xdotool", "key", "alt+F4"});
    expect(eventually([&] { return count_in_log(std::string("[窗口] 已销毁 label=") + k.label) == 1; }, 10s),
           std::string("Alt+F4 did not close ") + k.label);
    expect(!p.first->wait(0ms), "the program ended");
    placed = p.out_count("[通知定位] 显示器信息:");
    int exposed = count_lines(p.first->out_lines(), kExposure);

    // One after another: a page that sets its address again before the last
    // navigation started cancels that one.
    for (int n = 1; n <= 3; ++n) {
      const int queued = p.out_count("通知已加入队列");
      p.go(card_address(n));
      expect(eventually([&] { return p.out_count("通知已加入队列") > queued; }, 20s),
             fmt::format("{}: card {} was not queued", k.label, n));
    }
    for (int n = 1; n <= 3; ++n) {
      expect(eventually([&] { return p.out_count("[通知定位] 显示器信息:") > placed; }, 30s),
             fmt::format("{}: card {} was never placed: {}", k.label, n, read_file(p.first->out)));
      ++placed;
      std::string shown;
      expect(eventually([&] { return one_card(p.first->pid, shown); }, 30s),
             fmt::format("{}: card {} never showed", k.label, n));
      // Its page is up once it reports its content's exposure.
      (void)eventually([&] { return count_lines(p.first->out_lines(), kExposure) > exposed; }, 20s);
      exposed = count_lines(p.first->out_lines(), kExposure);
      const auto at = geometry(shown);
      const int calls = p.portal_count(std::string("page: ") + k.called);
      // A click on its title hands the card to the main page and closes it.
      // A click before the page is up does nothing; the user clicks again.
      bool reached = false;
      for (int attempt = 0; attempt < 8 && !reached; ++attempt) {
        run({"xdotool", "mousemove", std::to_string(at[0] + 120), std::to_string(at[1] + 68), "click", "1"});
        reached = eventually([&] { return p.portal_count(std::string("page: ") + k.called) > calls; }, 4s);
      }
      expect(reached,
             fmt::format("{}: the click on card {} reached no page: {}", k.label, n, read_file(p.server->out)));
    }
    // In order: the notification cards by the content the main page was given,
    // the local cards by the durations they were shown with.
    if (k.label == std::string("notification-window")) {
      std::vector<std::string> got;
      for (const auto& l : p.portal_lines())
        if (l.rfind("page: called navigateToTab", 0) == 0) got.push_back(l);
      expect(got == std::vector<std::string>{R"(page: called navigateToTab [{"type":"t","contentId":"1"}])",
                                             R"(page: called navigateToTab [{"type":"t","contentId":"2"}])",
                                             R"(page: called navigateToTab [{"type":"t","contentId":"3"}])"},
             "the cards' order: " + fmt::format("{}", fmt::join(got, " | ")));
    } else {
      std::vector<std::string> got;
      for (const auto& l : p.first->out_lines())
        if (l.rfind("duration: 60000", 0) == 0) got.push_back(l);
      expect(got == std::vector<std::string>{"duration: 600000", "duration: 600001", "duration: 600002",
                                             "duration: 600003"},
             "the local cards' order: " + fmt::format("{}", fmt::join(got, " | ")));
    }
    expect(eventually([&] { return card_windows(p.first->pid).empty(); }, 20s), "a card stayed after its click");
  }
}

// The taskbar window's height follows its options; it stays in the corner
// of the screen, its bottom 75 pixels above the screen's.
std::string taskbar_address(bool tall) {
  return tall ? "myapp://action?switchValue=true&selectedOptions=%5B1%2C2%5D&hasChooseDealModel=true"
                "&hasChooseContentModel=true&watchMode=1"
              : "myapp://action?switchValue=true&selectedOptions=%5B%5D&watchMode=1";
}

void taskbar_heights() {
  auto wm = start_openbox();
  PortalRun p;
  struct Step {
    bool tall;
    std::vector<int> geometry;
  };
  const Step steps[] = {{false, {1560, 855, 340, 150}}, {true, {1560, 695, 340, 310}}, {false, {1560, 855, 340, 150}}};
  for (const auto& step : steps) {
    p.go(taskbar_address(step.tall));
    expect(eventually([] { return !tray_windows().empty(); }, 30s), "the taskbar window never showed");
    const std::string tray = lines_of(tray_windows()).at(0);
    // Settled: the same geometry for a second.
    bool settled = eventually([&] { return geometry(tray) == step.geometry; }, 20s);
    if (settled) {
      std::this_thread::sleep_for(1s);
      settled = geometry(tray) == step.geometry;
    }
    expect(settled,
           fmt::format("taskbar window at {}, not {}", fmt::join(geometry(tray), " "), fmt::join(step.geometry, " ")));
  }
}

// Moved away, hidden and shown again by Ctrl+Shift+D: back in its corner.
void taskbar_toggle() {
  auto wm = start_openbox();
  PortalRun p;
  const std::vector<int> corner{1560, 855, 340, 150};
  p.go(taskbar_address(false));
  expect(eventually([] { return !tray_windows().empty(); }, 30s), "the taskbar window never showed");
  const std::string tray = lines_of(tray_windows()).at(0);
  expect(eventually([&] { return geometry(tray) == corner; }, 20s),
         fmt::format("taskbar window at {}", fmt::join(geometry(tray), " ")));
  run({"xdotool", "windowmove", "--sync", tray, "100", "100"});
  expect(eventually([&] { return geometry(tray)[0] == 100 && geometry(tray)[1] == 100; }, 10s),
         fmt::format("not moved: {}", fmt::join(geometry(tray), " ")));
  run({"xdotool", "key", "ctrl+shift+d"});
  expect(eventually([] { return tray_windows().empty(); }, 10s), "Ctrl+Shift+D did not hide the taskbar window");
  run({"xdotool", "key", "ctrl+shift+d"});
  expect(eventually([] { return !tray_windows().empty(); }, 10s), "Ctrl+Shift+D did not show the taskbar window");
  bool back = eventually([&] { return geometry(tray) == corner; }, 10s);
  if (back) {
    std::this_thread::sleep_for(1s);
    back = geometry(tray) == corner;
  }
  expect(back, fmt::format("shown again at {}", fmt::join(geometry(tray), " ")));
  expect(eventually([&] { return p.out_count("new-window shown") == 1; }, 10s), "no shown line");
}

// Under a CPU load, with the window manager busy while the program starts,
// `main` is centred for its fitted size on the screen it starts on, and the
// assistant window opens at main's top-left plus 12 (logical) pixels: where
// main is, not where it was first put.
void main_centred() {
  auto wm = start_openbox();
  CpuLoad load(30s);
  PortalRun p(wm->pid);
  const std::string root = run({"xdotool", "getdisplaygeometry"});
  int sw = 0, sh = 0;
  std::sscanf(root.c_str(), "%d %d", &sw, &sh);
  const char* gdk_scale = std::getenv("GDK_SCALE");
  const double s = gdk_scale ? std::atof(gdk_scale) : 1.0;
  // The design size 1600 x 880 (logical) fitted into the screen (logical).
  const double lw = sw / s, lh = sh / s, margin = s > 1.2 ? 0.85 : 0.9;
  const double f = std::min({1.0, margin * lw / 1600, margin * lh / 880});
  const int w = static_cast<int>(std::lround(1600 * f * s)), h = static_cast<int>(std::lround(880 * f * s));
  const int x = (sw - w) / 2, y = (sh - h) / 2;
  auto near = [](const std::vector<int>& g, const std::vector<int>& want) {
    for (std::size_t i = 0; i < 4; ++i)
      if (std::abs(g[i] - want[i]) > 2) return false;
    return true;
  };
  const std::vector<int> want{x, y, w, h};
  bool centred = eventually([&] { return near(geometry(p.main_id), want); }, 30s);
  if (centred) {
    std::this_thread::sleep_for(1s);
    centred = near(geometry(p.main_id), want);
  }
  expect(centred, fmt::format("main at {}, not {}", fmt::join(geometry(p.main_id), " "), fmt::join(want, " ")));

  // The assistant: decorated, so its frame's corner is at main's plus 12.
  const auto before = program_windows(p.first->pid);
  expect(curl({"http://127.0.0.1:3000/?click=ferrow-link"}) == "OK", "click ferrow-link");
  std::string assistant;
  expect(eventually(
             [&] {
               for (const auto& id : program_windows(p.first->pid)) {
                 if (std::find(before.begin(), before.end(), id) != before.end()) continue;
                 const auto g = geometry(id);
                 if (g[2] > 100 && g[3] > 100) {
                   assistant = id;
                   return true;
                 }
               }
               return false;
             },
             60s),
         "the assistant window never showed");
  // The frame's corner: the window's place on the screen less its place in
  // its frame (xwininfo's absolute and relative corners).
  auto frame_corner = [&] {
    int ax = 0, ay = 0, rx = 0, ry = 0;
    for (const auto& l : lines_of(run({"xwininfo", "-id", assistant}))) {
      std::sscanf(l.c_str(), " Absolute upper-left X: %d", &ax);
      std::sscanf(l.c_str(), " Absolute upper-left Y: %d", &ay);
      std::sscanf(l.c_str(), " Relative upper-left X: %d", &rx);
      std::sscanf(l.c_str(), " Relative upper-left Y: %d", &ry);
    }
    return std::vector<int>{ax - rx, ay - ry};
  };
  const int offset = static_cast<int>(12 * s);
  const std::vector<int> corner{x + offset, y + offset};
  expect(eventually([&] { return frame_corner() == corner; }, 20s),
         fmt::format("the assistant's frame at {}, not {}", fmt::join(frame_corner(), " "), fmt::join(corner, " ")));
}

// ---- the wallpaper setting where each desktop keeps it ----------------------------

// A desktop's wallpaper setting as its store shows it: key → value, a key
// never set left out.
using Setting = std::map<std::string, std::string>;

// The entries of one group of a GSettings keyfile.
Setting keyfile_group(const fs::path& keyfile, const std::string& group) {
  Setting out;
  bool in_group = false;
  for (const auto& l : lines_of(read_file(keyfile))) {
    if (!l.empty() && l[0] == '[') in_group = l == "[" + group + "]";
    const auto eq = l.find('=');
    if (in_group && eq != std::string::npos) out[l.substr(0, eq)] = l.substr(eq + 1);
  }
  return out;
}

// Where one desktop keeps its wallpaper: how the scenario sets up what the
// user had and reads what is there now. The program opens the card with
// `click` and saves our image as `image` in its folder.
struct DesktopStore {
  std::string current_desktop;
  std::string click;
  std::string image;
  std::function<void(const Setting&)> seed;
  std::function<Setting()> read;
};

// One run of the program: the user's setting, whether the light image is
// deleted while our image shows, what our image must have changed, what
// mode 2 must leave, and the line it must print.
struct RestoreCase {
  std::string name;
  Setting before;
  bool delete_light;
  Setting ours;
  Setting after;
  std::optional<std::string> line;
};

struct Pictures {
  std::string light, dark, ours;
};

Pictures pictures_for(const std::string& image) {
  const fs::path folder = home / "pictures";
  fs::create_directories(folder);
  return {(folder / "light.png").string(), (folder / "dark.png").string(),
          (home / "data/com.qelt.tollvane" / image).string()};
}

std::string quoted(const std::string& text) { return "'" + text + "'"; }

const std::string kOriginalGoneLine = "原始壁纸已不存在，恢复为桌面默认壁纸: ";

// Mode 0 or 1, then mode 2, once per case, each in a fresh program on the
// stand-in portal: our image goes where the desktop keeps its wallpaper,
// and mode 2 puts back exactly what the user had.
void run_restore_cases(const DesktopStore& store, const Pictures& p, const std::vector<RestoreCase>& cases) {
  use_local_program();
  setenv("XDG_CURRENT_DESKTOP", store.current_desktop.c_str(), 1);
  Child server({node_path, portal_script, "5180"}, "portal");
  expect(eventually([] { return port_answers(5180); }, 10s), "the stand-in portal did not start");
  auto holds = [](const Setting& now, const Setting& want) {
    for (const auto& [k, v] : want) {
      auto it = now.find(k);
      if (it == now.end() || it->second != v) return false;
    }
    return true;
  };
  auto shown = [](const Setting& s) {
    std::string out;
    for (const auto& [k, v] : s) out += "\n  " + k + "=" + v;
    return out;
  };
  int pages = 0;
  for (const auto& c : cases) {
    std::ofstream(p.light) << "light";
    std::ofstream(p.dark) << "dark";
    store.seed(c.before);
    expect(store.read() == c.before, c.name + ": the setting was not seeded:" + shown(store.read()));
    auto first = start_first();
    ++pages;
    expect(eventually(
               [&] {
                 int n = 0;
                 for (const auto& l : lines_of(read_file(server.out)))
                   n += l.rfind("page: answer get_window_size", 0) == 0;
                 return n >= pages;
               },
               60s),
           c.name + ": the main page is not up");
    expect(curl({"http://127.0.0.1:3000/?click=" + store.click}) == "OK", "click " + store.click);
    // Generous: on a loaded machine the download and the desktop's own calls take their time.
    expect(eventually([&] { return holds(store.read(), c.ours); }, 40s),
           c.name + ": our image is not the wallpaper:" + shown(store.read()) + "\n" + read_file(first->err));
    if (c.delete_light) fs::remove(p.light);
    expect(curl({"http://127.0.0.1:3000/?click=wallpaper-2"}) == "OK", "click wallpaper-2");
    expect(eventually([&] { return store.read() == c.after; }, 40s),
           c.name + ": mode 2 left" + shown(store.read()) + "\n" + read_file(first->out) + read_file(first->err));
    if (c.line)
      expect(eventually(
                 [&] {
                   for (const auto& l : first->out_lines())
                     if (l == *c.line) return true;
                   return false;
                 },
                 10s),
             c.name + ": no line " + *c.line + ": " + read_file(first->out));
    // Asked again while unanswered: a loaded machine may keep the answer past curl's limit.
    expect(eventually([&] { return first->wait(0ms) || curl({"http://127.0.0.1:3000/?click=close"}) == "OK"; }, 30s),
           "click close");
    expect(first->wait(20s).has_value(), c.name + ": the program did not end");
  }
}

// A GSettings schema in GSettings' keyfile store.
DesktopStore keyfile_store(const std::string& desktop, const std::string& group, const std::string& click,
                           const std::string& image) {
  setenv("GSETTINGS_BACKEND", "keyfile", 1);
  const fs::path keyfile = home / "config/glib-2.0/settings/keyfile";
  fs::create_directories(keyfile.parent_path());
  return {desktop, click, image,
          [=](const Setting& before) {
            std::ofstream out(keyfile);
            out << "[" << group << "]\n";
            for (const auto& [k, v] : before) out << k << "=" << v << "\n";
          },
          [=] { return keyfile_group(keyfile, group); }};
}

// A GSettings schema in dconf, the store desktops use, through its own tool.
DesktopStore dconf_store(const std::string& desktop, const std::string& dir, const std::string& click,
                         const std::string& image) {
  setenv("GSETTINGS_BACKEND", "dconf", 1);
  return {desktop, click, image,
          [=](const Setting& before) {
            run({"dconf", "reset", "-f", dir});
            for (const auto& [k, v] : before) run({"dconf", "write", dir + k, v});
          },
          [=] {
            Setting out;
            for (const auto& l : lines_of(run({"dconf", "dump", dir}))) {
              const auto eq = l.find('=');
              if (!l.empty() && l[0] != '[' && eq != std::string::npos) out[l.substr(0, eq)] = l.substr(eq + 1);
            }
            return out;
          }};
}

// GNOME's light and dark pictures: the light and the dark image each, a
// key the user never set left unset, and an image deleted meanwhile reset
// to the desktop's default with its line.
std::vector<RestoreCase> gnome_cases(const Pictures& p) {
  const std::string light = quoted(file_uri(p.light)), dark = quoted(file_uri(p.dark)), ours = quoted(file_uri(p.ours));
  const Setting ours_everywhere{{"picture-uri", ours}, {"picture-uri-dark", ours}};
  return {
      {"light and dark",
       {{"picture-uri", light}, {"picture-uri-dark", dark}},
       false,
       ours_everywhere,
       {{"picture-uri", light}, {"picture-uri-dark", dark}},
       std::nullopt},
      {"dark never set", {{"picture-uri", light}}, false, ours_everywhere, {{"picture-uri", light}}, std::nullopt},
      {"light deleted",
       {{"picture-uri", light}, {"picture-uri-dark", dark}, {"picture-options", "'zoom'"}},
       true,
       ours_everywhere,
       {{"picture-uri-dark", dark}, {"picture-options", "'zoom'"}},
       kOriginalGoneLine + p.light},
  };
}

// One picture key and its layout (MATE names a path, Cinnamon an address).
std::vector<RestoreCase> one_picture_cases(const std::string& key, const std::string& light, const std::string& ours,
                                           const std::string& light_file) {
  return {
      {"picture and layout",
       {{key, light}, {"picture-options", "'scaled'"}},
       false,
       {{key, ours}},
       {{key, light}, {"picture-options", "'scaled'"}},
       std::nullopt},
      {"layout never set", {{key, light}}, false, {{key, ours}}, {{key, light}}, std::nullopt},
      {"picture deleted",
       {{key, light}, {"picture-options", "'scaled'"}},
       true,
       {{key, ours}},
       {{"picture-options", "'scaled'"}},
       kOriginalGoneLine + light_file},
  };
}

void wallpaper_restore() {
  const auto store = keyfile_store("GNOME", "org/gnome/desktop/background", "wallpaper-1", "paper2.png");
  const auto p = pictures_for(store.image);
  run_restore_cases(store, p, gnome_cases(p));
}

void wallpaper_restore_gnome_dconf() {
  const auto store = dconf_store("GNOME", "/org/gnome/desktop/background/", "wallpaper-0", "paper1.png");
  const auto p = pictures_for(store.image);
  run_restore_cases(store, p, gnome_cases(p));
}

void wallpaper_restore_mate() {
  const auto store = keyfile_store("MATE", "org/mate/desktop/background", "wallpaper-0", "paper1.png");
  const auto p = pictures_for(store.image);
  run_restore_cases(store, p, one_picture_cases("picture-filename", quoted(p.light), quoted(p.ours), p.light));
}

void wallpaper_restore_cinnamon() {
  const auto store = dconf_store("X-Cinnamon", "/org/cinnamon/desktop/background/", "wallpaper-0", "paper1.png");
  const auto p = pictures_for(store.image);
  run_restore_cases(store, p,
                    one_picture_cases("picture-uri", quoted(file_uri(p.light)), quoted(file_uri(p.ours)), p.light));
}

// Xfce: the xfconf daemon the session bus starts, read and written with its
// own tool; one backdrop per monitor, each with its own image and style.
void wallpaper_restore_xfce() {
  setenv("GSETTINGS_BACKEND", "keyfile", 1);
  static constexpr const char* kChannel = "xfce4-desktop";
  const DesktopStore store{
      "XFCE", "wallpaper-0", "paper1.png",
      [](const Setting& before) {
        run({"xfconf-query", "-c", kChannel, "-p", "/backdrop", "-r", "-R"});
        for (const auto& [k, v] : before)
          run({"xfconf-query", "-c", kChannel, "-p", k, "-n", "-t", k.ends_with("/image-style") ? "int" : "string",
               "-s", v});
      },
      [] {
        Setting out;
        for (const auto& l : lines_of(run({"xfconf-query", "-c", kChannel, "-p", "/backdrop", "-lv"}))) {
          const auto gap = l.find(' ');
          if (l.empty() || l[0] != '/' || gap == std::string::npos) continue;
          out[l.substr(0, gap)] = l.substr(l.find_first_not_of(' ', gap));
        }
        return out;
      }};
  const auto p = pictures_for(store.image);
  const std::string a = "/backdrop/screen0/monitorVirtual1/workspace0/",
                    b = "/backdrop/screen0/monitorHDMI-1/workspace0/";
  const Setting two{{a + "last-image", p.light}, {a + "image-style", "5"}, {b + "last-image", p.dark}};
  const Setting ours{{a + "last-image", p.ours}, {b + "last-image", p.ours}};
  run_restore_cases(store, p,
                    {
                        {"two monitors", two, false, ours, two, std::nullopt},
                        {"one monitor's image deleted",
                         two,
                         true,
                         ours,
                         {{a + "image-style", "5"}, {b + "last-image", p.dark}},
                         kOriginalGoneLine + p.light},
                    });
}

// KDE Plasma through a stand-in shell that runs the program's scripts on a
// model of Plasma's desktops. Plasma reads an image never set as "", so the
// scenario shows an empty image as not set.
void wallpaper_restore_kde() {
  setenv("GSETTINGS_BACKEND", "keyfile", 1);
  const fs::path state = home / "plasma.json";
  std::ofstream(state) << R"({"desktops":[]})";
  Child shell({self_path_of_driver, "plasma-shell", node_path, state.string(), (home / "plasma.log").string()},
              "plasma");
  expect(eventually([&] { return read_file(shell.out) == "ready\n"; }, 10s),
         "the stand-in Plasma shell did not start: " + read_file(shell.err));
  static constexpr const char* kGroup = "Wallpaper/org.kde.image/General";
  const DesktopStore store{"KDE", "wallpaper-0", "paper1.png",
                           [state](const Setting& before) {
                             nlohmann::json desktops = nlohmann::json::array();
                             for (const char* id : {"1", "2"}) {
                               nlohmann::json d{{"id", id}, {"plugin", ""}, {"config", nlohmann::json::object()}};
                               const std::string n = id;
                               if (auto it = before.find(n + " plugin"); it != before.end()) d["plugin"] = it->second;
                               if (auto it = before.find(n + " Image"); it != before.end())
                                 d["config"][kGroup]["Image"] = it->second;
                               desktops.push_back(d);
                             }
                             std::ofstream(state) << nlohmann::json{{"desktops", desktops}}.dump();
                           },
                           [state] {
                             Setting out;
                             auto doc = nlohmann::json::parse(read_file(state), nullptr, false);
                             if (!doc.is_object()) return out;
                             for (const auto& d : doc["desktops"]) {
                               const std::string id = d.value("id", "");
                               if (!d.value("plugin", "").empty()) out[id + " plugin"] = d["plugin"];
                               if (d.contains("config") && d["config"].contains(kGroup) &&
                                   d["config"][kGroup].contains("Image") &&
                                   !d["config"][kGroup]["Image"].get<std::string>().empty())
                                 out[id + " Image"] = d["config"][kGroup]["Image"];
                             }
                             return out;
                           }};
  const auto p = pictures_for(store.image);
  const std::string image = "org.kde.image";
  const Setting ours{
      {"1 plugin", image}, {"1 Image", file_uri(p.ours)}, {"2 plugin", image}, {"2 Image", file_uri(p.ours)}};
  const Setting two{{"1 plugin", image}, {"1 Image", file_uri(p.light)}, {"2 plugin", image}, {"2 Image", p.dark}};
  run_restore_cases(store, p,
                    {
                        {"two desktops", two, false, ours, two, std::nullopt},
                        {"a plain-colour desktop",
                         {{"1 plugin", image}, {"1 Image", file_uri(p.light)}, {"2 plugin", "org.kde.color"}},
                         false,
                         ours,
                         {{"1 plugin", image}, {"1 Image", file_uri(p.light)}, {"2 plugin", "org.kde.color"}},
                         std::nullopt},
                        {"one desktop's image deleted",
                         two,
                         true,
                         ours,
                         {{"1 plugin", image}, {"2 plugin", image}, {"2 Image", p.dark}},
                         kOriginalGoneLine + p.light},
                    });
}

// The tray, launch at login and the global shortcuts of the program on the
// stand-in portal. No tray host runs, so the tray icon is the fallback window
// in the screen's bottom-right corner; the program runs from a folder whose
// name has a space, as its launch-at-login entry must quote.
std::string key_grabber_path;

constexpr int kTrayX = 1920 - 40 + 12, kTrayY = 1080 - 40 + 12;

// "IsViewable", "IsUnMapped" or "IsUnviewable" of a window.
std::string map_state(const std::string& id) {
  for (const auto& l : lines_of(run({"xwininfo", "-id", id}))) {
    const auto at = l.find("Map State: ");
    if (at != std::string::npos) return l.substr(at + 11);
  }
  return "";
}
std::size_t visible_toplevels() {
  return lines_of(run({"xdotool", "search", "--onlyvisible", "--maxdepth", "1", ""})).size();
}

// Whether another X client could grab `keys` now (the grab ends at once).
bool key_free(const std::string& keys) { return run({key_grabber_path, keys}) == "held\n"; }

// The processes this driver adopted (as a subreaper) whose name begins
// like the program's, other than `known`.
std::vector<pid_t> adopted_programs(const std::vector<pid_t>& known) {
  std::vector<pid_t> out;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = std::atoi(name.c_str());
    if (std::find(known.begin(), known.end(), pid) != known.end()) continue;
    const std::string stat = read_file(entry.path() / "stat");
    const auto open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 4 > stat.size()) continue;
    const std::string comm = stat.substr(open + 1, close - open - 1);
    const pid_t ppid = std::atoi(stat.c_str() + stat.find(' ', close + 3) + 1);
    if (ppid == getpid() && comm.rfind("marovia", 0) == 0) out.push_back(pid);
  }
  return out;
}

void tray_settings() {
  use_local_program();
  // The program and the GTK module it loads, in a folder with a space.
  const fs::path folder = home / "Marovia apps";
  fs::create_directories(folder);
  const fs::path original(marovia_path);
  for (const auto& name : {original.filename(), fs::path("kerno-gtk.so")})
    fs::copy_file(original.parent_path() / name, folder / name);
  marovia_path = (folder / original.filename()).string();

  Child server({node_path, portal_script, "5180"}, "portal");
  expect(eventually([] { return port_answers(5180); }, 10s), "the stand-in portal did not start");
  auto first = start_first();
  auto page_said = [&](const std::string& line) {
    for (const auto& l : lines_of(read_file(server.out)))
      if (l == line) return true;
    return false;
  };
  auto page_count = [&](const std::string& prefix) {
    int n = 0;
    for (const auto& l : lines_of(read_file(server.out))) n += l.rfind(prefix, 0) == 0;
    return n;
  };
  expect(eventually([&] { return page_count("page: answer get_window_size") > 0; }, 60s), "the main page is not up");
  const std::string main_id = lines_of(visible_main_windows()).at(0);
  const std::vector<std::string> tray_ids = lines_of(run({"xdotool", "search", "--onlyvisible", "--name", "^main$"}));
  expect(tray_ids.size() == 1, "the fallback tray window: " + std::to_string(tray_ids.size()));
  const auto tray_geometry = geometry(tray_ids[0]);
  expect(tray_geometry[0] == 1880 && tray_geometry[1] == 1040,
         fmt::format("tray window at {}", fmt::join(tray_geometry, " ")));
  const auto main_geometry = geometry(main_id);
  expect(main_geometry[0] + main_geometry[2] <= kTrayX || main_geometry[1] + main_geometry[3] <= kTrayY,
         fmt::format("main covers the tray window: {}", fmt::join(main_geometry, " ")));

  // Left clicks hide main and show it again.
  run({"xdotool", "mousemove", std::to_string(kTrayX), std::to_string(kTrayY), "click", "1"});
  expect(eventually([&] { return map_state(main_id) == "IsUnMapped"; }, 10s), "a left click did not hide main");
  run({"xdotool", "click", "1"});
  expect(eventually([&] { return map_state(main_id) == "IsViewable"; }, 10s), "a left click did not show main");

  // Right click, then the keys that pick a menu item; again when the menu
  // was not up yet (the keys then reach no menu and nothing happens).
  auto pick = [&](const std::vector<std::string>& keys, const std::function<bool()>& done, const std::string& what) {
    for (int attempt = 0; attempt < 4; ++attempt) {
      const std::size_t before = visible_toplevels();
      run({"xdotool", "mousemove", std::to_string(kTrayX), std::to_string(kTrayY), "click", "3"});
      if (!eventually([&] { return visible_toplevels() > before; }, 5s)) continue;
      std::vector<std::string> argv = {"xdotool", "key"};
      argv.insert(argv.end(), keys.begin(), keys.end());
      run(argv);
      if (eventually(done, 5s)) return;
      run({"xdotool", "key", "Escape", "Escape"});
    }
    throw Failure("the tray menu's " + what + " had no effect: " + read_file(first->out));
  };
  const fs::path entry = home / "config" / "autostart" / "Marovia.desktop";
  pick({"Down", "Right", "Return"}, [&] { return fs::exists(entry); }, "开启");
  const std::string text = read_file(entry);
  expect(text.find("Exec=\"" + marovia_path + "\"") != std::string::npos, "the entry's Exec line: " + text);

  // The entry starts the program, which hands over to the running one and ends.
  expect(prctl(PR_SET_CHILD_SUBREAPER, 1) == 0, "cannot adopt the launched program");
  const int activations = count_in_log("本地激活服务：收到激活主窗口请求");
  {
    // The launched program inherits gio's output, so only gio's own words count.
    Child gio({"gio", "launch", entry.string()}, "gio");
    const auto code = gio.wait(20s);
    expect(code == 0, fmt::format("gio launch ended with {}: {}", code.value_or(-1), read_file(gio.err)));
    for (const auto& l : gio.err_lines()) expect(l.rfind("gio:", 0) != 0, "gio launch: " + l);
  }
  std::vector<pid_t> launched;
  expect(eventually([&] { return !(launched = adopted_programs({first->pid, server.pid})).empty(); }, 10s),
         "gio launch started no program");
  int status = 0;
  expect(waitpid(launched[0], &status, 0) == launched[0], "cannot wait for the launched program");
  expect(WIFEXITED(status) && WEXITSTATUS(status) == 0, fmt::format("the launched program ended with {}", status));
  expect(eventually([&] { return count_in_log("本地激活服务：收到激活主窗口请求") == activations + 1; }, 10s),
         "the launched program did not hand over");
  expect(!first->wait(0ms), "the first instance ended");

  pick({"Down", "Right", "Down", "Return"}, [&] { return !fs::exists(entry); }, "关闭");

  // A settings address binds ctrl+alt+m alone: the default Ctrl+Shift+D goes.
  expect(!key_free("ctrl+shift+d"), "Ctrl+Shift+D is not held at start");
  expect(curl({"http://127.0.0.1:3000/?go=myapp%3A%2F%2Fsetting%3FmainWindow%3Dctrl%252Balt%252Bm"}) == "OK", "go");
  expect(
      eventually(
          [&] { return page_said(R"(page: dom shortcut_success {"accelerator":"Ctrl+Alt+M","action":"mainWindow"})"); },
          20s),
      "no success for ctrl+alt+m: " + read_file(server.out));
  expect(eventually([&] { return page_count("page: event setting_updated") >= 1; }, 10s), "no setting_updated");
  run({"xdotool", "key", "ctrl+alt+m"});
  expect(eventually([&] { return map_state(main_id) == "IsUnMapped"; }, 10s), "ctrl+alt+m did not hide main");
  run({"xdotool", "key", "ctrl+alt+m"});
  expect(eventually([&] { return map_state(main_id) == "IsViewable"; }, 10s), "ctrl+alt+m did not show main");
  expect(key_free("ctrl+shift+d"), "Ctrl+Shift+D is still held");

  // Another client holds ctrl+alt+t: the walk binds ctrl+alt+m, stops at
  // ctrl+alt+t with kerno's reason, and leaves ctrl+alt+w alone.
  Child holder({key_grabber_path, "ctrl+alt+t", "hold"}, "holder");
  expect(eventually([&] { return read_file(holder.out) == "held\n"; }, 10s), "the helper could not hold ctrl+alt+t");
  const int successes = page_count(R"(page: dom shortcut_success {"accelerator":"Ctrl+Alt+M")");
  expect(curl({"http://127.0.0.1:3000/"
               "?go=myapp%3A%2F%2Fsetting%3FmainWindow%3Dctrl%252Balt%252Bm%26tray%3Dctrl%252Balt%252Bt%26wallpaper%"
               "3Dctrl%252Balt%252Bw"}) == "OK",
         "go");
  const std::string reason = "the shortcut Ctrl+Alt+T is already taken by another program";
  const std::string conflict = R"({"accelerator":"Ctrl+Alt+T","action":"tray","reason":")" + reason + "\"}";
  expect(eventually([&] { return page_said("page: event shortcut_conflict " + conflict); }, 20s),
         "no conflict event: " + read_file(server.out));
  expect(eventually([&] { return page_said("page: dom shortcut_conflict " + conflict); }, 10s),
         "no conflict DOM event: " + read_file(server.out));
  expect(page_count(R"(page: dom shortcut_success {"accelerator":"Ctrl+Alt+M")") == successes + 1,
         "no second success for ctrl+alt+m: " + read_file(server.out));
  expect(key_free("ctrl+alt+w"), "ctrl+alt+w was bound after the conflict");
  expect(page_count("page: dom shortcut_success {\"accelerator\":\"Ctrl+Alt+W\"") == 0, "ctrl+alt+w reported bound");

  // 退出应用 ends the program with 0.
  pick({"Down", "Down", "Return"}, [&] { return first->wait(0ms).has_value(); }, "退出应用");
  expect(*first->wait(0ms) == 0, fmt::format("退出应用 exit code {}", *first->wait(0ms)));
}

// ---- the tray icon's files ------------------------------------------------

// The id of the dbusmenu item labelled `label`, at any depth; -1 when none.
int menu_item_id(GVariant* node, const std::string& label) {
  int id = 0;
  g_variant_get_child(node, 0, "i", &id);
  GVariant* attrs = g_variant_get_child_value(node, 1);
  const char* text = nullptr;
  const bool hit = g_variant_lookup(attrs, "label", "&s", &text) && text && label == text;
  g_variant_unref(attrs);
  if (hit) return id;
  GVariant* children = g_variant_get_child_value(node, 2);
  int found = -1;
  for (gsize i = 0; i < g_variant_n_children(children) && found < 0; ++i) {
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* child = g_variant_get_variant(boxed);
    found = menu_item_id(child, label);
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(children);
  return found;
}

// Clicks the tray menu's item `label` as a StatusNotifier host does: through
// the item's dbusmenu.
void click_item_menu(const std::string& registration, const std::string& label) {
  // "item <sender> <path or bus name>"
  const auto space = registration.find(' ', 5);
  std::string name = registration.substr(5, space - 5);
  std::string path = registration.substr(space + 1);
  if (path.empty() || path[0] != '/') name = path, path = "/StatusNotifierItem";
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  expect(bus != nullptr, "no session bus");
  GVariant* prop = bus_call(bus, name, path, "org.freedesktop.DBus.Properties", "Get",
                            g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Menu"), "(v)");
  GVariant* v = nullptr;
  g_variant_get(prop, "(v)", &v);
  const std::string menu = g_variant_get_string(v, nullptr);
  g_variant_unref(v);
  g_variant_unref(prop);
  const char* props[] = {"label", nullptr};
  GVariant* layout_reply = bus_call(bus, name, menu, "com.canonical.dbusmenu", "GetLayout",
                                    g_variant_new("(ii^as)", 0, -1, props), "(u(ia{sv}av))");
  GVariant* layout = g_variant_get_child_value(layout_reply, 1);
  const int id = menu_item_id(layout, label);
  g_variant_unref(layout);
  g_variant_unref(layout_reply);
  expect(id >= 0, "the tray menu has no item " + label);
  // No answer is awaited: the item may end the program before it answers.
  g_dbus_connection_call(bus, name.c_str(), menu.c_str(), "com.canonical.dbusmenu", "Event",
                         g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u), nullptr,
                         G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr, nullptr);
  expect(g_dbus_connection_flush_sync(bus, nullptr, nullptr), "the click was not sent");
  g_object_unref(bus);
}

// The folders the tray icon left in `tmp`.
std::vector<std::string> tray_folders(const fs::path& tmp) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(tmp))
    if (e.path().filename().string().rfind("kerno-tray-", 0) == 0) out.push_back(e.path().filename());
  return out;
}

// The tray icon as a StatusNotifier item, with the program's own TMPDIR:
// whichever way the program ends (its tray menu's 退出应用, or closing main
// with keep-running off), no tray icon folder is left behind.
void tray_files() {
  use_local_program();
  const fs::path tmp = home / "tmp";
  fs::create_directories(tmp);
  Child watcher({self_path_of_driver, "sni-watcher"}, "watcher");
  expect(eventually([&] { return read_file(watcher.out).rfind("ready\n", 0) == 0; }, 10s),
         "the watcher never owned its name");
  Child server({node_path, portal_script, "5180"}, "portal");
  expect(eventually([] { return port_answers(5180); }, 10s), "the stand-in portal did not start");
  setenv("TMPDIR", tmp.c_str(), 1);

  auto registration = [&](std::size_t nth) {
    std::vector<std::string> items;
    for (const auto& l : lines_of(read_file(watcher.out)))
      if (l.rfind("item ", 0) == 0) items.push_back(l);
    return items.size() > nth ? items[nth] : std::string();
  };
  auto page_up = [&](int runs) {
    int n = 0;
    for (const auto& l : lines_of(read_file(server.out))) n += l.rfind("page: answer get_window_size", 0) == 0;
    return n >= runs;
  };

  // 退出应用 from the item's menu.
  {
    auto first = start_first();
    expect(eventually([&] { return !registration(0).empty(); }, 20s), "the tray icon never registered");
    expect(eventually([&] { return page_up(1); }, 60s), "the main page is not up");
    std::printf("tray folders while running: %zu\n", tray_folders(tmp).size());
    click_item_menu(registration(0), "退出应用");
    const auto code = first->wait(20s);
    expect(code.has_value(), "退出应用 did not end the program");
    expect(*code == 0, fmt::format("退出应用 exit code {}", *code));
    const auto left = tray_folders(tmp);
    expect(left.empty(), "退出应用 left " + fmt::format("{}", fmt::join(left, " ")));
  }
  // Closing main with keep-running off ends the program too.
  {
    auto next = start_first();
    expect(eventually([&] { return !registration(1).empty(); }, 20s), "the second run's icon never registered");
    expect(eventually([&] { return page_up(2); }, 20s), "the second run's page is not up");
    expect(curl({"http://127.0.0.1:3000/?click=close"}) == "OK", "click close");
    const auto code = next->wait(20s);
    expect(code.has_value(), "closing main did not end the program");
    expect(*code == 0, fmt::format("closing main: exit code {}", *code));
    const auto left = tray_folders(tmp);
    expect(left.empty(), "closing main left " + fmt::format("{}", fmt::join(left, " ")));
  }
  unsetenv("TMPDIR");
}

// ---- the tray as a StatusNotifier item ------------------------------------

// The item's bus name and object path from the watcher's "item" line.
std::pair<std::string, std::string> item_address(const std::string& registration) {
  const auto space = registration.find(' ', 5);
  std::string name = registration.substr(5, space - 5);
  std::string path = registration.substr(space + 1);
  if (path.empty() || path[0] != '/') name = path, path = "/StatusNotifierItem";
  return {name, path};
}

// A dbusmenu layout as one line per entry, nested by indent: the label, or
// the type in brackets, and "<submenu>" for an entry with children.
void describe_menu(GVariant* node, int depth, std::string& out) {
  if (depth >= 0) {
    GVariant* props = g_variant_get_child_value(node, 1);
    const char *label = nullptr, *type = nullptr, *display = nullptr;
    g_variant_lookup(props, "label", "&s", &label);
    g_variant_lookup(props, "type", "&s", &type);
    g_variant_lookup(props, "children-display", "&s", &display);
    out += std::string(static_cast<std::size_t>(depth) * 2, ' ');
    out += type ? std::string("[") + type + "]" : std::string(label ? label : "?");
    if (display) out += std::string(" <") + display + ">";
    out += "\n";
    g_variant_unref(props);
  }
  GVariant* children = g_variant_get_child_value(node, 2);
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* child = g_variant_get_variant(boxed);
    describe_menu(child, depth + 1, out);
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(children);
}

// The tray icon on a StatusNotifier host (the stand-in watcher), driven over
// D-Bus as the host does: its Activate (the left click) hides main and shows
// it again, printing 托盘左键点击 each time; its menu is the program's, and
// opening it shows a launch-at-login entry made outside the program; a
// watcher that starts again gets the icon again; 退出应用 ends with 0.
void tray_status_notifier() {
  use_local_program();
  auto watcher = std::make_unique<Child>(std::vector<std::string>{self_path_of_driver, "sni-watcher"}, "watcher");
  expect(eventually([&] { return read_file(watcher->out).rfind("ready\n", 0) == 0; }, 10s),
         "the watcher never owned its name");
  Child server({node_path, portal_script, "5180"}, "portal");
  expect(eventually([] { return port_answers(5180); }, 10s), "the stand-in portal did not start");
  auto registration = [](const Child& w) {
    for (const auto& l : lines_of(read_file(w.out)))
      if (l.rfind("item ", 0) == 0) return l;
    return std::string();
  };
  auto first = start_first();
  expect(eventually([&] { return !registration(*watcher).empty(); }, 20s), "the tray icon never registered");
  expect(eventually(
             [&] {
               for (const auto& l : lines_of(read_file(server.out)))
                 if (l.rfind("page: answer get_window_size", 0) == 0) return true;
               return false;
             },
             20s),
         "the main page is not up");
  const std::string main_id = lines_of(visible_main_windows()).at(0);
  const auto [name, path] = item_address(registration(*watcher));
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  expect(bus != nullptr, "no session bus");
  struct Unref {
    GDBusConnection* bus;
    ~Unref() { g_object_unref(bus); }
  } unref{bus};

  // Left clicks, as the host sends them.
  auto clicks = [&] {
    int n = 0;
    for (const auto& l : first->out_lines()) n += l == "托盘左键点击";
    return n;
  };
  auto activate = [&] {
    g_variant_unref(
        bus_call(bus, name, path, "org.kde.StatusNotifierItem", "Activate", g_variant_new("(ii)", 1900, 10), nullptr));
  };
  activate();
  expect(eventually([&] { return map_state(main_id) == "IsUnMapped"; }, 10s), "Activate did not hide main");
  expect(eventually([&] { return clicks() == 1; }, 10s), fmt::format("托盘左键点击 printed {} times", clicks()));
  activate();
  expect(eventually([&] { return map_state(main_id) == "IsViewable"; }, 10s), "Activate did not show main");
  expect(eventually([&] { return clicks() == 2; }, 10s), fmt::format("托盘左键点击 printed {} times", clicks()));

  // The menu as the host reads it.
  GVariant* prop = bus_call(bus, name, path, "org.freedesktop.DBus.Properties", "Get",
                            g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Menu"), "(v)");
  GVariant* v = nullptr;
  g_variant_get(prop, "(v)", &v);
  const std::string menu = g_variant_get_string(v, nullptr);
  g_variant_unref(v);
  g_variant_unref(prop);
  auto layout = [&] {
    const char* const all[] = {nullptr};
    GVariant* r = bus_call(bus, name, menu, "com.canonical.dbusmenu", "GetLayout", g_variant_new("(ii^as)", 0, -1, all),
                           "(u(ia{sv}av))");
    GVariant* root = g_variant_get_child_value(r, 1);
    std::string out;
    describe_menu(root, -1, out);
    g_variant_unref(root);
    g_variant_unref(r);
    return out;
  };
  const std::string off = "开机自启 <submenu>\n  　开启\n  ✓ 关闭\n[separator]\n退出应用\n";
  const std::string on = "开机自启 <submenu>\n  ✓ 开启\n  　关闭\n[separator]\n退出应用\n";
  expect(layout() == off, "the menu at start:\n" + layout());

  // The entry made outside the program: the menu shows it as it opens.
  const fs::path entry = home / "config" / "autostart" / "Marovia.desktop";
  fs::create_directories(entry.parent_path());
  std::ofstream(entry) << "[Desktop Entry]\nType=Application\nName=Marovia\nExec=/bin/true\n";
  g_variant_unref(bus_call(bus, name, menu, "com.canonical.dbusmenu", "AboutToShow", g_variant_new("(i)", 0), "(b)"));
  expect(eventually([&] { return layout() == on; }, 10s), "the opened menu was not refreshed:\n" + layout());

  // The host starts again.
  watcher.reset();
  watcher = std::make_unique<Child>(std::vector<std::string>{self_path_of_driver, "sni-watcher"}, "watcher2");
  expect(eventually([&] { return !registration(*watcher).empty(); }, 20s), "the icon did not register again");
  expect(item_address(registration(*watcher)).first == name, "registered again as " + registration(*watcher));

  click_item_menu(registration(*watcher), "退出应用");
  const auto code = first->wait(20s);
  expect(code.has_value(), "退出应用 did not end the program");
  expect(*code == 0, fmt::format("退出应用 exit code {}", *code));
}

// ---- a real StatusNotifier host: xfce4-panel --------------------------------

constexpr const char* kXfconfd = "/usr/lib/x86_64-linux-gnu/xfce4/xfconf/xfconfd";

// One panel along the top of the screen holding only the system tray, which
// hosts StatusNotifier items (and owns the watcher's name).
void write_panel_config() {
  const fs::path dir = home / "config" / "xfce4" / "xfconf" / "xfce-perchannel-xml";
  fs::create_directories(dir);
  std::ofstream(dir / "xfce4-panel.xml") << R"(<?xml version="1.0" encoding="UTF-8"?>
<channel name="xfce4-panel" version="1.0">
  <property name="configver" type="int" value="2"/>
  <property name="panels" type="array">
    <value type="int" value="1"/>
    <property name="panel-1" type="empty">
      <property name="position" type="string" value="p=6;x=0;y=0"/>
      <property name="length" type="uint" value="100"/>
      <property name="position-locked" type="bool" value="true"/>
      <property name="size" type="uint" value="30"/>
      <property name="icon-size" type="uint" value="22"/>
      <property name="plugin-ids" type="array"><value type="int" value="1"/></property>
    </property>
  </property>
  <property name="plugins" type="empty">
    <property name="plugin-1" type="string" value="systray"/>
  </property>
</channel>
)";
}

bool name_owned(GDBusConnection* bus, const char* name) {
  GVariant* r = bus_call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
                         g_variant_new("(s)", name), "(b)");
  gboolean owned = FALSE;
  g_variant_get(r, "(b)", &owned);
  g_variant_unref(r);
  return owned;
}

// The bus name of a StatusNotifier item of the program, or "".
std::string item_bus_name(GDBusConnection* bus) {
  GVariant* r = bus_call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ListNames",
                         nullptr, "(as)");
  GVariantIter* it = nullptr;
  g_variant_get(r, "(as)", &it);
  std::string found;
  const char* n = nullptr;
  while (g_variant_iter_next(it, "&s", &n))
    if (std::string(n).rfind("org.kde.StatusNotifierItem-", 0) == 0) found = n;
  g_variant_iter_free(it);
  g_variant_unref(r);
  return found;
}

// The centre of the program's tray icon (its gold pixels) in the top 40
// rows of the screen, as the panel draws it; none while it is not drawn.
std::optional<std::pair<int, int>> gold_icon() {
  constexpr int kW = 1920, kH = 40;
  const std::string raw = run({"import", "-window", "root", "-crop", "1920x40+0+0", "-depth", "8", "rgb:-"});
  if (raw.size() < static_cast<std::size_t>(kW) * kH * 3) return std::nullopt;
  long sx = 0, sy = 0, n = 0;
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x) {
      const auto* p = reinterpret_cast<const unsigned char*>(raw.data()) + (static_cast<std::size_t>(y) * kW + x) * 3;
      if (p[0] > 200 && p[1] > 150 && p[2] < 100) sx += x, sy += y, ++n;
    }
  if (n < 20) return std::nullopt;
  return std::make_pair(static_cast<int>(sx / n), static_cast<int>(sy / n));
}

// The program's tray icon in a real StatusNotifier host, xfce4-panel, under
// openbox: real left clicks on it hide main and show it again (托盘左键点击
// each time); a right click opens the program's menu with its texts
// refreshed (an entry made outside the program shows "✓ 开启"); the panel
// started again shows the icon again; 退出应用 from its menu ends with 0.
void tray_xfce_panel() {
  use_local_program();
  if (run({"sh", "-c", "command -v xfce4-panel || true"}).empty() || !fs::exists(kXfconfd))
    throw Skipped("xfce4-panel is not installed");
  write_panel_config();
  auto wm = start_openbox();
  Child xfconfd({kXfconfd}, "xfconfd");
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  expect(bus != nullptr, "no session bus");
  struct Unref {
    GDBusConnection* bus;
    ~Unref() { g_object_unref(bus); }
  } unref{bus};
  expect(eventually([&] { return name_owned(bus, "org.xfce.Xfconf"); }, 10s), "xfconfd did not start");
  auto panel = std::make_unique<Child>(std::vector<std::string>{"xfce4-panel"}, "panel");
  expect(eventually([&] { return name_owned(bus, "org.kde.StatusNotifierWatcher"); }, 30s),
         "xfce4-panel's tray owns no StatusNotifier watcher");

  Child server({node_path, portal_script, "5180"}, "portal");
  expect(eventually([] { return port_answers(5180); }, 10s), "the stand-in portal did not start");
  auto first = start_first();
  std::optional<std::pair<int, int>> icon;
  expect(eventually([&] { return (icon = gold_icon()).has_value(); }, 30s), "the panel never showed the tray icon");
  const std::string main_id = lines_of(visible_main_windows()).at(0);
  auto clicks = [&] {
    int n = 0;
    for (const auto& l : first->out_lines()) n += l == "托盘左键点击";
    return n;
  };
  auto click_icon = [&](const char* button) {
    run({"xdotool", "mousemove", std::to_string(icon->first), std::to_string(icon->second), "click", button});
  };
  click_icon("1");
  expect(eventually([&] { return map_state(main_id) == "IsUnMapped"; }, 10s), "a left click did not hide main");
  expect(eventually([&] { return clicks() == 1; }, 10s), fmt::format("托盘左键点击 printed {} times", clicks()));
  // Past the double-click time, so that the panel sees a second click.
  std::this_thread::sleep_for(700ms);
  click_icon("1");
  expect(eventually([&] { return map_state(main_id) == "IsViewable"; }, 10s), "a left click did not show main");
  expect(eventually([&] { return clicks() == 2; }, 10s), fmt::format("托盘左键点击 printed {} times", clicks()));

  // The entry made outside the program; the menu, as it opens, shows it.
  const fs::path entry = home / "config" / "autostart" / "Marovia.desktop";
  fs::create_directories(entry.parent_path());
  std::ofstream(entry) << "[Desktop Entry]\nType=Application\nName=Marovia\nExec=/bin/true\n";
  const std::string item = item_bus_name(bus);
  expect(!item.empty(), "no StatusNotifier item on the bus");
  auto layout = [&] {
    const char* const all[] = {nullptr};
    GVariant* r = bus_call(bus, item, "/MenuBar", "com.canonical.dbusmenu", "GetLayout",
                           g_variant_new("(ii^as)", 0, -1, all), "(u(ia{sv}av))");
    GVariant* root = g_variant_get_child_value(r, 1);
    std::string out;
    describe_menu(root, -1, out);
    g_variant_unref(root);
    g_variant_unref(r);
    return out;
  };
  const std::string on = "开机自启 <submenu>\n  ✓ 开启\n  　关闭\n[separator]\n退出应用\n";
  expect(layout() != on, "the menu showed the entry before it opened");
  std::this_thread::sleep_for(700ms);
  const std::size_t before = visible_toplevels();
  click_icon("3");
  expect(eventually([&] { return visible_toplevels() > before; }, 10s), "a right click opened no menu");
  expect(eventually([&] { return layout() == on; }, 10s), "the opened menu was not refreshed:\n" + layout());
  expect(map_state(main_id) == "IsViewable", "a right click changed main");
  expect(clicks() == 2, "a right click counted as a left click");
  run({"xdotool", "key", "Escape"});
  expect(eventually([&] { return visible_toplevels() == before; }, 10s), "the menu did not close");

  // The panel starts again: the icon comes back.
  panel.reset();
  expect(eventually([&] { return !gold_icon().has_value(); }, 10s), "the icon stayed without its panel");
  panel = std::make_unique<Child>(std::vector<std::string>{"xfce4-panel"}, "panel2");
  expect(eventually([&] { return (icon = gold_icon()).has_value(); }, 30s), "the icon did not come back");

  // 退出应用 from the panel's menu.
  for (int attempt = 0; attempt < 4 && !first->wait(0ms); ++attempt) {
    std::this_thread::sleep_for(700ms);
    const std::size_t shown = visible_toplevels();
    click_icon("3");
    if (!eventually([&] { return visible_toplevels() > shown; }, 10s)) continue;
    run({"xdotool", "key", "Down", "Down", "Return"});
    if (first->wait(20s)) break;
    run({"xdotool", "key", "Escape", "Escape"});
  }
  const auto code = first->wait(0ms);
  expect(code.has_value(), "退出应用 from the panel's menu did not end the program");
  expect(*code == 0, fmt::format("退出应用 exit code {}", *code));
}

// ---- files in the way -------------------------------------------------------

fs::path app_data() { return home / "data" / "com.qelt.tollvane"; }

// The portal, the program, and the page's reports as lines, for the
// scenarios that put files in the program's way.
struct FilesPortalRun {
  bool local = (use_local_program(), true);
  Child server{{node_path, portal_script, "5180"}, "portal"};
  std::unique_ptr<Child> first;
  FilesPortalRun() {
    expect(eventually([] { return port_answers(5180); }, 10s), "the stand-in portal did not start");
    first = start_first();
    expect(eventually([&] { return count("page: answer get_window_size") > 0; }, 60s), "the main page is not up");
  }
  int count(const std::string& prefix) const {
    int n = 0;
    for (const auto& l : lines_of(read_file(server.out))) n += l.rfind(prefix, 0) == 0;
    return n;
  }
  bool said(const std::string& prefix) const { return count(prefix) > 0; }
  // Clicks the main page's element `id` (through the activation service).
  void click(const std::string& id) const {
    expect(curl({"http://127.0.0.1:3000/?click=" + id}) == "OK", "click " + id);
  }
  void go(const std::string& address) const {
    expect(curl({"-G", "--data-urlencode", "go=" + address, "http://127.0.0.1:3000/"}) == "OK", "go " + address);
  }
  // A round trip through the main page and the main thread.
  void expect_window_size_answered(const std::string& when) const {
    const int before = count("page: answer get_window_size");
    click("window");
    expect(eventually([&] { return count("page: answer get_window_size") > before; }, 10s),
           "get_window_size got no answer " + when + ": " + read_file(server.out));
  }
  int out_count(const std::string& text) const {
    int n = 0;
    for (const auto& l : first->out_lines()) n += l.find(text) != std::string::npos;
    return n;
  }
  bool out_has(const std::string& text) const { return out_count(text) > 0; }
};

std::string file_kind(const fs::path& p) {
  struct stat st{};
  if (lstat(p.c_str(), &st) != 0) return "none";
  if (S_ISFIFO(st.st_mode)) return "fifo";
  if (S_ISREG(st.st_mode)) return "file";
  return "other";
}

// FIFOs at the stock files' old temporary names: update_widgets answers, the
// shell goes on answering, and no FIFO is renamed over the widget's files.
void stock_fifo() {
  const fs::path widget = app_data() / "StockWidget";
  fs::create_directories(widget);
  for (const char* name : {"stock_data.json.tmp", "refresh_trigger.txt.tmp"})
    expect(mkfifo((widget / name).c_str(), 0644) == 0, std::string("mkfifo ") + name);
  FilesPortalRun portal;
  portal.click("stocks");
  expect(eventually([&] { return portal.said("page: answer update_widgets null"); }, 10s),
         "update_widgets got no answer: " + read_file(portal.server.out));
  portal.expect_window_size_answered("after update_widgets");
  expect(read_file(widget / "stock_data.json") == R"([{"symbol":"上证指数","price":3021.5,"change":0.87}])",
         "stock_data.json: " + read_file(widget / "stock_data.json"));
  expect(read_file(widget / "refresh_trigger.txt").rfind("refresh:", 0) == 0, "refresh_trigger.txt");
  for (const char* name : {"stock_data.json", "refresh_trigger.txt"})
    expect(file_kind(widget / name) == "file", std::string(name) + " is a " + file_kind(widget / name));
  for (const char* name : {"stock_data.json.tmp", "refresh_trigger.txt.tmp"})
    expect(file_kind(widget / name) == "fifo", std::string(name) + " is a " + file_kind(widget / name));
}

std::string child_url(const std::string& name, const std::string& title) {
  return "myapp://openWebWindow?url=http%3A%2F%2Flocalhost%3A5180%2Frelease%2Fkeltwin%2Fchild&remember=true&name=" +
         name + "&title=" + title + "&width=400&height=300";
}

// Remembered-geometry files that are FIFOs: the assistant's, behind more
// openings than there are task workers, and a child window's. Each window
// opens at its default place, and task commands still get their answers.
void geometry_fifos() {
  fs::create_directories(app_data());
  expect(mkfifo((app_data() / "ferrow_window.json").c_str(), 0644) == 0, "mkfifo ferrow_window.json");
  for (int i = 0; i < 64; ++i) {
    const auto p = app_data() / fmt::format("geo{}.json", i);
    expect(mkfifo(p.c_str(), 0644) == 0, "mkfifo " + p.string());
  }
  expect(mkfifo((app_data() / "geo.json").c_str(), 0644) == 0, "mkfifo geo.json");
  FilesPortalRun portal;
  // One click at a time: a page that navigates again before the last
  // navigation was decided drops that one.
  for (int i = 1; i <= 66; ++i) {
    portal.click("ferrow-link");
    expect(eventually([&] { return portal.out_count("拦截到 openFerrowWindow 请求") >= i; }, 10s),
           fmt::format("assistant link {} never reached the router", i));
  }
  expect(eventually([&] { return portal.out_has("[ferrow-window] 窗口创建成功"); }, 30s),
         "the assistant window was never made");
  portal.go(child_url("geo", "geo"));
  expect(eventually([] { return !windows_named("geo", true).empty(); }, 30s), "the geo window never showed");
  expect(!portal.out_has("[geo] 恢复上次窗口位置") && !portal.out_has("[ferrow-window] 恢复上次窗口位置"),
         "a position was restored from a FIFO");
  portal.click("wallpaper-reset");
  expect(eventually(
             [&] {
               return portal.said("page: answer reset_wallpaper_size") ||
                      portal.said("page: error reset_wallpaper_size");
             },
             10s),
         "reset_wallpaper_size got no answer: " + read_file(portal.server.out));
  portal.expect_window_size_answered("with FIFOs at the geometry files");
  expect(file_kind(app_data() / "ferrow_window.json") == "fifo", "ferrow_window.json was replaced");
}

// Peak resident memory of a process, KiB.
long peak_kib(pid_t pid) {
  for (const auto& l : lines_of(read_file(fmt::format("/proc/{}/status", pid))))
    if (l.rfind("VmHWM:", 0) == 0) return std::stol(l.substr(6));
  return -1;
}

// A sparse 4 GiB remembered-geometry file: far larger than five numbers, so
// it is no remembered geometry; the window opens at once without reading it.
void geometry_huge() {
  fs::create_directories(app_data());
  {
    std::ofstream(app_data() / "geo.json") << "";
    fs::resize_file(app_data() / "geo.json", std::uintmax_t{4} << 30);
  }
  FilesPortalRun portal;
  // A first child window, so that what any child window costs is paid before
  // the peak is taken.
  portal.go(child_url("warm", "warm"));
  expect(eventually([] { return !windows_named("warm", true).empty(); }, 30s), "the warm-up window never showed");
  portal.expect_window_size_answered("after the warm-up window");
  const long before = peak_kib(portal.first->pid);
  portal.go(child_url("geo", "geo"));
  expect(eventually([] { return !windows_named("geo", true).empty(); }, 30s), "the geo window never showed");
  portal.expect_window_size_answered("after the geo window");
  const long after = peak_kib(portal.first->pid);
  std::printf("peak resident memory: %ld KiB before, %ld KiB after the window opened\n", before, after);
  expect(before > 0 && after - before < 16 * 1024, fmt::format("peak memory grew by {} KiB", after - before));
  expect(!portal.out_has("[geo] 恢复上次窗口位置"), "a position was restored from the huge file");
}

// Services the session bus starts (dconf's, xfconf's) keep their files under
// these folders: the scenario's own, not the home of whoever runs the tests.
void share_folders_with_bus_services() {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return;
  GVariantBuilder env;
  g_variant_builder_init(&env, G_VARIANT_TYPE("a{ss}"));
  for (const char* name : {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_RUNTIME_DIR"})
    g_variant_builder_add(&env, "{ss}", name, std::getenv(name));
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "UpdateActivationEnvironment",
      g_variant_new("(a{ss})", &env), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  if (reply) g_variant_unref(reply);
  g_object_unref(bus);
}

}  // namespace startup_gui

using namespace startup_gui;

int main(int argc, char** argv) {
  if (argc == 2 && std::string(argv[1]) == "sni-watcher") return gui::run_sni_watcher();
  if (argc == 5 && std::string(argv[1]) == "plasma-shell") return gui::run_plasma_shell(argv[2], argv[3], argv[4]);
  self_path_of_driver = fs::canonical("/proc/self/exe").string();
  const std::map<std::string, std::function<void()>> scenarios = {
      {"second-instance", second_instance},
      {"service", service},
      {"no-listener", no_listener},
      {"silent-listener", silent_listener},
      {"portal", portal},
      {"events-screened", events_screened},
      {"taskbar", taskbar},
      {"wallpaper", wallpaper},
      {"wallpaper-restore", wallpaper_restore},
      {"wayland-asked", wayland_asked},
      {"wallpaper-restore-gnome-dconf", wallpaper_restore_gnome_dconf},
      {"wallpaper-restore-mate", wallpaper_restore_mate},
      {"wallpaper-restore-cinnamon", wallpaper_restore_cinnamon},
      {"wallpaper-restore-xfce", wallpaper_restore_xfce},
      {"wallpaper-restore-kde", wallpaper_restore_kde},
      {"tray-settings", tray_settings},
      {"tray-files", tray_files},
      {"tray-status-notifier", tray_status_notifier},
      {"tray-xfce-panel", tray_xfce_panel},
      {"crowded", crowded},
      {"stock-fifo", stock_fifo},
      {"geometry-fifos", geometry_fifos},
      {"geometry-huge", geometry_huge},
      {"proxy-flood", proxy_flood},
      {"relay-flood", relay_flood},
      {"relay-feed", relay_feed},
      {"cards-closed", cards_closed},
      {"taskbar-heights", taskbar_heights},
      {"taskbar-toggle", taskbar_toggle},
      {"main-centred", main_centred},
      {"crash-segv", [] { crash("segv", SIGSEGV); }},
      {"crash-bus", [] { crash("bus", SIGBUS); }},
      {"crash-null-call", [] { crash("null-call", SIGSEGV); }},
      {"crash-wild-call", [] { crash("wild-call", SIGSEGV); }},
      {"crash-stack-overflow", [] { crash("stack-overflow", SIGSEGV); }},
      {"crash-thread-stack-overflow", [] { crash("thread-stack-overflow", SIGSEGV); }},
      {"crash-kill-segv", [] { crash("", SIGSEGV); }},
      {"crash-kill-bus", [] { crash("", SIGBUS); }},
      {"crash-kill-abrt", [] { crash("", SIGABRT); }},
      {"crash-kill-fpe", [] { crash("", SIGFPE); }},
      {"crash-engine-trap", engine_trap},
  };
  if (argc == 2 && std::string(argv[1]) == "--list") {
    std::vector<std::string> names;
    for (const auto& entry : scenarios) names.push_back(entry.first);
    gui::list_and_exit(names);
  }
  if (argc != 4 && argc != 8) {
    std::fprintf(stderr,
                 "usage: startup_gui_driver --list\n"
                 "       startup_gui_driver <scenario> <marovia> <crash_trigger> "
                 "[<local program> <node> <portal.js> <key_grabber>]\n");
    return 2;
  }
  marovia_path = argv[2];
  crash_trigger_path = argv[3];
  if (argc == 8) local_program_path = argv[4], node_path = argv[5], portal_script = argv[6], key_grabber_path = argv[7];
  test::TempDir scratch("marovia-startup-gui");
  home = scratch.path;
  fs::create_directories(home / "run");
  setenv("HOME", home.c_str(), 1);
  setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
  setenv("XDG_RUNTIME_DIR", (home / "run").c_str(), 1);
  // The desktop is the scenario's to name (the wallpaper goes where it keeps it).
  unsetenv("XDG_CURRENT_DESKTOP");
  share_folders_with_bus_services();
  auto it = scenarios.find(argv[1]);
  if (it == scenarios.end()) {
    std::fprintf(stderr, "unknown scenario %s\n", argv[1]);
    return 2;
  }
  const int rc = gui::report(argv[1], it->second);
  if (rc == 1) {
    // What the children said, for the failure's story.
    for (const char* name :
         {"first.out", "first.err", "second.out", "second.err", "portal.out", "portal.err", "openbox.err", "panel.err",
          "holder.out", "holder.err", "next.out", "next.err", "watcher.out", "watcher.err", "plasma.err"}) {
      if (fs::exists(home / name)) std::printf("---- %s\n%s\n", name, read_file(home / name).c_str());
    }
  }
  return rc;
}
