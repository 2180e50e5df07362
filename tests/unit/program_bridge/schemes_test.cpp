// The `myapp` and `auth-callback` schemes and `check_url` on the simulated desktop.
#ifdef MAROVIA_HAVE_HEADLESS
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "program/startup/env_config.hpp"
#include "shell_fixture.hpp"
#include "support/console.hpp"
#include "test_common/console_text.hpp"
#include "window_manager/main_window.hpp"

namespace mw = marovia::program;
using bridge_test::json;
using bridge_test::Shell;

namespace {

// Only the URI is set; the scheme handlers under test read nothing else.
kerno::SchemeRequest request(const std::string& uri) {
  kerno::SchemeRequest r;
  r.uri = uri;
  return r;
}

// A restore that blocks until released, counting its starts and ends and
// how many ran at once.
struct BlockingRestore {
  // Every field below is read and written only under this mutex.
  std::mutex mutex;
  std::condition_variable cv;
  bool released = false;
  int started = 0;
  int finished = 0;
  int running = 0;
  int most_at_once = 0;
  std::string url;

  // The callback captures this, so the BlockingRestore must outlive every restore it starts. It
  // notifies before waiting so wait_for sees started move, then blocks until release(); running
  // and most_at_once record overlap.
  mw::MainRestore fn() {
    return [this](const kerno::App&, const std::string& u) {
      std::unique_lock<std::mutex> lock(mutex);
      ++started;
      most_at_once = std::max(most_at_once, ++running);
      url = u;
      cv.notify_all();
      cv.wait(lock, [&] { return released; });
      --running;
      ++finished;
      cv.notify_all();
    };
  }
  // Waits up to 5 s for pred, checked under the lock; returns false on timeout.
  bool wait_for(const std::function<bool()>& pred) {
    std::unique_lock<std::mutex> lock(mutex);
    return cv.wait_for(lock, std::chrono::seconds(5), pred);
  }
  // released stays true, so every later restore returns at once.
  void release() {
    std::lock_guard<std::mutex> lock(mutex);
    released = true;
    cv.notify_all();
  }
};

std::vector<kerno::PageEvent> named(const std::vector<kerno::PageEvent>& events, const std::string& name) {
  std::vector<kerno::PageEvent> out;
  for (const auto& e : events)
    if (e.name == name) out.push_back(e);
  return out;
}

}  // namespace

// Requests during a restore wait for it and then run, one after another:
// three requests, three restores, never two at once, none lost.
TEST(MyappScheme, MainRequestsRestoreOneAfterAnotherAndRaiseNothing) {
  Shell shell;
  shell.open("main");
  BlockingRestore restore;
  mw::RestoreGuard guard;
  const std::string entry = "https://gold.qelt.com/?channel=direct&version=1.0.29";

  // All three URIs count as main requests: the host main, with or without a path, and mainwindow
  // with a query.
  for (const char* uri : {"myapp://main", "myapp://main/x", "myapp://mainwindow?x=1"}) {
    auto r = mw::handle_myapp_scheme_with(shell.app, request(uri), entry, restore.fn(), guard);
    EXPECT_EQ(r.status, 200) << uri;
    EXPECT_TRUE(r.body.empty());
    EXPECT_TRUE(r.content_type.empty());
  }
  ASSERT_TRUE(restore.wait_for([&] { return restore.started == 1; }));
  // The pause gives the two queued requests time to start a second restore; none may.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(restore.started, 1);  // the two later requests wait for the first
  // The restore receives the entry URL unchanged.
  EXPECT_EQ(restore.url, entry);
  EXPECT_TRUE(guard.running());

  restore.release();
  ASSERT_TRUE(restore.wait_for([&] { return restore.finished == 3; }));
  EXPECT_EQ(restore.started, 3);
  EXPECT_EQ(restore.most_at_once, 1);
  // Polls up to 1000 × 5 ms = 5 s for the restore thread to end.
  for (int i = 0; i < 1000 && guard.running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_FALSE(guard.running());

  // Once they have ended, the next request starts a new thread.
  mw::handle_myapp_scheme_with(shell.app, request("myapp://main"), entry, restore.fn(), guard);
  ASSERT_TRUE(restore.wait_for([&] { return restore.finished == 4; }));
  for (int i = 0; i < 1000 && guard.running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_FALSE(guard.running());
  shell.desk->settle();
  // Main requests raise no login_success.
  EXPECT_TRUE(named(shell.desk->delivered_events("main"), "login_success").empty());
}

TEST(MyappScheme, OtherResourcesRaiseLoginSuccessToAll) {
  Shell shell;
  shell.open("main");
  shell.open("web-window");
  BlockingRestore restore;
  // Released up front, so a restore started by mistake would not block; started staying 0 proves
  // none ran.
  restore.release();
  mw::RestoreGuard guard;
  int n = 0;
  // None of these is a main request: the match is case-sensitive, a prefix is not enough and an
  // empty host does not count.
  for (const char* uri : {"myapp://Main", "myapp://open", "myapp://mai", "myapp://"}) {
    auto r = mw::handle_myapp_scheme_with(shell.app, request(uri), "https://gold.qelt.com/?v=1&version=1", restore.fn(),
                                          guard);
    ++n;
    EXPECT_EQ(r.status, 200) << uri;
    EXPECT_EQ(r.content_type, "text/plain");
    EXPECT_TRUE(r.body.empty());
    for (const char* label : {"main", "web-window"}) {
      auto events = named(shell.desk->delivered_events(label), "login_success");
      ASSERT_EQ(events.size(), static_cast<std::size_t>(n)) << uri << " in " << label;
      // A string payload and no source: the event goes to every window.
      EXPECT_EQ(events.back().payload, json("Kerno is awesome!"));
      EXPECT_FALSE(events.back().source.has_value());
    }
  }
  EXPECT_EQ(restore.started, 0);

  // With no window able to take it the request is still answered.
  shell.desk->fail_always("deliver_event", "no web view yet");
  auto r = mw::handle_myapp_scheme_with(shell.app, request("myapp://open"), "https://a.b/?x", restore.fn(), guard);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.content_type, "text/plain");
  shell.desk->clear_failures();
}

TEST(MyappScheme, AnEntryUrlThatDoesNotParseAnswers500) {
  Shell shell;
  shell.open("main");
  BlockingRestore restore;
  restore.release();
  mw::RestoreGuard guard;
  for (const char* uri : {"myapp://main", "myapp://open"}) {
    support::ConsoleCapture console;
    // The entry URL cannot be parsed, so both kinds of request answer 500 and print the entry to
    // stderr; no restore runs and no event is sent.
    auto r = mw::handle_myapp_scheme_with(shell.app, request(uri), "not a url&version=1.0.29", restore.fn(), guard);
    std::string err = test::text_of(console.err_lines());
    EXPECT_EQ(r.status, 500);
    EXPECT_TRUE(r.body.starts_with("Invalid URL: ")) << r.body;
    EXPECT_TRUE(r.content_type.empty());
    EXPECT_TRUE(err.starts_with("Invalid URL 'not a url&version=1.0.29': ")) << err;
  }
  EXPECT_EQ(restore.started, 0);
  EXPECT_TRUE(shell.desk->delivered_events("main").empty());
}

TEST(MyappScheme, TheRegisteredHandlerBringsAHiddenMainBack) {
  Shell shell;
  shell.open("main");
  ASSERT_TRUE(shell.app.window("main")->hide());
  shell.desk->settle();
  ASSERT_FALSE(shell.desk->window("main").visible);

  // Goes through the handler registered for the scheme, with the real restore rather than a test
  // one.
  auto r = shell.desk->page_request("main", "myapp", request("myapp://main"));
  EXPECT_EQ(r.status, 200);
  // The restore runs on its own thread and reaches the window through the
  // main thread: pump until it is visible.
  for (int i = 0; i < 500 && !shell.desk->window("main").visible; ++i) {
    shell.desk->pump();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(shell.desk->window("main").visible);
  // About 200 ms of pumping so the restore thread ends before the shell is destroyed.
  for (int i = 0; i < 100; ++i) {  // let the thread finish before the shell goes
    shell.desk->pump();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

TEST(AuthCallbackScheme, RaisesRedirectToAllWhateverTheQuery) {
  Shell shell;
  shell.open("main");
  shell.open("popup-window");
  // Whatever the path, query or fragment, each request sends redirect with "/dashboard" to every
  // window, so each of the two windows gets two.
  for (const char* uri : {"auth-callback://done?code=1&state=x", "auth-callback://x/y#z"}) {
    auto r = shell.desk->page_request("main", "auth-callback", request(uri));
    EXPECT_EQ(r.status, 200) << uri;
    EXPECT_TRUE(r.body.empty());
    EXPECT_TRUE(r.content_type.empty());
  }
  for (const char* label : {"main", "popup-window"}) {
    auto events = named(shell.desk->delivered_events(label), "redirect");
    ASSERT_EQ(events.size(), 2u) << label;
    EXPECT_EQ(events[0].payload, json("/dashboard"));
    EXPECT_FALSE(events[0].source.has_value());
  }
  // A URI that does not parse gives an error instead of an answer.
  auto bad = mw::auth_callback_answer(shell.app, request("::not a uri"));
  EXPECT_FALSE(bad);
  // A single failed delivery makes the answer fail with the delivery's own error text.
  shell.desk->fail_next("deliver_event", "not ready");
  auto refused = mw::auth_callback_answer(shell.app, request("auth-callback://x"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "not ready");
}

TEST(CheckUrl, AnswersAndRaisesLoginSuccessFromTheCallingWindow) {
  Shell shell;
  shell.open("main");
  shell.open("web-window");
  struct Case {
    std::string url;
    bool result;
  } cases[] = {
      {"https://example.com/login?status=success", true},
      {"https://example.com/SUCCESS", false},
      {"https://example.com/", false},
      {std::string("https://") + std::string(mw::kPortalWebHost) + "/home", true},
  };
  std::size_t n = 0;
  // Each call, whatever its result, raises one login_success with a null payload from the calling
  // window.
  for (const auto& c : cases) {
    support::ConsoleCapture console;
    auto a = shell.call("web-window", "check_url", {{"url", c.url}});
    std::string out = test::text_of(console.out_lines());
    ++n;
    ASSERT_TRUE(a.ok);
    EXPECT_EQ(a.value, json(c.result)) << c.url;
    EXPECT_NE(out.find("Checking URL: " + c.url + "\n"), std::string::npos);
    auto events = named(shell.desk->delivered_events("web-window"), "login_success");
    ASSERT_EQ(events.size(), n);
    EXPECT_TRUE(events.back().payload.is_null());
    EXPECT_EQ(events.back().source, std::optional<std::string>("web-window"));
  }
  // A failed send is printed; the answer stays.
  shell.desk->fail_next("deliver_event", "gone");
  support::ConsoleCapture console;
  auto a = shell.call("web-window", "check_url", {{"url", "x-success"}});
  std::string out = test::text_of(console.out_lines());
  EXPECT_EQ(a.value, json(true));
  EXPECT_NE(out.find("Failed to send event: gone"), std::string::npos) << out;
}

#endif  // MAROVIA_HAVE_HEADLESS
