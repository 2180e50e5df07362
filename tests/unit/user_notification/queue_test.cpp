// The card record, the page query and URL reading, the queue with its two
// card windows over virtual time, and the placement of a card.
#include <atomic>
#include <climits>
#include <thread>

#include "fixture.hpp"

namespace notify_test {
namespace {

// The prefix shared by every error from reading the payload argument.
const std::string kPayloadError = "invalid args `payload` for command `cmd_show_custom_notification`: ";

// ---- the record ------------------------------------------------------------

TEST(NotificationPayload, ReadThroughTheCommand) {
  Shell s;
  // Keep every card in the queue, so what was read can be looked at.
  *s.cards().showing.lock_anyway() = true;
  struct Case {
    const char* what;
    json payload;
    std::string error;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"missing title", {{"body", "b"}}, kPayloadError + "missing field `title`"},
      {"missing body", {{"title", "t"}}, kPayloadError + "missing field `body`"},
      {"negative duration", card("t", {{"duration", -1}}), kPayloadError + "invalid value: integer `-1`, expected u64"},
      {"fractional duration", card("t", {{"duration", 1.5}}),
       kPayloadError + "invalid type: floating point `1.5`, expected u64"},
      {"duration as text", card("t", {{"duration", "5"}}), kPayloadError + "invalid type: string \"5\", expected u64"},
      {"is_local null", card("t", {{"is_local", nullptr}}), kPayloadError + "invalid type: null, expected a boolean"},
      {"title a number", {{"title", 1}, {"body", "b"}}, kPayloadError + "invalid type: integer `1`, expected a string"},
      {"not a record", json("x"), kPayloadError + "invalid type: string \"x\", expected struct NotificationPayload"},
      {"nulls and unknown keys", card("t", {{"icon", nullptr}, {"duration", nullptr}, {"colour", "red"}, {"Title", 3}}),
       ""},
      {"every field",
       card("t", {{"id", "i"},
                  {"type", "k"},
                  {"icon", "u"},
                  {"duration", 18446744073709551615ull},
                  {"click_url", "c"},
                  {"contentId", "9"},
                  {"is_local", true},
                  {"btn", ""}}),
       ""},
      {"array of ten", json::array({"i", "t", "b", "k", nullptr, 7, nullptr, "9", false, nullptr}), ""},
      {"array of nine", json::array({"i", "t", "b", "k", nullptr, 7, nullptr, "9", false}),
       kPayloadError + "invalid length 9, expected struct NotificationPayload with 10 elements"},
  };
  for (const auto& c : cases) {
    const std::size_t before = s.queued();
    auto a = s.show(c.payload);
    if (c.error.empty()) {
      EXPECT_TRUE(a.ok) << c.what << ": " << a.value;
      EXPECT_EQ(a.value, json(nullptr)) << c.what;
      EXPECT_EQ(s.queued(), before + 1) << c.what;
    } else {
      EXPECT_FALSE(a.ok) << c.what;
      EXPECT_EQ(a.value, c.error) << c.what;
      EXPECT_EQ(s.queued(), before) << c.what;
    }
  }
  // The queue holds the three accepted cases in the order they were sent.
  auto queue = *s.cards().queue.lock_anyway();
  ASSERT_EQ(queue.size(), 3u);
  un::NotificationPayload plain;
  plain.title = "t";
  plain.body = "b";
  EXPECT_EQ(queue[0], plain);
  un::NotificationPayload full{"i", "t", "b", "k", "u", 18446744073709551615ull, "c", "9", true, ""};
  EXPECT_EQ(queue[1], full);
  un::NotificationPayload array{"i", "t", "b", "k", std::nullopt, 7, std::nullopt, "9", false, std::nullopt};
  EXPECT_EQ(queue[2], array);
}

TEST(NotificationPayload, RepeatedKeyIsAnsweredAndQueuesNothing) {
  Shell s;
  // A raw post must carry the page's invoke key to be taken as a command.
  const std::string key = s.desk->invoke_key("main");
  // A duplicate key inside payload is reported with the payload prefix, while a duplicate
  // top-level key gets only the bare message.
  const std::pair<std::string, std::string> cases[] = {
      {R"("payload":{"title":"a","body":"b","title":"c"}})", kPayloadError + "duplicate field `title`"},
      {R"("payload":{"title":"a","body":"b"},"payload":{"title":"a","body":"b"}})", "duplicate field `payload`"},
  };
  std::uint64_t id = 500;
  for (const auto& [tail, want] : cases) {
    // Callback and error ids differ for each post: 500/501, then 502/503.
    hl::PageCall call{id, id + 1};
    id += 2;
    s.desk->page_post("main", R"({"cmd":"cmd_show_custom_notification","callback":)" + std::to_string(call.callback) +
                                  R"(,"error":)" + std::to_string(call.error) + R"(,"__invokeKey":")" + key + "\"," +
                                  tail);
    s.desk->settle();
    auto answers = s.desk->page_answers("main", call);
    ASSERT_EQ(answers.size(), 1u) << tail;
    EXPECT_FALSE(answers[0].ok);
    EXPECT_EQ(answers[0].value, want);
  }
  // Neither post queued a card or built the card window.
  EXPECT_EQ(s.queued(), 0u);
  EXPECT_FALSE(s.showing());
  EXPECT_FALSE(s.exists(kCard));
}

// ---- the page query --------------------------------------------------------

TEST(CardQuery, EncodingAndKeyOrder) {
  auto make = [](std::string title, bool local = false) {
    un::NotificationPayload p;
    p.title = std::move(title);
    p.body = "b";
    p.is_local = local;
    return p;
  };
  auto full = make("t");
  full.type = "k";
  full.icon = "https://img.example/a b.png";
  full.duration = 0;
  full.content_id = "c";
  full.btn = "ignored by the notification card";
  full.id = "not sent";
  full.click_url = "not sent";
  auto local = make("t", true);
  local.btn = "";
  local.duration = 3000;
  local.type = "not sent by the local card";
  auto empty_btn = make("t", true);
  empty_btn.btn = "";
  // Space becomes %20, and ', * and the reserved characters &=+%/?# are escaped, while ~ - _ .
  // stay as they are. The notification card sends title, body, type, icon, duration and contentId
  // in that order, and never id, click_url or btn. The local card sends btn and duration but not
  // type. An empty title still sends its key.
  const std::pair<un::NotificationPayload, std::string> cases[] = {
      {make("金 价"), "?title=%E9%87%91%20%E4%BB%B7&body=b"},
      {make("it's"), "?title=it%27s&body=b"},
      {make("~a-b_c.d*e"), "?title=~a-b_c.d%2Ae&body=b"},
      {make("a&b=c+d%e/f?g#h"), "?title=a%26b%3Dc%2Bd%25e%2Ff%3Fg%23h&body=b"},
      {full, "?title=t&body=b&type=k&icon=https%3A%2F%2Fimg.example%2Fa%20b.png&duration=0&contentId=c"},
      {local, "?title=t&body=b&btn=&duration=3000"},
      {empty_btn, "?title=t&body=b&btn="},
      {make(""), "?title=&body=b"},
  };
  for (const auto& [payload, want] : cases) EXPECT_EQ(un::card_query(payload), want) << payload.title;
}

// ---- notification URLs -----------------------------------------------------

TEST(NotificationUrl, ReadingTheQuery) {
  struct Case {
    const char* url;
    std::string title, body;
    std::optional<std::string> type, btn, content_id;
    std::uint64_t duration;
  };
  // For repeated keys the last value is used; when that value is unreadable (x, -1, empty, or
  // 2^64), duration falls back to 5000. A + decodes to a space, so +7 fails, whereas %2B7 decodes
  // to +7 and reads as 7. An empty type= gives an empty string, not an absent value.
  const std::vector<Case> cases = {
      {"myapp://notification?title=A&title=B&duration=7&duration=x", "B", "", {}, {}, {}, 5000},
      {"myapp://notification?duration=7", "", "", {}, {}, {}, 7},
      {"myapp://notification?duration=+7", "", "", {}, {}, {}, 5000},  // "+" reads as a space
      {"myapp://notification?duration=%2B7", "", "", {}, {}, {}, 7},
      {"myapp://notification?duration=", "", "", {}, {}, {}, 5000},
      {"myapp://notification?duration=%2B", "", "", {}, {}, {}, 5000},
      {"myapp://notification?duration=18446744073709551616", "", "", {}, {}, {}, 5000},
      {"myapp://notification?duration=18446744073709551615", "", "", {}, {}, {}, 18446744073709551615ull},
      {"myapp://notification?duration=0", "", "", {}, {}, {}, 0},
      {"myapp://notification?duration=7&duration=-1", "", "", {}, {}, {}, 5000},
      {"myapp://notification", "", "", {}, {}, {}, 5000},
      {"myapp://notification?title=%E9%87%91+%E4%BB%B7&body=a%26b&type=&btn=go&contentId=9&Title=x", "金 价", "a&b", "",
       "go", "9", 5000},
  };
  for (const auto& c : cases) {
    auto url = support::Url::parse(c.url);
    ASSERT_TRUE(url) << c.url;
    // The local flag is passed as false, and id, icon and click_url are never read from the URL.
    auto card = un::build_notification_record(un::parse_notification_url(*url), false);
    EXPECT_EQ(card.title, c.title) << c.url;
    EXPECT_EQ(card.body, c.body) << c.url;
    EXPECT_EQ(card.type, c.type) << c.url;
    EXPECT_EQ(card.btn, c.btn) << c.url;
    EXPECT_EQ(card.content_id, c.content_id) << c.url;
    EXPECT_EQ(card.duration, c.duration) << c.url;
    EXPECT_FALSE(card.id || card.icon || card.click_url || card.is_local) << c.url;
  }
}

TEST(NotificationUrl, TheRouterStartsTheTaskAndTheCardShows) {
  Shell s;
  support::ConsoleCapture console;
  // Port 70000 fails URL parsing, so the navigation is refused, the error is printed, and no card
  // is queued or built.
  EXPECT_FALSE(s.desk->user_navigate("main", "myapp://notification:70000?title=a"));
  s.after(0ms);
  EXPECT_FALSE(s.exists(kCard));
  EXPECT_EQ(s.queued(), 0u);
  auto out = console.out_lines();
  EXPECT_NE(std::find(out.begin(), out.end(), "Invalid URL: invalid port number"), out.end());

  // The local_notification route builds the local card, and its address gains the defaults body=
  // and duration=5000.
  EXPECT_FALSE(s.desk->user_navigate("main", "myapp://local_notification?title=%E9%87%91&btn=ok"));
  s.after(0ms);
  ASSERT_TRUE(s.exists(kLocal));
  EXPECT_EQ(s.history(kLocal),
            std::vector<std::string>{at("local_notification?title=%E9%87%91&body=&btn=ok&duration=5000")});
  s.after(60ms);
  EXPECT_TRUE(s.visible(kLocal));
  EXPECT_FALSE(s.exists(kCard));
}

// ---- the queue over time ---------------------------------------------------

TEST(NotificationQueue, ThreeCardsWhileIdle) {
  Shell s;
  support::ConsoleCapture console;
  // The first card is taken at once, and the other two wait in the queue.
  for (const char* t : {"1", "2", "3"}) ASSERT_TRUE(s.show(card(t)).ok);
  // The first is taken at once, its window built at its address, hidden.
  ASSERT_TRUE(s.exists(kCard));
  const auto w = s.win(kCard);
  EXPECT_EQ(w.history, std::vector<std::string>{at("notification?title=1&body=b")});
  EXPECT_EQ(w.title, "");
  EXPECT_FALSE(w.decorations);
  EXPECT_TRUE(w.options.transparent);
  EXPECT_TRUE(w.always_on_top);
  EXPECT_TRUE(w.skip_taskbar);
  EXPECT_FALSE(w.options.focus);
  EXPECT_FALSE(w.resizable);
  EXPECT_EQ(w.options.web_process_group, "local-pages");
  EXPECT_FALSE(w.options.hardware_acceleration);
  // The card window is built 360 by 155 logical pixels and starts hidden.
  EXPECT_EQ(w.logical_size(), (kerno::LogicalSize{360, 155}));
  EXPECT_FALSE(w.visible);
  EXPECT_EQ(s.queued(), 2u);
  // The first printed line comes from the first enqueue.
  EXPECT_EQ(console.out_lines().front(), "通知已加入队列，当前队列长度: 1");

  // A freshly built window is shown exactly 60 ms after the card is taken.
  s.after(59ms);
  EXPECT_FALSE(s.visible(kCard));
  s.after(1ms);
  EXPECT_TRUE(s.visible(kCard));
  EXPECT_EQ(s.desk->focused(), std::optional<std::string>("main"));  // showing a card takes no focus

  // After each close, the next card's address is loaded 100 ms later, and the reused window is
  // shown 120 ms after that.
  for (const char* next : {"2", "3"}) {
    ASSERT_TRUE(s.close(kCard).ok);
    EXPECT_FALSE(s.visible(kCard));
    EXPECT_FALSE(s.showing());
    s.after(99ms);
    // The window gains one history entry per card, so before the 100 ms step it still holds only
    // the previous card's addresses.
    EXPECT_EQ(s.history(kCard).size(), next[0] == '2' ? 1u : 2u);
    s.after(1ms);
    EXPECT_EQ(s.history(kCard).back(), at(std::string("notification?title=") + next + "&body=b"));
    s.after(119ms);
    EXPECT_FALSE(s.visible(kCard));
    s.after(1ms);
    EXPECT_TRUE(s.visible(kCard));
  }
  ASSERT_TRUE(s.close(kCard).ok);
  console.clear();
  s.after(100ms);
  // The next-card step after the last close finds the queue empty and prints a single line.
  EXPECT_EQ(console.out_lines(), std::vector<std::string>{"通知队列为空"});
  EXPECT_FALSE(s.showing());
}

// One card at a time, whatever the order of closes and enqueues: every card's
// address reaches its window once, in order, and each one is shown.
TEST(NotificationQueue, ShowGate) {
  {
    SCOPED_TRACE("an enqueue inside the 100 ms after a close, two waiting");
    Shell s;
    for (const char* t : {"A", "B", "C"}) ASSERT_TRUE(s.show(card(t)).ok);
    s.after(60ms);
    ASSERT_TRUE(s.close(kCard).ok);
    s.after(50ms);
    // The close has cleared the flag, so this enqueue takes B immediately, leaving C and D queued.
    ASSERT_TRUE(s.show(card("D")).ok);  // the flag is clear: B is taken now
    EXPECT_EQ(s.queued(), 2u);
    // At 100 ms the close's own delayed step sees B showing and takes nothing.
    s.after(50ms);  // the close's own next-card step finds B showing
    EXPECT_EQ(s.queued(), 2u);
    // B, C and D are each shown, closed and followed in turn.
    for (int i = 0; i < 3; ++i) {
      s.after(120ms);
      EXPECT_TRUE(s.visible(kCard));
      ASSERT_TRUE(s.close(kCard).ok);
      s.after(100ms);
    }
    std::vector<std::string> want;
    for (const char* t : {"A", "B", "C", "D"}) want.push_back(at(std::string("notification?title=") + t + "&body=b"));
    EXPECT_EQ(s.history(kCard), want);
  }
  {
    SCOPED_TRACE("notify:clear closes both pages");
    Shell s;
    ASSERT_TRUE(s.show(card("N")).ok);
    s.after(60ms);
    ASSERT_TRUE(s.close(kCard).ok);
    s.after(100ms);
    // L goes to the local window while the notification window stays hidden after N; X and Y wait
    // in the queue.
    ASSERT_TRUE(s.show(card("L", {{"is_local", true}})).ok);
    ASSERT_TRUE(s.show(card("X")).ok);
    ASSERT_TRUE(s.show(card("Y", {{"is_local", true}})).ok);
    s.after(60ms);
    ASSERT_TRUE(s.visible(kLocal));
    ASSERT_FALSE(s.visible(kCard));
    // Both pages hear the event and each asks to be closed.
    ASSERT_TRUE(s.call("main", "cmd_clear_notifications").ok);
    ASSERT_TRUE(s.close(kCard).ok);
    ASSERT_TRUE(s.close(kLocal).ok);
    s.after(100ms);
    // After both closes and 100 ms, X is taken and Y still waits.
    EXPECT_EQ(s.queued(), 1u);  // X taken, Y still waiting
    s.after(120ms);
    EXPECT_TRUE(s.visible(kCard));
    EXPECT_FALSE(s.visible(kLocal));
    ASSERT_TRUE(s.close(kCard).ok);
    // The local window is shown for Y only after X is closed, which shows the two windows never
    // show cards at the same time.
    s.after(100ms + 120ms);
    EXPECT_TRUE(s.visible(kLocal));
    EXPECT_EQ(s.history(kCard),
              (std::vector<std::string>{at("notification?title=N&body=b"), at("notification?title=X&body=b")}));
    EXPECT_EQ(s.history(kLocal), (std::vector<std::string>{at("local_notification?title=L&body=b"),
                                                           at("local_notification?title=Y&body=b")}));
  }
}

// The window manager closes the card window showing a card (the user's
// Alt+F4): the card ends as its own close would, 100 ms later the next card
// builds the window anew, and every later card still shows, in order. Both
// kinds, with geometry applied late as on a real desktop.
TEST(NotificationQueue, ACardWindowClosedFromOutsideEndsItsCard) {
  struct Kind {
    const char* label;
    const char* route;
    bool is_local;
  };
  for (const Kind& k : {Kind{kCard, "notification", false}, Kind{kLocal, "local_notification", true}}) {
    SCOPED_TRACE(k.label);
    Shell s;
    // With late geometry, size and position take effect only when the desk is configured.
    s.desk->set_late_geometry(true);
    auto address = [&](const char* t) { return at(std::string(k.route) + "?title=" + t + "&body=b"); };
    for (const char* t : {"A", "B", "C", "D"}) ASSERT_TRUE(s.show(card(t, {{"is_local", k.is_local}})).ok);
    s.after(60ms);
    ASSERT_TRUE(s.visible(k.label));

    s.desk->user_focus(k.label);
    // The showing card's window is destroyed while it has focus. This clears the flag and leaves
    // B, C and D queued.
    ASSERT_TRUE(s.desk->destroy_from_outside(k.label));
    s.desk->settle();
    EXPECT_FALSE(s.showing());
    EXPECT_EQ(s.queued(), 3u);
    s.after(99ms);
    EXPECT_FALSE(s.exists(k.label));
    s.after(1ms);
    ASSERT_TRUE(s.exists(k.label));  // built again, at the next card's address
    EXPECT_EQ(s.history(k.label), std::vector<std::string>{address("B")});
    s.after(60ms);
    EXPECT_TRUE(s.visible(k.label));
    // configure applies the pending geometry before the position is read.
    s.desk->configure();
    const auto w = s.win(k.label);
    const std::uint32_t h = static_cast<std::uint32_t>(w.logical_size().height);
    // x = 1920 - 360 - 12 = 1548 and y = 1080 - 12 - h - 48, so h = 155 gives 865, as in the
    // placement test.
    EXPECT_EQ(w.position, (kerno::PhysicalPosition{1920 - 360 - 12, static_cast<std::int32_t>(1080 - 12 - h - 48)}));

    for (const char* next : {"C", "D"}) {
      ASSERT_TRUE(s.close(k.label).ok);
      s.after(100ms + 120ms);
      EXPECT_TRUE(s.visible(k.label)) << next;
      EXPECT_EQ(s.history(k.label).back(), address(next));
    }
    // Closed from outside while hidden and idle: the next card builds it again.
    ASSERT_TRUE(s.close(k.label).ok);
    s.after(100ms);
    ASSERT_TRUE(s.desk->destroy_from_outside(k.label));
    s.desk->settle();
    ASSERT_TRUE(s.show(card("E", {{"is_local", k.is_local}})).ok);
    s.after(60ms);
    EXPECT_TRUE(s.visible(k.label));
    EXPECT_EQ(s.history(k.label), std::vector<std::string>{address("E")});
  }
}

TEST(NotificationQueue, BuildFailureDropsTheCardAndTheQueueWaits) {
  Shell s;
  ASSERT_TRUE(s.show(card("A")).ok);
  ASSERT_TRUE(s.show(card("B", {{"is_local", true}})).ok);
  ASSERT_TRUE(s.show(card("C")).ok);
  s.after(60ms);
  support::ConsoleCapture console;
  // Building the local window for B fails, so B is dropped with an error under the local prefix
  // and the flag is left clear.
  s.desk->fail_next("create_window", "no display");
  ASSERT_TRUE(s.close(kCard).ok);
  s.after(100ms);
  EXPECT_EQ(console.err_lines(), std::vector<std::string>{"[local_notification] 显示通知失败: no display"});
  EXPECT_FALSE(s.exists(kLocal));
  EXPECT_FALSE(s.showing());
  EXPECT_EQ(s.queued(), 1u);  // C waits: the queue does not move by itself
  s.after(1000ms);
  EXPECT_EQ(s.queued(), 1u);

  // Enqueuing D takes the oldest card, C, and leaves D queued.
  ASSERT_TRUE(s.show(card("D")).ok);  // takes the oldest, C
  // The card window already exists, so C shows after the 120 ms reuse delay.
  s.after(120ms);
  EXPECT_EQ(s.history(kCard).back(), at("notification?title=C&body=b"));
  EXPECT_EQ(s.queued(), 1u);
}

TEST(NotificationQueue, ANotificationWindowThatCannotBeBuilt) {
  Shell s;
  support::ConsoleCapture console;
  // If the very first build fails, E is dropped, nothing is queued, and the next card F builds the
  // window.
  s.desk->fail_next("create_window", "no display");
  ASSERT_TRUE(s.show(card("E")).ok);
  EXPECT_EQ(console.err_lines(), std::vector<std::string>{"显示通知失败: no display"});
  EXPECT_FALSE(s.showing());
  EXPECT_EQ(s.queued(), 0u);
  ASSERT_TRUE(s.show(card("F")).ok);
  EXPECT_EQ(s.history(kCard), std::vector<std::string>{at("notification?title=F&body=b")});
}

TEST(NotificationQueue, PoisonedLocksAreTakenOver) {
  Shell s;
  auto& state = s.cards();
  // All three locks are poisoned, and enqueue, show and close still succeed through lock_anyway.
  state.queue.poison_for_test();
  state.showing.poison_for_test();
  state.current.poison_for_test();
  ASSERT_TRUE(s.show(card("A")).ok);
  s.after(60ms);
  EXPECT_TRUE(s.visible(kCard));
  ASSERT_TRUE(s.close(kCard).ok);
  EXPECT_FALSE(s.showing());
}

TEST(NotificationQueue, TasksAndCommandsEnqueueTogetherOnARealRuntime) {
  // On a threaded runtime, 20 URL tasks (every even index local) race 20 commands, and main-thread
  // work runs only while the test pumps.
  Shell s({}, true, kerno::Runtime::threaded());
  support::ConsoleCapture console;
  constexpr int kEach = 20;
  for (int i = 0; i < kEach; ++i)
    un::spawn_notification_url_task(s.app, "myapp://notification?title=u" + std::to_string(i), i % 2 == 0);
  for (int i = 0; i < kEach; ++i) ASSERT_TRUE(s.show(card("c" + std::to_string(i))).ok);
  // The test waits up to 20 s for 40 enqueue lines, pumping the desk in between.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  auto enqueued = [&] {
    int n = 0;
    for (const auto& line : console.out_lines()) n += line.rfind("通知已加入队列", 0) == 0 ? 1 : 0;
    return n;
  };
  while (enqueued() < 2 * kEach && std::chrono::steady_clock::now() < deadline) {
    s.desk->pump();
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(enqueued(), 2 * kEach);
  // One card is taken and showing, so 39 stay queued.
  EXPECT_EQ(s.queued(), 2u * kEach - 1);  // one is showing
  EXPECT_TRUE(s.showing());
  // Its delayed show still runs, on the main thread.
  while (!s.visible(kCard) && !s.visible(kLocal) && std::chrono::steady_clock::now() < deadline) {
    s.desk->pump();
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_TRUE(s.visible(kCard) || s.visible(kLocal));
}

// ---- placement -------------------------------------------------------------

TEST(CardPlacement, BottomRightOfTheMainWindowsMonitor) {
  struct Case {
    const char* what;
    kerno::Monitor monitor;
    double height;
    kerno::PhysicalPosition want;
  };
  // At scale 1.5, 360 by 155 becomes 540 by 232 physical. x = 2560 - 540 - 18 = 2002 and y = 1440
  // - 232 - 90 = 1118, since margins of 12 and 12+48 scale to 18 and 90. At scale 1, y = 1080 -
  // 155 - 60 = 865, and the offset monitor shifts x to -1920 + 1548 = -372 and y to 200 + 865 =
  // 1065.
  const std::vector<Case> cases = {
      {"2560 x 1440 at 1.5", hl::monitor("m", {0, 0}, {2560, 1440}, 1.5), 155, {2002, 1118}},
      {"1920 x 1080 at 1", hl::monitor("m", {0, 0}, {1920, 1080}, 1.0), 155, {1548, 865}},
      {"a taller card", hl::monitor("m", {0, 0}, {1920, 1080}, 1.0), 200, {1548, 820}},
      {"offset monitor", hl::monitor("m", {-1920, 200}, {1920, 1080}, 1.0), 155, {-372, 1065}},
      {"a huge height", hl::monitor("m", {0, 0}, {1920, 1080}, 1.0), 1e12, {1548, 1080 - 60 - INT32_MAX}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Shell s({c.monitor});
    support::ConsoleCapture console;
    ASSERT_TRUE(s.show(card("A")).ok);
    auto window = s.app.window(kCard);
    ASSERT_TRUE(window);
    console.clear();
    // Placement is called directly with the given height, and it prints six lines: a header, four
    // details and the computed position.
    EXPECT_TRUE(un::position_notification_window(*window, c.height));
    EXPECT_EQ(s.win(kCard).position, c.want);
    auto out = console.out_lines();
    ASSERT_EQ(out.size(), 6u);
    EXPECT_EQ(out[0], "[通知定位] 显示器信息:");
    EXPECT_EQ(out[5], fmt::format("  - 计算位置: ({}, {})", c.want.x, c.want.y));
  }
  // The show path places the card with the same numbers, and its printed lines follow the enqueue
  // line.
  Shell s({hl::monitor("m", {0, 0}, {2560, 1440}, 1.5)});
  support::ConsoleCapture console;
  ASSERT_TRUE(s.show(card("A")).ok);
  s.after(60ms);
  EXPECT_EQ(s.win(kCard).position, (kerno::PhysicalPosition{2002, 1118}));
  EXPECT_EQ(console.out_lines(),
            (std::vector<std::string>{"通知已加入队列，当前队列长度: 1",
                                      "[通知定位] 显示器信息:", "  - 物理尺寸: 2560x1440", "  - 物理坐标: (0, 0)",
                                      "  - 缩放因子: 1.5", "  - 窗口物理尺寸: 540x232", "  - 计算位置: (2002, 1118)"}));
}

TEST(CardPlacement, WithoutMainTheCardsOwnMonitor) {
  // Without main, the card is placed on the monitor holding the card window, here the right one
  // after the move.
  Shell s({hl::monitor("left", {0, 0}, {1920, 1080}, 1.0), hl::monitor("right", {1920, 0}, {2560, 1440}, 1.5)}, false);
  // The card is enqueued directly, and the fields after body stay at their defaults.
  un::enqueue_notification(s.app, un::NotificationPayload{std::nullopt, "A", "b"});
  ASSERT_TRUE(s.exists(kCard));
  s.desk->user_move(kCard, {2500, 100});  // onto the right monitor
  s.after(60ms);
  // On the right monitor at 1.5, x = 1920 + 2560 - 540 - 18 and y = 1440 - 232 - 90.
  EXPECT_EQ(s.win(kCard).position, (kerno::PhysicalPosition{1920 + 2560 - 558, 1440 - 322}));
}

TEST(CardPlacement, ALocalPageResizedBeforeItShowsKeepsItsBottom) {
  Shell s;
  ASSERT_TRUE(s.show(card("long", {{"is_local", true}})).ok);
  ASSERT_EQ(s.win(kLocal).logical_size(), (kerno::LogicalSize{360, 155}));
  // The local page grows to 400 before it is shown.
  ASSERT_TRUE(s.call(kLocal, "resize_local_notification", {{"height", 400}}).ok);
  s.after(60ms);
  const auto w = s.win(kLocal);
  EXPECT_TRUE(w.visible);
  EXPECT_EQ(w.size.height, 400u);
  // The bottom edge ends at 1080 - 60 = 1020, so placement uses the height at show time.
  EXPECT_EQ(w.position.y + static_cast<int>(w.size.height), 1020);
}

}  // namespace
}  // namespace notify_test
