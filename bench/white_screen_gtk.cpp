// The whole white-screen check on the GTK backend against a bare WebKitGTK
// snapshot of the same window. One shell window, 1600 x 880, shows a white or
// a dark page; a worker thread then times, alternating which goes first:
//   check  check_white_screen on the window (as the page command runs it: the
//          capture asked of the main thread, the analysis on the blocking
//          pool, the log line, and on a white page the queued record);
//   bare   webkit_web_view_get_snapshot of the window's view on the main
//          thread plus a plain un-premultiplying copy to RGBA, waited for.
// Prints every round, the medians and the ratio (goal: within 1.2x).
//   bench_white_screen_gtk [white|dark] [rounds]   (under an X server)
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kerno/app.hpp"
#include "kerno/gtk/gtk.hpp"
#include "test_common/temp_dir.hpp"
#include "white_screen_check/white_screen_check.hpp"
#include "zmr_report/zmr_report.hpp"

namespace {

using namespace kerno;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr int kWidth = 1600;
constexpr int kHeight = 880;

std::string page(bool white) {
  return std::string(
             "<!doctype html><html><head><meta charset=\"utf-8\"><style>html, body { margin: 0; height: 100%; "
             "background: ") +
         (white ? "#ffffff" : "#131313") + "; }</style></head><body></body></html>";
}

// The window's web view, found among GTK's toplevels by its title.
WebKitWebView* find_view(GtkWidget* widget) {
  if (WEBKIT_IS_WEB_VIEW(widget)) return WEBKIT_WEB_VIEW(widget);
  if (!GTK_IS_CONTAINER(widget)) return nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
  WebKitWebView* found = nullptr;
  for (GList* c = children; c && !found; c = c->next) found = find_view(GTK_WIDGET(c->data));
  g_list_free(children);
  return found;
}

WebKitWebView* view_of(const char* title) {
  GList* tops = gtk_window_list_toplevels();
  WebKitWebView* found = nullptr;
  for (GList* t = tops; t && !found; t = t->next) {
    const char* wt = gtk_window_get_title(GTK_WINDOW(t->data));
    if (wt && std::string(wt) == title) found = find_view(GTK_WIDGET(t->data));
  }
  g_list_free(tops);
  return found;
}

struct Picture {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;
};

// A plain copy of a cairo ARGB32 surface (premultiplied, native endian) to
// straight RGBA.
Picture to_rgba(cairo_surface_t* surface) {
  cairo_surface_flush(surface);
  Picture out;
  const int w = cairo_image_surface_get_width(surface);
  const int h = cairo_image_surface_get_height(surface);
  const int stride = cairo_image_surface_get_stride(surface);
  const unsigned char* data = cairo_image_surface_get_data(surface);
  out.width = static_cast<std::uint32_t>(w);
  out.height = static_cast<std::uint32_t>(h);
  out.rgba.resize(std::size_t(w) * h * 4);
  std::uint8_t* dst = out.rgba.data();
  for (int y = 0; y < h; ++y) {
    const auto* row = reinterpret_cast<const std::uint32_t*>(data + std::size_t(y) * stride);
    for (int x = 0; x < w; ++x) {
      std::uint32_t px = row[x];
      unsigned a = px >> 24, r = (px >> 16) & 255, g = (px >> 8) & 255, b = px & 255;
      if (a != 0 && a != 255) {
        r = r * 255 / a;
        g = g * 255 / a;
        b = b * 255 / a;
      }
      dst[0] = static_cast<std::uint8_t>(r);
      dst[1] = static_cast<std::uint8_t>(g);
      dst[2] = static_cast<std::uint8_t>(b);
      dst[3] = static_cast<std::uint8_t>(a);
      dst += 4;
    }
  }
  return out;
}

// The bare snapshot, asked for on the main thread and waited for here.
double bare_ms(const App& app, Picture& out) {
  struct Wait {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    Picture picture;
  } wait;
  auto start = Clock::now();
  auto posted = app.run_on_main([&wait] {
    WebKitWebView* view = view_of("white-screen-bench");
    if (!view) {
      std::fprintf(stderr, "no web view\n");
      std::exit(1);
    }
    webkit_web_view_get_snapshot(
        view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
        [](GObject* src, GAsyncResult* res, gpointer data) {
          auto& w = *static_cast<Wait*>(data);
          cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(src), res, nullptr);
          Picture p;
          if (surface) {
            p = to_rgba(surface);
            cairo_surface_destroy(surface);
          }
          std::lock_guard lock(w.m);
          w.picture = std::move(p);
          w.done = true;
          w.cv.notify_all();
        },
        &wait);
  });
  if (!posted) {
    std::fprintf(stderr, "run_on_main: %s\n", posted.error().c_str());
    std::exit(1);
  }
  std::unique_lock lock(wait.m);
  wait.cv.wait(lock, [&] { return wait.done; });
  double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  out = std::move(wait.picture);
  return ms;
}

double check_ms(const Window& window, std::optional<marovia::white_screen_check::WhiteScreenReport>& report) {
  auto start = Clock::now();
  auto r = marovia::white_screen_check::check_white_screen(window, "bench", "home");
  double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  if (!r) {
    std::fprintf(stderr, "check failed: %s\n", r.error().c_str());
    std::exit(1);
  }
  report = *r;
  return ms;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const bool white = argc < 2 || std::string(argv[1]) != "dark";
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 31;

  const test::TempDir scratch("white-screen-bench");
  const fs::path& dir = scratch.path;
  const std::string body = page(white);
  Builder builder(gtk::make_backend());
  builder.assets([body](App&, const SchemeRequest&) {
    SchemeResponse resp;
    resp.content_type = "text/html";
    resp.body = body;
    return resp;
  });
  builder.setup([](App& app) -> Status {
    WindowOptions o;
    o.label = "main";
    o.title = "white-screen-bench";
    o.url = WindowUrl::app("index.html");
    o.inner_size = LogicalSize{kWidth, kHeight};
    auto w = app.create_window(std::move(o));
    if (!w) return fail(w.error());
    return ok();
  });
  auto built = builder.build();
  if (!built) {
    std::fprintf(stderr, "cannot build the shell: %s\n", built.error().c_str());
    return 1;
  }
  App app = *built;
  marovia::zmr_report::QueueConfig queue;
  queue.folder = dir / "zmr";
  marovia::zmr_report::configure_report_queue(app, queue);

  std::thread runner([app, white, rounds] {
    auto window = app.window("main");
    if (!window) {
      std::fprintf(stderr, "no window\n");
      std::exit(1);
    }
    // Until the page shows: the analysis sees its colour.
    std::optional<marovia::white_screen_check::WhiteScreenReport> report;
    for (int i = 0; i < 200; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      check_ms(*window, report);
      if (report->is_white_screen == white && report->white_ratio == (white ? 1.0 : 0.0)) break;
    }
    std::printf("page %s, picture %ux%u\n", white ? "white" : "dark", report->image_width, report->image_height);
    Picture picture;
    for (int i = 0; i < 3; ++i) {  // warm-up of both
      check_ms(*window, report);
      bare_ms(app, picture);
    }
    std::vector<double> checks, bares;
    for (int i = 0; i < rounds; ++i) {
      double c, b;
      if (i % 2 == 0) {
        c = check_ms(*window, report);
        b = bare_ms(app, picture);
      } else {
        b = bare_ms(app, picture);
        c = check_ms(*window, report);
      }
      checks.push_back(c);
      bares.push_back(b);
      std::printf("round %2d  check %7.2f ms  bare %7.2f ms\n", i, c, b);
    }
    double mc = median(checks), mb = median(bares);
    std::printf("median    check %7.2f ms  bare %7.2f ms  (%.3fx, goal 1.2x), bare picture %ux%u\n", mc, mb, mc / mb,
                picture.width, picture.height);
    std::fflush(stdout);
    app.exit(0);
  });
  int code = app.run([](App&, const RunEvent&) {});
  runner.join();
  return code;
}
