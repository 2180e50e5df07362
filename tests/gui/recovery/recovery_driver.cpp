// GUI scenarios of pages whose web process ends (WebKitGTK under Xvfb), one
// per process: `recovery_gui_driver <scenario>`. The test kills the web
// process behind a window's page, as a crash would, and looks at what the
// window shows and answers afterwards.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "gui_scenario.hpp"
#include "kerno/app.hpp"
#include "kerno/gtk/gtk.hpp"
#include "support/console.hpp"
#include "test_common/loopback_server.hpp"
#include "test_common/processes.hpp"

namespace {

using kerno::json;
using namespace std::chrono_literals;
using namespace gui;

// The web processes the program has started.
std::set<int> web_processes() {
  const auto pids = test::web_processes();
  return {pids.begin(), pids.end()};
}

// The one web process that appeared since `before`.
int new_web_process(const std::set<int>& before, const std::string& what) {
  int found = 0;
  wait_until(
      [&] {
        std::vector<int> fresh;
        for (int pid : web_processes())
          if (!before.count(pid)) fresh.push_back(pid);
        if (fresh.size() != 1) return false;
        found = fresh[0];
        return true;
      },
      "one new web process for " + what, 30s);
  return found;
}

// A page: its name in the body and a command answered through the bridge.
std::string named_page(const std::string& name) {
  return page(fmt::format(R"(<h1 id="name">{}</h1>)", name), "body{background:#fff}");
}

bool answers_ping(const kerno::Window& w) {
  eval(w,
       "window.__pong = null; window.__KERNO__.invoke('ping', {}).then("
       "function (v) { window.__pong = v; }, function (e) { window.__pong = 'error ' + e; }); true");
  return wait_for(w, "window.__pong") == json("pong");
}

struct Ctx {
  kerno::App app;
};

// One window of the scenario: where its page is, where it comes back.
struct Subject {
  std::string label;
  std::string start;                    // page it opens on
  std::optional<std::string> own;       // own address, when it has one
  std::optional<std::string> moved_to;  // page it goes on to before the crash
  std::string back;                     // page it must show again
  kerno::Window window;
  int pid = 0;
};

// Kills the subject's web process and waits until its page is back and
// answers; the new process is noted for the next kill.
void kill_and_recover(Subject& s) {
  const auto before = web_processes();
  expect(kill(s.pid, SIGKILL) == 0, "kill the web process of " + s.label);
  s.pid = new_web_process(before, s.label + " after the crash");
  const std::string url = kerno::app_url(s.back);
  wait_painted(s.window, url);
  expect(eval(s.window, "document.getElementById('name').textContent") == json(s.back), s.label + " shows " + s.back);
  expect(answers_ping(s.window), s.label + " answers a command");
}

void crashed_pages(Ctx& ctx, support::ConsoleCapture& console) {
  std::vector<Subject> subjects = {
      {"wallpaper", "card.html", "card.html", "away.html", "card.html", {}, 0},
      {"main", "index.html", std::nullopt, "second.html", "second.html", {}, 0},
      {"new-window", "taskbar.html", "taskbar.html", std::nullopt, "taskbar.html", {}, 0},
      {"web-window", "child.html", std::nullopt, std::nullopt, "child.html", {}, 0},
  };
  for (auto& s : subjects) {
    const auto before = web_processes();
    s.window = open(ctx.app, s.label, kerno::WindowUrl::app(s.start), 360, 240);
    if (s.own) must(s.window.set_own_address(kerno::app_url(*s.own)), "own address of " + s.label);
    wait_painted(s.window, kerno::app_url(s.start));
    s.pid = new_web_process(before, s.label);
    if (s.moved_to) {
      must(s.window.navigate(kerno::app_url(*s.moved_to)), "navigate " + s.label);
      wait_painted(s.window, kerno::app_url(*s.moved_to));
    }
    expect(answers_ping(s.window), s.label + " answers a command before the crash");
  }

  // Each window's page comes back after its web process is killed.
  for (auto& s : subjects) kill_and_recover(s);

  // The card twice more within the minute: back each time. The fourth
  // time it is left as it is, with one line.
  Subject& card = subjects[0];
  kill_and_recover(card);
  kill_and_recover(card);
  const auto before = web_processes();
  expect(kill(card.pid, SIGKILL) == 0, "kill the card's web process a fourth time");
  const auto left_lines = [&] {
    const auto lines = console.err_lines();
    return std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
      return line.find("window \"wallpaper\"") != std::string::npos && line.find("left as it is") != std::string::npos;
    });
  };
  wait_until([&] { return left_lines() > 0; }, "the line that the card is left", 30s);
  round_trip(ctx.app);
  expect(left_lines() == 1, "one line for the card left as it is");
  expect(web_processes().size() + 1 == before.size(), "no new web process for the card");
  // The others still answer.
  for (std::size_t i = 1; i < subjects.size(); ++i)
    expect(answers_ping(subjects[i].window), subjects[i].label + " still answers");
}

// The answer of a command, or "refused: <error>".
std::string call(const kerno::Window& w, const std::string& command) {
  eval(w, "window.__answer = null; window.__KERNO__.invoke(" + json(command).dump() +
              ", {}).then(function (v) { window.__answer = String(v); },"
              " function (e) { window.__answer = 'refused: ' + e; }); true");
  return wait_for(w, "window.__answer").get<std::string>();
}

// Three windows of one web-process group (the shell's own pages) share the
// web process the first of them started; a window of no group keeps its
// own. Each page's commands still reach the shell under its own label and
// are screened for it. A kill of the shared process brings every page of
// the group back, and leaves the other window alone.
void shared_process(Ctx& ctx, support::ConsoleCapture&) {
  const auto as_local = [](kerno::WindowOptions& o) {
    o.web_process_group = "local-pages";
    o.hardware_acceleration = false;
  };
  auto before = web_processes();
  auto main = open(ctx.app, "main", kerno::WindowUrl::app("index.html"), 360, 240);
  wait_painted(main, kerno::app_url("index.html"));
  const int main_pid = new_web_process(before, "main");

  std::vector<Subject> locals = {
      {"wallpaper", "card.html", "card.html", std::nullopt, "card.html", {}, 0},
      {"notification-window", "second.html", "second.html", std::nullopt, "second.html", {}, 0},
      {"updater-window", "taskbar.html", "taskbar.html", std::nullopt, "taskbar.html", {}, 0},
  };
  int shared = 0;
  for (auto& s : locals) {
    before = web_processes();
    s.window = open(ctx.app, s.label, kerno::WindowUrl::app(s.start), 360, 240, as_local);
    must(s.window.set_own_address(kerno::app_url(*s.own)), "own address of " + s.label);
    wait_painted(s.window, kerno::app_url(s.start));
    if (!shared) {
      shared = new_web_process(before, s.label);
    } else {
      round_trip(ctx.app);
      expect(web_processes() == before, s.label + " starts no web process of its own");
    }
    s.pid = shared;
  }
  for (auto& s : locals) {
    expect(call(s.window, "whoami") == s.label, s.label + " calls under its own label");
    const std::string only = call(s.window, "updater_only");
    if (s.label == "updater-window")
      expect(only == "done", "the update window may call updater_only: " + only);
    else
      expect(only.starts_with("refused: "), s.label + " may not call updater_only: " + only);
  }
  expect(call(main, "whoami") == "main", "main calls under its own label");

  expect(kill(shared, SIGKILL) == 0, "kill the shared web process");
  wait_until([&] { return web_processes().count(shared) == 0; }, "the shared web process gone", 30s);
  for (auto& s : locals) {
    // Scripts fail while the page has no process yet; asked again until back.
    wait_until(
        [&] {
          try {
            wait_painted(s.window, kerno::app_url(s.back));
            return true;
          } catch (const Failure&) {
            return false;
          }
        },
        s.label + " painted again", 60s);
    expect(eval(s.window, "document.getElementById('name').textContent") == json(s.back), s.label + " shows " + s.back);
    expect(call(s.window, "whoami") == s.label, s.label + " answers under its own label after the crash");
  }
  expect(web_processes().count(main_pid) == 1, "main keeps its web process");
  expect(answers_ping(main), "main still answers");
}

// Remote pages keep a web process each, also windows on one origin: WebKit
// keeps a related view in its process when the view goes to another site, so
// sharing would put a foreign page beside the portal's. A kill of one
// window's process brings that window back and leaves the others alone.
void remote_own_process(Ctx& ctx, support::ConsoleCapture&) {
  test::LoopbackServer server;
  server.http.Get(R"(/([a-z]+\.html))", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(named_page(req.matches[1].str()), "text/html");
  });
  const int port = server.start();
  const auto portal = [port](const std::string& page) { return fmt::format("http://127.0.0.1:{}/{}", port, page); };
  std::vector<Subject> remotes = {
      {"main", "index.html", std::nullopt, std::nullopt, "index.html", {}, 0},
      {"new-window", "taskbar.html", std::nullopt, std::nullopt, "taskbar.html", {}, 0},
      {"web-window", "child.html", std::nullopt, std::nullopt, "child.html", {}, 0},
  };
  std::set<int> pids;
  for (auto& s : remotes) {
    const auto before = web_processes();
    s.window = open(ctx.app, s.label, kerno::WindowUrl::external(portal(s.start)), 360, 240);
    wait_painted(s.window, portal(s.start));
    s.pid = new_web_process(before, s.label);
    pids.insert(s.pid);
    expect(call(s.window, "whoami") == s.label, s.label + " calls under its own label");
  }
  expect(pids.size() == remotes.size(), "a web process for each remote window");
  for (auto& s : remotes) eval(s.window, "window.__kept = true");

  auto& main = remotes[0];
  const auto before = web_processes();
  expect(kill(main.pid, SIGKILL) == 0, "kill main's web process");
  main.pid = new_web_process(before, "main after the crash");
  wait_painted(main.window, portal(main.back));
  expect(eval(main.window, "document.getElementById('name').textContent") == json(main.back), "main shows its page");
  expect(call(main.window, "whoami") == "main", "main answers under its own label after the crash");
  for (std::size_t i = 1; i < remotes.size(); ++i) {
    expect(eval(remotes[i].window, "window.__kept === true") == json(true), remotes[i].label + " was not loaded again");
    expect(call(remotes[i].window, "whoami") == remotes[i].label, remotes[i].label + " still answers");
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::map<std::string, std::function<void(Ctx&, support::ConsoleCapture&)>> scenarios = {
      {"crashed-pages", crashed_pages},
      {"shared-process", shared_process},
      {"remote-own-process", remote_own_process},
  };
  const auto* run = choose(argc, argv, scenarios);
  if (!run) return 2;
  Ctx ctx;
  support::ConsoleCapture console;
  std::map<std::string, std::string> pages;
  for (const char* name : {"index.html", "second.html", "card.html", "away.html", "taskbar.html", "child.html"})
    pages[name] = named_page(name);
  kerno::Builder builder(kerno::gtk::make_backend());
  // One command only the update window may send, whatever page it shows.
  builder.command_screen([](const std::string& label, const std::string&, const std::string& command) -> kerno::Status {
    if (command == "updater_only" && label != "updater-window") return kerno::fail("not for window " + label);
    return kerno::ok();
  });
  builder.assets([pages](kerno::App&, const kerno::SchemeRequest& req) { return serve_page(pages, req); });
  builder.invoke_handler([](kerno::Invoke inv) {
    if (inv.command == "ping")
      inv.resolve("pong");
    else if (inv.command == "whoami")
      inv.resolve(inv.window.label());
    else if (inv.command == "updater_only")
      inv.resolve("done");
    else
      inv.reject("unknown command " + inv.command);
  });
  const int code = run_scenario(argv[1], builder, ctx.app, [&] { (*run)(ctx, console); });
  // What the shell printed, for the test's log.
  for (const auto& line : console.all_lines()) std::fprintf(stderr, "%s\n", line.c_str());
  return code;
}
