// The page command channel: message checks, the command screen, answers.
#include <atomic>
#include <mutex>
#include <optional>

#include "fixture.hpp"
#include "kerno/core.hpp"

namespace kerno::test {
namespace {

// True when `value` nests at most `levels` arrays and objects.
bool nests_within(const json& value, int levels) {
  // A scalar nests zero levels. With levels 2, [[1]] passes: the outer array uses one level and
  // the inner one the second. With levels 1, the inner array reaches levels == 0 and fails.
  if (!value.is_structured()) return true;
  if (levels == 0) return false;
  for (const auto& v : value)
    if (!nests_within(v, levels - 1)) return false;
  return true;
}

// A shell whose invoke handler records every call and answers per `answer`.
struct BridgeShell {
  // Guards appends to calls, which the handler makes for every invoke.
  std::mutex mutex;
  std::vector<Invoke> calls;
  // The default answer resolves with the arguments echoed under "echo".
  std::function<void(const Invoke&)> answer = [](const Invoke& i) { i.resolve(json{{"echo", i.args}}); };
  CommandScreen screen;  // empty: the default screen
  std::unique_ptr<Shell> shell;

  // screen is read only here, so set it before build. answer is called through this on each
  // invoke, so a change to it still takes effect after build.
  void build() {
    shell = std::make_unique<Shell>([this](Builder& b) {
      b.invoke_handler([this](Invoke i) {
        {
          std::lock_guard<std::mutex> lock(mutex);
          calls.push_back(i);
        }
        answer(i);
      });
      // An empty screen is not installed, which leaves the core's default screen in force.
      if (screen) b.command_screen(screen);
    });
    shell->window(options("main"));
  }
  headless::Desktop& desk() { return *shell->desk; }
};

// The handler answers three times. Only the first answer reaches the page: one answer, ok, with
// the echo.
TEST(Bridge, CommandReachesHandlerAndIsAnsweredOnce) {
  BridgeShell s;
  s.answer = [](const Invoke& i) {
    i.resolve(json{{"echo", i.args}});
    i.resolve("second");
    i.reject("third");
  };
  s.build();
  auto call = s.desk().page_invoke("main", "do_thing", json{{"designWidth", 1600}, {"name", "x"}});
  ASSERT_EQ(s.calls.size(), 1u);
  const Invoke& got = s.calls[0];
  EXPECT_EQ(got.command, "do_thing");
  EXPECT_EQ(got.window.label(), "main");
  EXPECT_EQ(got.url, "kerno://localhost/index.html");
  EXPECT_EQ(got.callback, call.callback);
  EXPECT_EQ(got.error, call.error);
  // Only the arguments: the channel's own keys are not among them.
  EXPECT_EQ(got.args, (json{{"designWidth", 1600}, {"name", "x"}}));
  EXPECT_TRUE(got.answered());

  auto answers = s.desk().page_answers("main", call);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_TRUE(answers[0].ok);
  EXPECT_EQ(answers[0].value, (json{{"echo", {{"designWidth", 1600}, {"name", "x"}}}}));
}

TEST(Bridge, AnswerIsWrittenAsSafeLiteral) {
  BridgeShell s;
  // The rejection text holds closing script tags, quotes and multi-byte sequences. The written
  // script must start with a call to the error callback and carry none of these raw, yet reading
  // it back gives the exact text.
  const std::string tricky = "</script><script>alert(1)</script>\xE2\x80\xA8\xE2\x80\xA9\"'";
  s.answer = [&](const Invoke& i) { i.reject(tricky); };
  s.build();
  auto call = s.desk().page_invoke("main", "x");
  auto scripts = s.desk().scripts("main");
  ASSERT_EQ(scripts.size(), 1u);
  const std::string& script = scripts[0];
  // rfind(prefix, 0) == 0 tests that the script starts with the error callback's name.
  EXPECT_EQ(script.rfind("window[\"_" + std::to_string(call.error) + "\"](", 0), 0u) << script;
  EXPECT_EQ(script.find("</"), std::string::npos) << script;
  EXPECT_EQ(script.find("\xE2\x80\xA8"), std::string::npos);
  EXPECT_EQ(script.find("\xE2\x80\xA9"), std::string::npos);
  auto answer = s.desk().page_answer("main", call);
  ASSERT_TRUE(answer);
  EXPECT_FALSE(answer->ok);
  EXPECT_EQ(answer->value, tricky);
}

// Messages that must be dropped without reaching anything and without an answer.
TEST(Bridge, MalformedMessagesAreDropped) {
  BridgeShell s;
  s.build();
  const std::string key = s.desk().invoke_key("main");
  ASSERT_EQ(key.size(), 32u);
  // with() starts from a fully valid message and applies a patch: a null value deletes that field,
  // any other value overwrites it. Each case therefore differs from a valid message in exactly one
  // way.
  auto with = [&](json patch) {
    json m = {{"cmd", "x"}, {"callback", 1}, {"error", 2}, {"__invokeKey", key}};
    for (auto it = patch.begin(); it != patch.end(); ++it) {
      if (it.value().is_null())
        m.erase(it.key());
      else
        m[it.key()] = it.value();
    }
    return m.dump();
  };
  struct Case {
    const char* what;
    std::string message;
  };
  // Every case below breaks the key, the callback ids or the message itself, so the bridge has no
  // callback it may answer on and drops the message without a trace.
  const std::vector<Case> cases = {
      {"not JSON", "{\"cmd\":"},
      {"not an object", "[1,2]"},
      {"no key", with({{"__invokeKey", nullptr}})},
      {"wrong key", with({{"__invokeKey", std::string(32, '0')}})},
      {"key of wrong type", with({{"__invokeKey", 5}})},
      {"no callback", with({{"callback", nullptr}})},
      {"negative callback", with({{"callback", -1}})},
      {"fractional error id", with({{"error", 2.5}})},
      {"string callback", with({{"callback", "1"}})},
      {"repeated callback",
       "{\"cmd\":\"x\",\"callback\":1,\"callback\":3,\"error\":2,\"__invokeKey\":\"" + key + "\"}"},
      {"repeated error id", "{\"cmd\":\"x\",\"callback\":1,\"error\":2,\"error\":2,\"__invokeKey\":\"" + key + "\"}"},
      {"repeated key",
       "{\"cmd\":\"x\",\"callback\":1,\"error\":2,\"__invokeKey\":\"" + key + "\",\"__invokeKey\":\"" + key + "\"}"},
      {"repeat, then a wrong key", "{\"cmd\":\"x\",\"cmd\":\"y\",\"callback\":1,\"error\":2,\"__invokeKey\":\"0\"}"},
      {"too deep, no key before the depth",
       "{\"a\":" + std::string(60000, '[') + std::string(60000, ']') + ",\"cmd\":\"x\"}"},
  };
  // A dropped message reaches no handler and writes no script into the page.
  for (const auto& c : cases) {
    s.desk().page_post("main", c.message);
    EXPECT_TRUE(s.calls.empty()) << c.what;
    EXPECT_TRUE(s.desk().scripts("main").empty()) << c.what;
  }
  // The same message with everything right does get through.
  s.desk().page_post("main", with({}));
  EXPECT_EQ(s.calls.size(), 1u);
}

// A message that repeats a key but whose key and callback ids read cleanly is
// answered on its error callback and reaches no command.
TEST(Bridge, RepeatedKeysAreAnsweredNotRun) {
  BridgeShell s;
  s.build();
  const std::string key = s.desk().invoke_key("main");
  // A duplicate name, whether at the top level or nested inside an argument, is refused with a
  // text naming the field. A nested duplicate also names the top-level argument it sits in and the
  // command.
  const std::pair<std::string, std::string> cases[] = {
      {R"("cmd":"x","cmd":"y"})", "duplicate field `cmd`"},
      {R"("cmd":"x","id":1,"id":2})", "duplicate field `id`"},
      {R"("cmd":"x","payload":{"title":"a","body":"b","title":"c"}})",
       "invalid args `payload` for command `x`: duplicate field `title`"},
      {R"("cmd":"x","list":[{"k":1,"k":2}],"k":3,"k":4})", "invalid args `list` for command `x`: duplicate field `k`"},
      {R"("cmd":"plugin:window|hide","a":{"b":1,"b":1}})",
       "invalid args `a` for command `plugin:window|hide`: duplicate field `b`"},
  };
  // Ids 10/11, 12/13 and so on keep each case's answer apart from the others.
  std::uint64_t id = 10;
  for (const auto& [tail, want] : cases) {
    const headless::PageCall call{id, id + 1};
    id += 2;
    s.desk().page_post("main", "{\"callback\":" + std::to_string(call.callback) + ",\"error\":" +
                                   std::to_string(call.error) + ",\"__invokeKey\":\"" + key + "\"," + tail);
    auto answer = s.desk().page_answers("main", call);
    ASSERT_EQ(answer.size(), 1u) << tail;
    EXPECT_FALSE(answer[0].ok) << tail;
    EXPECT_EQ(answer[0].value, want) << tail;
    EXPECT_TRUE(s.calls.empty()) << tail;
  }
  // The main window is still visible, so the plugin:window|hide message with a repeated field
  // never ran.
  EXPECT_TRUE(s.desk().window("main").visible);
}

// A message whose key and callbacks can be read is answered even when the
// rest cannot be: on its error callback, reaching no handler; the program
// goes on. Nesting deeper than the readers allow is one such message.
TEST(Bridge, UnreadableMessagesWithAKeyAreAnsweredWithAnError) {
  BridgeShell s;
  s.build();
  const std::string key = s.desk().invoke_key("main");
  // head holds valid channel fields with callback 11 and error 12. Each case then spoils only what
  // follows them.
  const std::string head = "{\"cmd\":\"x\",\"callback\":11,\"error\":12,\"__invokeKey\":\"" + key + "\"";
  struct Case {
    const char* what;
    std::string message;
    std::string error_part;
  };
  const std::vector<Case> cases = {
      {"trailing bytes", head + "} x", "invalid message: "},
      {"60 000 arrays deep", head + ",\"a\":" + std::string(60000, '[') + std::string(60000, ']') + "}",
       "nesting deeper than 512 levels"},
      {"513 objects deep",
       head + ",\"a\":" +
           [] {
             std::string t;
             for (int i = 0; i < 513; ++i) t += "{\"k\":";
             t += "1";
             for (int i = 0; i < 513; ++i) t += "}";
             return t;
           }() +
           "}",
       "nesting deeper than 512 levels"},
      {"bad UTF-8 in an argument", head + ",\"a\":\"\xC3\x28\"}", "invalid message: "},
      {"cmd not a string", "{\"cmd\":7,\"callback\":11,\"error\":12,\"__invokeKey\":\"" + key + "\"}",
       "`cmd` is not a string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Counting scripts first proves that each case writes exactly one new answer.
    const auto before = s.desk().scripts("main").size();
    s.desk().page_post("main", c.message);
    EXPECT_TRUE(s.calls.empty());
    // All cases share ids 11/12, so answers pile up, and back() is the one just written.
    auto answers = s.desk().page_answers("main", headless::PageCall{11, 12});
    ASSERT_EQ(s.desk().scripts("main").size(), before + 1);
    ASSERT_FALSE(answers.empty());
    EXPECT_FALSE(answers.back().ok);
    EXPECT_NE(answers.back().value.get<std::string>().find(c.error_part), std::string::npos) << answers.back().value;
    // The error text never carries the key.
    EXPECT_EQ(s.desk().scripts("main").back().find(key), std::string::npos);
  }
  // 512 levels are still read.
  std::string deep;
  // 511 arrays inside the message object make 512 levels, exactly the limit, so the call must
  // reach the handler.
  for (int i = 0; i < 511; ++i) deep += "[";
  for (int i = 0; i < 511; ++i) deep += "]";
  s.desk().page_post("main", head + ",\"a\":" + deep + "}");
  ASSERT_EQ(s.calls.size(), 1u);
  EXPECT_TRUE(nests_within(s.calls[0].args, 512));
}

// Text cut inside a character leaves a lone surrogate in the page's JSON:
// it reads as U+FFFD and the call goes through; pairs and escaped
// backslashes stay as they were.
TEST(Bridge, LoneSurrogatesReadAsReplacementCharacters) {
  BridgeShell s;
  s.build();
  const std::string key = s.desk().invoke_key("main");
  struct Case {
    const char* escaped;   // the argument as the page's JSON writes it
    const char* expected;  // what the command receives (UTF-8)
  };
  const Case cases[] = {
      {R"(ab\ud83d)", "ab\xEF\xBF\xBD"},                          // high half at the end
      {R"(\ud83dx)", "\xEF\xBF\xBDx"},                            // high half before a letter
      {R"(\ude00y)", "\xEF\xBF\xBDy"},                            // low half alone
      {R"(\ud83d\ud83d\ude00)", "\xEF\xBF\xBD\xF0\x9F\x98\x80"},  // a lone half, then a pair
      {R"(\ud83d\ude00)", "\xF0\x9F\x98\x80"},                    // a whole pair
      {R"(\\ud83d)", "\\ud83d"},                                  // an escaped backslash, then text
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].escaped);
    // Ids 100/101, 102/103 and so on give each case its own answer.
    const std::uint64_t cb = 100 + 2 * i, err = cb + 1;
    s.desk().page_post("main", "{\"cmd\":\"x\",\"callback\":" + std::to_string(cb) +
                                   ",\"error\":" + std::to_string(err) + ",\"__invokeKey\":\"" + key +
                                   "\",\"text\":\"" + cases[i].escaped + "\"}");
    ASSERT_EQ(s.calls.size(), i + 1);
    EXPECT_EQ(s.calls[i].args.at("text"), cases[i].expected);
    auto answer = s.desk().page_answer("main", headless::PageCall{cb, err});
    ASSERT_TRUE(answer);
    EXPECT_TRUE(answer->ok);
  }
}

// An answer holding "__proto__" keys keeps them as own keys of plain objects.
TEST(Bridge, ProtoKeysStayOwnKeysInAnswers) {
  BridgeShell s;
  // "__proto__" appears both at the top level and inside an array element.
  const json value = {{"__proto__", {{"polluted", true}}}, {"list", {json{{"__proto__", 1}}}}};
  s.answer = [&](const Invoke& i) { i.resolve(value); };
  s.build();
  auto call = s.desk().page_invoke("main", "x");
  const std::string script = s.desk().scripts("main").back();
  // The answer goes through JSON.parse in the page, which keeps "__proto__" as an ordinary own
  // key; the value read back must equal the original.
  EXPECT_NE(script.find("JSON.parse("), std::string::npos) << script;
  auto answer = s.desk().page_answer("main", call);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->value, value);
}

TEST(Bridge, KeyIsPerLaunchAndInTheBridgeScript) {
  BridgeShell one, two;
  one.build();
  two.build();
  const auto k1 = one.desk().invoke_key("main");
  const auto k2 = two.desk().invoke_key("main");
  // Two launches get different keys, and each launch's key is written into its bridge script.
  EXPECT_NE(k1, k2);
  EXPECT_NE(one.desk().window("main").bridge_script.find(k1), std::string::npos);
  // The other launch's key is refused.
  json m = {{"cmd", "x"}, {"callback", 1}, {"error", 2}, {"__invokeKey", k2}};
  // Posting with the other launch's key is dropped without reaching the handler.
  one.desk().page_post("main", m.dump());
  EXPECT_TRUE(one.calls.empty());
}

TEST(Bridge, DefaultScreenRefusesRemotePagesWithAnAnswer) {
  BridgeShell s;
  s.build();
  // After navigation to a remote page, the default screen refuses any command. Its answer names
  // the page URL and the window label.
  ASSERT_TRUE(s.desk().user_navigate("main", "https://portal.example.com/home"));
  auto call = s.desk().page_invoke("main", "x");
  EXPECT_TRUE(s.calls.empty());
  auto answer = s.desk().page_answer("main", call);
  ASSERT_TRUE(answer);
  EXPECT_FALSE(answer->ok);
  EXPECT_EQ(answer->value, "page `https://portal.example.com/home` of window `main` may not call commands");

  // Look-alike origins are remote too; plug-in commands are screened as well.
  for (const char* url : {"kerno://localhostevil/x", "https://kerno://localhost/", "kerno://other/index.html"}) {
    auto c = s.desk().page_invoke("main", "plugin:window|hide", json::object(), std::string(url));
    auto a = s.desk().page_answer("main", c);
    ASSERT_TRUE(a) << url;
    EXPECT_FALSE(a->ok) << url;
  }
  // The hide command was refused, so the window stayed visible.
  EXPECT_TRUE(s.desk().window("main").visible);
}

TEST(Bridge, ScreenSeesEachCommandPluginsIncluded) {
  BridgeShell s;
  std::vector<std::string> seen;
  // The screen gets the label, the URL and the command. This one records each command and refuses
  // every "plugin:" command with its own text.
  s.screen = [&seen](const std::string&, const std::string&, const std::string& command) -> Status {
    seen.push_back(command);
    if (command.rfind("plugin:", 0) == 0) return fail("plug-in refused");
    return ok();
  };
  s.build();
  auto hide = s.desk().page_invoke("main", "plugin:window|hide");
  EXPECT_EQ(s.desk().page_answer("main", hide)->value, "plug-in refused");
  EXPECT_TRUE(s.desk().window("main").visible);
  auto call = s.desk().page_invoke("main", "x");
  EXPECT_TRUE(s.desk().page_answer("main", call)->ok);
  // Both commands passed through the screen in call order, the plug-in command included.
  EXPECT_EQ(seen, (std::vector<std::string>{"plugin:window|hide", "x"}));
}

TEST(Bridge, CustomScreenDecides) {
  BridgeShell s;
  // Only the main window on the portal prefix is allowed; everything else fails with the screen's
  // text.
  s.screen = [](const std::string& label, const std::string& url, const std::string&) -> Status {
    if (label == "main" && url.rfind("https://portal.example.com/", 0) == 0) return ok();
    return fail("not in scope");
  };
  s.build();
  // Its own page is not in this screen's scope.
  auto refused = s.desk().page_invoke("main", "x");
  EXPECT_EQ(s.desk().page_answer("main", refused)->value, "not in scope");
  ASSERT_TRUE(s.desk().user_navigate("main", "https://portal.example.com/home"));
  auto call = s.desk().page_invoke("main", "x", json{{"a", 1}});
  ASSERT_EQ(s.calls.size(), 1u);
  EXPECT_TRUE(s.desk().page_answer("main", call)->ok);
}

TEST(Bridge, AnswerAfterNavigationIsDropped) {
  BridgeShell s;
  // The handler answers nothing at call time. The test answers later through the Invoke copies
  // kept in calls.
  s.answer = [](const Invoke&) {};  // answered later
  s.build();
  auto before = s.desk().page_invoke("main", "slow");
  auto kept = s.desk().page_invoke("main", "slow");
  ASSERT_EQ(s.calls.size(), 2u);
  // An answer given before navigation is delivered. An answer given after navigation, to a call
  // from the old document, is dropped.
  s.calls[1].resolve("in time");
  ASSERT_TRUE(s.desk().user_navigate("main", "kerno://localhost/other.html"));
  s.calls[0].resolve("late");
  EXPECT_FALSE(s.desk().page_answer("main", before));
  EXPECT_EQ(s.desk().page_answer("main", kept)->value, "in time");
  // Calls of the new document are answered.
  auto after = s.desk().page_invoke("main", "slow");
  ASSERT_EQ(s.calls.size(), 3u);
  // Calls made after navigation carry the new URL and are answered normally.
  EXPECT_EQ(s.calls[2].url, "kerno://localhost/other.html");
  s.calls[2].resolve("ok");
  EXPECT_EQ(s.desk().page_answer("main", after)->value, "ok");
}

TEST(Bridge, AnswerFromATaskArrivesThroughTheMainThread) {
  BridgeShell s;
  // The task keeps its own copy of the Invoke, sleeps 50 ms on the app runtime, then resolves.
  s.answer = [&](const Invoke& i) {
    s.shell->app.spawn("answer", [i] {
      i.window.app().runtime().sleep_for(std::chrono::milliseconds(50));
      i.resolve(42);
    });
  };
  s.build();
  auto call = s.desk().page_invoke("main", "async");
  // Settling runs pending work, but the task still waits on the runtime clock, so no answer has
  // arrived yet.
  s.desk().settle();
  EXPECT_FALSE(s.desk().page_answer("main", call));
  // Advancing the test runtime by the 50 ms lets the task finish; its answer then shows up on the
  // page.
  s.shell->rt->advance(std::chrono::milliseconds(50));
  auto answer = s.desk().page_answer("main", call);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->value, 42);
}

TEST(Bridge, AnswerToAClosedWindowIsDropped) {
  BridgeShell s;
  s.answer = [](const Invoke&) {};
  s.build();
  s.shell->window(options("other"));
  s.desk().page_invoke("main", "x");
  ASSERT_TRUE(s.shell->app.window("main")->destroy());
  s.calls[0].resolve(1);  // nothing to deliver to, nothing breaks
  EXPECT_TRUE(s.calls[0].answered());
}

TEST(Bridge, AnswerToAPredecessorWithTheSameLabelIsDropped) {
  BridgeShell s;
  s.answer = [](const Invoke&) {};
  s.build();
  // This call belongs to the first "main" window, which is destroyed before a new window takes the
  // same label.
  auto old_call = s.desk().page_invoke("main", "x");
  ASSERT_TRUE(s.shell->app.window("main")->destroy());
  s.shell->window(options("main"));
  auto new_call = s.desk().page_invoke("main", "x");
  ASSERT_EQ(s.calls.size(), 2u);
  s.calls[0].resolve("for the old page");
  s.calls[1].resolve("for the new page");
  auto scripts = s.desk().scripts("main");
  // Only the new window's answer is written; the old call's answer is not delivered to its
  // successor.
  ASSERT_EQ(scripts.size(), 1u);
  EXPECT_FALSE(s.desk().page_answer("main", old_call));
  EXPECT_EQ(s.desk().page_answer("main", new_call)->value, "for the new page");
}

TEST(Bridge, UnknownCommandWithoutHandler) {
  // Without an invoke handler, an unknown command is rejected with "command <name> not found".
  Shell shell;
  shell.window(options("main"));
  auto call = shell.desk->page_invoke("main", "nothing_here");
  auto a = shell.desk->page_answer("main", call);
  ASSERT_TRUE(a);
  EXPECT_FALSE(a->ok);
  EXPECT_EQ(a->value, "command nothing_here not found");
}

TEST(Bridge, PageEmitReachesNativeListenersOnly) {
  BridgeShell s;
  s.build();
  std::vector<NativeEvent> got;
  auto id = s.shell->app.listen("clicked", [&](const NativeEvent& e) { got.push_back(e); });
  s.shell->app.listen("other", [&](const NativeEvent& e) { got.push_back(e); });
  // A page emit reaches native listeners with the calling window as its source. It never reaches
  // the invoke handler, and the emit call itself is answered ok.
  auto call = s.desk().page_emit("main", "clicked", json{{"x", 1}});
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].name, "clicked");
  EXPECT_EQ(got[0].source, "main");
  EXPECT_EQ(got[0].payload, (json{{"x", 1}}));
  EXPECT_TRUE(s.calls.empty());
  EXPECT_TRUE(s.desk().page_answer("main", call)->ok);
  s.shell->app.unlisten(id);
  // After unlisten, the same event reaches nobody.
  s.desk().page_emit("main", "clicked", nullptr);
  EXPECT_EQ(got.size(), 1u);
  // A listener that throws does not stop the others.
  PanicCapture panics;
  s.shell->app.listen("boom", [](const NativeEvent&) { throw std::runtime_error("listener"); });
  s.shell->app.listen("boom", [&](const NativeEvent& e) { got.push_back(e); });
  s.desk().page_emit("main", "boom", nullptr);
  EXPECT_EQ(got.size(), 2u);
  EXPECT_EQ(panics.panics().size(), 1u);
  // Without a text event name it is refused.
  auto bad = s.desk().page_invoke("main", "plugin:event|emit", json{{"event", 3}});
  EXPECT_FALSE(s.desk().page_answer("main", bad)->ok);
}

TEST(Bridge, WindowAndAutostartPluginCommandsActOnTheCallingWindow) {
  BridgeShell s;
  s.build();
  s.shell->window(options("other"));
  auto& desk = s.desk();
  // ask invokes from main and returns its answer; value() throws if no answer was written.
  auto ask = [&](const std::string& cmd) { return desk.page_answer("main", desk.page_invoke("main", cmd)).value(); };

  EXPECT_TRUE(ask("plugin:window|hide").ok);
  EXPECT_FALSE(desk.window("main").visible);
  EXPECT_TRUE(desk.window("other").visible);
  EXPECT_TRUE(ask("plugin:window|show").ok);
  EXPECT_TRUE(ask("plugin:window|minimize").ok);
  EXPECT_TRUE(desk.window("main").minimized);
  EXPECT_TRUE(ask("plugin:window|unminimize").ok);
  EXPECT_TRUE(ask("plugin:window|start_dragging").ok);
  EXPECT_EQ(desk.window("main").drag_count, 1);
  // The headless window reports 800 by 600 and a scale factor of 1.0.
  EXPECT_EQ(ask("plugin:window|inner_size").value, (json{{"width", 800}, {"height", 600}}));
  EXPECT_EQ(ask("plugin:window|scale_factor").value, 1.0);
  auto pos = desk.window("main").position;
  EXPECT_EQ(ask("plugin:window|outer_position").value, (json{{"x", pos.x}, {"y", pos.y}}));
  // The next maximize fails, and its message comes back as the rejection text.
  desk.fail_next("maximize", "cannot maximise");
  auto failed = ask("plugin:window|maximize");
  EXPECT_FALSE(failed.ok);
  EXPECT_EQ(failed.value, "cannot maximise");

  EXPECT_EQ(ask("plugin:autostart|is_enabled").value, false);
  EXPECT_TRUE(ask("plugin:autostart|enable").ok);
  EXPECT_TRUE(desk.autostart());
  EXPECT_EQ(ask("plugin:autostart|is_enabled").value, true);
  EXPECT_TRUE(ask("plugin:autostart|disable").ok);
  EXPECT_FALSE(desk.autostart());
  EXPECT_EQ(ask("plugin:nothing|x").value, "command plugin:nothing|x not found");
  // No plug-in command, known or unknown, reaches the invoke handler.
  EXPECT_TRUE(s.calls.empty());

  // Closing goes through the close request; the answer has no page left to reach.
  desk.page_invoke("main", "plugin:window|close");
  EXPECT_FALSE(desk.has_window("main"));
  EXPECT_TRUE(desk.has_window("other"));
}

TEST(Bridge, HandlerPanicIsReported) {
  PanicCapture panics;
  BridgeShell s;
  // A throwing handler becomes one panic, with the exception's message and the location "invoke
  // handler".
  s.answer = [](const Invoke&) { throw std::logic_error("body failed"); };
  s.build();
  s.desk().page_invoke("main", "x");
  auto got = panics.panics();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].message, "body failed");
  EXPECT_EQ(got[0].location, "invoke handler");
}

}  // namespace
}  // namespace kerno::test
