// Notification cards in real WebKitGTK windows under Xvfb with a window
// manager (openbox), so that focus behaves as on a desktop:
// `notification_gui_driver <scenario>`, one per process. The built front end
// is served by the shell and the pages' commands go through the program's
// own dispatcher and command screen.
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <string>

#include <fmt/format.h>

#include "config/assets.hpp"
#include "config/config.hpp"
#include "gui_scenario.hpp"
#include "kerno/app.hpp"
#include "kerno/assets.hpp"
#include "kerno/gtk/gtk.hpp"
#include "program/bridge/commands.hpp"
#include "user_notification/user_notification.hpp"

namespace {

using kerno::json;
using namespace std::chrono_literals;
using namespace gui;

// Calls a command from a page and waits for its answer.
json page_call(const kerno::Window& w, const std::string& cmd, const json& args) {
  const std::string script = "window.__answer = undefined; window.__KERNO__.invoke(" + json(cmd).dump() + ", " +
                             args.dump() +
                             ").then(function (v) { window.__answer = {ok: v}; }, function (e) { window.__answer = "
                             "{error: e}; }); true";
  eval(w, script);
  return wait_for(w, "window.__answer");
}

kerno::Window card_window(const kerno::App& app, const std::string& label) {
  kerno::Window w;
  wait_until(
      [&] {
        auto found = app.window(label);
        if (!found) return false;
        w = *found;
        auto visible = w.is_visible();
        return visible && *visible;
      },
      label + " shows", 20s);
  return w;
}

// Whether the capture holds dark pixels (text) and is not one colour.
bool shows_text(const kerno::Image& img) {
  int dark = 0;
  for (std::size_t i = 0; i + 3 < img.rgba.size(); i += 4)
    if (img.rgba[i + 3] > 200 && img.rgba[i] < 90 && img.rgba[i + 1] < 90 && img.rgba[i + 2] < 90) ++dark;
  return dark > 50;
}

kerno::Window open_main(const kerno::App& app) {
  auto main = open(app, "main", kerno::WindowUrl::app("index.html"), 600, 400, [](kerno::WindowOptions& o) {
    o.title = "Marovia";
    o.position = kerno::LogicalPosition{100, 100};
  });
  wait_painted(main);
  must(main.set_focus(), "focus main");
  wait_until(
      [&] {
        auto f = main.is_focused();
        return f && *f;
      },
      "main has the focus", 10s);
  return main;
}

using Body = std::function<void(const kerno::App&)>;

// A card shows at the bottom-right with its title and without taking the
// focus; the next card reuses the same window.
void card(const kerno::App& app) {
  auto main = open_main(app);
  auto shown = page_call(main, "cmd_show_custom_notification",
                         {{"payload", {{"title", "金价提醒"}, {"body", "黄金价格突破 600 元/克"}, {"duration", 0}}}});
  expect(shown == json{{"ok", nullptr}}, "the command's answer: " + shown.dump());
  auto w = card_window(app, marovia::user_notification::kNotificationLabel);
  wait_for(w, "document.querySelector('.title') && document.querySelector('.title').textContent.trim() === '金价提醒'");
  wait_until([&] { return must(w.outer_position(), "card position") == kerno::PhysicalPosition{1548, 865}; },
             fmt::format("the card at (1548, 865), not ({}, {})", must(w.outer_position(), "p").x,
                         must(w.outer_position(), "p").y),
             10s);
  auto size = must(w.inner_size(), "card size");
  expect(size == kerno::PhysicalSize{360, 155}, fmt::format("card size {}x{}", size.width, size.height));
  auto focused = must(main.is_focused(), "main focus");
  expect(focused, "main keeps the focus");
  // The card slides in: wait until its capture shows the text.
  wait_until(
      [&] {
        auto img = w.capture();
        return img && shows_text(*img);
      },
      "the card's capture shows its text", 20s);

  // The page closes its card; the next one comes into the same window.
  const auto windows_before = app.windows().size();
  auto closed = page_call(w, "close_notification_window", {{"deactivate", true}});
  expect(closed == json{{"ok", nullptr}}, "close: " + closed.dump());
  wait_until(
      [&] {
        auto v = w.is_visible();
        return v && !*v;
      },
      "the card hides", 10s);
  page_call(main, "cmd_show_custom_notification", {{"payload", {{"title", "第二条"}, {"body", "b"}, {"duration", 0}}}});
  wait_until(
      [&] {
        auto v = w.is_visible();
        return v && *v;
      },
      "the next card shows", 20s);
  wait_for(w, "document.querySelector('.title') && document.querySelector('.title').textContent.trim() === '第二条'");
  expect(app.windows().size() == windows_before, "the next card reuses its window");
  expect(must(main.is_focused(), "main focus"), "main keeps the focus after the second card");
}

// A local card with a long text grows its window and keeps its bottom edge.
void local_grows(const kerno::App& app) {
  auto main = open_main(app);
  std::string body;
  for (int i = 0; i < 60; ++i) body += "很长的一段提醒内容，";
  page_call(main, "cmd_show_custom_notification",
            {{"payload", {{"title", "本地提醒"}, {"body", body}, {"duration", 0}, {"is_local", true}}}});
  auto w = card_window(app, marovia::user_notification::kLocalNotificationLabel);
  wait_until(
      [&] {
        auto size = w.inner_size();
        auto pos = w.outer_position();
        return size && pos && size->height > 300 && pos->y + static_cast<std::int32_t>(size->height) == 1020 &&
               pos->x == 1548;
      },
      "the long card grows with its bottom at 1020", 20s);
  auto height = wait_for(w, "document.querySelector('[data-card]').scrollHeight");
  auto size = must(w.inner_size(), "size");
  expect(std::abs(static_cast<int>(size.height) - height.get<int>()) <= 1,
         fmt::format("window height {} for a page of {}", size.height, height.dump()));
  expect(must(main.is_focused(), "main focus"), "main keeps the focus");
}

}  // namespace

int main(int argc, char** argv) {
  const std::map<std::string, Body> scenarios = {
      {"card", card},
      {"local-grows", local_grows},
  };
  const auto* body = choose(argc, argv, scenarios);
  if (!body) return 2;
  WindowManager wm;
  try {
    wm.start();
  } catch (const std::exception& e) {
    std::printf("FAIL: %s: %s\n", argv[1], e.what());
    return 1;
  }
  kerno::App app;
  kerno::Builder builder(kerno::gtk::make_backend());
  builder.assets(kerno::asset_handler(marovia::config::embedded_assets(), marovia::config::content_security_policy()));
  builder.invoke_handler(marovia::program::dispatch_command);
  builder.command_screen(marovia::config::command_screen());
  return run_scenario(argv[1], builder, app, [&] { (*body)(app); });
}
