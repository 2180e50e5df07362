// The configuration wired into a shell on the simulated desktop: local pages
// come from the embedded table, and page commands pass the remote command
// screen only from scoped pages.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/assets.hpp"
#include "config/config.hpp"
#include "kerno/app.hpp"
#include "kerno/assets.hpp"
#include "kerno/headless/headless.hpp"
#include "kerno/runtime.hpp"
#include "support/console.hpp"
#include "test_common/console_text.hpp"
#include "test_common/headless_shell.hpp"

namespace {

using ::testing::HasSubstr;

// A headless shell on one 1920×1080 monitor at scale 1, using the program's embedded assets,
// policy and command screen. Its handler only records each command and answers "done".
struct ConfiguredShell : ::test::HeadlessShell {
  std::vector<std::string> handled;

  ConfiguredShell()
      : HeadlessShell(std::vector<kerno::Monitor>{kerno::headless::monitor("primary", {0, 0}, {1920, 1080}, 1.0)}) {
    build([this](kerno::Builder& builder) {
      builder
          .assets(kerno::asset_handler(marovia::config::embedded_assets(), marovia::config::content_security_policy()))
          .command_screen(marovia::config::command_screen())
          .invoke_handler([this](kerno::Invoke i) {
            handled.push_back(i.command);
            i.resolve("done");
          });
    });
    // Windows are created after start; both stay hidden and are settled before any test sends
    // requests.
    start();
    for (const char* label : {"main", "web-window"}) {
      kerno::WindowOptions o;
      o.label = label;
      o.visible = false;
      if (!app.create_window(o)) throw std::runtime_error("create_window failed");
    }
    desk->settle();
  }
};

// A route with no file of its own falls back to the start page, which carries a nonce policy.
TEST(ShellWiring, LocalRoutesAreServedFromTheEmbeddedTable) {
  ConfiguredShell s;
  kerno::SchemeRequest request;
  request.uri = "kerno://localhost/wallpaper";
  support::ConsoleCapture console;
  auto r = s.desk->page_request("main", "kerno", request);
  EXPECT_THAT(test::text_of(console.err_lines()), HasSubstr("asset not found: wallpaper"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.content_type, "text/html");
  EXPECT_THAT(r.body, HasSubstr("<div id=\"app\">"));
  bool has_policy = false;
  for (const auto& [k, v] : r.headers)
    has_policy |= k == "Content-Security-Policy" && v.find("'nonce-") != std::string::npos;
  EXPECT_TRUE(has_policy);
}

TEST(ShellWiring, CommandsFromScopedPagesOnly) {
  ConfiguredShell s;
  struct Case {
    const char* label;
    const char* url;
    bool reaches_handler;
  };
  const std::vector<Case> cases = {
      {"main", "kerno://localhost/index.html", true},
      {"web-window", "kerno://localhost/wallpaper", true},
      {"main", "https://gold.qelt.com/release/keltwin/?app=1&version=1.0.29", true},
      {"web-window", "https://gold.qelt.com/release/keltwin/?app=1&version=1.0.29", false},
      {"main", "http://gold.qelt.com/release/keltwin/?app=1", false},
      {"main", "https://news.qelt.com/", false},
      {"main", "http://127.0.0.1:3000/", false},
      {"main", "http://localhost:5180/", true},
      {"main", "file:///C:/index.html", false},
  };
  for (const auto& c : cases) {
    s.handled.clear();
    auto call = s.desk->page_invoke(c.label, "get_cookie", kerno::json::object(), std::string(c.url));
    // Settling lets the answer arrive before it is read.
    s.desk->settle();
    auto answer = s.desk->page_answer(c.label, call);
    ASSERT_TRUE(answer) << c.label << " " << c.url;
    EXPECT_EQ(answer->ok, c.reaches_handler) << c.label << " " << c.url;
    EXPECT_EQ(s.handled.size(), c.reaches_handler ? 1u : 0u) << c.label << " " << c.url;
    // A refusal answers with an error naming both the window and the address, and the handler
    // never runs.
    if (!c.reaches_handler) {
      EXPECT_THAT(answer->value.get<std::string>(), HasSubstr(c.label));
      EXPECT_THAT(answer->value.get<std::string>(), HasSubstr(c.url));
    }
  }
}

}  // namespace
