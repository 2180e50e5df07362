// Transfers to a server that never answers (page proxy calls, wallpaper
// image downloads, update checks), on the program's own threaded run time
// (64 task workers): they must not hold the workers that run the shell's
// other tasks, and each proxy call ends at its time limit.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "kerno/app.hpp"
#include "kerno/headless/headless.hpp"
#include "kerno/updater/updater.hpp"
#include "program/app_state.hpp"
#include "program/bridge/commands.hpp"
#include "program/bridge/proxy.hpp"
#include "support/http.hpp"
#include "test_common/headless_shell.hpp"
#include "test_common/holding_server.hpp"
#include "updater/update.hpp"
#include "window_manager/managers/win_wallpaper.hpp"

namespace {

namespace mw = marovia::program;
using json = nlohmann::ordered_json;
using std::chrono::milliseconds;
using SteadyClock = std::chrono::steady_clock;

struct ThreadedShell : ::test::HeadlessShell {
  std::shared_ptr<marovia::AppState> state = std::make_shared<marovia::AppState>();

  explicit ThreadedShell(const std::function<void(kerno::Builder&)>& more = {})
      : HeadlessShell({}, kerno::Runtime::threaded()) {
    build([&](kerno::Builder& builder) {
      builder.manage<marovia::AppState>(state);
      builder.invoke_handler(mw::dispatch_command);
      if (more) more(builder);
    });
    start();
    desk->settle();
    kerno::WindowOptions options;
    options.label = "main";
    options.url = kerno::WindowUrl::app("index.html");
    if (!app.create_window(options)) throw std::runtime_error("no main window");
    desk->settle();
  }

  // Pumps the main thread until `call` is answered or `limit` has passed.
  std::optional<kerno::headless::PageAnswer> answer_within(const kerno::headless::PageCall& call, milliseconds limit) {
    const auto deadline = SteadyClock::now() + limit;
    for (;;) {
      desk->settle();
      if (auto a = desk->page_answer("main", call)) return a;
      if (SteadyClock::now() >= deadline) return std::nullopt;
      std::this_thread::sleep_for(milliseconds(2));
    }
  }
};

// A plain task and a delayed one, as window steps and shortcuts spawn them,
// each run within a second.
void expect_shell_tasks_run_promptly(ThreadedShell& shell) {
  struct Probes {
    std::mutex mutex;
    std::condition_variable cv;
    bool spawned = false;
    bool delayed = false;
  };
  // Shared with the probes: on a starved pool they run after this returns.
  auto probes = std::make_shared<Probes>();
  shell.app.spawn("flood_probe", [probes] {
    std::lock_guard<std::mutex> lock(probes->mutex);
    probes->spawned = true;
    probes->cv.notify_all();
  });
  shell.rt->spawn_after(milliseconds(50), "flood_delayed_probe", [probes] {
    std::lock_guard<std::mutex> lock(probes->mutex);
    probes->delayed = true;
    probes->cv.notify_all();
  });
  std::unique_lock<std::mutex> lock(probes->mutex);
  probes->cv.wait_for(lock, milliseconds(1000), [&] { return probes->spawned && probes->delayed; });
  EXPECT_TRUE(probes->spawned) << "a spawned task did not run within a second";
  EXPECT_TRUE(probes->delayed) << "a delayed task did not run within a second";
}

TEST(ProxyFlood, HangingCallsLeaveTheTaskWorkersToTheShell) {
  const std::string url = test::HoldingServer::shared().url("/hang");
  ThreadedShell shell;
  std::vector<kerno::headless::PageCall> hanging;
  for (int i = 0; i < 1500; ++i) {
    hanging.push_back(shell.desk->page_invoke(
        "main", "proxy_request", {{"request", {{"url", url}, {"method", "GET"}, {"headers", json::array()}}}}));
  }
  // The calls are all waiting on the server before the shell's own work is
  // timed (a slow machine may take a while to start 1 500 of them).
  const auto started_by = SteadyClock::now() + std::chrono::seconds(60);
  while (support::http::Client::shared().in_flight() < hanging.size() && SteadyClock::now() < started_by) {
    shell.desk->settle();
    std::this_thread::sleep_for(milliseconds(5));
  }
  ASSERT_GE(support::http::Client::shared().in_flight(), hanging.size());

  // A task command that answers at once.
  const auto reset = shell.desk->page_invoke("main", "reset_wallpaper_size");
  const auto reset_answer = shell.answer_within(reset, milliseconds(1000));
  EXPECT_TRUE(reset_answer) << "reset_wallpaper_size got no answer within a second";

  expect_shell_tasks_run_promptly(shell);
  // None of the hanging calls was answered meanwhile.
  for (const auto& call : hanging) ASSERT_FALSE(shell.desk->page_answer("main", call));
}

// Wallpaper openings, then update checks, whose server takes the connection
// and never answers: more of each than the pool has workers.
TEST(TransferFlood, HangingImageDownloadsAndUpdateChecksLeaveTheTaskWorkersToTheShell) {
  struct Case {
    const char* what;
    int openings;
    int checks;
  };
  for (const Case& c : {Case{"wallpaper openings", 100, 0}, Case{"update checks", 0, 100}}) {
    SCOPED_TRACE(c.what);
    test::HoldingServer& server = test::HoldingServer::shared();
    const int taken_before = server.taken();
    auto settings = std::make_shared<marovia::window_manager::managers::WallpaperSettings>(
        marovia::window_manager::managers::WallpaperSettings::defaults());
    settings->paper1_url = server.url("/paper1.png");
    settings->limits.allow_http_loopback = true;
    kerno::updater::EngineOptions options;
    options.endpoints = {server.url("/latest.json")};
    options.current_version = "1.0.0";
    options.allow_http_loopback = true;
    // Longer than the test: the checks wait for as long as it runs.
    options.manifest_timeout = std::chrono::minutes(10);
    options.stall_timeout = std::chrono::minutes(10);
    ThreadedShell shell([&](kerno::Builder& builder) {
      builder.manage<marovia::window_manager::managers::WallpaperSettings>(settings);
      builder.updater(kerno::updater::make_engine(options), "updater-window");
    });

    std::vector<kerno::headless::PageCall> openings;
    for (int i = 0; i < c.openings; ++i)
      openings.push_back(shell.desk->page_invoke("main", "open_wallpaper_with_manager",
                                                 {{"mode", "0"}, {"intervalUrl", "http://127.0.0.1:1/interval"}}));
    // As the router starts them.
    for (int i = 0; i < c.checks; ++i)
      shell.app.spawn("check_auto_update", [app = shell.app]() mutable {
        marovia::updater::check_auto_update(app, "myapp://update?onlyCheck=1");
      });
    // Every transfer is waiting on the server before the shell's own work is
    // timed; short of that, the shell's tasks are what holds them back.
    const int transfers = c.openings + c.checks;
    const auto started_by = SteadyClock::now() + std::chrono::seconds(60);
    while (server.taken() - taken_before < transfers && SteadyClock::now() < started_by) {
      shell.desk->settle();
      std::this_thread::sleep_for(milliseconds(5));
    }
    EXPECT_EQ(server.taken() - taken_before, transfers) << "transfers waiting on the server";

    const auto reset = shell.desk->page_invoke("main", "reset_wallpaper_size");
    EXPECT_TRUE(shell.answer_within(reset, milliseconds(1000))) << "reset_wallpaper_size got no answer within a second";
    expect_shell_tasks_run_promptly(shell);
    for (const auto& call : openings) ASSERT_FALSE(shell.desk->page_answer("main", call));
  }
}

TEST(ProxyFlood, EveryHangingCallEndsAtItsLimitWithARequestError) {
  const std::string url = test::HoldingServer::shared().url("/hang");
  marovia::AppState state;
  mw::ProxyLimits limits;
  limits.total_timeout = milliseconds(1500);
  constexpr int kCalls = 1500;

  std::mutex mutex;
  std::condition_variable cv;
  int ended = 0;
  std::vector<std::string> errors;
  std::vector<milliseconds> took;
  const auto start = SteadyClock::now();
  for (int i = 0; i < kCalls; ++i) {
    auto send = mw::prepare_proxy_request(mw::ProxyRequest{url, "GET", {}, std::nullopt}, state, limits);
    ASSERT_TRUE(send) << send.error();
    (*send)([](std::function<void()> work) { work(); },
            [&](support::Result<std::string> result) {
              std::lock_guard<std::mutex> lock(mutex);
              errors.push_back(result ? std::string("answered: ") + *result : result.error());
              took.push_back(std::chrono::duration_cast<milliseconds>(SteadyClock::now() - start));
              ++ended;
              cv.notify_all();
            });
  }
  std::unique_lock<std::mutex> lock(mutex);
  // Generous: the limit is 1.5 s; a loaded 2-core machine may be slow to
  // start 1 500 connections.
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return ended == kCalls; }))
      << ended << " of " << kCalls << " calls ended";
  for (std::size_t i = 0; i < errors.size(); ++i) {
    EXPECT_TRUE(errors[i].starts_with("Request error: ")) << errors[i];
    EXPECT_GE(took[i], milliseconds(1400)) << "ended before its limit: " << errors[i];
  }
}

}  // namespace
