// Page proxy calls to a server that never answers, on the program's own
// threaded run time (64 task workers): they must not hold the workers that
// run the shell's other tasks, and each ends at its time limit.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "kerno/app.hpp"
#include "kerno/headless/headless.hpp"
#include "support/http.hpp"
#include "program/app_state.hpp"
#include "program/bridge/commands.hpp"
#include "program/bridge/proxy.hpp"
#include "test_common/headless_shell.hpp"

namespace {

namespace mw = marovia::program;
using json = nlohmann::ordered_json;
using std::chrono::milliseconds;
using SteadyClock = std::chrono::steady_clock;

// A loopback port whose connections the kernel completes and nobody ever
// reads or answers. It stays open until the process ends: calls still in
// flight when a test ends keep hanging instead of failing into a shell that
// is being taken down.
std::string silent_server_url() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 4096) != 0)
    throw std::runtime_error("cannot listen on loopback");
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  return "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/hang";
}

struct ThreadedShell : ::test::HeadlessShell {
  std::shared_ptr<marovia::AppState> state = std::make_shared<marovia::AppState>();

  ThreadedShell() : HeadlessShell({}, kerno::Runtime::threaded()) {
    build([this](kerno::Builder& builder) {
      builder.manage<marovia::AppState>(state);
      builder.invoke_handler(mw::dispatch_command);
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

TEST(ProxyFlood, HangingCallsLeaveTheTaskWorkersToTheShell) {
  const std::string url = silent_server_url();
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

  // A plain task and a delayed one, as window steps and shortcuts spawn them.
  std::mutex mutex;
  std::condition_variable cv;
  bool spawned = false;
  bool delayed = false;
  shell.app.spawn("flood_probe", [&] {
    std::lock_guard<std::mutex> lock(mutex);
    spawned = true;
    cv.notify_all();
  });
  shell.rt->spawn_after(milliseconds(50), "flood_delayed_probe", [&] {
    std::lock_guard<std::mutex> lock(mutex);
    delayed = true;
    cv.notify_all();
  });
  {
    std::unique_lock<std::mutex> lock(mutex);
    cv.wait_for(lock, milliseconds(1000), [&] { return spawned && delayed; });
    EXPECT_TRUE(spawned) << "a spawned task did not run within a second";
    EXPECT_TRUE(delayed) << "a delayed task did not run within a second";
  }
  // None of the hanging calls was answered meanwhile.
  for (const auto& call : hanging) ASSERT_FALSE(shell.desk->page_answer("main", call));
  // The probes' state is waited for above; nothing runs them after this.
  std::unique_lock<std::mutex> lock(mutex);
  cv.wait_for(lock, milliseconds(5000), [&] { return spawned && delayed; });
}

TEST(ProxyFlood, EveryHangingCallEndsAtItsLimitWithARequestError) {
  const std::string url = silent_server_url();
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
