// The card commands as pages call them: taking cards away by event, closing
// and resizing card windows, and the scripts handed to the main page.
#include "fixture.hpp"
#include "user_notification/card_commands.hpp"

namespace notify_test {
namespace {

// The last script run in a page that was not a command's answer.
std::string last_script(Shell& s, const std::string& label) {
  auto scripts = s.desk->scripts(label);
  for (auto it = scripts.rbegin(); it != scripts.rend(); ++it)
    if (it->rfind("window[\"_", 0) != 0) return *it;
  return {};
}

// The events each page heard (its listeners for all windows).
std::vector<std::string> heard(Shell& s, const std::string& label) {
  std::vector<std::string> out;
  for (const auto& d : s.desk->page_received(label))
    out.push_back(d.event.name + " " + d.event.payload.dump() + " from " + d.event.source.value_or("-"));
  return out;
}

// Showing L builds only the local card window, so the notification card window does not exist yet
// when the first two commands run.
TEST(CardEvents, HideAndClearReachBothPagesOnceTheCardWindowExists) {
  Shell s;
  ASSERT_TRUE(s.show(card("L", {{"is_local", true}})).ok);
  s.after(60ms);
  ASSERT_TRUE(s.visible(kLocal));
  // Only the local page listens here, so an empty result from heard(kLocal) means no event was
  // sent to any window.
  for (const char* event : {"notify:hide", "notify:clear"}) s.desk->page_listen(kLocal, event);
  // No notification window yet: answered null, nothing sent, the local card stays.
  for (const char* cmd : {"cmd_hide_notification", "cmd_clear_notifications"}) {
    auto a = s.call("main", cmd);
    EXPECT_TRUE(a.ok) << cmd;
    EXPECT_EQ(a.value, json(nullptr)) << cmd;
  }
  EXPECT_TRUE(heard(s, kLocal).empty());

  // The local card is closed and the 100 ms next-card step is allowed to run before N is shown, so
  // N builds the notification card window.
  ASSERT_TRUE(s.close(kLocal).ok);
  s.after(100ms);
  ASSERT_TRUE(s.show(card("N")).ok);
  s.after(60ms);
  // Once closed, the notification card window still exists but is hidden, and from here on both
  // commands deliver their events.
  ASSERT_TRUE(s.close(kCard).ok);  // built, now hidden
  s.after(100ms);
  // The local page is still the same document and keeps its listeners.
  for (const char* event : {"notify:hide", "notify:clear"}) s.desk->page_listen(kCard, event);
  // The id is forwarded exactly as given, without being matched to any queued or shown card, and a
  // null id is forwarded as null.
  EXPECT_TRUE(s.call("main", "cmd_hide_notification", {{"id", "another card's id"}}).ok);
  EXPECT_TRUE(s.call("main", "cmd_hide_notification", {{"id", nullptr}}).ok);
  EXPECT_TRUE(s.call("main", "cmd_clear_notifications").ok);
  const std::vector<std::string> want = {"notify:hide \"another card's id\" from notification-window",
                                         "notify:hide null from notification-window",
                                         "notify:clear null from notification-window"};
  // Both pages hear all three events in the order sent, each recorded with the source
  // notification-window.
  EXPECT_EQ(heard(s, kCard), want);
  EXPECT_EQ(heard(s, kLocal), want);

  // The next event delivery fails, and the command answers with the desk's error text unchanged.
  s.desk->fail_next("deliver_event", "page gone");
  auto failed = s.call("main", "cmd_clear_notifications");
  EXPECT_FALSE(failed.ok);
  EXPECT_EQ(failed.value, "page gone");

  // The id must be a string or null. An integer is rejected while the arguments are read, before
  // anything is delivered.
  auto typed = s.call("main", "cmd_hide_notification", {{"id", 5}});
  EXPECT_FALSE(typed.ok);
  EXPECT_EQ(typed.value,
            "invalid args `id` for command `cmd_hide_notification`: invalid type: integer `5`, expected a string");
}

TEST(CardClose, HidesClearsTheFlagAndShowsTheNextLater) {
  Shell s;
  ASSERT_TRUE(s.show(card("A")).ok);
  ASSERT_TRUE(s.show(card("B")).ok);
  s.after(60ms);
  ASSERT_TRUE(s.visible(kCard));

  // A card page whose window cannot be hidden keeps the flag; no next card.
  s.desk->fail_next("hide", "busy");
  auto failed = s.close(kCard);
  EXPECT_FALSE(failed.ok);
  EXPECT_EQ(failed.value, "隐藏窗口失败: busy");
  EXPECT_TRUE(s.showing());
  s.after(500ms);
  EXPECT_EQ(s.history(kCard).size(), 1u);
  EXPECT_EQ(s.queued(), 1u);

  // Only the two card windows may close or resize themselves this way.
  const auto main_size = s.win("main").size;
  for (const auto& [cmd, args] : std::vector<std::pair<std::string, json>>{
           {"close_notification_window", json::object()}, {"resize_local_notification", {{"height", 10}}}}) {
    // Both commands are refused when the calling page is main, and the refusal names that window's
    // label.
    auto refused = s.call("main", cmd, args);
    EXPECT_FALSE(refused.ok) << cmd;
    EXPECT_EQ(refused.value, cmd + ": window `main` is not a notification card");
  }
  EXPECT_TRUE(s.visible("main"));
  EXPECT_EQ(s.win("main").size, main_size);
  EXPECT_TRUE(s.showing());

  // The console is captured to check that a successful close prints exactly one line.
  support::ConsoleCapture console;
  // The close is called with no arguments at all, and it is still accepted.
  auto closed = s.call(kCard, "close_notification_window");  // `deactivate` may be absent
  EXPECT_TRUE(closed.ok);
  EXPECT_EQ(closed.value, json(nullptr));
  EXPECT_FALSE(s.visible(kCard));
  EXPECT_FALSE(s.showing());
  EXPECT_EQ(console.out_lines(), std::vector<std::string>{"通知窗口已隐藏，准备显示下一个通知"});
  // The next-card step runs 100 ms after the close and loads B's address into the same card
  // window.
  s.after(100ms);
  EXPECT_EQ(s.history(kCard).back(), at("notification?title=B&body=b"));
}

TEST(CardResize, SizeIsHeldAndTheCardIsPlacedAgain) {
  // A single monitor at scale 1 makes logical and physical pixels equal, so the expected positions
  // below can be written in plain pixels.
  Shell s({hl::monitor("m", {0, 0}, {1920, 1080}, 1.0)});
  // btn is present, even though empty, and the local card then starts 200 high, against 155 in the
  // tests where btn is left out.
  ASSERT_TRUE(s.show(card("L", {{"is_local", true}, {"btn", ""}})).ok);
  EXPECT_EQ(s.win(kLocal).logical_size(), (kerno::LogicalSize{360, 200}));
  // Each pair is a requested height and the logical height that results. Whole numbers pass
  // through unchanged, anything below 1 (0.25, 0 and -50) becomes 1, and 1e12 is held at 32767.
  const std::pair<json, double> cases[] = {{120, 120}, {333, 333}, {0.25, 1}, {0, 1}, {-50, 1}, {1e12, 32767}};
  for (const auto& [height, want] : cases) {
    auto a = s.call(kLocal, "resize_local_notification", {{"height", height}});
    EXPECT_TRUE(a.ok) << height;
    const auto w = s.win(kLocal);
    EXPECT_EQ(w.logical_size(), (kerno::LogicalSize{360, want})) << height;
    // The card is placed again after each resize. x = 1920 - 360 - 12 = 1548 and y = 1080 - 60 -
    // height, so a height of 120 gives y = 900 and the bottom edge stays 60 pixels above the
    // screen bottom.
    EXPECT_EQ(w.position, (kerno::PhysicalPosition{1548, 1080 - 60 - static_cast<int>(want)})) << height;
  }
  // Failures of the size change are not answered.
  s.desk->fail_next("set_size", "no");
  EXPECT_TRUE(s.call(kLocal, "resize_local_notification", {{"height", 150}}).ok);
}

// ---- scripts in the main page -------------------------------------------

// What the main page's function received when the script ran in node.
std::optional<std::string> received_in_node(const std::string& script) {
  const std::string program =
      "const seen = [];\n"
      "globalThis.window = {navigateToTab: (...a) => seen.push(a), disableNotification: (...a) => seen.push(a),"
      " locationClick: (...a) => seen.push(a), openSystemSettingNew: (...a) => seen.push(a)};\n"
      "(0, eval)(" +
      support::js_literal(script) +
      ");\n"
      "process.stdout.write(JSON.stringify(seen));\n";
  // An empty result is treated by the callers as node being unavailable, and the test is skipped.
  return run_node(program);
}

TEST(MainPageScripts, NavigateToTabCarriesTheLastNotificationCard) {
  Shell s;
  // No card has been shown yet, so the page function is called with no argument.
  EXPECT_TRUE(s.call("main", "navigate_to_tab_on_main").ok);
  EXPECT_EQ(last_script(s, "main"), "window.navigateToTab && window.navigateToTab()");

  ASSERT_TRUE(s.show(card("N", {{"type", "a'b\\c"}, {"contentId", "42"}})).ok);
  s.after(60ms);
  ASSERT_TRUE(s.close(kCard).ok);
  s.after(100ms);
  // L is a local card shown after N closed. The script below still carries N's type and contentId,
  // so a local card does not replace the kept one.
  ASSERT_TRUE(s.show(card("L", {{"is_local", true}, {"type", "local"}})).ok);  // local cards are not kept
  ASSERT_TRUE(s.call("main", "navigate_to_tab_on_main").ok);
  EXPECT_EQ(last_script(s, "main"), "window.navigateToTab && window.navigateToTab({type:'a\\'b\\\\c',contentId:'42'})");

  struct Case {
    std::optional<std::string> type, content_id;
    json want;  // the object the page function receives
  };
  // Line breaks, U+2028/U+2029, </script> and backslashes must reach the page function unchanged,
  // and an absent field arrives as an empty string.
  const std::vector<Case> cases = {
      {"a'b\\c", "42", {{"type", "a'b\\c"}, {"contentId", "42"}}},
      {"a\nb\rc", std::nullopt, {{"type", "a\nb\rc"}, {"contentId", ""}}},
      {"x\u2028y\u2029z", "</script>", {{"type", "x\u2028y\u2029z"}, {"contentId", "</script>"}}},
      {std::nullopt, "\\'", {{"type", ""}, {"contentId", "\\'"}}},
  };
  for (const auto& c : cases) {
    un::NotificationPayload p;
    p.type = c.type;
    p.content_id = c.content_id;
    auto got = received_in_node(un::navigate_to_tab_script(p));
    // GTEST_SKIP ends the whole test at the first case where node is missing.
    if (!got) GTEST_SKIP() << "node is not available";
    // seen records one call with one argument, so the expected text is [[want]].
    EXPECT_EQ(*got, json::array({json::array({c.want})}).dump()) << c.want.dump();
  }
}

TEST(MainPageScripts, DisableThisTypeWritesTheTypeAsAJsonLiteral) {
  Shell s;
  // Each type is written into the script as a JSON literal, and node must give back the identical
  // string.
  for (const std::string type : {"plain", "q\"uote\\back", "a\nb\u2028c", "</script>"}) {
    auto a = s.call("main", "disable_this_type", {{"type", type}});
    ASSERT_TRUE(a.ok) << type;
    const std::string script = last_script(s, "main");
    // rfind with position 0 acts as a prefix check on the script.
    EXPECT_EQ(script.rfind("window.disableNotification && window.disableNotification(", 0), 0u) << script;
    auto got = received_in_node(script);
    if (!got) GTEST_SKIP() << "node is not available";
    EXPECT_EQ(*got, json::array({json::array({type})}).dump()) << type;
  }
}

TEST(MainPageScripts, RestoringMainAndFailures) {
  struct Case {
    const char* cmd;
    std::string script;
    bool restores;
  };
  // The first three commands restore main (unminimize, show, focus) before running their script,
  // while disable_this_type runs it on main as it is.
  const std::vector<Case> cases = {
      // The card shown (below) is kept; its absent type and id go as empty texts.
      {"navigate_to_tab_on_main", "window.navigateToTab && window.navigateToTab({type:'',contentId:''})", true},
      {"location_click_on_main", "window.locationClick && window.locationClick()", true},
      {"open_system_settings_on_main", "window.openSystemSettingNew && window.openSystemSettingNew()", true},
      {"disable_this_type", "window.disableNotification && window.disableNotification(\"k\")", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cmd);
    std::vector<std::string> seen;  // the state of `main` when its page function runs
    Shell s;
    const json args = std::string(c.cmd) == "disable_this_type" ? json{{"type", "k"}} : json::object();
    ASSERT_TRUE(s.show(card("N")).ok);  // a card page to call from
    // Main is minimized and the focus is moved to the card so that the restore can be seen in the
    // recorded state.
    s.desk->user_minimize("main");
    s.desk->user_focus(kCard);
    // This evaluator records main's state only when the expected script arrives and answers null
    // to every script.
    s.desk->set_script_evaluator("main", [&](const std::string& script) -> kerno::Result<json> {
      if (script == c.script) {
        const auto w = s.desk->window("main");
        seen.push_back(fmt::format("minimized={} visible={} focused={}", w.minimized, w.visible, w.focused));
      }
      return json(nullptr);
    });
    auto a = s.call(kCard, c.cmd, args);
    EXPECT_TRUE(a.ok) << a.value;
    EXPECT_EQ(a.value, json(nullptr));
    EXPECT_EQ(seen, std::vector<std::string>{c.restores ? "minimized=false visible=true focused=true"
                                                        : "minimized=true visible=true focused=false"});

    // A restore step that fails is printed and the script still runs.
    if (c.restores) {
      support::ConsoleCapture console;
      s.desk->fail_next("unminimize", "u");
      s.desk->fail_next("show", "s");
      s.desk->fail_next("set_focus", "f");
      EXPECT_TRUE(s.call(kCard, c.cmd, args).ok);
      EXPECT_EQ(console.err_lines(),
                (std::vector<std::string>{"恢复主窗口失败: u", "显示主窗口失败: s", "聚焦主窗口失败: f"}));
      EXPECT_EQ(seen.size(), 2u);
    }

    // A failed script evaluation makes the command fail with a prefixed copy of the desk's error.
    s.desk->fail_next("eval", "page busy");
    auto failed = s.call(kCard, c.cmd, args);
    EXPECT_FALSE(failed.ok);
    EXPECT_EQ(failed.value, "调用主窗口 JS 方法失败: page busy");

    // The shell is settled so the destruction is processed, after which each command answers that
    // main was not found.
    ASSERT_TRUE(s.app.window("main")->destroy());
    s.desk->settle();
    auto missing = s.call(kCard, c.cmd, args);
    EXPECT_FALSE(missing.ok);
    EXPECT_EQ(missing.value, "未找到主窗口");
  }
}

}  // namespace
}  // namespace notify_test
