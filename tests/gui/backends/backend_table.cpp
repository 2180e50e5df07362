// One table of cases run on the headless and on the GTK backend, for what the
// simulated desktop must share with the real one: which accelerator texts a
// desktop takes, window geometry and centring, size limits and the aspect
// ratio. `backend_table_driver
// <headless|gtk>`; the headless desktop has the Xvfb screen's one monitor,
// 1920 x 1080 at scale 1.
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "gui_scenario.hpp"
#include "kerno/accelerator.hpp"
#include "kerno/app.hpp"
#include "kerno/gtk/gtk.hpp"
#include "kerno/headless/headless.hpp"
#include "test_common/temp_dir.hpp"

namespace {

using namespace gui;

std::string text(kerno::PhysicalPosition p) { return fmt::format("{},{}", p.x, p.y); }
std::string text(kerno::PhysicalSize s) { return fmt::format("{}x{}", s.width, s.height); }

// Waits until `read` gives `want` (the real desktop applies geometry when the
// X server answers); a Failure naming the last value otherwise.
template <class T, class Read>
void expect_soon(Read read, const T& want, const std::string& what) {
  T last{};
  try {
    wait_until([&] { return (last = must(read(), what)) == want; }, what);
  } catch (const Failure&) {
    throw Failure(fmt::format("{}: {} instead of {}", what, text(last), text(want)));
  }
}

void accelerators(const kerno::App& app) {
  // Keys the X server's keymap reaches without Shift: it has no key for a
  // plain "plus", so the server refuses Ctrl++ although the grammar takes it.
  const char* taken[] = {
      "CommandOrControl+Shift+D", "Control+=",       "Super+KeyA", "Shift+Digit1", "Alt+F4", "Ctrl+F12", "Ctrl+ArrowUp",
      "Option+PageDown",          "ctrl+shift+space"};
  const char* refused[] = {"", "Ctrl+", "Ctrl+Shift", "D+Ctrl", "Ctrl+A+B", "Ctrl+F25", "Ctrl+Foo", "Hyper+K", "+"};
  auto shortcuts = app.shortcuts();
  auto nothing = [](kerno::App&, const std::string&) {};
  for (const char* acc : taken) {
    must(shortcuts.register_shortcut(acc, nothing), fmt::format("register \"{}\"", acc));
    must(shortcuts.unregister(acc), fmt::format("unregister \"{}\"", acc));
  }
  for (const char* acc : refused) {
    auto st = shortcuts.register_shortcut(acc, nothing);
    expect(!st, fmt::format("\"{}\" is refused", acc));
    // The reason is the grammar's, on either desktop.
    auto parsed = kerno::parse_accelerator(acc);
    expect(!parsed && st.error() == parsed.error(), fmt::format("\"{}\" refused with: {}", acc, st.error()));
  }
}

struct Placement {
  const char* name;
  double width, height;
  std::optional<kerno::LogicalPosition> position;
  bool center;
  kerno::PhysicalPosition want;
};

void geometry(const kerno::App& app) {
  // Frameless windows: without a window manager the real desktop draws no
  // frame, so outer and inner rectangles are the same on both.
  const Placement cases[] = {
      {"placed", 300, 200, kerno::LogicalPosition{40, 30}, false, {40, 30}},
      {"centred", 400, 200, std::nullopt, false, {760, 440}},
      {"centred over a position", 400, 200, kerno::LogicalPosition{5, 5}, true, {760, 440}},
      {"odd size centred", 301, 201, std::nullopt, false, {809, 439}},
  };
  int n = 0;
  for (const auto& c : cases) {
    auto w = open(app, fmt::format("w{}", n++), kerno::WindowUrl::app("index.html"), c.width, c.height,
                  [&](kerno::WindowOptions& o) {
                    o.decorations = false;
                    o.position = c.position;
                    o.center = c.center;
                  });
    const kerno::PhysicalSize size{unsigned(c.width), unsigned(c.height)};
    const std::string what = c.name;
    expect_soon([&] { return w.inner_size(); }, size, what + ": inner size");
    expect_soon([&] { return w.outer_size(); }, size, what + ": outer size");
    expect_soon([&] { return w.outer_position(); }, c.want, what + ": outer position");
    expect_soon([&] { return w.inner_position(); }, c.want, what + ": inner position");
    expect(must(w.scale_factor(), "scale") == 1.0, what + ": scale 1");

    // Moved, resized, then centred again in the work area.
    must(w.set_position(kerno::LogicalPosition{100, 50}), what + ": move");
    expect_soon([&] { return w.outer_position(); }, kerno::PhysicalPosition{100, 50}, what + ": moved");
    must(w.set_size(kerno::PhysicalSize{500, 300}), what + ": resize");
    expect_soon([&] { return w.inner_size(); }, kerno::PhysicalSize{500, 300}, what + ": resized");
    must(w.center(), what + ": center");
    expect_soon([&] { return w.outer_position(); }, kerno::PhysicalPosition{710, 390}, what + ": centred again");
    must(w.destroy(), what + ": destroy");
  }
  auto mon = must(app.create_window([] {
    kerno::WindowOptions o;
    o.label = "monitor";
    o.url = kerno::WindowUrl::app("index.html");
    return o;
  }()),
                  "monitor window");
  auto primary = must(mon.primary_monitor(), "primary monitor");
  expect(primary && primary->size == kerno::PhysicalSize{1920, 1080} && primary->scale_factor == 1.0 &&
             primary->work_area_size == primary->size && primary->work_area_position == primary->position,
         "one 1920x1080 monitor whose work area is all of it");
  must(mon.destroy(), "destroy monitor window");
}

// A frameless 400 x 300 window at 100,100, once it shows.
kerno::Window open_sized(const kerno::App& app, const std::string& label) {
  auto w = open(app, label, kerno::WindowUrl::app("index.html"), 400, 300, [](kerno::WindowOptions& o) {
    o.decorations = false;
    o.position = kerno::LogicalPosition{100, 100};
  });
  wait_painted(w);
  expect_soon([&] { return w.inner_size(); }, kerno::PhysicalSize{400, 300}, label + ": first size");
  return w;
}

// A 2:1 ratio over a minimum size: the side that is too long gives way, and
// the ratio is of the whole window, not of what exceeds the minimum; the
// ratios refused, with the same text on both desktops.
void aspect_ratio(const kerno::Window& w, const std::string& what) {
  must(w.set_min_size(kerno::Size(kerno::LogicalSize{300, 100})), what + ": minimum size");
  must(w.set_aspect_ratio(2.0), what + ": aspect ratio");
  must(w.set_size(kerno::PhysicalSize{560, 400}), what + ": resize with a ratio");
  expect_soon([&] { return w.inner_size(); }, kerno::PhysicalSize{560, 280}, what + ": 2:1 from 560x400");
  must(w.set_aspect_ratio(std::nullopt), what + ": no aspect ratio");
  must(w.set_min_size(std::nullopt), what + ": no minimum");
  for (double bad : {0.0, -1.0, std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN()}) {
    auto st = w.set_aspect_ratio(bad);
    expect(!st, fmt::format("{}: ratio {} is refused", what, bad));
    expect(st.error() == fmt::format("invalid aspect ratio {}", bad), what + ": ratio refused with: " + st.error());
  }
}

// The limits a window sets itself: a size asked outside the minimum and
// maximum sizes is brought within them.
void size_limits(const kerno::App& app) {
  auto w = open_sized(app, "limits");
  must(w.set_min_size(kerno::Size(kerno::LogicalSize{300, 200})), "minimum size");
  must(w.set_max_size(kerno::Size(kerno::LogicalSize{600, 500})), "maximum size");
  struct Resize {
    const char* name;
    kerno::PhysicalSize asked, want;
  };
  const Resize sizes[] = {
      {"below the minimum", {100, 100}, {300, 200}},
      {"above the maximum", {900, 900}, {600, 500}},
      {"between", {450, 350}, {450, 350}},
      {"one side below, one above", {100, 900}, {300, 500}},
  };
  for (const auto& c : sizes) {
    must(w.set_size(c.asked), std::string(c.name) + ": resize");
    expect_soon([&] { return w.inner_size(); }, c.want, c.name);
  }
  must(w.set_min_size(std::nullopt), "no minimum");
  must(w.set_max_size(std::nullopt), "no maximum");
  aspect_ratio(w, "limits");
  must(w.destroy(), "destroy limits");
}

// The desktop wallpaper: only absolute paths are set, only local files are
// read back, a plain colour reads as no wallpaper, and a later picture shows
// again. The GTK desktop writes the GSettings keyfile of a fresh config home.
void wallpaper(const kerno::App& app) {
  auto d = app.desktop();
  for (const char* refused : {"", "paper1.png", "./paper1.png"})
    expect(!d.set_wallpaper(refused), fmt::format("\"{}\" is refused", refused));
  const std::string path = "/tmp/测试 wall/paper2.png";
  must(d.set_wallpaper(path), "set");
  expect(must(d.wallpaper(), "read back") == path, "the path reads back");
  must(d.set_plain_wallpaper(), "plain colour");
  expect(!d.wallpaper(), "a plain colour is no wallpaper path");
  must(d.set_wallpaper(path), "set after the plain colour");
  expect(must(d.wallpaper(), "read back again") == path, "the picture shows again");
  if (auto def = d.default_wallpaper()) expect(!def->empty() && def->front() == '/', "default is a path: " + *def);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string which = argc > 1 ? argv[1] : "";
  if (which == "--list") list_and_exit({"headless", "gtk"});
  if (which != "headless" && which != "gtk") {
    std::fprintf(stderr, "usage: %s headless|gtk\n", argv[0]);
    return 2;
  }
  start_watchdog(which);
  // A settings store of this run's own.
  test::TempDir settings("backend-table");
  setenv("XDG_CONFIG_HOME", settings.path.c_str(), 1);
  setenv("GSETTINGS_BACKEND", "keyfile", 1);
  std::unique_ptr<kerno::Backend> backend;
  if (which == "gtk")
    backend = kerno::gtk::make_backend();
  else
    backend = kerno::headless::make_backend(std::make_shared<kerno::headless::Desktop>());
  kerno::Builder builder(std::move(backend));
  builder.assets([](kerno::App&, const kerno::SchemeRequest& req) {
    return serve_page({{"index.html", page("<p>table</p>")}}, req);
  });
  kerno::App app;
  return run_scenario(which, builder, app, [&] {
    accelerators(app);
    geometry(app);
    wallpaper(app);
    size_limits(app);
  });
}
