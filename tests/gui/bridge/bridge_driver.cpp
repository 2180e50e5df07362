// GUI scenarios of the page command bridge on the real desktop (WebKitGTK
// under Xvfb), one per process: `bridge_gui_driver <name>`. The shell is
// assembled with the program's dispatcher, URI schemes and command screen;
// the test drives it from its own thread, prints PASS or FAIL: <why> and
// exits 0 or 1.
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include <fmt/format.h>
#include <httplib.h>

#include "config/config.hpp"
#include "gui_scenario.hpp"
#include "kerno/app.hpp"
#include "kerno/gtk/gtk.hpp"
#include "program/app_state.hpp"
#include "program/bridge/commands.hpp"
#include "program/bridge/schemes.hpp"
#include "test_common/loopback_server.hpp"

namespace {

using kerno::json;
using namespace std::chrono_literals;
using namespace gui;

// A page that records the login_success events it hears and the answer of one check_url call.
const char* kCheckUrlPage = R"(<script>
  window.__log = [];
  window.__KERNO__.listen("login_success", function (e) {
    window.__log.push({kind: "event", payload: e.payload, source: e.source});
  });
  window.__KERNO__.invoke("check_url", {url: "https://example.com/done?state=success"}).then(
    function (v) { window.__log.push({kind: "answer", value: v}); window.__done = true; },
    function (e) { window.__log.push({kind: "error", value: String(e)}); window.__done = true; });
</script>)";

struct Ctx {
  kerno::App app;
  std::map<std::string, std::string> assets;
};

struct Scenario {
  std::function<void(Ctx&)> prepare;
  std::function<void(Ctx&)> body;
};

// check_url: the login_success from the calling window reaches the page
// before the answer does.
Scenario check_url_scenario() {
  return {
      [](Ctx& ctx) { ctx.assets["index.html"] = page(kCheckUrlPage); },
      [](Ctx& ctx) {
        auto w = open(ctx.app, "main", kerno::WindowUrl::app("index.html"));
        wait_for(w, "window.__done === true");
        json log = eval(w, "window.__log");
        json want = json::array(
            {{{"kind", "event"}, {"payload", nullptr}, {"source", "main"}}, {{"kind", "answer"}, {"value", true}}});
        expect(nlohmann::json::parse(log.dump()) == nlohmann::json::parse(want.dump()),
               "event first, then the answer true: " + log.dump());
      },
  };
}

// myapp://main requested by a page brings the hidden main window back.
Scenario myapp_main_scenario() {
  return {
      [](Ctx& ctx) {
        ctx.assets["index.html"] = page("<p>main</p>");
        // The page itself asks for myapp://main (the answer carries no CORS
        // header, so the fetch settles as an error; the request is what counts).
        ctx.assets["child.html"] = page(R"(<script>
          window.__f = "pending";
          fetch("myapp://main").then(function (r) { window.__f = "status " + r.status; },
                                     function (e) { window.__f = "error " + e; });
        </script>)");
      },
      [](Ctx& ctx) {
        auto main = open(ctx.app, "main", kerno::WindowUrl::app("index.html"));
        wait_for(main, "document.readyState === 'complete'");
        must(main.hide(), "hide main");
        wait_until([&] { return !main.is_visible().value_or(true); }, "main hidden");
        auto child = open(ctx.app, "web-window", kerno::WindowUrl::app("child.html"));
        wait_for(child, "document.readyState === 'complete'");
        wait_until([&] { return main.is_visible().value_or(false); }, "main shown again");
      },
  };
}

// The same remote page may call commands in `main` but not in `web-window`.
Scenario remote_scope_scenario() {
  auto server = std::make_shared<test::LoopbackServer>();
  return {
      [server](Ctx&) {
        server->http.Get("/", [](const httplib::Request&, httplib::Response& res) {
          res.set_content(page(kCheckUrlPage), "text/html");
        });
        server->start();
      },
      [server](Ctx& ctx) {
        const std::string url = fmt::format("http://localhost:{}/", server->port());
        auto main = open(ctx.app, "main", kerno::WindowUrl::external(url));
        wait_for(main, "window.__done === true");
        json log = eval(main, "window.__log");
        expect(log.size() == 2 && log[1]["kind"] == "answer" && log[1]["value"] == true,
               "main may call check_url: " + log.dump());

        auto web = open(ctx.app, "web-window", kerno::WindowUrl::external(url));
        wait_for(web, "window.__done === true");
        json refused = eval(web, "window.__log");
        expect(refused.size() == 1 && refused[0]["kind"] == "error", "web-window is refused: " + refused.dump());
        round_trip(ctx.app, web);
        round_trip(ctx.app, main);
        json after = eval(main, "window.__log");
        expect(after.size() == 2, "the refused call sent no login_success: " + after.dump());
        server->stop();
      },
  };
}

}  // namespace

int main(int argc, char** argv) {
  const std::map<std::string, std::function<Scenario()>> scenarios = {
      {"check-url", check_url_scenario},
      {"myapp-main", myapp_main_scenario},
      {"remote-scope", remote_scope_scenario},
  };
  const auto* make = choose(argc, argv, scenarios);
  if (!make) return 2;
  const std::string name = argv[1];

  Ctx ctx;
  Scenario sc = (*make)();
  sc.prepare(ctx);

  kerno::Builder builder(kerno::gtk::make_backend());
  builder.manage<marovia::AppState>(std::make_shared<marovia::AppState>());
  builder.assets([&ctx](kerno::App&, const kerno::SchemeRequest& req) { return serve_page(ctx.assets, req); });
  builder.register_uri_scheme("myapp", marovia::program::handle_myapp_scheme);
  builder.register_uri_scheme("auth-callback", marovia::program::handle_auth_callback_scheme);
  builder.invoke_handler(marovia::program::dispatch_command);
  builder.command_screen(marovia::config::command_screen());
  return run_scenario(name, builder, ctx.app, [&] { sc.body(ctx); });
}
