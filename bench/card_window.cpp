// The notification card on the GTK backend with the built front end: the
// time from a card's request (the enqueue a page command makes) until its
// window is visible with the card's title in its page, for a first card (the
// window built) and for the cards after it (the window reused). Prints each
// time and the medians. Run under an X server (bench/README.md).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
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
  const auto start = Clock::now();
  gui::must(app.post_to_main([app, card] { un::enqueue_notification(app, card); }), "enqueue");
  kerno::Window w;
  gui::wait_until(
      [&] {
        auto found = app.window(un::kNotificationLabel);
        if (!found) return false;
        auto visible = found->is_visible();
        if (!visible || !*visible) return false;
        w = *found;
        return true;
      },
      "the card shows", std::chrono::seconds(30));
  gui::wait_for(
      w, "document.querySelector('.title') && document.querySelector('.title').textContent.trim() === '" + title + "'");
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  if (shown) shown();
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
