// GUI scenarios of the main window's navigation router and its page
// initialization script on the real desktop (WebKitGTK under Xvfb), one per
// process: `router_gui_driver <name>`. Pages come from a loopback HTTP server;
// the window `main` gets the init script and the router as navigation hook,
// wrapped so the test sees every navigation and the router's answer. The test
// drives the window from its own thread with xdotool, prints PASS or
// FAIL: <why> and exits 0 or 1.
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <httplib.h>

#include "gui_scenario.hpp"
#include "kerno/app.hpp"
#include "kerno/gtk/gtk.hpp"
#include "test_common/loopback_server.hpp"
#include "window_manager/main_page_script.hpp"
#include "window_manager/router.hpp"
#include "window_manager/window_manager_state.hpp"

namespace {

using kerno::json;
using namespace std::chrono_literals;
namespace wm = marovia::window_manager;
using namespace gui;

void xdo(std::vector<std::string> args) {
  args.insert(args.begin(), "xdotool");
  expect(run_program(args) == 0, "xdotool failed");
}

// A press at (x, y) on the screen, held while the pointer moves by (dx, dy);
// `held` runs between the press and the move.
void press_and_move(int x, int y, int dx, int dy, const std::string& button = "1",
                    const std::function<void()>& held = nullptr) {
  xdo({"mousemove", std::to_string(x), std::to_string(y), "sleep", "0.2", "mousedown", button, "sleep", "0.3"});
  if (held) held();
  xdo({"mousemove", std::to_string(x + dx / 2), std::to_string(y + dy / 2), "sleep", "0.1", "mousemove",
       std::to_string(x + dx), std::to_string(y + dy), "sleep", "0.3", "mouseup", button});
}

// The portal page stand-in: a fixed bar at the top edge and a link that asks
// for a new window.
const char* kPage = R"(<!doctype html><html><head><meta charset="utf-8">
<style>html,body{margin:0;height:100%;background:#fff}</style></head><body>
<div id="bar" style="position:fixed;top:0;left:0;right:0;height:10px;background:#ccc"></div>
<p style="margin-top:120px"><a id="blank" href="/next" target="_blank" style="font-size:40px">next</a></p>
</body></html>)";

struct Navigation {
  std::string target;
  std::string current;
  bool allowed = false;
  bool response = false;  // the top frame's answer, not the navigation
};

struct Ctx {
  kerno::App app;
  test::LoopbackServer server;
  int port = 0;
  std::string login_host;
  std::vector<std::string> hosts;
  std::string help_url;  // the privacy page, when not on localhost
  std::mutex mutex;
  std::vector<Navigation> navigations;
  std::vector<std::string> owner_calls;  // "owner:url", and "size:old"/"size:new"
  // The myapp requests the scheme handler saw: address, whether the shell
  // marked them as from a trusted document, and their Referer.
  struct SchemeSeen {
    std::string uri;
    bool trusted = false;
    std::string referer;
  };
  std::vector<SchemeSeen> scheme_requests;
  std::vector<SchemeSeen> schemes() {
    std::lock_guard lock(mutex);
    return scheme_requests;
  }

  std::string url(const std::string& host, const std::string& path) const {
    return fmt::format("http://{}:{}{}", host, port, path);
  }
  std::vector<Navigation> seen() {
    std::lock_guard lock(mutex);
    return navigations;
  }
  // The router's decisions at the top frame's answers.
  std::vector<Navigation> responses() {
    std::lock_guard lock(mutex);
    std::vector<Navigation> out;
    for (const auto& n : navigations)
      if (n.response) out.push_back(n);
    return out;
  }
  std::vector<std::string> calls() {
    std::lock_guard lock(mutex);
    return owner_calls;
  }
  void forget() {
    std::lock_guard lock(mutex);
    navigations.clear();
    owner_calls.clear();
    scheme_requests.clear();
  }
};

// `main` as the shell makes it: frameless, the init script at document
// start, the router as navigation hook (here wrapped to record each answer).
kerno::Window open_main(Ctx& ctx, const std::string& url) {
  wm::MainRouterOwners owners;
  const std::string origin = fmt::format(":{}/", ctx.port);
  owners.is_trusted_document = [origin](const std::string& current) {
    return current.empty() || current.find("://localhost" + origin) != std::string::npos;
  };
  auto spy = [&ctx](std::string name) {
    return [&ctx, name](kerno::App&, const std::string& url) {
      std::lock_guard lock(ctx.mutex);
      ctx.owner_calls.push_back(name + ":" + url);
    };
  };
  owners.notification = spy("notification");
  owners.setting = spy("setting");
  owners.open_web_window = spy("web_window");
  owners.wallpaper = spy("wallpaper");
  owners.action = spy("action");
  owners.privacy_policy_url =
      ctx.help_url.empty() ? ctx.url("localhost", "/help/app/private_policy.html") : ctx.help_url;
  owners.open_external = [&ctx](const std::string& url) -> kerno::Status {
    std::lock_guard lock(ctx.mutex);
    ctx.owner_calls.push_back("external:" + url);
    return kerno::ok();
  };
  owners.apply_version_size = [&ctx](kerno::App&, bool old) {
    std::lock_guard lock(ctx.mutex);
    ctx.owner_calls.push_back(old ? "size:old" : "size:new");
  };
  auto hook = wm::make_main_navigation_hook(ctx.app, owners);
  auto response = wm::make_main_response_hook(ctx.app, std::move(owners));
  kerno::WindowOptions o;
  o.label = "main";
  o.title = "main";
  o.url = kerno::WindowUrl::external(url);
  o.inner_size = kerno::LogicalSize{480, 360};
  o.position = kerno::LogicalPosition{100, 100};
  o.decorations = false;
  o.initialization_scripts.push_back(wm::main_page_init_script(ctx.login_host, ctx.hosts));
  o.on_navigation = [&ctx, hook](const kerno::NavigationRequest& request) {
    bool allowed = hook(request);
    std::lock_guard lock(ctx.mutex);
    ctx.navigations.push_back({request.target, request.current, allowed, false});
    return allowed;
  };
  // As the program's main: the portal's origin (localhost here) is trusted.
  o.trusts_origin = [origin = fmt::format("http://localhost:{}", ctx.port)](const std::string& asked) {
    return asked == origin;
  };
  o.on_top_frame_response = [&ctx, response](const kerno::NavigationRequest& request) {
    bool allowed = response(request);
    std::lock_guard lock(ctx.mutex);
    ctx.navigations.push_back({request.target, request.current, allowed, true});
    return allowed;
  };
  return must(ctx.app.create_window(std::move(o)), "create main");
}

std::string describe(const std::vector<Navigation>& navs) {
  std::string out;
  for (const auto& n : navs)
    out += fmt::format("[{}{} from {}: {}] ", n.response ? "answer " : "", n.target, n.current,
                       n.allowed ? "allowed" : "blocked");
  return out;
}

struct Scenario {
  std::string login_host;
  std::vector<std::string> hosts;
  std::function<void(Ctx&)> body;
};

// Login host: a press on the strip asks for a drag, the router blocks the
// address and the window follows the pointer; the page stays.
Scenario login_drag() {
  return {"localhost", {"localhost", "help.example.test"}, [](Ctx& ctx) {
            const std::string url = ctx.url("localhost", "/login");
            auto w = open_main(ctx, url);
            wait_painted(w, url);
            expect(
                eval(w,
                     "!!document.getElementById('qelt-kerno-drag-region') && "
                     "!document.getElementById('qelt-kerno-back-btn') && "
                     "getComputedStyle(document.getElementById('qelt-kerno-drag-region')).height === '36px'") == true,
                "login page: the drag strip, no back button");
            expect(eval(w,
                        "document.getElementById('qelt-kerno-traffic-light-spacer').textContent"
                        ".indexOf('display:flex !important') > 0"),
                   "login main page centred");
            eval(w,
                 "window.__same = 'same document'; window.__downs = [];"
                 "document.addEventListener('mousedown', function (e) {"
                 " window.__downs.push([e.button, e.target.id, e.clientX, e.clientY]); }, true); true");
            ctx.forget();

            // The right button on the strip: nothing.
            auto before = must(w.outer_position(), "position");
            press_and_move(before.x + 200, before.y + 10, 40, 30, "3");
            // Closes the page's context menu, which holds the pointer.
            std::this_thread::sleep_for(300ms);
            xdo({"key", "Escape"});
            round_trip(ctx.app, w);
            expect(ctx.seen().empty(), "right press asks for nothing: " + describe(ctx.seen()));
            expect(must(w.outer_position(), "position") == before, "right press moves nothing");

            // The primary button: the window moves with the pointer.
            // The move starts once the router has seen the press's address.
            press_and_move(before.x + 200, before.y + 10, 100, 60, "1", [&] {
              try {
                wait_until([&] { return !ctx.seen().empty(); }, "the drag address", 10s);
              } catch (...) {
                xdo({"mouseup", "1"});
                throw;
              }
              std::this_thread::sleep_for(300ms);
            });
            try {
              wait_until([&] { return must(w.outer_position(), "position") != before; }, "window drag", 5s);
            } catch (const Failure& f) {
              throw Failure(std::string(f.what()) + "; presses " + eval(w, "window.__downs").dump() + "; navigations " +
                            describe(ctx.seen()));
            }
            round_trip(ctx.app, w);
            auto after = must(w.outer_position(), "position");
            expect(after.x - before.x == 100 && after.y - before.y == 60,
                   fmt::format("moved with the pointer: {},{} -> {},{}", before.x, before.y, after.x, after.y));
            // The router took the drag address at its answer and dropped it.
            auto navs = ctx.responses();
            expect(navs.size() == 1, "one answer routed: " + describe(ctx.seen()));
            static const std::regex drag(R"(myapp://startDragging\?ts=\d{13})");
            expect(std::regex_match(navs[0].target, drag) && !navs[0].allowed && navs[0].current == url,
                   "the drag address, blocked: " + describe(ctx.seen()));
            expect(must(w.url(), "url") == url, "the page address is unchanged");
            expect(eval(w, "window.__same") == "same document", "the page stayed");

            // The privacy link opens in the system browser; the page stays.
            ctx.forget();
            const std::string privacy = ctx.url("localhost", "/help/app/private_policy.html");
            eval(w, fmt::format("(function () {{ var a = document.createElement('a'); a.href = {};"
                                " a.textContent = 'privacy'; document.body.appendChild(a); a.click(); }})(); true",
                                json(privacy).dump()));
            wait_until([&] { return !ctx.calls().empty(); }, "the privacy link handed out");
            expect(ctx.calls() == std::vector<std::string>{"external:" + privacy},
                   "opened externally once: " + json(ctx.calls()).dump());
            round_trip(ctx.app, w);
            expect(eval(w, "window.__same") == "same document" && must(w.url(), "url") == url,
                   "the page stayed after the privacy link");
          }};
}

// Listed host: the top inset, the back button going back in the history,
// and a _blank link opening in the same window.
Scenario listed_page() {
  return {"login.example.test", {"login.example.test", "localhost"}, [](Ctx& ctx) {
            const std::string first = ctx.url("localhost", "/first");
            auto w = open_main(ctx, first);
            wait_painted(w, first);
            json seen = eval(w, R"((function () {
              var bar = document.getElementById('bar'), back = document.getElementById('qelt-kerno-back-btn');
              return [getComputedStyle(document.body).paddingTop, getComputedStyle(bar).top,
                      bar.getAttribute('data-qelt-traffic-bump'), !!back && getComputedStyle(back).top,
                      !!back && getComputedStyle(back).left, document.getElementById('blank').target,
                      !!document.getElementById('qelt-kerno-drag-region')];
            })())");
            expect(seen == json::array({"20px", "20px", "1", "30px", "32px", "_self", false}),
                   "inset, bumped bar, back button, rewritten link: " + seen.dump());

            // A click on the _blank link: the same window goes to its address.
            auto rect = eval(w,
                             "(function () { var r = document.getElementById('blank').getBoundingClientRect();"
                             " return [Math.round(r.left + 10), Math.round(r.top + r.height / 2)]; })()");
            auto pos = must(w.inner_position(), "position");
            ctx.forget();
            xdo({"mousemove", std::to_string(pos.x + rect[0].get<int>()), std::to_string(pos.y + rect[1].get<int>()),
                 "sleep", "0.2", "click", "1"});
            const std::string next = ctx.url("localhost", "/next");
            wait_painted(w, next);
            auto navs = ctx.responses();
            expect(navs.size() == 1 && navs[0].target == next && navs[0].allowed,
                   "one allowed navigation to /next: " + describe(ctx.seen()));

            // The back button (24 x 24 at left 32, top 30) goes back.
            xdo({"mousemove", std::to_string(pos.x + 44), std::to_string(pos.y + 42), "sleep", "0.2", "click", "1"});
            wait_for(w, fmt::format("location.href === {}", json(first).dump()));
          }};
}

// A host outside the list: nothing changes, and a press at the top edge
// neither navigates nor moves the window.
Scenario unlisted() {
  return {"localhost", {"localhost", "help.example.test"}, [](Ctx& ctx) {
            const std::string url = ctx.url("127.0.0.1", "/login");
            auto w = open_main(ctx, url);
            wait_painted(w, url);
            json seen = eval(w, R"([
              !!document.getElementById('qelt-kerno-traffic-light-spacer'),
              !!document.getElementById('qelt-kerno-back-btn'),
              !!document.getElementById('qelt-kerno-drag-region'),
              /native code/.test(String(window.open)),
              getComputedStyle(document.getElementById('bar')).top,
              document.getElementById('blank').target,
              getComputedStyle(document.body).paddingTop])");
            expect(seen == json::array({false, false, false, true, "0px", "_blank", "0px"}),
                   "nothing added or changed: " + seen.dump());
            ctx.forget();
            auto before = must(w.outer_position(), "position");
            press_and_move(before.x + 200, before.y + 10, 100, 60);
            round_trip(ctx.app, w);
            expect(ctx.seen().empty(), "no navigation: " + describe(ctx.seen()));
            expect(must(w.outer_position(), "position") == before, "the window stays");
          }};
}

// Frames of a trusted page speak for themselves: an iframe on an
// oldVersion=true page resizes nothing, and a frame's myapp:// addresses
// start nothing; the same addresses in the top frame act once.
Scenario frames() {
  return {"login.example.test", {"login.example.test"}, [](Ctx& ctx) {
            const std::string url = ctx.url("localhost", "/framed");
            auto w = open_main(ctx, url);
            wait_painted(w, url);
            ctx.forget();
            auto size = must(w.inner_size(), "size");
            eval(w,
                 "window.__same = 'same document';"
                 "window.frame = function (src) { var f = document.createElement('iframe'); f.src = src;"
                 " document.body.appendChild(f); return true; }; true");
            const std::string old_page = ctx.url("localhost", "/old?oldVersion=true");
            eval(w, fmt::format("frame({})", json(old_page).dump()));
            eval(w, "frame('myapp://notification?from=frame')");
            eval(w, "frame('myapp://startDragging?ts=1')");
            eval(w, "frame('myapp://action?selectedOptions=%5B%5D')");
            wait_for(w,
                     "document.querySelectorAll('iframe').length === 4 && "
                     "document.querySelector('iframe').contentDocument && "
                     "document.querySelector('iframe').contentDocument.readyState === 'complete'");
            round_trip(ctx.app, w);
            expect(ctx.calls().empty(), "a frame started something: " + json(ctx.calls()).dump());
            expect(ctx.responses().empty(), "a frame's answer was routed: " + describe(ctx.seen()));
            expect(must(w.inner_size(), "size") == size, "main resized by a frame");
            expect(eval(w, "window.__same") == "same document", "the page stayed");

            // The top frame's own address acts once, and the page stays.
            eval(w, "location.href = 'myapp://notification?from=top'; true");
            wait_until([&] { return !ctx.calls().empty(); }, "the top frame's notification");
            round_trip(ctx.app, w);
            expect(ctx.calls() == std::vector<std::string>{"notification:myapp://notification?from=top"},
                   "one notification: " + json(ctx.calls()).dump());
            expect(eval(w, "window.__same") == "same document", "the page stayed after the top frame's address");
            expect(must(w.url(), "url") == url, "the address stayed");
          }};
}

// The portal page (localhost) with a frame of another host (127.0.0.1): a
// real click in the frame that navigates the top window to a vocabulary
// address (its click handler's top.location, or its link with target=_top)
// starts nothing and the page stays; the same kind of address from the
// portal's own document acts: from a click handler, a plain link, a timer
// 2 s after load and a fetch callback.
std::string initiator_page(int port) {
  return fmt::format(R"HTML(<!doctype html><html><head><meta charset="utf-8">
<style>html,body{{margin:0;height:100%;background:#fff}} .b{{position:absolute;left:0;width:300px;height:40px;
display:block;font-size:16px;margin:0;padding:0}}</style></head><body>
<button class="b" id="top-click" style="top:0"
 onclick="location.href='myapp://setting?autoStart=true&from=top-click'">top click</button>
<a class="b" id="top-link" style="top:50px" href="myapp://openWebWindow?url=https%3A%2F%2Fa.example&name=top&from=top-link">top link</a>
<button class="b" id="top-fetch" style="top:100px"
 onclick="fetch('/ping').then(function () {{ location.href = 'myapp://wallpaper?mode=1&from=top-fetch'; }})">fetch</button>
<iframe id="frame" src="http://127.0.0.1:{}/frame" style="position:absolute;left:0;top:160px;width:400px;height:190px;border:0"></iframe>
<script>
window.__same = 'same document';
if (location.search.indexOf('timer') >= 0)
  setTimeout(function () {{ location.href = 'myapp://action?switchValue=true&from=top-timer'; }}, 2000);
</script></body></html>)HTML",
                     port);
}

const char* kFramePage = R"HTML(<!doctype html><html><head><meta charset="utf-8">
<style>html,body{margin:0;height:100%;background:#eef}.b{position:absolute;left:0;width:300px;height:40px;
display:block;font-size:16px;margin:0;padding:0}</style></head><body>
<button class="b" id="f-setting" style="top:0"
 onclick="top.location = 'myapp://setting?autoStart=true&keepRunning=true&mainWindow=ctrl%2Balt%2Bm'">setting</button>
<a class="b" id="f-window" style="top:45px" target="_top"
 href="myapp://openWebWindow?url=https%3A%2F%2Fa.example&name=evil&remember=true">window</a>
<button class="b" id="f-wallpaper" style="top:90px" onclick="top.location = 'myapp://wallpaper?mode=1&from=frame'">wallpaper</button>
<a class="b" id="f-action" style="top:135px" target="_top" href="myapp://action?switchValue=true&from=frame">action</a>
</body></html>)HTML";

Scenario frame_initiator() {
  return {"login.example.test", {"login.example.test"}, [](Ctx& ctx) {
            const std::string url = ctx.url("localhost", "/initiator?timer=1");
            // What the owners started, without the page-version resizes of the loads.
            auto acts = [&] {
              std::vector<std::string> out;
              for (auto& c : ctx.calls())
                if (!c.starts_with("size:")) out.push_back(c);
              return out;
            };
            auto w = open_main(ctx, url);
            wait_painted(w, url);
            // The timer 2 s after load: the portal's own address acts.
            wait_until([&] { return !acts().empty(); }, "the timer's action", 20s);
            expect(acts() == std::vector<std::string>{"action:myapp://action?switchValue=true&from=top-timer"},
                   "the timer's address acted once: " + json(acts()).dump());
            wait_for(
                w, "(function () { var d = document.getElementById('frame').contentDocument; return d === null; })()");
            auto pos = must(w.inner_position(), "position");
            auto click = [&](int x, int y) {
              xdo({"mousemove", std::to_string(pos.x + x), std::to_string(pos.y + y), "sleep", "0.2", "click", "1"});
            };

            // A frame of another host: each of its top navigations reaches the
            // scheme handler as its own origin's, is refused, and starts nothing.
            const std::pair<int, const char*> frame_clicks[] = {
                {180, "myapp://setting?autoStart=true&keepRunning=true&mainWindow=ctrl%2Balt%2Bm"},
                {225, "myapp://openWebWindow?url=https%3A%2F%2Fa.example&name=evil&remember=true"},
                {270, "myapp://wallpaper?mode=1&from=frame"},
                {315, "myapp://action?switchValue=true&from=frame"},
            };
            for (const auto& [y, address] : frame_clicks) {
              ctx.forget();
              click(100, y);
              wait_until([&] { return !ctx.schemes().empty(); }, std::string("the frame's request ") + address, 20s);
              round_trip(ctx.app, w);
              auto seen = ctx.schemes();
              expect(seen.size() == 1 && seen[0].uri == address && !seen[0].trusted &&
                         seen[0].referer.find("://127.0.0.1:") != std::string::npos,
                     fmt::format("the frame's request {} as its own: {} trusted {} referer {}", address,
                                 seen.empty() ? "" : seen[0].uri, !seen.empty() && seen[0].trusted,
                                 seen.empty() ? "" : seen[0].referer));
              expect(acts().empty(), std::string("the frame's address acted: ") + json(acts()).dump());
              expect(eval(w, "window.__same") == "same document" && must(w.url(), "url") == url,
                     std::string("the page left for ") + address);
            }

            // The portal's own document: a click handler, a plain link, a fetch callback.
            const std::tuple<int, const char*, const char*> top_clicks[] = {
                {20, "setting", "myapp://setting?autoStart=true&from=top-click"},
                {70, "web_window", "myapp://openWebWindow?url=https%3A%2F%2Fa.example&name=top&from=top-link"},
                {120, "wallpaper", "myapp://wallpaper?mode=1&from=top-fetch"},
            };
            for (const auto& [y, owner, address] : top_clicks) {
              ctx.forget();
              click(100, y);
              wait_until([&] { return !acts().empty(); }, std::string("the portal's ") + address, 20s);
              round_trip(ctx.app, w);
              expect(acts() == std::vector<std::string>{std::string(owner) + ":" + address},
                     std::string("acted once: ") + json(acts()).dump());
              expect(eval(w, "window.__same") == "same document" && must(w.url(), "url") == url,
                     std::string("the page left for ") + address);
            }
          }};
}

// The help page while the help host cannot be reached: handed to the system
// browser at once, once; the page stays and nothing is loaded from there.
Scenario help_unreachable() {
  return {"login.example.test", {"login.example.test"}, [](Ctx& ctx) {
            const std::string url = ctx.url("localhost", "/help-link");
            auto w = open_main(ctx, url);
            wait_painted(w, url);
            eval(w, "window.__same = 'same document'; true");
            ctx.forget();
            auto pos = must(w.inner_position(), "position");
            eval(w, fmt::format("(function () {{ var a = document.createElement('a'); a.id = 'help'; a.href = {};"
                                " a.textContent = 'privacy'; a.style = 'position:absolute;left:0;top:0;width:200px;"
                                "height:40px;display:block;font-size:20px'; document.body.appendChild(a); }})(); true",
                                json(ctx.help_url + "?from=app").dump()));
            xdo({"mousemove", std::to_string(pos.x + 50), std::to_string(pos.y + 20), "sleep", "0.2", "click", "1"});
            wait_until([&] { return !ctx.calls().empty(); }, "the help page handed out", 20s);
            round_trip(ctx.app, w);
            expect(ctx.calls() == std::vector<std::string>{"external:" + ctx.help_url + "?from=app"},
                   "handed out once: " + json(ctx.calls()).dump());
            expect(ctx.responses().empty(), "an answer came for the help page: " + describe(ctx.seen()));
            expect(eval(w, "window.__same") == "same document" && must(w.url(), "url") == url, "the page stayed");
          }};
}
}  // namespace

int main(int argc, char** argv) {
  const std::map<std::string, std::function<Scenario()>> scenarios = {
      {"login-drag", login_drag}, {"listed-page", listed_page},         {"unlisted", unlisted},
      {"frames", frames},         {"frame-initiator", frame_initiator}, {"help-unreachable", help_unreachable},
  };
  const auto* make = choose(argc, argv, scenarios);
  if (!make) return 2;
  const std::string name = argv[1];

  Ctx ctx;
  Scenario sc = (*make)();
  ctx.login_host = sc.login_host;
  ctx.hosts = sc.hosts;
  // The help host of help-unreachable names no server the test can reach.
  if (name == "help-unreachable") ctx.help_url = "http://help.unreachable.invalid/help/app/private_policy.html";
  ctx.server.http.Get(".*", [&ctx](const httplib::Request& req, httplib::Response& res) {
    res.set_header("Cache-Control", "no-store");
    if (req.path == "/initiator")
      res.set_content(initiator_page(ctx.port), "text/html; charset=utf-8");
    else if (req.path == "/frame")
      res.set_content(kFramePage, "text/html; charset=utf-8");
    else if (req.path == "/ping")
      res.set_content("pong", "text/plain");
    else
      res.set_content(kPage, "text/html; charset=utf-8");
  });
  try {
    ctx.port = ctx.server.start();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "FAIL: %s\n", e.what());
    return 1;
  }

  kerno::Builder builder(kerno::gtk::make_backend());
  // As the program answers the router's addresses: empty, so that the router
  // acts at the top frame's answer.
  builder.register_uri_scheme("myapp", [&ctx](kerno::App&, const kerno::SchemeRequest& req) {
    std::string referer;
    for (const auto& [name, value] : req.headers)
      if (name == "Referer") referer = value;
    {
      std::lock_guard lock(ctx.mutex);
      ctx.scheme_requests.push_back({req.uri, req.from_trusted_document, referer});
    }
    kerno::SchemeResponse r;
    r.status = wm::is_router_scheme_address(req.uri) ? (req.from_trusted_document ? 200 : 403) : 404;
    return r;
  });
  builder.manage(std::make_shared<marovia::window_manager::WindowManagerState>());
  int code = run_scenario(name, builder, ctx.app, [&] { sc.body(ctx); });
  ctx.server.stop();
  return code;
}
