#pragma once
// A simulated desktop with the manual runtime and a data folder of the test's
// own, for child web windows.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kerno/app.hpp"
#include "kerno/headless/headless.hpp"
#include "support/console.hpp"
#include "test_common/headless_shell.hpp"
#include "web_window/page_scripts.hpp"
#include "web_window/web_window.hpp"
#include "web_window/window_state.hpp"

namespace wwtest {

using namespace std::chrono_literals;
namespace ww = marovia::web_window;
namespace hl = kerno::headless;
namespace fs = std::filesystem;

// XDG_DATA_HOME in a fresh temporary folder for the test's life.
struct DataHome {
  fs::path root;
  std::optional<std::string> old;
  DataHome() {
    if (const char* v = std::getenv("XDG_DATA_HOME")) old = v;
    std::string tmpl = (fs::temp_directory_path() / "marovia-ww-XXXXXX").string();
    root = mkdtemp(tmpl.data());
    setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
  }
  ~DataHome() {
    ww::flush_window_state_writes();  // nothing left to land in the removed folder
    if (old)
      setenv("XDG_DATA_HOME", old->c_str(), 1);
    else
      unsetenv("XDG_DATA_HOME");
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  fs::path app_dir() const { return root / "data" / "com.qelt.tollvane"; }
  std::vector<std::string> files() const {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(root / "data", ec)) names.push_back(e.path().filename());
    return names;
  }
  std::optional<std::string> read(const std::string& name) const {
    ww::flush_window_state_writes();
    std::ifstream in(app_dir() / name);
    if (!in) return std::nullopt;
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }
  void write(const std::string& name, const std::string& text) const {
    fs::create_directories(app_dir());
    std::ofstream(app_dir() / name) << text;
  }
};

inline kerno::Monitor mon(std::string name, std::int32_t x, std::int32_t y, std::uint32_t w, std::uint32_t h,
                          double scale) {
  return hl::monitor(std::move(name), {x, y}, {w, h}, scale);
}

// The data folder comes before the shell and goes after it.
struct WithDataHome {
  DataHome data;
};

struct Shell : WithDataHome, ::test::HeadlessShell {
  explicit Shell(std::vector<kerno::Monitor> monitors = {}) : HeadlessShell(std::move(monitors)) {
    build([](kerno::Builder& b) {
      b.manage(std::make_shared<ww::ChildWindowEnv>(ww::ChildWindowEnv{"https://static.example/adapter.js"}));
    });
    start();
    desk->settle();
  }
  ~Shell() {
    desk->advance(2000ms);
    desk->settle();
  }

  // A plain decorated `main` of logical inner size w x h at a logical position.
  kerno::Window main(double w = 1600, double h = 880, std::optional<kerno::LogicalPosition> at = std::nullopt) {
    kerno::WindowOptions o;
    o.label = "main";
    o.url = kerno::WindowUrl::external("https://portal.example/index");
    o.inner_size = kerno::LogicalSize{w, h};
    o.position = at;
    auto made = app.create_window(o);
    if (!made) throw std::runtime_error(made.error());
    desk->settle();
    return *made;
  }
  kerno::Window plain(const std::string& label) {
    kerno::WindowOptions o;
    o.label = label;
    o.url = kerno::WindowUrl::external("https://portal.example/" + label);
    auto made = app.create_window(o);
    if (!made) throw std::runtime_error(made.error());
    desk->settle();
    return *made;
  }

  struct Opened {
    kerno::Result<std::optional<kerno::Window>> result = kerno::fail("not finished");
    kerno::Millis took{0};
  };
  // open_web_window in a task, moving virtual time on until it is done.
  Opened open(ww::WebWindowOptions options) {
    auto out = std::make_shared<Opened>();
    auto done = std::make_shared<std::atomic<bool>>(false);
    const auto start = rt->clock().now_mono();
    app.spawn("open", [this, out, done, options, start] {
      out->result = ww::open_web_window(app, options);
      out->took = std::chrono::duration_cast<kerno::Millis>(rt->clock().now_mono() - start);
      done->store(true);
    });
    desk->settle();
    for (int i = 0; i < 100 && !done->load(); ++i) desk->advance(10ms);
    return *out;
  }
  // Runs a task body and waits until it is done, moving virtual time on.
  void run(std::function<void()> body) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    app.spawn("test", [body, done] {
      body();
      done->store(true);
    });
    desk->settle();
    for (int i = 0; i < 100 && !done->load(); ++i) desk->advance(10ms);
  }
  hl::SimWindow win(const std::string& label) const { return desk->window(label); }
};

inline bool contains(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

}  // namespace wwtest
