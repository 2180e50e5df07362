#pragma once
// A shell on the simulated desktop for unit tests: a manual runtime (virtual
// clock), a headless desktop and an App built over them. Each test area
// derives its own shell from it: the builder hook adds what the area needs
// (managed state, handlers, schemes, a tray), and the area adds its helpers.
#include <functional>
#include <memory>
#include <stdexcept>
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

}  // namespace test
