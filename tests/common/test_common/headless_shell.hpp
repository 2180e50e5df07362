#pragma once
// A shell on the simulated desktop for unit tests: a manual runtime (virtual
// clock), a headless desktop and an App built over them. Each test area
// derives its own shell from it: the builder hook adds what the area needs
// (managed state, handlers, schemes, a tray), and the area adds its helpers.
#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "kerno/app.hpp"
#include "kerno/headless/headless.hpp"

namespace test {

struct HeadlessShell {
  std::shared_ptr<kerno::Runtime> rt;
  std::shared_ptr<kerno::headless::Desktop> desk;
  kerno::App app;

  // A desktop with `monitors` (its own default when empty) on `runtime`.
  explicit HeadlessShell(std::vector<kerno::Monitor> monitors = {},
                         std::shared_ptr<kerno::Runtime> runtime = kerno::Runtime::manual())
      : rt(std::move(runtime)), desk(std::make_shared<kerno::headless::Desktop>(std::move(monitors))) {}

  // Builds the app with `configure` applied to the builder first; a build
  // that fails throws. Called from the area's constructor, once its own
  // members (which the hook may hand to the builder) exist.
  void build(const std::function<void(kerno::Builder&)>& configure = {}) {
    kerno::Builder builder(kerno::headless::make_backend(desk), rt);
    if (configure) configure(builder);
    auto built = builder.build();
    if (!built) throw std::runtime_error("build failed: " + built.error());
    app = *built;
  }
  // Starts the app (Ready sent, and every run event to `handler`).
  void start(kerno::RunHandler handler = {}) { desk->start(app, std::move(handler)); }
  // Lets pending work run, moves the virtual clock on by `ms`, and lets what
  // fell due run.
  void settle_after(kerno::Millis ms) {
    desk->settle();
    desk->advance(ms);
    desk->settle();
  }
};

// The thread an application was built on, parked for the application's
// life: a thread that ended could pass its id on to a later one, which would
// then count as the application's main thread.
struct ParkedThread {
  std::promise<void> release;
  std::thread thread;
  ~ParkedThread() {
    release.set_value();
    thread.join();
  }
};

// An application with no window on `desk`, on a manual runtime, built on a
// thread of its own: the caller's thread is then off its main thread, as a
// task's is, so that work which the main thread would hand to another thread
// is done while the caller waits. A build that fails throws.
inline kerno::App app_off_main(
    std::shared_ptr<kerno::headless::Desktop> desk = std::make_shared<kerno::headless::Desktop>()) {
  auto parked = std::make_shared<ParkedThread>();
  std::promise<kerno::Result<kerno::App>> building;
  auto built = building.get_future();
  parked->thread = std::thread(
      [building = std::move(building), desk = std::move(desk), released = parked->release.get_future()]() mutable {
        building.set_value(kerno::Builder(kerno::headless::make_backend(desk), kerno::Runtime::manual()).build());
        released.wait();
      });
  auto app = built.get();
  if (!app) throw std::runtime_error("build failed: " + app.error());
  app->manage(parked);
  return *app;
}

}  // namespace test
