// One Marovia-style shell window on the GTK backend: Builder, the `kerno`
// asset scheme served from memory, the page command channel answering the
// page's `ping` / `pong`. Prints the time from process start to the first
// page loaded of its window (and, separately, when the page's round trip
// through the command channel came back). Runs until SIGTERM or `--seconds N`.
#include <cstdio>
#include <memory>

#include "kerno/app.hpp"
#include "kerno/gtk/gtk.hpp"
#include "shell_bench.hpp"

namespace {

using namespace kerno;

gboolean quit(gpointer data) {
  static_cast<App*>(data)->exit(0);
  return G_SOURCE_REMOVE;
}

}  // namespace

int main(int argc, char** argv) {
  shell_bench::report_stage("main");
  unsigned seconds = shell_bench::seconds_arg(argc, argv);

  Builder builder(gtk::make_backend());
  builder.assets([](App&, const SchemeRequest& req) {
    SchemeResponse resp;
    if (req.uri != shell_bench::kPageUrl) {
      resp.status = 404;
      resp.body = "not found";
      return resp;
    }
    resp.content_type = "text/html";
    resp.body = shell_bench::kPage;
    return resp;
  });
  builder.invoke_handler([](Invoke call) {
    if (call.command == "ping") return call.resolve(json{{"pong", call.args.value("n", 0)}});
    if (call.command == "pong") {
      std::printf("channel_ms %.1f\n", shell_bench::ms_since_start());
      std::fflush(stdout);
      return call.resolve(json(nullptr));
    }
    call.reject(json("unknown command " + call.command));
  });
  builder.setup([](App& app) -> Status {
    auto reported = std::make_shared<bool>(false);
    app.on_page_loaded([reported](Window& w, const std::string&) {
      if (*reported || w.label() != "main") return;
      *reported = true;
      shell_bench::report_loaded("shell");
    });
    WindowOptions o;
    o.label = "main";
    o.title = "bench";
    o.url = WindowUrl::app("index.html");
    auto w = app.create_window(std::move(o));
    if (!w) return fail(w.error());
    return ok();
  });

  auto app = builder.build();
  if (!app) {
    std::fprintf(stderr, "cannot build the shell: %s\n", app.error().c_str());
    return 1;
  }
  shell_bench::report_stage("window");
  App handle = *app;
  shell_bench::quit_on_signal_or_after(seconds, quit, &handle);
  return handle.run([](App&, const RunEvent&) {});
}
