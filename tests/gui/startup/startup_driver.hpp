#pragma once
// What the start-up driver's scenarios share across its source files: child
// processes with their output in files, waiting on a condition, and the
// stand-in portal with the program on it. Failures and skips are the GUI
// harness's.
#include <signal.h>
#include <sys/types.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "scenario_harness.hpp"
#include "test_common/child_process.hpp"

namespace startup_gui {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

using gui::expect;
using gui::Failure;
using gui::Skipped;

extern std::string marovia_path;
extern fs::path home;  // the scenario's home folder; children's output goes here
extern std::string node_path, portal_script;

std::string read_file(const fs::path& p);
std::vector<std::string> lines_of(const std::string& text);
// `cond` tried every `pause` (shorter for steps whose timing is the point)
// until it holds or `limit` has passed.
bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit,
                std::chrono::milliseconds pause = std::chrono::milliseconds(50));
bool port_answers(int port);
// Runs a command and gives its standard output.
std::string run(const std::vector<std::string>& argv);
// curl to this machine, at most 5 s, with `extra` arguments; its output.
std::string curl(const std::vector<std::string>& extra);
std::string visible_main_windows();
// The scenarios on the stand-in portal run the program built for the local
// environment (skipped without it).
void use_local_program();

// A child process with its standard output and error in files of the home
// folder named after it.
struct Child : test::ChildProcess {
  fs::path out, err;

  Child(const std::vector<std::string>& argv, const std::string& name)
      : ChildProcess(argv, home / (name + ".out"), home / (name + ".err")),
        out(home / (name + ".out")),
        err(home / (name + ".err")) {}
  std::vector<std::string> out_lines() const { return lines_of(read_file(out)); }
  std::vector<std::string> err_lines() const { return lines_of(read_file(err)); }
};

std::unique_ptr<Child> start_openbox();
fs::path run_log();
// X windows of the taskbar price window, visible ones.
std::string tray_windows();
// "x y w h" of a window from xdotool.
std::vector<int> geometry(const std::string& id);
// The main page's address that opens the taskbar window (`tall`: with options).
std::string taskbar_address(bool tall);

// How long a busy window manager takes to answer.
constexpr auto kBusyWindowManager = 3s;

// The stand-in portal and the program on it, its main page up.
struct PortalRun {
  std::unique_ptr<Child> server;
  std::unique_ptr<Child> first;
  std::string main_id;

  // `busy_wm`: a window manager stopped while the program starts, for
  // kBusyWindowManager: a desktop too busy to answer at once, so that the
  // program's sizes and moves are applied late.
  explicit PortalRun(pid_t busy_wm = -1) {
    use_local_program();
    server = std::make_unique<Child>(std::vector<std::string>{node_path, portal_script, "5180"}, "portal");
    expect(eventually([] { return port_answers(5180); }, 10s), "the stand-in portal did not start");
    if (busy_wm > 0) kill(busy_wm, SIGSTOP);
    first = std::make_unique<Child>(std::vector<std::string>{marovia_path}, "first");
    if (busy_wm > 0) {
      std::this_thread::sleep_for(kBusyWindowManager);
      kill(busy_wm, SIGCONT);
    }
    expect(eventually([] { return port_answers(3000); }, 30s), "the program never listened on 3000");
    expect(eventually([] { return !visible_main_windows().empty(); }, 30s), "the main window never showed");
    expect(!first->wait(0ms), "the program ended");
    expect(eventually([&] { return portal_said("page: answer get_window_size"); }, 60s), "the main page is not up");
    main_id = lines_of(visible_main_windows()).at(0);
  }
  std::vector<std::string> portal_lines() const { return lines_of(read_file(server->out)); }
  bool portal_said(const std::string& prefix) const {
    for (const auto& l : portal_lines())
      if (l.rfind(prefix, 0) == 0) return true;
    return false;
  }
  int portal_count(const std::string& prefix) const {
    int n = 0;
    for (const auto& l : portal_lines())
      if (l.rfind(prefix, 0) == 0) ++n;
    return n;
  }
  int out_count(const std::string& prefix) const {
    int n = 0;
    for (const auto& l : first->out_lines())
      if (l.rfind(prefix, 0) == 0) ++n;
    return n;
  }
  // The main page goes to `address` (a myapp:// address the router takes).
  void go(const std::string& address) const {
    std::string q;
    for (unsigned char c : address) {
      if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~')
        q += static_cast<char>(c);
      else
        q += fmt::format("%{:02X}", c);
    }
    expect(curl({"http://127.0.0.1:3000/?go=" + q}) == "OK", "go " + address);
  }
};

// Scenarios kept in files of their own.
void proxy_flood();
void relay_flood();
void relay_feed();

}  // namespace startup_gui
