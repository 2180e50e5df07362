/*
 * Provides the Shell used by the notification tests. It is a headless app built with the program's
 * AppState and command dispatcher, with a main window carrying the program's navigation and
 * top-frame response hooks. Both card labels get script evaluators that turn a
 * window.location.replace script into a page navigation. Tests send commands through call, which
 * invokes a command from a page, settles the desk and returns that page's answer; show and close
 * wrap the two card commands. Virtual time moves only in after and in the destructor, and the
 * state accessors read the shared queue and showing flag.
 */
#pragma once
// A shell on the simulated desktop with the real command dispatcher and the
// real main-window router, a visible `main`, and card pages that follow the
// address scripts they are sent (a location.replace reloads the page).
#include <unistd.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "kerno/app.hpp"
#include "kerno/headless/headless.hpp"
#include "program/app_state.hpp"
#include "program/bridge/commands.hpp"
#include "program/startup/router_owners.hpp"
#include "support/console.hpp"
#include "test_common/headless_shell.hpp"
#include "test_common/run_node.hpp"
#include "user_notification/user_notification.hpp"
#include "window_manager/router.hpp"

namespace notify_test {

using namespace std::chrono_literals;
using json = nlohmann::ordered_json;
namespace hl = kerno::headless;
namespace un = marovia::user_notification;

// The labels of the two card windows, taken from the library so the tests address the same windows
// it builds.
inline const char* kCard = un::kNotificationLabel;
inline const char* kLocal = un::kLocalNotificationLabel;

// The address a page path is served under.
inline std::string at(const std::string& path) { return kerno::app_url(path); }

struct Shell : ::test::HeadlessShell {
  // By default there are no extra monitors, main is opened, and the runtime is manual, so timers
  // fire only when the desk is advanced.
  explicit Shell(std::vector<kerno::Monitor> monitors = {}, bool with_main = true,
                 std::shared_ptr<kerno::Runtime> runtime = kerno::Runtime::manual())
      : HeadlessShell(std::move(monitors), std::move(runtime)) {
    // The AppState is managed and every page command goes to dispatch_command.
    build([](kerno::Builder& b) {
      b.manage(std::make_shared<marovia::AppState>()).invoke_handler(marovia::program::dispatch_command);
    });
    start();
    for (const char* label : {kCard, kLocal}) {
      desk->set_script_evaluator(label, [this, label](const std::string& script) -> kerno::Result<json> {
        const std::string head = "window.location.replace('";
        if (script.rfind(head, 0) == 0) {
          // The head and the last two characters are dropped, which for replace('p') are the
          // closing quote and parenthesis. For example,
          // window.location.replace('notification?title=A') yields notification?title=A.
          const std::string path = script.substr(head.size(), script.size() - head.size() - 2);
          (void)desk->post([this, label, path] { desk->user_navigate(label, at(path)); });
        }
        return json(nullptr);
      });
    }
    if (with_main) open_main();
    desk->settle();
  }
  // The destructor advances 1 s and settles so that pending delayed steps run before teardown.
  ~Shell() {
    desk->advance(1000ms);
    desk->settle();
  }

  un::NotificationState& cards() const { return un::notification_state(app); }
  // lock_anyway lets the accessors read the state even after a lock has been poisoned.
  bool showing() const { return *cards().showing.lock_anyway(); }
  std::size_t queued() const { return cards().queue.lock_anyway()->size(); }

  kerno::Window open_main(std::optional<kerno::LogicalPosition> position = std::nullopt) {
    kerno::WindowOptions o;
    o.label = "main";
    o.url = kerno::WindowUrl::app("index.html");
    o.inner_size = kerno::LogicalSize{400, 300};
    o.position = position;
    // Holds the shell weakly, as the program's main window does: the hook
    // lives in the shell's own window.
    o.on_navigation = [weak = app.downgrade(),
                       owners = marovia::program::main_router_owners(app)](const kerno::NavigationRequest& r) {
      auto alive = weak.lock();
      if (!alive) return true;
      return marovia::window_manager::make_main_navigation_hook(*alive, owners)(r);
    };
    o.trusts_origin = marovia::program::is_trusted_main_document;
    o.on_top_frame_response = [weak = app.downgrade(),
                               owners = marovia::program::main_router_owners(app)](const kerno::NavigationRequest& r) {
      auto alive = weak.lock();
      if (!alive) return true;
      return marovia::window_manager::make_main_response_hook(*alive, owners)(r);
    };
    auto w = app.create_window(o);
    if (!w) throw std::runtime_error(w.error());
    desk->settle();
    return *w;
  }

  // A command as the page of `label` sends it; the answer once everything settled.
  hl::PageAnswer call(const std::string& label, const std::string& cmd, const json& args = json::object()) {
    // The desk is settled so the command and any work it posts run before the answer is read. A
    // missing answer throws instead of returning an empty value.
    auto c = desk->page_invoke(label, cmd, args);
    desk->settle();
    auto a = desk->page_answer(label, c);
    if (!a) throw std::runtime_error("no answer to " + cmd);
    return *a;
  }
  hl::PageAnswer show(const json& payload) {
    return call("main", "cmd_show_custom_notification", {{"payload", payload}});
  }
  hl::PageAnswer close(const std::string& label) {
    // deactivate is passed as false explicitly.
    return call(label, "close_notification_window", {{"deactivate", false}});
  }

  // Settling before advancing puts work posted by the last step in place before the timers fire,
  // and settling after runs what they posted.
  void after(kerno::Millis ms) {
    desk->settle();
    desk->advance(ms);
    desk->settle();
  }
  bool exists(const std::string& label) const { return desk->has_window(label); }
  hl::SimWindow win(const std::string& label) const { return desk->window(label); }
  bool visible(const std::string& label) const { return exists(label) && win(label).visible; }
  std::vector<std::string> history(const std::string& label) const {
    return exists(label) ? win(label).history : std::vector<std::string>{};
  }
};

inline json card(const std::string& title, json extra = json::object()) {
  json c = {{"title", title}, {"body", "b"}};
  // Extra keys add fields or overwrite existing ones, so card("L", {{"is_local", true}}) gives
  // title L, body b and is_local true.
  for (auto it = extra.begin(); it != extra.end(); ++it) c[it.key()] = it.value();
  return c;
}

using ::test::run_node;

}  // namespace notify_test
