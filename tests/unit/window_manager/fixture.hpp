#pragma once
// A simulated desktop with the manual runtime, the window state and the main-window
// factory managed, and a stub navigation router that blocks myapp:// and
// records what it saw.
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "kerno/app.hpp"
#include "kerno/headless/headless.hpp"
#include "test_common/headless_shell.hpp"
#include "window_manager/base.hpp"
#include "window_manager/main_window.hpp"
#include "window_manager/window_manager_state.hpp"

namespace wmtest {

using namespace std::chrono_literals;
namespace wm = marovia::window_manager;
namespace hl = kerno::headless;

inline const char* kEntryUrl = "https://portal.example/pc/index?from=app&version=1.0.29";
inline const char* kInitScript = "window.__mainInit = 1;";

// The window manager's part of the application state, with the registry of
// managed windows beside it as the application state holds it; found by the
// shell under either type.
struct State : wm::WindowManagerState {
  using managed_views = std::tuple<wm::WindowManagerState>;
  wm::RegistryField window_managers;
};

struct Shell : ::test::HeadlessShell {
  std::shared_ptr<State> state = std::make_shared<State>();
  std::shared_ptr<wm::MainWindowFactory> factory = std::make_shared<wm::MainWindowFactory>();
  std::shared_ptr<std::mutex> routed_mutex = std::make_shared<std::mutex>();
  std::shared_ptr<std::vector<std::string>> routed = std::make_shared<std::vector<std::string>>();

  explicit Shell(std::vector<kerno::Monitor> monitors = {}) : HeadlessShell(std::move(monitors)) {
    factory->initialization_scripts = {kInitScript};
    factory->entry_url = kEntryUrl;
    factory->navigation = [m = routed_mutex, r = routed](const kerno::NavigationRequest& req) {
      std::lock_guard<std::mutex> lock(*m);
      r->push_back(req.target);
      return req.target.rfind("myapp://", 0) != 0;
    };
    build([this](kerno::Builder& b) { b.manage(state).manage(factory); });
    start();
    desk->settle();
  }
  ~Shell() {
    // Let delayed steps run out before the desktop goes.
    desk->advance(1000ms);
    desk->settle();
  }

  // `main` as the factory builds it, shown, with time moved past its start-up steps.
  kerno::Window main(bool visible = true) {
    auto w = wm::build_main_window(app, kerno::WindowUrl::app("index.html"), visible);
    if (!w) throw std::runtime_error(w.error());
    settle_after(1000ms);
    return *w;
  }
  hl::SimWindow win(const std::string& label = "main") const { return desk->window(label); }
  std::vector<std::string> routed_targets() const {
    std::lock_guard<std::mutex> lock(*routed_mutex);
    return *routed;
  }
};

}  // namespace wmtest
