#pragma once
// A shell on the simulated desktop with a manual runtime: two monitors, the
// right one at twice the scale.
#include <chrono>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "kerno/app.hpp"
#include "kerno/headless/headless.hpp"
#include "kerno/panic.hpp"
#include "kerno/runtime.hpp"
#include "test_common/headless_shell.hpp"

namespace kerno::test {

using namespace std::chrono_literals;

inline std::vector<Monitor> two_monitors() {
  return {headless::monitor("left", {0, 0}, {1920, 1080}, 1.0, PhysicalPosition{0, 0}, PhysicalSize{1920, 1040}),
          headless::monitor("right", {1920, 0}, {3840, 2160}, 2.0)};
}

// Collects panics reported while alive. The records live on in the hook, so
// that a report still running on a worker never touches a dead object.
class PanicCapture {
 public:
  PanicCapture() : state_(std::make_shared<State>()) {
    previous_ = set_panic_hook([state = state_](const PanicInfo& info) {
      std::lock_guard<std::mutex> lock(state->mutex);
      state->panics.push_back(info);
    });
  }
  ~PanicCapture() { set_panic_hook(std::move(previous_)); }
  std::vector<PanicInfo> panics() {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->panics;
  }

 private:
  struct State {
    std::mutex mutex;
    std::vector<PanicInfo> panics;
  };
  std::shared_ptr<State> state_;
  PanicHook previous_;
};

struct Shell : ::test::HeadlessShell {
  // Builds with `configure` applied to the builder, then starts (Ready sent).
  template <class Configure>
  explicit Shell(Configure&& configure, RunHandler handler = {}) : HeadlessShell(two_monitors()) {
    build(std::forward<Configure>(configure));
    start(std::move(handler));
  }
  Shell() : Shell([](Builder&) {}) {}

  Window window(WindowOptions o) {
    auto w = app.create_window(std::move(o));
    if (!w) throw std::runtime_error("create_window failed: " + w.error());
    return *w;
  }
};

inline WindowOptions options(std::string label, bool visible = true) {
  WindowOptions o;
  o.label = std::move(label);
  o.visible = visible;
  return o;
}

}  // namespace kerno::test
