// The price card page (kerno://localhost/wallpaper from the embedded front
// end) in a real WebKitGTK window under Xvfb, and the shell's drag regions on
// a test page: `wallpaper_page_gui_driver <scenario>`, one per process. The
// driver answers the page's commands itself and records them.
#include <array>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "config/assets.hpp"
#include "config/config.hpp"
#include "gui_scenario.hpp"
#include "kerno/app.hpp"
#include "kerno/assets.hpp"
#include "kerno/gtk/gtk.hpp"

namespace {

using kerno::json;
using namespace std::chrono_literals;
using namespace gui;

void xdo(std::vector<std::string> args) {
  args.insert(args.begin(), "xdotool");
  expect(run_program(args) == 0, "xdotool failed");
}

// A press at (x, y) on the screen, held while the pointer moves by (dx, dy).
void press_and_move(int x, int y, int dx, int dy, const std::string& button = "1") {
  xdo({"mousemove",
       std::to_string(x),
       std::to_string(y),
       "sleep",
       "0.2",
       "mousedown",
       button,
       "sleep",
       "0.3",
       "mousemove",
       std::to_string(x + dx / 2),
       std::to_string(y + dy / 2),
       "sleep",
       "0.1",
       "mousemove",
       std::to_string(x + dx),
       std::to_string(y + dy),
       "sleep",
       "0.3",
       "mouseup",
       button});
}

struct Ctx {
  kerno::App app;
  std::mutex mutex;
  std::vector<std::pair<std::string, json>> commands;

  std::vector<std::pair<std::string, json>> seen() {
    std::lock_guard<std::mutex> lock(mutex);
    return commands;
  }
  void forget() {
    std::lock_guard<std::mutex> lock(mutex);
    commands.clear();
  }
};

// The message fixture of the front end's tests, made in the page itself (the
// fixture is plain ECMAScript; its `export`s are dropped).
std::string fixture_script() {
  std::ifstream in(MAROVIA_SOURCE_DIR "/web/tests/fixtures/interval_message.js");
  std::stringstream text;
  text << in.rdbuf();
  std::string code = std::regex_replace(text.str(), std::regex(R"(\bexport\s+)"), "");
  expect(!code.empty(), "read the message fixture");
  return "(function () {\n" + code +
         "\nvar msg = intervalMessage(new Date());"
         "\nwindow.__fixturePoints = msg.gold1.goldChartDataVOS.length;"
         "\nreturn intervalPayload(msg);\n})()";
}

std::array<int, 3> pixel(const kerno::Image& img, unsigned x, unsigned y) {
  const auto* p = &img.rgba[(std::size_t(y) * img.width + x) * 4];
  return {p[0], p[1], p[2]};
}

bool near(std::array<int, 3> a, std::array<int, 3> b, int tolerance = 10) {
  return std::abs(a[0] - b[0]) <= tolerance && std::abs(a[1] - b[1]) <= tolerance && std::abs(a[2] - b[2]) <= tolerance;
}

// Whether some pixel of the box (design pixels at scale 1) satisfies `test`.
bool any_pixel(const kerno::Image& img, unsigned x0, unsigned y0, unsigned x1, unsigned y1,
               const std::function<bool(std::array<int, 3>)>& test) {
  for (unsigned y = y0; y < y1 && y < img.height; ++y)
    for (unsigned x = x0; x < x1 && x < img.width; ++x)
      if (test(pixel(img, x, y))) return true;
  return false;
}

struct Scenario {
  std::function<void(kerno::Builder&, Ctx&)> configure;
  std::function<void(Ctx&)> body;
};

// The shell's own pages, as the program serves them.
void serve_local_pages(kerno::Builder& b, Ctx&) {
  b.assets(kerno::asset_handler(marovia::config::embedded_assets(), marovia::config::content_security_policy()));
}

// The price card, frameless at its size, once it has painted.
kerno::Window open_card(Ctx& ctx) {
  auto w = open(ctx.app, "wallpaper", kerno::WindowUrl::app("wallpaper"), 447, 294, [](kerno::WindowOptions& o) {
    o.decorations = false;
    o.position = kerno::LogicalPosition{200, 150};
  });
  wait_painted(w);
  return w;
}

// The card: the fixture's message fills it; area, chart line and tab text
// are drawn; every point is on the chart; the mask moves the window and an
// edge handle sends live resize calls.
Scenario card() {
  return {
      serve_local_pages,
      [](Ctx& ctx) {
        auto w = open_card(ctx);
        wait_for(w,
                 "!!document.querySelector('.card') && "
                 "document.documentElement.style.getPropertyValue('--scale-factor') === '1'");
        auto made = eval(w, fixture_script());
        expect(made.is_string(), "the fixture's payload: " + made.dump().substr(0, 200));
        const std::string payload = made.get<std::string>();
        must(ctx.app.emit_to("wallpaper", "interval_msg", payload), "emit interval_msg");
        wait_for(w, "document.querySelectorAll('.quote').length === 3 && !!document.querySelector('.feed')");
        // Full opacity, so the capture shows the colours themselves.
        eval(w,
             "(function () { var r = document.querySelector('.opacity-panel input'); r.value = '100';"
             " r.dispatchEvent(new Event('input')); return true; })()");
        wait_for(w, "getComputedStyle(document.querySelector('.area')).opacity === '1'");

        // Every point of the record is placed on the chart (WebKit reads their times).
        auto placed =
            eval(w,
                 "(function () { var c = window.__wallpaperEcharts.getInstanceByDom(document.querySelector('.chart'));"
                 " var d = c.getOption().series[0].data;"
                 " var ok = d.filter(function (p) { var px = c.convertToPixel({ seriesIndex: 0 }, p.value);"
                 "   return px && isFinite(px[0]) && isFinite(px[1]); }).length;"
                 " return [window.__fixturePoints, d.length, ok]; })()");
        expect(placed[0] == placed[1] && placed[1] == placed[2] && placed[0].get<int>() > 300,
               "every point on the chart: " + placed.dump());

        // The picture: the area's colour between the blocks, the orange line
        // in the chart, dark tab titles.
        std::this_thread::sleep_for(300ms);  // the chart's own entry animation
        wait_until(
            [&] {
              auto img = w.capture();
              return img && any_pixel(*img, 108, 94, 441, 226, [](auto c) { return near(c, {0xED, 0x98, 0x57}, 24); });
            },
            "the orange line in the chart", 10s);
        auto img = must(w.capture(), "capture");
        expect(img.width == 447 && img.height == 294, fmt::format("capture size {}x{}", img.width, img.height));
        auto gap = pixel(img, 105, 120);
        expect(near(gap, {0xf4, 0xf3, 0xf8}, 4), fmt::format("the area's colour: {},{},{}", gap[0], gap[1], gap[2]));
        expect(any_pixel(img, 116, 20, 188, 40, [](auto c) { return c[0] < 110 && c[1] < 110 && c[2] < 110; }),
               "dark text in the first tab's title");

        // A press on the mask (over the quote block) moves the window.
        auto before = must(w.outer_position(), "position");
        press_and_move(before.x + 50, before.y + 150, 80, 40);
        wait_until([&] { return must(w.outer_position(), "position") != before; }, "the window moves", 5s);

        // The east edge handle: live resize calls to the command handler.
        ctx.forget();
        auto at = must(w.inner_position(), "inner position");
        press_and_move(at.x + 444, at.y + 150, 30, 0);
        wait_until(
            [&] {
              for (const auto& [cmd, args] : ctx.seen())
                if (cmd == "resize_wallpaper_realtime" && args.value("direction", "") == "e" &&
                    args.value("mouseDeltaX", 0.0) > 0)
                  return true;
              return false;
            },
            "resize_wallpaper_realtime from the east handle", 5s);
      },
  };
}

// Drag regions on a test page: a main-button press on a marked element moves
// the window; its unmarked child and the right button do not.
Scenario drag_regions() {
  return {
      [](kerno::Builder& b, Ctx&) {
        std::map<std::string, std::string> pages = {
            {"index.html",
             page(R"(<div id="marked" data-kerno-drag-region><div id="child"></div></div>)",
                  "#marked{position:absolute;left:0;top:0;width:300px;height:200px;background:#ccc}"
                  "#child{position:absolute;left:150px;top:100px;width:100px;height:80px;background:#888}")},
        };
        b.assets([pages](kerno::App&, const kerno::SchemeRequest& req) { return serve_page(pages, req); });
      },
      [](Ctx& ctx) {
        auto w = open(ctx.app, "main", kerno::WindowUrl::app("index.html"), 400, 300, [](kerno::WindowOptions& o) {
          o.decorations = false;
          o.position = kerno::LogicalPosition{300, 200};
        });
        wait_painted(w);
        eval(w,
             "window.__downs = []; document.addEventListener('mousedown', function (e) {"
             " window.__downs.push([e.button, e.target.id]); }, true); true");
        auto before = must(w.outer_position(), "position");
        // Child of the marked element: the page sees the press, nothing moves.
        press_and_move(before.x + 200, before.y + 140, 60, 40);
        wait_for(w, "window.__downs.length === 1");
        eval(w, "true");
        expect(must(w.outer_position(), "position") == before, "a press on the unmarked child moves nothing");
        // The right button on the marked element: nothing either.
        press_and_move(before.x + 50, before.y + 50, 60, 40, "3");
        wait_for(w, "window.__downs.length === 2");
        std::this_thread::sleep_for(200ms);
        xdo({"key", "Escape"});  // the page's context menu holds the pointer
        eval(w, "true");
        expect(must(w.outer_position(), "position") == before, "a right press moves nothing");
        // The main button on the marked element moves the window.
        press_and_move(before.x + 50, before.y + 50, 60, 40);
        wait_until([&] { return must(w.outer_position(), "position") != before; }, "the window moves", 5s);
        auto downs = eval(w, "window.__downs");
        expect(downs == json::parse(R"([[0,"child"],[2,"marked"],[0,"marked"]])"), "presses: " + downs.dump());
      },
  };
}

// Under a window manager: a click with no time between press and release on
// the card's drag mask starts no move (the request reaches the shell after
// the release; a move then would follow the pointer until the next click),
// while a press held through a drag moves the card by the drag and leaves it
// there at the release.
Scenario mask_click() {
  return {
      serve_local_pages,
      [](Ctx& ctx) {
        auto w = open_card(ctx);
        wait_for(w, "!!document.querySelector('.card .mask')");
        eval(w,
             "window.__presses = 0; document.addEventListener('mousedown', function () { window.__presses++; }, true);"
             " true");
        // The window manager comes after the card is on the screen and takes
        // it over (a window mapped while it starts up may never be shown).
        WindowManager wm;
        wm.start();
        wait_until([] { return run_program({"sh", "-c", "xprop -root _NET_CLIENT_LIST | grep -q 0x"}) == 0; },
                   "openbox manages the card", 20s);
        // Where it was asked to be, once the window manager has placed it.
        const kerno::PhysicalPosition asked{200, 150};
        kerno::PhysicalPosition before = asked;
        wait_until(
            [&] {
              if (must(w.outer_position(), "position") != asked) return false;
              round_trip(ctx.app);
              return must(w.outer_position(), "position") == asked;
            },
            "the card placed at (200, 150)", 20s);
        // Over the quote block, below the mask.
        const int x = before.x + 50, y = before.y + 150;
        const auto stays = [&](const std::string& what) {
          round_trip(ctx.app, w);
          const auto end = std::chrono::steady_clock::now() + 1500ms;
          while (std::chrono::steady_clock::now() < end) {
            auto now = must(w.outer_position(), "position");
            expect(now == before,
                   fmt::format("{}: the card moved from ({}, {}) to ({}, {})", what, before.x, before.y, now.x, now.y));
            std::this_thread::sleep_for(50ms);
          }
        };

        xdo({"mousemove", std::to_string(x), std::to_string(y), "sleep", "0.2", "click", "1"});
        round_trip(ctx.app, w);
        xdo({"mousemove", std::to_string(x + 60), std::to_string(y + 30), "sleep", "0.1", "mousemove",
             std::to_string(x + 120), std::to_string(y + 60)});
        stays("after a 0 ms click and a pointer move");
        expect(eval(w, "window.__presses") == 1, "the page saw the click");

        // Press, drag by (80, 40), release: moved by the drag, and no further.
        press_and_move(x, y, 80, 40);
        const kerno::PhysicalPosition moved{before.x + 80, before.y + 40};
        wait_until([&] { return must(w.outer_position(), "position") == moved; },
                   fmt::format("the card at ({}, {}) after the drag", moved.x, moved.y), 5s);
        xdo({"mousemove", std::to_string(x + 200), std::to_string(y + 100)});
        before = moved;
        stays("after the drag's release and a pointer move");
      },
  };
}

}  // namespace

int main(int argc, char** argv) {
  const std::map<std::string, std::function<Scenario()>> scenarios = {
      {"card", card},
      {"drag-regions", drag_regions},
      {"mask-click", mask_click},
  };
  const auto* make = choose(argc, argv, scenarios);
  if (!make) return 2;
  Ctx ctx;
  Scenario sc = (*make)();
  kerno::Builder builder(kerno::gtk::make_backend());
  sc.configure(builder, ctx);
  builder.invoke_handler([&ctx](kerno::Invoke inv) {
    {
      std::lock_guard<std::mutex> lock(ctx.mutex);
      ctx.commands.emplace_back(inv.command, inv.args);
    }
    if (inv.command == "get_window_size" || inv.command == "scale_size")
      inv.resolve(json{{"width", 447}, {"height", 294}, {"scale_factor", 1}});
    else if (inv.command == "vessa_report")
      inv.resolve("埋点上报成功");
    else
      inv.resolve(nullptr);
  });
  return run_scenario(argv[1], builder, ctx.app, [&] { sc.body(ctx); });
}
