// The shell end to end on the simulated desktop.
#include <atomic>

#include "fixture.hpp"

namespace kerno::test {
namespace {

TEST(Scenario, WindowAcrossMonitorsHooksEventsAndVirtualTime) {
  std::vector<std::string> navigations;
  Shell shell;
  auto& desk = *shell.desk;

  // Created hidden on the primary (scale 1), centred in its work area.
  WindowOptions o = options("main", false);
  o.decorations = false;
  o.inner_size = LogicalSize{800, 600};
  o.on_navigation = [&](const NavigationRequest& r) {
    navigations.push_back(r.target);
    return r.target.find("blocked") == std::string::npos;
  };
  o.on_window_event = [](Window&, const WindowEvent& e) {
    if (e.kind == WindowEvent::Kind::CloseRequested) e.prevent_close();
  };
  Window main = shell.window(o);
  EXPECT_EQ(main.is_visible(), false);
  EXPECT_EQ(main.outer_position(), (PhysicalPosition{560, 220}));
  EXPECT_EQ(main.url(), "kerno://localhost/index.html");

  ASSERT_TRUE(main.show());
  EXPECT_EQ(main.is_visible(), true);
  EXPECT_EQ(main.is_focused(), true);

  // Onto the right monitor: the scale doubles and the logical size stays.
  ASSERT_TRUE(main.set_position(PhysicalPosition{2000, 100}));
  EXPECT_EQ(main.scale_factor(), 2.0);
  EXPECT_EQ(main.current_monitor().value()->name, "right");
  EXPECT_EQ(main.inner_size(), (PhysicalSize{1600, 1200}));

  ASSERT_TRUE(main.set_size(LogicalSize{640, 480}));
  EXPECT_EQ(main.inner_size(), (PhysicalSize{1280, 960}));
  ASSERT_TRUE(main.set_size(PhysicalSize{1001, 701}));
  EXPECT_EQ(main.inner_size(), (PhysicalSize{1001, 701}));
  EXPECT_DOUBLE_EQ(desk.window("main").logical_size().width, 500.5);

  // The close request is prevented by the hook.
  ASSERT_TRUE(main.close());
  EXPECT_TRUE(main.exists());
  EXPECT_FALSE(desk.user_close("main"));
  EXPECT_TRUE(desk.has_window("main"));

  // The navigation hook blocks one address and lets another go on.
  EXPECT_FALSE(desk.user_navigate("main", "https://example.com/blocked"));
  EXPECT_EQ(main.url(), "kerno://localhost/index.html");
  EXPECT_TRUE(desk.user_navigate("main", "https://example.com/fine"));
  EXPECT_EQ(main.url(), "https://example.com/fine");
  EXPECT_EQ(navigations, (std::vector<std::string>{"kerno://localhost/index.html", "https://example.com/blocked",
                                                   "https://example.com/fine"}));

  // An event from one window reaches only the listeners that should get it.
  Window a = shell.window(options("a"));
  Window b = shell.window(options("b"));
  auto any_in_a = desk.page_listen("a", "ping");
  auto from_b_in_a = desk.page_listen("a", "ping", "b");
  auto from_a_in_b = desk.page_listen("b", "ping", "a");
  auto other_in_b = desk.page_listen("b", "pong");
  (void)other_in_b;
  ASSERT_TRUE(a.emit("ping", json{{"n", 1}}));
  auto got_a = desk.page_received("a");
  ASSERT_EQ(got_a.size(), 1u);
  EXPECT_EQ(got_a[0].listener, any_in_a);
  EXPECT_EQ(got_a[0].event.source, "a");
  auto got_b = desk.page_received("b");
  ASSERT_EQ(got_b.size(), 1u);
  EXPECT_EQ(got_b[0].listener, from_a_in_b);
  EXPECT_EQ(got_b[0].event.payload, (json{{"n", 1}}));
  (void)from_b_in_a;
  // Sent to all, with no source: every source-filtered listener gets it too.
  ASSERT_TRUE(shell.app.emit_all("ping", nullptr));
  EXPECT_EQ(desk.page_received("a").size(), 3u);
  EXPECT_EQ(desk.page_received("b").size(), 2u);

  // A task spawned with a 200 ms delay runs only once virtual time passes it.
  std::atomic<bool> ran{false};
  shell.rt->spawn_after(200ms, "delayed", [&] { ran = true; });
  desk.settle();
  shell.rt->advance(199ms);
  EXPECT_FALSE(ran);
  shell.rt->advance(1ms);
  EXPECT_TRUE(ran);
}

}  // namespace
}  // namespace kerno::test
