// GUI scenarios of the white-screen check on the real desktop (WebKitGTK under
// Xvfb), one per process: `white_screen_gui_driver <name>`. A local page calls
// `check_white_screen` through the program's dispatcher and command screen;
// the report must match what the window shows.
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "config/config.hpp"
#include "gui_scenario.hpp"
#include "kerno/app.hpp"
#include "kerno/gtk/gtk.hpp"
#include "test_common/temp_dir.hpp"
#include "windows-main/app_state.hpp"
#include "windows-main/bridge/commands.hpp"
#include "zmr_report/zmr_report.hpp"

namespace {

using kerno::json;
using namespace gui;
namespace fs = std::filesystem;

const char* kWhite = "html, body { background: #ffffff; }";
const char* kDark = "html, body { background: #131313; }";
const char* kLeftQuarter =
    R"(<div style="position: fixed; left: 0; top: 0; width: 25%; height: 100%; background: #000"></div>)";

struct Ctx {
  kerno::App app;
  std::map<std::string, std::string> assets;
  fs::path queue;
};

// Calls the command from the page and returns its report.
json check(const kerno::Window& w) {
  eval(w, R"(window.__r = null;
    window.__KERNO__.invoke("check_white_screen", {trigger: "gui", tab: "home"}).then(
      function (v) { window.__r = {ok: v}; }, function (e) { window.__r = {error: String(e)}; });
    true)");
  json r = wait_for(w, "window.__r");
  expect(r.contains("ok"), "the check answered a report: " + r.dump());
  return r["ok"];
}

// The report's picture is the window's client area, in physical pixels.
void expect_inner_size(const kerno::Window& w, const json& report) {
  auto inner = must(w.inner_size(), "inner size");
  expect(report["image_width"] == inner.width && report["image_height"] == inner.height,
         "picture size " + report["image_width"].dump() + "x" + report["image_height"].dump() + " is the inner size " +
             std::to_string(inner.width) + "x" + std::to_string(inner.height));
}

void expect_white(const json& report) {
  expect(report["is_white_screen"] == true && report["white_ratio"] == 1.0 && report["blank_block_width"] == 16,
         "a white page: " + report.dump());
}

std::vector<json> queued(const Ctx& ctx) {
  std::vector<json> out;
  for (const auto& item : marovia::zmr_report::recover_queue(ctx.queue)) out.push_back(item.payload);
  return out;
}

struct Scenario {
  std::string style;
  std::string body;
  std::function<void(Ctx&, const kerno::Window&)> run;
};

std::map<std::string, Scenario> scenarios() {
  return {
      {"white",
       {kWhite, "",
        [](Ctx& ctx, const kerno::Window& w) {
          json r = check(w);
          expect_white(r);
          expect_inner_size(w, r);
          auto records = queued(ctx);
          expect(records.size() == 1 && records[0]["code"] == "pc_white_screen_detected",
                 "one monitoring record queued");
        }}},
      {"dark",
       {kDark, "",
        [](Ctx& ctx, const kerno::Window& w) {
          json r = check(w);
          expect(r["is_white_screen"] == false && r["white_ratio"] == 0.0, "a dark page is not white: " + r.dump());
          expect_inner_size(w, r);
          expect(queued(ctx).empty(), "no monitoring record");
        }}},
      {"left-quarter-dark",
       {kWhite, kLeftQuarter,
        [](Ctx&, const kerno::Window& w) {
          json r = check(w);
          expect(r["is_white_screen"] == true && r["white_ratio"] == 0.75 && r["blank_block_width"] == 12,
                 "three quarters white: " + r.dump());
        }}},
      {"hidden",
       {kWhite, "",
        [](Ctx&, const kerno::Window& w) {
          must(w.hide(), "hide");
          wait_until([&] { return !w.is_visible().value_or(true); }, "window hidden");
          json r = check(w);
          expect_white(r);
          expect_inner_size(w, r);
        }}},
      {"scale-2",
       {kWhite, "",
        [](Ctx&, const kerno::Window& w) {
          expect(must(w.scale_factor(), "scale factor") == 2.0, "scale factor 2");
          json r = check(w);
          expect_white(r);
          expect_inner_size(w, r);
          expect(r["image_width"] == 960 && r["image_height"] == 720, "physical pixels: " + r.dump());
        }}},
  };
}

}  // namespace

int main(int argc, char** argv) {
  const auto all = scenarios();
  const auto* scenario = choose(argc, argv, all);
  if (!scenario) return 2;
  const std::string name = argv[1];
  if (name == "scale-2") ::setenv("GDK_SCALE", "2", 1);

  Ctx ctx;
  test::TempDir scratch("white-screen-gui");
  ctx.queue = scratch.path / "zmr";
  marovia::zmr_report::QueueConfig queue;
  queue.folder = ctx.queue;
  marovia::zmr_report::configure_report_queue(queue);
  ctx.assets["index.html"] = page(scenario->body, scenario->style);

  kerno::Builder builder(kerno::gtk::make_backend());
  builder.manage<marovia::AppState>(std::make_shared<marovia::AppState>());
  builder.assets([&ctx](kerno::App&, const kerno::SchemeRequest& req) { return serve_page(ctx.assets, req); });
  builder.invoke_handler(marovia::windows_main::dispatch_command);
  builder.command_screen(marovia::config::command_screen());
  int code = run_scenario(name, builder, ctx.app, [&] {
    auto w = open(ctx.app, "main", kerno::WindowUrl::app("index.html"), 480, 360);
    wait_painted(w);
    scenario->run(ctx, w);
  });
  return code;
}
