#pragma once
// A shell on the simulated desktop with the command dispatcher registered,
// AppState managed and a tray, plus helpers to call commands as a page does
// and to run page scripts in node.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <unistd.h>

#include <gtest/gtest.h>

#include "kerno/app.hpp"
#include "kerno/headless/headless.hpp"
#include "windows-main/app_state.hpp"
#include "windows-main/bridge/commands.hpp"
#include "windows-main/bridge/schemes.hpp"
#include "windows-main/startup/tray_icon.hpp"

namespace bridge_test {

using json = nlohmann::ordered_json;

struct Shell {
  std::shared_ptr<kerno::Runtime> rt = kerno::Runtime::manual();
  std::shared_ptr<kerno::headless::Desktop> desk = std::make_shared<kerno::headless::Desktop>();
  std::shared_ptr<marovia::AppState> state = std::make_shared<marovia::AppState>();
  kerno::App app;

  explicit Shell(kerno::InvokeHandler handler = marovia::windows_main::dispatch_command, bool manage_state = true) {
    kerno::TrayOptions tray;
    tray.icon = kerno::Image{1, 1, {0, 0, 0, 255}};  // not the default icon
    kerno::Builder builder(kerno::headless::make_backend(desk), rt);
    if (manage_state) builder.manage<marovia::AppState>(state);
    auto built = builder.invoke_handler(std::move(handler))
                     .register_uri_scheme("myapp", marovia::windows_main::handle_myapp_scheme)
                     .register_uri_scheme("auth-callback", marovia::windows_main::handle_auth_callback_scheme)
                     .tray(tray)
                     .build();
    if (!built) throw std::runtime_error("build failed: " + built.error());
    app = *built;
    desk->start(app);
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

// Runs `program` with node and returns its standard output; none when node
// cannot be run.
inline std::optional<std::string> run_node(const std::string& program) {
  if (access("/usr/bin/node", X_OK) != 0) return std::nullopt;
  auto dir = std::filesystem::temp_directory_path();
  auto path = dir / ("bridge_test_" + std::to_string(::getpid()) + "_" + std::to_string(std::rand()) + ".js");
  {
    std::ofstream out(path, std::ios::binary);
    out << program;
  }
  std::string cmd = "/usr/bin/node " + path.string() + " 2>&1";
  FILE* pipe = ::popen(cmd.c_str(), "r");
  if (!pipe) return std::nullopt;
  std::string output;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) output.append(buf, n);
  ::pclose(pipe);
  std::filesystem::remove(path);
  return output;
}

}  // namespace bridge_test
