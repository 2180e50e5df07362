// Press to first window move for a drag started by a myapp://startDragging
// navigation, on the GTK backend with main's router: a page's own mousedown
// handler that navigates there, side by side with the login page's drag
// strip (the main page script's), in alternating turns. The pointer is
// driven through XTest: press, then a one-pixel move every 2 ms until the
// window's position changes. Prints the median and p95 of each, in ms.
//   xvfb-run -a bench_page_drag [turns]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "kerno/app.hpp"
#include "kerno/gtk/gtk.hpp"
#include "test_common/loopback_server.hpp"
#include "window_manager/main_page_script.hpp"
#include "window_manager/router.hpp"
#include "window_manager/window_manager_state.hpp"

// Last: Xlib's macros would clash with the names above.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#undef Status
#undef None
#undef Bool

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
namespace wm = marovia::window_manager;

// The login page: the main page script adds its drag strip along the top
// edge; below it, an element whose own mousedown handler asks for the drag.
const char* kPage = R"HTML(<!doctype html><html><head><meta charset="utf-8">
<style>html,body{margin:0;height:100%;background:#fff}
#own{position:absolute;left:0;top:120px;width:480px;height:120px;background:#ddd}</style></head><body>
<div id="own"></div>
<script>document.getElementById('own').addEventListener('mousedown', function () {
  location.href = 'myapp://startDragging';
});</script></body></html>)HTML";

// Nearest-rank percentile by rounding the index p·(n−1) and clamping it to the last element. For
// example, with 15 values and p = 0.95 the index is 0.95·14 + 0.5 = 13.8, which truncates to 13,
// the second largest value. An empty vector gives 0.
double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * (v.size() - 1) + 0.5))];
}

bool page_ready(const kerno::Window& w) {
  // The result lives in a shared atomic so the callback can still write to it if it fires after
  // this function has returned. The states are 0 for pending, 1 for ready, and 2 for not ready or
  // failed.
  auto done = std::make_shared<std::atomic<int>>(0);
  (void)w.eval_with_result("document.readyState === 'complete' && !!document.getElementById('qelt-kerno-drag-region')",
                           [done](kerno::Result<kerno::json> v) { done->store(v && *v == true ? 1 : 2); });
  // Polls for at most 500 × 10 ms = 5 s for the evaluation to answer.
  for (int i = 0; i < 500 && done->load() == 0; ++i) std::this_thread::sleep_for(10ms);
  return done->load() == 1;
}

}  // namespace

int main(int argc, char** argv) {
  // Defaults to 15 turns. A non-numeric argument makes atoi return 0, so there are no presses and
  // both reports show zero counts.
  const int turns = argc > 1 ? std::atoi(argv[1]) : 15;
  test::LoopbackServer server;
  // Every path gets the same page, including /login.
  server.http.Get(".*", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(kPage, "text/html; charset=utf-8");
  });
  const int port = server.start();
  const std::string url = fmt::format("http://localhost:{}/login", port);

  kerno::Builder builder(kerno::gtk::make_backend());
  builder.register_uri_scheme("myapp", [](kerno::App&, const kerno::SchemeRequest& req) {
    kerno::SchemeResponse r;
    // Only a router address asked for by a trusted document gets 200. Everything else is refused
    // with 403.
    r.status = wm::is_router_scheme_address(req.uri) && req.from_trusted_document ? 200 : 403;
    return r;
  });
  builder.manage(std::make_shared<wm::WindowManagerState>());
  auto built = builder.build();
  if (!built) {
    std::fprintf(stderr, "build failed: %s\n", built.error().c_str());
    return 1;
  }
  kerno::App app = *built;
  std::vector<double> own, strip;
  int code = 0;
  // All the driving happens on this thread while the main thread runs the app loop. app.exit ends
  // run(), which lets the main thread's join return.
  std::thread driver([&] {
    try {
      wm::MainRouterOwners owners;
      // Every document counts as trusted here, so the scheme check rests only on the address.
      owners.is_trusted_document = [](const std::string&) { return true; };
      kerno::WindowOptions o;
      o.label = "main";
      o.url = kerno::WindowUrl::external(url);
      o.inner_size = kerno::LogicalSize{480, 360};
      o.position = kerno::LogicalPosition{100, 100};
      o.decorations = false;
      o.initialization_scripts.push_back(wm::main_page_init_script("localhost", {"localhost"}));
      o.on_navigation = wm::make_main_navigation_hook(app, owners);
      o.on_top_frame_response = wm::make_main_response_hook(app, owners);
      // The port is part of the origin, so only this server's exact origin is trusted.
      o.trusts_origin = [origin = fmt::format("http://localhost:{}", port)](const std::string& asked) {
        return asked == origin;
      };
      auto w = app.create_window(std::move(o));
      if (!w) throw std::runtime_error(w.error());
      // Up to 100 tries, each of which may wait up to 5 s inside page_ready plus 100 ms.
      for (int i = 0; i < 100 && !page_ready(*w); ++i) std::this_thread::sleep_for(100ms);
      Display* dpy = XOpenDisplay(nullptr);
      if (!dpy) throw std::runtime_error("no display");
      // dx and dy are offsets from the window's inner (content) origin. Each call returns the
      // milliseconds from press to move, or −1 if the window never moved.
      auto press_to_move = [&](int dx, int dy) {
        (void)w->set_position(kerno::Position(kerno::LogicalPosition{100, 100}));
        std::this_thread::sleep_for(300ms);
        // The window is put back at 100,100 and allowed to settle first, so that home is the
        // position any move is compared against.
        const auto home = w->outer_position().value();
        const auto inner = w->inner_position().value();
        int x = inner.x + dx, y = inner.y + dy;
        // The pointer is placed before the press so the button goes down on the intended element.
        // A screen of −1 means the current screen.
        XTestFakeMotionEvent(dpy, -1, x, y, 0);
        XSync(dpy, False);
        std::this_thread::sleep_for(100ms);
        const auto pressed = Clock::now();
        XTestFakeButtonEvent(dpy, 1, True, 0);
        XSync(dpy, False);
        double ms = -1;
        while (Clock::now() - pressed < 5s) {
          // Each step moves one pixel down and to the right, so the pointer drifts diagonally
          // until the window follows or 5 s pass.
          XTestFakeMotionEvent(dpy, -1, ++x, ++y, 0);
          XSync(dpy, False);
          std::this_thread::sleep_for(2ms);
          if (w->outer_position().value() != home) {
            ms = std::chrono::duration<double, std::milli>(Clock::now() - pressed).count();
            break;
          }
        }
        // The button is always released, and the pause lets the drag end before the next turn
        // resets the position.
        XTestFakeButtonEvent(dpy, 1, False, 0);
        XSync(dpy, False);
        std::this_thread::sleep_for(200ms);
        return ms;
      };
      // The two kinds of press alternate. y = 180 falls inside #own (120–240 px), while y = 10
      // falls in the top-edge drag strip.
      for (int i = 0; i < turns; ++i) {
        own.push_back(press_to_move(200, 180));
        strip.push_back(press_to_move(200, 10));
      }
      XCloseDisplay(dpy);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "bench failed: %s\n", e.what());
      code = 1;
    }
    app.exit(code);
  });
  app.run([](kerno::App&, const kerno::RunEvent&) {});
  driver.join();
  auto report = [](const char* name, const std::vector<double>& v) {
    // Comparing against −1.0 exactly is sound because misses store that literal unchanged.
    int missed = static_cast<int>(std::count(v.begin(), v.end(), -1.0));
    std::vector<double> hit;
    for (double x : v)
      if (x >= 0) hit.push_back(x);
    // Median and p95 cover only presses that moved the window. The count shown is every press,
    // missed ones included.
    std::printf("%-34s median %7.1f ms  p95 %7.1f ms  (%zu presses, %d without a move in 5 s)\n", name,
                percentile(hit, 0.5), percentile(hit, 0.95), v.size(), missed);
  };
  report("page mousedown -> startDragging", own);
  report("login page's drag strip", strip);
  return code;
}
