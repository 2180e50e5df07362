#include "gui_scenario.hpp"

#include <gdk/gdk.h>

#include <cstdio>
#include <cstring>
#include <future>
#include <memory>
#include <optional>
#include <thread>

namespace gui {

using namespace std::chrono_literals;

std::optional<json> try_eval(const kerno::Window& w, const std::string& script, std::chrono::milliseconds limit) {
  auto p = std::make_shared<std::promise<kerno::Result<json>>>();
  auto f = p->get_future();
  must(w.eval_with_result(script, [p](kerno::Result<json> r) { p->set_value(std::move(r)); }), "eval " + script);
  const auto t0 = std::chrono::steady_clock::now();
  if (f.wait_for(limit) != std::future_status::ready) return std::nullopt;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
  if (ms > 2000) std::fprintf(stderr, "slow eval %lld ms: %s\n", static_cast<long long>(ms), script.c_str());
  return must(f.get(), "script " + script);
}

json eval(const kerno::Window& w, const std::string& script) {
  auto v = try_eval(w, script);
  if (!v) throw Failure("no answer to script " + script);
  return std::move(*v);
}

json wait_for(const kerno::Window& w, const std::string& script, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    json v = eval(w, script);
    if (!v.is_null() && v != json(false)) return v;
    std::this_thread::sleep_for(50ms);
  }
  throw Failure("timed out waiting for " + script);
}

void wait_until(const std::function<bool()>& cond, const std::string& what, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) throw Failure("timed out waiting for " + what);
    std::this_thread::sleep_for(20ms);
  }
}

void round_trip(const kerno::App& app) {
  // The display's answer comes after every event the server sent before it;
  // the second task runs after the main loop dispatched those events.
  must(app.run_on_main([] { gdk_display_sync(gdk_display_get_default()); }), "sync with the display");
  must(app.run_on_main([] {}), "a turn of the main loop");
}

void round_trip(const kerno::App& app, const kerno::Window& w) {
  round_trip(app);
  // Input reaches the page before the script; what the page sent before
  // the answer reaches the shell before it.
  eval(w, "true");
  round_trip(app);
}

namespace {
// Two animation frames after the page is complete.
void wait_two_frames(const kerno::Window& w) {
  eval(w,
       "window.__painted = false; requestAnimationFrame(function(){ requestAnimationFrame(function(){ "
       "window.__painted = true; }); }); true");
  wait_for(w, "window.__painted");
}
}  // namespace

void wait_painted(const kerno::Window& w) {
  // The view starts on about:blank, which is complete at once.
  wait_for(w, "location.href !== 'about:blank' && document.readyState === 'complete'");
  wait_two_frames(w);
}

void wait_painted(const kerno::Window& w, const std::string& url) {
  wait_for(w, "location.href === " + json(url).dump() + " && document.readyState === 'complete'");
  wait_two_frames(w);
}

std::string page(const std::string& body, const std::string& style) {
  return "<!doctype html><html><head><meta charset=\"utf-8\"><style>html,body{margin:0;height:100%}" + style +
         "</style></head><body>" + body + "</body></html>";
}

kerno::Window open(const kerno::App& app, const std::string& label, kerno::WindowUrl url, double width, double height,
                   const std::function<void(kerno::WindowOptions&)>& tweak) {
  kerno::WindowOptions o;
  o.label = label;
  o.title = label;
  o.url = std::move(url);
  o.inner_size = kerno::LogicalSize{width, height};
  if (tweak) tweak(o);
  return must(app.create_window(std::move(o)), "create window " + label);
}

kerno::SchemeResponse serve_page(const std::map<std::string, std::string>& pages, const kerno::SchemeRequest& req) {
  kerno::SchemeResponse res;
  std::string path = req.uri.substr(std::strlen("kerno://localhost/"));
  path = path.substr(0, path.find_first_of("?#"));
  auto it = pages.find(path.empty() ? "index.html" : path);
  if (it == pages.end()) {
    res.status = 404;
    res.body = "not found";
    return res;
  }
  res.content_type = "text/html";
  res.body = it->second;
  return res;
}

void WindowManager::start() {
  try {
    process.emplace(std::vector<std::string>{"openbox"});
  } catch (const std::runtime_error&) {
    throw Failure("start openbox");
  }
  wait_until([] { return run_program({"sh", "-c", "xprop -root _NET_SUPPORTING_WM_CHECK | grep -q window"}) == 0; },
             "openbox manages the display", 20s);
  // openbox names its check window before its start-up is over, and a
  // window mapped in between may never be managed or hear back about its
  // configure (GTK then holds its drawing and every later size change). It
  // is up once a probe window mapped after that is managed (WM_STATE set
  // on it); a probe that was not is ended and another one mapped.
  const auto managed = [] {
    return run_program({"sh", "-c",
                        "for id in $(xdotool search --classname marovia-wm-probe); do "
                        "xprop -id \"$id\" WM_STATE | grep -q Normal && exit 0; done; exit 1"}) == 0;
  };
  const auto until = std::chrono::steady_clock::now() + 20s;
  for (;;) {
    std::optional<test::ChildProcess> probe;
    try {
      probe.emplace(std::vector<std::string>{"xmessage", "-name", "marovia-wm-probe", "probe"});
    } catch (const std::runtime_error&) {
      throw Failure("start xmessage");
    }
    try {
      wait_until(managed, "openbox manages a probe window", 2s);
      return;
    } catch (const Failure&) {
      if (std::chrono::steady_clock::now() > until) throw;
    }
  }
}

int run_scenario(const std::string& name, kerno::Builder& builder, kerno::App& app, std::function<void()> body,
                 std::function<void(const kerno::RunEvent&)> on_event) {
  auto built = builder.build();
  if (!built) {
    std::fprintf(stderr, "FAIL: build: %s\n", built.error().c_str());
    return 1;
  }
  app = *built;
  std::thread test;
  // The body's verdict: the loop may end before the body does (the program's
  // last window gone), and its exit code then says nothing of the body.
  std::optional<int> verdict;
  int code = app.run([&](kerno::App& a, const kerno::RunEvent& ev) {
    if (on_event) on_event(ev);
    if (ev.kind != kerno::RunEvent::Kind::Ready) return;
    test = std::thread([&body, &verdict, a, name] {
      verdict = report(name, body);
      a.exit(*verdict);
    });
  });
  if (test.joinable()) test.join();
  return verdict.value_or(code);
}

}  // namespace gui
