// GUI scenarios of child web windows on the real desktop (WebKitGTK under
// Xvfb), one per process: `web_window_gui_driver <name>`. Pages come from a
// loopback HTTP server reached under two host names, "localhost" (the
// window's own host) and "127.0.0.1" (another host). The windows are opened
// as the router opens them, through the openWebWindow address or a preset's;
// the test drives them from its own thread, prints PASS or FAIL: <why> and
// exits 0 or 1.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <httplib.h>

#include "config/config.hpp"
#include "gui_scenario.hpp"
#include "kerno/gtk/gtk.hpp"
#include "news_window/news_window.hpp"
#include "support/url.hpp"
#include "test_common/loopback_server.hpp"
#include "test_common/temp_dir.hpp"
#include "web_window/web_window.hpp"
#include "web_window/window_state.hpp"

namespace {

using kerno::json;
using namespace std::chrono_literals;
namespace ww = marovia::web_window;
using namespace gui;

// The window's home page: a fixed header at the top edge, a link on the same
// host, a link to the other host, a form posting to the other host, a link
// to a host that does not answer and a static frame of the other host.
std::string home_page(int port, int down_port) {
  return fmt::format(R"(<!doctype html><html><head><meta charset="utf-8">
<style>html,body{{margin:0;height:100%;background:#fff}}
#header{{position:fixed;top:0;left:0;right:0;height:20px;background:#ccc}}
a{{display:block;font-size:30px;margin:20px}}</style></head><body>
<div id="header"></div>
<p style="margin-top:40px"><a id="same" href="/next">next</a>
<a id="cross" href="http://127.0.0.1:{0}/other">other host</a>
<a id="down" href="http://127.0.0.2:{1}/down">no answer</a></p>
<form id="post" method="post" action="http://127.0.0.1:{0}/submit"><input name="secret" value="s3cr3t"></form>
<iframe id="frame" src="http://127.0.0.1:{0}/other?in=frame" style="width:200px;height:80px"></iframe>
</body></html>)",
                     port, down_port);
}

const char* kOtherPage = R"(<!doctype html><html><head><meta charset="utf-8"></head>
<body><p id="other">another host</p></body></html>)";

// A news page with the portal's own title bar.
const char* kNewsPage = R"(<!doctype html><html><head><meta charset="utf-8"></head>
<body><div class="pc_title" id="title" style="height:40px;background:#b8860b">title</div><p>news</p></body></html>)";

// A port of another loopback address where nothing listens: a socket is
// bound there and never listens, so every connection is refused.
struct RefusedPort {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  int port = 0;
  RefusedPort() {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(0x7f000002);  // 127.0.0.2
    socklen_t len = sizeof addr;
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
      port = ntohs(addr.sin_port);
  }
  ~RefusedPort() {
    if (fd >= 0) close(fd);
  }
  RefusedPort(const RefusedPort&) = delete;
  RefusedPort& operator=(const RefusedPort&) = delete;
};

struct Ctx {
  kerno::App app;
  test::LoopbackServer server;
  RefusedPort down;
  int port = 0;
  std::mutex mutex;
  std::vector<std::string> requests;  // "host path?query"

  std::string url(const std::string& host, const std::string& path) const {
    return fmt::format("http://{}:{}{}", host, port, path);
  }
  std::string home() const { return url("localhost", "/home"); }
  int count(const std::string& request) {
    std::lock_guard lock(mutex);
    return static_cast<int>(std::count(requests.begin(), requests.end(), request));
  }
  std::vector<std::string> local_requests;  // addresses of the shell's own pages asked for
  bool local_asked(const std::string& address) {
    std::lock_guard lock(mutex);
    return std::find(local_requests.begin(), local_requests.end(), address) != local_requests.end();
  }
  std::string requests_text() {
    std::lock_guard lock(mutex);
    return json(requests).dump();
  }
};

std::string encoded(const std::string& text) { return support::percent_encode(text, support::EncodeSet::component); }

// `main`, decorated, as the reference the child windows are placed by.
kerno::Window open_main(Ctx& ctx) {
  auto w = gui::open(ctx.app, "main", kerno::WindowUrl::external(ctx.url("localhost", "/other")), 800, 500,
                     [](kerno::WindowOptions& o) { o.position = kerno::LogicalPosition{60, 60}; });
  wait_painted(w);
  return w;
}

// Hands an openWebWindow address to the engine as the router does, and
// waits for its window to be shown.
kerno::Window open_link(Ctx& ctx, const std::string& query, const std::string& label = "web-window") {
  const std::string address = "myapp://openWebWindow?" + query;
  expect(ww::intercept_open_web_window(address, ctx.app), "the address is the engine's");
  kerno::Window w;
  wait_until(
      [&] {
        auto found = ctx.app.window(label);
        if (!found) return false;
        auto visible = found->is_visible();
        if (!visible || !*visible) return false;
        w = *found;
        return true;
      },
      "window " + label + " shown", 30s);
  return w;
}

void wait_gone(Ctx& ctx, const std::string& label) {
  wait_until([&] { return !ctx.app.window(label); }, "window " + label + " closed", 10s);
}

double scale_of(const kerno::Window& w) { return must(w.scale_factor(), "scale"); }

// The aspect hint of the X window titled `title`, as the window manager reads
// it (min == max aspect).
double x11_aspect(const std::string& title) {
  std::string out;
  {
    std::string cmd = "xprop -name '" + title + "' WM_NORMAL_HINTS";
    FILE* pipe = ::popen(cmd.c_str(), "r");
    expect(pipe != nullptr, "xprop did not start");
    char buf[512];
    while (std::fgets(buf, sizeof buf, pipe)) out += buf;
    ::pclose(pipe);
  }
  std::smatch min, max;
  static const std::regex min_re(R"(minimum aspect ratio: (\d+)/(\d+))"),
      max_re(R"(maximum aspect ratio: (\d+)/(\d+))");
  expect(std::regex_search(out, min, min_re) && std::regex_search(out, max, max_re), "no aspect hint: " + out);
  const double lo = std::stod(min[1]) / std::stod(min[2]);
  const double hi = std::stod(max[1]) / std::stod(max[2]);
  expect(std::abs(lo - hi) < 1e-3, "min and max aspect differ: " + out);
  return lo;
}

// aspectRatio 1.5: the window opens sized by the ratio (main's height) and
// placed 12 logical pixels right of and below main's corner, and the window
// manager is told 3/2. With ratio 2, the sizes asked for by the program end
// at the ratio, as GTK applies the hint.
void aspect(Ctx& ctx) {
  auto main = open_main(ctx);
  const std::string query = "url=" + encoded(ctx.home()) + "&aspectRatio=1.5&title=ww-aspect";
  auto w = open_link(ctx, query);
  wait_painted(w, ctx.home());
  auto options = ww::parse_web_window_options(query, "");
  expect(options.has_value(), "options");
  const auto size = ww::compute_web_window_size(ctx.app, *options);
  const double s = scale_of(w);
  auto inner = must(w.inner_size(), "inner size");
  expect(std::abs(inner.width - size.width * s) <= 2 && std::abs(inner.height - size.height * s) <= 2,
         fmt::format("sized {}x{} (logical {}x{} at {})", inner.width, inner.height, size.width, size.height, s));
  expect(std::abs(double(inner.width) / inner.height - 1.5) < 0.01, "ratio 1.5");
  auto main_at = must(main.outer_position(), "main position");
  auto at = must(w.outer_position(), "position");
  const int offset = static_cast<int>(std::lround(12 * s));
  expect(at.x == main_at.x + offset && at.y == main_at.y + offset,
         fmt::format("placed at {},{}; main at {},{}", at.x, at.y, main_at.x, main_at.y));
  const double hint = x11_aspect("ww-aspect");
  expect(std::abs(hint - 1.5) < 1e-3, fmt::format("WM_NORMAL_HINTS aspect {}", hint));

  // Ratio 2: a square and a too-wide size both end at width / height 2.
  must(w.close(), "close");
  wait_gone(ctx, "web-window");
  auto w2 = open_link(ctx, "url=" + encoded(ctx.home()) + "&aspectRatio=2&title=ww-ratio2");
  wait_painted(w2, ctx.home());
  expect(std::abs(x11_aspect("ww-ratio2") - 2) < 1e-3, "WM_NORMAL_HINTS aspect 2");
  // Logical sizes above the window's minimum (960 x 480 for ratio 2).
  const double unit = s > 1 ? 480 : 600;
  for (auto asked : {kerno::LogicalSize{2 * unit, 2 * unit}, kerno::LogicalSize{4 * unit, unit}}) {
    must(w2.set_size(kerno::Size{asked}), "set_size");
    const kerno::PhysicalSize want{static_cast<std::uint32_t>(2 * unit * s), static_cast<std::uint32_t>(unit * s)};
    try {
      wait_until([&] { return must(w2.inner_size(), "size") == want; }, "the ratio kept", 10s);
    } catch (const Failure&) {
      auto got = must(w2.inner_size(), "size");
      throw Failure(fmt::format("asked {}x{}: got {}x{}, want {}x{}", asked.width, asked.height, got.width, got.height,
                                want.width, want.height));
    }
  }
}

// The bar and the overlay: hidden at home, shown on another page of the same
// host, back goes back; a link to another host opens one overlay frame that
// loads, while the page's static frame of that host opens none; back pops it.
void bar_overlay(Ctx& ctx) {
  open_main(ctx);
  auto w = open_link(ctx, "url=" + encoded(ctx.home()) + "&navBar=true&subpageOverlay=true&title=ww-bar");
  wait_painted(w, ctx.home());
  wait_for(w, "!!document.getElementById('kerno-nav-bar') && !!document.getElementById('nav-back')");
  wait_until([&] { return ctx.count("127.0.0.1 /other?in=frame") == 1; }, "the static frame loaded");
  round_trip(ctx.app, w);
  expect(eval(w,
              "document.getElementById('kerno-nav-bar').classList.contains('nav-hidden') && "
              "window.__qeltSubpageOverlay.depth() === 0") == true,
         "at home: bar hidden, no overlay (the static frame opened none)");

  eval(w, "document.getElementById('same').click(); true");
  const std::string next = ctx.url("localhost", "/next");
  wait_painted(w, next);
  wait_for(w, "!document.getElementById('kerno-nav-bar').classList.contains('nav-hidden')");
  eval(w, "document.getElementById('nav-back').click(); true");
  wait_painted(w, ctx.home());
  wait_for(w, "document.getElementById('kerno-nav-bar').classList.contains('nav-hidden')");

  eval(w, "window.__same = 'same document'; document.getElementById('cross').click(); true");
  wait_for(w, "window.__qeltSubpageOverlay.depth() === 1");
  wait_until([&] { return ctx.count("127.0.0.1 /other") >= 1; }, "the overlay asks the other host");
  wait_for(w,
           "(function () { var f = document.querySelector('iframe[data-qelt-subpage-overlay]');"
           " return !!f && f.getAttribute('src') === " +
               json(ctx.url("127.0.0.1", "/other")).dump() + "; })()");
  round_trip(ctx.app, w);
  expect(ctx.count("127.0.0.1 /other") == 1,
         "the other host asked once, by the overlay, not by the top frame: " + ctx.requests_text());
  expect(eval(w, "window.__same === 'same document' && location.href") == ctx.home(), "the page stayed");
  expect(eval(w, "window.__qeltSubpageOverlay.depth()") == 1, "one overlay");
  expect(eval(w,
              "!document.getElementById('kerno-nav-bar').classList.contains('nav-hidden') && "
              "!document.getElementById('nav-back').disabled") == true,
         "the bar shows over the overlay, back enabled");
  eval(w, "document.getElementById('nav-back').click(); true");
  wait_for(w,
           "window.__qeltSubpageOverlay.depth() === 0 && "
           "!document.querySelector('iframe[data-qelt-subpage-overlay]')");
  expect(eval(w, "window.__same === 'same document' && location.href") == ctx.home(), "back popped the overlay");
}

// The overlay is opened before anything is sent: a form posting to another
// host sends that host no POST (only the overlay's GET), and a link to a host
// that does not answer still opens one overlay frame, which shows the failure.
void overlay_clicks(Ctx& ctx) {
  open_main(ctx);
  auto w = open_link(ctx, "url=" + encoded(ctx.home()) + "&navBar=true&subpageOverlay=true&title=ww-clicks");
  wait_painted(w, ctx.home());
  wait_for(w, "!!window.__qeltSubpageOverlay && !!document.getElementById('post')");
  const auto frames = [&](const std::string& src) {
    return "(function () { var f = document.querySelectorAll('iframe[data-qelt-subpage-overlay]');"
           " return f.length === 1 && f[0].getAttribute('src') === " +
           json(src).dump() + " && window.__qeltSubpageOverlay.depth() === 1; })()";
  };
  eval(w, "window.__same = 'same document'; document.getElementById('post').requestSubmit(); true");
  wait_for(w, frames(ctx.url("127.0.0.1", "/submit")));
  wait_until([&] { return ctx.count("127.0.0.1 /submit") == 1; }, "the overlay's GET: " + ctx.requests_text());
  round_trip(ctx.app, w);
  expect(ctx.count("POST 127.0.0.1 /submit") == 0, "no POST reached the other host: " + ctx.requests_text());
  expect(eval(w, "window.__same === 'same document' && location.href") == ctx.home(), "the page stayed");

  eval(w, "window.__qeltSubpageOverlay.pop(); document.getElementById('down').click(); true");
  expect(ctx.down.port > 0, "a refused port on 127.0.0.2");
  wait_for(w, frames(fmt::format("http://127.0.0.2:{}/down", ctx.down.port)));
  round_trip(ctx.app, w);
  expect(eval(w, "window.__same === 'same document' && location.href") == ctx.home(), "the page stayed");
  expect(eval(w, "window.__qeltSubpageOverlay.depth()") == 1, "one overlay frame");
}

// Remembered geometry: moved, closed, reopened where it was.
void remember(Ctx& ctx) {
  open_main(ctx);
  const std::string query = "url=" + encoded(ctx.home()) + "&remember=true&title=ww-remember";
  auto w = open_link(ctx, query);
  wait_painted(w, ctx.home());
  const double s = scale_of(w);
  const kerno::PhysicalPosition target{static_cast<std::int32_t>(std::lround(150 * s)),
                                       static_cast<std::int32_t>(std::lround(120 * s))};
  must(w.set_position(kerno::Position{target}), "move");
  wait_until([&] { return must(w.outer_position(), "position") == target; }, "moved", 10s);
  round_trip(ctx.app, w);
  must(w.close(), "close");
  wait_gone(ctx, "web-window");
  auto path = ww::window_state_path("web-window");
  expect(path && std::filesystem::exists(*path), "web_window.json written");
  expect(path->filename() == "web_window.json", "file name " + path->filename().string());

  auto again = open_link(ctx, query);
  wait_painted(again, ctx.home());
  auto at = must(again.outer_position(), "position");
  expect(at == target, fmt::format("reopened at {},{}; was {},{}", at.x, at.y, target.x, target.y));
}

// Fresh remembered windows under a window manager, one after another: two
// seconds after each appears (nothing moved it since), its file holds the
// place its frame is at, not the first place X reported for it.
void remember_fresh(Ctx& ctx) {
  WindowManager wm;
  wm.start();
  open_main(ctx);
  for (int i = 0; i < 30; ++i) {
    const std::string label = fmt::format("fresh-{}", i);
    const std::string query = "url=" + encoded(ctx.home()) + "&remember=true&name=" + label + "&title=" + label;
    auto w = open_link(ctx, query, label);
    auto path = ww::window_state_path(label);
    expect(path.has_value(), "no path for " + label);
    std::this_thread::sleep_for(2s);  // the time the check is about, not a wait for a state
    round_trip(ctx.app, w);
    const auto frame = must(w.outer_position(), "position");
    const double s = scale_of(w);
    const auto saved = ww::load_window_state(label);
    expect(saved.has_value(), label + ": no file");
    expect(
        std::lround(saved->x * s) == frame.x && std::lround(saved->y * s) == frame.y,
        fmt::format("{}: file says ({}, {}), the frame is at ({}, {})", label, saved->x, saved->y, frame.x, frame.y));
    must(w.destroy(), "destroy");
    wait_gone(ctx, label);
  }
}

// The news preset on a page that answers after 500 ms loses its .pc_title.
void news(Ctx& ctx) {
  open_main(ctx);
  const std::string page = ctx.url("localhost", "/news");
  const std::string address = "myapp://openWindowNews?url=" + encoded(page) + "&width=400&height=500&title=n";
  expect(marovia::news_window::intercept_open_news_window(address, ctx.app), "the news address");
  kerno::Window w;
  wait_until(
      [&] {
        auto found = ctx.app.window("news-window");
        if (!found) return false;
        w = *found;
        return true;
      },
      "news-window", 30s);
  wait_painted(w, page);
  // Past the delayed scripts: hidden by the document-start script alone.
  std::this_thread::sleep_for(300ms);
  round_trip(ctx.app, w);
  expect(eval(w, "getComputedStyle(document.getElementById('title')).display") == "none",
         "the page's title bar hidden");
  expect(eval(w, "document.querySelectorAll('#hide-pc-title-style').length >= 1") == true, "the style sheet");
}

// A page in a child window starts no command: web-window is in no command
// scope.
void command(Ctx& ctx) {
  open_main(ctx);
  auto w = open_link(ctx, "url=" + encoded(ctx.home()) + "&title=ww-command");
  wait_painted(w, ctx.home());
  eval(w,
       "window.__answer = null; window.__KERNO__.invoke('get_window_size', {}).then("
       "function (v) { window.__answer = ['ok', v]; }, function (e) { window.__answer = ['refused', e]; }); true");
  auto answer = wait_for(w, "window.__answer");
  expect(answer.is_array() && answer[0] == "refused", "refused: " + answer.dump());
}

// The child window's page navigates itself to one of the shell's own pages
// (and to other addresses that are no web pages): refused; the remote page
// stays and its commands stay refused. An ordinary web address still loads.
void local_refused(Ctx& ctx) {
  open_main(ctx);
  auto w = open_link(ctx, "url=" + encoded(ctx.home()) + "&title=ww-local");
  wait_painted(w, ctx.home());
  for (const char* address : {"kerno://localhost/wallpaper", "kerno://localhost/index.html"}) {
    eval(w, "window.__same = 'same document'; true");
    eval(w, fmt::format("location.href = {}; true", json(address).dump()));
    wait_until([&] { return ctx.local_asked(address); }, std::string("the shell asked for ") + address, 20s);
    round_trip(ctx.app, w);
    expect(must(w.url(), "url") == ctx.home(), std::string("the window left for ") + address);
    expect(eval(w, "window.__same") == "same document", std::string("the page was replaced by ") + address);
  }
  eval(w,
       "window.__answer = null; window.__KERNO__.invoke('get_window_size', {}).then("
       "function (v) { window.__answer = ['ok', v]; }, function (e) { window.__answer = ['refused', e]; }); true");
  auto answer = wait_for(w, "window.__answer");
  expect(answer.is_array() && answer[0] == "refused", "the remote page's command: " + answer.dump());
  // A web address on another host still loads.
  const std::string other = ctx.url("127.0.0.1", "/other");
  eval(w, fmt::format("location.href = {}; true", json(other).dump()));
  wait_painted(w, other);
}

}  // namespace

int main(int argc, char** argv) {
  const std::map<std::string, std::function<void(Ctx&)>> scenarios = {
      {"aspect", aspect},     {"bar-overlay", bar_overlay},       {"overlay-clicks", overlay_clicks},
      {"remember", remember}, {"remember-fresh", remember_fresh}, {"news", news},
      {"command", command},   {"local-refused", local_refused},
  };
  const auto* body = choose(argc, argv, scenarios);
  if (!body) return 2;
  const std::string name = argv[1];

  // Remembered geometry goes to a data folder of this run's own.
  test::TempDir data("marovia-ww-gui");
  ::setenv("XDG_DATA_HOME", data.path.c_str(), 1);

  Ctx ctx;
  ctx.server.http.Get(".*", [&ctx](const httplib::Request& req, httplib::Response& res) {
    std::string host = req.get_header_value("Host");
    host = host.substr(0, host.rfind(':'));
    std::string query;
    for (const auto& [k, v] : req.params) query += (query.empty() ? "?" : "&") + k + "=" + v;
    {
      std::lock_guard lock(ctx.mutex);
      ctx.requests.push_back(host + " " + req.path + query);
    }
    res.set_header("Cache-Control", "no-store");
    if (req.path == "/news") std::this_thread::sleep_for(500ms);
    if (req.path == "/home" || req.path == "/next")
      res.set_content(home_page(ctx.port, ctx.down.port), "text/html; charset=utf-8");
    else if (req.path == "/news")
      res.set_content(kNewsPage, "text/html; charset=utf-8");
    else
      res.set_content(kOtherPage, "text/html; charset=utf-8");
  });
  ctx.server.http.Post(".*", [&ctx](const httplib::Request& req, httplib::Response& res) {
    std::string host = req.get_header_value("Host");
    host = host.substr(0, host.rfind(':'));
    {
      std::lock_guard lock(ctx.mutex);
      ctx.requests.push_back("POST " + host + " " + req.path);
    }
    res.set_content(kOtherPage, "text/html; charset=utf-8");
  });
  try {
    ctx.port = ctx.server.start();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "FAIL: %s\n", e.what());
    return 1;
  }

  kerno::Builder builder(kerno::gtk::make_backend());
  builder.command_screen(marovia::config::command_screen());
  // The shell's own pages: any path answers a page that may call every command.
  builder.assets([&ctx](kerno::App&, const kerno::SchemeRequest& req) {
    {
      std::lock_guard lock(ctx.mutex);
      ctx.local_requests.push_back(req.uri);
    }
    kerno::SchemeResponse r;
    r.content_type = "text/html; charset=utf-8";
    r.body = "<!doctype html><html><body><p id=\"local\">local page</p></body></html>";
    return r;
  });
  builder.invoke_handler([](const kerno::Invoke& invoke) { invoke.resolve(json("ran " + invoke.command)); });
  builder.manage(std::make_shared<ww::ChildWindowEnv>(ww::ChildWindowEnv{ctx.url("localhost", "/adapter.js")}));
  int code = run_scenario(name, builder, ctx.app, [&] { (*body)(ctx); });
  ctx.server.stop();
  return code;
}
