// The simulated desktop's window model: monitors and scale, limits,
// maximising, focus and z-order.
#include <algorithm>
#include <stdexcept>
#include <string>

#include "fixture.hpp"

namespace kerno::test {
namespace {

using EK = WindowEvent::Kind;

struct Recorded {
  std::vector<WindowEvent> events;
  WindowEventHook hook() {
    return [this](Window&, const WindowEvent& e) { events.push_back(e); };
  }
  std::vector<EK> kinds() const {
    std::vector<EK> out;
    for (auto& e : events) out.push_back(e.kind);
    return out;
  }
};

// A switch name the simulator does not check would arm nothing and let the
// test pass for the wrong reason: every call that names a switch refuses one.
TEST(Headless, FailureSwitchesAreTheListedNames) {
  auto desk = std::make_shared<headless::Desktop>();
  for (const std::string name : {"set-size", "setSize", "set_size ", "", "window_set_size"}) {
    EXPECT_THROW(desk->fail_next(name, "x"), std::invalid_argument) << name;
    EXPECT_THROW(desk->fail_after(name, 1, "x"), std::invalid_argument) << name;
    EXPECT_THROW(desk->fail_always(name, "x"), std::invalid_argument) << name;
    EXPECT_THROW(desk->clear_failure(name), std::invalid_argument) << name;
  }
  const auto names = headless::Desktop::failure_switches();
  EXPECT_TRUE(std::ranges::is_sorted(names));
  EXPECT_EQ(std::ranges::adjacent_find(names), names.end());
  for (const auto name : names) {
    EXPECT_NO_THROW(desk->fail_always(std::string(name), "x")) << name;
    EXPECT_NO_THROW(desk->clear_failure(std::string(name))) << name;
  }
}

TEST(Headless, MonitorIsTheOneHoldingTheCentreElseTheNearest) {
  Shell shell;
  WindowOptions o = options("w", false);
  o.decorations = false;
  o.inner_size = LogicalSize{200, 100};
  Window w = shell.window(o);
  struct Case {
    PhysicalPosition at;
    const char* monitor;
  };
  // Centre = at + (100, 50) on the left monitor (scale 1).
  for (const Case& c : std::vector<Case>{{{0, 0}, "left"},
                                         {{1819, 0}, "left"},   // centre 1919: still left
                                         {{1820, 0}, "right"},  // centre 1920: right
                                         {{-5000, 0}, "left"},  // nearest
                                         {{9000, 100}, "right"}}) {
    ASSERT_TRUE(w.set_position(c.at));
    EXPECT_EQ(w.current_monitor().value()->name, c.monitor) << c.at.x;
  }
}

TEST(Headless, ScaleChangeKeepsLogicalSizeAndReportsIt) {
  Shell shell;
  Recorded rec;
  WindowOptions o = options("w", false);
  o.decorations = false;
  o.inner_size = LogicalSize{300, 200};
  o.position = LogicalPosition{10, 20};
  o.on_window_event = rec.hook();
  Window w = shell.window(o);
  EXPECT_EQ(w.outer_position(), (PhysicalPosition{10, 20}));
  EXPECT_EQ(w.inner_size(), (PhysicalSize{300, 200}));

  shell.desk->user_move("w", {2500, 300});
  EXPECT_EQ(rec.kinds(), (std::vector<EK>{EK::Moved, EK::ScaleFactorChanged, EK::Resized}));
  EXPECT_EQ(rec.events[0].position, (PhysicalPosition{2500, 300}));
  EXPECT_EQ(rec.events[1].scale_factor, 2.0);
  EXPECT_EQ(rec.events[2].size, (PhysicalSize{600, 400}));
  // Logical units now convert at scale 2.
  ASSERT_TRUE(w.set_position(LogicalPosition{1500, 100}));
  EXPECT_EQ(w.outer_position(), (PhysicalPosition{3000, 200}));
  // And back: physical size halves again.
  ASSERT_TRUE(w.set_position(PhysicalPosition{100, 100}));
  EXPECT_EQ(w.scale_factor(), 1.0);
  EXPECT_EQ(w.inner_size(), (PhysicalSize{300, 200}));
}

TEST(Headless, DecorationsAddATitleBar) {
  Shell shell;
  Window w = shell.window(options("w", false));
  EXPECT_EQ(w.inner_size(), (PhysicalSize{800, 600}));
  EXPECT_EQ(w.outer_size(), (PhysicalSize{800, 630}));
  auto outer = w.outer_position().value();
  EXPECT_EQ(w.inner_position(), (PhysicalPosition{outer.x, outer.y + 30}));
  // Centred in the work area (1920 x 1040) of the primary monitor.
  EXPECT_EQ(outer, (PhysicalPosition{560, 205}));
}

TEST(Headless, CentringUsesTheWindowsOwnMonitor) {
  Shell shell;
  struct Case {
    const char* label;
    std::optional<LogicalPosition> at;  // requested position with `center`
    PhysicalPosition outer;             // where the centred window lands
  };
  // Left monitor: work area 1920 x 1040 at 0,0; right: 3840 x 2160 at 1920,0,
  // scale 2. The window is 800 x 600 logical, frameless.
  for (const Case& c : std::vector<Case>{{"none", std::nullopt, {560, 220}},
                                         {"left", LogicalPosition{100, 100}, {560, 220}},
                                         {"right", LogicalPosition{2000, 100}, {1920 + 1120, 480}}}) {
    WindowOptions o = options(c.label, false);
    o.decorations = false;
    o.center = true;
    o.position = c.at;
    Window w = shell.window(o);
    EXPECT_EQ(w.outer_position(), c.outer) << c.label;
    // center() later keeps the window on the monitor it is on.
    ASSERT_TRUE(w.set_position(PhysicalPosition{c.outer.x + 7, c.outer.y + 9}));
    ASSERT_TRUE(w.center());
    EXPECT_EQ(w.outer_position(), c.outer) << c.label;
  }
}

// Late geometry: reads give the old values until the configure (or the next
// step of virtual time) applies what was asked, with its events; the target
// reads give what was asked, and centring goes by the size being given.
TEST(Headless, LateGeometryAppliesAtTheConfigure) {
  Shell shell;
  Recorded rec;
  WindowOptions o = options("w");
  o.decorations = false;
  o.inner_size = LogicalSize{400, 300};
  o.position = LogicalPosition{10, 20};
  o.on_window_event = rec.hook();
  Window w = shell.window(o);
  shell.desk->set_late_geometry(true);
  rec.events.clear();

  ASSERT_TRUE(w.set_size(LogicalSize{800, 600}));
  ASSERT_TRUE(w.center());
  EXPECT_EQ(w.inner_size(), (PhysicalSize{400, 300}));
  EXPECT_EQ(w.outer_position(), (PhysicalPosition{10, 20}));
  EXPECT_EQ(w.target_inner_size(), (PhysicalSize{800, 600}));
  EXPECT_EQ(w.target_outer_position(), (PhysicalPosition{560, 220}));  // centred for 800 x 600
  EXPECT_TRUE(rec.events.empty());

  EXPECT_TRUE(shell.desk->configure());
  EXPECT_EQ(w.inner_size(), (PhysicalSize{800, 600}));
  EXPECT_EQ(w.outer_position(), (PhysicalPosition{560, 220}));
  EXPECT_EQ(rec.kinds(), (std::vector<EK>{EK::Moved, EK::Resized}));
  EXPECT_FALSE(shell.desk->configure());  // nothing left

  // The next step of virtual time brings the configure too.
  ASSERT_TRUE(w.set_position(PhysicalPosition{5, 5}));
  EXPECT_EQ(w.outer_position(), (PhysicalPosition{560, 220}));
  shell.desk->advance(Millis(1));
  EXPECT_EQ(w.outer_position(), (PhysicalPosition{5, 5}));

  // Off again: at once.
  shell.desk->set_late_geometry(false);
  ASSERT_TRUE(w.set_position(PhysicalPosition{7, 7}));
  EXPECT_EQ(w.outer_position(), (PhysicalPosition{7, 7}));
}

TEST(Headless, AWindowDestroyedFromOutsideIsGoneWithoutACloseRequest) {
  Shell shell;
  Recorded rec;
  WindowOptions o = options("w");
  o.on_window_event = rec.hook();
  shell.window(o);
  rec.events.clear();
  EXPECT_TRUE(shell.desk->destroy_from_outside("w"));
  EXPECT_FALSE(shell.desk->has_window("w"));
  EXPECT_FALSE(shell.app.window("w").has_value());
  EXPECT_EQ(rec.kinds(), (std::vector<EK>{EK::Destroyed}));
  EXPECT_FALSE(shell.desk->destroy_from_outside("w"));
}

TEST(Headless, MinAndMaxSizesInLogicalPixels) {
  Shell shell;
  WindowOptions o = options("w", false);
  o.min_inner_size = LogicalSize{200, 150};
  o.max_inner_size = LogicalSize{1000, 800};
  Window w = shell.window(o);
  struct Case {
    Size ask;
    PhysicalSize got;
  };
  for (const Case& c : std::vector<Case>{{LogicalSize{100, 100}, {200, 150}},
                                         {LogicalSize{5000, 5000}, {1000, 800}},
                                         {PhysicalSize{640, 480}, {640, 480}}}) {
    ASSERT_TRUE(w.set_size(c.ask));
    EXPECT_EQ(w.inner_size(), c.got);
  }
  // On the scale-2 monitor the same logical limits are twice the pixels.
  ASSERT_TRUE(w.set_position(PhysicalPosition{2000, 0}));
  ASSERT_TRUE(w.set_size(PhysicalSize{100, 100}));
  EXPECT_EQ(w.inner_size(), (PhysicalSize{400, 300}));
  ASSERT_TRUE(w.set_max_size(std::nullopt));
  ASSERT_TRUE(w.set_size(LogicalSize{1500, 900}));
  EXPECT_EQ(w.inner_size(), (PhysicalSize{3000, 1800}));
}

TEST(Headless, UserResizeKeepsTheAspectRatio) {
  Shell shell;
  Window w = shell.window(options("w", false));
  ASSERT_TRUE(w.set_aspect_ratio(447.0 / 294.0));
  shell.desk->user_resize("w", {894, 10});
  EXPECT_EQ(w.inner_size(), (PhysicalSize{894, 588}));
  ASSERT_TRUE(w.set_aspect_ratio(std::nullopt));
  shell.desk->user_resize("w", {894, 10});
  EXPECT_EQ(w.inner_size(), (PhysicalSize{894, 10}));
  EXPECT_FALSE(w.set_aspect_ratio(0.0));
}

TEST(Headless, SetSizeKeepsTheAspectRatioAsTheWindowManagerDoes) {
  // Ratio 2: the side that is too long shrinks; when that would pass the
  // minimum, the other side grows instead.
  struct Case {
    PhysicalSize asked;
    std::optional<PhysicalSize> min;
    PhysicalSize got;
  };
  for (const Case& c : std::vector<Case>{{{1200, 1200}, std::nullopt, {1200, 600}},
                                         {{2400, 600}, std::nullopt, {1200, 600}},
                                         {{600, 600}, std::nullopt, {600, 300}},
                                         {{800, 400}, std::nullopt, {800, 400}},
                                         {{600, 600}, PhysicalSize{100, 400}, {1200, 600}},
                                         {{2400, 600}, PhysicalSize{2000, 100}, {2400, 1200}}}) {
    Shell shell;
    WindowOptions o = options("w", false);
    o.decorations = false;
    Window w = shell.window(o);
    if (c.min) {
      ASSERT_TRUE(w.set_min_size(Size(*c.min)));
    }
    ASSERT_TRUE(w.set_aspect_ratio(2.0));
    ASSERT_TRUE(w.set_size(c.asked));
    EXPECT_EQ(w.inner_size(), c.got) << c.asked.width << "x" << c.asked.height;
  }
}

TEST(Headless, MaximiseFillsTheWorkAreaAndRestores) {
  Shell shell;
  WindowOptions o = options("w");
  o.decorations = false;
  Window w = shell.window(o);
  auto pos = w.outer_position().value();
  ASSERT_TRUE(w.maximize());
  EXPECT_EQ(w.is_maximized(), true);
  EXPECT_EQ(w.outer_position(), (PhysicalPosition{0, 0}));
  EXPECT_EQ(w.inner_size(), (PhysicalSize{1920, 1040}));
  ASSERT_TRUE(w.unmaximize());
  EXPECT_EQ(w.is_maximized(), false);
  EXPECT_EQ(w.outer_position(), pos);
  EXPECT_EQ(w.inner_size(), (PhysicalSize{800, 600}));

  // The window manager holds it to its maximum size, in the corner.
  ASSERT_TRUE(w.set_max_size(Size(PhysicalSize{1000, 700})));
  ASSERT_TRUE(w.maximize());
  EXPECT_EQ(w.outer_position(), (PhysicalPosition{0, 0}));
  EXPECT_EQ(w.inner_size(), (PhysicalSize{1000, 700}));
  ASSERT_TRUE(w.unmaximize());
  EXPECT_EQ(w.inner_size(), (PhysicalSize{800, 600}));

  // Late geometry: maximising and restoring show at the configure, when
  // the window manager answers.
  shell.desk->set_late_geometry(true);
  ASSERT_TRUE(w.set_max_size(std::nullopt));
  ASSERT_TRUE(w.maximize());
  EXPECT_EQ(w.is_maximized(), false);
  EXPECT_EQ(w.inner_size(), (PhysicalSize{800, 600}));
  EXPECT_TRUE(shell.desk->configure());
  EXPECT_EQ(w.is_maximized(), true);
  EXPECT_EQ(w.inner_size(), (PhysicalSize{1920, 1040}));
  ASSERT_TRUE(w.unmaximize());
  EXPECT_EQ(w.is_maximized(), true);
  shell.desk->advance(Millis(1));
  EXPECT_EQ(w.is_maximized(), false);
  EXPECT_EQ(w.outer_position(), pos);
}

TEST(Headless, FocusAndZOrder) {
  Shell shell;
  Recorded rec;
  WindowOptions first = options("a");
  first.on_window_event = rec.hook();
  Window a = shell.window(first);
  Window b = shell.window(options("b"));
  WindowOptions quiet = options("c");
  quiet.focus = false;
  Window c = shell.window(quiet);
  EXPECT_EQ(shell.desk->focused(), "b");
  EXPECT_EQ(a.is_focused(), false);
  EXPECT_EQ(rec.kinds(), (std::vector<EK>{EK::Focused, EK::Focused}));
  EXPECT_TRUE(rec.events[0].focused);
  EXPECT_FALSE(rec.events[1].focused);
  EXPECT_EQ(shell.desk->z_order(), (std::vector<std::string>{"c", "b", "a"}));

  ASSERT_TRUE(a.set_focus());
  EXPECT_EQ(shell.desk->z_order(), (std::vector<std::string>{"a", "c", "b"}));
  ASSERT_TRUE(b.set_always_on_top(true));
  ASSERT_TRUE(c.embed_in_desktop());
  EXPECT_EQ(shell.desk->z_order(), (std::vector<std::string>{"b", "a", "c"}));
  auto cs = shell.desk->window("c");
  EXPECT_TRUE(cs.embedded && cs.always_on_bottom && cs.skip_taskbar);

  // Hiding or minimising the focused window leaves no window focused.
  ASSERT_TRUE(a.hide());
  EXPECT_EQ(shell.desk->focused(), std::nullopt);
  ASSERT_TRUE(b.set_focus());
  ASSERT_TRUE(b.minimize());
  EXPECT_EQ(shell.desk->focused(), std::nullopt);
  ASSERT_TRUE(b.unminimize());
  EXPECT_EQ(shell.desk->focused(), "b");
  shell.desk->user_blur();
  EXPECT_EQ(b.is_focused(), false);
}

TEST(Headless, PageListenersBelongToTheDocument) {
  Shell shell;
  shell.window(options("w"));
  shell.desk->page_listen("w", "e");
  ASSERT_TRUE(shell.app.emit_all("e", 1));
  ASSERT_TRUE(shell.desk->user_navigate("w", "kerno://localhost/next.html"));
  ASSERT_TRUE(shell.app.emit_all("e", 2));
  // Delivered twice, received once: the new document has no listener.
  EXPECT_EQ(shell.desk->delivered_events("w").size(), 2u);
  ASSERT_EQ(shell.desk->page_received("w").size(), 1u);
  EXPECT_EQ(shell.desk->page_received("w")[0].event.payload, 1);
  EXPECT_EQ(shell.desk->window("w").history,
            (std::vector<std::string>{"kerno://localhost/index.html", "kerno://localhost/next.html"}));
}

}  // namespace
}  // namespace kerno::test
