// The marovia program: the start-up entry on the GTK backend with the
// embedded front end.
#include <cstdio>
#include <cstdlib>

#include "config/assets.hpp"
#include "config/config.hpp"
#include "kerno/assets.hpp"
#include "kerno/gtk/gtk.hpp"
#include "windows-main/startup.hpp"

int main() {
  marovia::windows_main::StartupOptions options;
  options.make_backend = [] {
    kerno::gtk::GtkOptions gtk;
    gtk.app_name = std::string(marovia::config::kProductName);
    return kerno::gtk::make_backend(std::move(gtk));
  };
  options.assets =
      kerno::asset_handler(marovia::config::embedded_assets(), marovia::config::content_security_policy());
  const int code = marovia::windows_main::main_entry(std::move(options));
  // End here, without running static destructors while the activation
  // service's threads may still be serving a connection.
  std::fflush(nullptr);
  std::_Exit(code);
}
