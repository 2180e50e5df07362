// The baseline for bench_shell_window: a plain GTK 3 + WebKitGTK 4.1 window
// that serves the same page bytes through its own `kerno` URI scheme and
// prints the time from process start to its first finished load. Runs until
// SIGTERM or `--seconds N`.
#include <cstring>

#include "bare_gtk.hpp"
#include "shell_bench.hpp"

namespace {

void serve(WebKitURISchemeRequest* request, gpointer) {
  const char* path = webkit_uri_scheme_request_get_path(request);
  if (!path || std::strcmp(path, "/index.html") != 0) {
    GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, err);
    g_error_free(err);
    return;
  }
  GInputStream* stream =
      g_memory_input_stream_new_from_data(shell_bench::kPage, std::strlen(shell_bench::kPage), nullptr);
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(std::strlen(shell_bench::kPage)), "text/html");
  g_object_unref(stream);
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* reported = static_cast<bool*>(data);
  if (event != WEBKIT_LOAD_FINISHED || *reported) return;
  *reported = true;
  shell_bench::report_loaded("bare");
}

gboolean quit(gpointer) {
  gtk_main_quit();
  return G_SOURCE_REMOVE;
}

}  // namespace

int main(int argc, char** argv) {
  shell_bench::report_stage("main");
  unsigned seconds = shell_bench::seconds_arg(argc, argv);
  if (!bare_gtk::init()) return 1;
  WebKitWebContext* context = webkit_web_context_get_default();
  webkit_web_context_register_uri_scheme(context, "kerno", serve, nullptr, nullptr);

  shell_bench::quit_on_signal_or_after(seconds, quit, nullptr);
  bool reported = false;
  GtkWidget* window =
      bare_gtk::open_window(context, "bench", G_CALLBACK(on_load_changed), &reported, shell_bench::kPageUrl);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  shell_bench::report_stage("window");
  gtk_main();
  return 0;
}
