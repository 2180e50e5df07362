// What the in-process GUI scenario drivers share: one scenario per process,
// driven from a test thread through the shell's public handles, with the
// harness of scenario_harness.hpp.
#pragma once

#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kerno/app.hpp"
#include "scenario_harness.hpp"
#include "test_common/child_process.hpp"

namespace gui {

using kerno::json;

template <class T>
T must(kerno::Result<T> r, const std::string& what) {
  if (!r) throw Failure(what + ": " + r.error());
  return std::move(*r);
}
inline void must(kerno::Status s, const std::string& what) {
  if (!s) throw Failure(what + ": " + s.error());
}

// How long one script may take to answer. Generous: on a loaded machine the
// first script in a fresh web process takes several seconds.
inline constexpr std::chrono::milliseconds kScriptTimeout{60'000};

// The script's completion value in `w`; none when no answer came within `limit`.
std::optional<json> try_eval(const kerno::Window& w, const std::string& script,
                             std::chrono::milliseconds limit = kScriptTimeout);
// The script's completion value in `w`; a Failure when it gave none in time.
json eval(const kerno::Window& w, const std::string& script);
// Polls `script` until it gives something other than null or false.
json wait_for(const kerno::Window& w, const std::string& script, std::chrono::milliseconds limit = kScriptTimeout);
void wait_until(const std::function<bool()>& cond, const std::string& what,
                std::chrono::milliseconds limit = std::chrono::seconds(10));
// A round trip through the X server, the main loop and the page of `w`.
// Once it returns, input sent to the display before it (keys, clicks) and
// what the page did with it (messages, navigations) have reached the shell:
// a check that nothing happened can follow.
void round_trip(const kerno::App& app, const kerno::Window& w);
// The same without a page: through the X server and the main loop.
void round_trip(const kerno::App& app);
// Waits until a page other than the first about:blank has loaded and painted twice.
void wait_painted(const kerno::Window& w);
// Waits until `url` has loaded and painted twice.
void wait_painted(const kerno::Window& w, const std::string& url);

// A test page: margins off, full height, `style` added.
std::string page(const std::string& body, const std::string& style = "");

// A window `label` at `url`, `width` x `height`, changed by `tweak`.
kerno::Window open(const kerno::App& app, const std::string& label, kerno::WindowUrl url, double width = 480,
                   double height = 360, const std::function<void(kerno::WindowOptions&)>& tweak = nullptr);

// The answer of the app's asset scheme from `pages` (path -> HTML; the empty path is index.html).
kerno::SchemeResponse serve_page(const std::map<std::string, std::string>& pages, const kerno::SchemeRequest& req);

using test::run_program;

// A window manager (openbox) on the test's display, from start() until the
// object goes; start() returns once it manages the display.
struct WindowManager {
  std::optional<test::ChildProcess> process;
  void start();
};

// The scenario maker that argv[1] names, with the watchdog started; nullptr,
// after the usage line and the names, when argv names none. `--list` prints
// the names and ends the process.
template <class Make>
const Make* choose(int argc, char** argv, const std::map<std::string, Make>& scenarios,
                   const char* usage = "<scenario>") {
  if (argc == 2 && std::string(argv[1]) == "--list") {
    std::vector<std::string> names;
    for (const auto& entry : scenarios) names.push_back(entry.first);
    list_and_exit(names);
  }
  if (argc < 2 || !scenarios.count(argv[1])) {
    std::fprintf(stderr, "usage: %s %s\n", argv[0], usage);
    for (const auto& entry : scenarios) std::fprintf(stderr, "  %s\n", entry.first.c_str());
    return nullptr;
  }
  start_watchdog(argv[1]);
  return &scenarios.at(argv[1]);
}

// Builds the shell from `builder` into `app` and runs it. Once Ready, `body`
// runs on its own thread; its result is printed and the app exits with 0, 1
// or kSkipped, which this returns. `on_event` sees every run event first.
int run_scenario(const std::string& name, kerno::Builder& builder, kerno::App& app, std::function<void()> body,
                 std::function<void(const kerno::RunEvent&)> on_event = nullptr);

}  // namespace gui
