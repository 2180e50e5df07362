// The baseline for bench_shell_window: a plain GTK 3 + WebKitGTK 4.1 window
// that serves the same page bytes through its own `kerno` URI scheme and
// prints the time from process start to its first finished load. Runs until
// SIGTERM or `--seconds N`.
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <csignal>
#include <cstring>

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
  GInputStream* stream = g_memory_input_stream_new_from_data(shell_bench::kPage, std::strlen(shell_bench::kPage), nullptr);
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
  gdk_set_allowed_backends("x11");
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "cannot open the X11 display\n");
    return 1;
  }
  WebKitWebContext* context = webkit_web_context_get_default();
  webkit_web_context_register_uri_scheme(context, "kerno", serve, nullptr, nullptr);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "bench");
  gtk_window_set_default_size(GTK_WINDOW(window), 800, 600);
  GtkWidget* view = webkit_web_view_new_with_context(context);
  gtk_container_add(GTK_CONTAINER(window), view);
  bool reported = false;
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), &reported);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);

  g_unix_signal_add(SIGTERM, quit, nullptr);
  g_unix_signal_add(SIGINT, quit, nullptr);
  g_timeout_add_seconds(seconds, quit, nullptr);

  gtk_widget_show_all(window);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), shell_bench::kPageUrl);
  shell_bench::report_stage("window");
  gtk_main();
  return 0;
}
