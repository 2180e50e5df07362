// The notification card on the GTK backend with the built front end: the
// time from a card's request (the enqueue a page command makes) until its
// window is visible with the card's title in its page, for a first card (the
// window built) and for the cards after it (the window reused). Prints each
// time and the medians, and where the first card's time went: the shell's
// step, the window shown, and the page's own timeline in its web process,
// all against the request. Run under an X server (bench/README.md).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "config/assets.hpp"
#include "config/config.hpp"
#include "gui_scenario.hpp"
#include "kerno/assets.hpp"
#include "kerno/gtk/gtk.hpp"
#include "process_memory.hpp"
#include "program/bridge/commands.hpp"
#include "user_notification/card_commands.hpp"
#include "user_notification/user_notification.hpp"
#if __has_include("config/local_surface.hpp")
#include "config/local_surface.hpp"
#define BENCH_HAS_LOCAL_SURFACE 1
#endif

namespace {

using Clock = std::chrono::steady_clock;
namespace un = marovia::user_notification;

// The card page's timeline, in ms after `request` (wall clock): when its
// navigation started in its web process (the process launched before it),
// when the start page had arrived and was parsed, when its scripts had run,
// and the first paint with content where the engine reports one.
void print_page_timeline(const kerno::Window& w, std::chrono::system_clock::time_point request) {
  const gui::json t = gui::eval(w, R"((() => {
    const nav = performance.getEntriesByType('navigation')[0] || {}
    const out = [['navigation start', 0], ['start page arrived', nav.responseEnd], ['document parsed', nav.domInteractive],
      ['scripts run (DOMContentLoaded)', nav.domContentLoadedEventEnd], ['load event', nav.loadEventEnd]]
    for (const p of performance.getEntriesByType('paint')) out.push([p.name, p.startTime])
    return { origin: performance.timeOrigin, marks: out.filter(m => typeof m[1] === 'number') }
  })())");
  const double request_ms = std::chrono::duration<double, std::milli>(request.time_since_epoch()).count();
  const double origin = t.at("origin").get<double>() - request_ms;
  for (const auto& m : t.at("marks"))
    std::printf("first card timeline: %7.1f ms %s\n", origin + m.at(1).get<double>(),
                m.at(0).get<std::string>().c_str());
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// From the request until the card's window shows the card's title.
// `shown` runs while the card is on the screen, before it is closed.
double show_card(const kerno::App& app, int n, const std::function<void()>& shown = nullptr) {
  const std::string title = fmt::format("card-{}", n);
  un::NotificationPayload card;
  card.title = title;
  card.body = std::string(1, 'b');
  card.duration = 0;  // the page's own timer does not close it
  const auto wall = std::chrono::system_clock::now();
  const auto start = Clock::now();
  auto enqueued = std::make_shared<std::atomic<double>>(-1);
  gui::must(app.post_to_main([app, card, start, enqueued] {
    un::enqueue_notification(app, card);
    enqueued->store(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }),
            "enqueue");
  double seen_visible = -1;
  kerno::Window w;
  gui::wait_until(
      [&] {
        auto found = app.window(un::kNotificationLabel);
        if (!found) return false;
        auto visible = found->is_visible();
        if (!visible || !*visible) return false;
        w = *found;
        seen_visible = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        return true;
      },
      "the card shows", std::chrono::seconds(30));
  gui::wait_for(
      w, "document.querySelector('.title') && document.querySelector('.title').textContent.trim() === '" + title + "'");
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  if (shown) {
    std::printf("first card timeline: %7.1f ms enqueued (window looked up or built, page given its card)\n",
                enqueued->load());
    std::printf("first card timeline: %7.1f ms window seen visible\n", seen_visible);
    print_page_timeline(w, wall);
    std::printf("first card timeline: %7.1f ms title seen in the page\n", ms);
    shown();
  }
  gui::must(app.post_to_main([w] { (void)un::close_notification_window(w, false); }), "close");
  gui::wait_until(
      [&] {
        auto visible = w.is_visible();
        return visible && !*visible;
      },
      "the card hides", std::chrono::seconds(10));
  return ms;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(2, std::atoi(argv[1])) : 15;
  const bool beside_card = argc > 2 && std::string(argv[2]) == "beside-card";
  kerno::App app;
  kerno::Builder builder(kerno::gtk::make_backend());
  builder.assets(kerno::asset_handler(marovia::config::embedded_assets(), marovia::config::content_security_policy()));
  builder.invoke_handler(marovia::program::dispatch_command);
  builder.command_screen(marovia::config::command_screen());
  return gui::run_scenario("card_window", builder, app, [&] {
    auto main = gui::open(app, "main", kerno::WindowUrl::app("index.html"), 600, 400);
    gui::wait_painted(main);
    if (beside_card) {
      auto card =
          gui::open(app, "wallpaper", kerno::WindowUrl::app("wallpaper"), 447, 294, [](kerno::WindowOptions& o) {
            o.transparent = true;
#ifdef BENCH_HAS_LOCAL_SURFACE
            marovia::config::as_local_surface(o);
#endif
          });
      gui::wait_painted(card);
    }
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const auto without = process_memory::report("before the first card");
    std::vector<double> reused;
    process_memory::Tree with;
    const double first = show_card(app, 0, [&] {
      std::this_thread::sleep_for(std::chrono::seconds(2));
      with = process_memory::report("with the first card");
    });
    std::printf("first card (window built): %.1f ms\n", first);
    std::printf("the first card added pss_kB %ld once_kB %ld\n", with.pss_kb - without.pss_kb,
                std::atol(with.once_kb.c_str()) - std::atol(without.once_kb.c_str()));
    for (int i = 1; i < rounds; ++i) {
      // Past the next-card delay, so each request finds the queue idle.
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      reused.push_back(show_card(app, i));
      std::printf("card %d (window reused): %.1f ms\n", i, reused.back());
    }
    std::printf("median, window reused: %.1f ms over %zu cards\n", median(reused), reused.size());
  });
}
