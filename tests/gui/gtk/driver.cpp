// GUI scenarios of the GTK backend, one per process: `gtk_gui_driver <name>`.
// Each builds a real shell on WebKitGTK (under Xvfb), drives it from a test
// thread through the public handles, prints PASS or FAIL: <why> and exits 0/1.
// `gtk_gui_driver grab <keysym>` is a helper: another X client that holds
// Ctrl+Shift+<keysym> until it is killed.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <httplib.h>

#include "bus_call.hpp"
#include "gui_scenario.hpp"
#include "kerno/app.hpp"
#include "kerno/gtk/gtk.hpp"
#include "sni_watcher.hpp"
#include "test_common/child_process.hpp"
#include "test_common/loopback_server.hpp"
#include "test_common/temp_dir.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>

// Xlib last: its macros (Status, Success, None) clash with names above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>
#include <X11/keysym.h>
#undef Status

// Declared for posix_spawn and posix_spawnp, which take the environment explicitly. Passing it
// hands the children DISPLAY and the XDG folders that main sets with setenv.
extern char** environ;

namespace {

using kerno::json;
using namespace std::chrono_literals;
using namespace gui;

// JSON equality regardless of key order.
bool same(const json& a, const json& b) { return nlohmann::json::parse(a.dump()) == nlohmann::json::parse(b.dump()); }

// State shared by a scenario's prepare step, the builder's callbacks in main and the body on its
// test thread. The vectors are filled by callbacks on the shell's threads and read by the body, so
// both sides go through locked(); the counters are atomics and need no lock. prepare fills assets,
// commands, screen and tray before the builder is made; main reads them only while building.
struct Ctx {
  kerno::App app;
  std::map<std::string, std::string> assets;  // path -> HTML
  // Looked up by command name in the invoke handler, and an unknown name rejects the call. It is
  // filled only in prepare, so it is read without the lock.
  std::map<std::string, std::function<void(const kerno::Invoke&)>> commands;
  std::atomic<int> invoked{0};
  // Handed to the builder as the command screen only when a scenario set it; left empty, no screen
  // is installed.
  kerno::CommandScreen screen;
  std::mutex mu;
  std::vector<std::string> myapp_requests;
  std::vector<kerno::NavigationRequest> navigations;
  std::vector<kerno::NativeEvent> native_events;
  std::atomic<int> shortcut_hits{0};
  std::vector<kerno::SchemeRequest> myapp_full;
  std::optional<kerno::TrayOptions> tray;
  std::vector<kerno::TrayEvent> tray_events;
  // Set by a body to catch the app's exit request. main's run-event hook then prevents the exit,
  // passes the code here once and clears the hook, so a later request exits normally.
  std::function<void(int)> exit_requested;
  // Checked once the loop has ended; its failure fails the scenario.
  std::function<void()> after_run;

  // Runs f under mu and returns its result, so a copy of a guarded vector can leave the lock. f
  // must not call locked again, because std::mutex is not recursive.
  template <class F>
  auto locked(F&& f) {
    std::lock_guard lk(mu);
    return f();
  }
};

// --clearmodifiers lifts modifiers held on the display before sending, so only the named
// combination reaches the X server. A non-zero exit of xdotool fails the scenario.
void press(const std::string& keys) {
  expect(run_program({"xdotool", "key", "--clearmodifiers", keys}) == 0, "xdotool key " + keys + " failed");
}

struct Luma {
  double mean = 0;
  double spread = 0;  // fraction of pixels far from the mean
};
// Sums 0.299 R + 0.587 G + 0.114 B over pixels spaced step bytes apart, reading only the first
// three bytes of each, and divides by the count. An all-white image gives 255 and a #101418 one
// about 19.3. Zero pixels returns a zero mean without dividing.
Luma luma_of(const std::uint8_t* rgba, std::size_t pixels, std::size_t step = 4) {
  Luma l;
  if (pixels == 0) return l;
  double sum = 0;
  for (std::size_t i = 0; i < pixels; ++i) {
    const std::uint8_t* p = rgba + i * step;
    sum += 0.299 * p[0] + 0.587 * p[1] + 0.114 * p[2];
  }
  l.mean = sum / pixels;
  return l;
}

// ---- scenarios ---------------------------------------------------------------

struct Scenario {
  // Runs in main before the builder exists, so it can set up assets, handlers, servers or even the
  // X server. A throw of Skipped or anything else ends the process without building.
  std::function<void(Ctx&)> prepare;
  // Runs on the test thread once the loop reports Ready, with ctx.app already set.
  std::function<void(Ctx&)> body;
};

// A local page's commands: answers resolve or reject its promises, also when
// answered later from another thread.
Scenario command_roundtrip() {
  return {
      [](Ctx& ctx) {
        // The page fires all calls at once. allSettled keeps fulfilled and rejected results in
        // call order, so the body can check each one by index.
        ctx.assets["index.html"] = page(R"(<script>
          window.__result = null;
          var k = window.__KERNO__;
          Promise.allSettled([k.invoke("echo", {value: 42, nested: {a: [1, "two"]}}),
                              k.invoke("fail", {why: "bad input"}),
                              k.invoke("later", {n: 7})])
            .then(function (r) { window.__result = r; });
          // An answer with "__proto__" keys: own keys, plain prototypes.
          k.invoke("proto").then(function (v) {
            window.__proto_result = [Object.prototype.hasOwnProperty.call(v, "__proto__"),
                                     Object.getPrototypeOf(v) === Object.prototype,
                                     v["__proto__"].polluted === true, ({}).polluted === undefined,
                                     Object.prototype.hasOwnProperty.call(v.list[0], "__proto__")];
          });
          // A message nested deeper than the readers take, and text cut
          // inside a character: both answered.
          var deep = [];
          for (var i = 0; i < 600; ++i) deep = [deep];
          Promise.allSettled([k.invoke("echo", {value: deep}), k.invoke("echo", {value: "cut \ud83d"})])
            .then(function (r) { window.__hostile = [r[0].status, String(r[0].reason), r[1].status,
                                                     r[1].value && r[1].value.echo]; });
        </script>)");
        // echo returns its arguments along with the caller's window label and page URL, so the
        // body can check that both reach the handler.
        ctx.commands["echo"] = [](const kerno::Invoke& inv) {
          inv.resolve(json{{"echo", inv.args.value("value", json())},
                           {"nested", inv.args.value("nested", json())},
                           {"window", inv.window.label()},
                           {"url", inv.url}});
        };
        ctx.commands["fail"] = [](const kerno::Invoke& inv) {
          inv.reject("refused: " + inv.args.value("why", std::string()));
        };
        ctx.commands["proto"] = [](const kerno::Invoke& inv) {
          inv.resolve(json{{"__proto__", {{"polluted", true}}}, {"list", {json{{"__proto__", 1}}}}});
        };
        // Answers from a detached thread 200 ms after the handler returned. inv is copied into the
        // thread so the answer can still reach the page: an n of 7 comes back as 42.
        ctx.commands["later"] = [](const kerno::Invoke& inv) {
          std::thread([inv] {
            std::this_thread::sleep_for(200ms);
            inv.resolve(inv.args.value("n", 0) * 6);
          }).detach();
        };
      },
      [](Ctx& ctx) {
        auto w = open(ctx.app, "main", kerno::WindowUrl::app("index.html"));
        // Polls until __result is no longer null, which happens only after all three promises have
        // settled.
        json r = wait_for(w, "window.__result");
        expect(r.is_array() && r.size() == 3, "three settled answers: " + r.dump());
        expect(r[0]["status"] == "fulfilled", "echo resolved: " + r[0].dump());
        json want = {
            {"echo", 42}, {"nested", {{"a", {1, "two"}}}}, {"window", "main"}, {"url", "kerno://localhost/index.html"}};
        expect(same(r[0]["value"], want), "echo answer: " + r[0]["value"].dump());
        expect(r[1]["status"] == "rejected" && r[1]["reason"] == "refused: bad input", "fail rejected: " + r[1].dump());
        expect(r[2]["status"] == "fulfilled" && r[2]["value"] == 42, "later resolved: " + r[2].dump());
        json proto = wait_for(w, "window.__proto_result");
        expect(proto == json::array({true, true, true, true, true}), "__proto__ stays an own key: " + proto.dump());
        json hostile = wait_for(w, "window.__hostile");
        // The 600-deep array is deeper than the 512 levels named in the expected error, so it is
        // rejected. The lone high surrogate in the second message comes back as U+FFFD, whose
        // three UTF-8 bytes follow "cut ".
        expect(hostile.size() == 4 && hostile[0] == "rejected" &&
                   hostile[1].get<std::string>().find("nesting deeper than 512 levels") != std::string::npos &&
                   hostile[2] == "fulfilled" && hostile[3] == "cut \xEF\xBF\xBD",
               "deep and cut messages answered: " + hostile.dump());
        // Window keys made of an underscore and digits mark pending-call callbacks. None may
        // remain once every promise has settled.
        expect(eval(w, "Object.keys(window).filter(function(k){return /^_\\d+$/.test(k);}).length") == 0,
               "callbacks dropped after the answers");

        // Script values as JSON, and script errors as errors.
        expect(same(eval(w, "({a: [1, 2.5, 'x'], b: null, c: true})"),
                    json{{"a", {1, 2.5, "x"}}, {"b", nullptr}, {"c", true}}),
               "object value");
        expect(eval(w, "undefined").is_null(), "undefined gives null");
        // eval would throw on a script error, so eval_with_result is called directly to inspect
        // the error text itself.
        auto p = std::make_shared<std::promise<kerno::Result<json>>>();
        must(w.eval_with_result("throw new Error('boom')", [p](kerno::Result<json> r) { p->set_value(std::move(r)); }),
             "eval throw");
        auto thrown = p->get_future().get();
        expect(!thrown && thrown.error().find("boom") != std::string::npos,
               "a throw is an error: " + (thrown ? thrown->dump() : thrown.error()));
      },
  };
}

// A page on a host no scope lists may not call commands; the same server
// under a listed host may.
Scenario remote_refused() {
  // The server is shared by both lambdas through a shared_ptr, so it outlives prepare; the body
  // stops it at the end.
  auto server = std::make_shared<test::LoopbackServer>();
  return {
      [server](Ctx& ctx) {
        server->http.Get("/", [](const httplib::Request&, httplib::Response& res) {
          res.set_content(page(R"(<script>
            window.__result = null;
            window.__KERNO__.invoke("echo", {value: 1}).then(
              function (v) { window.__result = {ok: v}; },
              function (e) { window.__result = {err: String(e)}; });
          </script>)"),
                          "text/html");
        });
        server->start();
        ctx.commands["echo"] = [&ctx](const kerno::Invoke& inv) {
          ++ctx.invoked;
          inv.resolve(inv.args.value("value", json()));
        };
        // One scope: host "localhost", window "main".
        ctx.screen = [](const std::string& label, const std::string& url, const std::string&) -> kerno::Status {
          if (url.rfind("kerno://localhost/", 0) == 0) return kerno::ok();
          auto start = url.find("://");
          std::string host = start == std::string::npos ? "" : url.substr(start + 3);
          host = host.substr(0, host.find_first_of(":/?#"));
          if (host == "localhost" && label == "main") return kerno::ok();
          // The refusal names the label and URL, and the body looks for both in the page's
          // rejection.
          return kerno::fail(fmt::format("window `{}` at `{}` may not call commands", label, url));
        };
      },
      [server](Ctx& ctx) {
        // Same server, reached through a host the screen does not list.
        std::string ip_url = fmt::format("http://127.0.0.1:{}/", server->port());
        auto refused = open(ctx.app, "main", kerno::WindowUrl::external(ip_url));
        json r = wait_for(refused, "window.__result");
        expect(r.contains("err"), "refused page's promise rejected: " + r.dump());
        std::string err = r["err"];
        expect(err.find("main") != std::string::npos, "error names the window: " + err);
        expect(err.find(ip_url) != std::string::npos, "error names the address: " + err);
        // invoked is bumped only by the echo handler, so zero means the refusal came before any
        // handler ran.
        expect(ctx.invoked == 0, "handler did not run for the refused page");

        // Control: a listed host in the listed window passes the same check.
        std::string host_url = fmt::format("http://localhost:{}/", server->port());
        must(refused.navigate(host_url), "navigate to localhost");
        // Waits for the new URL as well as a result. __result from the refused page is already set
        // and would satisfy a plain wait.
        wait_for(refused, fmt::format("location.href === {} && window.__result", json(host_url).dump()));
        json ok = eval(refused, "window.__result");
        expect(same(ok, json{{"ok", 1}}), "localhost page answered: " + ok.dump());
        expect(ctx.invoked == 1, "handler ran once");
        server->stop();
      },
  };
}

// Initialization scripts run after the bridge and before the page's own
// scripts, in the top frame only.
Scenario init_script_order() {
  return {
      [](Ctx& ctx) {
        // Each script appends to __order, so the order of the entries shows when each one ran
        // relative to the others and to the page's own script.
        ctx.assets["index.html"] = page(R"(<script>
            window.__order = (window.__order || []).concat(["page"]);
            window.__bridgeAtPage = typeof window.__KERNO__;
          </script><iframe src="frame.html"></iframe>)");
        // The frame writes into its parent what it sees of the bridge and of the init flag; both
        // read undefined when neither was injected into the sub-frame.
        ctx.assets["frame.html"] = page(R"(<script>
            parent.__frame = {bridge: typeof window.__KERNO__, init: typeof window.__initRan};
          </script>)");
      },
      [](Ctx& ctx) {
        auto w = open(ctx.app, "main", kerno::WindowUrl::app("index.html"), 480, 360, [](kerno::WindowOptions& o) {
          o.initialization_scripts = {
              "window.__order = (window.__order || []).concat(['init']); window.__initRan = true;"
              "window.__bridgeAtInit = typeof window.__KERNO__;",
              "window.__order = window.__order.concat(['init2']);"};
        });
        // __frame is set by the iframe's script. Waiting for it together with readyState complete
        // means both documents are done before __order is read.
        json frame = wait_for(w, "document.readyState === 'complete' && window.__frame");
        json order = eval(w, "window.__order");
        expect(order == json{"init", "init2", "page"}, "init scripts before the page: " + order.dump());
        expect(eval(w, "window.__bridgeAtInit") == "object", "bridge present before the init scripts");
        expect(same(frame, json{{"bridge", "undefined"}, {"init", "undefined"}}),
               "no bridge and no init script in a sub-frame: " + frame.dump());
      },
  };
}

// Events: native to one page, from one window to the others' listeners (with
// its label as source), and from a page to native listeners.
Scenario page_events() {
  return {
      [](Ctx& ctx) {
        // Page a keeps every ping and hello in arrival order. It also has a hello listener limited
        // to source c that must not fire here, and a DOM listener for the kerno:ping event.
        ctx.assets["a.html"] = page(R"(<script>
            window.__got = [];
            window.__KERNO__.listen("ping", function (e) { window.__got.push(e); });
            window.__KERNO__.listen("hello", function (e) { window.__got.push(e); });
            window.__KERNO__.listen("hello", function (e) { window.__fromC = e; }, {source: "c"});
            window.addEventListener("kerno:ping", function (e) { window.__dom = e.detail; });
            window.__ready = true;
          </script>)");
        // send returns true at once; the emit's outcome lands later in __emitted, which the body
        // polls.
        ctx.assets["b.html"] = page(R"(<script>
            window.__ready = true;
            window.send = function () {
              window.__emitted = "pending";
              window.__KERNO__.emit("up", {from: "b"}).then(
                function () { window.__emitted = "ok"; }, function (e) { window.__emitted = "failed: " + e; });
              return true;
            };
          </script>)");
      },
      [](Ctx& ctx) {
        // Registered before the windows open. The listener runs on a shell thread, so it appends
        // under the lock.
        ctx.app.listen("up",
                       [&ctx](const kerno::NativeEvent& e) { ctx.locked([&] { ctx.native_events.push_back(e); }); });
        auto a = open(ctx.app, "a", kerno::WindowUrl::app("a.html"));
        auto b = open(ctx.app, "b", kerno::WindowUrl::app("b.html"));
        wait_for(a, "window.__ready");
        wait_for(b, "window.__ready");
        // emit_to reaches window a only, and a native event arrives with a null source.
        must(ctx.app.emit_to("a", "ping", json{{"n", 1}}), "emit_to a");
        // Text that must survive being written into a script.
        json hello_payload = {{"from", "b"}, {"text", "</script>\u2028'\"\\"}};
        // Window::emit sends with b's label as source. The payload with </script>, U+2028, quotes
        // and a backslash must come back equal.
        must(b.emit("hello", hello_payload), "emit from b");
        // Waits until both events have arrived and returns the whole array, so their order can be
        // checked.
        json got = wait_for(a, "window.__got.length >= 2 && window.__got");
        expect(same(got[0], json{{"event", "ping"}, {"payload", {{"n", 1}}}, {"source", nullptr}}),
               "native event reached the page: " + got[0].dump());
        expect(same(got[1], json{{"event", "hello"}, {"payload", hello_payload}, {"source", "b"}}),
               "b's event reached a's listener: " + got[1].dump());
        expect(eval(a, "window.__dom") == json{{"n", 1}}, "DOM event carries the payload");
        expect(eval(a, "window.__fromC === undefined"), "listener for source c ignored b's event");

        eval(b, "send()");
        // The page's emit is asynchronous and the native listener fills native_events on another
        // thread, so the body polls under the lock.
        wait_until([&] { return ctx.locked([&] { return !ctx.native_events.empty(); }); }, "native listener");
        auto ev = ctx.locked([&] { return ctx.native_events.front(); });
        expect(ev.name == "up" && ev.source == "b" && same(ev.payload, json{{"from", "b"}}),
               "native listener saw b's page event");
        expect(wait_for(b, "window.__emitted !== 'pending' && window.__emitted") == "ok", "page's emit resolved");
      },
  };
}

// A navigation to myapp://x is blocked by the hook, which saw target and source.
Scenario navigation_blocked() {
  return {
      [](Ctx& ctx) {
        // The link opens a new window through target=_blank, and go() tries a navigation to the
        // custom scheme.
        ctx.assets["index.html"] =
            page(R"(<a id="pop" href="kerno://localhost/other.html" target="_blank">pop</a><script>
            window.__ready = true;
            window.go = function () { location.href = "myapp://x"; return true; };
            window.pop = function () { document.getElementById("pop").click(); return true; };
          </script>)");
      },
      [](Ctx& ctx) {
        auto w = open(ctx.app, "main", kerno::WindowUrl::app("index.html"), 480, 360, [&ctx](kerno::WindowOptions& o) {
          // Records every request and allows it unless the target starts with myapp:, so the first
          // load passes and go() is refused.
          o.on_navigation = [&ctx](const kerno::NavigationRequest& r) {
            ctx.locked([&] { ctx.navigations.push_back(r); });
            return r.target.rfind("myapp:", 0) != 0;
          };
        });
        wait_for(w, "window.__ready");
        eval(w, "go()");
        wait_until([&] { return ctx.locked([&] { return ctx.navigations.size() >= 2; }); }, "the hook");
        // The round trip lets anything the refused navigation could still set off reach the shell
        // before the page and URL are checked.
        round_trip(ctx.app, w);
        auto navs = ctx.locked([&] { return ctx.navigations; });
        // The first load has an empty current address, since nothing was loaded before it.
        expect(navs[0].label == "main" && navs[0].target == "kerno://localhost/index.html" && navs[0].current.empty(),
               "first load seen: " + navs[0].target + " from '" + navs[0].current + "'");
        expect(navs[1].target == "myapp://x", "hook saw the target: " + navs[1].target);
        expect(navs[1].current == "kerno://localhost/index.html", "hook saw the source: " + navs[1].current);
        expect(must(w.url(), "url") == "kerno://localhost/index.html", "page stayed");
        expect(eval(w, "window.__ready === true"), "document not replaced");
        // myapp_requests stays empty only if the hook stopped the navigation before the scheme
        // handler was asked.
        expect(ctx.locked([&] { return ctx.myapp_requests.empty(); }), "myapp scheme never asked");

        // A link to a new window: the hook sees it; the page opens no window of its own.
        eval(w, "pop()");
        wait_until([&] { return ctx.locked([&] { return ctx.navigations.size() >= 3; }); },
                   "the hook for the new window");
        auto pop = ctx.locked([&] { return ctx.navigations[2]; });
        expect(pop.target == "kerno://localhost/other.html" && pop.current == "kerno://localhost/index.html",
               "new-window target and source: " + pop.target + " from " + pop.current);
        round_trip(ctx.app, w);
        // A single entry in windows() means the target=_blank link did not produce a window.
        expect(ctx.app.windows().size() == 1 && must(w.url(), "url") == "kerno://localhost/index.html",
               "no window opened and the page stayed");
      },
  };
}

// The top frame's answers reach the response hook with their final address;
// a dropped one keeps the document, and sub-frame answers never ask.
Scenario top_frame_response() {
  return {
      [](Ctx& ctx) {
        // The iframe loads from the app scheme. go and frameTo navigate the top frame and the
        // iframe respectively.
        ctx.assets["index.html"] = page(R"(<iframe id="f" src="kerno://localhost/frame.html"></iframe><script>
            window.__ready = true;
            window.go = function (to) { location.href = to; return true; };
            window.frameTo = function (to) { document.getElementById("f").src = to; return true; };
          </script>)");
        ctx.assets["frame.html"] = page("<p>frame</p>");
        ctx.assets["kept.html"] = page("<p>never shown</p>");
        ctx.assets["next.html"] = page("<script>window.__next = true;</script>");
      },
      [](Ctx& ctx) {
        auto responses = std::make_shared<std::vector<kerno::NavigationRequest>>();
        auto w = open(ctx.app, "main", kerno::WindowUrl::app("index.html"), 480, 360,
                      [&ctx, responses](kerno::WindowOptions& o) {
                        // Records every top-frame response and drops it when the target contains
                        // "kept" or starts with myapp:, so those leave the document in place.
                        o.on_top_frame_response = [&ctx, responses](const kerno::NavigationRequest& r) {
                          ctx.locked([&] { responses->push_back(r); });
                          return r.target.find("kept") == std::string::npos && r.target.rfind("myapp:", 0) != 0;
                        };
                      });
        wait_for(w, "window.__ready");
        wait_for(w, "document.getElementById('f').contentDocument.readyState === 'complete'");
        auto seen = [&] { return ctx.locked([&] { return *responses; }); };
        auto first = seen();
        // Only one entry at this point, the top frame's first load. The iframe's own load never
        // reached the hook.
        expect(first.size() == 1 && first[0].target == "kerno://localhost/index.html" && first[0].current.empty(),
               "only the top frame's first answer asked: " + std::to_string(first.size()));

        struct Case {
          const char* to;
          bool frame;  // navigate the iframe instead of the top frame
        };
        // The four cases cross two targets, a dropped app page and a custom-scheme address, with
        // the top frame or the iframe navigating.
        for (const Case& c : {Case{"kerno://localhost/kept.html", false}, Case{"myapp://action?x=1", false},
                              Case{"kerno://localhost/kept.html", true}, Case{"myapp://action?x=2", true}}) {
          // before and asked are snapshots taken per case, so each case looks only for what it
          // added.
          const auto before = seen().size();
          const auto asked = ctx.locked([&] { return ctx.myapp_requests.size(); });
          eval(w, fmt::format("{}({})", c.frame ? "frameTo" : "go", json(c.to).dump()));
          if (c.frame) {
            // The frame's load ends without asking the response hook.
            if (std::string(c.to).rfind("myapp:", 0) == 0) {
              // A myapp load in the frame leaves no page state to wait on, so the scheme handler's
              // request count marks it.
              wait_until([&] { return ctx.locked([&] { return ctx.myapp_requests.size(); }) > asked; },
                         std::string("the scheme asked by the frame for ") + c.to);
            } else {
              wait_for(w, fmt::format("document.getElementById('f').contentDocument.URL === {} && "
                                      "document.getElementById('f').contentDocument.readyState === 'complete'",
                                      json(c.to).dump()));
            }
            round_trip(ctx.app, w);
            // After the round trip the hook's count must be unchanged, which shows frame responses
            // never reach it.
            expect(seen().size() == before, std::string("a frame's answer asks nothing: ") + c.to);
          } else {
            wait_until([&] { return seen().size() > before; }, std::string("the response hook for ") + c.to);
            auto r = seen().back();
            expect(r.target == c.to && r.current == "kerno://localhost/index.html" && r.top_frame,
                   "response seen: " + r.target + " from " + r.current);
            round_trip(ctx.app, w);
          }
          expect(must(w.url(), "url") == "kerno://localhost/index.html", std::string("address kept after ") + c.to);
          expect(eval(w, "window.__ready === true"), std::string("document kept after ") + c.to);
          // Each myapp case, whether top frame or iframe, must reach the scheme handler exactly
          // once.
          if (std::string(c.to).rfind("myapp:", 0) == 0)
            expect(ctx.locked([&] { return ctx.myapp_requests.size(); }) == asked + 1,
                   std::string("the scheme answered ") + c.to);
        }
        // An answer the hook lets through commits.
        eval(w, "go('kerno://localhost/next.html')");
        wait_for(w, "window.__next === true");
        expect(must(w.url(), "url") == "kerno://localhost/next.html", "next page committed");
      },
  };
}

// Two monitors side by side (the left one primary), made from the one screen
// of the test display, before GTK looks at it.
// An X server of two 960 x 1080 outputs side by side, and DISPLAY naming it.
// GDK counts a monitor only where the server has an output, and Xvfb has one,
// so this is Xorg with the dummy video driver (sixteen outputs, one on). The
// server lives as long as the driver.
void use_two_output_server() {
  // Needs the Xorg binary and the dummy driver at these fixed paths, and needs root. Without
  // either, the scenario skips rather than fails.
  const std::string xorg = "/usr/lib/xorg/Xorg";
  if (access(xorg.c_str(), X_OK) != 0 || access("/usr/lib/xorg/modules/drivers/dummy_drv.so", R_OK) != 0)
    throw Skipped("needs Xorg with the dummy video driver (xserver-xorg-core, xserver-xorg-video-dummy)");
  if (geteuid() != 0) throw Skipped("Xorg with the dummy driver starts only for root here");
  // static keeps the folder, with its config and logs, and the server below alive until the
  // process ends, so the display stays up for the whole scenario.
  static test::TempDir dir("kerno-xorg");
  const auto conf = dir.path / "xorg.conf";
  // One dummy device with a 1920x1080 virtual screen at depth 24, enough room for the two 960x1080
  // outputs placed by xrandr below.
  std::ofstream(conf)
      << "Section \"Device\"\n  Identifier \"dummy\"\n  Driver \"dummy\"\n  VideoRam 64000\nEndSection\n"
         "Section \"Screen\"\n  Identifier \"screen\"\n  Device \"dummy\"\n  DefaultDepth 24\n"
         "  SubSection \"Display\"\n    Depth 24\n    Virtual 1920 1080\n  EndSubSection\nEndSection\n";
  static std::unique_ptr<test::ChildProcess> server;
  const char* current = std::getenv("DISPLAY");
  // Display numbers are tried from one above the current DISPLAY, or from 101 when DISPLAY is
  // unset or not of the form :N. With DISPLAY :99 the tries are :100 to :119.
  const int first = (current && current[0] == ':' ? std::atoi(current + 1) : 100) + 1;
  std::string name;
  for (int n = first; n < first + 20 && name.empty(); ++n) {
    const std::string candidate = ":" + std::to_string(n);
    const auto log = dir.path / ("xorg" + std::to_string(n) + ".log");
    server = std::make_unique<test::ChildProcess>(
        std::vector<std::string>{xorg, candidate, "-noreset", "-nolisten", "tcp", "-config", conf.string(),
                                 "-configdir", dir.path.string(), "-logfile", log.string()},
        dir.path / "out.log", dir.path / "err.log");
    // A display in use ends the new server at once; try the next number.
    const auto until = std::chrono::steady_clock::now() + 15s;
    // Polls for up to 15 s per number. A display that opens is taken; a true return from the
    // server's wait, taken as the server having exited, moves on to the next number.
    while (std::chrono::steady_clock::now() < until) {
      if (Display* d = XOpenDisplay(candidate.c_str())) {
        XCloseDisplay(d);
        name = candidate;
        break;
      }
      if (server->wait(100ms)) break;
    }
  }
  expect(!name.empty(), "start Xorg with the dummy driver (see its log in " + dir.path.string() + ")");
  // Set before the shell is built after prepare, so GTK opens this server rather than the earlier
  // one.
  setenv("DISPLAY", name.c_str(), 1);
  const std::string mode = "960x1080_60";
  const std::vector<std::vector<std::string>> steps = {
      {"xrandr", "--newmode", mode, "86.25", "960", "1024", "1120", "1280", "1080", "1083", "1093", "1120", "-hsync",
       "+vsync"},
      {"xrandr", "--addmode", "DUMMY0", mode},
      {"xrandr", "--addmode", "DUMMY1", mode},
      {"xrandr", "--output", "DUMMY0", "--mode", mode, "--pos", "0x0", "--primary", "--output", "DUMMY1", "--mode",
       mode, "--pos", "960x0"},
      // A probe of the outputs: until one, the server still answers that the
      // second output is disconnected, and GDK leaves its monitor out.
      {"xrandr", "--query"},
  };
  // Each step must succeed, and the failure names the xrandr option of the failing step.
  for (const auto& step : steps) expect(test::run_program(step) == 0, "xrandr " + step[1]);
  Display* d = XOpenDisplay(nullptr);
  expect(d != nullptr, "open " + name);
  int n = 0;
  // True asks for active monitors only; n receives their count and the list is freed at once.
  XRRFreeMonitors(XRRGetMonitors(d, DefaultRootWindow(d), True, &n));
  XCloseDisplay(d);
  expect(n == 2, fmt::format("two monitors on {}: {}", name, n));
}

// centre() keeps a window on its own monitor; a window created centred at a
// position is centred on that position's monitor.
Scenario center_on_own_monitor() {
  return {
      [](Ctx& ctx) {
        use_two_output_server();
        ctx.assets["index.html"] = page("");
      },
      [](Ctx& ctx) {
        // Builds an option tweak with no decorations, an optional position and the centre flag.
        auto frameless = [](std::optional<kerno::LogicalPosition> at, bool center) {
          return [at, center](kerno::WindowOptions& o) {
            o.decorations = false;
            o.position = at;
            o.center = center;
          };
        };
        // Polls outer_position until it equals want. The message is formatted when wait_until is
        // called, so it shows the position from before the wait.
        auto settled_at = [&](const kerno::Window& w, kerno::PhysicalPosition want, const std::string& what) {
          wait_until([&] { return must(w.outer_position(), "position") == want; },
                     fmt::format("{} at {},{} (is {},{})", what, want.x, want.y, must(w.outer_position(), "position").x,
                                 must(w.outer_position(), "position").y));
        };
        // Each monitor is 960 x 1080; the window 400 x 300.
        auto right = open(ctx.app, "right", kerno::WindowUrl::app("index.html"), 400, 300,
                          frameless(kerno::LogicalPosition{1300, 200}, true));
        auto monitors = must(right.available_monitors(), "monitors");
        expect(monitors.size() == 2, fmt::format("two monitors: {}", monitors.size()));
        // Centred on the monitor that holds x 1300: (960 - 400) / 2 = 280 in from its left edge at
        // 960, and (1080 - 300) / 2 = 390 down.
        settled_at(right, {960 + 280, 390}, "created centred on the right monitor");
        auto plain =
            open(ctx.app, "plain", kerno::WindowUrl::app("index.html"), 400, 300, frameless(std::nullopt, false));
        // With no position, the window centres on the primary, the left monitor, at 280,390.
        settled_at(plain, {280, 390}, "created without a position: the primary");
        must(right.set_position(kerno::PhysicalPosition{1500, 40}), "move right");
        settled_at(right, {1500, 40}, "moved on the right monitor");
        must(right.center(), "center");
        settled_at(right, {960 + 280, 390}, "centred again on the right monitor");
        must(plain.set_position(kerno::PhysicalPosition{10, 700}), "move plain");
        settled_at(plain, {10, 700}, "moved on the left monitor");
        must(plain.center(), "center plain");
        settled_at(plain, {280, 390}, "centred on the left monitor");
      },
  };
}

// Snapshots of a white and a dark page tell them apart.
Scenario snapshot() {
  return {
      [](Ctx& ctx) {
        ctx.assets["white.html"] = page("", "body{background:#ffffff}");
        ctx.assets["dark.html"] = page("", "body{background:#101418}");
      },
      [](Ctx& ctx) {
        auto white = open(ctx.app, "white", kerno::WindowUrl::app("white.html"), 400, 300);
        auto dark = open(ctx.app, "dark", kerno::WindowUrl::app("dark.html"), 400, 300,
                         [](kerno::WindowOptions& o) { o.position = kerno::LogicalPosition{500, 100}; });
        // Both windows must have loaded and painted twice before capture, so the capture shows the
        // page and not an empty surface.
        wait_painted(white);
        wait_painted(dark);
        kerno::Image wi = must(white.capture(), "capture white");
        kerno::Image di = must(dark.capture(), "capture dark");
        auto size = must(white.inner_size(), "inner size");
        // The capture is the inner size in physical pixels, with a buffer of four bytes per pixel.
        expect(wi.width == size.width && wi.height == size.height,
               fmt::format("capture is the client area: {}x{} vs {}x{}", wi.width, wi.height, size.width, size.height));
        expect(wi.rgba.size() == std::size_t(wi.width) * wi.height * 4, "RGBA buffer size");
        double wl = luma_of(wi.rgba.data(), std::size_t(wi.width) * wi.height).mean;
        double dl = luma_of(di.rgba.data(), std::size_t(di.width) * di.height).mean;
        // White gives a mean near 255 and #101418 about 19. The limits of 240 and 40 keep the two
        // far apart.
        expect(wl > 240, fmt::format("white page is bright: {:.1f}", wl));
        expect(dl < 40, fmt::format("dark page is dark: {:.1f}", dl));
        // Only the alpha of the first pixel is checked.
        expect(di.rgba[3] == 255, "opaque pixels");
      },
  };
}

// A global shortcut fires on a key press from another X client, and stops
// firing once unregistered.
Scenario shortcut() {
  return {
      [](Ctx&) {},
      [](Ctx& ctx) {
        auto sc = ctx.app.shortcuts();
        must(sc.register_shortcut("CommandOrControl+Shift+D",
                                  [&ctx](kerno::App&, const std::string& accel) {
                                    // Counts only calls made for the registered accelerator
                                    // string.
                                    if (accel == "CommandOrControl+Shift+D") ++ctx.shortcut_hits;
                                  }),
             "register");
        press("ctrl+shift+d");
        // Exactly one hit must arrive within 5 s.
        wait_until([&] { return ctx.shortcut_hits == 1; }, "the shortcut handler", 5s);
        press("ctrl+d");  // other modifiers: not ours
        press("ctrl+shift+e");
        // The round trip makes sure both other presses have reached the main loop before the count
        // is checked.
        round_trip(ctx.app);
        expect(ctx.shortcut_hits == 1, "only the exact accelerator fires");
        must(sc.unregister("CommandOrControl+Shift+D"), "unregister");
        // Once the shortcut is unregistered, the same press must not add a hit.
        press("ctrl+shift+d");
        round_trip(ctx.app);
        expect(ctx.shortcut_hits == 1, "no hit after unregister");
      },
  };
}

// Path of the running executable from /proc/self/exe, used to start this program again as a
// helper. readlink does not terminate the string, so the byte after what it wrote is zeroed; when
// it fails with -1 the result is empty.
std::string self_path() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  buf[n > 0 ? n : 0] = 0;
  return buf;
}

// What a registration answers, by the key: one the keymap types only with
// Shift binds with it and fires; one no key of the keymap types is refused
// for that reason; one another X client holds is reported as taken, and can
// be had once that client is gone.
Scenario shortcut_taken() {
  return {
      [](Ctx&) {},
      [](Ctx& ctx) {
        // The grabber's stdout is a pipe. The child's copy of the read end is closed, and the
        // parent closes its write end after spawning, so read() returns if the child exits without
        // writing.
        int out[2];
        expect(pipe(out) == 0, "pipe");
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        posix_spawn_file_actions_addclose(&fa, out[0]);
        std::string self = self_path();
        std::vector<std::string> argv{self, "grab", "d"};
        std::vector<char*> args;
        for (auto& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        pid_t pid;
        // Starts this program as "grab d", another X client that takes Ctrl+Shift+D on the root
        // window before the shell registers anything.
        expect(posix_spawn(&pid, self.c_str(), &fa, nullptr, args.data(), environ) == 0, "start the grabber");
        posix_spawn_file_actions_destroy(&fa);
        close(out[1]);
        char line[64] = {0};
        // Blocks until the grabber writes, and one read is enough for its short line. Without
        // "grabbed", the child is ended and reaped before the failure.
        ssize_t n = read(out[0], line, sizeof line - 1);
        close(out[0]);
        if (n <= 0 || std::string(line).find("grabbed") == std::string::npos) {
          kill(pid, SIGTERM);
          waitpid(pid, nullptr, 0);
          throw Failure("the grabber did not grab: " + std::string(line));
        }
        auto sc = ctx.app.shortcuts();
        std::vector<std::string> hits;
        // Records the accelerator of each hit, so each row can check that it fired as itself.
        auto handler = [&ctx, &hits](kerno::App&, const std::string& accel) {
          ctx.locked([&] { hits.push_back(accel); });
          ++ctx.shortcut_hits;
        };
        struct Row {
          std::string accelerator;
          std::string press;   // keys that should fire it; empty: refused
          std::string reason;  // part of the refusal
          bool taken;          // whether the refusal may say "already taken"
        };
        const Row rows[] = {
            {"Alt+Plus", "alt+plus", "", false},
            {"CommandOrControl+Shift+Plus", "ctrl+shift+plus", "", false},
            {"Ctrl+F24", "", "cannot be pressed", false},
            {"CommandOrControl+Shift+D", "", "already taken", true},
        };
        std::vector<std::string> refusals;
        // A row with no keys must fail with its reason in the error, must not say "already taken"
        // unless taken is set, and must not stay registered. A row with keys must register and
        // fire exactly once when pressed. Problems are collected, so every row runs before the
        // grabber is ended.
        for (const Row& r : rows) {
          auto st = sc.register_shortcut(r.accelerator, handler);
          if (r.press.empty()) {
            if (st) {
              refusals.push_back(r.accelerator + " was bound");
              continue;
            }
            if (st.error().find(r.reason) == std::string::npos ||
                (!r.taken && st.error().find("already taken") != std::string::npos))
              refusals.push_back(r.accelerator + ": " + st.error());
            if (sc.is_registered(r.accelerator)) refusals.push_back(r.accelerator + " left registered");
            continue;
          }
          if (!st) {
            refusals.push_back(r.accelerator + ": " + st.error());
            continue;
          }
          const int before = ctx.shortcut_hits;
          press(r.press);
          wait_until([&] { return ctx.shortcut_hits == before + 1; }, r.accelerator + " firing on " + r.press, 10s);
          const std::string fired = ctx.locked([&] { return hits.back(); });
          expect(fired == r.accelerator, "fired as " + fired);
        }
        // The grabber is ended before the later checks, which need Ctrl+Shift+D to be free.
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
        if (!refusals.empty()) {
          std::string all;
          for (const auto& f : refusals) all += "\n  " + f;
          throw Failure("shortcut rows:" + all);
        }
        // Alt+Plus is not Alt with the key's unshifted symbol.
        const int before = ctx.shortcut_hits;
        // alt+equal presses the same key as plus but without Shift, so it must not count.
        press("alt+equal");
        round_trip(ctx.app);
        expect(ctx.shortcut_hits == before, "alt+equal fired Alt+Plus");
        // Once the other client is gone the same accelerator can be had.
        must(sc.register_shortcut("CommandOrControl+Shift+D", handler), "register after release");
        // With the grabber gone, the accelerator refused earlier now registers. before was read
        // ahead of alt+equal, which added nothing, so this press is the one hit expected.
        press("ctrl+shift+d");
        wait_until([&] { return ctx.shortcut_hits == before + 1; }, "the shortcut handler", 10s);
      },
  };
}

// What the X server shows of a real window is the page.
Scenario screenshot() {
  return {
      [](Ctx& ctx) {
        ctx.assets["index.html"] =
            page("<div id=box></div><h1>Marovia</h1>",
                 "body{background:#1e6fd0;color:#fff;font:40px sans-serif}#box{position:absolute;left:0;top:0;"
                 "width:100px;height:100px;background:#f0c000}");
      },
      [](Ctx& ctx) {
        auto w = open(ctx.app, "main", kerno::WindowUrl::app("index.html"), 500, 400,
                      [](kerno::WindowOptions& o) { o.position = kerno::LogicalPosition{120, 80}; });
        wait_painted(w);
        // A further pause after two painted frames, before the screen itself is read.
        std::this_thread::sleep_for(300ms);
        auto pos = must(w.inner_position(), "inner position");
        auto size = must(w.inner_size(), "inner size");
        Display* dpy = XOpenDisplay(nullptr);
        expect(dpy != nullptr, "open the display");
        // Reads the client area from the root window at the window's inner position, so it sees
        // what the server shows there rather than the shell's own capture.
        XImage* img = XGetImage(dpy, DefaultRootWindow(dpy), pos.x, pos.y, size.width, size.height, AllPlanes, ZPixmap);
        expect(img != nullptr, "grab the screen");
        auto px = [&](int x, int y) {
          unsigned long p = XGetPixel(img, x, y);
          // Splits the pixel value into its three low bytes as red, green and blue.
          return std::array<int, 3>{int((p >> 16) & 0xff), int((p >> 8) & 0xff), int(p & 0xff)};
        };
        auto near = [](std::array<int, 3> a, std::array<int, 3> b) {
          return std::abs(a[0] - b[0]) < 24 && std::abs(a[1] - b[1]) < 24 && std::abs(a[2] - b[2]) < 24;
        };
        int blue = 0, total = 0, white = 0;
        // Samples every fourth pixel in each direction; a 500x400 area gives 125 x 100 = 12500
        // samples.
        for (unsigned y = 0; y < size.height; y += 4)
          for (unsigned x = 0; x < size.width; x += 4) {
            auto c = px(int(x), int(y));
            ++total;
            if (near(c, {0x1e, 0x6f, 0xd0})) ++blue;
            if (near(c, {0xff, 0xff, 0xff})) ++white;
          }
        // 50,50 lies inside the 100x100 yellow box at the page's top left.
        auto corner = px(50, 50);
        XDestroyImage(img);
        XCloseDisplay(dpy);
        expect(near(corner, {0xf0, 0xc0, 0x00}),
               fmt::format("the yellow box in the corner: {},{},{}", corner[0], corner[1], corner[2]));
        // Blue must cover more than half the samples, and any white sample shows the heading text
        // was drawn.
        expect(blue > total / 2, fmt::format("mostly page background: {}/{}", blue, total));
        expect(white > 0, "the heading's text is drawn");
      },
  };
}

// Close requests can be prevented; an unprevented one destroys the window,
// and closing the last window by the user asks the app to exit.
Scenario window_events() {
  // Shared by the recorder, which runs on the shell's thread, and the body. keep decides whether a
  // close request is prevented.
  struct Seen {
    std::mutex mu;
    std::vector<std::string> events;
    std::atomic<bool> keep{true};
    std::atomic<int> exit_requests{0};
  };
  auto seen = std::make_shared<Seen>();
  return {
      [](Ctx& ctx) { ctx.assets["index.html"] = page("<p>events</p>"); },
      [seen](Ctx& ctx) {
        auto record = [seen](kerno::Window&, const kerno::WindowEvent& e) {
          using K = kerno::WindowEvent::Kind;
          // Each event becomes "<label> <text>", for example "main resized 420x320", which are the
          // strings the body looks for.
          std::string name = e.kind == K::Moved            ? fmt::format("moved {},{}", e.position.x, e.position.y)
                             : e.kind == K::Resized        ? fmt::format("resized {}x{}", e.size.width, e.size.height)
                             : e.kind == K::Focused        ? fmt::format("focused {}", e.focused)
                             : e.kind == K::CloseRequested ? "close-requested"
                             : e.kind == K::Destroyed      ? "destroyed"
                                                           : "scale";
          // prevent_close is called inside the event callback, before it returns to the shell.
          if (e.kind == K::CloseRequested && seen->keep) e.prevent_close();
          std::lock_guard lk(seen->mu);
          seen->events.push_back(e.label + " " + name);
        };
        auto has = [seen](const std::string& ev) {
          std::lock_guard lk(seen->mu);
          return std::find(seen->events.begin(), seen->events.end(), ev) != seen->events.end();
        };
        auto w = open(ctx.app, "main", kerno::WindowUrl::app("index.html"), 400, 300, [&](kerno::WindowOptions& o) {
          o.position = kerno::LogicalPosition{50, 60};
          o.on_window_event = record;
        });
        wait_painted(w);
        wait_until([&] { return has("main resized 400x300"); }, "first Resized");
        must(w.set_size(kerno::LogicalSize{420, 320}), "set_size");
        wait_until([&] { return has("main resized 420x320"); }, "Resized after set_size");
        must(w.set_position(kerno::PhysicalPosition{70, 90}), "set_position");
        wait_until([&] { return has("main moved 70,90"); }, "Moved after set_position");

        must(w.close(), "close (prevented)");
        wait_until([&] { return has("main close-requested"); }, "CloseRequested");
        // After the round trip, any destroy caused by the close would have arrived, so the window
        // must still exist and be visible.
        round_trip(ctx.app, w);
        expect(w.exists() && must(w.is_visible(), "visible"), "prevented close keeps the window");

        // A second window destroyed by code: Destroyed, but no exit request.
        auto other = open(ctx.app, "other", kerno::WindowUrl::app("index.html"), 200, 100,
                          [&](kerno::WindowOptions& o) { o.on_window_event = record; });
        must(other.destroy(), "destroy other");
        wait_until([&] { return has("other destroyed"); }, "Destroyed of other");
        expect(!other.exists(), "other is gone");
        // A query on a destroyed window returns an error instead of a value.
        expect(!other.inner_size(), "queries on a gone window fail");
        expect(!has("other close-requested"), "destroy does not ask");

        // The user closes the last window: it goes, and the app is asked to exit.
        seen->keep = false;
        auto sent = std::make_shared<std::promise<int>>();
        // From here on, main's run-event hook prevents the exit and routes its code into this
        // promise, so the body can still finish.
        ctx.exit_requested = [sent](int code) { sent->set_value(code); };
        must(w.close(), "close");
        wait_until([&] { return has("main destroyed"); }, "Destroyed of main");
        auto f = sent->get_future();
        // Code 0 within 5 s: the user closing the last window asks for an exit.
        expect(f.wait_for(5s) == std::future_status::ready && f.get() == 0, "exit requested with code 0");
      },
  };
}

// Logical and physical geometry agree with the window's scale (GDK_SCALE).
Scenario geometry() {
  return {
      [](Ctx& ctx) { ctx.assets["index.html"] = page("<p>geometry</p>", "body{background:#fff}"); },
      [](Ctx& ctx) {
        auto w = open(ctx.app, "main", kerno::WindowUrl::app("index.html"), 300, 200,
                      [](kerno::WindowOptions& o) { o.position = kerno::LogicalPosition{40, 30}; });
        wait_painted(w);
        const char* env = std::getenv("GDK_SCALE");
        // With GDK_SCALE unset the scale is 1. With GDK_SCALE=2 every physical value below
        // doubles, so 300x200 logical becomes 600x400 physical.
        double want_scale = env ? std::atof(env) : 1.0;
        double scale = must(w.scale_factor(), "scale factor");
        expect(scale == want_scale, fmt::format("scale {} (GDK_SCALE {})", scale, want_scale));
        auto inner = must(w.inner_size(), "inner size");
        expect(inner == kerno::PhysicalSize{unsigned(300 * scale), unsigned(200 * scale)},
               fmt::format("inner size {}x{} physical", inner.width, inner.height));
        auto pos = must(w.inner_position(), "inner position");
        expect(pos == kerno::PhysicalPosition{int(40 * scale), int(30 * scale)},
               fmt::format("inner position {},{} physical", pos.x, pos.y));
        // The page sees the logical width, 300, whatever the scale.
        expect(eval(w, "window.innerWidth") == 300 && eval(w, "window.devicePixelRatio") == scale,
               "the page sees logical pixels and the scale");
        auto mon = must(w.current_monitor(), "current monitor");
        expect(mon.has_value(), "a current monitor");
        // The test display is one 1920x1080 monitor in physical pixels.
        expect(mon->size == kerno::PhysicalSize{1920, 1080} && mon->scale_factor == scale,
               fmt::format("monitor {}x{} at scale {}", mon->size.width, mon->size.height, mon->scale_factor));
        auto all = must(w.available_monitors(), "monitors");
        expect(all.size() == 1 && all[0] == *mon, "one monitor");
        auto primary = must(w.primary_monitor(), "primary");
        expect(primary && *primary == *mon, "primary is the current one");

        must(w.set_size(kerno::PhysicalSize{unsigned(500 * scale), unsigned(250 * scale)}), "physical set_size");
        // A physical width of 500 * scale appears in the page as 500 logical pixels.
        wait_until([&] { return must(w.inner_size(), "size").width == unsigned(500 * scale); }, "resize");
        wait_for(w, "window.innerWidth === 500 && window.innerHeight === 250");
        wait_painted(w);
        kerno::Image shot = must(w.capture(), "capture");
        auto now = must(w.inner_size(), "size");
        expect(
            shot.width == now.width && shot.height == now.height,
            fmt::format("capture in physical pixels: {}x{} vs {}x{}", shot.width, shot.height, now.width, now.height));

        must(w.set_min_size(kerno::LogicalSize{450, 220}), "min size");
        must(w.set_size(kerno::LogicalSize{100, 100}), "set_size under the minimum");
        // set_size below the minimum is not refused; after the round trip the size must still be
        // at least the minimum.
        round_trip(ctx.app, w);
        auto clamped = must(w.inner_size(), "size");
        expect(clamped.width >= unsigned(450 * scale) && clamped.height >= unsigned(220 * scale),
               fmt::format("minimum size holds: {}x{}", clamped.width, clamped.height));

        // Without a position, and with `center` over a position, a window is
        // centred in the primary monitor's work area.
        for (bool with_position : {false, true}) {
          std::string label = with_position ? "centred-over" : "centred";
          auto c = open(ctx.app, label, kerno::WindowUrl::app("index.html"), 400, 200, [&](kerno::WindowOptions& o) {
            o.center = with_position;
            if (with_position) o.position = kerno::LogicalPosition{5, 5};
          });
          wait_painted(c);
          auto at = must(c.outer_position(), "position");
          // Centred in logical units and then scaled. At scale 1 that is (1920 - 400) / 2 = 760
          // and (1080 - 200) / 2 = 440, and the 5,5 position given with center is ignored.
          kerno::PhysicalPosition want{int((1920 / scale - 400) / 2 * scale), int((1080 / scale - 200) / 2 * scale)};
          expect(at == want, fmt::format("{} at {},{} not {},{}", label, at.x, at.y, want.x, want.y));
          must(c.destroy(), "destroy " + label);
        }

        // xdotool moves the pointer in X server pixels, which are physical, and the app must
        // report the same point.
        expect(run_program({"xdotool", "mousemove", "200", "150"}) == 0, "xdotool mousemove");
        wait_until(
            [&] { return must(ctx.app.desktop().cursor_position(), "cursor") == kerno::PhysicalPosition{200, 150}; },
            "cursor position in physical pixels");
      },
  };
}

// Custom scheme answers keep status, content type, headers and body, and the
// handler sees method, headers and body of the request.
Scenario scheme() {
  return {
      [](Ctx& ctx) {
        // The page POSTs to myapp with a body and a header, then reads the status, the content
        // type, the exposed X-Extra header and the text. A missing app asset must answer 404.
        ctx.assets["index.html"] = page(R"(<script>
          window.__result = null;
          Promise.all([
            fetch("myapp://data/item?x=1", {method: "POST", body: "payload-bytes", headers: {"X-Test": "yes"}})
              .then(function (r) { return r.text().then(function (t) {
                return {status: r.status, type: r.headers.get("content-type"), extra: r.headers.get("x-extra"), body: t}; }); }),
            fetch("kerno://localhost/missing.html").then(function (r) { return r.status; })
          ]).then(function (v) { window.__result = v; }, function (e) { window.__result = {error: String(e)}; });
        </script>)");
      },
      [](Ctx& ctx) {
        auto w = open(ctx.app, "main", kerno::WindowUrl::app("index.html"));
        json r = wait_for(w, "window.__result");
        expect(r.is_array(), "fetches done: " + r.dump());
        expect(
            same(r[0], json{{"status", 201}, {"type", "application/json"}, {"extra", "1"}, {"body", "{\"ok\":true}"}}),
            "myapp answer: " + r[0].dump());
        expect(r[1] == 404, "missing asset is 404: " + r[1].dump());
        auto reqs = ctx.locked([&] { return ctx.myapp_full; });
        expect(reqs.size() == 1, "one myapp request");
        const auto& q = reqs[0];
        expect(q.uri == "myapp://data/item?x=1" && q.method == "POST" && q.body == "payload-bytes" && q.label == "main",
               "request seen: " + q.uri + " " + q.method + " " + q.body + " " + q.label);
        bool header = false;
        // The header is accepted under its given name or in lowercase.
        for (const auto& [k, v] : q.headers)
          if ((k == "X-Test" || k == "x-test") && v == "yes") header = true;
        expect(header, "request header seen");
      },
  };
}

// A 16x16 icon in which every pixel has red and alpha 255 and the rest 0, so opaque red. As ARGB
// its first pixel reads ffff0000, which tray_indicator checks. The menu has two items around a
// separator.
kerno::TrayOptions test_tray() {
  kerno::TrayOptions t;
  t.id = "main";
  t.tooltip = "Marovia";
  t.icon.width = t.icon.height = 16;
  t.icon.rgba.assign(16 * 16 * 4, 0);
  for (std::size_t i = 0; i < t.icon.rgba.size(); i += 4) t.icon.rgba[i] = t.icon.rgba[i + 3] = 255;
  t.menu = {kerno::MenuItem::item("first", "First"), kerno::MenuItem::separator(),
            kerno::MenuItem::item("quit", "Quit")};
  return t;
}

// Clicks on the tray icon at (x, y) and on its menu items arrive by kind and
// id, and the menu can be replaced while running.
void tray_clicks(Ctx& ctx, int x, int y) {
  // Counts tray events of kind k whose id equals id, under the lock. Clicks carry an empty id and
  // menu picks carry their item id.
  auto count = [&](kerno::TrayEvent::Kind k, const std::string& id = "") {
    return ctx.locked([&] {
      return std::count_if(ctx.tray_events.begin(), ctx.tray_events.end(),
                           [&](const kerno::TrayEvent& e) { return e.kind == k && e.id == id; });
    });
  };
  // The pauses of 400 to 600 ms set each gesture apart from the one before.
  std::this_thread::sleep_for(500ms);
  expect(run_program({"xdotool", "mousemove", std::to_string(x), std::to_string(y), "click", "1"}) == 0, "click");
  wait_until([&] { return count(kerno::TrayEvent::Kind::LeftClick) >= 1; }, "left click");
  // front() is the first tray event, the left click just made, and its position must be where the
  // pointer was.
  auto ev = ctx.locked([&] { return ctx.tray_events.front(); });
  expect(ev.position == kerno::PhysicalPosition{x, y},
         fmt::format("click position {},{}", ev.position.x, ev.position.y));
  std::this_thread::sleep_for(600ms);
  expect(run_program({"xdotool", "click", "--repeat", "2", "--delay", "80", "1"}) == 0, "double click");
  // Two clicks 80 ms apart must count as one double click.
  wait_until([&] { return count(kerno::TrayEvent::Kind::DoubleClick) == 1; }, "double click");
  std::this_thread::sleep_for(600ms);
  expect(run_program({"xdotool", "click", "3"}) == 0, "right click");
  wait_until([&] { return count(kerno::TrayEvent::Kind::RightClick) == 1; }, "right click");
  std::this_thread::sleep_for(400ms);
  // The menu is open at the pointer: first item, then activate.
  expect(run_program({"xdotool", "key", "Down", "Return"}) == 0, "pick first");
  wait_until([&] { return count(kerno::TrayEvent::Kind::MenuItem, "first") == 1; }, "menu item first");

  // The menu is replaced while running: the next right click must show Second first, and picking
  // it must not report first again.
  must(ctx.app.tray().set_menu({kerno::MenuItem::item("second", "Second"), kerno::MenuItem::item("x", "X")}),
       "replace the menu");
  std::this_thread::sleep_for(400ms);
  expect(run_program({"xdotool", "mousemove", std::to_string(x), std::to_string(y), "click", "3"}) == 0, "right click");
  wait_until([&] { return count(kerno::TrayEvent::Kind::RightClick) == 2; }, "second right click");
  std::this_thread::sleep_for(400ms);
  expect(run_program({"xdotool", "key", "Down", "Return"}) == 0, "pick first of the new menu");
  wait_until([&] { return count(kerno::TrayEvent::Kind::MenuItem, "second") == 1; }, "menu item second");
  expect(count(kerno::TrayEvent::Kind::MenuItem, "first") == 1, "old menu gone");
  // These calls only have to succeed; nothing here checks their effect.
  must(ctx.app.tray().set_icon(kerno::Image{}), "icon without pixels");
  must(ctx.app.tray().set_tooltip("new tip"), "tooltip");
  must(ctx.app.tray().set_visible(false), "hide");
}

// Without a tray host the tray shows a small window in the bottom-right
// corner of the screen (1920x1080, 40 px in).
Scenario tray_fallback() {
  // 12 px into the 40 px window at the bottom right, which is 1892,1052.
  return {
      [](Ctx& ctx) { ctx.tray = test_tray(); },
      [](Ctx& ctx) { tray_clicks(ctx, 1920 - 40 + 12, 1080 - 40 + 12); },
  };
}

// An XEmbed tray is present when the _NET_SYSTEM_TRAY_S<n> selection has an owner for the default
// screen n. No display means no tray.
bool xembed_tray_running() {
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) return false;
  Atom atom = XInternAtom(dpy, fmt::format("_NET_SYSTEM_TRAY_S{}", DefaultScreen(dpy)).c_str(), False);
  bool owned = XGetSelectionOwner(dpy, atom) != None;
  XCloseDisplay(dpy);
  return owned;
}

// With an XEmbed tray (trayer, top left of the screen) the icon sits in it.
Scenario tray_xembed() {
  auto pid = std::make_shared<pid_t>(0);
  return {
      [pid](Ctx& ctx) {
        std::vector<std::string> argv{
            "trayer",  "--edge",   "top",      "--align", "left",          "--widthtype", "pixel",
            "--width", "200",      "--height", "26",      "--SetDockType", "false",       "--SetPartialStrut",
            "false",   "--expand", "false"};
        std::vector<char*> args;
        for (auto& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        // trayer is started again if it gives up early (the display not ready yet).
        auto end = std::chrono::steady_clock::now() + 30s;
        *pid = 0;
        // Loops until the selection appears. A trayer that has exited is reaped without blocking
        // (WNOHANG) and pid reset, and a new one is spawned whenever none runs.
        while (!xembed_tray_running()) {
          if (std::chrono::steady_clock::now() > end) throw Failure("trayer's tray selection never appeared");
          if (*pid && waitpid(*pid, nullptr, WNOHANG) == *pid) *pid = 0;
          if (!*pid && posix_spawnp(pid.get(), "trayer", nullptr, nullptr, args.data(), environ) != 0)
            throw Failure("cannot start trayer");
          std::this_thread::sleep_for(200ms);
        }
        // The tray is set only once trayer holds its selection, so the shell built after prepare
        // finds it.
        ctx.tray = test_tray();
      },
      [pid](Ctx& ctx) {
        try {
          // 13,13 lies inside trayer's 26 px high bar at the top left.
          tray_clicks(ctx, 13, 13);
        } catch (...) {
          // trayer is ended and reaped whether the clicks pass or throw.
          kill(*pid, SIGTERM);
          waitpid(*pid, nullptr, 0);
          throw;
        }
        kill(*pid, SIGTERM);
        waitpid(*pid, nullptr, 0);
      },
  };
}

// Launch at login, wallpaper setting and the modal message box.
Scenario desktop() {
  return {
      [](Ctx&) {},
      [](Ctx& ctx) {
        auto d = ctx.app.desktop();
        // XDG_CONFIG_HOME is the scenario's own folder set in main, so no entry exists at first.
        std::string dir = std::string(std::getenv("XDG_CONFIG_HOME")) + "/autostart";
        expect(!must(d.autostart_enabled(), "enabled?"), "off at first");
        must(d.enable_autostart(), "enable");
        expect(must(d.autostart_enabled(), "enabled?"), "on after enable");
        std::ifstream in(dir + "/kerno-gui-test.desktop");
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        expect(text.find("Name=kerno-gui-test\n") != std::string::npos, "entry named: " + text);
        // Launchers read a '$' in the program's path differently: the entry
        // names a link of ours to it instead.
        const std::string link = std::string(std::getenv("XDG_DATA_HOME")) + "/kerno/autostart/kerno-gui-test";
        // exec and exec_args from main: the argument with a space is quoted, and Exec names the
        // link rather than the path that contains "$".
        expect(text.find("Exec=" + link + " --hidden \"half size\"\n") != std::string::npos,
               "Exec line names the link: " + text);
        char target[256] = {0};
        // readlink leaves room for the terminator already zeroed in target.
        expect(readlink(link.c_str(), target, sizeof target - 1) > 0 && std::string(target) == "/opt/Kerno Test/run$me",
               "the link's target: " + std::string(target));
        must(d.disable_autostart(), "disable");
        expect(!must(d.autostart_enabled(), "enabled?"), "off after disable");
        struct stat st;
        expect(lstat(link.c_str(), &st) != 0, "the link stays after disable");
        // A second disable, with nothing left to remove, must still succeed.
        must(d.disable_autostart(), "disable twice");

        // set_wallpaper can fail when the background schema is not installed, and then the error
        // must name it; otherwise the value must read back unchanged.
        auto wp = d.set_wallpaper("/tmp/kerno wall.png");
        if (wp) {
          auto back = d.wallpaper();
          expect(back && *back == "/tmp/kerno wall.png", "wallpaper read back: " + (back ? *back : back.error()));
        } else {
          expect(wp.error().find("org.gnome.desktop.background") != std::string::npos, "schema named: " + wp.error());
        }

        // message_box blocks this thread until the dialog closes, so a second thread finds the
        // dialog by title and presses Return.
        std::thread closer([] {
          // Focus the dialog by its title and confirm it.
          run_program({"xdotool", "search", "--sync", "--name", "Kerno box", "windowfocus", "--sync", "key", "Return"});
        });
        auto t0 = std::chrono::steady_clock::now();
        must(d.message_box("Kerno box", "Hello from the test", kerno::MessageKind::Warning), "message box");
        closer.join();
        // More than 50 ms passing shows the call waited for the dialog instead of returning at
        // once.
        expect(std::chrono::steady_clock::now() - t0 > 50ms, "the box waited for the user");
        // open_external must return an error for text that is not an address.
        expect(!d.open_external("not an address"), "open_external refuses a non-address");
      },
  };
}

// Frameless windows: the band along the edges resizes (keeping an aspect
// ratio once one is set) and a page can start a window drag. Without a
// window manager GDK carries out both itself.
Scenario frameless() {
  return {
      [](Ctx& ctx) {
        // The dark box at 100,100 in the page counts presses and asks the shell to start a window
        // drag.
        ctx.assets["index.html"] = page(R"(<div id=drag></div><script>
            document.getElementById("drag").addEventListener("mousedown", function () {
              window.__down = (window.__down || 0) + 1;
              window.__KERNO__.invoke("plugin:window|start_dragging");
            });
          </script>)",
                                        "body{background:#fff}#drag{position:absolute;left:100px;top:100px;"
                                        "width:100px;height:60px;background:#333}");
      },
      [](Ctx& ctx) {
        auto w = open(ctx.app, "main", kerno::WindowUrl::app("index.html"), 400, 300, [](kerno::WindowOptions& o) {
          o.decorations = false;
          o.position = kerno::LogicalPosition{100, 100};
        });
        // A 10 px band along the edges resizes the frameless window.
        must(w.set_resize_border(10), "resize border");
        wait_painted(w);
        auto xdo = [](std::vector<std::string> args) {
          args.insert(args.begin(), "xdotool");
          expect(run_program(args) == 0, "xdotool");
        };
        // Right edge, 3 px in: drag 100 px to the right.
        xdo({"mousemove", "497", "250",       "sleep", "0.2", "mousedown", "1",
             "sleep",     "0.2", "mousemove", "560",   "250", "sleep",     "0.1",
             "mousemove", "597", "250",       "sleep", "0.3", "mouseup",   "1"});
        // The right edge is at x 500 (100 + 400), so 497 is 3 px inside the band. Dragging to 597
        // aims for width 500, checked as at least 480.
        wait_until([&] { return must(w.inner_size(), "size").width >= 480; }, "resize from the band");
        auto size = must(w.inner_size(), "size");
        expect(size.height == 300, fmt::format("only the width changed: {}x{}", size.width, size.height));
        // __down staying undefined shows the press in the band never reached the page.
        expect(eval(w, "window.__down === undefined"), "the page did not get the band's press");

        must(w.set_aspect_ratio(2.0), "aspect ratio");
        // The new right edge, 3 px in, is computed from the measured width.
        auto right = std::to_string(100 + size.width - 3);
        xdo({"mousemove", right, "250",       "sleep", "0.2", "mousedown", "1",
             "sleep",     "0.2", "mousemove", "640",   "250", "sleep",     "0.1",
             "mousemove", "680", "250",       "sleep", "0.3", "mouseup",   "1"});
        round_trip(ctx.app, w);
        size = must(w.inner_size(), "size");
        // With an aspect of 2.0, width over height must lie within 0.02 of 2.
        double ratio = double(size.width) / size.height;
        expect(std::abs(ratio - 2.0) < 0.02, fmt::format("aspect ratio kept: {}x{}", size.width, size.height));

        auto before = must(w.outer_position(), "position");
        // The box covers screen x 200 to 300 and y 200 to 260 (window at 100,100 plus box at
        // 100,100), so 250,230 is inside it. The pointer moves by 100,60, and the window must move
        // by the same.
        xdo({"mousemove", "250", "230",       "sleep", "0.2", "mousedown", "1",
             "sleep",     "0.8", "mousemove", "300",   "260", "sleep",     "0.1",
             "mousemove", "350", "290",       "sleep", "0.3", "mouseup",   "1"});
        wait_until([&] { return must(w.outer_position(), "position") != before; }, "window drag", 5s);
        round_trip(ctx.app, w);
        auto after = must(w.outer_position(), "position");
        // Exactly one press reached the page.
        expect(eval(w, "window.__down") == 1, "the page saw the press that started the drag");
        expect(after.x - before.x == 100 && after.y - before.y == 60,
               fmt::format("moved with the pointer: {},{} -> {},{}", before.x, before.y, after.x, after.y));
      },
  };
}

// X11 properties of a window, as a window manager reads them.
struct XProps {
  // Names resolved from the atoms stored in the property.
  std::vector<std::string> state;  // _NET_WM_STATE atom names
  std::optional<long> user_time;
  std::optional<unsigned long> desktop;
  std::vector<long> motif;  // flags, functions, decorations, ...
  XSizeHints hints{};
  // The fields XGetWMNormalHints found set.
  long hints_supplied = 0;
};

// Depth-first search from root for the first window whose WM_NAME equals title, or starts with it
// when prefix is set, giving 0 when none matches. Each window's name is checked before its
// subtree, and the search stops at the first match.
Window find_x_window(Display* dpy, Window root, const std::string& title, bool prefix = false) {
  Window r, parent, *children = nullptr;
  unsigned n = 0;
  if (!XQueryTree(dpy, root, &r, &parent, &children, &n)) return 0;
  Window found = 0;
  for (unsigned i = 0; i < n && !found; ++i) {
    char* name = nullptr;
    if (XFetchName(dpy, children[i], &name) && name) {
      if (prefix ? std::string(name).rfind(title, 0) == 0 : title == name) found = children[i];
      XFree(name);
    }
    if (!found) found = find_x_window(dpy, children[i], title, prefix);
  }
  if (children) XFree(children);
  return found;
}

// Reads up to 64 items of the named property. Xlib hands format-32 data back as longs, so T must
// be long-sized (Atom, long, unsigned long). A missing property or a failed read gives an empty
// vector.
template <class T>
std::vector<T> get_property(Display* dpy, Window w, const char* name, Atom type) {
  Atom actual;
  int format;
  unsigned long count, after;
  unsigned char* data = nullptr;
  std::vector<T> out;
  if (XGetWindowProperty(dpy, w, XInternAtom(dpy, name, False), 0, 64, False, type, &actual, &format, &count, &after,
                         &data) == Success &&
      data) {
    auto* items = reinterpret_cast<T*>(data);
    out.assign(items, items + count);
    XFree(data);
  }
  return out;
}

// Opens its own display connection, finds the window by exact title and reads its hints. The
// connection is closed before it returns or throws.
XProps x_props(const std::string& title) {
  XProps p;
  Display* dpy = XOpenDisplay(nullptr);
  expect(dpy != nullptr, "open the display");
  Window w = find_x_window(dpy, DefaultRootWindow(dpy), title);
  if (!w) {
    XCloseDisplay(dpy);
    throw Failure("no X window titled " + title);
  }
  for (Atom a : get_property<Atom>(dpy, w, "_NET_WM_STATE", XA_ATOM)) {
    char* n = XGetAtomName(dpy, a);
    p.state.push_back(n);
    XFree(n);
  }
  auto t = get_property<long>(dpy, w, "_NET_WM_USER_TIME", XA_CARDINAL);
  if (!t.empty()) p.user_time = t[0];
  auto d = get_property<unsigned long>(dpy, w, "_NET_WM_DESKTOP", XA_CARDINAL);
  if (!d.empty()) p.desktop = d[0];
  p.motif = get_property<long>(dpy, w, "_MOTIF_WM_HINTS", AnyPropertyType);
  // Fills hints and hints_supplied; hints stays zeroed when the property is absent.
  XGetWMNormalHints(dpy, w, &p.hints, &p.hints_supplied);
  XCloseDisplay(dpy);
  return p;
}

bool has_state(const XProps& p, const std::string& atom) {
  return std::find(p.state.begin(), p.state.end(), atom) != p.state.end();
}

// Window options reach the window manager as the X11 hints it reads.
Scenario window_hints() {
  return {
      [](Ctx& ctx) { ctx.assets["index.html"] = page("<p>hints</p>"); },
      [](Ctx& ctx) {
        auto top = open(ctx.app, "top", kerno::WindowUrl::app("index.html"), 300, 200, [](kerno::WindowOptions& o) {
          o.title = "kerno-hint-top";
          o.always_on_top = true;
          o.skip_taskbar = true;
          o.focus = false;
          o.decorations = false;
          o.maximizable = false;
          o.min_inner_size = kerno::LogicalSize{200, 150};
          o.max_inner_size = kerno::LogicalSize{800, 600};
        });
        // Sets min and max aspect both to 1.5, checked below as 3:2.
        must(top.set_aspect_ratio(1.5), "aspect ratio");
        auto desk = open(ctx.app, "desk", kerno::WindowUrl::app("index.html"), 300, 200, [](kerno::WindowOptions& o) {
          o.title = "kerno-hint-desk";
          o.visible = false;
        });
        // embed_in_desktop is called while the window is still hidden, and show then maps it.
        must(desk.embed_in_desktop(), "embed");
        must(desk.show(), "show");
        auto plain = open(ctx.app, "plain", kerno::WindowUrl::app("index.html"), 300, 200,
                          [](kerno::WindowOptions& o) { o.title = "kerno-hint-plain"; });
        wait_painted(top);
        wait_painted(desk);
        wait_painted(plain);

        XProps t = x_props("kerno-hint-top");
        expect(has_state(t, "_NET_WM_STATE_ABOVE"), "on top");
        expect(has_state(t, "_NET_WM_STATE_SKIP_TASKBAR") && has_state(t, "_NET_WM_STATE_SKIP_PAGER"), "skips taskbar");
        // A user time of 0 tells the window manager not to focus the window when it maps.
        expect(t.user_time && *t.user_time == 0, "shown without taking focus");
        expect(t.motif.size() >= 3 && t.motif[2] == 0, "no decorations");
        // Bit 0 of the Motif flags says functions are given, and bit 4 of functions is maximize,
        // which must be off.
        expect(t.motif.size() >= 3 && (t.motif[0] & 1) && !(t.motif[1] & (1L << 4)), "no maximize function");
        expect((t.hints.flags & PMinSize) && t.hints.min_width == 200 && t.hints.min_height == 150, "minimum size");
        expect((t.hints.flags & PMaxSize) && t.hints.max_width == 800 && t.hints.max_height == 600, "maximum size");
        auto ratio = [](auto a) { return a.y ? double(a.x) / a.y : 0.0; };
        // Compared as ratios, so any numerator and denominator that give 1.5 within 1e-3 pass.
        expect((t.hints.flags & PAspect) && std::abs(ratio(t.hints.min_aspect) - 1.5) < 1e-3 &&
                   std::abs(ratio(t.hints.max_aspect) - 1.5) < 1e-3,
               fmt::format("aspect 3:2: {}/{}", t.hints.min_aspect.x, t.hints.min_aspect.y));

        XProps d = x_props("kerno-hint-desk");
        expect(has_state(d, "_NET_WM_STATE_BELOW") && !has_state(d, "_NET_WM_STATE_ABOVE"), "desktop layer");
        expect(has_state(d, "_NET_WM_STATE_SKIP_TASKBAR") && has_state(d, "_NET_WM_STATE_SKIP_PAGER"), "not listed");
        // Either the sticky state or desktop 0xFFFFFFFF, the desktop number that means all
        // desktops.
        expect(has_state(d, "_NET_WM_STATE_STICKY") || (d.desktop && *d.desktop == 0xFFFFFFFFul), "on every workspace");

        // Developer tools open in a window of their own.
        must(plain.open_devtools(), "devtools");
        wait_until(
            [] {
              Display* dpy = XOpenDisplay(nullptr);
              if (!dpy) return false;
              // Matched by title prefix, so extra text after "Web Inspector" still matches.
              bool found = find_x_window(dpy, DefaultRootWindow(dpy), "Web Inspector", true) != 0;
              XCloseDisplay(dpy);
              return found;
            },
            "the inspector window", 30s);

        XProps p = x_props("kerno-hint-plain");
        expect(p.state.empty(), "a plain window asks for nothing special");
        expect(!(p.hints.flags & PAspect), "no aspect by default");
        // A missing user time or a non-zero one both mean the plain window takes focus.
        expect(!p.user_time || *p.user_time != 0, "a plain window takes focus");
      },
  };
}

// ---- a StatusNotifier host stand-in (gui::run_sni_watcher) ------------------

// A child process whose standard output the test reads line by line.
struct Child {
  // Stays 0 unless the spawn succeeds, and the destructor signals only a non-zero pid.
  pid_t pid = 0;
  FILE* out = nullptr;
  // Spawns argv[0] by path, with no PATH search, with its stdout on a pipe that line() reads
  // through a FILE*.
  Child(std::vector<std::string> argv) {
    int fds[2];
    expect(pipe(fds) == 0, "pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    int rc = posix_spawn(&pid, argv[0].c_str(), &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(fds[1]);
    expect(rc == 0, "start " + argv[0]);
    out = fdopen(fds[0], "r");
  }
  // Returns one line without its newline, or empty at end of file or on error. A line longer than
  // 511 bytes comes back in pieces.
  std::string line() {
    char buf[512];
    if (!std::fgets(buf, sizeof buf, out)) return "";
    std::string l = buf;
    if (!l.empty() && l.back() == '\n') l.pop_back();
    return l;
  }
  // Ends and reaps the child, then closes the pipe.
  ~Child() {
    if (pid) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
    if (out) std::fclose(out);
  }
};

// Reads one StatusNotifierItem property through org.freedesktop.DBus.Properties.Get. String and
// object-path values come back as text and anything else as empty.
std::string item_property(GDBusConnection* bus, const std::string& name, const std::string& path, const char* prop) {
  GVariant* r = bus_call(bus, name, path, "org.freedesktop.DBus.Properties", "Get",
                         g_variant_new("(ss)", "org.kde.StatusNotifierItem", prop), "(v)");
  GVariant* v = nullptr;
  g_variant_get(r, "(v)", &v);
  std::string out =
      g_variant_is_of_type(v, G_VARIANT_TYPE_STRING) || g_variant_is_of_type(v, G_VARIANT_TYPE_OBJECT_PATH)
          ? g_variant_get_string(v, nullptr)
          : "";
  g_variant_unref(v);
  g_variant_unref(r);
  return out;
}

// The top-level items of a dbusmenu: label -> id.
std::map<std::string, int> menu_items(GDBusConnection* bus, const std::string& name, const std::string& path) {
  // GetLayout from the root (id 0), one level deep, asking only for labels. The reply's second
  // field is the root layout (id, properties, children), and each child is a variant wrapping the
  // same triple.
  const char* props[] = {"label", nullptr};
  GVariant* r = bus_call(bus, name, path, "com.canonical.dbusmenu", "GetLayout", g_variant_new("(ii^as)", 0, 1, props),
                         "(u(ia{sv}av))");
  GVariant* layout = g_variant_get_child_value(r, 1);
  GVariant* children = g_variant_get_child_value(layout, 2);
  std::map<std::string, int> out;
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* child = g_variant_get_variant(boxed);
    int id = 0;
    GVariant* attrs = nullptr;
    g_variant_get_child(child, 0, "i", &id);
    attrs = g_variant_get_child_value(child, 1);
    const char* label = nullptr;
    // Items without a label, such as separators, are left out, and a repeated label keeps the last
    // id.
    if (g_variant_lookup(attrs, "label", "&s", &label) && label) out[label] = id;
    g_variant_unref(attrs);
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(children);
  g_variant_unref(layout);
  g_variant_unref(r);
  return out;
}

// With a StatusNotifier host the tray is a StatusNotifier item: its icon is
// the given RGBA picture as ARGB pixels, the host's Activate is the left click
// (at the host's position), the menu opening is the right click, menu items
// clicked through the host arrive by id, also after the menu was replaced,
// and a watcher that starts again gets the item again.
Scenario tray_indicator() {
  // A shared pointer to a unique_ptr lets prepare start the watcher and the body end it with
  // reset, while both lambdas hold the same slot.
  auto watcher = std::make_shared<std::unique_ptr<Child>>();
  return {
      [watcher](Ctx& ctx) {
        *watcher = std::make_unique<Child>(std::vector<std::string>{self_path(), "sni-watcher"});
        // The watcher owns the name before the builder runs, so the shell's item registers with
        // it.
        expect((*watcher)->line() == "ready", "the watcher owns its name");
        ctx.tray = test_tray();
      },
      [watcher](Ctx& ctx) {
        std::string reg = (*watcher)->line();
        expect(reg.rfind("item ", 0) == 0, "the item registered: " + reg);
        // The line is "item <sender> <arg>". For "item :1.42 /StatusNotifierItem", name is :1.42
        // and path /StatusNotifierItem. When the argument is a bus name instead, it becomes name
        // and the default item path is used.
        std::string name = reg.substr(5, reg.find(' ', 5) - 5);
        std::string path = reg.substr(reg.find(' ', 5) + 1);
        if (path.empty() || path[0] != '/') {  // registered by bus name: the default item path
          name = path;
          path = "/StatusNotifierItem";
        }
        GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        expect(bus != nullptr, "session bus");

        // The first pixel of the red square, as ARGB.
        auto first_pixel = [&] {
          GVariant* r = bus_call(bus, name, path, "org.freedesktop.DBus.Properties", "Get",
                                 g_variant_new("(ss)", "org.kde.StatusNotifierItem", "IconPixmap"), "(v)");
          GVariant* v = nullptr;
          g_variant_get(r, "(v)", &v);
          std::string out;
          // IconPixmap is an array of (width, height, bytes). Only the first entry's size and
          // first four bytes are formatted, as in "16x16 ffff0000".
          if (g_variant_n_children(v) > 0) {
            gint32 w = 0, h = 0;
            GVariant* data = nullptr;
            g_variant_get_child(v, 0, "(ii@ay)", &w, &h, &data);
            gsize n = 0;
            auto* px = static_cast<const guchar*>(g_variant_get_fixed_array(data, &n, 1));
            out = fmt::format("{}x{} {:02x}{:02x}{:02x}{:02x}", w, h, px[0], px[1], px[2], px[3]);
            g_variant_unref(data);
          }
          g_variant_unref(v);
          g_variant_unref(r);
          return out;
        };
        expect(first_pixel() == "16x16 ffff0000", "the icon is the given red square: " + first_pixel());
        expect(item_property(bus, name, path, "IconName").empty(), "no icon name");

        auto count = [&](kerno::TrayEvent::Kind k, const std::string& id = "") {
          return ctx.locked([&] {
            return std::count_if(ctx.tray_events.begin(), ctx.tray_events.end(),
                                 [&](const kerno::TrayEvent& e) { return e.kind == k && e.id == id; });
          });
        };
        // Activate at 321,654 must arrive as a left click with exactly that position.
        g_variant_unref(bus_call(bus, name, path, "org.kde.StatusNotifierItem", "Activate",
                                 g_variant_new("(ii)", 321, 654), nullptr));
        wait_until([&] { return count(kerno::TrayEvent::Kind::LeftClick) == 1; }, "left click");
        auto left = ctx.locked([&] { return ctx.tray_events.back(); });
        expect(left.position == kerno::PhysicalPosition{321, 654},
               fmt::format("click position {},{}", left.position.x, left.position.y));

        std::string menu = item_property(bus, name, path, "Menu");
        // AboutToShow on the menu's root is what reports the right click.
        g_variant_unref(
            bus_call(bus, name, menu, "com.canonical.dbusmenu", "AboutToShow", g_variant_new("(i)", 0), "(b)"));
        wait_until([&] { return count(kerno::TrayEvent::Kind::RightClick) == 1; }, "right click as the menu opens");

        // A host without menus of its own asks for ours: it opens at the pointer.
        expect(run_program({"xdotool", "mousemove", "400", "300"}) == 0, "pointer");
        // ContextMenu makes the shell show its own menu at the pointer, so the pointer is placed
        // first and the menu is driven by keys.
        g_variant_unref(bus_call(bus, name, path, "org.kde.StatusNotifierItem", "ContextMenu",
                                 g_variant_new("(ii)", 400, 300), nullptr));
        wait_until([&] { return count(kerno::TrayEvent::Kind::RightClick) == 2; }, "right click by ContextMenu");
        std::this_thread::sleep_for(400ms);
        expect(run_program({"xdotool", "key", "Down", "Return"}) == 0, "pick first");
        wait_until([&] { return count(kerno::TrayEvent::Kind::MenuItem, "first") == 1; }, "first, from our own menu");

        auto items = menu_items(bus, name, menu);
        expect(items.count("First") && items.count("Quit"), "menu items listed");
        auto click = [&](int id) {
          g_variant_unref(bus_call(bus, name, menu, "com.canonical.dbusmenu", "Event",
                                   g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u), nullptr));
        };
        // A dbusmenu "clicked" event with the Quit item's id must arrive as the menu item quit.
        click(items["Quit"]);
        wait_until([&] { return count(kerno::TrayEvent::Kind::MenuItem, "quit") == 1; }, "menu item quit");

        must(ctx.app.tray().set_menu({kerno::MenuItem::item("second", "Second")}), "replace the menu");
        std::map<std::string, int> fresh;
        wait_until(
            [&] {
              // Reads the Menu path again on each poll until the layout lists Second.
              fresh = menu_items(bus, name, item_property(bus, name, path, "Menu"));
              return fresh.count("Second") == 1;
            },
            "the new menu");
        expect(!fresh.count("First"), "old items gone");
        click(fresh["Second"]);
        wait_until([&] { return count(kerno::TrayEvent::Kind::MenuItem, "second") == 1; }, "menu item second");

        must(ctx.app.tray().set_icon(kerno::Image{}), "icon without pixels");
        // The theme's stand-in icon (or a grey square without a theme), 22 px.
        wait_until([&] { return first_pixel().rfind("22x22 ", 0) == 0; }, "a stand-in icon for no pixels");
        // Once hidden, the item stays on the bus and reports Passive status.
        must(ctx.app.tray().set_visible(false), "hide");
        wait_until([&] { return item_property(bus, name, path, "Status") == "Passive"; }, "passive status");

        // The host starts again: the item registers with the new watcher.
        watcher->reset();
        // The reset ends the first watcher. A new one must own the name and see the same item path
        // register again.
        auto again = std::make_unique<Child>(std::vector<std::string>{self_path(), "sni-watcher"});
        expect(again->line() == "ready", "the second watcher owns its name");
        const std::string reg2 = again->line();
        // Only the argument part of the two registration lines is compared.
        expect(reg2.rfind("item ", 0) == 0 && reg2.substr(reg2.find(' ', 5) + 1) == reg.substr(reg.find(' ', 5) + 1),
               "registered again: " + reg2);
        g_object_unref(bus);
      },
  };
}

// ---- the grabber helper --------------------------------------------------------

bool grab_error = false;
// Any X error sets the flag. Returning 0 keeps Xlib from taking its default action, which ends the
// process.
int on_x_error(Display*, XErrorEvent*) {
  grab_error = true;
  return 0;
}

// Grabs Ctrl+Shift+key on the root window, syncs so that an error from a grab held elsewhere
// arrives before the check, and reports on stdout. It then reads events forever, keeping the
// connection and the grab until it is killed.
int grab_main(const std::string& key) {
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) {
    std::puts("no display");
    return 1;
  }
  XSetErrorHandler(on_x_error);
  KeyCode code = XKeysymToKeycode(dpy, XStringToKeysym(key.c_str()));
  XGrabKey(dpy, code, ControlMask | ShiftMask, DefaultRootWindow(dpy), False, GrabModeAsync, GrabModeAsync);
  XSync(dpy, False);
  if (grab_error) {
    std::puts("grab failed");
    return 1;
  }
  std::puts("grabbed");
  std::fflush(stdout);
  for (;;) {
    XEvent ev;
    XNextEvent(dpy, &ev);
  }
}

// A call from another thread that is still queued when the loop ends gets an
// error instead of waiting forever.
Scenario loop_end() {
  return {
      [](Ctx& ctx) { ctx.assets["index.html"] = page("<p>x</p>"); },
      [](Ctx& ctx) {
        auto w = open(ctx.app, "main", kerno::WindowUrl::app("index.html"));
        auto answer = std::make_shared<std::promise<kerno::Result<kerno::PhysicalSize>>>();
        auto late = std::make_shared<std::thread>();
        kerno::App app = ctx.app;
        // The task runs on the main thread. It asks the loop to exit, starts a thread whose
        // inner_size call must go through the main loop, and blocks for 300 ms so that call queues
        // behind this task.
        must(app.run_on_main([app, w, answer, late] {
          app.exit(0);  // the loop ends after this task
          *late = std::thread([w, answer] { answer->set_value(w.inner_size()); });
          std::this_thread::sleep_for(300ms);  // its call is queued by now
        }),
             "run on main");
        // Runs in main after the loop has ended. The answer must arrive within 20 s and be an
        // error naming the ended loop. On timeout the thread is detached, so the failure can still
        // be reported.
        ctx.after_run = [answer, late] {
          auto got = answer->get_future();
          if (got.wait_for(20s) != std::future_status::ready) {
            late->detach();
            throw Failure("a call queued at the end of the loop never got an answer");
          }
          late->join();
          auto r = got.get();
          expect(!r && r.error().find("the main loop has ended") != std::string::npos,
                 "the queued call fails: " + (r ? std::string("it succeeded") : r.error()));
        };
      },
  };
}

// The application's last owner lets go on a thread of its own after the main
// loop has ended (a restore or a task still finishing at exit): the process
// ends normally, without GTK or WebKit being torn down on that thread.
Scenario last_owner_thread() {
  return {
      [](Ctx& ctx) { ctx.assets["index.html"] = page("<p>x</p>"); },
      [](Ctx& ctx) {
        auto w = open(ctx.app, "main", kerno::WindowUrl::app("index.html"));
        wait_for(w, "document.readyState === 'complete'");
        auto release = std::make_shared<std::promise<void>>();
        // holder keeps a copy of the app and waits. Dropping that copy after release makes it the
        // last owner, on its own thread.
        auto holder = std::make_shared<std::thread>([app = ctx.app, go = release->get_future().share()]() mutable {
          go.wait();
          app = kerno::App();  // the last owner
        });
        ctx.after_run = [&ctx, release, holder] {
          // weak tracks the app without owning it. After ctx.app is cleared and holder lets go,
          // lock() must give nothing.
          const kerno::WeakApp weak = ctx.app.downgrade();
          ctx.app = kerno::App();
          release->set_value();
          holder->join();
          expect(!weak.lock(), "the holding thread was the application's last owner");
        };
      },
  };
}

}  // namespace

int main(int argc, char** argv) {
  // Helper modes are checked before any scenario is chosen: "grab <keysym>" and "sni-watcher" run
  // in child processes that scenarios start.
  if (argc >= 3 && std::string(argv[1]) == "grab") return grab_main(argv[2]);
  if (argc >= 2 && std::string(argv[1]) == "sni-watcher") return gui::run_sni_watcher();
  const std::map<std::string, std::function<Scenario()>> scenarios = {
      {"command", command_roundtrip},
      {"remote-refused", remote_refused},
      {"init-script", init_script_order},
      {"page-event", page_events},
      {"navigation", navigation_blocked},
      {"snapshot", snapshot},
      {"shortcut", shortcut},
      {"shortcut-taken", shortcut_taken},
      {"screenshot", screenshot},
      {"window-events", window_events},
      {"geometry", geometry},
      {"scheme", scheme},
      {"tray-fallback", tray_fallback},
      {"desktop", desktop},
      {"frameless", frameless},
      {"tray-xembed", tray_xembed},
      {"window-hints", window_hints},
      {"tray-indicator", tray_indicator},
      {"loop-end", loop_end},
      {"top-frame-response", top_frame_response},
      {"center-monitor", center_on_own_monitor},
      {"last-owner-thread", last_owner_thread},
  };
  // choose has already printed usage and the names when argv names no scenario; that case ends
  // with code 2.
  const auto* make = choose(argc, argv, scenarios, "<scenario>|grab <keysym>");
  if (!make) return 2;
  const std::string name = argv[1];
  // Every scenario gets its own configuration, data and cache folders.
  test::TempDir scratch("kerno-gui");
  // Each folder is created under the temp dir and exported before the shell is built.
  for (const char* var : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"}) {
    const auto dir = scratch.path / var;
    mkdir(dir.c_str(), 0700);
    setenv(var, dir.c_str(), 1);
  }
  // Settings stay in this process: the D-Bus session's dconf would see other folders.
  setenv("GSETTINGS_BACKEND", "memory", 1);

  // ctx lives in main for the whole run, and the builder's callbacks capture it by reference.
  Ctx ctx;
  Scenario sc = (*make)();
  // prepare failures are reported here with the same lines report() prints, since run_scenario has
  // not started yet.
  try {
    sc.prepare(ctx);
  } catch (const Skipped& e) {
    std::printf("SKIP %s: %s\n", name.c_str(), e.what());
    return kSkipped;
  } catch (const std::exception& e) {
    std::printf("FAIL: %s: %s\n", name.c_str(), e.what());
    return 1;
  }

  kerno::gtk::GtkOptions gtk_options;
  gtk_options.app_name = "kerno-gui-test";
  // The path holds a space and "$", and one argument holds a space; the desktop scenario checks
  // all of these in the autostart entry.
  gtk_options.exec = "/opt/Kerno Test/run$me";
  gtk_options.exec_args = {"--hidden", "half size"};
  kerno::Builder builder(kerno::gtk::make_backend(gtk_options));
  // App-scheme requests are answered from ctx.assets, and an unknown path gives 404.
  builder.assets([&ctx](kerno::App&, const kerno::SchemeRequest& req) { return serve_page(ctx.assets, req); });
  builder.register_uri_scheme("myapp", [&ctx](kerno::App&, const kerno::SchemeRequest& req) {
    ctx.locked([&] {
      ctx.myapp_requests.push_back(req.uri);
      ctx.myapp_full.push_back(req);
    });
    // Every myapp request gets a 201 JSON answer with X-Extra. The CORS headers let the page read
    // the answer and that header.
    return kerno::SchemeResponse{
        201,
        "application/json",
        {{"X-Extra", "1"}, {"Access-Control-Allow-Origin", "*"}, {"Access-Control-Expose-Headers", "X-Extra"}},
        "{\"ok\":true}"};
  });
  // Rejects unknown commands; known ones get the Invoke and may answer later, from any thread.
  builder.invoke_handler([&ctx](kerno::Invoke inv) {
    auto it = ctx.commands.find(inv.command);
    if (it == ctx.commands.end()) return inv.reject("unknown command " + inv.command);
    it->second(inv);
  });
  // The screen and the tray are installed only when prepare set them.
  if (ctx.screen) builder.command_screen(ctx.screen);
  if (ctx.tray) {
    builder.tray(*ctx.tray);
    builder.on_tray_event(
        [&ctx](kerno::App&, const kerno::TrayEvent& e) { ctx.locked([&] { ctx.tray_events.push_back(e); }); });
  }
  int code = run_scenario(
      name, builder, ctx.app, [&] { sc.body(ctx); },
      [&ctx](const kerno::RunEvent& ev) {
        // On the first exit request after a body sets exit_requested, the exit is prevented, the
        // code is passed on and the hook is cleared.
        if (ev.kind == kerno::RunEvent::Kind::ExitRequested && ctx.exit_requested) {
          ev.prevent_exit();
          ctx.exit_requested(ev.exit_code);
          ctx.exit_requested = nullptr;
        }
      });
  // after_run runs only when the scenario passed, so a failed body keeps its own report. A failure
  // in after_run turns the code into 1.
  if (code == 0 && ctx.after_run) {
    try {
      ctx.after_run();
    } catch (const std::exception& e) {
      std::printf("FAIL: %s: %s\n", name.c_str(), e.what());
      code = 1;
    }
  }
  return code;
}
