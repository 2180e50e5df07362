// The dispatcher through the page command channel of the simulated desktop:
// exact names, argument reading by kind over real rows, tasks answered in the
// order they end, and bodies that throw.
#ifdef MAROVIA_HAVE_HEADLESS
#include <atomic>
#include <chrono>
#include <mutex>
#include <vector>

#include <httplib.h>

#include "kerno/panic.hpp"
#include "program/bridge/proxy.hpp"
#include "shell_fixture.hpp"
#include "test_common/loopback_server.hpp"

namespace mw = marovia::program;
using bridge_test::json;
using bridge_test::Shell;

namespace {

// Stand-in bodies over the real rows of the named commands, each recording
// what the row read for it, by key: the plain kinds as read, an absent
// optional as "<none>", a record as "<record>".
struct SpyBodies {
  // Bodies by command name, which dispatch_command_with runs in place of the rows' own bodies.
  mw::StandIns stand_ins;
  std::mutex mutex;
  // Task rows run their bodies away from the main thread, so runs is only touched under mutex.
  std::vector<std::pair<std::string, json>> runs;  // command, the keyed values it received

  // Throws when the catalogue has no such row, so a renamed command stops the test at construction
  // instead of leaving a spy that is never called.
  void spy(const std::string& name) {
    const mw::CommandRow* row = mw::find_command(mw::command_catalogue(), name);
    if (!row) throw std::runtime_error("no row " + name);
    // The row's argument specs are copied into the body, so it records exactly the keys that row
    // reads; read holds the values as the dispatcher read them.
    stand_ins[name] = [this, name, specs = row->args](const kerno::Invoke&, const json& read) -> mw::CommandResult {
      json got = json::object();
      for (const auto& spec : specs) put(got, spec, read);
      std::lock_guard<std::mutex> lock(mutex);
      runs.emplace_back(name, got);
      return mw::CommandOutcome(json("ran"));
    };
  }

  // Any kind not listed, such as the calling window, the application and the shared state, records
  // nothing, so only keyed arguments show in runs.
  static void put(json& got, const mw::ArgSpec& spec, const json& read) {
    switch (spec.kind) {
      case mw::ArgKind::Text:
      case mw::ArgKind::Number:
      case mw::ArgKind::Boolean:
      case mw::ArgKind::Value: got[spec.key] = read.at(spec.key); break;
      case mw::ArgKind::OptionalText:
      case mw::ArgKind::OptionalBoolean:
        got[spec.key] = read.at(spec.key).is_null() ? json("<none>") : read.at(spec.key);
        break;
      // A record is marked only as read; its fields are not compared.
      case mw::ArgKind::Record: got[spec.key] = "<record>"; break;
      default: break;
    }
  }

  // The nine commands the cases below call; spy throws if any of them has left the catalogue.
  SpyBodies() {
    for (const char* name : {"check_url", "vessa_report", "proxy_request", "scale_size", "adapt_size",
                             "broadcast_theme", "set_window_minimized", "activate_main_window", "zmr_custom_report"})
      spy(name);
  }
  std::size_t count() {
    std::lock_guard<std::mutex> lock(mutex);
    return runs.size();
  }
  json last() {
    std::lock_guard<std::mutex> lock(mutex);
    return runs.empty() ? json() : runs.back().second;
  }
  // The handler the Shell installs: each call goes through the real catalogue rows, and so through
  // their real argument reading, with only the bodies replaced.
  kerno::InvokeHandler handler() {
    return [this](kerno::Invoke invoke) {
      mw::dispatch_command_with(mw::command_catalogue(), stand_ins, std::move(invoke));
    };
  }
};

// The dispatcher's text for an absent required key; wrong gives the text for a key that is present
// but unreadable, with the reason passed on as it is.
std::string missing(const std::string& cmd, const std::string& key) {
  return "invalid args `" + key + "` for command `" + cmd + "`: command " + cmd + " missing required key " + key;
}
std::string wrong(const std::string& cmd, const std::string& key, const std::string& reason) {
  return "invalid args `" + key + "` for command `" + cmd + "`: " + reason;
}

}  // namespace

// An unknown or differently cased name is answered with command <name> not found, before any
// argument is read.
TEST(Dispatcher, NamesMatchExactly) {
  Shell shell;
  shell.open("main");
  for (const char* name : {"Check_url", "check_url ", "CHECK_URL", "check", "nope"}) {
    auto a = shell.call("main", name, {{"url", "x"}});
    EXPECT_FALSE(a.ok) << name;
    EXPECT_EQ(a.value, json(std::string("command ") + name + " not found"));
  }
  // No login_success was sent by any of them: nothing was read or run.
  EXPECT_TRUE(shell.desk->delivered_events("main").empty());
}

TEST(Dispatcher, ArgumentKindsOverRealRows) {
  SpyBodies spy;
  Shell shell(spy.handler());
  shell.open("main");
  // Port 1 on loopback: the spy body runs instead of the real one, so nothing connects to it.
  const json proxy_ok = {{"url", "http://127.0.0.1:1/"}, {"method", "GET"}, {"headers", json::array()}};
  struct Case {
    std::string cmd;
    json args;
    std::optional<std::string> error;  // none: the body runs
    json received = nullptr;           // what the body got (checked when not null)
  } cases[] = {
      // text
      {"check_url", json::object(), missing("check_url", "url")},
      {"check_url", {{"url", nullptr}}, wrong("check_url", "url", "invalid type: null, expected a string")},
      {"check_url", {{"url", 5}}, wrong("check_url", "url", "invalid type: integer `5`, expected a string")},
      {"check_url", {{"url", "https://x/success"}}, std::nullopt, {{"url", "https://x/success"}}},
      // number: an integer is accepted as a number
      {"scale_size", {{"designHeight", 1}}, missing("scale_size", "designWidth")},
      {"scale_size",
       {{"designWidth", nullptr}, {"designHeight", 1}},
       wrong("scale_size", "designWidth", "invalid type: null, expected f64")},
      {"scale_size",
       {{"designWidth", "894"}, {"designHeight", 1}},
       wrong("scale_size", "designWidth", "invalid type: string \"894\", expected f64")},
      {"scale_size",
       {{"designWidth", 120}, {"designHeight", 2.5}},
       std::nullopt,
       {{"designWidth", 120.0}, {"designHeight", 2.5}}},
      // the first failing argument decides
      {"scale_size", json::object(), missing("scale_size", "designWidth")},
      {"adapt_size",
       {{"designWidth", 1}, {"designHeight", true}},
       wrong("adapt_size", "designHeight", "invalid type: boolean `true`, expected f64")},
      // boolean
      {"set_window_minimized", json::object(), missing("set_window_minimized", "minimized")},
      {"set_window_minimized",
       {{"minimized", nullptr}},
       wrong("set_window_minimized", "minimized", "invalid type: null, expected a boolean")},
      {"set_window_minimized",
       {{"minimized", 1}},
       wrong("set_window_minimized", "minimized", "invalid type: integer `1`, expected a boolean")},
      {"set_window_minimized", {{"minimized", false}}, std::nullopt, {{"minimized", false}}},
      // JSON value: null is a value, absence is not
      {"vessa_report", json::object(), missing("vessa_report", "data")},
      {"vessa_report", {{"data", nullptr}}, std::nullopt, {{"data", nullptr}}},
      {"vessa_report", {{"data", 5}}, std::nullopt, {{"data", 5}}},
      {"zmr_custom_report", {{"payload", json::array({1})}}, std::nullopt, {{"payload", json::array({1})}}},
      // keys a command does not read change nothing, appHandle included
      {"broadcast_theme", {{"appHandle", "junk"}, {"theme", "dark"}, {"extra", 1}}, std::nullopt, {{"theme", "dark"}}},
      {"broadcast_theme", {{"appHandle", "dark"}}, missing("broadcast_theme", "theme")},
      {"activate_main_window", {{"appHandle", nullptr}}, std::nullopt},
      // record (read inside the task)
      {"proxy_request", json::object(), missing("proxy_request", "request")},
      {"proxy_request",
       {{"request", nullptr}},
       wrong("proxy_request", "request", "invalid type: null, expected struct ProxyRequest")},
      {"proxy_request",
       {{"request", json::array({"u", "GET", json::array()})}},
       wrong("proxy_request", "request", "invalid length 3, expected struct ProxyRequest with 4 elements")},
      {"proxy_request", {{"request", proxy_ok}}, std::nullopt},
  };
  // For a refused call the spy's count must stay the same, showing the body never ran; for an
  // accepted call it grows by exactly one.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cmd + " " + c.args.dump());
    const std::size_t before = spy.count();
    auto a = shell.call("main", c.cmd, c.args);
    if (c.error) {
      EXPECT_FALSE(a.ok);
      EXPECT_EQ(a.value, json(*c.error));
      EXPECT_EQ(spy.count(), before) << "the body ran";
    } else {
      EXPECT_TRUE(a.ok) << a.value.dump();
      EXPECT_EQ(a.value, json("ran"));
      ASSERT_EQ(spy.count(), before + 1);
      // Cases that leave received null only check that the body ran, as activate_main_window (no
      // keyed argument) and the good proxy_request do.
      if (!c.received.is_null()) {
        EXPECT_EQ(spy.last(), c.received);
      }
    }
  }
}

TEST(Dispatcher, OptionalKindsAndArgumentsThatAreNotAnObject) {
  // No row of the catalogue takes an optional argument yet; a row shaped as
  // the notification commands are shows the two optional kinds.
  mw::Catalogue rows;
  std::vector<json> seen;
  rows.push_back(mw::command("cmd_hide_notification", mw::RunsOn::MainThread,
                             mw::arguments(mw::app_arg(), mw::optional_text_arg("id")),
                             [&](const kerno::App&, const std::optional<std::string>& id) -> mw::CommandResult {
                               seen.push_back(id ? json(*id) : json("<none>"));
                               return mw::CommandOutcome(json(nullptr));
                             }));
  rows.push_back(mw::command("close_notification_window", mw::RunsOn::MainThread,
                             mw::arguments(mw::window_arg(), mw::optional_bool_arg("deactivate")),
                             [&](const kerno::Window&, const std::optional<bool>& deactivate) -> mw::CommandResult {
                               seen.push_back(deactivate ? json(*deactivate) : json("<none>"));
                               return mw::CommandOutcome(json(nullptr));
                             }));
  Shell shell([&](kerno::Invoke i) { mw::dispatch_command_with(rows, std::move(i)); });
  shell.open("main");
  EXPECT_TRUE(shell.call("main", "cmd_hide_notification").ok);
  EXPECT_TRUE(shell.call("main", "cmd_hide_notification", {{"id", nullptr}}).ok);
  EXPECT_TRUE(shell.call("main", "cmd_hide_notification", {{"id", "n1"}}).ok);
  // A number for an optional text is still refused; only absence and null count as none, and no
  // entry reaches seen.
  auto bad = shell.call("main", "cmd_hide_notification", {{"id", 7}});
  EXPECT_EQ(bad.value, json(wrong("cmd_hide_notification", "id", "invalid type: integer `7`, expected a string")));
  EXPECT_TRUE(shell.call("main", "close_notification_window").ok);
  EXPECT_TRUE(shell.call("main", "close_notification_window", {{"deactivate", true}}).ok);
  // A text for an optional boolean is refused as well, so seen holds five entries, one for each of
  // the five accepted calls.
  auto bad2 = shell.call("main", "close_notification_window", {{"deactivate", "yes"}});
  EXPECT_FALSE(bad2.ok);
  EXPECT_EQ(seen, (std::vector<json>{"<none>", "<none>", "n1", "<none>", true}));

  // Arguments that are not an object: every key is absent.
  kerno::Invoke invoke;
  invoke.window = *shell.app.window("main");
  invoke.command = "check_url";
  // An array in place of the args object: read_argument finds no key at all, so a required
  // argument reports missing and an optional one reads as absent.
  invoke.args = json::array({"url"});
  auto r = mw::read_argument("check_url", mw::text_arg("url"), invoke);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), missing("check_url", "url"));
  auto opt = mw::read_argument("cmd_hide_notification", mw::optional_text_arg("id"), invoke);
  ASSERT_TRUE(opt);
  EXPECT_FALSE(*opt);
}

TEST(Dispatcher, TasksAreAnsweredInTheOrderTheyEnd) {
  // proxy_request's row with a body that waits on virtual time: the first
  // call waits 300 ms, the second 100 ms.
  std::vector<std::string> ended;
  std::mutex mutex;
  const mw::StandIns stand_ins = {{"proxy_request", [&](const kerno::Invoke& invoke, const json&) -> mw::CommandResult {
                                     const std::string url = invoke.args.at("request").at("url");
                                     invoke.window.app().runtime().sleep_for(
                                         std::chrono::milliseconds(url == "http://slow/" ? 300 : 100));
                                     std::lock_guard<std::mutex> lock(mutex);
                                     ended.push_back(url);
                                     return mw::CommandOutcome(json("answer for " + url));
                                   }}};
  Shell shell([&](kerno::Invoke i) { mw::dispatch_command_with(mw::command_catalogue(), stand_ins, std::move(i)); });
  shell.open("main");
  auto request = [](const char* url) {
    return json{{"request", {{"url", url}, {"method", "GET"}, {"headers", json::array()}}}};
  };
  auto slow = shell.send("main", "proxy_request", request("http://slow/"));
  auto fast = shell.send("main", "proxy_request", request("http://fast/"));
  // settle starts both tasks; neither can answer before virtual time moves.
  shell.desk->settle();
  EXPECT_FALSE(shell.answer("main", slow));
  EXPECT_FALSE(shell.answer("main", fast));

  // At 100 ms the fast task ends and is answered while the slow one still sleeps; 200 ms more
  // reaches its 300 ms.
  shell.desk->advance(std::chrono::milliseconds(100));
  EXPECT_FALSE(shell.answer("main", slow));
  auto fast_answer = shell.answer("main", fast);
  ASSERT_TRUE(fast_answer);
  EXPECT_EQ(fast_answer->value, json("answer for http://fast/"));

  shell.desk->advance(std::chrono::milliseconds(200));
  auto slow_answer = shell.answer("main", slow);
  ASSERT_TRUE(slow_answer);
  EXPECT_EQ(slow_answer->value, json("answer for http://slow/"));
  EXPECT_EQ(ended, (std::vector<std::string>{"http://fast/", "http://slow/"}));
  // Each call is answered exactly once, whatever order the tasks end in.
  EXPECT_EQ(shell.desk->page_answers("main", slow).size(), 1u);
  EXPECT_EQ(shell.desk->page_answers("main", fast).size(), 1u);
}

TEST(Dispatcher, ATaskArgumentErrorReachesTheErrorCallback) {
  Shell shell;
  shell.open("main");
  // The record has no headers; it is read inside the task, so the error arrives as the answer
  // after settle, not while dispatching.
  auto c = shell.send("main", "proxy_request", {{"request", {{"url", "u"}, {"method", "GET"}}}});
  // dispatch_command has returned; the task reads the argument when it runs.
  shell.desk->settle();
  auto a = shell.answer("main", c);
  ASSERT_TRUE(a);
  EXPECT_FALSE(a->ok);
  EXPECT_EQ(a->value, json(wrong("proxy_request", "request", "missing field `headers`")));

  // A complete record with a method the proxy does not take passes argument reading and is refused
  // by the real body.
  auto method =
      shell.call("main", "proxy_request",
                 {{"request", {{"url", "http://127.0.0.1:1/"}, {"method", "PATCH"}, {"headers", json::array()}}}});
  EXPECT_FALSE(method.ok);
  EXPECT_EQ(method.value, json("Unsupported method"));
}

TEST(Dispatcher, ABodyThatThrowsIsAnsweredAndReportedAsAPanic) {
  std::mutex mutex;
  std::vector<kerno::PanicInfo> panics;
  // The hook is swapped for one that collects panics; the previous hook is put back once the shell
  // is gone.
  auto previous = kerno::set_panic_hook([&](const kerno::PanicInfo& p) {
    std::lock_guard<std::mutex> lock(mutex);
    panics.push_back(p);
  });
  mw::Catalogue rows;
  auto thrower = [](const kerno::Invoke&) -> mw::CommandResult { throw std::runtime_error("boom"); };
  // Rows built as plain aggregates, with no arguments and a body that takes only the Invoke; one
  // runs on the main thread, the other as a task.
  rows.push_back({"sync_boom", mw::RunsOn::MainThread, {}, thrower});
  rows.push_back({"task_boom", mw::RunsOn::Task, {}, thrower});
  {
    // The shell lives in its own block, so it is destroyed before the hook is restored.
    Shell shell([&](kerno::Invoke i) { mw::dispatch_command_with(rows, std::move(i)); });
    shell.open("main");
    auto sync = shell.call("main", "sync_boom");
    EXPECT_FALSE(sync.ok);
    EXPECT_EQ(sync.value, json("command sync_boom panicked: boom"));
    auto task = shell.call("main", "task_boom");
    EXPECT_FALSE(task.ok);
    EXPECT_EQ(task.value, json("command task_boom panicked: boom"));
    // The shell goes on serving.
    EXPECT_EQ(shell.call("main", "sync_boom").value, json("command sync_boom panicked: boom"));
  }
  kerno::set_panic_hook(previous);
  // Three panics: the first sync call, the task call and the repeated sync call.
  ASSERT_EQ(panics.size(), 3u);
  EXPECT_EQ(panics[0].location, "sync_boom");
  EXPECT_EQ(panics[1].location, "task_boom");
  EXPECT_NE(panics[0].message.find("boom"), std::string::npos);
}

TEST(Dispatcher, RealBodiesDoNotRunOnABadArgument) {
  Shell shell;
  shell.open("main");
  shell.open("web-window");
  // Starting from true lets the test see that a refused call leaves the flag alone and a good call
  // sets it to false.
  ASSERT_TRUE(shell.state->is_minimized.set(true));

  // set_window_minimized without its flag leaves is_minimized alone.
  auto a = shell.call("main", "set_window_minimized", json::object());
  EXPECT_EQ(a.value, json(missing("set_window_minimized", "minimized")));
  EXPECT_EQ(shell.state->is_minimized.get_or(false), true);
  EXPECT_TRUE(shell.call("main", "set_window_minimized", {{"minimized", false}}).ok);
  EXPECT_EQ(shell.state->is_minimized.get_or(true), false);

  // broadcast_theme with a number for the theme evaluates nothing anywhere.
  const auto scripts_before = shell.desk->scripts("web-window").size();
  auto b = shell.call("main", "broadcast_theme", {{"theme", 3}});
  EXPECT_FALSE(b.ok);
  EXPECT_EQ(shell.desk->scripts("web-window").size(), scripts_before);

  // check_url with a bad url sends no event.
  auto c = shell.call("main", "check_url", {{"url", json::array()}});
  EXPECT_FALSE(c.ok);
  EXPECT_TRUE(shell.desk->delivered_events("main").empty());
}

TEST(Dispatcher, ProxyRequestFromAPageAnswersTheBodyAsText) {
  // The server echoes back the Cookie header it received, showing what the request carried from
  // the shared state.
  test::LoopbackServer server;
  server.http.Get("/data", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content("{\"cookie\":\"" + req.get_header_value("Cookie") + "\"}", "application/json");
  });
  const int port = server.start();
  ::setenv("no_proxy", "127.0.0.1", 1);

  // no_proxy set above keeps any configured proxy away from the loopback request; the cookie is
  // stored as JSON in the shared state and arrives as sid=s1.
  Shell shell;
  shell.open("main");
  ASSERT_TRUE(shell.state->cookie.set(R"({"sid":"s1"})"));
  // The record is given as a four-element array, the positional form of ProxyRequest, with null as
  // its fourth element.
  auto a = shell.call("main", "proxy_request",
                      {{"request", json::array({"http://127.0.0.1:" + std::to_string(port) + "/data", "GET",
                                                json::array(), nullptr})}});
  // Stopped before the checks, so the server does not stay up if one fails.
  server.stop();
  ASSERT_TRUE(a.ok) << a.value.dump();
  // The text of the body, as a JSON string; not the value it holds.
  EXPECT_EQ(a.value, json(R"({"cookie":"sid=s1"})"));
}

TEST(Dispatcher, SharedStateThatIsNotManaged) {
  // manage_state false builds the app without the shared state, so a row that takes state_arg is
  // refused with this message before its body runs.
  Shell shell(mw::dispatch_command, /*manage_state=*/false);
  shell.open("main");
  auto a = shell.call("main", "proxy_request",
                      {{"request", {{"url", "http://127.0.0.1:1/"}, {"method", "GET"}, {"headers", json::array()}}}});
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.value, json("state not managed for field `state` on command `proxy_request`. You must call "
                          "`.manage()` before using this command"));
}

TEST(Dispatcher, ScaleSizeOnAWindowOf894By300) {
  Shell shell;
  kerno::WindowOptions options;
  options.label = "wallpaper";
  options.inner_size = kerno::LogicalSize{894, 300};
  ASSERT_TRUE(shell.app.create_window(options));
  shell.desk->settle();
  auto a = shell.call("wallpaper", "scale_size", {{"designWidth", 1}, {"designHeight", 1}});
  ASSERT_TRUE(a.ok) << a.value.dump();
  // dump writes each number as a double, so 894.0 rather than 894 shows the body answers with
  // floating values.
  EXPECT_EQ(a.value.dump(), R"({"width":894.0,"height":600.0,"scale_factor":2.0})");
}

TEST(Dispatcher, ATypedBodyGetsEachArgumentByItsKeyInOrder) {
  // Two numbers and two texts side by side: a body that took them by the
  // wrong position would see the other key's value.
  mw::Catalogue rows;
  json seen;
  marovia::AppState* state_seen = nullptr;
  // The body receives the arguments in the order arguments lists them, each read by its own key,
  // so the key order of the args object makes no difference.
  rows.push_back(mw::command(
      "mixed", mw::RunsOn::MainThread,
      mw::arguments(mw::number_arg("first"), mw::text_arg("name"), mw::number_arg("second"), mw::state_arg(),
                    mw::optional_text_arg("note"), mw::text_arg("other"), mw::window_arg()),
      [&](double first, const std::string& name, double second, marovia::AppState& state,
          const std::optional<std::string>& note, const std::string& other,
          const kerno::Window& window) -> mw::CommandResult {
        // seen gathers the six keyed values and the window label into one array; the state is
        // checked by address against the shell's own AppState.
        seen = {first, name, second, note ? json(*note) : json("<none>"), other, window.label()};
        state_seen = &state;
        return mw::CommandOutcome(json("ran"));
      }));
  Shell shell([&](kerno::Invoke i) { mw::dispatch_command_with(rows, std::move(i)); });
  shell.open("main");
  // The first case gives the keys out of order and leaves note absent; the second uses a negative
  // integer and an empty text; the last two are refused at the first bad argument in listed order.
  const struct {
    json args;
    json seen;  // null: refused before the body
    const char* error;
  } cases[] = {
      {{{"second", 2}, {"other", "o"}, {"first", 1}, {"name", "n"}},
       json::array({1.0, "n", 2.0, "<none>", "o", "main"}),
       nullptr},
      {{{"first", 1.5}, {"name", "n"}, {"second", -3}, {"note", "x"}, {"other", ""}},
       json::array({1.5, "n", -3.0, "x", "", "main"}),
       nullptr},
      {{{"first", 1}, {"name", "n"}, {"other", "o"}},
       nullptr,
       "invalid args `second` for command `mixed`: command mixed missing required key second"},
      {{{"first", 1}, {"name", 2}, {"second", 2}, {"other", "o"}},
       nullptr,
       "invalid args `name` for command `mixed`: invalid type: integer `2`, expected a string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    // seen is reset for each case, so null after a refused call shows that the body did not run.
    seen = nullptr;
    auto a = shell.call("main", "mixed", c.args);
    if (c.error) {
      EXPECT_FALSE(a.ok);
      EXPECT_EQ(a.value, json(c.error));
      EXPECT_TRUE(seen.is_null()) << "the body ran";
    } else {
      ASSERT_TRUE(a.ok) << a.value.dump();
      EXPECT_EQ(seen, c.seen);
      EXPECT_EQ(state_seen, shell.state.get());
    }
  }
}

#endif  // MAROVIA_HAVE_HEADLESS
