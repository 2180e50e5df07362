#pragma once
// A shell on the simulated desktop with the command dispatcher registered,
// AppState managed and a tray, plus helpers to call commands as a page does
// and to run page scripts in node.
#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "kerno/app.hpp"
#include "kerno/headless/headless.hpp"
#include "program/app_state.hpp"
#include "program/bridge/commands.hpp"
#include "program/bridge/schemes.hpp"
#include "program/startup/tray_icon.hpp"
#include "test_common/headless_shell.hpp"
#include "test_common/run_node.hpp"

namespace bridge_test {

using json = nlohmann::ordered_json;

struct Shell : ::test::HeadlessShell {
  std::shared_ptr<marovia::AppState> state = std::make_shared<marovia::AppState>();

  explicit Shell(kerno::InvokeHandler handler = marovia::program::dispatch_command, bool manage_state = true) {
    build([&](kerno::Builder& builder) {
      kerno::TrayOptions tray;
      tray.icon = kerno::Image{1, 1, {0, 0, 0, 255}};  // not the default icon
      if (manage_state) builder.manage<marovia::AppState>(state);
      builder.invoke_handler(std::move(handler))
          .register_uri_scheme("myapp", marovia::program::handle_myapp_scheme)
          .register_uri_scheme("auth-callback", marovia::program::handle_auth_callback_scheme)
          .tray(tray);
    });
    start();
    desk->settle();
  }
  ~Shell() { desk->settle(); }

  kerno::Window open(const std::string& label, bool visible = true) {
    kerno::WindowOptions options;
    options.label = label;
    options.url = kerno::WindowUrl::app("index.html");
    options.visible = visible;
    auto w = app.create_window(options);
    if (!w) throw std::runtime_error("create_window failed: " + w.error());
    desk->settle();
    return *w;
  }

  // Sends a command as the page of `label` does and waits for every task.
  kerno::headless::PageCall send(const std::string& label, const std::string& cmd, const json& args = json::object()) {
    return desk->page_invoke(label, cmd, args);
  }
  std::optional<kerno::headless::PageAnswer> answer(const std::string& label, const kerno::headless::PageCall& c) {
    return desk->page_answer(label, c);
  }
  kerno::headless::PageAnswer call(const std::string& label, const std::string& cmd,
                                   const json& args = json::object()) {
    auto c = send(label, cmd, args);
    desk->settle();
    auto a = desk->page_answer(label, c);
    if (!a) throw std::runtime_error("no answer to " + cmd);
    return *a;
  }
};

using ::test::run_node;

}  // namespace bridge_test
