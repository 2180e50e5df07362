#pragma once
// Loads the GTK backend from its module, which lies beside the program
// (kModuleName). The program itself then links no GTK or WebKit library, so
// that what runs before the application is built (the instance check and the
// hand-off to a running instance) starts without loading them.
#include <memory>

#include "kerno/backend.hpp"
#include "kerno/gtk/gtk.hpp"

namespace kerno::gtk {

inline constexpr const char* kModuleName = "kerno-gtk.so";
// The module's factory: takes the options, gives a new backend the caller owns.
inline constexpr const char* kModuleEntry = "kerno_gtk_make_backend";

// The backend runs on X11 only, also in a Wayland session (through
// Xwayland). A session that asks GTK for Wayland alone (GDK_BACKEND=wayland)
// would leave it no display; this puts x11 in that request's place. It
// changes the environment, so it is called first in main, before any thread.
void prefer_x11_display();

// The backend made by the module beside this executable; the error names the
// module and why it could not be loaded.
Result<std::unique_ptr<Backend>> load_backend(GtkOptions options = {});

}  // namespace kerno::gtk
