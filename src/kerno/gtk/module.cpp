// The entry of the GTK backend's module: the program loads the module (and
// with it GTK and WebKitGTK) only when it builds the application.
#include "kerno/gtk/gtk.hpp"

extern "C" __attribute__((visibility("default"))) kerno::Backend* kerno_gtk_make_backend(
    kerno::gtk::GtkOptions* options) {
  return kerno::gtk::make_backend(std::move(*options)).release();
}
