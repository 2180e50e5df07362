// The base window manager and the registry of managers by label, on the
// simulated desktop. Registry operations run in tasks, as the program uses them.
#include <atomic>
#include <functional>

#include "fixture.hpp"
#include "window_manager/base.hpp"

namespace {

using namespace wmtest;

// A manager fixed to the label "wallpaper" that claims any URL containing "/wallpaper". The extra
// `id` lets the registry tests tell which of two instances stored under one label a lookup
// reached.
class CardManager : public wm::BaseWindowManager {
 public:
  CardManager(const kerno::App& app, wm::ManagedWindowConfig config, int id = 0)
      : BaseWindowManager(app, "wallpaper", std::move(config)), id(id) {}
  bool handles_url(const std::string& url) const override { return url.find("/wallpaper") != std::string::npos; }
  // Hands back the object's own pointer inside std::any. The registry test shows that a lookup as
  // one manager type, on a label holding the other type, comes back empty.
  std::any as_any() override { return this; }
  int id;
};

// A second manager type that claims no URL and takes its label from the inherited constructor, so
// the registry can hold a label whose manager is not a CardManager.
class OtherManager : public wm::BaseWindowManager {
 public:
  using BaseWindowManager::BaseWindowManager;
  bool handles_url(const std::string&) const override { return false; }
  std::any as_any() override { return this; }
};

// The card's config: 447 x 294, no decorations, kept off the taskbar. The size and centring checks
// below compare against these numbers.
wm::ManagedWindowConfig card_config() {
  wm::ManagedWindowConfig c;
  c.url = kerno::WindowUrl::app("index.html#/wallpaper");
  c.title = "card";
  c.width = 447;
  c.height = 294;
  c.decorations = false;
  c.skip_taskbar = true;
  return c;
}

// Runs `fn` as a task and waits until it is done.
void in_task(Shell& shell, std::function<void()> fn) {
  // Spawning alone would return before the task ran; settling the simulated desktop makes the
  // task's effects visible to the checks that follow. An ASSERT inside `fn` only returns from the
  // lambda, which is why several tests copy results out and check them after in_task returns.
  shell.app.spawn("test", std::move(fn));
  shell.desk->settle();
}

TEST(BaseWindowManager, CreateBuildsOnceWithTheGivenConfig) {
  Shell shell;
  CardManager manager(shell.app, card_config());
  auto config = card_config();
  config.visible = false;
  config.always_on_top = true;
  config.use_position = true;
  config.initial_position = kerno::LogicalPosition{100, 50};

  // Both results start as failures, so a task that never ran makes the checks fail instead of
  // passing on a default value.
  kerno::Result<kerno::Window> first = kerno::fail("not run");
  kerno::Result<kerno::Window> second = kerno::fail("not run");
  in_task(shell, [&] {
    first = manager.create_window(config);
    // The second call differs only in its point. A rebuild would move the window to (700, 700),
    // and the position check would catch it.
    auto moved = config;
    moved.initial_position = kerno::LogicalPosition{700, 700};
    second = manager.create_window(moved);
  });
  ASSERT_TRUE(first) << first.error();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "Window already exists");
  auto w = shell.win("wallpaper");
  EXPECT_EQ(w.position, (kerno::PhysicalPosition{100, 50}));  // the first build, untouched
  EXPECT_EQ(w.size, (kerno::PhysicalSize{447, 294}));
  EXPECT_FALSE(w.visible);
  EXPECT_TRUE(w.always_on_top);
  EXPECT_TRUE(w.skip_taskbar);
  EXPECT_FALSE(w.decorations);
  EXPECT_EQ(w.options.title, "card");
  EXPECT_TRUE(manager.window_exists());
}

TEST(BaseWindowManager, CreateFailures) {
  struct Case {
    const char* name;
    std::function<void(wm::ManagedWindowConfig&, hl::Desktop&)> arrange;
    const char* error;
    // Whether the window must still exist afterwards. A refused build or an unparsable address
    // leaves none. A refused topmost or embedding step fails after the window is made and leaves
    // it in place.
    bool built;
  };
  const Case cases[] = {
      {"external address that does not parse",
       [](wm::ManagedWindowConfig& c, hl::Desktop&) { c.url = kerno::WindowUrl::external("no scheme"); },
       "relative URL without a base", false},
      {"shell refuses to build",
       [](wm::ManagedWindowConfig&, hl::Desktop& d) { d.fail_next("create_window", "no more windows"); },
       "no more windows", false},
      {"topmost refused: window stays",
       [](wm::ManagedWindowConfig& c, hl::Desktop& d) {
         c.always_on_top = true;
         d.fail_next("set_always_on_top", "not on top");
       },
       "not on top", true},
      {"embedding refused: window stays",
       [](wm::ManagedWindowConfig& c, hl::Desktop& d) {
         c.embed_in_desktop = true;
         d.fail_next("embed_in_desktop", "no desktop");
       },
       "no desktop", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Shell shell;
    auto config = card_config();
    // `arrange` runs before the manager is built, so the manager's own config and the one passed
    // to create_window carry the same change.
    c.arrange(config, *shell.desk);
    CardManager manager(shell.app, config);
    kerno::Result<kerno::Window> got = kerno::fail("not run");
    in_task(shell, [&] { got = manager.create_window(config); });
    ASSERT_FALSE(got);
    // Matched as a substring because the returned error may wrap the expected text, as with the
    // URL parser's message.
    EXPECT_NE(got.error().find(c.error), std::string::npos) << got.error();
    EXPECT_EQ(shell.desk->has_window("wallpaper"), c.built);
  }
}

TEST(BaseWindowManager, PositionOnlyWithUsePositionAndAPoint) {
  Shell shell;
  shell.main();  // keeps the app running while the card is rebuilt
  auto config = card_config();
  config.use_position = true;  // no point
  CardManager a(shell.app, config);
  in_task(shell, [&] { ASSERT_TRUE(a.create_window(config)); });
  auto centred = shell.win("wallpaper").position;
  // Centred on the default 1920 x 1080 desktop: (1920 − 447) / 2 = 736 and (1080 − 294) / 2 = 393,
  // with integer division. use_position without a point does not move the window.
  EXPECT_EQ(centred, (kerno::PhysicalPosition{(1920 - 447) / 2, (1080 - 294) / 2}));
  // The window is destroyed through the app, not the manager, so the next create_window on the
  // same manager has to build it again.
  in_task(shell, [&] { ASSERT_TRUE(shell.app.window("wallpaper")->destroy()); });

  config.use_position = false;
  config.initial_position = kerno::LogicalPosition{10, 10};  // a point without the flag
  in_task(shell, [&] {
    auto again = a.create_window(config);
    ASSERT_TRUE(again) << again.error();
  });
  EXPECT_EQ(shell.win("wallpaper").position, centred);
}

TEST(BaseWindowManager, ShowHideCloseActOnTheWindowByLabel) {
  Shell shell;
  CardManager manager(shell.app, card_config());
  auto config = card_config();
  config.visible = false;
  in_task(shell, [&] { ASSERT_TRUE(manager.create_window(config)); });

  // A manager made after the window acts on it too.
  CardManager later(shell.app, card_config());
  // `later` never created the window, yet its show works and also takes the focus. Managers reach
  // the window through the shared label.
  in_task(shell, [&] { ASSERT_TRUE(later.show_window()); });
  EXPECT_TRUE(shell.win("wallpaper").visible);
  EXPECT_EQ(shell.desk->focused(), "wallpaper");
  in_task(shell, [&] { ASSERT_TRUE(manager.hide_window()); });
  EXPECT_FALSE(shell.win("wallpaper").visible);

  shell.desk->fail_next("show", "show refused");
  kerno::Status shown;
  in_task(shell, [&] { shown = manager.show_window(); });
  ASSERT_FALSE(shown);
  EXPECT_EQ(shown.error(), "show refused");

  in_task(shell, [&] { ASSERT_TRUE(manager.close_window()); });
  EXPECT_FALSE(shell.desk->has_window("wallpaper"));
  EXPECT_FALSE(manager.window_exists());
  // Pointers to the three WindowManager interface members, called on the same manager once its
  // window is gone. Each must report "Window not found" rather than succeed quietly.
  for (auto op : {&wm::WindowManager::show_window, &wm::WindowManager::hide_window, &wm::WindowManager::close_window}) {
    kerno::Status s;
    in_task(shell, [&] { s = (manager.*op)(); });
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), "Window not found");
  }
}

TEST(WindowManagerRegistry, CreateRegisterLookUpRemoveClear) {
  Shell shell;
  auto& field = shell.state->window_managers;
  // Reads a manager's id through with<CardManager>. The outer Result is expected to succeed. Its
  // optional is empty when no registry exists yet, when the label is missing, or when the label
  // holds a different manager type, as the checks below show.
  auto first_id = [&](const std::string& label) {
    auto found = wm::registry::with<CardManager>(shell.app, field, label, [](CardManager& m) { return m.id; });
    EXPECT_TRUE(found) << found.error();
    return found ? *found : std::nullopt;
  };

  in_task(shell, [&] {
    // Nothing before the registry exists.
    auto put =
        wm::registry::put(shell.app, field, "wallpaper", std::make_unique<CardManager>(shell.app, card_config(), 1));
    ASSERT_TRUE(put);
    // A put before create succeeds as a call but reports false. The manager is not stored, so the
    // lookup after it finds nothing.
    EXPECT_FALSE(*put);
    EXPECT_EQ(first_id("wallpaper"), std::nullopt);

    ASSERT_TRUE(wm::registry::create(shell.app, field));
    ASSERT_TRUE(
        *wm::registry::put(shell.app, field, "wallpaper", std::make_unique<CardManager>(shell.app, card_config(), 1)));
    EXPECT_EQ(first_id("wallpaper"), 1);
    ASSERT_TRUE(wm::registry::create(shell.app, field));  // a second create keeps the entries
    EXPECT_EQ(first_id("wallpaper"), 1);
  });

  // Replacing the manager drops the first one without closing its window.
  in_task(shell, [&] {
    auto config = card_config();
    ASSERT_TRUE(wm::registry::with<CardManager>(shell.app, field, "wallpaper",
                                                [&](CardManager& m) { return m.create_window(config).has_value(); }));
    ASSERT_TRUE(
        *wm::registry::put(shell.app, field, "wallpaper", std::make_unique<CardManager>(shell.app, card_config(), 2)));
    EXPECT_EQ(first_id("wallpaper"), 2);
  });
  // The window built by the replaced manager outlives it: dropping a manager does not close its
  // window.
  EXPECT_TRUE(shell.desk->has_window("wallpaper"));

  in_task(shell, [&] {
    // Another type under the label counts as not found.
    ASSERT_TRUE(*wm::registry::put(shell.app, field, "other",
                                   std::make_unique<OtherManager>(shell.app, "other", card_config())));
    EXPECT_EQ(first_id("other"), std::nullopt);
    auto as_other =
        wm::registry::with<OtherManager>(shell.app, field, "other", [](OtherManager& m) { return m.label(); });
    ASSERT_TRUE(as_other);
    EXPECT_EQ(*as_other, std::optional<std::string>("other"));
    EXPECT_EQ(first_id("nothing here"), std::nullopt);

    // remove hands the manager back to the caller, so its id can still be read after the registry
    // lets go of it. Removing an absent label is not an error and yields an empty pointer.
    auto taken = wm::registry::remove(shell.app, field, "wallpaper");
    ASSERT_TRUE(taken && *taken);
    EXPECT_EQ(wm::manager_as<CardManager>(**taken)->id, 2);
    EXPECT_EQ(first_id("wallpaper"), std::nullopt);
    auto again = wm::registry::remove(shell.app, field, "wallpaper");
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, nullptr);

    // clear empties the entries but keeps the registry. Later lookups therefore succeed with an
    // empty optional instead of failing.
    ASSERT_EQ(wm::registry::clear(shell.app, field), true);
    auto after = wm::registry::with<OtherManager>(shell.app, field, "other", [](OtherManager&) { return 1; });
    ASSERT_TRUE(after);
    EXPECT_EQ(*after, std::nullopt);
    auto reg = field.lock();
    ASSERT_TRUE(reg);
    EXPECT_TRUE(reg->get().has_value());  // the registry itself stays
  });
  EXPECT_TRUE(shell.desk->has_window("wallpaper"));  // dropping managers never touches windows

  // A poisoned lock is reported, not ignored.
  field.poison_for_test();
  // With the lock poisoned, create, clear and with all return a failure rather than an empty
  // value. Callers can tell a broken lock from a missing entry.
  in_task(shell, [&] {
    EXPECT_FALSE(wm::registry::create(shell.app, field));
    EXPECT_FALSE(wm::registry::clear(shell.app, field));
    EXPECT_FALSE(wm::registry::with<CardManager>(shell.app, field, "wallpaper", [](CardManager&) { return 1; }));
  });
}

TEST(WindowManagerRegistry, TwoTasksUsingOneManagerRunOneAfterTheOther) {
  Shell shell;
  auto& field = shell.state->window_managers;
  in_task(shell, [&] {
    ASSERT_TRUE(wm::registry::create(shell.app, field));
    ASSERT_TRUE(
        *wm::registry::put(shell.app, field, "wallpaper", std::make_unique<CardManager>(shell.app, card_config())));
    auto config = card_config();
    ASSERT_TRUE(*wm::registry::with<CardManager>(shell.app, field, "wallpaper",
                                                 [&](CardManager& m) { return m.create_window(config).has_value(); }));
  });

  // `inside` counts callbacks running right now, `most` keeps the highest count seen, and `done`
  // counts callbacks that reached the end.
  std::atomic<int> inside{0};
  std::atomic<int> most{0};
  std::atomic<int> done{0};
  auto use = [&] {
    auto r = wm::registry::with<CardManager>(shell.app, field, "wallpaper", [&](CardManager& m) {
      int now = ++inside;
      int seen = most.load();
      // Raises `most` to `now` without a lock. On failure compare_exchange_weak reloads `seen`, so
      // the loop stops once `most` is at least `now`, even if the other task changed it in
      // between.
      while (now > seen && !most.compare_exchange_weak(seen, now)) {
      }
      // Each step waits for the main thread, as a size change does.
      for (int i = 0; i < 20; ++i) {
        (void)m.hide_window();
        (void)m.show_window();
      }
      --inside;
      return true;
    });
    if (r && *r) ++done;
  };
  shell.app.spawn("a", use);
  shell.app.spawn("b", use);
  shell.desk->settle();
  EXPECT_EQ(done.load(), 2);
  // Both callbacks finished, and never more than one was inside at once. This holds even though
  // each waits on the main thread forty times, so the two uses of the manager ran one after the
  // other.
  EXPECT_EQ(most.load(), 1);
}

}  // namespace
