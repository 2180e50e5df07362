// The core: windows by label, hooks, run events, events, schemes, tray,
// shortcuts, desktop operations and marshalling.
#include <algorithm>
#include <atomic>

#include "fixture.hpp"
#include "kerno/core.hpp"
#include "support/console.hpp"

namespace kerno::test {
namespace {

using Kind = RunEvent::Kind;

// Exercises the application core against a headless desktop backend: each test builds a Shell from
// the fixture, or a Builder directly, then drives the fake desktop with simulated user actions,
// injected failures and virtual time. It checks what the app, its windows and their hooks report
// back. RunLog records the kind and exit code of every run event except window events, and calls
// prevent_exit on ExitRequested while its flag is set, so tests can check that exiting can be
// vetoed. Many tests pair a throwing callback with PanicCapture to show that each throw is
// reported with a location and that the other callbacks still run. Windows are addressed by label,
// and a Window built from the core and a label answers "not found" once that label is gone.
struct RunLog {
  std::vector<Kind> kinds;
  std::vector<int> codes;
  bool prevent_exit = false;
  RunHandler handler() {
    return [this](App&, const RunEvent& e) {
      if (e.kind == Kind::WindowEvent) return;
      kinds.push_back(e.kind);
      codes.push_back(e.exit_code);
      if (e.kind == Kind::ExitRequested && prevent_exit) e.prevent_exit();
    };
  }
};

// windows() must list windows in creation order, not sorted by label: b, a, c here.
TEST(Core, WindowsByLabelInCreationOrder) {
  Shell shell;
  shell.window(options("b"));
  shell.window(options("a"));
  shell.window(options("c"));
  auto labels = [&] {
    std::vector<std::string> out;
    for (auto& w : shell.app.windows()) out.push_back(w.label());
    return out;
  };
  EXPECT_EQ(labels(), (std::vector<std::string>{"b", "a", "c"}));

  // A second window with an existing label is refused with an error, and the first window "a" is
  // left in place.
  auto dup = shell.app.create_window(options("a"));
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error(), "a window with label `a` already exists");

  std::vector<std::string> destroyed;
  // The Destroyed hook sees exists() already false, so the window is gone from the core before its
  // hooks hear of it.
  shell.app.window("a")->on_window_event([&](Window& w, const WindowEvent& e) {
    if (e.kind == WindowEvent::Kind::Destroyed) {
      destroyed.push_back(w.label());
      EXPECT_FALSE(w.exists());
    }
  });
  // destroy() fires the hook synchronously, which is why `destroyed` can be checked right after.
  ASSERT_TRUE(shell.app.window("a")->destroy());
  EXPECT_EQ(destroyed, (std::vector<std::string>{"a"}));
  EXPECT_EQ(labels(), (std::vector<std::string>{"b", "c"}));
  EXPECT_FALSE(shell.app.window("a"));

  // A handle to a gone window answers an error, not a crash.
  Window gone(detail::core_of(shell.app), "a");
  EXPECT_EQ(gone.show().error(), "window `a` not found");
  EXPECT_EQ(gone.inner_size().error(), "window `a` not found");
  // The label is free again.
  EXPECT_TRUE(shell.app.create_window(options("a")));
}

// The headless desktop's fail_next makes only the next backend create_window call fail. The core
// must then drop its half-made entry, or the retry below would hit the duplicate-label error.
TEST(Core, FailedBackendCreationLeavesNoWindow) {
  Shell shell;
  shell.desk->fail_next("create_window", "no display");
  auto w = shell.app.create_window(options("main"));
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error(), "no display");
  EXPECT_FALSE(shell.app.window("main"));
  EXPECT_TRUE(shell.app.create_window(options("main")));
}

// Checks that WindowOptions fields and the start URL are handed to the backend unchanged.
TEST(Core, StartUrlAndOptionsReachTheBackend) {
  Shell shell;
  WindowOptions o = options("web");
  o.url = WindowUrl::external("https://example.com/a?b=1");
  o.initialization_scripts = {"one()", "two()"};
  o.title = "Title";
  shell.window(o);
  auto st = shell.desk->window("web");
  EXPECT_EQ(st.url, "https://example.com/a?b=1");
  EXPECT_EQ(st.title, "Title");
  EXPECT_EQ(st.options.initialization_scripts, (std::vector<std::string>{"one()", "two()"}));
  // The core adds its own bridge script to every window, recognisable here only by the marker it
  // contains.
  EXPECT_NE(st.bridge_script.find("__KERNO__"), std::string::npos);
  EXPECT_EQ(app_url("/wallpaper.html"), "kerno://localhost/wallpaper.html");
}

// Shell starts the run loop during construction, so Ready has already been delivered before the
// first check.
TEST(Core, RunEventsOnExit) {
  RunLog log;
  Shell shell([](Builder&) {}, log.handler());
  EXPECT_EQ(log.kinds, (std::vector<Kind>{Kind::Ready}));
  // No exit code is set until the app actually exits.
  EXPECT_FALSE(shell.desk->exit_code());
  // By the time exit(7) returns, ExitRequested and then Exit have been delivered, and the backend
  // has been told to quit with code 7.
  shell.app.exit(7);
  EXPECT_EQ(log.kinds, (std::vector<Kind>{Kind::Ready, Kind::ExitRequested, Kind::Exit}));
  EXPECT_EQ(log.codes.back(), 7);
  EXPECT_EQ(shell.desk->exit_code(), 7);
  EXPECT_TRUE(shell.desk->quit_called());
  // The loop has ended: posting fails, and so do marshalled calls.
  EXPECT_FALSE(shell.app.post_to_main([] {}));
}

// Closing the last window asks to exit. A run handler that prevents it keeps the app running, with
// no exit code recorded.
TEST(Core, LastWindowClosedAsksToExitAndCanBePrevented) {
  RunLog log;
  log.prevent_exit = true;
  Shell shell([](Builder&) {}, log.handler());
  shell.window(options("main"));
  // user_close simulates the user closing the window, which goes through the close-request path
  // rather than destroy.
  EXPECT_TRUE(shell.desk->user_close("main"));
  EXPECT_EQ(log.kinds, (std::vector<Kind>{Kind::Ready, Kind::ExitRequested}));
  EXPECT_FALSE(shell.desk->exit_code());

  // With prevention off, closing the next last window leads on to Exit with code 0, the default
  // for an exit not asked for with a code.
  log.prevent_exit = false;
  shell.window(options("again"));
  EXPECT_TRUE(shell.desk->user_close("again"));
  EXPECT_EQ(log.kinds, (std::vector<Kind>{Kind::Ready, Kind::ExitRequested, Kind::ExitRequested, Kind::Exit}));
  EXPECT_EQ(shell.desk->exit_code(), 0);
}

// Uses the blocking run() instead of Shell. The exit code must come back out of run() when a
// spawned task calls exit.
TEST(Core, BlockingRunReturnsTheExitCodeFromATask) {
  auto rt = Runtime::manual();
  auto desk = std::make_shared<headless::Desktop>(two_monitors());
  auto app = Builder(headless::make_backend(desk), rt).build();
  ASSERT_TRUE(app);
  std::vector<Kind> kinds;
  // run() blocks until the app exits and returns the code passed to exit, here 3.
  int code = app->run([&](App& a, const RunEvent& e) {
    kinds.push_back(e.kind);
    if (e.kind == Kind::Ready)
      a.spawn("quitter", [a] {
        // Sleeping for zero milliseconds still passes through the runtime before exit is called
        // from the task.
        a.runtime().sleep_for(Millis(0));
        a.exit(3);
      });
  });
  EXPECT_EQ(code, 3);
  EXPECT_EQ(kinds, (std::vector<Kind>{Kind::Ready, Kind::ExitRequested, Kind::Exit}));
}

// Each window event is delivered to every window hook and also to the run handler as a WindowEvent
// run event.
TEST(Core, WindowEventsReachHooksAndTheRunHandler) {
  std::vector<WindowEvent::Kind> run_events;
  Shell shell([](Builder&) {},
              [&](App&, const RunEvent& e) {
                // The run handler only gets a WindowEvent pointer for run events of kind
                // WindowEvent.
                if (e.kind == Kind::WindowEvent) run_events.push_back(e.window->kind);
              });
  PanicCapture panics;
  std::vector<WindowEvent::Kind> hook_events;
  // The window is hidden, so only the two events caused below are expected, with no focus event in
  // between.
  WindowOptions o = options("main", false);  // hidden: no focus event
  // This hook is registered through the options, ahead of the one added later, so it throws before
  // the second hook is reached.
  o.on_window_event = [](Window&, const WindowEvent&) { throw std::runtime_error("hook failed"); };
  Window w = shell.window(o);
  w.on_window_event([&](Window&, const WindowEvent& e) { hook_events.push_back(e.kind); });
  ASSERT_TRUE(w.set_position(PhysicalPosition{10, 10}));
  ASSERT_TRUE(w.set_size(LogicalSize{400, 300}));
  // The second hook still got both events, in the order the calls caused them.
  EXPECT_EQ(hook_events, (std::vector<WindowEvent::Kind>{WindowEvent::Kind::Moved, WindowEvent::Kind::Resized}));
  EXPECT_EQ(run_events.size(), 2u);
  // The throwing hook is reported each time and the next hook still ran.
  auto got = panics.panics();
  // One panic per event: the throwing hook fails for both Moved and Resized.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].location, "window event hook");
  EXPECT_EQ(got[0].message, "hook failed");
}

// Hook ids are nonzero and unique. Removing a hook is idempotent. A window that no longer exists
// accepts no new hooks.
TEST(Core, RemovedWindowHookHearsNothingMore) {
  Shell shell;
  Window w = shell.window(options("main", false));
  std::vector<std::string> heard;
  HookId first = w.on_window_event([&](Window&, const WindowEvent&) { heard.push_back("first"); });
  HookId second = w.on_window_event([&](Window&, const WindowEvent&) { heard.push_back("second"); });
  EXPECT_NE(first, 0u);
  EXPECT_NE(first, second);
  ASSERT_TRUE(w.set_position(PhysicalPosition{10, 10}));
  // Only the first hook is removed, so the second move is heard by "second" alone.
  w.remove_window_event_hook(first);
  w.remove_window_event_hook(first);  // twice: nothing more happens
  ASSERT_TRUE(w.set_position(PhysicalPosition{20, 20}));
  EXPECT_EQ(heard, (std::vector<std::string>{"first", "second", "second"}));
  ASSERT_TRUE(w.destroy());
  // Zero is the id that stands for "no hook registered".
  EXPECT_EQ(w.on_window_event([](Window&, const WindowEvent&) {}), 0u) << "no hook on a window that is gone";
}

// Page-loaded handlers are app-wide and fire for every load in every window, including a window's
// first load of its start page.
TEST(Core, PageLoadedReachesHandlersUntilRemoved) {
  Shell shell;
  std::vector<std::string> loaded;
  HookId id =
      shell.app.on_page_loaded([&](Window& w, const std::string& url) { loaded.push_back(w.label() + " " + url); });
  PanicCapture panics;
  shell.app.on_page_loaded([](Window&, const std::string&) { throw std::runtime_error("handler failed"); });
  Window w = shell.window(options("main"));
  ASSERT_TRUE(shell.desk->user_navigate("main", "https://example.com/a"));
  // After removal, the handler misses the load of /b. The throwing handler still fires for all
  // three loads.
  shell.app.remove_page_loaded(id);
  ASSERT_TRUE(shell.desk->user_navigate("main", "https://example.com/b"));
  EXPECT_EQ(loaded, (std::vector<std::string>{"main kerno://localhost/index.html", "main https://example.com/a"}));
  auto got = panics.panics();
  ASSERT_EQ(got.size(), 3u) << "the throwing handler is reported at each load, the others still ran";
  EXPECT_EQ(got[0].location, "page loaded handler");
}

// A CloseRequested event can be vetoed from the run handler through prevent_close. close() still
// reports success even when the close was vetoed.
TEST(Core, CloseRequestCanBePreventedFromTheRunHandler) {
  Shell shell([](Builder&) {},
              [](App&, const RunEvent& e) {
                if (e.kind == Kind::WindowEvent && e.window->kind == WindowEvent::Kind::CloseRequested)
                  e.window->prevent_close();
              });
  Window w = shell.window(options("main"));
  // close() only asks to close, so the veto keeps the window alive.
  ASSERT_TRUE(w.close());
  EXPECT_TRUE(w.exists());
  // destroy() goes round the close request and the handler's veto entirely.
  ASSERT_TRUE(w.destroy());  // destroy does not ask
  EXPECT_FALSE(w.exists());
}

// When the navigation hook throws, the navigation is allowed rather than blocked.
TEST(Core, NavigationHookPanicLetsTheNavigationGoOn) {
  PanicCapture panics;
  Shell shell;
  WindowOptions o = options("main");
  std::vector<NavigationRequest> seen;
  o.on_navigation = [&](const NavigationRequest& r) -> bool {
    seen.push_back(r);
    if (r.target.find("throw") != std::string::npos) throw std::runtime_error("router failed");
    return r.target.find("myapp://") != 0;
  };
  Window w = shell.window(o);
  // Creating the window already asks the hook once, with an empty current URL since nothing was
  // loaded yet.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].current, "");
  EXPECT_TRUE(shell.desk->user_navigate("main", "https://example.com/throw"));
  EXPECT_EQ(w.url(), "https://example.com/throw");
  ASSERT_EQ(panics.panics().size(), 1u);
  EXPECT_EQ(panics.panics()[0].location, "navigation hook");
  // `current` holds the URL the window showed before this navigation.
  EXPECT_EQ(seen.back().current, "kerno://localhost/index.html");
  // Programmatic navigation asks the hook too.
  ASSERT_TRUE(w.navigate("myapp://openWebWindow?url=x"));
  EXPECT_EQ(w.url(), "https://example.com/throw");
}

// A custom-scheme request counts as from a trusted document only when its
// Referer names an origin the window trusts and the window's document is on
// that origin; the window's own hook sees it before the scheme's handler,
// and the top frame's answer for the address carries the same mark.
TEST(Core, CustomSchemeRequestsAreMarkedByTheirInitiator) {
  // Records every request that reaches the app-level myapp handler, with its trust mark.
  std::vector<SchemeRequest> handled;
  Shell shell([&](Builder& b) {
    b.register_uri_scheme("myapp", [&](App&, const SchemeRequest& r) {
      handled.push_back(r);
      return SchemeResponse{};
    });
  });
  WindowOptions o = options("main");
  o.url = WindowUrl::external("https://portal.test/page?x=1");
  o.trusts_origin = [](const std::string& origin) { return origin == "https://portal.test"; };
  std::vector<bool> hooked, answered;
  o.on_scheme_request = [&](const SchemeRequest& r) -> std::optional<SchemeResponse> {
    hooked.push_back(r.from_trusted_document);
    // For any URI without "own", the window hook gives no answer, so the request falls through to
    // the scheme's handler.
    if (r.uri.find("own") == std::string::npos) return std::nullopt;
    SchemeResponse mine;
    mine.status = 204;
    return mine;
  };
  // Drops every myapp: top-frame answer, so those navigations never commit, and records the trust
  // mark it saw.
  o.on_top_frame_response = [&](const NavigationRequest& r) {
    if (r.target.starts_with("myapp:")) answered.push_back(r.from_trusted_document);
    return !r.target.starts_with("myapp:");
  };
  Window w = shell.window(o);
  struct Case {
    const char* referer;  // "" none
    bool trusted;
  };
  // Each referer is compared by scheme, host and port: another scheme, port or subdomain gives
  // another origin. A missing or unparsable referer is never trusted.
  const Case cases[] = {
      {"https://portal.test/", true},
      {"https://portal.test/other/path?q=1", true},
      {"https://portal.test:443/", true},  // the default port is no other origin
      {"https://ads.test/", false},
      {"http://portal.test/", false},
      {"https://portal.test:8443/", false},
      {"https://sub.portal.test/", false},
      {"", false},
      {"garbage", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.referer);
    handled.clear();
    hooked.clear();
    answered.clear();
    // Returns false because the response hook drops the myapp: answer. The request still reached
    // both the window hook and the scheme handler exactly once.
    EXPECT_FALSE(shell.desk->navigate_top_from("main", "myapp://setting?x=1", c.referer));
    ASSERT_EQ(handled.size(), 1u);
    EXPECT_EQ(handled[0].from_trusted_document, c.trusted);
    // `document` is the URL of the window's current document, not the referer.
    EXPECT_EQ(handled[0].document, "https://portal.test/page?x=1");
    EXPECT_EQ(hooked, std::vector<bool>{c.trusted});
    EXPECT_EQ(answered, std::vector<bool>{c.trusted});
  }
  // The header's name in any case; the window's hook may answer itself.
  handled.clear();
  // A request with a lowercase "referer" header is still read as the Referer.
  SchemeRequest lower;
  lower.uri = "myapp://own";
  lower.headers = {{"referer", "https://portal.test/"}};
  // The URI contains "own", so the window hook answers 204 itself and the app-level handler is
  // never called.
  EXPECT_EQ(shell.desk->page_request("main", "myapp", lower).status, 204);
  EXPECT_TRUE(handled.empty());
  EXPECT_EQ(hooked.back(), true);
  // Another document in the window: the portal's Referer no longer counts.
  ASSERT_TRUE(shell.desk->user_navigate("main", "https://ads.test/"));
  answered.clear();
  EXPECT_FALSE(shell.desk->navigate_top_from("main", "myapp://setting?x=2", "https://portal.test/"));
  EXPECT_EQ(answered, std::vector<bool>{false});
  // The shell's own pages send no Referer: a request without one from a
  // window showing one counts as that page's; one naming another origin not.
  WindowOptions local = options("local");
  local.trusts_origin = [](const std::string& origin) { return origin == "kerno://localhost"; };
  local.on_top_frame_response = o.on_top_frame_response;
  shell.window(local);
  answered.clear();
  // user_navigate sends no Referer, so the request counts as coming from the local page. Naming a
  // foreign origin in the Referer does not.
  EXPECT_FALSE(shell.desk->user_navigate("local", "myapp://setting?x=4"));
  EXPECT_FALSE(shell.desk->navigate_top_from("local", "myapp://setting?x=5", "https://ads.test/"));
  EXPECT_EQ(answered, (std::vector<bool>{true, false}));
  // A window that names no trusted origin trusts nothing.
  WindowOptions plain = options("plain");
  plain.url = WindowUrl::external("https://portal.test/");
  shell.window(plain);
  handled.clear();
  // No response hook here, so the myapp: navigation commits and returns true.
  EXPECT_TRUE(shell.desk->navigate_top_from("plain", "myapp://setting?x=3", "https://portal.test/"));
  ASSERT_EQ(handled.size(), 1u);
  EXPECT_FALSE(handled[0].from_trusted_document);
}

// The top-frame response hook can drop a loaded answer so it never commits. A throw counts as
// keeping it. Sub-frame navigations never reach this hook.
TEST(Core, TopFrameResponseHookDropsTheAnswerAndFramesCommitNothing) {
  PanicCapture panics;
  Shell shell;
  WindowOptions o = options("main");
  std::vector<NavigationRequest> navigations, responses;
  o.on_navigation = [&](const NavigationRequest& r) {
    navigations.push_back(r);
    return true;
  };
  o.on_top_frame_response = [&](const NavigationRequest& r) -> bool {
    responses.push_back(r);
    if (r.target.find("throw") != std::string::npos) throw std::runtime_error("hook failed");
    return r.target.find("drop") == std::string::npos;
  };
  Window w = shell.window(o);
  // The window's first load already passed through the response hook as a top-frame response.
  ASSERT_EQ(responses.size(), 1u);
  EXPECT_TRUE(responses[0].top_frame);

  struct Case {
    const char* target;
    bool commits;
  };
  // `expected` follows the last committed top-frame URL. A dropped answer leaves it unchanged, so
  // the next response's `current` is still the older page.
  std::string expected = "kerno://localhost/index.html";
  for (const Case& c : {Case{"https://portal.test/drop", false}, Case{"https://portal.test/a", true},
                        Case{"https://portal.test/throw", true}, Case{"https://portal.test/drop?x", false}}) {
    const auto before = responses.size();
    // user_navigate returns whether the navigation committed, e.g. "/drop" leaves the window on
    // index.html.
    EXPECT_EQ(shell.desk->user_navigate("main", c.target), c.commits) << c.target;
    ASSERT_EQ(responses.size(), before + 1) << c.target;
    EXPECT_EQ(responses.back().target, c.target);
    EXPECT_EQ(responses.back().current, expected) << c.target;
    if (c.commits) expected = c.target;
    EXPECT_EQ(w.url(), expected) << c.target;
  }
  // Only the "throw" target raised, and its navigation still committed.
  ASSERT_EQ(panics.panics().size(), 1u);
  EXPECT_EQ(panics.panics()[0].location, "top-frame response hook");

  // A sub-frame's navigation reaches the navigation hook marked as such and
  // never the response hook nor the window's address.
  const auto answered = responses.size();
  // A sub-frame navigation returns true once allowed, but it only reaches the navigation hook.
  EXPECT_TRUE(shell.desk->frame_navigate("main", "https://other.test/frame"));
  ASSERT_FALSE(navigations.empty());
  EXPECT_EQ(navigations.back().target, "https://other.test/frame");
  EXPECT_FALSE(navigations.back().top_frame);
  EXPECT_EQ(navigations.back().current, expected);
  EXPECT_EQ(responses.size(), answered);
  EXPECT_EQ(w.url(), expected);
}

// A navigation blocked by the hook must not discard invoke calls that the page still has pending.
TEST(Core, BlockedNavigationKeepsPendingAnswers) {
  std::vector<Invoke> calls;
  Shell shell([&](Builder& b) { b.invoke_handler([&](Invoke i) { calls.push_back(i); }); });
  WindowOptions o = options("main");
  o.on_navigation = [](const NavigationRequest& r) { return r.target.rfind("myapp://", 0) != 0; };
  shell.window(o);
  // page_invoke starts a page-side call whose answer stays pending until it is resolved.
  auto call = shell.desk->page_invoke("main", "x");
  EXPECT_FALSE(shell.desk->user_navigate("main", "myapp://action?x=1"));
  ASSERT_EQ(calls.size(), 1u);
  // The invoke is resolved after the blocked navigation, and its answer still reaches the page.
  calls[0].resolve("still here");
  EXPECT_EQ(shell.desk->page_answer("main", call)->value, "still here");
}

// emit_all keeps delivering after a delivery fails and returns the first error it met.
TEST(Core, EmitReportsTheFirstDeliveryErrorAndStillDeliversToOthers) {
  Shell shell;
  shell.window(options("a"));
  shell.window(options("b"));
  shell.window(options("c"));
  // Only the first delivery fails, and windows are visited in creation order, so "a" gets nothing
  // while "b" and "c" each get one.
  shell.desk->fail_next("deliver_event", "page a gone");
  auto st = shell.app.emit_all("login_success", nullptr);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), "page a gone");
  EXPECT_TRUE(shell.desk->delivered_events("a").empty());
  ASSERT_EQ(shell.desk->delivered_events("b").size(), 1u);
  // An event emitted by the app rather than a window carries no source label.
  EXPECT_EQ(shell.desk->delivered_events("b")[0].source, std::nullopt);
  EXPECT_EQ(shell.desk->delivered_events("c").size(), 1u);

  // emit_to delivers to the named window only; an unknown label is an error.
  ASSERT_TRUE(shell.app.emit_to("b", "redirect", "/dashboard"));
  EXPECT_EQ(shell.desk->delivered_events("b").size(), 2u);
  EXPECT_EQ(shell.desk->delivered_events("c").size(), 1u);
  EXPECT_EQ(shell.app.emit_to("zz", "x", nullptr).error(), "window `zz` not found");
}

// Events go only into documents that may listen, as the screen says for the
// document in the window when the event is delivered.
TEST(Core, EventsReachOnlyDocumentsThatMayListen) {
  // The command screen decides per delivery, using the window's label and its current document
  // URL, whether the document may run "plugin:event|listen".
  std::vector<std::string> screened;
  Shell shell([&](Builder& b) {
    b.command_screen([&](const std::string& label, const std::string& url, const std::string& command) -> Status {
      screened.push_back(command);
      if (url.starts_with("kerno://localhost/")) return ok();
      // Documents from the portal may listen, except in the window labelled "child".
      if (url.starts_with("https://portal.example/") && label != "child") return ok();
      return fail("no");
    });
  });
  auto at = [](std::string label, std::string url) {
    WindowOptions o = options(std::move(label));
    o.url = WindowUrl::external(std::move(url));
    return o;
  };
  shell.window(options("local"));
  shell.window(at("main", "https://portal.example/home"));
  shell.window(at("child", "https://portal.example/home"));  // a label no scope lists
  shell.window(at("other", "https://other.example/"));
  // Refused windows are skipped silently: emit_all still succeeds.
  ASSERT_TRUE(shell.app.emit_all("login_success", json::array({json::array({"token", "s3cr3t"})})));
  EXPECT_EQ(shell.desk->delivered_events("local").size(), 1u);
  EXPECT_EQ(shell.desk->delivered_events("main").size(), 1u);
  EXPECT_TRUE(shell.desk->delivered_events("child").empty());
  EXPECT_TRUE(shell.desk->delivered_events("other").empty());
  // Every question put to the screen during delivery is about the listen command.
  EXPECT_TRUE(
      std::all_of(screened.begin(), screened.end(), [](const std::string& c) { return c == "plugin:event|listen"; }));
  // Sent from a window, and to one window by name: the same screen.
  ASSERT_TRUE(shell.app.window("main")->emit("setting_updated", json::object()));
  // Still succeeds even though the screen keeps the event out of "child".
  ASSERT_TRUE(shell.app.emit_to("child", "redirect", "/x"));
  EXPECT_EQ(shell.desk->delivered_events("main").size(), 2u);
  EXPECT_TRUE(shell.desk->delivered_events("child").empty());
  // Once main's document is another host's, it gets nothing more.
  ASSERT_TRUE(shell.desk->user_navigate("main", "https://foreign.example/"));
  ASSERT_TRUE(shell.app.emit_all("login_success", nullptr));
  EXPECT_EQ(shell.desk->delivered_events("main").size(), 2u);
  // local has now received three: both emit_all calls and main's own emit.
  EXPECT_EQ(shell.desk->delivered_events("local").size(), 3u);
}

// Registered schemes are served per window. A throwing handler becomes a 500 and is reported as a
// panic.
TEST(Core, SchemesAndAssets) {
  PanicCapture panics;
  Shell shell([](Builder& b) {
    b.register_uri_scheme("myapp", [](App&, const SchemeRequest& r) {
      SchemeResponse res;
      res.body = r.uri + " from " + r.label;
      return res;
    });
    b.register_uri_scheme(
        "broken", [](App&, const SchemeRequest&) -> SchemeResponse { throw std::runtime_error("handler failed"); });
  });
  shell.window(options("main"));
  // The backend lists schemes by name, not in registration order: broken before myapp.
  EXPECT_EQ(shell.desk->window("main").schemes, (std::vector<std::string>{"broken", "myapp"}));
  SchemeRequest r;
  r.uri = "myapp://main";
  EXPECT_EQ(shell.desk->page_request("main", "myapp", r).body, "myapp://main from main");
  r.uri = "kerno://localhost/index.html";
  // The built-in kerno scheme answers 404 when no assets handler was given, as does any scheme
  // that was never registered.
  EXPECT_EQ(shell.desk->page_request("main", "kerno", r).status, 404);  // no assets handler
  EXPECT_EQ(shell.desk->page_request("main", "other", r).status, 404);
  EXPECT_EQ(shell.desk->page_request("main", "broken", r).status, 500);
  EXPECT_EQ(panics.panics().size(), 1u);

  // With an assets handler, kerno requests go to it. The handler never sets a status, so it
  // defaults to 200.
  Shell with_assets([](Builder& b) {
    b.assets([](App&, const SchemeRequest&) {
      SchemeResponse res;
      res.content_type = "text/html";
      res.body = "<html></html>";
      return res;
    });
  });
  with_assets.window(options("main"));
  auto res = with_assets.desk->page_request("main", "kerno", r);
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.content_type, "text/html");
}

TEST(Core, TrayMenuAndEvents) {
  std::vector<TrayEvent> events;
  Shell shell([&](Builder& b) {
    TrayOptions t;
    t.tooltip = "Marovia";
    // A nested menu: the submenu holds an enabled item and a disabled one (the third argument
    // false).
    t.menu = {MenuItem::submenu("Autostart", {MenuItem::item("autostart_enable", "On"),
                                              MenuItem::item("autostart_disable", "Off", false)}),
              MenuItem::separator(), MenuItem::item("quit", "Quit")};
    b.tray(t);
    b.on_tray_event([&](App&, const TrayEvent& e) { events.push_back(e); });
  });
  auto tray = shell.desk->tray();
  ASSERT_TRUE(tray);
  EXPECT_EQ(tray->tooltip, "Marovia");
  EXPECT_TRUE(shell.desk->tray_menu_click("autostart_enable"));
  // Clicks on disabled or unknown items return false and produce no tray event, which is why only
  // two events arrive.
  EXPECT_FALSE(shell.desk->tray_menu_click("autostart_disable"));  // disabled
  EXPECT_FALSE(shell.desk->tray_menu_click("missing"));
  // Tray clicks other than menu items reach the same handler, with their own kind.
  shell.desk->tray_click(TrayEvent::Kind::DoubleClick, {5, 6});
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].kind, TrayEvent::Kind::MenuItem);
  EXPECT_EQ(events[0].id, "autostart_enable");
  EXPECT_EQ(events[1].kind, TrayEvent::Kind::DoubleClick);

  // set_menu replaces the whole menu, so ids from the old menu stop working.
  ASSERT_TRUE(shell.app.tray().set_menu({MenuItem::item("quit", "Quit")}));
  EXPECT_FALSE(shell.desk->tray_menu_click("autostart_enable"));
  ASSERT_TRUE(shell.app.tray().set_tooltip("New"));
  EXPECT_EQ(shell.desk->tray()->tooltip, "New");
  shell.desk->fail_next("tray_set_visible", "no tray host");
  // Tray calls report backend failures as errors.
  EXPECT_EQ(shell.app.tray().set_visible(false).error(), "no tray host");
}

// A tray that cannot be created fails build() with the backend's error before setup ever runs.
TEST(Core, TrayCreationFailureFailsTheBuild) {
  auto desk = std::make_shared<headless::Desktop>();
  desk->fail_next("tray_create", "no tray");
  bool setup_ran = false;
  auto app = Builder(headless::make_backend(desk), Runtime::manual())
                 .tray(TrayOptions{})
                 .setup([&](App&) {
                   setup_ran = true;
                   return ok();
                 })
                 .build();
  ASSERT_FALSE(app);
  EXPECT_EQ(app.error(), "no tray");
  EXPECT_FALSE(setup_ran);
}

// Plugins run before setup, and state registered with manage() is already visible to both.
TEST(Core, BuilderOrderStateAndSetupFailure) {
  struct Counter {
    int n = 0;
  };
  std::vector<std::string> order;
  auto desk = std::make_shared<headless::Desktop>();
  auto app = Builder(headless::make_backend(desk), Runtime::manual())
                 .manage(std::make_shared<Counter>())
                 .plugin(Plugin{"first",
                                [&](App& a) {
                                  order.push_back("plugin");
                                  // The managed Counter is reachable from inside the plugin's
                                  // init.
                                  EXPECT_TRUE(a.state<Counter>());
                                  return ok();
                                }})
                 .setup([&](App& a) -> Status {
                   order.push_back("setup");
                   a.state<Counter>()->n = 5;
                   auto w = a.create_window(options("main"));
                   // A failing setup would turn the window error into the build error.
                   if (!w) return fail(w.error());
                   return ok();
                 })
                 .build();
  ASSERT_TRUE(app);
  EXPECT_EQ(order, (std::vector<std::string>{"plugin", "setup"}));
  EXPECT_EQ(app->state<Counter>()->n, 5);
  // state<T>() is empty for a type that was never managed.
  EXPECT_FALSE(app->state<std::string>());
  EXPECT_TRUE(desk->has_window("main"));

  // A setup that fails makes build() fail with the same message.
  auto failing = Builder(headless::make_backend(std::make_shared<headless::Desktop>()), Runtime::manual())
                     .setup([](App&) -> Status { return fail("setup failed"); })
                     .build();
  ASSERT_FALSE(failing);
  EXPECT_EQ(failing.error(), "setup failed");
}

// A managed value is found under the narrower types it names, as the same
// object: the second base sits at an offset, so a view that is not adjusted
// to its base would read the wrong fields.
struct First {
  int first = 1;
};
struct Second {
  int second = 2;
};
// managed_views lists the base types under which the value is also found. Whole is listed under
// First and Second.
struct Whole : First, Second {
  using managed_views = std::tuple<First, Second>;
  int own = 3;
};
// Unlisted names no views. Managing it after Whole does not take the First view from Whole.
struct Unlisted : First {
  int own = 4;
};

TEST(Core, ManagedValueIsFoundUnderItsViews) {
  auto whole = std::make_shared<Whole>();
  auto later = std::make_shared<Whole>();
  auto app = Builder(headless::make_backend(std::make_shared<headless::Desktop>()), Runtime::manual())
                 .manage(whole)
                 .manage(std::make_shared<Unlisted>())
                 .build();
  ASSERT_TRUE(app);
  ASSERT_TRUE(app->state<Second>());
  // Compared with static_cast to Second*, the pointer must carry the offset of the second base,
  // not point at the start of Whole.
  EXPECT_EQ(app->state<Second>().get(), static_cast<Second*>(whole.get()));
  EXPECT_EQ(app->state<Second>()->second, 2);
  EXPECT_EQ(app->state<First>().get(), static_cast<First*>(whole.get()));
  // The value is also found under its own type, as the same shared pointer.
  EXPECT_EQ(app->state<Whole>(), whole);

  // Managed on the running application, the views follow the new value.
  app->manage(later);
  EXPECT_EQ(app->state<Second>().get(), static_cast<Second*>(later.get()));
  EXPECT_EQ(app->state<Whole>(), later);
}

TEST(Core, GlobalShortcuts) {
  Shell shell;
  std::vector<std::string> pressed;
  auto handler = [&](App&, const std::string& acc) { pressed.push_back(acc); };
  auto sc = shell.app.shortcuts();
  // Registering an accelerator already held by this app fails.
  ASSERT_TRUE(sc.register_shortcut("CommandOrControl+Shift+D", handler));
  EXPECT_TRUE(sc.is_registered("CommandOrControl+Shift+D"));
  EXPECT_FALSE(sc.register_shortcut("CommandOrControl+Shift+D", handler));
  EXPECT_TRUE(shell.desk->press_shortcut("CommandOrControl+Shift+D"));
  EXPECT_EQ(pressed, (std::vector<std::string>{"CommandOrControl+Shift+D"}));

  // take_shortcut makes another holder own Alt+X, so registering it fails with the desktop's
  // message and nothing is recorded.
  shell.desk->take_shortcut("Alt+X", "HotKey already registered");
  auto taken = sc.register_shortcut("Alt+X", handler);
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error(), "HotKey already registered");
  EXPECT_FALSE(sc.is_registered("Alt+X"));
  // Refused: empty, a trailing modifier, modifiers only, unknown modifiers, unknown keys, and
  // function keys past F24.
  for (const char* bad : {"", "Shift+", "Ctrl+Shift", "Hyper+K", "Ctrl+Foo", "Ctrl+F25"})
    EXPECT_FALSE(sc.register_shortcut(bad, handler)) << bad;

  ASSERT_TRUE(sc.register_shortcut("Ctrl+F1", handler));
  // Once unregistered, pressing the key does nothing, and a second unregister reports failure.
  ASSERT_TRUE(sc.unregister("Ctrl+F1"));
  EXPECT_FALSE(shell.desk->press_shortcut("Ctrl+F1"));
  EXPECT_FALSE(sc.unregister("Ctrl+F1"));
  ASSERT_TRUE(sc.register_shortcut("Alt+1", handler));
  // unregister_all drops every shortcut from the desktop as well as from the app.
  ASSERT_TRUE(sc.unregister_all());
  EXPECT_TRUE(shell.desk->registered_shortcuts().empty());
  EXPECT_FALSE(sc.is_registered("CommandOrControl+Shift+D"));
}

// Desktop operations pass straight through to the backend, and backend failures come back as
// errors.
TEST(Core, DesktopOperations) {
  Shell shell;
  auto d = shell.app.desktop();
  ASSERT_TRUE(d.message_box("Title", "Text", MessageKind::Error));
  ASSERT_EQ(shell.desk->message_boxes().size(), 1u);
  EXPECT_EQ(shell.desk->message_boxes()[0].text, "Text");
  EXPECT_EQ(d.wallpaper(), "/usr/share/backgrounds/default.png");
  ASSERT_TRUE(d.set_wallpaper("/tmp/w.png"));
  EXPECT_EQ(d.wallpaper(), "/tmp/w.png");
  // fail_always keeps failing every call until clear_failure, unlike the one-shot fail_next.
  shell.desk->fail_always("set_wallpaper", "no schema");
  EXPECT_EQ(d.set_wallpaper("/tmp/x.png").error(), "no schema");
  EXPECT_EQ(d.set_wallpaper("/tmp/x.png").error(), "no schema");
  shell.desk->clear_failure("set_wallpaper");
  EXPECT_TRUE(d.set_wallpaper("/tmp/x.png"));
  // Only successful sets enter the wallpaper history.
  EXPECT_EQ(shell.desk->wallpaper_history(), (std::vector<std::string>{"/tmp/w.png", "/tmp/x.png"}));
}

TEST(Core, WallpaperPathsOnly) {
  Shell shell;
  auto d = shell.app.desktop();
  // Paths that would resolve against the working folder never reach the desktop.
  for (const char* refused : {"", "paper1.png", "./paper1.png", "~/paper1.png"}) {
    SCOPED_TRACE(refused);
    EXPECT_FALSE(d.set_wallpaper(refused));
  }
  // The explicit length 12 keeps the embedded NUL inside the string, and such a path is refused.
  EXPECT_FALSE(d.set_wallpaper(std::string("/tmp/a\0b.png", 12)));
  EXPECT_TRUE(shell.desk->wallpaper_history().empty());
  EXPECT_EQ(shell.desk->current_wallpaper(), "/usr/share/backgrounds/default.png");

  // Only a local file counts as the wallpaper's path.
  shell.desk->set_current_wallpaper("https://example.com/w.png");
  // A current wallpaper that is a URL rather than a local file makes wallpaper() fail, with the
  // value in the message.
  EXPECT_EQ(d.wallpaper().error(), "the desktop wallpaper is not a local file: https://example.com/w.png");
  ASSERT_TRUE(d.set_wallpaper("/tmp/测试/w.png"));
  EXPECT_EQ(d.wallpaper(), "/tmp/测试/w.png");
  // A plain wallpaper is recorded in the history as an empty entry, and wallpaper() fails while it
  // is set.
  ASSERT_TRUE(d.set_plain_wallpaper());
  EXPECT_TRUE(shell.desk->plain_wallpaper());
  EXPECT_FALSE(d.wallpaper());
  ASSERT_TRUE(d.set_wallpaper("/tmp/w.png"));
  EXPECT_FALSE(shell.desk->plain_wallpaper());
  EXPECT_EQ(shell.desk->wallpaper_history(), (std::vector<std::string>{"/tmp/测试/w.png", "", "/tmp/w.png"}));
  shell.desk->fail_next("set_plain_wallpaper", "read-only");
  EXPECT_EQ(d.set_plain_wallpaper().error(), "read-only");

  EXPECT_EQ(d.default_wallpaper(), "/usr/share/backgrounds/default.png");
  // A desktop with no default wallpaper makes default_wallpaper() empty.
  shell.desk->set_default_wallpaper(std::nullopt);
  EXPECT_FALSE(d.default_wallpaper());
  shell.desk->set_default_wallpaper("/usr/share/images/x.jpg");
  shell.desk->fail_next("default_wallpaper", "no schema");
  // The failure is one-shot: the next call returns the default again.
  EXPECT_EQ(d.default_wallpaper().error(), "no schema");
  EXPECT_EQ(d.default_wallpaper(), "/usr/share/images/x.jpg");
}

TEST(Core, DesktopPointerCaptureAndLinks) {
  Shell shell;
  auto d = shell.app.desktop();
  EXPECT_FALSE(d.is_elevated());
  shell.desk->set_elevated(true);
  EXPECT_TRUE(d.is_elevated());
  ASSERT_TRUE(d.open_external("https://example.com/help"));
  EXPECT_EQ(shell.desk->opened_externally(), (std::vector<std::string>{"https://example.com/help"}));
  shell.desk->set_cursor({12, 34});
  EXPECT_EQ(d.cursor_position(), (PhysicalPosition{12, 34}));

  Window w = shell.window(options("main"));
  // The default capture is 800 by 600 RGBA, so 800 * 600 * 4 = 1,920,000 bytes.
  auto img = w.capture();
  ASSERT_TRUE(img);
  EXPECT_EQ(img->width, 800u);
  EXPECT_EQ(img->rgba.size(), 800u * 600u * 4u);
  // set_capture replaces what the window's capture returns.
  shell.desk->set_capture("main", Image{1, 1, {1, 2, 3, 4}});
  EXPECT_EQ(w.capture()->rgba, (std::vector<std::uint8_t>{1, 2, 3, 4}));
}

TEST(Core, FailNextFailsOnlyTheNextCalls) {
  Shell shell;
  Window w = shell.window(options("main"));
  // The third argument makes the next two calls fail, and the third succeeds.
  shell.desk->fail_next("set_size", "refused", 2);
  EXPECT_EQ(w.set_size(LogicalSize{10, 10}).error(), "refused");
  EXPECT_EQ(w.set_size(LogicalSize{10, 10}).error(), "refused");
  EXPECT_TRUE(w.set_size(LogicalSize{10, 10}));
  // inner_size reports the size that was set, as a PhysicalSize.
  EXPECT_EQ(w.inner_size(), (PhysicalSize{10, 10}));
}

TEST(Core, ScriptsWithResults) {
  Shell shell;
  Window w = shell.window(options("main"));
  // The evaluator stands in for the page's script engine: one expression gives a value, and
  // anything else an error.
  shell.desk->set_script_evaluator("main", [](const std::string& s) -> Result<json> {
    if (s == "document.title") return json("Portal");
    return fail("ReferenceError");
  });
  std::vector<Result<json>> results;
  // eval_with_result returns once the script is queued. The callback gets the value or the
  // script's error later.
  ASSERT_TRUE(w.eval_with_result("document.title", [&](Result<json> r) { results.push_back(r); }));
  ASSERT_TRUE(w.eval_with_result("nope()", [&](Result<json> r) { results.push_back(r); }));
  ASSERT_TRUE(w.eval("plain()"));
  EXPECT_TRUE(results.empty());  // later, on the main thread
  // pump runs queued main-thread work, which delivers both results in call order.
  shell.desk->pump();
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0], json("Portal"));
  EXPECT_EQ(results[1].error(), "ReferenceError");
  // The plain eval ran as well, in the same order as the calls.
  EXPECT_EQ(shell.desk->scripts("main"), (std::vector<std::string>{"document.title", "nope()", "plain()"}));
}

TEST(Core, MarshalledCallsFromTasks) {
  Shell shell;
  Window w = shell.window(options("main"));
  Status shown = fail("not run");
  bool on_main_inside = false;
  // The worker task runs off the main thread, so window calls made from it are marshalled to the
  // main thread and wait for their result.
  shell.app.spawn("worker", [&] {
    EXPECT_FALSE(w.app().on_main_thread());
    shown = w.hide();
    (void)w.app().run_on_main([&] { on_main_inside = w.app().on_main_thread(); });
  });
  // settle runs the desktop until queued work and the task have finished.
  shell.desk->settle();
  EXPECT_TRUE(shown);
  EXPECT_TRUE(on_main_inside);
  EXPECT_FALSE(shell.desk->window("main").visible);

  // A failed post is the call's error.
  shell.desk->fail_always("post", "queue full");
  Status st = ok();
  shell.app.spawn("worker", [&] { st = w.show(); });
  shell.desk->settle();
  EXPECT_EQ(st.error(), "queue full");
  shell.desk->clear_failures();

  // Work still queued when the loop ends answers an error instead of hanging.
  std::atomic<bool> finished{false};
  Status late = ok();
  shell.app.spawn("late", [&] {
    late = w.show();
    finished = true;
  });
  // Waits up to about two seconds until the late task's call is queued on the main thread, so the
  // exit below finds it pending.
  for (int i = 0; i < 2000 && shell.desk->pending() == 0; ++i) std::this_thread::sleep_for(Millis(1));
  shell.app.exit(0);
  shell.desk->settle();
  // The task finished instead of blocking forever, and its call got an error.
  EXPECT_TRUE(finished);
  EXPECT_FALSE(late);
}

// A web process that ends on its own takes the page with it: the window loads
// its own address again (without one, the page it was showing), at most three
// times within a minute; the next end within the minute leaves the window,
// with one line, and later ends add nothing. An end the program asked for
// reloads nothing.
TEST(Core, EndedWebProcessReloadsThePageAtMostThreeTimesAMinute) {
  Shell shell;
  support::ConsoleCapture console;
  shell.window(options("main"));
  Window card = shell.window(options("card"));
  // The own address is what a crash reloads, even after the window has moved away from it. Setting
  // it on an unknown label fails.
  ASSERT_TRUE(card.set_own_address("kerno://localhost/wallpaper"));
  EXPECT_FALSE(Window(detail::core_of(shell.app), "none").set_own_address("kerno://localhost/x"));
  ASSERT_TRUE(shell.desk->user_navigate("main", "https://example.com/a"));
  ASSERT_TRUE(shell.desk->user_navigate("card", "https://example.com/away"));
  // Counts the loads in a window's history, so each reload adds one.
  auto loads = [&](const std::string& label) { return shell.desk->window(label).history.size(); };
  auto end = [&](const std::string& label, WebProcessEnd how) {
    const auto before = loads(label);
    shell.desk->end_web_process(label, how);
    // Reloads are scheduled on the runtime, so the end is only counted after the runtime goes
    // idle.
    shell.rt->run_until_idle();
    return loads(label) - before;
  };

  // An end asked for by the program reloads nothing.
  EXPECT_EQ(end("main", WebProcessEnd::ByProgram), 0u);
  struct Case {
    std::string label;
    WebProcessEnd how;
    std::chrono::seconds after;  // virtual time before the end
    std::size_t reloads;
  };
  // Trace with cumulative virtual time: main reloads at 0, 10 and 20 s, and card at 0, 10 and 20
  // s. At 59 s card has three within the minute and is left. At 61 s main's reload at 0 s has aged
  // out, leaving two, so it reloads once more. At 62 s it has three and is left.
  const std::vector<Case> cases = {
      {"main", WebProcessEnd::Crashed, 0s, 1},         {"card", WebProcessEnd::Crashed, 0s, 1},
      {"card", WebProcessEnd::ExceededMemory, 10s, 1}, {"main", WebProcessEnd::Crashed, 0s, 1},
      {"card", WebProcessEnd::Crashed, 10s, 1},        {"main", WebProcessEnd::Crashed, 0s, 1},
      {"card", WebProcessEnd::Crashed, 39s, 0},  // the fourth within 60 s: left
      {"card", WebProcessEnd::Crashed, 1s, 0},   // left for good
      {"main", WebProcessEnd::Crashed, 1s, 1},   // its first reload is a minute old: two in the minute
      {"main", WebProcessEnd::Crashed, 1s, 0},   // three in the minute: left
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    shell.rt->advance(std::chrono::duration_cast<std::chrono::milliseconds>(c.after));
    EXPECT_EQ(end(c.label, c.how), c.reloads) << "case " << i << " (" << c.label << ")";
  }
  // main has no own address, so it reloads the page it was showing; card reloads its own address,
  // not the page it moved to.
  EXPECT_EQ(shell.desk->window("main").url, "https://example.com/a");
  EXPECT_EQ(shell.desk->window("card").url, "kerno://localhost/wallpaper");
  std::vector<std::string> left;
  for (const auto& line : console.err_lines())
    if (line.find("left as it is") != std::string::npos) left.push_back(line);
  // Exactly one "left" line per window, and later ends of card add none.
  EXPECT_EQ(left, (std::vector<std::string>{
                      "[kerno] the web process of window \"card\" ended (crashed); reloaded 3 times within 60 s, it "
                      "is left as it is",
                      "[kerno] the web process of window \"main\" ended (crashed); reloaded 3 times within 60 s, it "
                      "is left as it is"}));
}

}  // namespace
}  // namespace kerno::test
