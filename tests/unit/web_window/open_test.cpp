// Opening child web windows on the simulated desktop: size, placement, the
// rebuild of an existing window, the child-of-main link, and the openWebWindow
// address as the main window's router hands it over.
#include <cstdint>
#include <limits>

#include "fixture.hpp"
#include "window_manager/child_windows.hpp"

namespace {

using namespace wwtest;

// Parses with an empty second argument, keeping the parser's console lines out of the output. It
// throws when no options come back, so a row with a query that does not parse fails loudly instead
// of reading an empty optional.
ww::WebWindowOptions options(const std::string& query) {
  support::ConsoleCapture quiet;
  auto o = ww::parse_web_window_options(query, "");
  if (!o) throw std::runtime_error("no options for " + query);
  return *o;
}

// One row of the size table: the monitors to simulate, whether a main window is opened first, the
// query, the expected inner physical size and, when set, the expected outer physical position.
struct SizeCase {
  const char* name;
  std::vector<kerno::Monitor> monitors;
  bool with_main;
  std::string query;
  kerno::PhysicalSize inner;
  std::optional<kerno::PhysicalPosition> position;  // outer, physical
};

TEST(OpenWebWindow, SizeAndPlacement) {
  // The expected x and y for the 1e300 offset row: the result cannot fit in an int32, so both
  // coordinates saturate at the largest one.
  const std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
  // Worked rows: a screen ratio of 2 on 1920 x 1080 is held to 0.95, giving 1824 x 972 at ((1920 −
  // 1824) / 2, (1080 − 972) / 2) = (48, 54). On the 1.5-scaled monitor, main is 1600 x 880 logical
  // at physical (150, 150). The aspect window takes main's height, 880 × 1.5 = 1320, and a width
  // of 1.5 × 1320 = 1980. Its 12 logical offset becomes 18 physical. For "centred on main", 600 =
  // (1600 − 400) / 2 and 155 = (910 − 600) / 2, with 910 being main's decorated outer height.
  const SizeCase cases[] = {
      // 0.8 of 1280 is 1024, raised to the minimum 1300, capped at 95 %: 1216; the
      // minimum the window gets is not above its size.
      {"minimum beaten by the monitor cap",
       {mon("m", 0, 0, 1280, 720, 1.0)},
       true,
       "url=https://a.example/&minWidth=1300",
       {1216, 576},
       kerno::PhysicalPosition{32, 72}},
      {"screen ratio 2 is capped",
       {mon("m", 0, 0, 1920, 1080, 1.0)},
       true,
       "url=https://a.example/&screenRatio=2",
       {1824, 972},
       kerno::PhysicalPosition{48, 54}},
      {"no main: 1440 x 900, centred on the monitor the new window reports",
       {mon("m", 0, 0, 1920, 1080, 1.0)},
       false,
       "url=https://a.example/",
       {1152, 720},
       kerno::PhysicalPosition{(1920 - 1152) / 2, (1080 - 720) / 2}},
      {"no main: height 700 for an aspect window",
       {mon("m", 0, 0, 1920, 1080, 1.0)},
       false,
       "url=https://a.example/&aspectRatio=1.5",
       {1050, 700},
       kerno::PhysicalPosition{(1920 - 1050) / 2, (1080 - 730) / 2}},
      {"aspect window at main's height, main-left 12 scaled by 1.5",
       {mon("m", 0, 0, 2880, 1620, 1.5)},
       true,
       "url=https://a.example/&aspectRatio=1.5",
       {1980, 1320},
       kerno::PhysicalPosition{150 + 18, 150 + 18}},
      {"monitor at negative x",
       {mon("left", -2560, 0, 2560, 1440, 1.0), mon("right", 0, 0, 1920, 1080, 1.0)},
       true,
       "url=https://a.example/",
       {2048, 1152},
       kerno::PhysicalPosition{-2560 + 256, 144}},
      {"centred on main",
       {mon("m", 0, 0, 1920, 1080, 1.0)},
       true,
       "url=https://a.example/&widthPx=400&heightPx=600",
       {400, 600},
       kerno::PhysicalPosition{100 + 600, 100 + 155}},
      {"huge offset saturates",
       {mon("m", 0, 0, 1920, 1080, 1.0)},
       true,
       "url=https://a.example/&widthPx=400&heightPx=600&position=mainLeft&offset=1e300",
       {400, 600},
       kerno::PhysicalPosition{kMax, kMax}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Shell shell(c.monitors);
    if (c.with_main) {
      // On the last monitor listed, at logical (100, 100) of it.
      const auto& m = c.monitors.back();
      const double s = m.scale_factor;
      // Main is 1600 x 880 logical unless the monitor's logical size is smaller on that side,
      // where it falls to 1000 or 500. On the 1280 x 720 monitor both sides are smaller, so main
      // there is 1000 x 500.
      shell.main(1600 > m.size.width / s ? 1000 : 1600, 880 > m.size.height / s ? 500 : 880,
                 kerno::LogicalPosition{m.position.x / s + 100, m.position.y / s + 100});
      // Only the negative-x row has two monitors. Moving main to physical (−2000, 100) puts it on
      // the left monitor, whose 2560 x 1440 area sets the expected 2048 x 1152 at (−2560 + 256,
      // 144).
      if (c.monitors.size() > 1) {
        // main on the left monitor for the negative-origin case
        ASSERT_TRUE(shell.app.window("main")->set_position(kerno::PhysicalPosition{-2000, 100}));
      }
    }
    support::ConsoleCapture quiet;
    auto opened = shell.open(options(c.query));
    // The outer result fails only on an error, whose text is printed; the inner value is present
    // when a window was actually built.
    ASSERT_TRUE(opened.result) << opened.result.error();
    ASSERT_TRUE(*opened.result);
    auto w = shell.win("web-window");
    EXPECT_EQ(w.size, c.inner);
    if (c.position) {
      EXPECT_EQ(w.position, *c.position);
    }
    EXPECT_TRUE(w.visible);
    // The minimum is stored in logical units, so it is scaled to physical before the check. In the
    // first row this keeps a 1300 minimum from exceeding the 1216 window.
    if (w.min_size) {
      auto min = std::get<kerno::LogicalSize>(*w.min_size);
      EXPECT_LE(min.width * w.scale_factor, w.size.width);
      EXPECT_LE(min.height * w.scale_factor, w.size.height);
    }
  }
}

TEST(OpenWebWindow, CentreWhenMainIsMinimised) {
  Shell shell;
  auto main = shell.main(1600, 880, kerno::LogicalPosition{0, 0});
  // With main minimised by the simulated user, the child is not placed on main; the expected spot
  // is the work-area centre: 760 = (1920 − 400) / 2 and 225 = (1080 − 630) / 2.
  shell.desk->user_minimize("main");
  support::ConsoleCapture quiet;
  auto opened = shell.open(options("url=https://a.example/&widthPx=400&heightPx=600"));
  ASSERT_TRUE(opened.result && *opened.result);
  // Decorated: outer 400 x 630, centred in the 1920 x 1080 work area.
  EXPECT_EQ(shell.win("web-window").position, (kerno::PhysicalPosition{760, 225}));
}

// Placed on `main` while main's own new size and place are not applied yet
// (geometry late, as on X right after start-up): by where main is being put,
// not where it still is.
TEST(OpenWebWindow, PlacedByWhereMainIsBeingPut) {
  // Each row: a query and the outer position the child must end up at once geometry is applied.
  struct Case {
    const char* query;
    kerno::PhysicalPosition position;
  };
  // main: 1380 x 1070 centred, then asked for 1600 x 880 at (100, 50); decorated (outer 910 high).
  const Case cases[] = {
      {"url=https://a.example/&aspectRatio=1.5", {112, 62}},
      {"url=https://a.example/&widthPx=400&heightPx=300", {100 + (1600 - 400) / 2, 50 + (910 - 300) / 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    Shell shell;
    // Main starts at 1380 x 1070 without a position; the requests below then move it.
    auto main = shell.main(1380, 1070);
    // With late geometry, the size and position requests are accepted but not applied until
    // configure() runs, so main still reports its old place when the child opens.
    shell.desk->set_late_geometry(true);
    ASSERT_TRUE(main.set_size(kerno::LogicalSize{1600, 880}));
    ASSERT_TRUE(main.set_position(kerno::PhysicalPosition{100, 50}));
    support::ConsoleCapture quiet;
    auto opened = shell.open(options(c.query));
    ASSERT_TRUE(opened.result && *opened.result);
    // Applying the pending geometry only now shows whether the child was placed by main's
    // requested frame: 112 and 62 are 100 + 12 and 50 + 12, the default left-of-main offset at
    // scale 1.
    shell.desk->configure();
    EXPECT_EQ(shell.win("main").position, (kerno::PhysicalPosition{100, 50}));
    EXPECT_EQ(shell.win("web-window").position, c.position);
  }
}

TEST(OpenWebWindow, BuildsHiddenWithItsOptionsThenShows) {
  Shell shell;
  shell.main();
  // The address is percent-encoded inside the query and must come out decoded, as checked below.
  auto o = options("url=https%3A%2F%2Fa.example%2Fp%3Fq%3D1&aspectRatio=2&title=T&navBar=true&subpageOverlay=true");
  // Set after parsing, so the check below shows the user agent is carried through open unchanged.
  o.user_agent = "qelt-app";
  support::ConsoleCapture capture;
  auto opened = shell.open(o);
  ASSERT_TRUE(opened.result && *opened.result);
  auto w = shell.win("web-window");
  EXPECT_EQ(w.options.url.value, "https://a.example/p?q=1");
  EXPECT_EQ(w.options.title, "T");
  // The window is built hidden and shown only once placed: the options say invisible while the
  // window itself is visible.
  EXPECT_FALSE(w.options.visible);  // shown only after placing
  EXPECT_TRUE(w.visible);
  EXPECT_EQ(shell.desk->focused(), "web-window");
  EXPECT_FALSE(w.options.maximizable);
  EXPECT_EQ(w.options.user_agent, "qelt-app");
  // An aspect ratio of 2 gives a width of 2 × 880 = 1760 at the 880 height checked below.
  EXPECT_EQ(w.aspect_ratio, 2.0);
  // One initialization script: the bar, then the overlay, joined by a line feed.
  ASSERT_EQ(w.options.initialization_scripts.size(), 1u);
  EXPECT_EQ(w.options.initialization_scripts[0],
            ww::standard_nav_bar_script("", "https://a.example/p?q=1") + "\n" + ww::subpage_overlay_script());
  EXPECT_TRUE(contains(capture.out_lines(), "设置窗口等比缩放 Hook 成功: 2.0000"));
  EXPECT_TRUE(contains(capture.out_lines(), "[web-window] 窗口创建成功: 1760x880, url=https://a.example/p?q=1"));
  EXPECT_EQ(w.size, (kerno::PhysicalSize{1760, 880}));

  // A refused aspect ratio leaves the window working, with its line.
  shell.desk->fail_next("set_aspect_ratio", "no hints");
  capture.clear();
  auto again = shell.open(o);
  ASSERT_TRUE(again.result && *again.result);
  EXPECT_TRUE(contains(capture.err_lines(), "SetWindowLongPtrW failed"));
}

TEST(OpenWebWindow, RefusedAddressesOpenNothing) {
  Shell shell;
  shell.main();
  for (const char* url :
       {"javascript:alert(1)", "file:///etc/passwd", "kerno://localhost/", "myapp://main", "relative"}) {
    SCOPED_TRACE(url);
    // Options are built directly rather than parsed from a query, so the address check made at
    // open time is the one under test.
    auto opened = shell.open(ww::new_web_window_options("web-window", url));
    ASSERT_FALSE(opened.result);
    // rfind with position 0 is a starts-with test on the error text.
    EXPECT_EQ(opened.result.error().rfind("无效的 URL: ", 0), 0u) << opened.result.error();
    // A refused address must leave no window behind under the label.
    EXPECT_FALSE(shell.desk->has_window("web-window"));
  }
}

// Every document of the window is a web page: a later navigation to the
// shell's own pages or another local scheme is dropped at its answer and the
// page stays; web addresses load, with the overlay window's rules too.
TEST(OpenWebWindow, LaterDocumentsAreWebPagesOnly) {
  Shell shell;
  shell.main();
  for (const char* query :
       {"url=https%3A%2F%2Fa.example%2Fhome", "url=https%3A%2F%2Fa.example%2Fhome&subpageOverlay=true"}) {
    SCOPED_TRACE(query);
    auto opened = shell.open(options(query));
    ASSERT_TRUE(opened.result) << opened.result.error();
    ASSERT_EQ(shell.desk->window("web-window").url, "https://a.example/home");
    support::ConsoleCapture console;
    // The shell's own pages, file, data and about addresses must each be refused at navigation,
    // with the page staying on its first address.
    for (const char* address : {"kerno://localhost/wallpaper", "kerno://localhost/index.html", "file:///etc/passwd",
                                "data:text/html,hi", "about:blank"}) {
      EXPECT_FALSE(shell.desk->user_navigate("web-window", address)) << address;
      EXPECT_EQ(shell.desk->window("web-window").url, "https://a.example/home") << address;
    }
    // One stderr line per refused address, five in all.
    EXPECT_EQ(console.err_lines().size(), 5u);
    EXPECT_TRUE(shell.desk->user_navigate("web-window", "https://a.example/next"));
    // Destroying and settling frees the label, so the next query opens a fresh window rather than
    // meeting an existing one.
    ASSERT_TRUE(shell.app.window("web-window")->destroy());
    shell.desk->settle();
  }
}

TEST(OpenWebWindow, ExistingWindowIsRebuiltOrBroughtForward) {
  // Each row: arrange runs after the first open to set up the existing window; rebuilt says
  // whether a new window results; error is the expected prefix when open fails; took is the
  // simulated time open spends.
  struct Case {
    const char* name;
    std::function<void(Shell&)> arrange;
    std::string query;
    bool rebuilt;
    const char* error;  // prefix
    kerno::Millis took;
  };
  // The taken times follow 50 ms polls: one poll plus 100 ms is 150 ms, and ten polls plus 100 ms
  // is 600 ms. The refused close fails at once and the singleton row waits for nothing.
  const Case cases[] = {
      {"closes, one poll, then 100 ms", [](Shell&) {}, "url=https://a.example/", true, nullptr, 150ms},
      {"refused close: rebuilt at once, still taken", [](Shell& s) { s.desk->fail_next("request_close", "refused"); },
       "url=https://a.example/", false, "创建窗口失败 [web-window]: ", 0ms},
      {"never closing: ten polls and 100 ms",
       [](Shell& s) {
         // Blocking every close request means the old window never goes away, so the rebuild runs
         // out of polls and fails.
         s.app.window("web-window")->on_window_event([](kerno::Window&, const kerno::WindowEvent& e) {
           if (e.kind == kerno::WindowEvent::Kind::CloseRequested) e.prevent_close();
         });
       },
       "url=https://a.example/", false, "创建窗口失败 [web-window]: ", 600ms},
      {"singleton: only brought forward", [](Shell& s) { s.desk->user_minimize("web-window"); },
       "url=https://b.example/&singleton=true", false, nullptr, 0ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Shell shell;
    shell.main();
    support::ConsoleCapture capture;
    // The first window loads /first, which the later checks use to tell a rebuilt window from a
    // kept one.
    ASSERT_TRUE(shell.open(options("url=https://a.example/first")).result);
    c.arrange(shell);
    // Clearing here leaves only the second open's lines for the checks below.
    capture.clear();
    auto opened = shell.open(options(c.query));
    EXPECT_EQ(opened.took, c.took);
    if (c.error) {
      ASSERT_FALSE(opened.result);
      EXPECT_EQ(opened.result.error().rfind(c.error, 0), 0u) << opened.result.error();
      // A failed rebuild leaves the old window on its first address.
      EXPECT_EQ(shell.win("web-window").url, "https://a.example/first");
      continue;
    }
    ASSERT_TRUE(opened.result) << opened.result.error();
    // The inner optional holds a value only when a new window was built; bringing one forward
    // leaves it empty.
    EXPECT_EQ(opened.result->has_value(), c.rebuilt);
    auto w = shell.win("web-window");
    EXPECT_TRUE(w.visible);
    EXPECT_FALSE(w.minimized);
    EXPECT_EQ(shell.desk->focused(), "web-window");
    if (c.rebuilt) {
      EXPECT_EQ(w.url, "https://a.example/");
      EXPECT_TRUE(contains(capture.out_lines(), "[web-window] 关闭已存在的窗口后重建"));
    } else {
      EXPECT_EQ(w.url, "https://a.example/first");
      EXPECT_TRUE(contains(capture.out_lines(), "[web-window] 窗口已存在，仅聚焦"));
    }
  }
}

TEST(OpenWebWindow, ChildOfMainHidesWithItAndKeepsItsLabel) {
  Shell shell;
  shell.main();
  support::ConsoleCapture capture;
  ASSERT_TRUE(shell.open(options("url=https://a.example/&name=linked-child&childOfMain=true")).result);
  ASSERT_TRUE(shell.open(options("url=https://a.example/&name=free-child")).result);
  // Only the window opened with childOfMain should hide; the other stays visible.
  marovia::window_manager::hide_child_windows(shell.app);
  EXPECT_FALSE(shell.win("linked-child").visible);
  EXPECT_TRUE(shell.win("free-child").visible);
  EXPECT_TRUE(contains(capture.out_lines(), "[web_window] 已联动隐藏子窗口: linked-child"));

  // The user closes the linked child, but its label stays recorded as a child of main.
  ASSERT_TRUE(shell.desk->user_close("linked-child"));
  EXPECT_TRUE(marovia::window_manager::child_window_labels(shell.app).contains("linked-child"));
  // A later window with the label hides with main though it did not ask to.
  ASSERT_TRUE(shell.open(options("url=https://a.example/&name=linked-child")).result);
  marovia::window_manager::hide_child_windows(shell.app);
  EXPECT_FALSE(shell.win("linked-child").visible);
}

TEST(InterceptOpenWebWindow, TakesTheAddressAndOpensInATask) {
  Shell shell;
  shell.main();
  support::ConsoleCapture capture;
  // Neither a near-miss path nor a web address that merely contains the word is taken by the
  // interceptor.
  EXPECT_FALSE(ww::intercept_open_web_window("myapp://openWebWindo", shell.app));
  EXPECT_FALSE(ww::intercept_open_web_window("https://myapp.openWebWindow?url=x", shell.app));

  struct Case {
    std::string address;
    const char* err;  // the task's line, or none when a window opens
  };
  const Case cases[] = {
      {"myapp://openWebWindow", "[web_window] 缺少 query 参数"},
      {"myapp://openWebWindow?title=x", "[web_window] url 参数缺失或解码失败"},
      {"myapp://openWebWindow?url=javascript%3Aalert(1)",
       "[web_window] 打开窗口失败: 无效的 URL: javascript 地址不在子窗口打开"},
      {"myapp://openWebWindow?url=https%3A%2F%2Fa.example%2F&name=main", "[web_window] 窗口名不可用: main"},
      {"myapp://openWebWindow?url=https%3A%2F%2Fa.example%2F&name=..%2F..%2F.config%2Fautostart%2Fx&remember=1",
       "[web_window] 窗口名不可用: ../../.config/autostart/x"},
      {"myapp://openWebWindow?url=https%3A%2F%2Fa.example%2F%3Fa%3D1", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    capture.clear();
    // Every row is taken even when it fails; the failure is reported later by the task on stderr.
    ASSERT_TRUE(ww::intercept_open_web_window(c.address, shell.app));
    EXPECT_TRUE(contains(capture.out_lines(), "[web_window] 拦截到 openWebWindow 请求: " + c.address));
    shell.desk->settle();
    // Twenty 50 ms steps give the task a full simulated second to finish.
    for (int i = 0; i < 20; ++i) shell.desk->advance(50ms);
    if (c.err) {
      // Exactly one stderr line per failing row, with no extra output.
      EXPECT_EQ(capture.err_lines(), std::vector<std::string>{c.err});
    } else {
      EXPECT_TRUE(capture.err_lines().empty());
      EXPECT_EQ(shell.win("web-window").url, "https://a.example/?a=1");
    }
  }
  // `main` was never asked to close, and no page chose a file.
  EXPECT_EQ(shell.desk->labels(), (std::vector<std::string>{"main", "web-window"}));
  // The row with a path-like name and remember=1 must not have written any file.
  EXPECT_TRUE(shell.data.files().empty());
}

}  // namespace
