// One table of cases run on the headless and on the GTK backend, for what the
// simulated desktop must share with the real one: which accelerator texts a
// desktop takes, window geometry and centring, size limits and the aspect
// ratio; under a window manager, maximising and restoring; and a change of
// the display's scale. `backend_table_driver <headless|gtk>[-maximise|-scale]`;
// the headless desktop has the Xvfb screen's one monitor, 1920 x 1080 at
// scale 1. On the real desktop the maximise cases run under openbox, and the
// scale is the XSETTINGS value Gdk/WindowScalingFactor, served by xsettingsd
// and changed while the program runs.
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "gui_scenario.hpp"
#include "kerno/accelerator.hpp"
#include "kerno/app.hpp"
#include "kerno/gtk/gtk.hpp"
#include "kerno/headless/headless.hpp"
#include "test_common/child_process.hpp"
#include "test_common/temp_dir.hpp"

namespace {

using namespace gui;

std::string text(kerno::PhysicalPosition p) { return fmt::format("{},{}", p.x, p.y); }
std::string text(kerno::PhysicalSize s) { return fmt::format("{}x{}", s.width, s.height); }
std::string text(bool b) { return b ? "true" : "false"; }
std::string text(double d) { return fmt::format("{}", d); }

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

// Whether the cases run on the GTK desktop: the simulated one paints no page
// and answers every script with null.
bool real_desktop = false;

// Once the window's page has painted on the real desktop.
void wait_shown(const kerno::Window& w) {
  if (real_desktop) wait_painted(w);
}

// Once what the desktop sent before has reached the shell's hooks: the
// simulated desktop sends its events on the main thread as it acts.
void sync(const kerno::App& app, const kerno::Window& w) {
  if (real_desktop) return sync(app, w);
  must(app.run_on_main([] {}), "a turn of the main loop");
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
  wait_shown(w);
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

// Maximised, a window fills the work area of its monitor (no panel under
// the test's manager: the whole screen); restored, it is back where it was
// with its size. Hidden, it reads as not maximised (the manager drops the
// state of a window it no longer shows); shown again, it is maximised. A
// maximum size holds a maximised window in the top left corner.
void maximise_restore(const kerno::App& app) {
  auto w = open_sized(app, "maximise");
  const kerno::PhysicalPosition placed{100, 100};
  const kerno::PhysicalSize sized{400, 300};
  const kerno::PhysicalSize screen{1920, 1080};
  expect_soon([&] { return w.outer_position(); }, placed, "placed");
  // A size change the manager answers, before any state.
  must(w.set_size(kerno::PhysicalSize{500, 350}), "resize");
  expect_soon([&] { return w.inner_size(); }, kerno::PhysicalSize{500, 350}, "resized");
  must(w.set_size(sized), "resize back");
  expect_soon([&] { return w.inner_size(); }, sized, "resized back");
  struct Step {
    const char* name;
    std::function<kerno::Status()> act;
    bool maximised;
    kerno::PhysicalPosition position;
    kerno::PhysicalSize size;
    bool visible = true;
  };
  const Step steps[] = {
      {"maximise", [&] { return w.maximize(); }, true, {0, 0}, screen},
      {"maximise again", [&] { return w.maximize(); }, true, {0, 0}, screen},
      {"restore", [&] { return w.unmaximize(); }, false, placed, sized},
      {"restore again", [&] { return w.unmaximize(); }, false, placed, sized},
      {"maximise before hiding", [&] { return w.maximize(); }, true, {0, 0}, screen},
      {"hide maximised", [&] { return w.hide(); }, false, {0, 0}, screen, false},
      {"show again", [&] { return w.show(); }, true, {0, 0}, screen},
      {"restore after showing", [&] { return w.unmaximize(); }, false, placed, sized},
      {"maximise over a maximum size",
       [&] {
         if (auto st = w.set_max_size(kerno::Size(kerno::LogicalSize{600, 500})); !st) return st;
         return w.maximize();
       },
       true,
       {0, 0},
       {600, 500}},
      {"restore within the maximum size", [&] { return w.unmaximize(); }, false, placed, sized},
  };
  for (const auto& step : steps) {
    const std::string what = step.name;
    must(step.act(), what);
    expect_soon([&] { return w.is_visible(); }, step.visible, what + ": visible");
    expect_soon([&] { return w.is_maximized(); }, step.maximised, what + ": maximised");
    if (!step.visible) continue;
    expect_soon([&] { return w.outer_position(); }, step.position, what + ": outer position");
    expect_soon([&] { return w.inner_size(); }, step.size, what + ": inner size");
  }
  must(w.set_max_size(std::nullopt), "no maximum");
  must(w.destroy(), "destroy maximise");
}

// The window events the table looks at, in order, as text.
struct Events {
  std::mutex mutex;
  std::vector<std::string> seen;
  void add(const kerno::WindowEvent& e) {
    std::string line;
    switch (e.kind) {
      case kerno::WindowEvent::Kind::Moved: line = "moved " + text(e.position); break;
      case kerno::WindowEvent::Kind::Resized: line = "resized " + text(e.size); break;
      case kerno::WindowEvent::Kind::ScaleFactorChanged: line = "scale " + text(e.scale_factor); break;
      default: return;
    }
    std::lock_guard lock(mutex);
    seen.push_back(line);
  }
  std::vector<std::string> take() {
    std::lock_guard lock(mutex);
    return std::exchange(seen, {});
  }
};

// A change of the display's scale: the window keeps its logical size and its
// physical place; it hears of the new scale, then of its new physical size;
// the monitor keeps its physical size at the new scale.
void scale_change(const kerno::App& app, const std::function<void(int)>& set_display_scale) {
  // Shared with the hook, which may still hear the window go after this returns.
  auto events = std::make_shared<Events>();
  auto w = open(app, "scaled", kerno::WindowUrl::app("index.html"), 400, 300, [&](kerno::WindowOptions& o) {
    o.decorations = false;
    o.position = kerno::LogicalPosition{100, 100};
    o.on_window_event = [events](kerno::Window&, const kerno::WindowEvent& e) { events->add(e); };
  });
  wait_shown(w);
  expect_soon([&] { return w.inner_size(); }, kerno::PhysicalSize{400, 300}, "scale 1: size");
  expect_soon([&] { return w.outer_position(); }, kerno::PhysicalPosition{100, 100}, "scale 1: position");
  sync(app, w);
  events->take();
  struct Change {
    int scale;
    kerno::PhysicalSize size;
  };
  for (const Change& c : {Change{2, {800, 600}}, Change{1, {400, 300}}}) {
    const std::string what = fmt::format("scale {}", c.scale);
    set_display_scale(c.scale);
    expect_soon([&] { return w.scale_factor(); }, double(c.scale), what + ": window scale");
    expect_soon([&] { return w.inner_size(); }, c.size, what + ": inner size");
    expect_soon([&] { return w.outer_position(); }, kerno::PhysicalPosition{100, 100}, what + ": outer position");
    auto mon = must(w.current_monitor(), what + ": monitor");
    expect(mon && mon->scale_factor == c.scale && mon->size == kerno::PhysicalSize{1920, 1080},
           what + ": the monitor is 1920x1080 at the new scale");
    sync(app, w);
    const auto seen = events->take();
    const std::vector<std::string> want = {fmt::format("scale {}", c.scale), "resized " + text(c.size)};
    expect(seen == want,
           fmt::format("{}: events [{}] instead of [{}]", what, fmt::join(seen, ", "), fmt::join(want, ", ")));
  }
  must(w.destroy(), "destroy scaled");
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

// The XSETTINGS manager of the real desktop's run, serving the scale in a
// file of its own; a SIGHUP makes it read the file again.
struct SettingsManager {
  std::string file;
  std::optional<test::ChildProcess> process;
  void write(int scale) const { std::ofstream(file) << "Gdk/WindowScalingFactor " << scale << "\n"; }
  void start(const std::string& folder) {
    file = folder + "/xsettingsd.conf";
    write(1);
    process.emplace(std::vector<std::string>{"xsettingsd", "-c", file});
  }
  void set_scale(int scale) const {
    write(scale);
    expect(kill(process->pid, SIGHUP) == 0, "signal xsettingsd");
  }
};

}  // namespace

int main(int argc, char** argv) {
  const std::string which = argc > 1 ? argv[1] : "";
  const std::vector<std::string> scenarios = {"headless",       "gtk",      "headless-maximise", "gtk-maximise",
                                              "headless-scale", "gtk-scale"};
  if (which == "--list") list_and_exit(scenarios);
  if (std::find(scenarios.begin(), scenarios.end(), which) == scenarios.end()) {
    std::fprintf(stderr, "usage: %s headless|gtk[-maximise|-scale]\n", argv[0]);
    return 2;
  }
  const bool gtk = which.rfind("gtk", 0) == 0;
  real_desktop = gtk;
  const auto dash = which.find('-');
  const std::string part = dash == std::string::npos ? "" : which.substr(dash + 1);
  start_watchdog(which);
  // A settings store of this run's own.
  test::TempDir settings("backend-table");
  setenv("XDG_CONFIG_HOME", settings.path.c_str(), 1);
  setenv("GSETTINGS_BACKEND", "keyfile", 1);
  // The real desktop's settings manager, before GDK opens the display.
  WindowManager manager;
  SettingsManager xsettings;
  std::shared_ptr<kerno::headless::Desktop> desk;
  std::unique_ptr<kerno::Backend> backend;
  if (gtk && part == "scale") {
    if (run_program({"sh", "-c", "command -v xsettingsd >/dev/null"}) != 0) {
      std::printf("SKIP %s: xsettingsd is not installed (scripts/setup installs it)\n", which.c_str());
      return kSkipped;
    }
    xsettings.start(settings.path.string());
  }
  if (gtk) {
    backend = kerno::gtk::make_backend();
  } else {
    desk = std::make_shared<kerno::headless::Desktop>();
    backend = kerno::headless::make_backend(desk);
  }
  kerno::Builder builder(std::move(backend));
  builder.assets([](kerno::App&, const kerno::SchemeRequest& req) {
    return serve_page({{"index.html", page("<p>table</p>")}}, req);
  });
  kerno::App app;
  const std::function<void(int)> set_display_scale = [&](int scale) {
    if (gtk) return xsettings.set_scale(scale);
    must(app.run_on_main([&] {
      const auto monitor = desk->monitors().front().name;
      desk->set_monitor_scale(monitor, scale);
    }),
         "scale the simulated monitor");
  };
  return run_scenario(which, builder, app, [&] {
    // The simulated desktop ends the run when the program destroys its last
    // window, the GTK one only when the user closes it: a hidden window
    // kept for the whole run keeps the cases apart from that.
    auto keep = open(app, "keep", kerno::WindowUrl::app("index.html"), 200, 100,
                     [](kerno::WindowOptions& o) { o.visible = false; });
    // The manager starts while the program runs, as when a session's
    // manager is restarted; its first window comes right after.
    if (gtk && part == "maximise") manager.start();
    if (part == "maximise") return maximise_restore(app);
    if (part == "scale") return scale_change(app, set_display_scale);
    accelerators(app);
    geometry(app);
    wallpaper(app);
    size_limits(app);
  });
}
