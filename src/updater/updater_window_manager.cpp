/*
 * Opens and keeps the update window. open_update_window builds the window and starts a task that
 * shows the main page's overlay again and again, wired by two signals. The stop signal is sent
 * when the update window is destroyed and ends that task. The done signal is sent when the task
 * ends and lets the overlay be hidden after its last show. Every hook and task holds the
 * application weakly and looks windows up by label each time, so it does nothing once the
 * application is gone. Moves and resizes of the main window re-centre the update window.
 */
#include "updater/updater_window_manager.hpp"

#include <chrono>

#include "config/local_surface.hpp"

namespace marovia::updater {
namespace {

using namespace std::chrono_literals;

// Hooks keep the shell weakly: they live in the shell's own window records.
kerno::App alive(const kerno::WeakApp& weak) { return weak.lock().value_or(kerno::App()); }

}  // namespace

void eval_in_main(const kerno::App& app, const char* script) {
  if (auto main = app.window("main")) (void)main->eval(script);
}

kerno::WindowOptions update_window_options() {
  kerno::WindowOptions o;
  o.label = kUpdaterWindowLabel;
  o.url = kerno::WindowUrl::app("updater");
  o.title = "";
  o.inner_size = kerno::LogicalSize{360, 400};
  o.resizable = false;
  o.transparent = true;
  o.decorations = false;
  o.always_on_top = false;
  config::as_local_surface(o);
  return o;
}

void center_updater_window(const kerno::App& app) {
  auto main = app.window("main");
  auto win = app.window(kUpdaterWindowLabel);
  if (!main || !win) return;
  // Main's outer frame is used on its side and the update window's inner size on the other, all in
  // physical pixels.
  auto pos = main->target_outer_position();
  auto size = main->outer_size();
  auto inner = win->target_inner_size();
  if (!pos || !size || !inner) return;
  // For a main window 1000 wide at x = 200 and an update window 360 wide, dx is 640 and x becomes
  // 520. An update window wider than main gets a negative dx and starts left of main's edge.
  const std::int32_t dx = static_cast<std::int32_t>(size->width) - static_cast<std::int32_t>(inner->width);
  const std::int32_t dy = static_cast<std::int32_t>(size->height) - static_cast<std::int32_t>(inner->height);
  // Integer division rounds toward zero, also for a negative difference.
  (void)win->set_position(kerno::PhysicalPosition{pos->x + dx / 2, pos->y + dy / 2});
}

void center_updater_window_later(const kerno::App& app) {
  kerno::WeakApp weak = app.downgrade();
  app.runtime().spawn_after(60ms, "center_updater_window_later", [weak] {
    if (auto a = alive(weak)) center_updater_window(a);
  });
}

void show_update_overlay_task(const kerno::App& app, kerno::Signal::Receiver stop, kerno::Signal::Sender done) {
  kerno::Runtime& rt = app.runtime();
  const auto start = rt.clock().now_mono();
  // The first show comes 100 ms after start, and each later one 100 ms after the previous show.
  auto wake = start + 100ms;
  for (;;) {
    // Each pass waits until wake unless stop arrives first, and stop ends the loop at once.
    if (stop.wait_until(rt, wake)) break;
    const auto now = rt.clock().now_mono();
    // Whole seconds are truncated: 2.9 s counts as 2 and shows again, while 3.0 s counts as 3 and
    // stops, so the overlay is refreshed for about 3 s.
    if (std::chrono::duration_cast<std::chrono::seconds>(now - start).count() > 2) break;
    eval_in_main(app, kShowOverlayScript);
    wake = now + 100ms;
  }
  // done is sent on both exits, the timeout and stop, so a waiting hide task always runs.
  done.send();
}

void hide_update_overlay_task(const kerno::App& app, kerno::Signal::Receiver done) {
  (void)done.wait(app.runtime());
  eval_in_main(app, kHideOverlayScript);
}

void hide_overlay_on_updater_event(const kerno::App& app, const std::shared_ptr<OverlaySlots>& slots,
                                   const kerno::WindowEvent& event) {
  if (event.kind != kerno::WindowEvent::Kind::Destroyed) return;
  // A poisoned slot counts as empty.
  std::optional<kerno::Signal::Sender> stop;
  // std::exchange leaves each slot empty, so a second Destroyed event finds nothing to send and
  // only runs the hide script.
  if (auto slot = slots->stop.lock()) stop = std::exchange(**slot, std::nullopt);
  if (stop) stop->send();
  std::optional<kerno::Signal::Receiver> done;
  if (auto slot = slots->done.lock()) done = std::exchange(**slot, std::nullopt);
  // With done still held, the hide waits for the show task to finish, so a show already under way
  // cannot land after the hide. Without done, the overlay is hidden at once.
  if (done) {
    kerno::WeakApp weak = app.downgrade();
    app.spawn("hide_update_overlay_task", [weak, done = std::move(*done)] {
      if (auto a = alive(weak)) hide_update_overlay_task(a, done);
    });
  } else {
    eval_in_main(app, kHideOverlayScript);
  }
}

void on_main_window_event_for_updater(const kerno::App& app, const kerno::WindowEvent& event) {
  using K = kerno::WindowEvent::Kind;
  if (event.kind == K::Resized || event.kind == K::Moved) {
    center_updater_window(app);
    return;
  }
  // Only focus loss is examined here; gaining focus and other kinds do nothing.
  if (event.kind == K::Focused && !event.focused) {
    auto main = app.window("main");
    if (!main) return;
    auto minimized = main->is_minimized();
    // The update window closes only when main reports being minimised, and a failed query keeps it
    // open.
    if (!minimized || !*minimized) return;
    if (auto win = app.window(kUpdaterWindowLabel)) (void)win->close();
  }
}

void open_update_window(const kerno::App& app) {
  auto win = app.create_window(update_window_options());
  // A failed create returns before any signal, task or hook is set up.
  if (!win) return;  // already open, for one: nothing more

  auto [stop_tx, stop_rx] = kerno::Signal::make();
  auto [done_tx, done_rx] = kerno::Signal::make();
  kerno::WeakApp weak = app.downgrade();
  // The task's two ends sit in one shared pair that the spawned closure holds, and are handed to
  // the task when it starts.
  auto show_ends = std::make_shared<std::pair<kerno::Signal::Receiver, kerno::Signal::Sender>>(std::move(stop_rx),
                                                                                               std::move(done_tx));
  app.spawn("show_update_overlay_task", [weak, show_ends] {
    auto a = alive(weak);
    if (!a) return;
    show_update_overlay_task(a, show_ends->first, std::move(show_ends->second));
  });

  auto slots = std::make_shared<OverlaySlots>();
  (void)slots->stop.set(std::move(stop_tx));
  (void)slots->done.set(std::move(done_rx));
  // The hook shares slots with nothing else, so the stop and done ends are reachable only through
  // this window's Destroyed event.
  win->on_window_event([weak, slots](kerno::Window&, const kerno::WindowEvent& event) {
    if (auto a = alive(weak)) hide_overlay_on_updater_event(a, slots, event);
  });

  // The owner is set only when both windows are found by label at this point.
  if (app.window("main") && app.window(kUpdaterWindowLabel)) (void)win->set_owner(std::string("main"));
  center_updater_window_later(app);
  if (auto main = app.window("main")) {
    // A hook is added to main on each opening of an update window, and it looks up the update
    // window by label, so it is a no-op while none exists.
    main->on_window_event([weak](kerno::Window&, const kerno::WindowEvent& event) {
      if (auto a = alive(weak)) on_main_window_event_for_updater(a, event);
    });
  }
}

}  // namespace marovia::updater
