#pragma once
// Shared pieces of the start-up tests: a private home folder, a capture of
// log records, and a simulated desktop with the application built the way
// start-up builds it.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kerno/app.hpp"
#include "kerno/headless/headless.hpp"
#include "kerno/log.hpp"
#include "program/app_state.hpp"
#include "test_common/headless_shell.hpp"
#include "window_manager/main_window.hpp"
#include "zmr_report/zmr_report.hpp"

namespace startup_test {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace hl = kerno::headless;

// HOME and the XDG folders in a fresh temporary folder for the test's life.
struct TempHome {
  fs::path root;
  TempHome() {
    char tmpl[] = "/tmp/marovia-startup-home-XXXXXX";
    root = mkdtemp(tmpl);
    fs::create_directories(root / "runtime");
    setenv("HOME", root.c_str(), 1);
    setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (root / "runtime").c_str(), 1);
  }
  ~TempHome() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  fs::path run_log() const { return root / "data" / "com.qelt.tollvane" / "logs" / "Marovia.log"; }
  fs::path crash_log() const { return root / "data" / "orlith" / "crash.log"; }
  fs::path lock() const { return root / "runtime" / "com.qelt.com.tollvane.lock"; }
};

inline std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Every log record, in order ("LEVEL message"), from all threads.
struct Records {
  std::shared_ptr<std::mutex> mutex = std::make_shared<std::mutex>();
  std::shared_ptr<std::vector<std::string>> lines = std::make_shared<std::vector<std::string>>();
  explicit Records(kerno::log::Level level = kerno::log::Level::Trace) {
    kerno::log::set_logger(
        [m = mutex, l = lines](const kerno::log::Record& r) {
          std::lock_guard<std::mutex> lock(*m);
          l->push_back(std::string(kerno::log::level_name(r.level)) + " " + r.message);
        },
        level);
  }
  ~Records() { kerno::log::clear_logger(); }
  std::vector<std::string> all() const {
    std::lock_guard<std::mutex> lock(*mutex);
    return *lines;
  }
  bool has(const std::string& line) const {
    for (const auto& l : all())
      if (l == line) return true;
    return false;
  }
  bool has_prefix(const std::string& prefix) const {
    for (const auto& l : all())
      if (l.rfind(prefix, 0) == 0) return true;
    return false;
  }
  void add(const std::string& marker) {
    std::lock_guard<std::mutex> lock(*mutex);
    lines->push_back(marker);
  }
};

// A headless desktop and an application built with AppState and the
// main-window factory managed, and an optional set-up hook.
struct Shell : ::test::HeadlessShell {
  std::shared_ptr<marovia::AppState> state = std::make_shared<marovia::AppState>();

  explicit Shell(kerno::SetupHook setup = {}, bool manage_state = true) {
    build([&](kerno::Builder& builder) {
      if (manage_state) builder.manage(state);
      builder.manage(std::make_shared<marovia::window_manager::MainWindowFactory>());
      if (setup) builder.setup(std::move(setup));
      builder.tray(kerno::TrayOptions{});
    });
  }
  ~Shell() {
    if (app) {
      desk->advance(1000ms);
      desk->settle();
    }
  }
};

}  // namespace startup_test
