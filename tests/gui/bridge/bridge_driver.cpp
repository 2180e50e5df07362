// GUI scenarios of the page command bridge on the real desktop (WebKitGTK
// under Xvfb), one per process: `bridge_gui_driver <name>`. The shell is
// assembled with the program's dispatcher, URI schemes and command screen;
// the test drives it from its own thread, prints PASS or FAIL: <why> and
// exits 0 or 1.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <httplib.h>

#include "config/config.hpp"
#include "kerno/app.hpp"
#include "kerno/gtk/gtk.hpp"
#include "windows-main/app_state.hpp"
#include "windows-main/commands.hpp"
#include "windows-main/schemes.hpp"

namespace {

using kerno::json;
using namespace std::chrono_literals;

struct Failure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

void expect(bool cond, const std::string& what) {
  if (!cond) throw Failure(what);
}

template <class T>
T must(kerno::Result<T> r, const std::string& what) {
  if (!r) throw Failure(what + ": " + r.error());
  return std::move(*r);
}
void must(kerno::Status s, const std::string& what) {
  if (!s) throw Failure(what + ": " + s.error());
}

// The script's completion value in `w`, waiting at most 5 s.
json eval(const kerno::Window& w, const std::string& script) {
  auto p = std::make_shared<std::promise<kerno::Result<json>>>();
  auto f = p->get_future();
  must(w.eval_with_result(script, [p](kerno::Result<json> r) { p->set_value(std::move(r)); }), "eval " + script);
  if (f.wait_for(5s) != std::future_status::ready) throw Failure("no answer to script " + script);
  return must(f.get(), "script " + script);
}

// Polls `script` until it gives something other than null or false.
json wait_for(const kerno::Window& w, const std::string& script, std::chrono::milliseconds limit = 20s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    json v = eval(w, script);
    if (!v.is_null() && v != json(false)) return v;
    std::this_thread::sleep_for(50ms);
  }
  throw Failure("timed out waiting for " + script);
}

void wait_until(const std::function<bool()>& cond, const std::string& what, std::chrono::milliseconds limit = 10s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) throw Failure("timed out waiting for " + what);
    std::this_thread::sleep_for(20ms);
  }
}

std::string page(const std::string& body) {
  return "<!doctype html><html><head><meta charset=\"utf-8\"></head><body>" + body + "</body></html>";
}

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

kerno::Window open(Ctx& ctx, const std::string& label, kerno::WindowUrl url, bool visible = true) {
  kerno::WindowOptions o;
  o.label = label;
  o.title = label;
  o.url = std::move(url);
  o.inner_size = kerno::LogicalSize{480, 360};
  o.visible = visible;
  return must(ctx.app.create_window(std::move(o)), "create window " + label);
}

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
        auto w = open(ctx, "main", kerno::WindowUrl::app("index.html"));
        wait_for(w, "window.__done === true");
        json log = eval(w, "window.__log");
        json want = json::array({{{"kind", "event"}, {"payload", nullptr}, {"source", "main"}},
                                 {{"kind", "answer"}, {"value", true}}});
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
        auto main = open(ctx, "main", kerno::WindowUrl::app("index.html"));
        wait_for(main, "document.readyState === 'complete'");
        must(main.hide(), "hide main");
        wait_until([&] { return !main.is_visible().value_or(true); }, "main hidden");
        auto child = open(ctx, "web-window", kerno::WindowUrl::app("child.html"));
        wait_for(child, "document.readyState === 'complete'");
        wait_until([&] { return main.is_visible().value_or(false); }, "main shown again");
      },
  };
}

// The same remote page may call commands in `main` but not in `web-window`.
Scenario remote_scope_scenario() {
  auto server = std::make_shared<httplib::Server>();
  auto port = std::make_shared<int>(0);
  return {
      [server, port](Ctx&) {
        server->set_read_timeout(5, 0);
        server->set_write_timeout(5, 0);
        server->Get("/", [](const httplib::Request&, httplib::Response& res) {
          res.set_content(page(kCheckUrlPage), "text/html");
        });
        *port = server->bind_to_any_port("127.0.0.1");
        std::thread([server] { server->listen_after_bind(); }).detach();
      },
      [server, port](Ctx& ctx) {
        const std::string url = fmt::format("http://localhost:{}/", *port);
        auto main = open(ctx, "main", kerno::WindowUrl::external(url));
        wait_for(main, "window.__done === true");
        json log = eval(main, "window.__log");
        expect(log.size() == 2 && log[1]["kind"] == "answer" && log[1]["value"] == true,
               "main may call check_url: " + log.dump());

        auto web = open(ctx, "web-window", kerno::WindowUrl::external(url));
        wait_for(web, "window.__done === true");
        json refused = eval(web, "window.__log");
        expect(refused.size() == 1 && refused[0]["kind"] == "error", "web-window is refused: " + refused.dump());
        std::this_thread::sleep_for(300ms);
        json after = eval(main, "window.__log");
        expect(after.size() == 2, "the refused call sent no login_success: " + after.dump());
        server->stop();
      },
  };
}

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::function<Scenario()>> scenarios = {
      {"check-url", check_url_scenario},
      {"myapp-main", myapp_main_scenario},
      {"remote-scope", remote_scope_scenario},
  };
  if (argc < 2 || !scenarios.count(argv[1])) {
    std::fprintf(stderr, "usage: %s <scenario>\n", argv[0]);
    return 2;
  }
  std::string name = argv[1];
  std::thread([name] {
    std::this_thread::sleep_for(120s);
    std::fprintf(stderr, "FAIL: %s timed out\n", name.c_str());
    std::_Exit(3);
  }).detach();

  Ctx ctx;
  Scenario sc = scenarios[name]();
  sc.prepare(ctx);

  kerno::Builder builder(kerno::gtk::make_backend());
  builder.manage<marovia::AppState>(std::make_shared<marovia::AppState>());
  builder.assets([&ctx](kerno::App&, const kerno::SchemeRequest& req) {
    kerno::SchemeResponse res;
    std::string path = req.uri.substr(std::strlen("kerno://localhost/"));
    path = path.substr(0, path.find_first_of("?#"));
    auto it = ctx.assets.find(path.empty() ? "index.html" : path);
    if (it == ctx.assets.end()) {
      res.status = 404;
      res.body = "not found";
      return res;
    }
    res.content_type = "text/html";
    res.body = it->second;
    return res;
  });
  builder.register_uri_scheme("myapp", marovia::windows_main::handle_myapp_scheme);
  builder.register_uri_scheme("auth-callback", marovia::windows_main::handle_auth_callback_scheme);
  builder.invoke_handler(marovia::windows_main::dispatch_command);
  builder.command_screen(marovia::config::command_screen());
  auto app = builder.build();
  if (!app) {
    std::fprintf(stderr, "FAIL: build: %s\n", app.error().c_str());
    return 1;
  }
  ctx.app = *app;
  std::thread test;
  int code = ctx.app.run([&](kerno::App& a, const kerno::RunEvent& ev) {
    if (ev.kind != kerno::RunEvent::Kind::Ready) return;
    test = std::thread([&ctx, &sc, a, name] {
      int result = 0;
      try {
        sc.body(ctx);
        std::printf("PASS %s\n", name.c_str());
      } catch (const std::exception& e) {
        std::printf("FAIL: %s: %s\n", name.c_str(), e.what());
        result = 1;
      }
      std::fflush(stdout);
      a.exit(result);
    });
  });
  if (test.joinable()) test.join();
  return code;
}
