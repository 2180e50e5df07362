// GUI scenarios of the white-screen check on the real desktop (WebKitGTK under
// Xvfb), one per process: `white_screen_gui_driver <name>`. A local page calls
// `check_white_screen` through the program's dispatcher and command screen;
// the report must match what the window shows.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "config/config.hpp"
#include "gui_scenario.hpp"
#include "kerno/app.hpp"
#include "kerno/gtk/gtk.hpp"
#include "program/app_state.hpp"
#include "program/bridge/commands.hpp"
#include "test_common/temp_dir.hpp"
#include "zmr_report/zmr_report.hpp"

namespace {

using kerno::json;
using namespace gui;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

const char* kWhite = "html, body { background: #ffffff; }";
const char* kDark = "html, body { background: #131313; }";
const char* kLeftQuarter =
    R"(<div style="position: fixed; left: 0; top: 0; width: 25%; height: 100%; background: #000"></div>)";

struct Ctx {
  kerno::App app;
  std::map<std::string, std::string> assets;
  fs::path queue;
  // A page whose HTML arrives in two parts 8 s apart (the loading scenario).
  int listener = -1;
  int port = 0;
  std::thread serving;
  std::atomic<bool> stopping{false};
  ~Ctx() {
    stopping = true;
    if (listener >= 0) shutdown(listener, SHUT_RDWR);
    if (serving.joinable()) serving.join();
    if (listener >= 0) close(listener);
  }
};

// The first part of the slow page: its script calls the check 1.5 s in,
// while the document is still loading and nothing of it has been painted.
const char* kSlowHead = R"(<!doctype html><html><head><meta charset="utf-8"><script>
window.__r = null;
setTimeout(function () {
  var state = document.readyState;
  window.__KERNO__.invoke("check_white_screen", {trigger: "loading", tab: "home"}).then(
    function (v) { window.__r = {ok: v, state: state}; },
    function (e) { window.__r = {error: String(e), state: state}; });
}, 1500);
</script></head>)";
const char* kSlowBody = R"(<body style="margin:0;height:100%;background:#131313"><p>late</p></body></html>)";

// Served on a plain socket, not through the test server, which would
// compress the answer and so hold its first part back until the last. The
// first part is padded past the size a content sniffer waits for.
void serve_slow_page(Ctx& ctx) {
  ctx.listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  expect(ctx.listener >= 0 && bind(ctx.listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
             listen(ctx.listener, 4) == 0 && getsockname(ctx.listener, reinterpret_cast<sockaddr*>(&addr), &len) == 0,
         "listen on the loopback");
  ctx.port = ntohs(addr.sin_port);
  ctx.serving = std::thread([&ctx] {
    for (;;) {
      const int conn = accept(ctx.listener, nullptr, nullptr);
      if (conn < 0) return;  // the listener was shut down
      char head[4096];
      (void)!recv(conn, head, sizeof head, 0);
      const std::string first = std::string(
                                    "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\n"
                                    "Cache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\n"
                                    "Connection: close\r\n\r\n") +
                                kSlowHead + "<!--" + std::string(2048, ' ') + "-->";
      (void)!send(conn, first.data(), first.size(), MSG_NOSIGNAL);
      for (int i = 0; i < 80 && !ctx.stopping; ++i) std::this_thread::sleep_for(100ms);
      (void)!send(conn, kSlowBody, std::strlen(kSlowBody), MSG_NOSIGNAL);
      close(conn);
    }
  });
}
// Calls the command from the page and returns its report.
json check(const kerno::Window& w) {
  eval(w, R"(window.__r = null;
    window.__KERNO__.invoke("check_white_screen", {trigger: "gui", tab: "home"}).then(
      function (v) { window.__r = {ok: v}; }, function (e) { window.__r = {error: String(e)}; });
    true)");
  json r = wait_for(w, "window.__r");
  expect(r.contains("ok"), "the check answered a report: " + r.dump());
  return r["ok"];
}

// The report's picture is the window's client area, in physical pixels.
void expect_inner_size(const kerno::Window& w, const json& report) {
  auto inner = must(w.inner_size(), "inner size");
  expect(report["image_width"] == inner.width && report["image_height"] == inner.height,
         "picture size " + report["image_width"].dump() + "x" + report["image_height"].dump() + " is the inner size " +
             std::to_string(inner.width) + "x" + std::to_string(inner.height));
}

void expect_white(const json& report) {
  expect(report["is_white_screen"] == true && report["white_ratio"] == 1.0 && report["blank_block_width"] == 16,
         "a white page: " + report.dump());
}

std::vector<json> queued(const Ctx& ctx) {
  std::vector<json> out;
  for (const auto& item : marovia::zmr_report::recover_queue(ctx.queue)) out.push_back(item.payload);
  return out;
}

struct Scenario {
  std::string style;
  std::string body;
  std::function<void(Ctx&, const kerno::Window&)> run;
};

std::map<std::string, Scenario> scenarios() {
  return {
      {"white",
       {kWhite, "",
        [](Ctx& ctx, const kerno::Window& w) {
          json r = check(w);
          expect_white(r);
          expect_inner_size(w, r);
          auto records = queued(ctx);
          expect(records.size() == 1 && records[0]["code"] == "pc_white_screen_detected",
                 "one monitoring record queued");
        }}},
      {"dark",
       {kDark, "",
        [](Ctx& ctx, const kerno::Window& w) {
          json r = check(w);
          expect(r["is_white_screen"] == false && r["white_ratio"] == 0.0, "a dark page is not white: " + r.dump());
          expect_inner_size(w, r);
          expect(queued(ctx).empty(), "no monitoring record");
        }}},
      {"left-quarter-dark",
       {kWhite, kLeftQuarter,
        [](Ctx&, const kerno::Window& w) {
          json r = check(w);
          expect(r["is_white_screen"] == true && r["white_ratio"] == 0.75 && r["blank_block_width"] == 12,
                 "three quarters white: " + r.dump());
        }}},
      {"hidden",
       {kWhite, "",
        [](Ctx&, const kerno::Window& w) {
          must(w.hide(), "hide");
          wait_until([&] { return !w.is_visible().value_or(true); }, "window hidden");
          json r = check(w);
          expect_white(r);
          expect_inner_size(w, r);
        }}},
      // A dark page, then a page still loading: the check answers by what the
      // window shows (the dark page, until the new one paints).
      {"loading",
       {kDark, "",
        [](Ctx& ctx, const kerno::Window& w) {
          must(w.navigate(fmt::format("http://127.0.0.1:{}/slow", ctx.port)), "navigate");
          json r = wait_for(w, "location.pathname === '/slow' && window.__r", 30s);
          ctx.stopping = true;
          expect(r["state"] == "loading", "the check ran while the page was loading: " + r.dump());
          expect(r.contains("ok"), "the check answered a report: " + r.dump());
          expect(r["ok"]["is_white_screen"] == false, "the window shows the dark page: " + r.dump());
          expect(queued(ctx).empty(), "no monitoring record");
        }}},
      {"scale-2",
       {kWhite, "",
        [](Ctx&, const kerno::Window& w) {
          expect(must(w.scale_factor(), "scale factor") == 2.0, "scale factor 2");
          json r = check(w);
          expect_white(r);
          expect_inner_size(w, r);
          expect(r["image_width"] == 960 && r["image_height"] == 720, "physical pixels: " + r.dump());
        }}},
  };
}

}  // namespace

int main(int argc, char** argv) {
  const auto all = scenarios();
  const auto* scenario = choose(argc, argv, all);
  if (!scenario) return 2;
  const std::string name = argv[1];
  if (name == "scale-2") ::setenv("GDK_SCALE", "2", 1);

  Ctx ctx;
  test::TempDir scratch("white-screen-gui");
  ctx.queue = scratch.path / "zmr";
  ctx.assets["index.html"] = page(scenario->body, scenario->style);
  if (name == "loading") {
    try {
      serve_slow_page(ctx);
    } catch (const Failure& e) {
      std::fprintf(stderr, "FAIL: %s: %s\n", name.c_str(), e.what());
      return 1;
    }
  }

  kerno::Builder builder(kerno::gtk::make_backend());
  builder.manage<marovia::AppState>(std::make_shared<marovia::AppState>());
  builder.assets([&ctx](kerno::App&, const kerno::SchemeRequest& req) { return serve_page(ctx.assets, req); });
  builder.invoke_handler(marovia::program::dispatch_command);
  // The program's screen, and the test's own loopback page beside its pages.
  const std::string loopback = fmt::format("http://127.0.0.1:{}/", ctx.port);
  builder.command_screen([&ctx, loopback, screen = marovia::config::command_screen()](
                             const std::string& label, const std::string& url, const std::string& command) {
    if (ctx.port > 0 && url.rfind(loopback, 0) == 0) return kerno::ok();
    return screen(label, url, command);
  });
  int code = run_scenario(name, builder, ctx.app, [&] {
    marovia::zmr_report::QueueConfig queue;
    queue.folder = ctx.queue;
    marovia::zmr_report::configure_report_queue(ctx.app, queue);
    auto w = open(ctx.app, "main", kerno::WindowUrl::app("index.html"), 480, 360);
    wait_painted(w);
    scenario->run(ctx, w);
  });
  return code;
}
