// The marovia program: the start-up entry on the GTK backend with the
// embedded front end. The backend comes from its module, loaded only when the
// application is built: a second start hands off to the running instance
// without loading GTK or WebKit.
#include <cstdio>
#include <cstdlib>

#include "config/assets.hpp"
#include "config/config.hpp"
#include "kerno/assets.hpp"
#include "kerno/gtk/loader.hpp"
#include "program/startup/startup.hpp"
#include "support/console.hpp"

int main() {
  kerno::gtk::prefer_x11_display();
  marovia::program::StartupOptions options;
  options.make_backend = []() -> std::unique_ptr<kerno::Backend> {
    kerno::gtk::GtkOptions gtk;
    gtk.app_name = std::string(marovia::config::kProductName);
    auto backend = kerno::gtk::load_backend(std::move(gtk));
    if (!backend) {
      support::err_line(backend.error());
      return nullptr;
    }
    return std::move(*backend);
  };
  options.assets = kerno::asset_handler(marovia::config::embedded_assets(), marovia::config::content_security_policy());
  const int code = marovia::program::main_entry(std::move(options));
  // End here, without running static destructors while the activation
  // service's threads may still be serving a connection.
  std::fflush(nullptr);
  std::_Exit(code);
}
