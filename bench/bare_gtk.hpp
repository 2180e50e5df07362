#pragma once
// Shared by the bare WebKitGTK baselines (bench_bare_webkit, bench_bare_child):
// GTK on X11 and one plain web-view window, set up the same way in each.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>

namespace bare_gtk {

// GTK on the X11 display, as the shell's backend uses it; false, with a line
// on stderr, without one.
inline bool init() {
  gdk_set_allowed_backends("x11");
  if (gtk_init_check(nullptr, nullptr)) return true;
  std::fprintf(stderr, "cannot open the X11 display\n");
  return false;
}

// A top-level 800 x 600 window holding one web view of `context`, shown and
// loading `uri`; `on_load` gets the view's load-changed signal with `data`.
inline GtkWidget* open_window(WebKitWebContext* context, const char* title, GCallback on_load, gpointer data,
                              const char* uri) {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), title);
  gtk_window_set_default_size(GTK_WINDOW(window), 800, 600);
  GtkWidget* view = webkit_web_view_new_with_context(context);
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(view, "load-changed", on_load, data);
  gtk_widget_show_all(window);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), uri);
  return window;
}

}  // namespace bare_gtk
